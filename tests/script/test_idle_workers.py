"""Players that show nothing new cost nothing: once a player has finished, or while it is paused,
every worker of the module waits on a queue or an event (none wakes while nothing happens); and
a seek after the reader and the decoders have reached the end of their input still reads,
decodes and plays again. With each audio sink and without one, on the manual clock."""
import os
import sys
import unittest

import _videoplayer as vp
import audiotest
import lumen
import scripttest
import sonus2
import vire

MEDIA = os.environ.get("VP_MEDIA_DIR", os.path.join(os.path.dirname(__file__), "..", "media"))
STEP_NS = 10000000  # one host tick of 10 ms on the manual clock
GUARD_TICKS = 3000  # against a hang only: the fixtures last a few seconds
MS = 1000000


def make_waveout():
    return vp.WaveOutAudioSink()


def make_sonus2():
    return vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), 0)


# (what, fixture, sink maker)
CASES = (
    ("waveOut sink", "vp8_vorbis.webm", make_waveout),
    ("host-engine sink", "vp9_vorbis.webm", make_sonus2),
    ("no sink", "vp8_vorbis.webm", lambda: None),
    ("audio only", "audio_only_vorbis.webm", make_waveout),
)


class IdleWorkers(audiotest.AudioTestCase):
    def setUp(self):
        audiotest.AudioTestCase.setUp(self)
        if scripttest.module_thread_switches() is None:
            self.skipTest("no per-thread states to read on this system")
        self.textures = []

    def tearDown(self):
        self.textures = []
        audiotest.AudioTestCase.tearDown(self)

    def make_texture(self, player, width, height):
        self.textures[:] = [lumen.LumTextureRes(width, height)]
        player.bgra_texture = self.textures[0]

    def start(self, fixture, make_sink):
        sink = make_sink()
        player = vp.VideoPlayer(vire.open_stream(os.path.join(MEDIA, fixture)), sink)
        player.on_create_textures = self.make_texture
        return player, sink

    def close(self, player):
        player.on_create_textures = None
        self.textures = []

    def tick_until(self, player, done):
        for _ in range(GUARD_TICKS):
            if done():
                return
            vire.tick()
            vire.advance_clock(STEP_NS)
            scripttest.wait_for_workers()
        self.fail("still %s after %d ticks" % (player.state, GUARD_TICKS))

    def assert_workers_wait(self, what):
        self.assertEqual(scripttest.module_threads_woken(), [], what + ": workers woken (zone, wake-ups)")

    def test_a_seek_after_the_end_of_input_plays_again_and_finished_players_workers_wait(self):
        for what, fixture, make_sink in CASES:
            player, sink = self.start(fixture, make_sink)
            # Near the end every packet has been read and decoded: reader and decoders wait at
            # the end of their input.
            self.tick_until(player, lambda: player.state == vp.State.PLAYING and
                            player.media_time >= player.duration - 200 * MS)
            decoded = player.get_playback_statistics()["decoded"]
            played = len(vire.waveout_capture()[2])
            player.seek(0)
            self.tick_until(player, lambda: player.state == vp.State.DONE)
            if "audio only" not in what:
                self.assertGreater(player.get_playback_statistics()["decoded"], decoded, what + ": decoded again")
            if make_sink is make_waveout:
                self.assertGreater(len(vire.waveout_capture()[2]), played, what + ": played again")
            self.assert_workers_wait(what + ", finished")
            self.close(player)
            player = sink = None
            audiotest.reap_players()
            vire.waveout_clear_capture()
            sonus2.reset()

    def test_paused_players_workers_wait(self):
        for what, fixture, make_sink in CASES:
            player, sink = self.start(fixture, make_sink)
            self.tick_until(player, lambda: player.state == vp.State.PLAYING and player.media_time >= 300 * MS)
            player.pause()
            for _ in range(3):
                vire.tick()
                vire.advance_clock(STEP_NS)
            self.assert_workers_wait(what + ", paused")
            player.resume()
            self.tick_until(player, lambda: player.state == vp.State.DONE)
            self.close(player)
            player = sink = None
            audiotest.reap_players()


if __name__ == "__main__":
    scripttest.main()
