"""Players that hand sinks and streams on to each other, callbacks that change the player, and
the edges of the clock: one sink through ten clips with `player = VideoPlayer(next, sink)`, an
older player that loses its sink, a stream that one player reads at a time, a state change made
inside on_state_change, a callback that raises (Ctrl-C and exit leave the tick), seek targets near 2**64, a sink without engine,
a clock that goes back, and an interpreter that exits while a teardown waits on a stream."""
import os
import signal
import sys
import textwrap
import time

import _videoplayer as vp
import playersupport
from playersupport import MS, manual_clock, media, tick_until
import scripttest
import sonus2
import vire

try:
    from StringIO import StringIO  # Python 2: stderr takes byte strings
except ImportError:
    from io import StringIO

CLIPS = ("vp8_vorbis.webm", "vp9_vorbis.webm")  # 2 s each, with audio


def make_sinks():
    return [("waveOut", vp.WaveOutAudioSink()),
            ("host engine", vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), 0))]


def run_clock(condition, step_ms=10, guard_s=60.0):
    """Ticks on the manual clock, moving it `step_ms` a tick, until condition() holds."""
    deadline = time.time() + guard_s
    while time.time() < deadline:
        vire.tick()
        if condition():
            return True
        vire.advance_clock(step_ms * MS)
        time.sleep(0.001)
    return condition()


def reap():
    return tick_until(lambda: "PlayerData" not in vire.memory())


class SinkHandOver(scripttest.HostTestCase):
    def test_ten_clips_in_a_row_through_one_sink_with_the_hand_over_pattern(self):
        for name, sink in make_sinks():
            with manual_clock():
                held = {}
                for i in range(10):
                    # The new player is made while the old one still holds the sink.
                    held["player"] = vp.VideoPlayer(vire.open_stream(media(CLIPS[i % 2])), sink)
                    player = held["player"]
                    self.assertTrue(run_clock(lambda: player.state == vp.State.DONE), (name, i))
                    self.assertGreaterEqual(player.media_time, 1900 * MS, (name, i))
                    player = None
                held.clear()
                self.assertTrue(reap(), name)
            del sink

    def test_a_newer_player_takes_the_sink_and_the_older_plays_on_silently(self):
        for order in ("older dropped first", "newer dropped first"):
            for name, sink in make_sinks():
                with manual_clock():
                    p = {"older": vp.VideoPlayer(vire.open_stream(media("long_vp8_vorbis.webm")), sink)}
                    self.assertTrue(run_clock(lambda: p["older"].media_time >= 1000 * MS), (name, order))
                    p["newer"] = vp.VideoPlayer(vire.open_stream(media("vp8_vorbis.webm")), sink)
                    self.assertTrue(run_clock(lambda: p["newer"].state == vp.State.PLAYING), (name, order))
                    stood = p["older"].media_time
                    self.assertGreaterEqual(stood, 1000 * MS)
                    self.assertTrue(run_clock(lambda: p["newer"].media_time >= 500 * MS), (name, order))
                    # The older player's clock runs on from where it stood, not with the newer one's.
                    self.assertGreaterEqual(p["older"].media_time, stood, (name, order))
                    self.assertTrue(run_clock(lambda: p["older"].media_time >= stood + 400 * MS), (name, order))
                    if order == "older dropped first":
                        del p["older"]  # its teardown leaves the sink to the newer player
                        self.assertTrue(run_clock(lambda: p["newer"].state == vp.State.DONE), (name, order))
                    else:
                        del p["newer"]
                        self.assertTrue(run_clock(lambda: p["older"].media_time >= stood + 1500 * MS),
                                        (name, order))
                    p.clear()
                    self.assertTrue(reap(), (name, order))
                del sink


class StreamHandOver(scripttest.HostTestCase):
    def test_a_stream_a_live_player_reads_is_refused_to_a_second_player(self):
        stream = vire.open_stream(media("vp8_vorbis.webm"))
        p = {"first": vp.VideoPlayer(stream)}
        with self.assertRaises(ValueError) as raised:
            vp.VideoPlayer(stream)
        self.assertEqual(str(raised.exception), "stream is in use by another player")
        self.assertTrue(tick_until(lambda: p["first"].state == vp.State.PLAYING))
        del p["first"]
        p["second"] = vp.VideoPlayer(stream)  # the first is gone: the stream is read from its start
        self.assertTrue(tick_until(lambda: p["second"].state == vp.State.PLAYING))
        p.clear()
        stream = None
        self.assertTrue(reap())

    def test_a_new_player_waits_on_its_own_thread_for_the_teardown_to_give_the_stream_up(self):
        stream = vire.GrowingStream()
        data = playersupport.media_bytes("vp8_vorbis.webm")
        stream.append(data[:len(data) // 2])
        p = {"first": vp.VideoPlayer(stream)}
        self.assertTrue(tick_until(lambda: p["first"].state == vp.State.INITIAL_BUFFERING and
                                   stream.waiting_readers == 1))
        del p["first"]  # its reader waits in the middle of the file
        p["second"] = vp.VideoPlayer(stream)
        states = []
        p["second"].on_state_change = lambda player: states.append(player.state)
        for _ in range(50):
            vire.tick()  # the main thread goes on while the new reader waits
        self.assertEqual(states, [vp.State.PARSING_METADATA])
        stream.append(data[len(data) // 2:])
        stream.end()
        self.assertTrue(tick_until(lambda: p["second"].state == vp.State.DONE))
        self.assertIn(vp.State.PLAYING, states)
        p["second"].validate()
        p.clear()
        stream = None
        self.assertTrue(reap())


class CallbacksThatChangeThePlayer(scripttest.HostTestCase):
    def test_every_state_after_a_callback_is_reported_once_in_order(self):
        for how in ("seek", "nested tick"):
            held = {"player": vp.VideoPlayer(vire.open_stream(media("video_only_vp9.webm")))}
            player = held["player"]
            states = []

            def on_state_change(p, how=how):
                states.append(p.state)
                if p.state == vp.State.PLAYING and states.count(vp.State.PLAYING) == 1:
                    if how == "seek":
                        p.seek(500 * MS)
                    else:
                        for _ in range(5):
                            vire.tick()
            player.on_state_change = on_state_change
            self.assertTrue(tick_until(lambda: player.state == vp.State.DONE), how)
            seen = playersupport.without_first_buffering(states)
            expected = [vp.State.PARSING_METADATA, vp.State.PLAYING]
            if how == "seek":
                expected += [vp.State.INITIAL_BUFFERING, vp.State.PLAYING]
            self.assertEqual(seen[:len(expected)], expected, how)
            rest = seen[len(expected):]
            for earlier, later in zip([expected[-1]] + rest, rest):
                self.assertNotEqual(earlier, later, (how, seen))
            self.assertEqual(seen[-1], vp.State.DONE, how)
            player = on_state_change = None
            held.clear()
        self.assertTrue(reap())

    def test_a_raising_callback_is_printed_once_per_exception_type(self):
        held = {"player": vp.VideoPlayer(vire.open_stream(media("video_only_vp9.webm")))}
        player = held["player"]
        raised = []

        def wrong_signature(p):  # on_create_textures takes (player, width, height)
            raised.append(1)
        player.on_create_textures = wrong_signature

        def on_state_change(p):
            raise KeyError("state %d" % p.state)
        player.on_state_change = on_state_change
        captured = StringIO()
        stderr, sys.stderr = sys.stderr, captured
        try:
            self.assertTrue(tick_until(lambda: player.state == vp.State.DONE))
        finally:
            sys.stderr = stderr
        text = captured.getvalue()
        self.assertEqual(text.count("Exception ignored in:"), 2, text)
        self.assertEqual(text.count("Traceback (most recent call last)"), 1, "the call that ran: " + text)
        self.assertEqual(text.count("TypeError: "), 1, text)
        self.assertEqual(text.count("KeyError: "), 1, text)
        self.assertIn("wrong_signature", text)
        self.assertIn("on_state_change", text)
        self.assertEqual(raised, [])
        lines = [entry for entry in vire.log_lines() if entry[1] == "Script"]
        self.assertGreater(len(lines), 3, "every raise still goes to the log")
        player = wrong_signature = on_state_change = None
        held.clear()
        self.assertTrue(reap())

    def test_ctrl_c_and_exit_in_a_callback_leave_the_tick_and_the_callback_stays_set(self):
        def raise_interrupt():
            raise KeyboardInterrupt()

        def send_sigint():  # Ctrl-C as the terminal sends it, landing while the callback runs
            os.kill(os.getpid(), signal.SIGINT)
            deadline = time.time() + 10
            while time.time() < deadline:
                pass

        cases = [("KeyboardInterrupt", raise_interrupt, KeyboardInterrupt),
                 ("SIGINT", send_sigint, KeyboardInterrupt),
                 ("SystemExit", lambda: sys.exit(3), SystemExit)]
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)
        for name, stop, expected in cases:
            held = {"player": vp.VideoPlayer(vire.open_stream(media("video_only_vp9.webm")))}
            player = held["player"]
            states = []

            def on_state_change(p, stop=stop):
                states.append(p.state)
                if len(states) == 1:
                    stop()
            player.on_state_change = on_state_change
            captured = StringIO()
            stderr, sys.stderr = sys.stderr, captured
            try:
                with self.assertRaises(expected) as raised:
                    tick_until(lambda: False)
                if expected is SystemExit:
                    self.assertEqual(raised.exception.code, 3)
                # The rest of that tick ran (a second change within it is reported too).
                self.assertIn(len(states), (1, 2), name)
                self.assertIs(player.on_state_change, on_state_change, name)
                vire.tick()  # the next tick raises nothing: the exception went to the script once
                with manual_clock():
                    self.assertTrue(run_clock(lambda: player.state == vp.State.DONE), name)
            finally:
                sys.stderr = stderr
            self.assertNotIn("Exception ignored", captured.getvalue(), name)
            self.assertEqual(states[-1], vp.State.DONE, (name, states))
            # The exception's traceback holds the callback's frame, and with it the player.
            player = on_state_change = raised = None
            if hasattr(sys, "exc_clear"):
                sys.exc_clear()  # Python 2 keeps the last exception handled
            held.clear()
            self.assertTrue(reap())


class ClockEdges(scripttest.HostTestCase):
    def test_seek_targets_near_2_to_the_64_land_at_the_end_or_wrap_in_loop_mode(self):
        for looped in (False, True):
            held = {"player": vp.VideoPlayer(vire.open_stream(media("video_only_vp9.webm")), None, 0, looped)}
            player = held["player"]
            self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING), looped)
            player.seek(2 ** 64 - 1)
            self.assertLessEqual(player.media_time, player.duration, looped)
            if looped:
                self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING), "plays on")
                self.assertLess(player.media_time, player.duration)
            else:
                self.assertTrue(tick_until(lambda: player.state == vp.State.DONE))
                self.assertLessEqual(player.media_time, player.duration + 1000 * MS)
            player = None
            held.clear()
        self.assertTrue(reap())

    def test_a_seek_right_after_playing_lands_within_one_audio_chunk_of_its_target(self):
        target = 1000 * MS
        for name, sink in make_sinks():
            with manual_clock():
                held = {"player": vp.VideoPlayer(vire.open_stream(media("long_vp8_vorbis.webm")), sink)}
                player = held["player"]
                self.assertTrue(run_clock(lambda: player.state == vp.State.PLAYING), name)
                player.seek(target)
                # The clock stands: where the sink's clock stands when playing resumes is where the
                # audio after the seek starts (the audio block holding the target).
                self.assertTrue(run_clock(lambda: player.state == vp.State.PLAYING, step_ms=0), name)
                landing = player.media_time
                self.assertLess(abs(landing - target), 50 * MS, (name, (landing - target) / 1e6))
                self.assertTrue(run_clock(lambda: player.media_time >= landing + 300 * MS), name)
                player = None
                held.clear()
                self.assertTrue(reap(), name)
            del sink

    def test_a_clock_that_goes_back_gives_no_elapsed_time_below_zero(self):
        held = {"player": vp.VideoPlayer(vire.open_stream(media("long_vp8_vorbis.webm")))}
        player = held["player"]
        self.assertTrue(tick_until(lambda: player.state == vp.State.PLAYING))
        vire.set_manual_clock(True)
        vire.advance_clock(5000 * MS)  # runs ahead of the real clock
        vire.tick()
        vire.set_manual_clock(False)  # and goes back to it
        for _ in range(20):
            vire.tick()
            self.assertLess(player.media_time, player.duration)
        player = None
        held.clear()
        self.assertTrue(reap())

    def test_a_host_engine_sink_without_engine_plays_on_a_silent_clock(self):
        never_started = vp.Sonus2Sink(12345, 67890, 0)
        del never_started  # makes no engine call
        sink = vp.Sonus2Sink(0, 0, 0)
        held = {"player": vp.VideoPlayer(vire.open_stream(media("vp8_vorbis.webm")), sink)}
        with manual_clock():
            self.assertTrue(run_clock(lambda: held["player"].state == vp.State.DONE))
            self.assertGreaterEqual(held["player"].media_time, 1900 * MS)
        held.clear()
        del sink
        self.assertTrue(reap())


EXIT_SCRIPT = textwrap.dedent("""
    import sys, time
    import vire, _videoplayer as vp
    stream = vire.GrowingStream()
    data = open(sys.argv[1] + "/vp8_vorbis.webm", "rb").read()
    stream.append(data[:len(data) // 2])  # a download that never ends
    player = vp.VideoPlayer(stream)
    deadline = time.time() + 20
    while stream.waiting_readers != 1 and time.time() < deadline:
        vire.tick()
        time.sleep(0.001)
    del player  # its teardown waits for the reader, which waits for data
    print("waiting %d" % stream.waiting_readers)
""")


class InterpreterExit(scripttest.HostTestCase):
    def test_exit_ends_the_waiting_stream_before_it_joins_the_teardown(self):
        self.assertEqual(playersupport.run_child_interpreter(self, EXIT_SCRIPT, 60), "waiting 1")


if __name__ == "__main__":
    scripttest.main()
