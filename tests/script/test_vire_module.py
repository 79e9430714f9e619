"""The vire module's view of the runtime: clock, tick, statistics, log, memory, zones, mutexes."""
import _vire_probe
import scripttest
import vire


class Clock(scripttest.HostTestCase):
    def tearDown(self):
        vire.set_manual_clock(False)
        scripttest.HostTestCase.tearDown(self)

    def test_manual_clock_moves_only_when_advanced(self):
        vire.set_manual_clock(True)
        start = vire.timestamp()
        self.assertEqual(vire.timestamp(), start)
        vire.advance_clock(1000000)  # 1 ms = 10000 ticks of 10 MHz
        self.assertEqual(vire.timestamp() - start, 10000)
        vire.advance_clock(150)
        vire.advance_clock(50)
        self.assertEqual(vire.timestamp() - start, 10002)
        with self.assertRaises(OverflowError):
            vire.advance_clock(-1)

    def test_real_clock_moves(self):
        vire.set_manual_clock(False)
        first = vire.timestamp()
        while vire.timestamp() == first:
            pass


class TickPump(scripttest.HostTestCase):
    def test_tick_calls_every_listener_once(self):
        vire.tick()  # no listener of ours: nothing happens
        calls = []
        probes = [_vire_probe.Probe(n) for n in (1, 2, 3)]
        for probe in probes:
            probe.on_tick = lambda subject: calls.append(subject.count)
        vire.tick()
        self.assertEqual(calls, [1, 2, 3])
        del probes[1]
        vire.tick()
        self.assertEqual(calls, [1, 2, 3, 1, 3])

    def test_listener_unregistering_another_during_the_tick(self):
        calls = []
        probes = {}

        def first(subject):
            calls.append(1)
            probes.pop(2, None)  # the second listener goes before its turn
        probes[1] = _vire_probe.Probe(1)
        probes[1].on_tick = first
        probes[2] = _vire_probe.Probe(2)
        probes[2].on_tick = lambda subject: calls.append(2)
        probes[3] = _vire_probe.Probe(3)
        probes[3].on_tick = lambda subject: calls.append(3)
        vire.tick()
        self.assertEqual(calls, [1, 3])
        for probe in probes.values():
            probe.on_tick = None


class Diagnostics(scripttest.HostTestCase):
    def test_log_lines_are_tuples_and_can_be_cleared(self):
        probe = _vire_probe.Probe()
        probe.on_event = lambda subject: 1 / 0
        vire.clear_log()
        probe.fire()
        lines = vire.log_lines()
        self.assertEqual(len(lines), 1)
        facility, channel, text = lines[0]
        self.assertEqual((facility, channel), ("vire", "Script"))
        self.assertIn("ZeroDivisionError", text)
        vire.clear_log()
        self.assertEqual(vire.log_lines(), [])
        vire.echo_log(False)

    def test_memory_reports_live_blocks_and_bytes_per_tag(self):
        before = vire.memory()
        stream = vire.memory_stream(b"x" * 1000)
        after = vire.memory()
        self.assertEqual(after["MemoryStream::m_data"], (1, 1000))
        self.assertEqual(after.get("MemoryStream", (0, 0))[0], before.get("MemoryStream", (0, 0))[0] + 1)
        del stream
        self.assertNotIn("MemoryStream::m_data", vire.memory())

    def test_failure_injection_fails_the_next_allocations_of_one_tag(self):
        vire.fail_allocations("MemoryStream", 2)
        for attempt in range(2):
            with self.assertRaises(MemoryError):
                vire.memory_stream(b"abc")
        self.assertEqual(vire.memory_stream(b"abc").read(3), b"abc")
        vire.fail_allocations("MemoryStream", 5)
        vire.fail_allocations("MemoryStream", 0)  # cleared
        vire.memory_stream(b"abc")

    def test_statistics_zones_and_mutexes_are_plain_containers(self):
        self.assertIsInstance(vire.statistics(), dict)
        self.assertIsInstance(vire.zones(), list)
        for entry in vire.mutexes():
            self.assertEqual(len(entry), 2)


if __name__ == "__main__":
    scripttest.main()
