"""Playback through the script surface: states from PARSING_METADATA to DONE, the picture in the
texture against vpxdec's decode, the on_create_textures protocol, errors, pause, resume, seek,
looping and Initialize again."""
import gc
import time

import _videoplayer as vp
import _vp_reference
import lumen
import playersupport
from playersupport import MS, TextureMaker, manual_clock, media, tick_until
import scripttest
import vire

VIDEO_ONLY = "video_only_vp9.webm"  # 160x120, pictures every 40 ms from 0 to 1960 ms


def reap_players():
    """Drops what cycles still hold and ticks until every destroyed player is reaped."""
    gc.collect()
    tick_until(lambda: "PlayerData" not in vire.memory() and "_videoplayer.VideoPlayer" not in
               scripttest.live_instances())


class PlayerTestCase(scripttest.HostTestCase):
    def tearDown(self):
        for name in list(vars(self)):
            if not name.startswith("_"):
                delattr(self, name)
        reap_players()
        scripttest.HostTestCase.tearDown(self)

    def start(self, name=VIDEO_ONLY, *args):
        self.stream = vire.open_stream(media(name))
        self.player = vp.VideoPlayer(self.stream, *args)
        self.states = []
        self.player.on_state_change = lambda p: self.states.append(p.state)
        self.maker = TextureMaker()
        self.player.on_create_textures = self.maker
        return self.player

    def play_manually(self, until_ms, step_ms=10):
        """On the manual clock: ticks, advancing 10 ms of media time per tick once playing, once the
        workers have done what they can, until the media time reaches until_ms."""
        player = self.player

        def advance():
            if player.state >= vp.State.PLAYING and player.state != vp.State.DONE and player.media_time < until_ms * MS:
                vire.advance_clock(step_ms * MS)
            scripttest.wait_for_workers()
        return tick_until(lambda: player.state == vp.State.DONE or
                          (player.state == vp.State.PLAYING and player.media_time >= until_ms * MS), 60, advance)


class Playback(PlayerTestCase):
    def test_the_design_example_runs_as_written(self):
        stream = vire.open_stream(media("vp8_vorbis.webm"))
        sink = (vp.WaveOutAudioSink(),) if hasattr(vp, "WaveOutAudioSink") else ()
        player = vp.VideoPlayer(stream, *sink)
        textures = []

        def make_texture(p, width, height):
            textures[:] = [lumen.LumTextureRes(width, height)]   # the script owns its texture
            p.bgra_texture = textures[0]
        player.on_create_textures = make_texture
        deadline = time.time() + 30
        while player.state != vp.State.DONE and time.time() < deadline:
            vire.tick()
            time.sleep(0.001)
        self.assertEqual(player.state, vp.State.DONE)
        # On the real clock a busy machine may pass pictures over; the manual-clock run below
        # counts every one.
        self.assertGreater(textures[0].writes, 0)
        player.on_create_textures = None

    def test_video_only_file_plays_from_parsing_metadata_to_done_on_the_wall_clock(self):
        player = self.start()
        started = time.time()
        self.assertTrue(playersupport.play_to_end(player))
        self.assertGreaterEqual(time.time() - started, 1.9)  # paced by the clock, not as fast as possible
        self.assertEqual(self.states[0], vp.State.PARSING_METADATA)
        self.assertEqual(self.states[-1], vp.State.DONE)
        self.assertIn(vp.State.PLAYING, self.states)
        self.assertGreaterEqual(player.media_time, 1960 * MS)
        self.assertGreater(self.maker.texture.writes, 0)  # how many depends on the machine's pace
        player.validate()

    def test_the_same_run_on_the_manual_clock_is_deterministic(self):
        outcomes = [self.manual_run(), self.manual_run()]
        self.assertEqual(outcomes[0], outcomes[1])
        states, media_time, writes, calls = outcomes[0]
        self.assertEqual(states, [vp.State.PARSING_METADATA, vp.State.PLAYING, vp.State.DONE])
        # The last picture is due at 1960 ms and current for one tick; then it leaves and playback ends.
        self.assertEqual(media_time, 1970 * MS)
        self.assertEqual(writes, 50)  # every picture of the file, the last one included
        self.assertEqual(calls, [(160, 120)])

    def manual_run(self):
        with manual_clock():
            self.start()
            self.assertTrue(self.play_manually(until_ms=5000))
            states = playersupport.without_first_buffering(self.states)
            outcome = (states, self.player.media_time, self.maker.texture.writes, self.maker.calls)
        del self.player, self.stream
        reap_players()
        return outcome

    def test_texture_holds_the_picture_that_is_current_at_a_chosen_media_time(self):
        pictures = playersupport.vpxdec_pictures(VIDEO_ONLY, 160, 120)
        if pictures is None:
            self.skipTest("vpxdec (Debian vpx-tools) is not installed")
        with manual_clock():
            player = self.start()
            self.assertTrue(self.play_manually(until_ms=500))
            tick_until(lambda: False, 0.05)  # more ticks at the same media time: nothing moves
            self.assertEqual(player.media_time, 500 * MS)
            pixels, colour = _vp_reference.bgra_from_i420(160, 120, pictures[12])  # 480 ms
            texture = self.maker.texture
            self.assertEqual(texture.pixels(), pixels)
            self.assertEqual(texture.average_colour, colour)


class TextureProtocol(PlayerTestCase):
    def playing(self):
        with manual_clock():
            player = self.start()
            player.on_create_textures = None
            self.calls = []
            self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING))
        return player

    def test_without_texture_called_every_tick_with_player_and_size(self):
        player = self.start()
        calls = []
        player.on_create_textures = lambda *args: calls.append((args, player.state))
        self.assertTrue(tick_until(lambda: len(calls) >= 5))
        self.assertTrue(all(args[0] is player and args[1:] == (160, 120) for args, state in calls))
        self.assertTrue(all(state >= vp.State.PLAYING for args, state in calls))
        self.assertTrue(all(type(value) is int for value in calls[0][0][1:]))
        ticks_before = len(calls)
        for _ in range(3):
            vire.tick()
        self.assertEqual(len(calls), ticks_before + 3)

    def test_texture_assigned_inside_the_callback_is_written_in_the_same_tick(self):
        player = self.start()
        written = []

        def create(p, width, height):
            self.maker(p, width, height)
            written.append(self.maker.texture.writes)
        player.on_create_textures = create
        self.assertTrue(tick_until(lambda: written))
        self.assertEqual(written, [0])
        self.assertEqual(self.maker.texture.writes, 1)  # the same tick

    def test_wrong_size_or_invalid_texture_asks_once_per_new_picture(self):
        small = lumen.LumTextureRes(16, 16)
        self.assertEqual(self.requests_for(small), 0)
        invalid = lumen.LumTextureRes(160, 120)
        invalid.valid = False
        self.assertEqual(self.requests_for(invalid), 2)  # the right size is written even when not valid

    def requests_for(self, texture):
        """Plays with `texture` and a callback that assigns nothing; returns the texture's writes."""
        with manual_clock():
            self.start()
            self.player.bgra_texture = texture
            calls = []
            self.player.on_create_textures = lambda p, w, h: calls.append((w, h))
            self.assertTrue(tick_until(lambda: self.player.state == vp.State.PLAYING))
            for _ in range(5):
                vire.tick()
            self.assertEqual(calls, [(160, 120)])
            vire.advance_clock(45 * MS)
            self.assertTrue(tick_until(lambda: len(calls) == 2, 5))
            self.assertIs(self.player.bgra_texture, texture)
        del self.player
        reap_players()
        return texture.writes

    def test_same_texture_again_rewrites_and_clear_textures_zeroes_everything(self):
        with manual_clock():
            player = self.start()
            self.assertTrue(tick_until(lambda: self.maker.texture is not None))
            texture = self.maker.texture
            picture = texture.pixels()
            self.assertNotEqual(picture, b"\0" * len(picture))
            player.clear_textures()
            self.assertEqual(texture.pixels(), b"\0" * len(picture))
            self.assertEqual(texture.average_colour, (0.0, 0.0, 0.0, 0.0))
            for _ in range(3):
                vire.tick()
            self.assertEqual(texture.pixels(), b"\0" * len(picture))  # no new picture: stays cleared
            player.bgra_texture = texture
            vire.tick()
            self.assertEqual(texture.pixels(), picture)
            self.assertEqual(len(self.maker.calls), 1)


class Errors(PlayerTestCase):
    def expect_error(self, stream, text):
        player = vp.VideoPlayer(stream)
        errors = []
        states = []
        maker = TextureMaker()
        player.on_error = errors.append
        player.on_state_change = lambda p: states.append(p.state)
        player.on_create_textures = maker
        self.assertTrue(tick_until(lambda: errors))
        reported = list(states)
        for _ in range(20):
            vire.tick()
        self.assertEqual(errors, [player])
        with self.assertRaises(vp.VideoPlayerError) as caught:
            player.validate()
        self.assertEqual(str(caught.exception), text)
        self.assertEqual(states, reported)  # nothing reported while the error is latched
        return player, reported, maker

    def test_matroska_doctype_is_invalid(self):
        player, reported, maker = self.expect_error(vire.open_stream(media("matroska_doctype.mkv")),
                                                    "video stream is invalid (could not read metadata)")
        self.assertEqual(player.state, vp.State.DONE)  # the state changed ...
        self.assertNotIn(vp.State.DONE, reported)     # ... unreported
        self.assertEqual(maker.calls, [])

    def test_failing_callbacks_do_not_stop_playback(self):
        player = self.start()

        def failing(*args):
            raise RuntimeError("script fault")
        player.on_state_change = failing
        player.on_create_textures = failing
        self.assertTrue(playersupport.play_to_end(player))
        player.validate()


class Control(PlayerTestCase):
    def test_pause_freezes_time_and_picture_and_resume_continues(self):
        player = self.start()
        self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING and player.media_time > 200 * MS))
        player.pause()
        self.assertTrue(player.is_paused)
        frozen = player.media_time
        writes = self.maker.texture.writes
        picture = self.maker.texture.pixels()
        tick_until(lambda: False, 0.2)
        self.assertEqual(player.media_time, frozen)
        self.assertEqual(self.maker.texture.writes, writes)
        self.assertEqual(self.maker.texture.pixels(), picture)
        player.resume()
        self.assertFalse(player.is_paused)
        self.assertTrue(tick_until(lambda: player.media_time > frozen + 100 * MS))
        self.assertTrue(playersupport.play_to_end(player))

    def test_seek_lands_on_the_picture_at_the_target(self):
        pictures = playersupport.vpxdec_pictures(VIDEO_ONLY, 160, 120)
        if pictures is None:
            self.skipTest("vpxdec (Debian vpx-tools) is not installed")
        player = self.start()
        self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING and player.media_time > 1200 * MS))
        writes = self.maker.texture.writes
        player.seek(410 * MS)  # the first picture at or after it: 440 ms
        self.assertEqual(player.state, vp.State.INITIAL_BUFFERING)
        self.assertEqual(player.media_time, 410 * MS)
        self.assertTrue(tick_until(lambda: self.maker.texture.writes > writes))
        landed = _vp_reference.bgra_from_i420(160, 120, pictures[11])[0]
        self.assertTrue(tick_until(lambda: self.maker.texture.pixels() == landed))
        self.assertTrue(playersupport.play_to_end(player))
        self.assertEqual(self.states[-1], vp.State.DONE)

    def test_seek_after_the_video_ended_while_the_audio_plays(self):
        if not hasattr(vp, "WaveOutAudioSink"):
            self.skipTest("no audio sink class in this build")
        player = self.start("vp8_vorbis.webm", vp.WaveOutAudioSink())  # audio runs 10 ms past the video
        player.on_create_textures = None
        self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING and player.media_time > 1985 * MS))
        player.seek(500 * MS)
        self.assertEqual(player.state, vp.State.INITIAL_BUFFERING)
        self.maker = TextureMaker()
        player.on_create_textures = self.maker
        self.assertTrue(tick_until(lambda: self.maker.texture is not None))  # pictures again
        self.assertTrue(playersupport.play_to_end(player))

    def test_looped_playback_goes_on_past_the_duration(self):
        player = self.start(VIDEO_ONLY, None, 0, True)
        self.assertTrue(tick_until(lambda: player.media_time > 2500 * MS, 20))
        seen = player.media_time
        self.assertTrue(tick_until(lambda: player.media_time > seen, 2))
        self.assertNotEqual(player.state, vp.State.DONE)
        writes = self.maker.texture.writes
        self.assertTrue(tick_until(lambda: self.maker.texture.writes > writes + 3, 5))

    def test_initialize_again_restarts_and_none_keeps_the_running_playback(self):
        player = self.start()
        self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING and player.media_time > 300 * MS))
        with self.assertRaises(ValueError) as caught:
            player.__init__(None)
        self.assertEqual(str(caught.exception), "need a valid stream")
        self.assertEqual(player.state, vp.State.PLAYING)
        self.assertGreater(player.media_time, 300 * MS)
        del self.states[:]
        player.__init__(self.stream)  # the same stream, from its start
        self.assertEqual(player.state, vp.State.PARSING_METADATA)
        self.assertEqual(player.media_time, 0)
        self.assertTrue(playersupport.play_to_end(player))
        self.assertEqual(self.states[0], vp.State.PARSING_METADATA)
        self.assertEqual(self.states[-1], vp.State.DONE)
        other = vire.open_stream(media("vp9_alpha.webm"))
        player.__init__(other)
        self.assertTrue(tick_until(lambda: player.state >= vp.State.INITIAL_BUFFERING))
        self.assertEqual(player.get_video_info(), {"width": 160, "height": 120, "hasAlpha": 1})


if __name__ == "__main__":
    scripttest.main()
