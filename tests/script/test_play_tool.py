"""The demo host tools/play.py, run as a user runs it: --fast on fixtures (its summary, the PNG
snapshots and contact sheet, the WAV file against the fixture's reference decode), its messages
and exit codes for files it cannot play; and the README's script example, run as written."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave
import zlib

import playersupport
import scripttest
import vire

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MEDIA = os.environ.get("VP_MEDIA_DIR", os.path.join(ROOT, "tests", "media"))
PLAY = os.path.join(ROOT, "tools", "play.py")
README = os.path.join(ROOT, "README.md")
RUN_TIMEOUT_S = 120  # a guard against a hang only


def media(name):
    return os.path.join(MEDIA, name)


def run_play(arguments):
    """(exit code, stdout, stderr) of tools/play.py under this interpreter."""
    process = subprocess.Popen([sys.executable, PLAY] + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               cwd=ROOT)
    deadline = time.time() + RUN_TIMEOUT_S
    while process.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
    out, err = process.communicate()
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def audio_reference(name):
    """(rate, channels, total frames, [(frames, md5)] per second) of the fixture's reference decode."""
    with open(media(name) + ".audio.md5") as lines:
        header = lines.readline().split()
        blocks = [(int(fields[1]), fields[2]) for fields in (line.split() for line in lines) if fields]
    return int(header[2]), int(header[4]), int(header[6]), blocks


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA PNG without interlacing whose rows all use
    filter type 0; fails on a bad signature, chunk CRC or data length."""
    with open(path, "rb") as source:
        data = source.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    offset, chunks = 8, []
    while offset < len(data):
        length, tag = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        (crc,) = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert zlib.crc32(tag + body) & 0xFFFFFFFF == crc, "CRC of %r" % tag
        chunks.append((tag, body))
        offset += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, compression, filtering, interlace) == (8, 6, 0, 0, 0)
    rows = zlib.decompress(b"".join(body for tag, body in chunks if tag == b"IDAT"))
    stride = width * 4 + 1
    assert len(rows) == height * stride
    assert all(rows[row * stride:row * stride + 1] == b"\x00" for row in range(height))
    return width, height, b"".join(rows[row * stride + 1:(row + 1) * stride] for row in range(height))


def track_block(out):
    """The module's track list as the demo prints it once it has read it: the "tracks" line and
    the indented lines after it (where it stands among the state lines depends on whether the
    first buffering ends within the tick that read the metadata)."""
    lines = out[out.index("tracks\n"):].splitlines()
    block = [lines[0]]
    for line in lines[1:]:
        if not re.match(r"  [ \d]\d  ", line):  # "  %2d  " and the track's text
            break
        block.append(line)
    return "\n".join(block) + "\n"


def summary_line(out, name):
    for line in out.splitlines():
        if line.startswith("  %s " % name):
            return line[2 + len(name):].strip()
    raise AssertionError("no %r line in the summary:\n%s" % (name, out))


class FastRuns(unittest.TestCase):
    """What --fast leaves behind for a 2 s fixture of 50 pictures, 320x240."""

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="play-test-")

    def tearDown(self):
        shutil.rmtree(self.out)

    def play(self, fixture, *options):
        code, out, err = run_play([media(fixture), "--fast", "--out", self.out] + list(options))
        self.assertEqual((code, err), (0, ""), out)
        return out

    def assert_pictures(self, out, pictures=50):
        counts = re.match(r"presented (\d+), dropped (\d+), corrupted (\d+) \(decoded (\d+) of (\d+) blocks parsed; "
                          r"(\d+) texture writes\)", summary_line(out, "pictures"))
        self.assertIsNotNone(counts, summary_line(out, "pictures"))
        self.assertEqual([int(value) for value in counts.groups()], [pictures, 0, 0, pictures, pictures, pictures])
        self.assertEqual(summary_line(out, "errors"), "none")
        names = sorted(name for name in os.listdir(self.out) if name.startswith("snapshot-"))
        self.assertEqual(names, ["snapshot-%02d-%.2fs.png" % (index + 1, index * 0.25) for index in range(8)])
        snapshots = [read_png(os.path.join(self.out, name)) for name in names]
        for width, height, _ in snapshots:
            self.assertEqual((width, height), (320, 240))
        self.assertEqual(len(set(pixels for _, _, pixels in snapshots)), 8, "eight different pictures")
        # Four thumbnails of 320x240 a row, each with a 16 px label strip, 8 px apart and around.
        width, height, sheet = read_png(os.path.join(self.out, "contact-sheet.png"))
        self.assertEqual((width, height), (4 * 320 + 5 * 8, 2 * (240 + 16) + 3 * 8))
        self.assertIn("contact-sheet.png %dx%d" % (width, height), summary_line(out, "contact"))
        # The first thumbnail is the first snapshot, pixel for pixel.
        first = snapshots[0][2]
        for row in (0, 119, 239):
            start = ((8 + row) * width + 8) * 4
            self.assertEqual(sheet[start:start + 320 * 4], first[row * 320 * 4:(row + 1) * 320 * 4])

    def assert_wav(self, reference_fixture, channels, rate, take_channel=None):
        """The WAV holds the reference decode, second by second and nothing more; with
        take_channel, that channel of a stereo file holds a mono reference."""
        _, reference_channels, frames, blocks = audio_reference(reference_fixture)
        audio = wave.open(os.path.join(self.out, "audio.wav"), "rb")
        try:
            self.assertEqual((audio.getnchannels(), audio.getsampwidth(), audio.getframerate(), audio.getnframes()),
                             (channels, 2, rate, frames))
            samples = audio.readframes(frames)
        finally:
            audio.close()
        if take_channel is not None:
            samples = b"".join(samples[index:index + 2] for index in range(take_channel * 2, len(samples), 4))
        offset = 0
        for index, (count, digest) in enumerate(blocks):
            size = count * reference_channels * 2
            self.assertEqual(hashlib.md5(samples[offset:offset + size]).hexdigest(), digest, "second %d" % index)
            offset += size
        self.assertEqual(offset, len(samples))
        return frames

    def test_waveout_run_leaves_snapshots_sheet_and_the_decoded_audio(self):
        out = self.play("vp8_vorbis.webm")
        self.assert_pictures(out)
        frames = self.assert_wav("vp8_vorbis.webm", 2, 44100)
        self.assertIn("audio.wav: 2 channels, 44100 Hz, 16-bit, %d frames" % frames, summary_line(out, "audio"))
        self.assertIn("320x240", summary_line(out, "file"))

    def test_engine_run_records_the_engine_channel_at_48_khz(self):
        # A 48 kHz mono track: the engine plays each sample on both sides, unchanged.
        out = self.play("vp9_vorbis.webm", "--sink", "sonus2")
        self.assert_pictures(out)
        for side in (0, 1):
            frames = self.assert_wav("vp9_vorbis.webm", 2, 48000, take_channel=side)
        self.assertIn("2 channels, 48000 Hz, 16-bit, %d frames" % frames, summary_line(out, "audio"))

    def test_a_60_fps_file_shows_every_picture_and_the_same_files_every_run(self):
        out = self.play("pace_60fps_vorbis.webm")
        self.assertEqual(summary_line(out, "pictures")[:39], "presented 60, dropped 0, corrupted 0 (d")
        self.assertIn("dropped 0  A/V ", out)
        tracks = track_block(out)
        self.assertIn(" 1  video V_VP8 64x48, 60.000 fps", tracks)
        self.assertIn(" 2  audio A_VORBIS, 2 channels, 44100 Hz", tracks)
        self.assertEqual(tracks.count("played"), 2)
        first = self.files()
        self.play("pace_60fps_vorbis.webm")
        second = self.files()
        self.assertEqual(sorted(first), sorted(second))
        for name in first:
            self.assertEqual(first[name], second[name], name)

    def test_an_av1_file_plays_with_its_sound(self):
        out = self.play("av1_opus.webm")
        self.assertEqual(summary_line(out, "errors"), "none")
        tracks = track_block(out)
        self.assertIn(" 1  video V_AV1 160x120, 25.000 fps", tracks)
        self.assertIn(" 2  audio A_OPUS, 2 channels, 48000 Hz", tracks)
        self.assertEqual(tracks.count("played"), 2)
        self.assertTrue(summary_line(out, "pictures").startswith("presented 50, dropped 0, corrupted 0"),
                        summary_line(out, "pictures"))
        self.assertNotIn("not supported", out)

    def files(self):
        return dict((name, open(os.path.join(self.out, name), "rb").read()) for name in os.listdir(self.out))

    def test_after_a_seek_the_same_files_every_run(self):
        runs = []
        for _ in range(2):
            out = self.play("vp8_vorbis.webm", "--seek", "0.5")
            runs.append(self.files())
        self.assertEqual(sorted(runs[0]), sorted(runs[1]))
        for name in runs[0]:
            self.assertEqual(runs[0][name], runs[1][name], name)
        # Pictures every 40 ms from 3 ms: those from 523 ms on.
        self.assertTrue(summary_line(out, "pictures").startswith("presented 37, dropped 0, corrupted 0"),
                        summary_line(out, "pictures"))

    def test_a_file_without_duration_says_unknown(self):
        out = self.play("live_vp8_vorbis.webm", "--sink", "none")
        self.assertIn("160x120, 8-bit 4:2:0, bt601 limited range, unknown)", summary_line(out, "file"))
        self.assertIn(" 2  audio A_VORBIS, 2 channels, 44100 Hz", out)
        self.assertIn("not played (no sink)", out)

    def test_tracks_chosen_by_language_and_the_cues_shown(self):
        out = self.play("two_audio_subtitles.webm", "--audio-track", "ger", "--subtitles", "eng")
        tracks = track_block(out)
        self.assertIn(' 2  audio A_OPUS, 2 channels, 48000 Hz, eng "English" (default) not played', tracks)
        self.assertIn(' 3  audio A_VORBIS, 1 channel, 44100 Hz, ger "Deutsch" played', tracks)
        self.assertIn(' 4  subtitles D_WEBVTT/SUBTITLES, eng "English subtitles" played', tracks)
        self.assertIn(' 5  subtitles D_WEBVTT/SUBTITLES, ger (forced)', tracks)
        cues = re.findall(r"^ +([\d.]+) s  subtitle  (.*)$", out, re.M)
        self.assertEqual(cues, [("0.207", "Hello, world"), ("0.607", "Second cue / ends here"),
                                ("1.607", u"\u00dcn\u00efc\u00f6d\u00e9 <b>bold</b>")])
        self.assertEqual(summary_line(out, "subtitles"), "3 cues shown (subtitle track 0)")
        self.assertIn("1 channels, 44100 Hz", summary_line(out, "audio"))
        out = self.play("two_audio_subtitles.webm", "--audio-track", "1", "--subtitles", "fre")
        self.assertIn("subtitles  no subtitle track in fre", out)
        self.assertEqual(summary_line(out, "subtitles"), "none shown (no subtitle track fre)")
        self.assertIn("1 channels, 44100 Hz", summary_line(out, "audio"))

    def test_without_a_sink_there_is_no_wav(self):
        out = self.play("vp8_vorbis.webm", "--sink", "none")
        self.assert_pictures(out)
        self.assertFalse(os.path.exists(os.path.join(self.out, "audio.wav")))
        self.assertEqual(summary_line(out, "audio"), "none played")


class FilesMadeHere(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="play-test-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def file_with(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def fixture_with_codec(self, old, new):
        with open(media("vp8_vorbis.webm"), "rb") as source:
            data = source.read()
        self.assertEqual(data.count(old), 1)
        return self.file_with("%s.webm" % new.decode("ascii"), data.replace(old, new))


class RefusedFiles(FilesMadeHere):

    def test_message_and_exit_code(self):
        missing = os.path.join(self.folder, "missing.webm")
        cases = [
            (missing, "play: cannot open %s: no such file\n" % missing),
            (self.file_with("text.webm", b"This is not a WebM file.\n" * 40),
             "play: video stream is invalid (could not read metadata)\n"),
            # Same length as the real codec IDs, so the file stays well formed.
            (self.fixture_with_codec(b"V_VP8", b"V_VP0"),
             "play: nothing could be played: video codec is not supported (V_VP0)\n"),
            (media("audio_only_vorbis.webm"), "play: nothing could be played\n"),
        ]
        for path, message in cases:
            code, out, err = run_play([path, "--fast", "--sink", "none", "--out", os.path.join(self.folder, "out")])
            self.assertEqual((code, err), (1, message), out)

    def test_nothing_playable_ends_the_same_with_every_sink(self):
        with open(media("video_only_vp9.webm"), "rb") as source:
            data = source.read()
        path = self.file_with("V_VP0.webm", data.replace(b"V_VP9", b"V_VP0"))
        for sink in ("none", "waveout", "sonus2"):
            out_folder = os.path.join(self.folder, "out-" + sink)
            code, out, err = run_play([path, "--fast", "--sink", sink, "--out", out_folder])
            self.assertEqual((code, err), (1, "play: nothing could be played: video codec is not supported (V_VP0)\n"),
                             sink)
            self.assertFalse(os.path.exists(os.path.join(out_folder, "audio.wav")), sink)

    def test_bad_arguments_and_the_exit_codes_in_the_help(self):
        for arguments in (["--snapshots", "0"], ["--audio-track", "-1"], ["--subtitles", ""]):
            code, out, err = run_play(arguments)
            self.assertEqual(code, 2, (arguments, err))
        code, out, err = run_play(["--help"])
        self.assertEqual(code, 0)
        for line in ("0    the file played", "1    it could not play", "2    bad arguments", "130  interrupted"):
            self.assertIn(line, out)


class PartlyPlayableFiles(FilesMadeHere):
    """Files of which only part can be played: what can be played plays, and the summary says what
    was left out."""

    def play(self, path, *arguments):
        code, out, err = run_play([path, "--fast", "--out", os.path.join(self.folder, "out")] + list(arguments))
        self.assertEqual((code, err), (0, ""), out)
        return out

    def test_a_track_that_cannot_be_decoded_is_left_out(self):
        cases = [(b"A_VORBIS", b"A_NOTYET", "audio codec is not supported (A_NOTYET)", True),
                 (b"V_VP8", b"V_VP0", "video codec is not supported (V_VP0)", False)]
        for old, new, left_out, pictures in cases:
            out = self.play(self.fixture_with_codec(old, new))
            self.assertEqual(summary_line(out, "left out"), left_out)
            self.assertEqual(summary_line(out, "errors"), left_out.split(" (")[0])
            self.assertEqual(summary_line(out, "audio") == "none played", pictures, out)
            self.assertEqual(summary_line(out, "pictures").startswith("presented 0,"), not pictures, out)

    def test_an_audio_rate_that_is_no_number_of_hz_plays_the_picture(self):
        with open(media("vp8_vorbis.webm"), "rb") as source:
            data = source.read()
        stored = b"\xb5\x88" + struct.pack(">d", 44100.0)  # SamplingFrequency, 8 bytes
        self.assertEqual(data.count(stored), 1)
        # The track list is the module's, which gives 0 Hz for a rate it cannot take.
        cases = [(float("nan"), "no sampling frequency the player takes"),
                 (float("inf"), "no sampling frequency the player takes"),
                 (1e300, "no sampling frequency the player takes"), (0.0, "no sampling frequency the player takes")]
        for rate, shown in cases:
            path = self.file_with("rate.webm", data.replace(stored, b"\xb5\x88" + struct.pack(">d", rate)))
            out = self.play(path)
            self.assertIn("audio A_VORBIS, 2 channels, " + shown, out, rate)
            self.assertFalse(summary_line(out, "pictures").startswith("presented 0,"), out)

    def test_video_without_sound_leaves_no_wav_with_either_sink(self):
        for sink in ("waveout", "sonus2"):
            out = self.play(media("video_only_vp9.webm"), "--sink", sink)
            self.assertEqual(summary_line(out, "audio"), "none played", sink)
            self.assertFalse(os.path.exists(os.path.join(self.folder, "out", "audio.wav")), sink)

    def test_a_damaged_cluster_is_played_past(self):
        out = self.play(self.file_with("damaged.webm", playersupport.corrupt("vp8_vorbis.webm")))
        self.assertEqual(summary_line(out, "errors"), "video stream is corrupt")
        played = re.match(r"([\d.]+) s to ([\d.]+) s of media", summary_line(out, "played"))
        self.assertGreater(float(played.group(2)), 1.9)

    def test_a_truncated_file_says_it_ends_early(self):
        with open(media("vp8_vorbis.webm"), "rb") as source:
            data = source.read()
        out = self.play(self.file_with("cut.webm", data[:len(data) * 6 // 10]))
        ending = re.match(r"the file ends early: reached ([\d.]+) s of ([\d.]+) s$", summary_line(out, "file end"))
        self.assertIsNotNone(ending, out)
        self.assertLess(float(ending.group(1)), float(ending.group(2)))
        self.assertAlmostEqual(float(ending.group(2)), 2.0, delta=0.05)


def readme_example():
    """The Python block under the README's heading on how a script uses the module."""
    with open(README) as source:
        text = source.read()
    section = text[text.index("## How a script uses it"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


class ReadmeExample(scripttest.HostTestCase):
    def test_runs_as_written(self):
        namespace = {}
        exec(compile(readme_example(), "README.md", "exec"), namespace)
        player, textures = namespace["player"], namespace["textures"]
        player.validate()
        self.assertGreater(textures[0].writes, 0)
        played = [track["language"] for track in player.get_tracks() if track["played"]]
        self.assertEqual(played, ["und", "ger", "eng"])  # the German sound, the English subtitles
        player.on_create_textures = None
        namespace.clear()
        del player, textures
        deadline = time.time() + 10
        while vire.instance_counts().get("vire.FileStream") and time.time() < deadline:
            vire.tick()
            time.sleep(0.001)


if __name__ == "__main__":
    scripttest.main()
