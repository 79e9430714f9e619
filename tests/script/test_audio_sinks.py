"""The audio sinks' script surface, the sonus2 engine module and the vire waveOut functions."""
import array
import math

import _videoplayer as vp
import audiotest
import playersupport
import scripttest
import sonus2
import vire

INIT_DOC = ("Creates an audio sink for sonus2.\n"
            ":param audio_function: The magic thing you get from sonus2.GetDirectSoundPtr()\n"
            ":param audio_position_function: The magic thing you get from sonus2.GetStreamPositionPtr()\n"
            ":param channel: Audio channel index")


def engine_sink(channel=0):
    return vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), channel)


class Sonus2SinkSurface(scripttest.HostTestCase):
    def test_constructor_takes_exactly_three_arguments(self):
        address = sonus2.GetDirectSoundPtr()
        cases = [((), "Function expects 3 arguments."),
                 ((address,), "Function expects 3 arguments."),
                 ((address, address), "Function expects 3 arguments."),
                 ((address, address, 0, 0), "Function expects 3 arguments (0 optional).")]
        for arguments, text in cases:
            with self.assertRaises(TypeError) as raised:
                vp.Sonus2Sink(*arguments)
            self.assertEqual(str(raised.exception), text)

    def test_arguments_that_are_not_integers_are_refused(self):
        with self.assertRaises(TypeError):
            vp.Sonus2Sink("no", sonus2.GetStreamPositionPtr(), 0)
        with self.assertRaises(TypeError):
            vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), 1.5)

    def test_sink_is_a_counted_host_object(self):
        sink = engine_sink()
        self.assertIsInstance(sink, vp.VireWrapper)
        self.assertEqual(vire.instance_counts().get("_videoplayer.Sonus2Sink"), 1)
        del sink
        self.assertFalse(vire.instance_counts().get("_videoplayer.Sonus2Sink"))

    def test_volume_is_a_float_read_and_written_in_place_and_never_clamped(self):
        sink = engine_sink()
        self.assertEqual(sink.volume, 1.0)
        for value in (0.25, 0.0, 2.0, -1.0):
            sink.volume = value
            self.assertEqual(sink.volume, value)
        sink.volume = 0.1
        self.assertAlmostEqual(sink.volume, 0.1, places=6)  # kept in 32 bits
        with self.assertRaises(TypeError):
            sink.volume = "loud"

    def test_docstrings_and_signature(self):
        self.assertEqual(vp.Sonus2Sink.__init__.__doc__, INIT_DOC)
        self.assertEqual(vp.Sonus2Sink.volume.__doc__, "Audio volume (from 0 to 1)")
        self.assertEqual(vp.Sonus2Sink.__signatures__["__init__"], "__init__(long, long, int) -> None")
        self.assertFalse(vp.Sonus2Sink.__doc__)

    def test_a_player_takes_it_as_its_audio_sink(self):
        sink = engine_sink()
        player = vp.VideoPlayer(vire.memory_stream(b"not a webm file"), sink)
        self.assertIs(player.audio_sink, sink)
        del player
        audiotest.reap_players()


class WaveOutAudioSinkSurface(scripttest.HostTestCase):
    def test_created_without_arguments(self):
        sink = vp.WaveOutAudioSink()
        self.assertIsInstance(sink, vp.VireWrapper)
        self.assertEqual(vire.instance_counts().get("_videoplayer.WaveOutAudioSink"), 1)
        with self.assertRaises(TypeError):
            vp.WaveOutAudioSink(1)
        self.assertFalse(vp.WaveOutAudioSink.__doc__)
        self.assertEqual(vp.WaveOutAudioSink.__signatures__, {})


class WaveOutVolume(audiotest.AudioTestCase):
    def test_volume_is_a_float_read_and_written(self):
        sink = vp.WaveOutAudioSink()
        self.assertEqual(sink.volume, 1.0)
        sink.volume = 0.1
        self.assertAlmostEqual(sink.volume, 0.1, places=6)  # kept in 32 bits
        with self.assertRaises(TypeError):
            sink.volume = "loud"
        self.assertEqual(vp.WaveOutAudioSink.volume.__doc__, "Audio volume (from 0 to 1)")

    @staticmethod
    def captured_at(volume, samples):
        """The first `samples` values the device plays of audio_only_vorbis.webm at this volume."""
        vire.waveout_clear_capture()
        sink = vp.WaveOutAudioSink()
        sink.volume = volume
        player = vp.VideoPlayer(vire.open_stream(playersupport.media("audio_only_vorbis.webm")), sink)
        assert playersupport.tick_until(lambda: len(vire.waveout_capture()[2]) >= 2 * samples,
                                        each_tick=lambda: vire.advance_clock(10 * playersupport.MS))
        played = array.array("h", vire.waveout_capture()[2][:2 * samples])
        player = None
        audiotest.reap_players()
        return played

    def test_half_volume_halves_every_sample_and_full_volume_keeps_it(self):
        full = self.captured_at(1.0, 20000)
        self.assertEqual(full, self.captured_at(1.0, 20000))
        half = self.captured_at(0.5, 20000)
        self.assertGreater(max(full), 1000)
        # Rounded half away from zero.
        expected = array.array("h", [int(math.copysign(math.floor(abs(v) * 0.5 + 0.5), v)) for v in full])
        self.assertEqual(half, expected)


class Sonus2Engine(audiotest.AudioTestCase):
    def test_entry_points_are_distinct_addresses(self):
        audio, position = sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr()
        self.assertTrue(audio > 0 and position > 0 and audio != position)
        self.assertEqual(sonus2.GetDirectSoundPtr(), audio)

    def test_capacity_capture_and_position_through_a_sink(self):
        sonus2.set_capacity(3, 100)
        self.assertEqual(sonus2.held(3), 0)
        self.assertEqual(sonus2.captured(3), b"")
        sonus2.set_position(3, 2 ** 32 - 1)
        sonus2.reset()
        self.assertEqual(sonus2.captured(3), b"")
        with self.assertRaises(TypeError):
            sonus2.captured("three")


class WaveOutFunctions(audiotest.AudioTestCase):
    def test_capture_starts_empty_after_a_clear(self):
        vire.waveout_clear_capture()
        channels, rate, samples = vire.waveout_capture()
        self.assertEqual(samples, b"")
        self.assertIsInstance(channels, int)
        self.assertIsInstance(rate, int)

    def test_format_tells_the_tag_and_the_speakers_the_device_opened_with(self):
        for fixture, expected in (("vp8_opus.webm", (1, 0)), ("surround_opus.webm", (0xFFFE, 0x3F))):
            vire.waveout_clear_capture()
            player = vp.VideoPlayer(vire.open_stream(playersupport.media(fixture)),
                                              vp.WaveOutAudioSink())
            self.assertTrue(playersupport.tick_until(lambda: len(vire.waveout_capture()[2]) > 0,
                                                     each_tick=lambda: vire.advance_clock(10 * playersupport.MS)))
            self.assertEqual(vire.waveout_format(), expected, fixture)
            player = None
            audiotest.reap_players()

    def test_refuse_open_takes_a_boolean(self):
        vire.waveout_refuse_open(True)
        vire.waveout_refuse_open(False)
        with self.assertRaises(TypeError):
            vire.waveout_refuse_open("yes")


if __name__ == "__main__":
    scripttest.main()
