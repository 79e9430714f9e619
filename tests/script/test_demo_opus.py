"""The demo host with Opus: tools/play.py plays an Opus file with sound, a 5.1 one on all six
channels of the device, and tools/tracks.py shows the channel layout that an Opus track's
identification header states."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

import scripttest
from test_play_tool import ROOT, media, run_play

sys.path.insert(0, os.path.join(ROOT, "tools"))
import tracks  # noqa: E402  (the demo's own module, from tools/)


class TrackList(unittest.TestCase):
    def test_opus_tracks_show_their_layout(self):
        self.assertEqual(tracks.describe(media("surround_opus.webm")),
                         ["track 0  audio  A_OPUS  6 channels, 5.1 (FL C FR RL RR LFE), mapping family 1, "
                          "4 streams of which 2 coupled, mapping 0 4 1 2 3 5"])
        self.assertEqual(tracks.describe(media("vp8_opus.webm")),
                         ["track 0  video  V_VP8", "track 1  audio  A_OPUS  2 channels, stereo (L R), mapping family 0"])
        self.assertEqual(tracks.describe(media("vp8_vorbis.webm")), ["track 0  video  V_VP8", "track 1  audio  A_VORBIS"])

    def test_the_script_prints_the_list(self):
        out = subprocess.check_output([sys.executable, os.path.join(ROOT, "tools", "tracks.py"),
                                       media("audio_only_opus.webm")]).decode()
        self.assertEqual(out, "track 0  audio  A_OPUS  1 channel, mono (M), mapping family 0\n")


class OpusRuns(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="play-opus-")

    def tearDown(self):
        shutil.rmtree(self.out)

    def wav(self, fixture, *options):
        code, out, err = run_play([media(fixture), "--fast", "--out", self.out] + list(options))
        self.assertEqual((code, err), (0, ""), out)
        self.out_text = out
        audio = wave.open(os.path.join(self.out, "audio.wav"), "rb")
        try:
            return audio.getnchannels(), audio.getframerate(), audio.getnframes(), audio.readframes(audio.getnframes())
        finally:
            audio.close()

    def test_an_opus_file_plays_with_sound(self):
        for sink in ("waveout", "sonus2"):
            channels, rate, frames, samples = self.wav("vp8_opus.webm", "--sink", sink)
            self.assertEqual((channels, rate, frames), (2, 48000, 96000), sink)  # exactly the 2 s encoded
            self.assertNotIn("left out", self.out_text)
            self.assertGreater(len(set(samples)), 100, sink)

    def test_a_surround_file_plays_on_six_channels(self):
        channels, rate, frames, _ = self.wav("surround_opus.webm")
        self.assertEqual((channels, rate, frames), (6, 48000, 48000))


if __name__ == "__main__":
    scripttest.main()
