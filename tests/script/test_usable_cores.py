"""The cores the process may use, as every thread-count rule of the module counts them: a
process started under `taskset` on one core, and on two, counts what it was pinned to (or less,
where a CPU quota allows less)."""
import os
import subprocess
import sys
import unittest

COUNT = "import _vire_probe; print(_vire_probe.usable_cores())"


def allowed_cores():
    """The cores this process may run on, from /proc (Linux): a list of core numbers."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Cpus_allowed_list:"):
                cores = []
                for part in line.split(":", 1)[1].strip().split(","):
                    first, _, last = part.partition("-")
                    cores.extend(range(int(first), int(last or first) + 1))
                return cores
    return []


def count_under_taskset(cores):
    command = ["taskset", "-c", ",".join(str(core) for core in cores), sys.executable, "-c", COUNT]
    return int(subprocess.check_output(command, env=os.environ.copy()).decode().strip())


@unittest.skipUnless(sys.platform.startswith("linux"), "affinity masks through taskset: Linux")
class UsableCoresTest(unittest.TestCase):
    def test_a_pinned_process_counts_the_cores_it_was_pinned_to(self):
        cores = allowed_cores()
        self.assertTrue(cores)
        unpinned = int(subprocess.check_output([sys.executable, "-c", COUNT]).decode().strip())
        self.assertGreaterEqual(unpinned, 1)
        self.assertLessEqual(unpinned, len(cores))
        self.assertEqual(count_under_taskset(cores[:1]), 1)
        if len(cores) >= 2:
            self.assertEqual(count_under_taskset(cores[:2]), min(2, unpinned))


if __name__ == "__main__":
    unittest.main()
