"""select_audio_track while playing, on the manual clock with the virtual waveOut device: the new
track is heard from the time of the switch (its samples those of a playback of that track from the
start), no sample of the old one after it, and the pictures go on: none decoded again, dropped
or skipped. Also in loop mode, and with the host engine's sink."""
import os

import _videoplayer as vp
import audiotest
import playersupport
import scripttest
import sonus2
import vire

MS = playersupport.MS
STEP_NS = 10 * MS
FIXTURE = "two_audio_subtitles.webm"  # audio 0: Opus 48 kHz stereo; audio 1: Vorbis 44.1 kHz mono
MONO_FRAME = 2  # bytes


class AudioSwitch(audiotest.AudioTestCase):
    def setUp(self):
        audiotest.AudioTestCase.setUp(self)
        self.player = self.maker = None

    def tearDown(self):
        self.player = self.maker = None
        audiotest.reap_players()
        audiotest.AudioTestCase.tearDown(self)

    def start(self, audio_stream, looped=False, sink=None):
        vire.waveout_clear_capture()
        self.maker = playersupport.TextureMaker()
        self.player = vp.VideoPlayer(vire.open_stream(playersupport.media(FIXTURE)), sink or vp.WaveOutAudioSink(),
                                     audio_stream, looped)
        self.player.on_create_textures = self.maker
        self.pictures = set()
        self.media_times = []
        self.assertTrue(playersupport.tick_until(lambda: self.player.state >= vp.State.INITIAL_BUFFERING))
        return self.player

    def step(self):
        scripttest.wait_for_workers()
        vire.advance_clock(STEP_NS)
        vire.tick()
        self.pictures.add(self.player.picture_time)
        self.media_times.append(self.player.media_time)

    def play_until(self, condition):
        for _ in range(1000):
            if condition():
                return
            self.step()
        self.fail("playback did not get there")

    def played(self):
        return vire.waveout_capture()[2]

    def test_the_new_track_is_heard_from_the_switch_and_nothing_of_the_old_after_it(self):
        self.start(1)
        self.play_until(lambda: self.player.state == vp.State.DONE)
        reference = self.played()  # the Vorbis track from the start
        self.player = self.maker = None
        audiotest.reap_players()

        player = self.start(0)
        self.play_until(lambda: player.media_time >= 900 * MS)
        switch = player.media_time
        player.select_audio_track(1)
        self.assertEqual([track["played"] for track in player.get_tracks()][1:3], [False, True])
        scripttest.wait_for_workers()
        heard_before = len(self.played())
        self.play_until(lambda: player.state == vp.State.DONE)
        self.assertEqual(vire.waveout_capture()[:2], (1, 44100))
        after = self.played()[heard_before:]
        # The first block decoded after the restart follows one from before it, so its samples
        # differ; from the next on they are the reference's, to the end.
        skip = 4096 * MONO_FRAME
        found = reference.find(after[skip:skip + 4096 * MONO_FRAME])
        self.assertGreaterEqual(found, 0, "the audio after the switch is the new track's")
        self.assertEqual(found % MONO_FRAME, 0)
        self.assertEqual(after[skip:], reference[found:], "nothing lost, doubled or left of the old track")
        restart_ms = (found - skip) // MONO_FRAME * 1000.0 / 44100
        self.assertTrue(abs(restart_ms - switch / MS) <= 50, "restarts at %.1f ms for a switch at %d ms"
                        % (restart_ms, switch / MS))
        # The pictures went on: the media time never went back, and every picture from the
        # switch on was shown, none dropped.
        self.assertEqual(self.media_times, sorted(self.media_times))
        with open(playersupport.media(FIXTURE) + ".video.md5") as lines:
            times = [int(line.split()[1]) for line in lines if line.strip()]
        self.assertEqual([t for t in times if t > switch + 40 * MS and t not in self.pictures], [])
        statistics = player.get_playback_statistics()
        self.assertEqual([statistics[key] for key in ("parsed", "decoded", "presented", "dropped")], [50, 50, 50, 0])

    def test_none_silences_until_a_track_is_chosen_again(self):
        player = self.start(0)
        self.play_until(lambda: player.media_time >= 500 * MS)
        player.select_audio_track(-1)
        scripttest.wait_for_workers()
        heard = len(self.played())
        self.play_until(lambda: player.media_time >= 1000 * MS)
        self.assertEqual(len(self.played()), heard)
        self.assertFalse(any(track["played"] for track in player.get_tracks()[1:3]))
        player.select_audio_track(0)
        self.play_until(lambda: player.state == vp.State.DONE)
        self.assertGreater(len(self.played()), heard + 40000)

    def test_a_looped_player_plays_the_new_track_in_the_passes_after(self):
        player = self.start(0, looped=True)
        self.play_until(lambda: player.media_time >= player.duration + 500 * MS)
        player.select_audio_track(1)
        scripttest.wait_for_workers()
        heard = len(self.played())
        self.play_until(lambda: player.media_time >= 3 * player.duration)
        self.assertEqual(vire.waveout_capture()[:2], (1, 44100))
        seconds_heard = (len(self.played()) - heard) / MONO_FRAME / 44100.0
        self.assertAlmostEqual(seconds_heard, (3 * player.duration - player.duration - 500 * MS) / 1e9, delta=0.1)
        self.assertIsNone(player.validate())

    def test_with_the_host_engine(self):
        player = self.start(0, sink=vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), 0))
        self.play_until(lambda: player.media_time >= 700 * MS)
        before = len(sonus2.captured(0))
        player.select_audio_track(1)
        self.play_until(lambda: player.state == vp.State.DONE)
        # Stereo floats at 48 kHz: the rest of the file, resampled from the Vorbis track.
        self.assertAlmostEqual((len(sonus2.captured(0)) - before) / 8 / 48000.0, 2.0 - 0.7, delta=0.15)
        self.assertEqual([track["played"] for track in player.get_tracks()][1:3], [False, True])

    def test_index_checks(self):
        player = self.start(0)
        for index in (2, -2):
            with self.assertRaises(ValueError) as raised:
                player.select_audio_track(index)
            self.assertEqual(str(raised.exception), "audio track index out of range")
        growing = vire.GrowingStream()
        waiting = vp.VideoPlayer(growing)
        with self.assertRaises(vp.VideoPlayerError):
            waiting.select_audio_track(0)
        growing.end()
        waiting = growing = None
        self.assertTrue(playersupport.tick_until(lambda: not vire.instance_counts().get("vire.GrowingStream")))


if __name__ == "__main__":
    scripttest.main()
