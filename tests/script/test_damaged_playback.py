"""Damaged, truncated and partly undecodable files through the script surface: what can be
played plays to DONE, and what cannot is said once through on_error."""
import gc

import _videoplayer as vp
import playersupport
from playersupport import MS, TextureMaker, media, media_bytes, tick_until
import scripttest
import vire

CLUSTER_ID = b"\x1f\x43\xb6\x75"
VIDEO_ONLY = "video_only_vp9.webm"  # 2 s, pictures every 40 ms
WITH_AUDIO = "vp8_vorbis.webm"      # 2 s of VP8 and Vorbis
AV1_WITH_AUDIO = "av1_opus.webm"    # 2 s of AV1 and Opus


def with_codec(name, old, new):
    """The fixture with one codec ID replaced by another of the same length."""
    data = media_bytes(name)
    assert data.count(old) == 1
    return data.replace(old, new)


class Run(object):
    """One player over bytes in memory, with everything it reported."""

    def __init__(self, data, sink=False):
        self.stream = vire.memory_stream(data)
        self.sink = vp.WaveOutAudioSink() if sink else None
        self.player = vp.VideoPlayer(self.stream, self.sink) if sink else vp.VideoPlayer(self.stream)
        self.states = []
        self.errors = []
        self.writes_at_error = None
        self.maker = TextureMaker()
        self.player.on_state_change = lambda p: self.states.append(p.state)
        self.player.on_error = self._on_error
        self.player.on_create_textures = self.maker

    def _on_error(self, player):
        self.errors.append(str(self.error_text()))
        self.writes_at_error = self.writes()

    def error_text(self):
        try:
            self.player.validate()
        except vp.VideoPlayerError as error:
            return str(error)
        return None

    def writes(self):
        return self.maker.texture.writes if self.maker.texture else 0

    def play_to_end(self, each_tick=None):
        self.highest = 0

        def follow():
            self.highest = max(self.highest, self.player.media_time)
            if each_tick is not None:
                each_tick()
        return playersupport.play_to_end(self.player, follow, 60)

    def close(self):
        for name in ("on_state_change", "on_error", "on_create_textures"):
            setattr(self.player, name, None)
        self.player = self.sink = self.stream = self.maker = None


class DamagedTestCase(scripttest.HostTestCase):
    def tearDown(self):
        for run in getattr(self, "runs", []):
            run.close()
        self.runs = []
        gc.collect()
        tick_until(lambda: "PlayerData" not in vire.memory() and "_videoplayer.VideoPlayer" not in
                   scripttest.live_instances())
        scripttest.HostTestCase.tearDown(self)

    def run_of(self, data, sink=False):
        run = Run(data, sink)
        self.runs = getattr(self, "runs", []) + [run]
        return run

    def assert_reported_once_and_played_on(self, run, text):
        self.assertEqual(run.errors, [text])
        self.assertEqual(run.error_text(), text)
        self.assertEqual(run.states[-1], vp.State.DONE)  # states are still reported after the error


class DamagedCluster(DamagedTestCase):
    def test_one_damaged_cluster_is_played_past(self):
        for name, sink in ((VIDEO_ONLY, False), (WITH_AUDIO, True), (AV1_WITH_AUDIO, True)):
            run = self.run_of(playersupport.corrupt(name), sink)
            self.assertTrue(run.play_to_end(), name)
            self.assert_reported_once_and_played_on(run, "video stream is corrupt")
            self.assertGreater(run.writes(), run.writes_at_error, name)  # pictures after the error
            self.assertGreater(run.highest, 1800 * MS, name)  # close to the 2 s end

    def test_damage_with_no_cluster_after_it_ends_the_data_there(self):
        data = media_bytes(VIDEO_ONLY)
        last = data.count(CLUSTER_ID) - 1
        run = self.run_of(playersupport.corrupt(VIDEO_ONLY, last))
        self.assertTrue(run.play_to_end())
        self.assert_reported_once_and_played_on(run, "video stream is corrupt")
        self.assertGreater(run.writes(), 0)

    def test_a_seek_after_the_error_plays_on_or_ends(self):
        data = media_bytes(VIDEO_ONLY)
        for cluster, target_ms in ((data.count(CLUSTER_ID) - 1, 200), (data.count(CLUSTER_ID) - 1, 1900), (2, 1500)):
            run = self.run_of(playersupport.corrupt(VIDEO_ONLY, cluster))
            self.assertTrue(tick_until(lambda: run.errors and run.player.state == vp.State.PLAYING))
            run.player.seek(target_ms * MS)
            self.assertTrue(run.play_to_end(), "seek to %d ms" % target_ms)
            self.assertEqual(run.errors, ["video stream is corrupt"])


class NothingToPlay(DamagedTestCase):
    def test_audio_only_without_a_sink_is_done_at_once_with_no_picture_size(self):
        run = self.run_of(media_bytes("audio_only_vorbis.webm"))
        self.assertTrue(tick_until(lambda: run.player.state >= vp.State.INITIAL_BUFFERING))
        vire.tick()
        self.assertEqual(run.player.state, vp.State.DONE)
        info = run.player.get_video_info()
        self.assertEqual((info["width"], info["height"]), (0, 0))
        self.assertEqual(run.errors, [])


class UndecodableTracks(DamagedTestCase):
    def test_the_other_track_plays_on(self):
        cases = [
            (with_codec(WITH_AUDIO, b"V_VP8", b"V_NOT"), True, "video codec is not supported", False),
            (with_codec(WITH_AUDIO, b"A_VORBIS", b"A_NOTYET"), True, "audio codec is not supported", True),
        ]
        for data, sink, text, pictures in cases:
            vire.waveout_clear_capture()
            run = self.run_of(data, sink)
            self.assertTrue(run.play_to_end(), text)
            self.assert_reported_once_and_played_on(run, text)
            self.assertEqual(run.writes() > 0, pictures, text)
            if sink and not pictures:
                self.assertGreater(len(vire.waveout_capture()[2]), 0, "the audio played on")


if __name__ == "__main__":
    scripttest.main()
