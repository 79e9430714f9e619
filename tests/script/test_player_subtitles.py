# -*- coding: utf-8 -*-
"""Subtitles on the manual clock: the selected WebVTT track's cues appear and go on the ticks
whose picture falls in their intervals, in start order, with on_subtitle_change on each change;
after a seek the cues of the target's Cluster show, and a looped player shows them again in each
pass; another track can be selected while playing."""
import _videoplayer as vp
import playersupport
import scripttest
import vire

MS = playersupport.MS
STEP_NS = 10 * MS
FIXTURE = "two_audio_subtitles.webm"
LAST_PICTURE_NS = 1967 * MS


def text(value):
    return value if str is not bytes else value.encode("utf-8")  # Python 2: UTF-8 bytes


# (start ms, end ms, text) of each track's cues, as the fixture's BlockGroups state them.
ENGLISH = [(207, 907, text(u"Hello, world")), (607, 1407, text(u"Second cue\nends here")),
           (1607, 2007, text(u"Ünïcödé <b>bold</b>"))]
GERMAN = [(307, 1007, text(u"Hallo Welt")), (1207, 1807, text(u"Zweiter Hinweis"))]


def expected_at(cues, time_ns, earliest_ns=0):
    """The texts of the cues whose interval holds the time, of those that start at or after
    `earliest_ns` (after a seek: the target's Cluster)."""
    return [cue for start, end, cue in cues if earliest_ns <= start * MS <= time_ns < end * MS]


class Subtitles(scripttest.HostTestCase):
    def setUp(self):
        scripttest.HostTestCase.setUp(self)
        vire.set_manual_clock(True)
        self.player = self.maker = None
        self.changes = []

    def tearDown(self):
        self.player = self.maker = None
        playersupport.tick_until(lambda: "PlayerData" not in vire.memory())
        vire.set_manual_clock(False)
        scripttest.HostTestCase.tearDown(self)

    def start(self, looped=False, subtitles=0, stream=None):
        self.maker = playersupport.TextureMaker()
        stream = stream or vire.open_stream(playersupport.media(FIXTURE))
        self.player = vp.VideoPlayer(stream, None, 0, looped)
        self.player.on_create_textures = self.maker
        self.player.on_subtitle_change = lambda player: self.changes.append(player.current_subtitles)
        self.player.select_subtitle_track(subtitles)  # before the metadata: taken as it comes
        self.assertTrue(playersupport.tick_until(lambda: self.player.state == vp.State.PLAYING))
        return self.player

    def step(self):
        scripttest.wait_for_workers()
        vire.advance_clock(STEP_NS)
        vire.tick()

    def check_ticks_until(self, media_time, cues, earliest_ns=0, period_ns=None):
        """Steps until the media time or the end; at every tick the list is that of the picture on screen
        (after the last picture, 1967 ms, that of the media time)."""
        shown = []
        while self.player.media_time < media_time and self.player.state != vp.State.DONE:
            self.step()
            picture = self.player.picture_time
            if period_ns:  # a looped player's passes run from the first block to the end
                start = self.player.start_time
                picture = start + (picture - start) % period_ns
            if picture >= LAST_PICTURE_NS and self.player.state == vp.State.DONE:
                picture = self.player.media_time
            if picture >= earliest_ns:
                self.assertEqual(self.player.current_subtitles, expected_at(cues, picture, earliest_ns), picture)
            if not shown or shown[-1] != self.player.current_subtitles:
                shown.append(self.player.current_subtitles)
        return shown

    def test_cues_show_on_the_ticks_their_intervals_hold(self):
        self.start()
        # Without a sink the player is done once the last picture is up, and the media time
        # stands there, inside the last cue's interval: that cue stays, as on the last picture.
        shown = self.check_ticks_until(2100 * MS, ENGLISH)
        self.assertEqual(shown, [[], [ENGLISH[0][2]], [ENGLISH[0][2], ENGLISH[1][2]], [ENGLISH[1][2]], [],
                                 [ENGLISH[2][2]]])
        self.assertLess(self.player.media_time, ENGLISH[2][1] * MS)
        self.assertEqual(self.changes, shown[1:])

    def test_after_a_seek_the_cues_of_the_targets_cluster_show(self):
        # The target's Cluster (from 392 ms) holds the cue at 607 ms; the one at 207 ms, still on
        # at the target, lies in the Cluster before and is not read again.
        self.start()
        self.check_ticks_until(300 * MS, ENGLISH)
        self.player.seek(700 * MS)
        del self.changes[:]
        shown = self.check_ticks_until(1500 * MS, ENGLISH, earliest_ns=392 * MS)
        self.assertIn([ENGLISH[1][2]], shown)
        self.assertEqual(shown[-1], [])

    def test_a_looped_player_shows_the_cues_in_every_pass(self):
        player = self.start(looped=True)
        pass_ns = player.duration - player.start_time
        shown = self.check_ticks_until(2 * player.duration + 1000 * MS, ENGLISH, period_ns=pass_ns)
        self.assertEqual(shown.count([ENGLISH[2][2]]), 2)
        self.assertEqual(shown.count([ENGLISH[0][2]]), 3)

    def test_another_track_while_playing_and_none(self):
        player = self.start()
        self.check_ticks_until(500 * MS, ENGLISH)
        player.select_subtitle_track(1)
        self.step()
        self.assertEqual(self.changes[-1], [GERMAN[0][2]])
        self.check_ticks_until(1300 * MS, GERMAN)
        player.select_subtitle_track(-1)
        self.step()
        self.assertEqual(player.current_subtitles, [])
        self.assertEqual(self.changes[-1], [])

    def test_matroska_text_tracks(self):
        # S_TEXT/WEBVTT: the block holds the text alone; S_TEXT/UTF8: plain text.
        english = [(start - 7, end - 7, cue) for start, end, cue in ENGLISH]
        french = [(300, 800, text(u"Bonjour")), (1000, 1500, text(u"Au revoir"))]
        for subtitles, cues in ((0, english), (1, french)):
            self.start(subtitles=subtitles, stream=vire.memory_stream(playersupport.webm_doctype("matroska_subtitles.mkv")))
            shown = self.check_ticks_until(1550 * MS, cues)
            self.assertEqual(len([texts for texts in shown if texts]), 3 if subtitles == 0 else 2, subtitles)
            self.player = self.maker = None
            playersupport.tick_until(lambda: "PlayerData" not in vire.memory())

    def test_track_list_and_index_checks(self):
        player = self.start()
        played = [track["played"] for track in player.get_tracks()]
        self.assertEqual(played, [True, False, False, True, False])
        for index in (2, -2):
            with self.assertRaises(ValueError) as raised:
                player.select_subtitle_track(index)
            self.assertEqual(str(raised.exception), "subtitle track index out of range")

    def test_none_selected_by_default(self):
        player = vp.VideoPlayer(vire.open_stream(playersupport.media(FIXTURE)))
        self.player = player
        self.assertTrue(playersupport.tick_until(lambda: player.state == vp.State.PLAYING))
        for _ in range(100):
            self.step()
        self.assertEqual(player.current_subtitles, [])
        self.assertFalse(any(track["played"] for track in player.get_tracks()[3:]))


if __name__ == "__main__":
    scripttest.main()
