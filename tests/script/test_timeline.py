"""One timeline, from scripts on the manual clock at 60 ticks a second: files whose blocks start
late play from their first block at once with every sink and without one, `duration` is the end
on the file's own timeline and `start_time` its first block, a seek before the start lands there,
and the media time stands at the end once DONE."""
import array
import os
import random
import struct

import _videoplayer as vp
import audiotest
import playersupport
from playersupport import MS, media
import scripttest
import sonus2
import vire

TICK_NS = 1000000000 // 60
SINKS = ("none", "waveout", "sonus2")


def timeline_media(name):
    return media(os.path.join("timeline", name))


def make_sink(kind):
    if kind == "waveout":
        return (vp.WaveOutAudioSink(),)
    if kind == "sonus2":
        return (vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), 0),)
    return ()


class Run(object):
    """One player on the manual clock: each tick moves the clock by 1/60 s once the workers have
    done what they can, and records (state, media time, picture time)."""

    def __init__(self, fixture, sink):
        self.fixture = fixture
        self.maker = playersupport.TextureMaker()
        self.player = vp.VideoPlayer(vire.open_stream(timeline_media(fixture)), *make_sink(sink))
        self.player.on_create_textures = self.maker
        self.ticks = []

    def tick(self):
        vire.tick()
        player = self.player
        self.ticks.append((player.state, player.media_time, player.picture_time))
        vire.advance_clock(TICK_NS)
        scripttest.wait_for_workers()

    def until(self, condition, limit=1500):
        for _ in range(limit):
            if condition():
                return
            self.tick()
        raise AssertionError("%s did not get there in %d ticks: %r" % (self.fixture, limit, self.ticks[-3:]))

    def until_playing(self):
        self.until(lambda: self.player.state == vp.State.PLAYING)

    def until_done(self):
        self.until(lambda: self.player.state == vp.State.DONE)

    def playing_ticks(self):
        return [t for t in self.ticks if t[0] == vp.State.PLAYING]

    def close(self):
        self.player.on_create_textures = None
        self.player = None
        self.maker = None


class TimelineTestCase(audiotest.AudioTestCase):
    def setUp(self):
        audiotest.AudioTestCase.setUp(self)
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.close()
        self.runs = []
        audiotest.reap_players()
        audiotest.AudioTestCase.tearDown(self)

    def run_of(self, fixture, sink):
        run = Run(fixture, sink)
        self.runs.append(run)
        return run


# (fixture, start, duration) in ms: ffmpeg's clips cut from a stream state the Duration as the
# end, mkvmerge's shift states it as the length from the first block.
LATE_STARTS = (
    ("start_60s_vp8.webm", 60000, 61000),
    ("start_60s_vp8_opus.webm", 60000, 61001),
    ("start_3600s_vp8.webm", 3600000, 3601000),
    ("start_3600s_vp8_vorbis.webm", 3600000, 3601000),
    ("shifted_5s_vp8_opus.webm", 5000, 7008),
)


class LateStart(TimelineTestCase):
    def test_a_file_that_starts_late_plays_from_its_first_block_at_once(self):
        for fixture, start_ms, duration_ms in LATE_STARTS:
            for sink in SINKS:
                case = "%s with sink %s" % (fixture, sink)
                run = self.run_of(fixture, sink)
                run.until_playing()
                player = run.player
                # Opus's CodecDelay puts the first sound a few ms before the first picture.
                self.assertLessEqual(abs(player.start_time - start_ms * MS), 15 * MS, case)
                self.assertEqual(player.duration, duration_ms * MS, case)
                first_media_time = player.media_time
                self.assertGreaterEqual(first_media_time, player.start_time, case)
                for _ in range(30):
                    run.tick()
                # Half a second of ticks plays half a second of media, from the start.
                self.assertGreaterEqual(player.media_time - first_media_time, 450 * MS, case)
                self.assertLessEqual(player.media_time, player.start_time + 600 * MS, case)
                self.assertGreaterEqual(player.picture_time, player.start_time + 400 * MS, case)
                run.until_done()
                player.validate()
                end = player.media_time
                self.assertLessEqual(end, player.duration, case)
                self.assertGreaterEqual(end, player.duration - 100 * MS, case)
                for _ in range(30):
                    run.tick()
                self.assertEqual(player.media_time, end, "the media time stands once DONE: " + case)

    def test_a_file_that_starts_at_zero_keeps_its_duration_and_start(self):
        run = self.run_of(os.path.join("..", "video_only_vp9.webm"), "none")
        run.until_playing()
        self.assertEqual(run.player.start_time, 0)
        self.assertEqual(run.player.duration, 2000 * MS)

    def test_a_seek_before_the_start_lands_at_it(self):
        for sink in SINKS:
            run = self.run_of("start_60s_vp8_opus.webm", sink)
            run.until_playing()
            for _ in range(20):
                run.tick()
            player = run.player
            player.seek(5000 * MS)
            self.assertEqual(player.media_time, player.start_time, sink)
            run.until_playing()
            self.assertLess(player.media_time, player.start_time + 20 * MS, sink)
            run.tick()
            self.assertLess(player.picture_time, player.start_time + 40 * MS, sink)


class LatestSeekWins(TimelineTestCase):
    FIXTURE = os.path.join("..", "long_vp8_vorbis.webm")  # 20 s, pictures every 40 ms

    def assert_lands_at(self, run, target, case):
        run.until_playing()
        for _ in range(3):
            run.tick()
        player = run.player
        # The picture shown is the one at the target or the next (pictures are 40 ms apart), and
        # the clock runs on from the target.
        self.assertGreaterEqual(player.picture_time + 40 * MS, target, case)
        self.assertLessEqual(player.picture_time, target + 100 * MS, case)
        self.assertGreaterEqual(player.media_time, target, case)
        self.assertLessEqual(player.media_time, target + 100 * MS, case)

    def test_a_seek_made_while_buffering_for_another_replaces_it(self):
        for sink in SINKS:
            for ticks_between in (0, 1, 3):
                case = "%s, %d ticks apart" % (sink, ticks_between)
                run = self.run_of(self.FIXTURE, sink)
                run.until_playing()
                run.player.seek(4000 * MS)
                for _ in range(ticks_between):
                    run.tick()
                run.player.seek(1000 * MS)
                self.assert_lands_at(run, 1000 * MS, case)

    def test_a_seek_just_after_the_last_one_began_to_play_starts_from_its_own_target(self):
        # Playback of the first target has just begun (the engine sink has not yet handed
        # anything over): the sink must not be started on audio of it again.
        for attempt in range(10):
            run = self.run_of(self.FIXTURE, "sonus2")
            run.until_playing()
            run.player.seek(4000 * MS)
            run.until_playing()
            run.tick()
            run.player.seek(1000 * MS)
            run.until_playing()
            self.assertLess(run.player.media_time, 1000 * MS + 2 * TICK_NS, "attempt %d" % attempt)
            self.assert_lands_at(run, 1000 * MS, "attempt %d" % attempt)
            run.close()
            self.runs.remove(run)
            audiotest.reap_players()

    def test_a_seek_made_before_the_metadata_is_carried_out(self):
        for sink in SINKS:
            run = self.run_of(self.FIXTURE, sink)
            run.player.seek(7000 * MS)
            self.assert_lands_at(run, 7000 * MS, sink)

    def test_after_many_seeks_one_a_tick_the_last_target_wins(self):
        generator = random.Random(27)
        for sink in SINKS:
            run = self.run_of(self.FIXTURE, sink)
            run.until_playing()
            target = 0
            for _ in range(200):
                target = generator.randrange(0, 19000) * MS
                run.player.seek(target)
                run.tick()
            self.assert_lands_at(run, target, sink)

    def test_a_seek_after_the_end_plays_again_from_the_target(self):
        for sink in SINKS:
            run = self.run_of("short_audio_opus.webm", sink)
            run.until_done()
            run.player.seek(500 * MS)
            self.assert_lands_at(run, 500 * MS, sink)
            run.until_done()
            run.player.validate()


def heard_seconds(sink):
    """How much sound the sink played, and how much of it was not silence, in seconds."""
    if sink == "waveout":
        channels, rate, data = vire.waveout_capture()
        values = array.array("h", data)
        frames = len(values) // channels
    else:
        rate, channels = 48000, 2
        values = array.array("f", sonus2.captured(0))
        frames = len(values) // 2
    loud = sum(1 for i in range(0, frames * channels, channels) if any(values[i:i + channels]))
    return float(frames) / rate, float(loud) / rate


class SeekLanding(TimelineTestCase):
    def test_the_picture_at_the_target_is_the_first_shown_whatever_the_audio_codec(self):
        # Pictures every 40 ms from 3 ms (Vorbis) and 7 ms (Opus); targets between two of them.
        for fixture in ("vp8_vorbis.webm", "vp8_opus.webm"):
            for sink in ("waveout", "sonus2"):
                case = "%s with sink %s" % (fixture, sink)
                run = Run(os.path.join("..", fixture), sink)
                self.runs.append(run)
                run.until(lambda: run.player.state == vp.State.PLAYING and run.player.media_time > 300 * MS)
                target = 1500 * MS
                run.player.seek(target)
                dropped = run.player.get_playback_statistics()["dropped"]
                run.until_playing()
                # One tick has passed since the tick that started playing.
                self.assertLessEqual(run.player.media_time, target + TICK_NS + MS, "the clock starts at the target: " + case)
                run.tick()
                # The first picture at or after the target (pictures before it are not decoded for
                # showing), and none passed over as late.
                first = run.player.picture_time
                self.assertTrue(target <= first < target + 40 * MS, "%d ms: %s" % (first // MS, case))
                for _ in range(10):
                    run.tick()
                self.assertEqual(run.player.get_playback_statistics()["dropped"], dropped, case)

    def test_a_seek_past_the_end_of_the_sound_lands_on_its_target(self):
        # 3 s of pictures with 1 s of sound: from 0.5 s to 2 s, and past the duration.
        for fixture in ("short_audio_opus.webm", "short_audio_vorbis.webm"):
            for sink in ("waveout", "sonus2"):
                for target in (2000 * MS, 10000 * MS):
                    case = "%s with sink %s, to %d ms" % (fixture, sink, target // MS)
                    vire.waveout_clear_capture()
                    sonus2.reset()
                    run = self.run_of(fixture, sink)
                    run.until(lambda: run.player.state == vp.State.PLAYING and run.player.media_time > 500 * MS)
                    heard_before, _ = heard_seconds(sink)
                    run.player.seek(target)
                    landing = min(target, run.player.duration)
                    run.until(lambda: run.player.state in (vp.State.PLAYING, vp.State.DONE))
                    # Within one audio block (Vorbis long blocks are 23 ms) of the target.
                    self.assertLessEqual(abs(run.player.media_time - landing), 25 * MS, case)
                    if target < run.player.duration:
                        for _ in range(30):
                            run.tick()
                        self.assertGreaterEqual(run.player.media_time, landing + 450 * MS, case)
                        self.assertGreaterEqual(run.player.picture_time, landing + 400 * MS, case)
                    run.until_done()
                    heard_after, _ = heard_seconds(sink)
                    # What the device held from before the seek may finish; nothing more of the
                    # old audio plays (the engine holds at most two halves, 340 ms).
                    self.assertLessEqual(heard_after - heard_before, 0.35, case)
                    run.close()
                    self.runs.remove(run)
                    audiotest.reap_players()


class Gaps(TimelineTestCase):
    FIXTURE = "damaged_cluster_vp8_opus.webm"  # 10 s; the Cluster from 4 to 5 s does not parse

    def test_a_damaged_cluster_costs_only_its_own_audio_and_the_clock_never_leaps(self):
        for sink in ("waveout", "sonus2"):
            vire.waveout_clear_capture()
            sonus2.reset()
            run = self.run_of(self.FIXTURE, sink)
            dropped_before_gap = []

            def watch():
                if run.player.media_time < 3900 * MS:
                    dropped_before_gap[:] = [run.player.get_playback_statistics()["dropped"]]
                return run.player.state == vp.State.DONE
            run.until(watch, limit=1200)
            steps = [b[1] - a[1] for a, b in zip(run.ticks, run.ticks[1:])
                     if a[0] == b[0] == vp.State.PLAYING]
            self.assertLessEqual(max(steps), 2 * TICK_NS, "the clock never leaps (%s)" % sink)
            self.assertEqual(dropped_before_gap, [0], "no picture before the gap is dropped (%s)" % sink)
            heard, loud = heard_seconds(sink)
            self.assertGreaterEqual(heard, 9.9, sink)
            self.assertGreaterEqual(loud, 8.9, "at most the damaged Cluster's audio is lost (%s)" % sink)
            self.assertLessEqual(loud, 9.1, sink)
            run.close()
            self.runs.remove(run)
            audiotest.reap_players()


class TracksApart(TimelineTestCase):
    def test_pictures_before_the_first_sound_play_on_their_own_clock_until_it_takes_over(self):
        for sink in SINKS:
            run = self.run_of("audio_late_vp8_opus.webm", sink)  # pictures from 7 ms, sound from 1.5 s
            run.until_done()
            run.player.validate()
            playing = run.playing_ticks()
            self.assertLessEqual(playing[0][1], 20 * MS, "playback starts with the first picture (%s)" % sink)
            steps = [b[1] - a[1] for a, b in zip(playing, playing[1:])]
            self.assertLessEqual(max(steps), 2 * TICK_NS, "no jump where the sound takes over (%s)" % sink)
            statistics = run.player.get_playback_statistics()
            self.assertEqual((statistics["presented"], statistics["dropped"]), (50, 0), sink)

    def test_sound_before_the_first_picture_plays_with_the_first_picture_held(self):
        for sink in ("waveout", "sonus2"):
            run = self.run_of("video_late_vp8_opus.webm", sink)  # sound from 0, pictures from 1.507 s
            run.until_playing()
            run.tick()
            self.assertLess(run.player.media_time, 100 * MS, sink)
            self.assertEqual(run.player.picture_time, 1507 * MS, "the first picture is held (%s)" % sink)
            run.until_done()
            self.assertEqual(run.player.get_playback_statistics()["presented"], 50, sink)


class Pause(TimelineTestCase):
    def test_a_pause_stops_the_clock_and_the_sound_with_every_sink(self):
        for sink in SINKS:
            vire.waveout_clear_capture()
            sonus2.reset()
            run = self.run_of(os.path.join("..", "vp8_opus.webm"), sink)  # 2 s
            run.until(lambda: run.player.state == vp.State.PLAYING and run.player.media_time > 500 * MS)
            run.player.pause()
            frozen = run.player.media_time
            heard = heard_seconds(sink)[0] if sink != "none" else 0
            for _ in range(60):
                run.tick()
                self.assertEqual(run.player.media_time, frozen, "the clock stands (%s)" % sink)
            if sink != "none":
                self.assertEqual(heard_seconds(sink)[0], heard, "nothing is heard while paused (%s)" % sink)
            run.player.resume()
            # Paused on every other tick: half the ticks play.
            start = run.player.media_time
            for i in range(60):
                if i % 2 == 0:
                    run.player.pause()
                else:
                    run.player.resume()
                run.tick()
            run.player.resume()
            moved = run.player.media_time - start
            self.assertTrue(25 * TICK_NS <= moved <= 35 * TICK_NS, "%d ms in 30 playing ticks (%s)" % (moved // MS, sink))
            run.until_done()
            run.player.validate()
            if sink != "none":
                heard, loud = heard_seconds(sink)
                self.assertTrue(1.95 <= heard <= 2.1, "the sound once, nothing skipped or doubled: %.3f s (%s)" % (heard, sink))


def patched(name, old, new):
    """The fixture with one run of bytes replaced by another of the same length."""
    data = playersupport.media_bytes(name)
    assert data.count(old) == 1 and len(old) == len(new)
    return data.replace(old, new)


SAMPLING_FREQUENCY_44100 = b"\xb5\x88" + struct.pack(">d", 44100.0)
VORBIS_HEADER_RATE = b"\x01vorbis\x00\x00\x00\x00\x02\x44\xac\x00\x00"
# vp8_opus.webm's CodecDelay (6.5 ms) and SeekPreRoll (80 ms) elements, 13 bytes together.
OPUS_DELAY_AND_PRE_ROLL = b"\x56\xaa\x83\x63\x2e\xa0\x56\xbb\x84\x04\xc4\xb4\x00"
VOID_3 = b"\xec\x81\x00"
LONGER_THAN_ANY_STREAM = b"\x87\x00\xff\xff\xff\xff\xff\xff"  # 7 bytes: about two years


class MemoryRun(Run):
    def __init__(self, data, sink):
        self.fixture = "patched"
        self.maker = playersupport.TextureMaker()
        self.player = vp.VideoPlayer(vire.memory_stream(data), *make_sink(sink))
        self.player.on_create_textures = self.maker
        self.ticks = []


class CodecRate(TimelineTestCase):
    def test_the_vorbis_header_rate_decides_over_a_container_that_lies(self):
        vire.clear_log()
        run = self.run_of("lying_rate_vorbis.webm", "waveout")  # 2 s at 44.1 kHz; the container says 8 kHz
        run.until_done()
        run.player.validate()
        playing = len(run.playing_ticks())
        self.assertTrue(110 <= playing <= 130, "%d ticks for 2 s of sound" % playing)
        channels, rate, data = vire.waveout_capture()
        self.assertEqual(rate, 44100)
        notes = [text for _, _, text in vire.log_lines() if "the Vorbis header 44100 Hz" in text]
        self.assertEqual(len(notes), 1, vire.log_lines())

    def test_an_unusable_rate_in_either_place_is_an_error_of_the_track_and_the_video_plays_on(self):
        cases = (
            ("container NaN", SAMPLING_FREQUENCY_44100, b"\xb5\x88" + struct.pack(">d", float("nan"))),
            ("container 0", SAMPLING_FREQUENCY_44100, b"\xb5\x88" + struct.pack(">d", 0.0)),
            ("container 2^33", SAMPLING_FREQUENCY_44100, b"\xb5\x88" + struct.pack(">d", 2.0 ** 33)),
            ("header 0", VORBIS_HEADER_RATE, VORBIS_HEADER_RATE[:-4] + b"\x00\x00\x00\x00"),
        )
        for name, old, new in cases:
            run = MemoryRun(patched("vp8_vorbis.webm", old, new), "waveout")
            self.runs.append(run)
            run.until_done()
            with self.assertRaises(vp.VideoPlayerError) as raised:
                run.player.validate()
            self.assertEqual(str(raised.exception), "audio codec is not supported", name)
            self.assertGreaterEqual(run.maker.texture.writes, 49, name)

    def test_a_codec_delay_or_pre_roll_longer_than_the_stream_is_not_used(self):
        for name, element in (("CodecDelay", b"\x56\xaa"), ("SeekPreRoll", b"\x56\xbb")):
            vire.waveout_clear_capture()
            run = MemoryRun(patched("vp8_opus.webm", OPUS_DELAY_AND_PRE_ROLL,
                                    element + LONGER_THAN_ANY_STREAM + VOID_3), "waveout")
            self.runs.append(run)
            run.until(lambda: run.player.state == vp.State.PLAYING and run.player.media_time > 500 * MS)
            run.player.seek(1000 * MS)
            run.until_done()
            run.player.validate()
            heard, loud = heard_seconds("waveout")
            self.assertGreaterEqual(loud, 1.4, name)


if __name__ == "__main__":
    scripttest.main()
