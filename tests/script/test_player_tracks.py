"""What a script learns of a file's tracks: get_tracks against what mkvmerge -J says of the
fixtures (committed beside them), the per-type values, which tracks play, and the error before
the metadata is parsed."""
import io
import json

import _videoplayer as vp
import playersupport
import scripttest
import vire

FIXTURE = "two_audio_subtitles.webm"
COMPARED = ("number", "type", "codec", "language", "name", "default", "forced")


def reference_tracks(name):
    with io.open(playersupport.media(name) + ".tracks.json", encoding="utf-8") as handle:
        return json.load(handle)


class TrackList(scripttest.HostTestCase):
    def setUp(self):
        scripttest.HostTestCase.setUp(self)
        self.players = []

    def tearDown(self):
        del self.players[:]
        playersupport.tick_until(lambda: "PlayerData" not in vire.memory())
        scripttest.HostTestCase.tearDown(self)

    def parsed_player(self, name, sink=None, audio_stream=0):
        if name.endswith(".mkv"):
            stream = vire.memory_stream(playersupport.webm_doctype(name))
        else:
            stream = vire.open_stream(playersupport.media(name))
        player = vp.VideoPlayer(stream, sink, audio_stream)
        self.players.append(player)
        self.assertTrue(playersupport.tick_until(lambda: player.state >= vp.State.INITIAL_BUFFERING))
        return player

    def test_tracks_equal_what_mkvmerge_reads(self):
        for name in (FIXTURE, "matroska_subtitles.mkv"):
            tracks = self.parsed_player(name).get_tracks()
            listed = [dict((key, track[key]) for key in COMPARED) for track in tracks]
            self.assertEqual(listed, reference_tracks(name), name)

    def test_values_per_type(self):
        video, opus, vorbis, english, german = self.parsed_player(FIXTURE).get_tracks()
        self.assertEqual((video["width"], video["height"], video["hasAlpha"]), (64, 48, False))
        self.assertAlmostEqual(video["frameRate"], 25.0)
        self.assertEqual((opus["channels"], opus["sampleRate"]), (2, 48000))
        self.assertEqual((vorbis["channels"], vorbis["sampleRate"]), (1, 44100))
        for track in (opus, vorbis, english, german):
            self.assertNotIn("width", track)
        for track in (video, english, german):
            self.assertNotIn("sampleRate", track)

    def test_played_follows_the_sink_and_audio_stream(self):
        cases = [
            (None, 0, [True, False, False, False, False]),
            (vp.WaveOutAudioSink(), 0, [True, True, False, False, False]),
            (vp.WaveOutAudioSink(), 1, [True, False, True, False, False]),
        ]
        for sink, audio_stream, played in cases:
            tracks = self.parsed_player(FIXTURE, sink, audio_stream).get_tracks()
            self.assertEqual([track["played"] for track in tracks], played, (sink, audio_stream))

    def test_a_file_without_names_or_languages(self):
        video, audio = self.parsed_player("vp8_vorbis.webm").get_tracks()
        self.assertEqual((video["type"], video["codec"], video["name"]), ("video", "V_VP8", ""))
        self.assertEqual((audio["type"], audio["codec"], audio["number"]), ("audio", "A_VORBIS", 2))
        self.assertFalse(video["default"] or audio["forced"])  # ffmpeg states both flags as 0

    def test_raises_before_the_metadata_is_parsed(self):
        growing = vire.GrowingStream()  # nothing to parse until the data arrives
        player = vp.VideoPlayer(growing)
        self.players.append(player)
        vire.tick()
        with self.assertRaises(vp.VideoPlayerError) as raised:
            player.get_tracks()
        self.assertEqual(str(raised.exception), "video information is not yet parsed")
        growing.end()
        playersupport.tick_until(lambda: player.state == vp.State.DONE)


if __name__ == "__main__":
    scripttest.main()
