"""on_loop: called on the main thread once each time a looped player's media time passes into
the next pass of the file, on the manual clock; a seek is no wrap, and a player that does not
loop never calls it."""
import threading

import _videoplayer as vp
import playersupport
import scripttest
import vire

FIXTURE = "video_only_vp9.webm"  # 2 s
STEP_NS = 10 * playersupport.MS
MOST_LOOP_CALLS_PER_TICK = 64


class OnLoop(scripttest.HostTestCase):
    def setUp(self):
        scripttest.HostTestCase.setUp(self)
        vire.set_manual_clock(True)
        self.wraps = []  # media time at each call
        self.player = None

    def tearDown(self):
        self.player = None
        playersupport.tick_until(lambda: "PlayerData" not in vire.memory())
        vire.set_manual_clock(False)
        scripttest.HostTestCase.tearDown(self)

    def start(self, looped, fixture=FIXTURE):
        self.player = vp.VideoPlayer(vire.open_stream(playersupport.media(fixture)), None, 0, looped)
        main = threading.current_thread()

        def on_loop(player):
            assert threading.current_thread() is main
            self.wraps.append(player.media_time)
        self.player.on_loop = on_loop
        self.assertTrue(playersupport.tick_until(lambda: self.player.state == vp.State.PLAYING))
        return self.player

    def play_until(self, media_time):
        """Ticks, moving the clock one step once the workers have done what they can."""
        for _ in range(2000):
            if self.player.media_time >= media_time:
                return
            scripttest.wait_for_workers()
            vire.advance_clock(STEP_NS)
            vire.tick()
        self.fail("the media time did not reach %d" % media_time)

    def test_called_once_per_wrap_on_the_tick_that_passes_the_end(self):
        # Also for a clip cut from a stream, whose passes follow one another from its start at
        # 60 s: counted from 0 it made 30 calls in its first tick, and wrapped at the wrong times.
        for fixture in (FIXTURE, "timeline/start_60s_vp8.webm"):
            self.wraps = []
            player = self.start(True, fixture)
            start, length = player.start_time, player.duration - player.start_time
            self.play_until(start + 2 * length + 300 * playersupport.MS)
            self.assertEqual(len(self.wraps), 2, fixture)
            for passes, media_time in enumerate(self.wraps, 1):
                self.assertGreaterEqual(media_time, start + passes * length, fixture)
                self.assertLess(media_time, start + passes * length + STEP_NS, fixture)
            self.player = None
            playersupport.tick_until(lambda: "PlayerData" not in vire.memory())

    def test_a_host_stall_over_many_passes_calls_it_a_bounded_number_of_times(self):
        # A stall of 100 passes: one call per wrap would keep the next tick in the callback for
        # as many passes as the stall was long (a short file and a long stall, without end).
        player = self.start(True)
        self.play_until(500 * playersupport.MS)
        scripttest.wait_for_workers()
        vire.advance_clock(100 * player.duration)
        vire.tick()
        self.assertEqual(len(self.wraps), MOST_LOOP_CALLS_PER_TICK)

    def test_a_seek_back_is_no_wrap(self):
        player = self.start(True)
        self.play_until(1500 * playersupport.MS)
        player.seek(200 * playersupport.MS)
        self.play_until(1900 * playersupport.MS)
        self.assertEqual(self.wraps, [])
        self.play_until(player.duration + 100 * playersupport.MS)
        self.assertEqual(len(self.wraps), 1)

    def test_a_seek_forward_is_no_wrap_however_far(self):
        # Without a Duration the target is not wrapped into the file: a seek 100 passes on
        # played on from there, and once counted each pass it skipped as a wrap.
        player = self.start(True, "live_vp8_vorbis.webm")
        self.play_until(500 * playersupport.MS)
        player.seek(200 * 1000 * playersupport.MS)
        self.assertTrue(playersupport.tick_until(lambda: player.state == vp.State.PLAYING))
        self.play_until(player.media_time + 300 * playersupport.MS)
        self.assertEqual(self.wraps, [])

    def test_never_called_without_loop_mode(self):
        self.start(False)
        self.assertTrue(playersupport.tick_until(lambda: self.player.state == vp.State.DONE,
                                                 each_tick=lambda: vire.advance_clock(STEP_NS)))
        self.assertEqual(self.wraps, [])


if __name__ == "__main__":
    scripttest.main()
