"""Shared by the script tests: a test case that checks that nothing is left behind."""
import gc
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import threadrest  # noqa: E402 (the demo's folder first)
import vire  # noqa: E402


def live_memory():
    return dict(vire.memory())


def live_instances():
    return dict((name, count) for name, count in vire.instance_counts().items() if count)


class HostTestCase(unittest.TestCase):
    """Fails a test that leaves tracked memory or host objects behind once its objects are gone."""

    def setUp(self):
        gc.collect()
        self._memory = live_memory()
        self._instances = live_instances()

    def tearDown(self):
        gc.collect()
        self.assertEqual(live_instances(), self._instances)
        self.assertEqual(live_memory(), self._memory)


TASKS_DIR = threadrest.TASKS_DIR
_own_thread_id = threadrest.own_thread_id


def wait_for_workers(guard_s=20.0):
    """Returns once every other thread of the process waits (tools/threadrest.py), so that a test
    on the manual clock moves the clock only after the workers have done what they can, however
    slow or busy the machine. The guard stops a hang only."""
    threadrest.wait_for_rest(guard_s)


def module_thread_switches():
    """{thread id: context switches so far} of every live thread that has entered a profiler
    zone (the module's own workers), the calling thread left out; None without thread states."""
    if not os.path.isdir(TASKS_DIR):
        return None
    counts = {}
    zoned = vire.zone_threads()
    own = _own_thread_id()
    for name in os.listdir(TASKS_DIR):
        tid = int(name)
        if tid == own or tid not in zoned:
            continue
        try:
            with open(os.path.join(TASKS_DIR, name, "status")) as lines:
                counts[tid] = sum(int(line.split()[1]) for line in lines
                                  if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except (IOError, OSError):
            continue  # the thread ended meanwhile
    return counts


def module_threads_woken(look_s=0.2):
    """The zones of the module's workers that woke while the caller looked away for `look_s`
    (each with its wake-ups), after they had settled (wait_for_workers). A worker that waits on
    an event for work shows none however long the look; one that polls on a sleep shows some
    once the look is longer than its poll. None without thread states to read."""
    wait_for_workers()
    before = module_thread_switches()
    if before is None:
        return None
    time.sleep(look_s)
    after = module_thread_switches()
    zoned = vire.zone_threads()
    return sorted((zoned[tid], after[tid] - count) for tid, count in before.items()
                  if tid in after and after[tid] != count)


# The exit status that tells ctest a script ran nothing: every test in it was skipped.
EXIT_ALL_SKIPPED = 77


def part():
    """(part, parts): which share of its cases a script runs. ctest runs a script marked
    "# ctest parts: N" as N tests side by side, each with VP_TEST_PART and VP_TEST_PARTS set; run by
    hand, a script runs every case."""
    return int(os.environ.get("VP_TEST_PART", "0")), int(os.environ.get("VP_TEST_PARTS", "1"))


def main():
    """Runs the script's tests; exits with EXIT_ALL_SKIPPED when every test was skipped, so that
    ctest reports the script as skipped instead of passed."""
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(EXIT_ALL_SKIPPED)
    sys.exit(0)
