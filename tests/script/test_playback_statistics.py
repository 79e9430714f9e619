"""VideoPlayer.get_playback_statistics() and picture_time: their surface, zeros before anything
was decoded and after Initialize again, counts that equal what the texture saw on the manual
clock at 60 and 30 ticks per second, and each picture written within half a tick of its time."""
import time

import _videoplayer as vp
import playersupport
from playersupport import manual_clock, tick_until
import scripttest
from test_player_playback import PlayerTestCase, reap_players
import vire

KEYS = ["corrupted", "decoded", "dropped", "parsed", "presented"]
PACE_60 = "pace_60fps_vorbis.webm"  # 64x48, 60 pictures 3, 20, 36, 53 ... 986 ms, 1 s of Vorbis
FULL_OUTPUT_AHEAD = 4  # pictures beyond the one on screen when the decoder's output is full

def wait_for(condition, guard_s=30.0):
    """Waits (without ticking) until condition() holds; the guard only stops a hang."""
    deadline = time.time() + guard_s
    while not condition() and time.time() < deadline:
        time.sleep(0.0005)
    return condition()


class PlaybackStatistics(PlayerTestCase):
    def test_surface(self):
        self.assertEqual(vp.VideoPlayer.get_playback_statistics.__doc__,
                         "Returns counts of parsed, decoded, presented, dropped and corrupted pictures")
        self.assertEqual(vp.VideoPlayer.__signatures__["get_playback_statistics"],
                         "get_playback_statistics() -> dict[basestring, int]")
        player = self.start(PACE_60)
        statistics = player.get_playback_statistics()
        self.assertEqual(sorted(statistics), KEYS)
        self.assertEqual(set(statistics.values()), set([0]), "nothing decoded before the first tick")
        self.assertTrue(all(type(value) is int for value in statistics.values()))
        with self.assertRaises(TypeError):
            player.get_playback_statistics(1)
        self.assertEqual(vp.VideoPlayer.picture_time.__doc__,
                         "Media time of the picture last written to the texture in nanoseconds (0 before the first)")
        self.assertEqual(player.picture_time, 0)
        with self.assertRaises(AttributeError):
            player.picture_time = 1

    def play_at(self, ticks_per_second, pictures, *args):
        """Plays to the end at a steady tick rate; after each tick, the statistics beside the
        texture's writes. Between ticks it waits until the decoder's output is full or it has
        decoded every picture, so the counts do not depend on the machine's speed."""
        player = self.start(PACE_60, *args)
        seen = []
        ticks = [0]
        writes_before = [0]

        def ready():
            counts = player.get_playback_statistics()
            return player.state < vp.State.INITIAL_BUFFERING or counts["decoded"] >= pictures or \
                counts["decoded"] >= counts["dropped"] + counts["presented"] + FULL_OUTPUT_AHEAD

        def after_tick():
            texture = self.maker.texture
            presented = player.get_playback_statistics()["presented"]
            # The A/V offset at the tick where a new picture went into the texture.
            offset = player.media_time - player.picture_time if texture and texture.writes > writes_before[0] else 0
            writes_before[0] = texture.writes if texture else 0
            seen.append((presented, writes_before[0], offset))
            self.assertTrue(wait_for(ready))
            if player.state >= vp.State.PLAYING:
                # Tick k at k / rate seconds in whole 10 MHz clock units, so the rate does not drift.
                # Playback starts at the first picture; below the file's rate the ticks come a
                # quarter tick early, so that no picture stands exactly half a tick from two.
                early = 1 if ticks_per_second < pictures else 0
                before = max(0, ticks[0] * 4 - early) * 10000000 // (4 * ticks_per_second)
                ticks[0] += 1
                vire.advance_clock(((ticks[0] * 4 - early) * 10000000 // (4 * ticks_per_second) - before) * 100)
        with manual_clock():
            self.assertTrue(playersupport.play_to_end(player, each_tick=after_tick, guard_s=60))
        for presented, writes, offset in seen:
            self.assertEqual(presented, writes)
            self.assertLessEqual(abs(offset), 10000000 // ticks_per_second * 100 // 2, "within half a tick")
        return player.get_playback_statistics()

    def test_counts_equal_what_the_texture_saw(self):
        sink = (vp.WaveOutAudioSink(),)
        cases = [(60, (), 60), (60, sink, 60), (30, (), 31)]  # at 30: every other picture and the last
        for ticks_per_second, args, presented in cases:
            statistics = self.play_at(ticks_per_second, 60, *args)
            self.assertEqual(statistics, {"parsed": 60, "decoded": 60, "presented": presented,
                                          "dropped": 60 - presented, "corrupted": 0},
                             "%d ticks per second%s" % (ticks_per_second, " with a sink" if args else ""))
            self.assertEqual(self.maker.texture.writes, presented)
            del self.player, self.stream
            reap_players()

    def test_initialize_again_counts_from_zero(self):
        player = self.start(PACE_60)
        self.assertTrue(tick_until(lambda: player.get_playback_statistics()["decoded"] > 0))
        player.__init__(self.stream)
        self.assertEqual(set(player.get_playback_statistics().values()), set([0]))


if __name__ == "__main__":
    scripttest.main()
