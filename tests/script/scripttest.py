"""Shared by the script tests: a test case that checks that nothing is left behind."""
import gc
import os
import sys
import unittest

import vire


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
