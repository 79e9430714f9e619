"""The script surface of _videoplayer: module attributes, argument-count and type error texts,
conversions, property types, video info, docstrings and signatures, and the one thread that may
call an object."""
import sys
import threading

import _videoplayer as vp
import lumen
import playersupport
import scripttest
import sonus2
import vire

if sys.version_info[0] >= 3:
    long = int
    integer_types = (int,)
else:
    integer_types = (int, long)


class Module(scripttest.HostTestCase):
    def test_module_attributes(self):
        for name in ("VideoPlayer", "State", "VideoPlayerError", "VireWrapper"):
            self.assertTrue(hasattr(vp, name), name)
        self.assertIs(vp.VireWrapper, vire.VireWrapper)
        self.assertTrue(issubclass(vp.VideoPlayer, vp.VireWrapper))
        self.assertTrue(issubclass(vp.VideoPlayerError, vire.VireRuntimeError))
        self.assertEqual(vp.VideoPlayerError.__module__ + "." + vp.VideoPlayerError.__name__,
                         "_videoplayer.VideoPlayerError")

    def test_state_enumeration(self):
        names = ["UNINITIALIZED", "PARSING_METADATA", "INITIAL_BUFFERING", "PLAYING", "BUFFERING",
                 "FINISHING_BUFFERING", "DONE"]
        for value, name in enumerate(names):
            self.assertEqual(getattr(vp.State, name), value)

    def test_signatures(self):
        signatures = vp.VideoPlayer.__signatures__
        self.assertEqual(signatures["__init__"],
                         "__init__(IVireStream| None[, IAudioSinkExposed| None, int, bool]) -> None")
        self.assertEqual(signatures["seek"], "seek(long) -> None")
        self.assertEqual(signatures["get_video_info"], "get_video_info() -> dict[basestring, int]")
        for name in ("pause", "resume", "validate", "clear_textures"):
            self.assertEqual(signatures[name], name + "() -> None")

    def test_docstrings(self):
        player = vp.VideoPlayer
        self.assertEqual(player.pause.__doc__, "Pauses playback")
        self.assertEqual(player.resume.__doc__, "Resumes playback after pausing")
        self.assertEqual(player.seek.__doc__,
                         "Changes play position to a specified time\n:param time: seek time (from video start) in nanoseconds")
        self.assertEqual(player.validate.__doc__, "Raises exception if any errors have occured during playback")
        self.assertEqual(player.clear_textures.__doc__, "Clears channel textures to black")
        self.assertTrue(player.__init__.__doc__.startswith("Initializes video player.\n\n:param stream: "))
        self.assertEqual(player.state.__doc__, "Current state of the player (read only). Member of State enum")
        self.assertEqual(player.is_paused.__doc__, "Is the playback paused (read only)")
        self.assertEqual(player.media_time.__doc__, "Media playback time in nanoseconds")
        self.assertEqual(player.duration.__doc__, "Total media duration in nanoseconds")
        self.assertEqual(player.downloaded_media_time.__doc__, "Media time downloaded from input stream in nanoseconds")
        self.assertEqual(player.audio_sink.__doc__, "Audio sink object")
        self.assertEqual(player.bgra_texture.__doc__,
                         "BGRA8 output texture. Needs to be a valid lumen.LumTextureRes texture\nwith the size matching video size")
        self.assertTrue(player.on_create_textures.__doc__.startswith(
            "Callback function that is called when video player needs to change output texture sizes."))


class Arguments(scripttest.HostTestCase):
    def setUp(self):
        scripttest.HostTestCase.setUp(self)
        self.stream = vire.open_stream(playersupport.media("video_only_vp9.webm"))
        self.player = vp.VideoPlayer(self.stream)

    def tearDown(self):
        del self.player, self.stream
        playersupport.tick_until(lambda: "PlayerData" not in vire.memory())
        scripttest.HostTestCase.tearDown(self)

    def assertRaisesText(self, exception, text, call, *args):
        with self.assertRaises(exception) as caught:
            call(*args)
        self.assertEqual(str(caught.exception), text)

    def test_argument_count_texts(self):
        self.assertRaisesText(TypeError, "Function expects 0 arguments (0 optional).", self.player.pause, 1)
        self.assertRaisesText(TypeError, "Function expects 0 arguments (0 optional).", self.player.get_video_info, 1)
        self.assertRaisesText(TypeError, "Function expects 4 arguments.", vp.VideoPlayer)
        self.assertRaisesText(TypeError, "Function expects 1 arguments (3 optional).", vp.VideoPlayer,
                              self.stream, None, 0, False, 5)
        self.assertRaisesText(TypeError, "Function expects 1 argument.", self.player.seek)
        self.assertRaisesText(TypeError, "Function expects 1 argument (0 optional).", self.player.seek, 1, 2)

    def test_conversion_errors(self):
        self.assertRaisesText(TypeError, "Could not match argument 0 to expected type: struct IVireStream.",
                              vp.VideoPlayer, 5)
        self.assertRaisesText(TypeError, "Could not match argument 1 to expected type: struct IAudioSinkExposed.",
                              vp.VideoPlayer, self.stream, self.stream)
        self.assertRaisesText(ValueError, "need a valid stream", vp.VideoPlayer, None)
        with self.assertRaises((TypeError, OverflowError)):
            vp.VideoPlayer(self.stream, None, -1)
        with self.assertRaises((TypeError, OverflowError)):
            self.player.seek(-1)
        with self.assertRaises(TypeError):
            self.player.seek("1")

    def test_bgra_texture_assignment(self):
        texture = lumen.LumTextureRes(4, 4)
        with self.assertRaises(TypeError) as caught:
            self.player.bgra_texture = 5
        self.assertEqual(str(caught.exception), "Could not match argument 2 to expected type: struct ILumTextureRes.")
        self.player.bgra_texture = texture
        self.assertIs(self.player.bgra_texture, texture)
        with self.assertRaises(TypeError):
            self.player.bgra_texture = self.stream
        self.assertIs(self.player.bgra_texture, texture)  # unchanged by the failed assignment
        self.player.bgra_texture = None
        self.assertIsNone(self.player.bgra_texture)
        self.player.bgra_texture = texture
        del texture
        self.assertIsNone(self.player.bgra_texture)  # held weakly

    def test_read_only_members(self):
        for name in ("state", "is_paused", "media_time", "duration", "downloaded_media_time", "audio_sink"):
            with self.assertRaises(AttributeError):
                setattr(self.player, name, 0)

    def test_property_types_and_video_info(self):
        growing = vire.GrowingStream()  # nothing to parse until the data arrives
        player = vp.VideoPlayer(growing)
        self.assertIsNone(player.audio_sink)
        vire.tick()
        with self.assertRaises(vp.VideoPlayerError) as caught:
            player.get_video_info()
        self.assertEqual(str(caught.exception), "video information is not yet parsed")
        growing.append(playersupport.media_bytes("video_only_vp9.webm"))
        growing.end()
        self.assertTrue(playersupport.tick_until(lambda: player.state >= vp.State.INITIAL_BUFFERING))
        self.player = player  # dropped with the fixture's
        info = player.get_video_info()
        self.assertEqual(dict((key, info[key]) for key in ("width", "height", "hasAlpha")),
                         {"width": 160, "height": 120, "hasAlpha": 0})
        self.assertTrue(all(type(info[key]) is int for key in ("width", "height", "hasAlpha")))
        # Once the first picture is out: its bit depth, chroma layout, matrix and range.
        self.assertTrue(playersupport.tick_until(lambda: "bitDepth" in player.get_video_info()))
        self.assertEqual(player.get_video_info(), {"width": 160, "height": 120, "hasAlpha": 0, "bitDepth": 8,
                                                   "chroma": "420", "matrix": "bt601", "range": "limited"})
        self.assertIs(type(player.state), int)
        self.assertIn(player.state, range(7))
        self.assertIs(type(player.is_paused), bool)
        for name in ("media_time", "duration", "downloaded_media_time"):
            self.assertIsInstance(getattr(player, name), integer_types)
            if sys.version_info[0] < 3:
                self.assertIs(type(getattr(player, name)), long)
        self.assertEqual(player.duration, 2000 * playersupport.MS)
        self.assertIsNone(player.validate())

    def test_keywords_are_refused(self):
        with self.assertRaises(TypeError):
            vp.VideoPlayer(stream=self.stream)


OTHER_THREAD = "called from a thread other than the one that made it"


def on_another_thread(call):
    """What call() raised on a thread of its own (None when it returned)."""
    raised = []

    def run():
        try:
            call()
        except Exception as error:  # every kind is reported to the test
            raised.append(error)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return raised.pop() if raised else None  # the list let go: no cycle through the traceback


class OneThread(scripttest.HostTestCase):
    """A script's other threads get RuntimeError from every call that runs the module's code."""

    def tearDown(self):
        playersupport.tick_until(lambda: "PlayerData" not in vire.memory())
        scripttest.HostTestCase.tearDown(self)

    def test_every_method_and_property_refuses_another_thread(self):
        player = vp.VideoPlayer(vire.open_stream(playersupport.media("vp8_vorbis.webm")))
        texture = lumen.LumTextureRes(4, 4)
        calls = [("pause", player.pause), ("resume", player.resume), ("seek", lambda: player.seek(0)),
                 ("get_video_info", player.get_video_info),
                 ("get_playback_statistics", player.get_playback_statistics),
                 ("validate", player.validate), ("clear_textures", player.clear_textures),
                 ("__init__", lambda: player.__init__(vire.memory_stream(b"x")))]
        for name in ("state", "is_paused", "media_time", "duration", "downloaded_media_time", "picture_time",
                     "bgra_texture"):
            calls.append((name, lambda name=name: getattr(player, name)))
        calls.append(("bgra_texture =", lambda: setattr(player, "bgra_texture", texture)))
        for name, call in calls:
            error = on_another_thread(call)
            self.assertIsInstance(error, RuntimeError, name)
            self.assertEqual(str(error), "VideoPlayer " + OTHER_THREAD + ": scripts call it from that thread only",
                             name)
        self.assertEqual(player.state, vp.State.UNINITIALIZED + 1, "the player's own thread calls it")
        # The errors' tracebacks hold the calls, and with them the player.
        player = calls = call = error = None

    def test_a_sink_belongs_to_the_thread_that_made_it(self):
        made = []
        on_another_thread(lambda: made.append(vp.WaveOutAudioSink()))
        on_another_thread(lambda: made.append(vp.Sonus2Sink(0, 0, 0)))
        for sink in made:
            with self.assertRaises(RuntimeError) as raised:
                vp.VideoPlayer(vire.memory_stream(b"x"), sink)
            self.assertIn(OTHER_THREAD, str(raised.exception))
        raised = None
        sink = vp.Sonus2Sink(0, 0, 0)
        error = on_another_thread(lambda: sink.__init__(0, 0, 1))
        self.assertIsInstance(error, RuntimeError)
        self.assertEqual(str(error), "Sonus2Sink " + OTHER_THREAD + ": scripts call it from that thread only")
        made = sink = error = None

    def test_a_tick_on_another_thread_leaves_every_listener_alone(self):
        sink = vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), 0)
        player = vp.VideoPlayer(vire.open_stream(playersupport.media("vp8_vorbis.webm")), sink)
        vire.clear_log()
        for _ in range(3):
            self.assertIsNone(on_another_thread(vire.tick))
        self.assertEqual(player.state, vp.State.UNINITIALIZED + 1, "not stepped by the foreign ticks")
        self.assertTrue(playersupport.tick_until(lambda: player.state == vp.State.DONE), "its own ticks play it")
        player = None  # handed to the reaper, which only its own thread's ticks run
        for _ in range(3):
            self.assertIsNone(on_another_thread(vire.tick))
        self.assertIn("PlayerData", vire.memory(), "not reaped by the foreign ticks")
        for listener in ("VideoPlayer", "Sonus2Sink", "VideoPlayerDeleter"):
            lines = [line for line in vire.log_lines() if line[2].startswith(listener + ": ticked on a thread other")]
            self.assertEqual(len(lines), 1, listener)
        sink = None


if __name__ == "__main__":
    scripttest.main()
