"""Playback with each audio sink, from scripts on the manual clock: what the virtual waveOut
device or the host engine played is the fixture's decoded PCM, in order, with nothing lost,
doubled or reordered across a pause, and it restarts at the target after a seek; and at every
tick in PLAYING the texture holds the latest picture whose time has come."""
import array
import hashlib
import os
import sys

import _videoplayer as vp
import audiotest
import lumen
import scripttest
import sonus2
import vire

MEDIA = os.environ.get("VP_MEDIA_DIR", os.path.join(os.path.dirname(__file__), "..", "media"))
STEP_NS = 10000000  # one host tick of 10 ms on the manual clock
# The controller shows the newest picture due by the media time plus half the tick interval.
LOOKAHEAD_NS = STEP_NS // 2
MS = 1000000
CHANNEL = 0


def media(name):
    return os.path.join(MEDIA, name)


def audio_reference(name):
    """(rate, channels, [(frames, md5)]) from the fixture's reference decode, one entry per second."""
    with open(media(name) + ".audio.md5") as lines:
        header = lines.readline().split()
        blocks = [(int(fields[1]), fields[2]) for fields in (line.split() for line in lines) if fields]
    return int(header[2]), int(header[4]), blocks


def picture_times(name):
    with open(media(name) + ".video.md5") as lines:
        return [int(line.split()[1]) for line in lines if line.strip()]


_picture_tables = {}


def picture_table(fixture):
    """Texture contents -> picture index, from a playback without audio (nothing is skipped)."""
    if fixture not in _picture_tables:
        playback = Playback(fixture, None)
        playback.play_to_end()
        assert len(playback.pictures) >= len(playback.times) - 1, "every picture but the last shown"
        _picture_tables[fixture] = dict(playback.pictures)
        playback.close()
    return _picture_tables[fixture]


def floats_of(data):
    values = array.array("f")
    if sys.version_info[0] >= 3:
        values.frombytes(data)
    else:
        values.fromstring(data)
    return values


def int16_bytes(values):
    samples = array.array("h", values)
    return samples.tobytes() if sys.version_info[0] >= 3 else samples.tostring()


def engine_samples(channels):
    """The engine's capture as the 16-bit samples they came from (stereo floats; a mono track has
    each sample twice)."""
    played = floats_of(sonus2.captured(CHANNEL))
    left, right = played[0::2], played[1::2]
    if channels == 1:
        assert left == right, "a mono sample is played on both sides"
        values = left
    else:
        values = played
    return int16_bytes([int(round(value * 32768.0)) for value in values])


def waveout_samples():
    return vire.waveout_capture()[2]


class Playback(object):
    """One player with a sink on the manual clock, ticked and watched by the script. Pictures are
    told apart by the texture's contents: `table` maps them to picture indexes; without one, the
    pictures are numbered in the order they first appear (right when none is skipped)."""

    def __init__(self, fixture, sink, table=None):
        self.fixture = fixture
        self.times = picture_times(fixture)
        self.textures = []
        self.player = vp.VideoPlayer(vire.open_stream(media(fixture)), sink)
        self.player.on_create_textures = self._make_texture
        self.table = table
        self.pictures = {}  # texture contents -> picture index, of the pictures shown
        self.shown = None  # index of the picture in the texture
        self.writes = 0
        self.stretch_start = 0  # the first picture of the current stretch (0, or after a seek)
        self.sync_faults = []

    def _make_texture(self, player, width, height):
        self.textures[:] = [lumen.LumTextureRes(width, height)]
        player.bgra_texture = self.textures[0]

    def tick(self):
        vire.tick()
        self._follow_texture()
        if self.player.state == vp.State.PLAYING and not self.player.is_paused:
            self._check_sync()
        vire.advance_clock(STEP_NS)
        scripttest.wait_for_workers()

    def _follow_texture(self):
        if not self.textures or self.textures[0].writes == self.writes:
            return
        self.writes = self.textures[0].writes
        contents = hashlib.md5(self.textures[0].pixels()).hexdigest()
        if self.table is not None:
            self.pictures[contents] = self.table.get(contents)
        elif contents not in self.pictures:
            self.pictures[contents] = max(self.pictures.values()) + 1 if self.pictures else 0
        self.shown = self.pictures[contents]

    # The latest picture due by half a tick ahead, or the first of the stretch before its time. The
    # controller lets the stream's last picture go as soon as its time has come, in the same
    # step that releases the one before, so the texture keeps that one to the end.
    def _check_sync(self):
        now = self.player.media_time
        due = [i for i, t in enumerate(self.times) if t <= now + LOOKAHEAD_NS and i >= self.stretch_start]
        expected = due[-1] if due else self.stretch_start
        last = len(self.times) - 1
        in_sync = self.shown == expected or (expected == last and self.shown == last - 1)
        if not in_sync:
            self.sync_faults.append((now, self.shown, expected))

    def play_until(self, condition, limit=2000):
        for _ in range(limit):
            if condition():
                return
            self.tick()
        raise AssertionError("playback of %s did not get there" % self.fixture)

    def play_to_end(self):
        self.play_until(lambda: self.player.state == vp.State.DONE)
        self.player.validate()

    def play_past(self, media_time):
        self.play_until(lambda: self.player.state == vp.State.PLAYING and self.player.media_time >= media_time)

    def pause_for(self, ticks, time_stands):
        self.player.pause()
        frozen = self.player.media_time
        for _ in range(ticks):
            self.tick()
            if time_stands:
                assert self.player.media_time == frozen, "the media time stands while paused"
        self.player.resume()

    def seek(self, target):
        self.player.seek(target)
        self.stretch_start = next(i for i, t in enumerate(self.times) if t >= target)
        self.shown = None

    def close(self):
        self.player.on_create_textures = None
        self.player = None
        self.textures = []
        audiotest.reap_players()


class SinkPlayback(object):
    """The tests every sink passes; mixed into a test case per sink."""
    fixture = None
    # The waveOut device stops when paused; the engine sink takes back what the engine holds.
    time_stands_while_paused = True

    def setUp(self):
        audiotest.AudioTestCase.setUp(self)
        self.rate, self.channels, self.reference_blocks = audio_reference(self.fixture)
        self.playback = None

    def tearDown(self):
        if self.playback is not None:
            self.playback.close()
        self.playback = None
        audiotest.AudioTestCase.tearDown(self)

    def make_sink(self):
        raise NotImplementedError

    def played(self):
        raise NotImplementedError

    def start(self):
        table = picture_table(self.fixture)
        self.playback = Playback(self.fixture, self.make_sink(), table)
        return self.playback

    def frame_bytes(self):
        return self.channels * 2

    def assert_reference_audio(self, samples):
        """Every second of the reference decode, in order, and nothing more."""
        offset = 0
        for index, (frames, digest) in enumerate(self.reference_blocks):
            block = samples[offset:offset + frames * self.frame_bytes()]
            self.assertEqual(hashlib.md5(block).hexdigest(), digest, "second %d of the audio" % index)
            offset += frames * self.frame_bytes()
        self.assertEqual(len(samples), offset, "nothing beyond the decoded audio")

    def assert_in_sync(self, playback):
        self.assertEqual(playback.sync_faults, [], "(media time, picture shown, picture due): %r" %
                         playback.sync_faults[:8])

    def clean_reference(self):
        """The whole audio of an undisturbed playback, checked against the reference decode."""
        playback = self.start()
        playback.play_to_end()
        samples = self.played()
        self.assert_reference_audio(samples)
        self.assertGreaterEqual(len(playback.pictures), len(playback.times) - 1, "every picture shown")
        self.assert_in_sync(playback)
        playback.close()
        self.playback = None
        vire.waveout_clear_capture()
        sonus2.reset()
        return samples

    def test_plays_the_decoded_audio_in_step_with_the_pictures(self):
        self.clean_reference()

    def test_a_pause_loses_doubles_and_reorders_nothing(self):
        playback = self.start()
        playback.play_past(800 * MS)
        before = len(self.played())
        playback.pause_for(40, self.time_stands_while_paused)
        playback.play_to_end()
        samples = self.played()
        self.assertGreater(before, 0)
        self.assert_reference_audio(samples)
        self.assert_in_sync(playback)

    def test_a_seek_restarts_the_audio_at_the_target(self):
        reference = self.clean_reference()
        playback = self.start()
        playback.play_past(1200 * MS)
        target = 500 * MS
        playback.seek(target)
        heard_before_seek = len(self.played())
        playback.play_to_end()
        samples = self.played()
        # What was heard before the seek took effect is the reference's beginning.
        prefix = len(os.path.commonprefix([samples, reference]))
        prefix -= prefix % self.frame_bytes()
        self.assertGreaterEqual(prefix, heard_before_seek)
        after = samples[prefix:]
        # The first decoded block after a seek follows a block from before it, so its samples
        # differ; from the next block on, the audio is the reference's, to the very end.
        skip = 4096 * self.frame_bytes()
        needle = after[skip:skip + 4096 * self.frame_bytes()]
        found = reference.find(needle)
        self.assertGreaterEqual(found, 0, "the audio after the seek is the reference's")
        self.assertEqual(found % self.frame_bytes(), 0)
        self.assertEqual(after[skip:], reference[found:], "nothing lost or doubled after the seek")
        restart_ms = (found - skip) // self.frame_bytes() * 1000.0 / self.rate
        self.assertTrue(target / MS - 50 <= restart_ms <= target / MS + 100,
                        "the audio restarts at %.1f ms for a seek to %d ms" % (restart_ms, target / MS))
        self.assert_in_sync(playback)


class WaveOutPlayback(SinkPlayback, audiotest.AudioTestCase):
    fixture = "vp8_vorbis.webm"  # 44,100 Hz stereo

    def make_sink(self):
        return vp.WaveOutAudioSink()

    def played(self):
        return waveout_samples()

    def test_the_device_plays_the_track_format(self):
        playback = self.start()
        playback.play_past(100 * MS)
        channels, rate, _ = vire.waveout_capture()
        self.assertEqual((channels, rate), (2, 44100))

    def test_without_a_device_it_says_so_once_and_plays_by_the_clock(self):
        vire.clear_log()
        vire.waveout_refuse_open(True)
        playback = self.start()
        playback.play_past(500 * MS)
        playback.seek(200 * MS)
        playback.play_to_end()
        self.assertGreaterEqual(playback.player.media_time, playback.player.duration)
        self.assertEqual(self.played(), b"")
        lines = [line for line in vire.log_lines() if "could not open the audio device" in line[2]]
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0][:2], ("_videoplayer", "Main"))
        self.assert_in_sync(playback)


    def test_a_device_that_fails_during_playback_is_left_and_the_picture_plays_on(self):
        reference = self.clean_reference()
        vire.clear_log()
        vire.waveout_fail_writes(15)  # as when the headset is unplugged, after a second of sound
        playback = self.start()
        playback.play_to_end()
        self.assertGreaterEqual(playback.player.media_time, playback.player.duration)
        lines = [line for line in vire.log_lines() if "waveOutWrite failed" in line[2]]
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0][:2], ("_videoplayer", "Main"))
        heard = self.played()
        self.assertTrue(0 < len(heard) < len(reference) and reference.startswith(heard),
                        "what the device heard before it failed is the audio's beginning")
        self.assertGreaterEqual(len(playback.pictures), len(playback.times) - 1, "every picture shown")
        self.assert_in_sync(playback)

    def test_the_write_failure_switch_takes_a_count(self):
        vire.waveout_fail_writes(1)
        vire.waveout_fail_writes(0)
        with self.assertRaises(TypeError):
            vire.waveout_fail_writes("fifth")


class EnginePlayback(SinkPlayback, audiotest.AudioTestCase):
    fixture = "vp9_vorbis.webm"  # 48,000 Hz mono: the engine's rate, so its floats are exact

    def make_sink(self):
        return vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), CHANNEL)

    def played(self):
        return engine_samples(self.channels)


class EngineResampledPlayback(audiotest.AudioTestCase):
    """A 44,100 Hz track goes to the engine at 48,000 Hz: as long as the track, at its pitch."""

    def test_length_and_pitch(self):
        rate, channels, blocks = audio_reference("vp8_vorbis.webm")
        frames = sum(count for count, _ in blocks)
        sink = vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), CHANNEL)
        playback = Playback("vp8_vorbis.webm", sink, picture_table("vp8_vorbis.webm"))
        playback.play_to_end()
        played = floats_of(sonus2.captured(CHANNEL))
        expected = (frames * 48000 + rate - 1) // rate
        self.assertEqual(len(played) // 2, expected)
        for side, tone in ((played[0::2], 440), (played[1::2], 660)):
            crossings = sum(1 for a, b in zip(side, side[1:]) if a < 0 <= b)
            self.assertAlmostEqual(crossings / (len(side) / 48000.0), tone, delta=3)
        self.assertEqual(playback.sync_faults, [])
        playback.close()


if __name__ == "__main__":
    scripttest.main()
