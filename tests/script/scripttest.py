"""Shared by the script tests: a test case that checks that nothing is left behind."""
import gc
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


def main():
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
