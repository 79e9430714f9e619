"""Shared by the hardening tests of real-world files (../shared/peer-media, whose absence skips
them with a message): how each file ends, and test cases that play a part of the folder."""
import os
import sys

import hardening

PEER_MEDIA_DIR = os.environ.get("VP_PEER_MEDIA_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                  "..", "..", "..", "shared", "peer-media"))

# How the real-world files end: DONE with pictures unless listed here. A file not known here (the
# folder gained one) must end DONE or with one of the module's error texts.
PEER_ENDINGS = {
    "derived_vorbis-audio-only.webm": "no pictures",  # no video track
    "hsebml_firefox-mrec-opus.webm": "no pictures",  # an Opus track only
    "libwebm_invalid_vp9_bitstream-bug_1416.webm": "video stream is invalid (could not read metadata)",
    "rustav_single_stream_vp9.mkv": "video stream is invalid (could not read metadata)",  # DocType matroska
}
KNOWN_PEER_FILES = set(PEER_ENDINGS) | set("""derived_multi-audio.webm derived_truncated.webm
    derived_vp8a-odd-dimensions.webm ebmlgo_sample.webm ffmpegjs_test.webm
    libwebm_bbb_480p_vp9_opus_1second.webm libwebm_test_stereo_left_right.webm mediabunny_frames.webm
    mediabunny_transparency-faulty.webm mediabunny_transparency.webm mediabunny_trim-buck-bunny.webm
    mediabunny_vp9-alpha-padded-width.webm moviepy_big_buck_bunny_432_433.webm moviepy_no_duration.webm
    moviepy_transparent.webm nodeebml_test.webm nodeebml_video-webm-codecs-vp8.webm rustav_bbb-vp9-opus.webm
    tsebml_chrome57.webm tsebml_firefox55nightly.webm""".split())


def peer_files():
    return hardening.media_files(PEER_MEDIA_DIR)


class PeerMediaTestCase(hardening.HardeningTestCase):
    """Plays real-world files, with the seeks that `seeks(name)` gives."""
    seeks = staticmethod(lambda name: ())

    def play_file(self, name):
        with open(os.path.join(PEER_MEDIA_DIR, name), "rb") as source:
            data = source.read()
        playback = hardening.Playback(name, data, self.seeks(name))
        self.play(data, [playback])
        if name in KNOWN_PEER_FILES:
            hardening.check_expected_ending(self, playback, PEER_ENDINGS.get(name, "pictures"))
        else:
            hardening.check_ending(self, playback, False)
        if playback.seeks_done:
            sys.stderr.write("%s: %d seeks made\n" % (name, playback.seeks_done))

    def test_the_folder_is_there(self):
        if not os.path.isdir(PEER_MEDIA_DIR):
            self.skipTest("no real-world files: %s is absent" % PEER_MEDIA_DIR)
        self.assertTrue(peer_files())


def peer_media_case(with_seeks, part=0, parts=1):
    """A test case that plays every `parts`-th real-world file from the `part`-th on (by name, so
    that ctest can run the parts side by side), with random seeks or without."""
    class PeerMedia(PeerMediaTestCase):
        if with_seeks:
            seeks = staticmethod(hardening.random_seeks)
    hardening.add_tests(PeerMedia, peer_files()[part::parts], PeerMedia.play_file)
    return PeerMedia
