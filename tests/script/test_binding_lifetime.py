"""One script object per host object, lifetimes, callbacks and cycle collection."""
import gc
import weakref

import _vire_probe
import lumen
import scripttest
import vire


class Identity(scripttest.HostTestCase):
    def test_wrapping_again_gives_the_very_same_script_object(self):
        probe = _vire_probe.Probe()
        self.assertIs(probe.emit_self(), probe)
        self.assertIs(probe.emit_self(), probe.emit_self())
        made = _vire_probe.make_probe()
        self.assertIs(made.emit_self(), made)
        self.assertIsNot(made, probe)

    def test_callback_argument_is_the_object_the_script_holds(self):
        probe = _vire_probe.Probe()
        seen = []
        probe.on_event = lambda subject, *values: seen.append((subject, values))
        self.assertEqual(probe.fire(), 0)
        self.assertEqual(probe.fire(640, 360), 0)
        self.assertIs(seen[0][0], probe)
        self.assertEqual(seen[0][1], ())
        self.assertIs(seen[1][0], probe)
        self.assertEqual(seen[1][1], (640, 360))
        self.assertIs(type(seen[1][1][0]), int)
        probe.on_event = None


class Lifetime(scripttest.HostTestCase):
    def test_the_script_object_holds_one_host_reference(self):
        probe = _vire_probe.Probe()
        self.assertEqual(probe.host_refcount(), 1)
        again = probe.emit_self()
        self.assertEqual(probe.host_refcount(), 1)
        del again
        self.assertEqual(vire.instance_counts()["_vire_probe.Probe"], 1)

    def test_dropping_the_last_script_reference_destroys_the_host_object(self):
        probe = _vire_probe.Probe()
        listeners = vire.listener_count()
        self.assertEqual(_vire_probe.alive(), 1)
        del probe
        self.assertEqual(_vire_probe.alive(), 0)
        self.assertEqual(vire.instance_counts()["_vire_probe.Probe"], 0)
        self.assertEqual(vire.listener_count(), listeners - 1)  # its destructor ran

    def test_a_host_reference_keeps_the_object_after_the_script_lets_go(self):
        probe = _vire_probe.Probe(5)
        _vire_probe.hold(probe)
        del probe
        self.assertEqual(_vire_probe.alive(), 1)
        _vire_probe.hold(None)
        self.assertEqual(_vire_probe.alive(), 0)

    def test_python_weak_references_to_script_objects_work(self):
        probe = _vire_probe.Probe()
        reference = weakref.ref(probe)
        self.assertIs(reference(), probe)
        del probe
        self.assertIsNone(reference())


class Callbacks(scripttest.HostTestCase):
    def test_an_exception_in_a_callback_is_cleared_and_reported_as_status_2(self):
        probe = _vire_probe.Probe()
        vire.clear_log()

        def failing(subject):
            raise ValueError("callback failure")
        probe.on_event = failing
        self.assertEqual(probe.fire(), 2)  # fire raises if an error were left set
        self.assertEqual(probe.fire(1, 2), 2)  # wrong arity is a failed call too
        lines = [line for line in vire.log_lines() if line[:2] == ("vire", "Script")]
        self.assertEqual(len(lines), 2)
        self.assertIn("callback failure", lines[0][2])
        probe.on_event = None

    def test_a_callback_may_replace_itself_while_it_runs(self):
        probe = _vire_probe.Probe()
        calls = []

        def once(subject):
            calls.append(1)
            subject.on_event = None
        probe.on_event = once
        self.assertEqual(probe.fire(), 0)
        self.assertEqual(probe.fire(), 1)
        self.assertEqual(calls, [1])

    def test_tick_listener_that_drops_its_own_last_reference_during_the_tick(self):
        holder = {}
        calls = []

        def on_tick(subject):
            calls.append(subject.count)
            holder.clear()  # the last script reference goes while its own tick runs
        for count in (1, 2):
            probe = _vire_probe.Probe(count)
            probe.on_tick = on_tick
            holder[count] = probe
        del probe
        vire.tick()
        self.assertEqual(calls, [1])  # the second was unregistered before its turn
        self.assertEqual(_vire_probe.alive(), 0)
        vire.tick()
        self.assertEqual(calls, [1])


class CycleCollection(scripttest.HostTestCase):
    def test_object_whose_callback_refers_back_to_it_is_collected(self):
        class Owner(object):
            def __init__(self):
                self.probe = _vire_probe.Probe()
                self.probe.on_event = self.on_event
                self.probe.on_tick = self.on_event

            def on_event(self, subject):
                pass
        Owner()
        self.assertEqual(_vire_probe.alive(), 1)  # a cycle through the host object
        gc.collect()
        self.assertEqual(_vire_probe.alive(), 0)

    def test_callbacks_stay_while_the_host_holds_the_object_elsewhere(self):
        calls = []

        class Owner(object):
            def __init__(self):
                self.probe = _vire_probe.Probe()
                self.probe.on_event = self.on_event

            def on_event(self, subject):
                calls.append(subject)
        owner = Owner()
        _vire_probe.hold(owner.probe)
        probe = owner.probe
        del owner
        gc.collect()
        self.assertEqual(probe.fire(), 0)  # the callable was not taken away
        self.assertEqual(len(calls), 1)
        del calls[:]
        probe.on_event = None
        _vire_probe.hold(None)

    def test_texture_held_weakly_does_not_keep_a_cycle(self):
        probe = _vire_probe.Probe()
        textures = []

        def make_texture(subject, width, height):
            textures[:] = [lumen.LumTextureRes(width, height)]
            subject.texture = textures[0]
        probe.on_event = make_texture
        self.assertEqual(probe.fire(8, 4), 0)
        self.assertEqual((probe.texture.width, probe.texture.height), (8, 4))
        del textures[:]
        self.assertIsNone(probe.texture)


if __name__ == "__main__":
    scripttest.main()
