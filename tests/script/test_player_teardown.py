"""Teardown of players: a dropped player returns at once and is reaped on a later tick, its
stream released only after its controller is gone; several at once; a player dropped inside its
own callback; and an interpreter that exits while players are alive and playing."""
import gc
import textwrap

import _videoplayer as vp
import playersupport
from playersupport import media, tick_until
import scripttest
import vire


def live(name):
    return scripttest.live_instances().get(name, 0)


class Teardown(scripttest.HostTestCase):
    def test_dropped_player_returns_at_once_and_keeps_its_stream_until_its_controller_is_gone(self):
        streams = [vire.GrowingStream()]
        data = playersupport.media_bytes("video_only_vp9.webm")
        streams[0].append(data[:len(data) // 2])  # the reader waits in the middle of the file
        players = [vp.VideoPlayer(streams[0])]
        self.assertTrue(tick_until(lambda: players[0].state == vp.State.INITIAL_BUFFERING))
        self.assertTrue(tick_until(lambda: players[0].downloaded_media_time > 0 and
                                   streams[0].waiting_readers == 1))
        del players[:]  # its controller cannot finish while the reader waits
        self.assertEqual(live("_videoplayer.VideoPlayer"), 0)
        for _ in range(20):
            vire.tick()
        self.assertIn("PlayerData", vire.memory())
        self.assertIn("CreateVideoContainerParser/WebMParser", vire.memory())
        del streams[:]  # the teardown still holds it
        self.assertEqual(live("vire.GrowingStream"), 1)
        vire.end_growing_streams()  # the reader returns, the controller goes, then the stream
        self.assertTrue(tick_until(lambda: "PlayerData" not in vire.memory()))
        self.assertEqual(live("vire.GrowingStream"), 0)

    def test_players_dropped_in_one_tick_are_all_reaped(self):
        players = []
        for name in ("video_only_vp9.webm", "vp8_vorbis.webm", "vp9_alpha.webm"):
            players.append(vp.VideoPlayer(vire.open_stream(media(name))))
        self.assertTrue(tick_until(lambda: all(p.state == vp.State.PLAYING for p in players)))
        del players[:]
        self.assertTrue(tick_until(lambda: "PlayerData" not in vire.memory()))
        self.assertEqual(live("_videoplayer.VideoPlayer"), 0)
        self.assertEqual(live("vire.FileStream"), 0)

    def test_player_dropped_inside_its_own_callback(self):
        holder = {"player": vp.VideoPlayer(vire.open_stream(media("video_only_vp9.webm")))}
        seen = []

        def on_state_change(player):
            seen.append(player.state)
            if player.state == vp.State.PLAYING:
                holder.clear()  # the script's last reference goes inside the callback
        holder["player"].on_state_change = on_state_change
        holder["player"].on_create_textures = lambda p, w, h: seen.append((w, h))
        self.assertTrue(tick_until(lambda: not holder))
        vire.tick()
        gc.collect()
        self.assertTrue(tick_until(lambda: live("_videoplayer.VideoPlayer") == 0 and "PlayerData" not in vire.memory()))
        self.assertEqual(seen[-2:], [vp.State.PLAYING, (160, 120)])  # the same tick went on


EXIT_SCRIPT = textwrap.dedent("""
    import sys, time
    import vire, _videoplayer as vp
    players = []
    for name in ("vp8_vorbis.webm", "long_vp8_vorbis.webm"):
        sink = (vp.WaveOutAudioSink(),) if hasattr(vp, "WaveOutAudioSink") else ()
        player = vp.VideoPlayer(vire.open_stream(sys.argv[1] + "/" + name), *sink)
        player.on_state_change = lambda p: players.append(p.state)  # a cycle through the script
        players.append(player)
    dropped = vp.VideoPlayer(vire.open_stream(sys.argv[1] + "/vp9_vorbis.webm"))
    deadline = time.time() + 20
    while not all(p.state == vp.State.PLAYING for p in players[:2]) and time.time() < deadline:
        vire.tick()
        time.sleep(0.001)
    for _ in range(50):
        vire.tick()
        time.sleep(0.001)
    del dropped  # torn down while the interpreter exits
    print("playing %s" % all(p.state == vp.State.PLAYING for p in players[:2]))
""")


class InterpreterExit(scripttest.HostTestCase):
    def test_interpreter_exits_cleanly_while_players_are_alive_and_playing(self):
        self.assertEqual(playersupport.run_child_interpreter(self, EXIT_SCRIPT, 120), "playing True")


if __name__ == "__main__":
    scripttest.main()
