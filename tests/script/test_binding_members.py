"""Members of every kind, argument extraction, and what a module registers."""
import sys

import _vire_probe
import lumen
import scripttest
import vire

if sys.version_info[0] >= 3:
    long = int

INT32_MAX = 2 ** 31 - 1
INT32_MIN = -2 ** 31
UINT32_MAX = 2 ** 32 - 1
INT64_MAX = 2 ** 63 - 1
INT64_MIN = -2 ** 63
UINT64_MAX = 2 ** 64 - 1


def kind_of(value):
    """The kind of a value as a script sees it; Python 2's int and long are one kind."""
    if isinstance(value, bool):
        return bool
    if isinstance(value, (int, long)):
        return int
    return type(value)


class MemberKinds(scripttest.HostTestCase):
    def setUp(self):
        scripttest.HostTestCase.setUp(self)
        self.probe = _vire_probe.Probe()

    def tearDown(self):
        del self.probe
        scripttest.HostTestCase.tearDown(self)

    def test_each_writable_kind_reads_back_what_was_written(self):
        cases = [
            ("count", 0, [(7, 7), (-5, -5), (INT32_MAX, INT32_MAX), (True, 1)]),
            ("wide", 0, [(INT64_MIN, INT64_MIN), (2 ** 40, 2 ** 40)]),
            ("ratio", 0.0, [(0.5, 0.5), (3, 3.0), (-1.25, -1.25)]),
            ("flag", False, [(True, True), (False, False), (1, True), (0, False)]),
            ("total", 0, [(UINT64_MAX, UINT64_MAX), (5, 5)]),
        ]
        for name, initial, writes in cases:
            self.assertEqual(getattr(self.probe, name), initial, name)
            for written, read in writes:
                setattr(self.probe, name, written)
                self.assertEqual(getattr(self.probe, name), read, (name, written))
                self.assertEqual(kind_of(getattr(self.probe, name)), kind_of(read), (name, written))

    def test_wrong_types_and_out_of_range_values_are_refused_and_change_nothing(self):
        cases = [
            ("count", "7", TypeError), ("count", 1.5, TypeError), ("count", None, TypeError),
            ("count", INT32_MAX + 1, OverflowError), ("count", INT32_MIN - 1, OverflowError),
            ("wide", 2 ** 63, OverflowError), ("ratio", "x", TypeError), ("ratio", 1e300, OverflowError),
            ("flag", "yes", TypeError), ("flag", None, TypeError),
            ("total", -1, OverflowError), ("total", 2 ** 64, OverflowError), ("total", 1.0, TypeError),
            ("on_event", 5, TypeError), ("held", 5, TypeError), ("held", self.probe, TypeError),
            ("texture", "texture", TypeError),
        ]
        for name, value, error in cases:
            before = getattr(self.probe, name)
            with self.assertRaises(error) as raised:
                setattr(self.probe, name, value)
            self.assertIn("argument 2", str(raised.exception), (name, value))
            self.assertEqual(getattr(self.probe, name), before, (name, value))

    def test_read_only_members_refuse_writes(self):
        for name in ("flag32", "fixed", "label"):
            value = getattr(self.probe, name)
            with self.assertRaises(AttributeError):
                setattr(self.probe, name, value)
        self.assertIs(self.probe.flag32, True)
        self.assertEqual(self.probe.fixed, UINT64_MAX)
        self.assertEqual(self.probe.label, "probe")
        with self.assertRaises(TypeError):
            del self.probe.count

    def test_counted_object_member_holds_a_reference_and_none_releases_it(self):
        texture = lumen.LumTextureRes(2, 2)
        self.probe.held = texture
        self.assertIs(self.probe.held, texture)
        del texture
        held = self.probe.held
        self.assertEqual(held.width, 2)  # alive through the probe's reference
        del held
        self.probe.held = None
        self.assertIsNone(self.probe.held)

    def test_weak_object_member_empties_when_its_target_goes(self):
        texture = lumen.LumTextureRes(4, 4)
        self.probe.texture = texture
        self.assertIs(self.probe.texture, texture)
        del texture
        self.assertIsNone(self.probe.texture)
        self.probe.texture = None

    def test_callback_member_holds_one_callable_and_none_empties_it(self):
        def first(probe):
            pass
        self.assertIsNone(self.probe.on_event)
        self.probe.on_event = first
        self.assertIs(self.probe.on_event, first)
        self.probe.on_event = len
        self.assertIs(self.probe.on_event, len)
        self.probe.on_event = None
        self.assertIsNone(self.probe.on_event)
        self.assertEqual(self.probe.fire(), 1)  # nothing to call

    def test_docstrings_come_from_the_description(self):
        self.assertEqual(_vire_probe.Probe.count.__doc__, "int32 field")
        self.assertEqual(_vire_probe.Probe.fire.__doc__, "calls on_event; returns the callback status")
        self.assertEqual(_vire_probe.Probe.__doc__, "A host object with a member of every kind")


class ArgumentExtraction(scripttest.HostTestCase):
    def test_integers_within_range_come_through_unchanged(self):
        probe = _vire_probe.Probe()
        cases = [
            (probe.take_i32, [0, -1, INT32_MIN, INT32_MAX, long(5), True]),
            (probe.take_u32, [0, UINT32_MAX, long(7)]),
            (probe.take_i64, [INT64_MIN, INT64_MAX, -3]),
            (probe.take_u64, [0, UINT64_MAX, 2 ** 63]),
        ]
        for method, values in cases:
            for value in values:
                self.assertEqual(method(value), value, (method.__name__, value))
        for value, result in ((True, True), (False, False), (0, False), (2, True), (long(1), True)):
            self.assertIs(probe.take_bool(value), result)

    def test_out_of_range_values_raise_overflow_naming_the_position(self):
        probe = _vire_probe.Probe()
        cases = [
            (probe.take_i32, [INT32_MAX + 1, INT32_MIN - 1, 2 ** 70]),
            (probe.take_u32, [-1, UINT32_MAX + 1]),
            (probe.take_i64, [INT64_MAX + 1, INT64_MIN - 1]),
            (probe.take_u64, [-1, UINT64_MAX + 1, -2 ** 70]),
        ]
        for method, values in cases:
            for value in values:
                with self.assertRaises(OverflowError) as raised:
                    method(value)
                self.assertIn("argument 0", str(raised.exception))

    def test_wrong_types_raise_type_error_naming_the_position(self):
        probe = _vire_probe.Probe()
        for method in (probe.take_i32, probe.take_u32, probe.take_i64, probe.take_u64, probe.take_bool):
            for value in ("1", 1.0, None, [1], b"1"):
                with self.assertRaises(TypeError) as raised:
                    method(value)
                self.assertIn("argument 0", str(raised.exception))
        with self.assertRaises(TypeError) as raised:
            probe.fire(1, "2")
        self.assertIn("argument 1", str(raised.exception))


class Registration(scripttest.HostTestCase):
    def test_types_derive_from_the_wrapper_base_and_cannot_be_made_without_a_factory(self):
        self.assertTrue(issubclass(_vire_probe.Probe, vire.VireWrapper))
        self.assertTrue(issubclass(vire.FileStream, vire.VireWrapper))
        self.assertEqual(_vire_probe.Probe.__name__, "Probe")
        self.assertEqual(_vire_probe.Probe.__module__, "_vire_probe")
        with self.assertRaises(TypeError):
            vire.FileStream()
        with self.assertRaises(TypeError):
            vire.VireWrapper()

    def test_creation_runs_init_with_the_arguments_and_refuses_keywords(self):
        self.assertEqual(_vire_probe.Probe().count, 0)
        self.assertEqual(_vire_probe.Probe(12).count, 12)
        with self.assertRaises(TypeError):
            _vire_probe.Probe(1, 2)
        with self.assertRaises(TypeError):
            _vire_probe.Probe(count=3)
        with self.assertRaises(TypeError):
            vire.GrowingStream(1)
        probe = _vire_probe.Probe(1)
        probe.__init__(9)  # initialising again is the class's business
        self.assertEqual(probe.count, 9)
        self.assertEqual(_vire_probe.alive(), 1)

    def test_enumeration_is_an_object_whose_attributes_are_the_values(self):
        colour = _vire_probe.Colour
        self.assertEqual((colour.RED, colour.GREEN, colour.HUGE), (1, 2, 2 ** 40))
        self.assertEqual(type(colour).__name__, "Colour")

    def test_exceptions_derive_from_the_host_runtime_error(self):
        self.assertTrue(issubclass(vire.VireRuntimeError, RuntimeError))
        self.assertTrue(issubclass(_vire_probe.ProbeError, vire.VireRuntimeError))
        self.assertEqual(_vire_probe.ProbeError.__name__, "ProbeError")

    def test_signatures_are_kept_for_help_texts(self):
        signatures = _vire_probe.Probe.__signatures__
        self.assertEqual(signatures["__init__"], "__init__([int]) -> None")
        self.assertEqual(signatures["fire"], "fire([long, long]) -> int")
        self.assertEqual(signatures["take_u64"], "take_u64(long) -> long")
        self.assertEqual(_vire_probe.__signatures__, {"alive": "alive() -> int"})
        self.assertEqual(lumen.LumTextureRes.__signatures__["__init__"], "__init__(int, int) -> None")

    def test_class_functions_interface_functions_and_named_objects(self):
        self.assertEqual(_vire_probe.Probe().describe(), "_vire_probe.Probe")
        self.assertTrue(hasattr(vire.GrowingStream, "read"))
        self.assertTrue(hasattr(vire.FileStream, "seek"))
        self.assertFalse(hasattr(_vire_probe.Probe, "read"))
        shared = _vire_probe.shared_texture
        self.assertIsInstance(shared, lumen.LumTextureRes)
        self.assertEqual((shared.width, shared.height), (1, 1))


if __name__ == "__main__":
    scripttest.main()
