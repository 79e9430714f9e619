"""Shared by the audio sink script tests: a test case on the manual clock with the simulated
audio outputs emptied before and after, and waiting for dropped players to be reaped."""
import time

import scripttest
import sonus2
import vire


def reap_players(timeout=10.0):
    """Ticks until every dropped player's teardown has been reaped (its stream let go)."""
    deadline = time.time() + timeout
    while vire.instance_counts().get("vire.MemoryStream") or vire.instance_counts().get("vire.FileStream"):
        if time.time() > deadline:
            raise AssertionError("a dropped player was not reaped")
        vire.tick()
        time.sleep(0.001)


class AudioTestCase(scripttest.HostTestCase):
    """The manual clock, an engine and a waveOut device that have played nothing, a device that
    opens."""

    def setUp(self):
        scripttest.HostTestCase.setUp(self)
        self._reset_outputs()
        vire.set_manual_clock(True)

    def tearDown(self):
        self._reset_outputs()
        vire.set_manual_clock(False)
        scripttest.HostTestCase.tearDown(self)

    @staticmethod
    def _reset_outputs():
        vire.waveout_refuse_open(False)
        vire.waveout_fail_writes(0)
        vire.waveout_clear_capture()
        sonus2.reset()
