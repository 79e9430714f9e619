"""Shared by the hardening script tests: plays many files at once, each through its own player
with a waveOut sink, on the manual clock, and tells how each one ended: DONE (with the count of
pictures written to its texture) or one of the module's error texts. A playback that stops making
progress is a hang; tracked memory left behind once every player of a batch is reaped is a leak."""
import os
import random
import sys
import time

import _videoplayer as vp
import audiotest
import lumen
import playersupport
import scripttest
import vire

MS = 1000000
# Every text the player reports an error with.
MODULE_ERRORS = ("video stream is invalid (could not read metadata)", "video stream is corrupt",
                 "audio codec is not supported", "video codec is not supported", "unexpected error")
# The errors that playback goes on after (damage skipped or ending the data, a track left out):
# such a playback still ends DONE.
PLAYED_ON = ("video stream is corrupt", "audio codec is not supported", "video codec is not supported")
# The clock moves by the file's duration over this many ticks, and by at least MIN_STEP_NS, so a
# long file costs no more ticks than a short one.
TICKS_PER_FILE = 120
MIN_STEP_NS = 20 * MS
MAX_STEP_NS = 200 * MS
UNKNOWN_DURATION_STEP_NS = 40 * MS
BREATH_S = 0.002  # real time the workers get between two ticks
# A playback that shows no progress at all (state, media time, downloaded time, pictures) for
# this long in real time hangs. A guard only: a playback normally moves every few ticks.
STALL_GUARD_S = 30.0
# A playback still playing after this many ticks in PLAYING runs on without end (a damaged
# timestamp far ahead is played through, which takes many ticks but ends). Ticks spent buffering
# do not count: a decoder slower than the clock (a large picture under a sanitizer) buffers often.
PLAYING_TICK_BUDGET = 50 * TICKS_PER_FILE
AT_ONCE = 6  # playbacks of a batch that run side by side


class PictureCounter(object):
    """The on_create_textures callable: gives the player a texture of the size asked for and
    counts the writes into every texture it gave."""

    def __init__(self):
        self.textures = []
        self.earlier_writes = 0

    def __call__(self, player, width, height):
        if self.textures:
            self.earlier_writes += self.textures[0].writes
        self.textures[:] = [lumen.LumTextureRes(width, height)]
        player.bgra_texture = self.textures[0]

    def let_go(self):
        """Drops the texture, keeping the count."""
        self.earlier_writes = self.writes
        self.textures[:] = []

    @property
    def writes(self):
        return self.earlier_writes + (self.textures[0].writes if self.textures else 0)


class Playback(object):
    """One file played with a waveOut sink until it is DONE or reports an error. `seeks` are
    (tick in PLAYING, target as a fraction of the duration) pairs, in tick order."""

    def __init__(self, name, data, seeks=()):
        self.name = name
        self.data = data
        self.seeks = list(seeks)
        self.player = None
        self.pictures = PictureCounter()
        self.errors = []
        self.states = []
        self.error = None
        self.finished = False
        self.highest_media_time = 0
        self.highest_downloaded = 0
        self.ticks = 0
        self.ticks_playing = 0
        self.seeks_done = 0
        self.progress = None
        self.progress_since = time.time()

    def start(self):
        self.player = vp.VideoPlayer(vire.memory_stream(self.data), vp.WaveOutAudioSink())
        errors, states = self.errors, self.states  # the callbacks hold no reference to the player
        self.player.on_error = lambda p: errors.append(1)
        self.player.on_state_change = lambda p: states.append(p.state)
        self.player.on_create_textures = self.pictures
        self.progress_since = time.time()

    def after_tick(self):
        """Looks at the player after a tick: ends it when it is done or failed, seeks when a seek
        is due. Returns False when it stalled."""
        player = self.player
        self.ticks += 1
        if self.errors and self.error is None:
            try:
                player.validate()
            except vp.VideoPlayerError as error:
                self.error = str(error)
            if self.error not in PLAYED_ON:
                self.finish()
                return True
        self.highest_media_time = max(self.highest_media_time, player.media_time)
        self.highest_downloaded = max(self.highest_downloaded, player.downloaded_media_time)
        if player.state == vp.State.DONE:
            self.finish()
            return True
        if player.state == vp.State.PLAYING:
            self.ticks_playing += 1
            self.seek_when_due()
        return self.watch_progress()

    def seek_when_due(self):
        if self.seeks and self.ticks_playing >= self.seeks[0][0]:
            fraction = self.seeks.pop(0)[1]
            end = self.player.duration or self.player.downloaded_media_time
            self.player.seek(int(end * fraction))
            self.seeks_done += 1

    def watch_progress(self):
        player = self.player
        now = (player.state, player.media_time, player.downloaded_media_time, self.pictures.writes)
        if now != self.progress:
            self.progress = now
            self.progress_since = time.time()
        return time.time() - self.progress_since < STALL_GUARD_S and self.ticks_playing < PLAYING_TICK_BUDGET

    def finish(self):
        self.finished = True
        self.final_state = self.player.state
        self.player = None  # the deleter tears it down; the batch reaps it
        self.pictures.let_go()

    def describe(self):
        player = self.player
        where = "" if player is None else ", media time %d of %d, downloaded %d" % (
            player.media_time, player.duration, player.downloaded_media_time)
        return "%s: state %d after %d ticks%s, %d pictures, error %r, states %s" % (
            self.name, self.final_state if self.finished else player.state, self.ticks, where, self.pictures.writes,
            self.error, self.states[-8:])


def step_for(duration_ns):
    if not duration_ns:
        return UNKNOWN_DURATION_STEP_NS
    return max(MIN_STEP_NS, min(MAX_STEP_NS, duration_ns // TICKS_PER_FILE))


def probe_duration(data):
    """The file's duration as the player reads it, 0 when it has none or none can be read."""
    player = vp.VideoPlayer(vire.memory_stream(data))
    playersupport.tick_until(lambda: player.state != vp.State.PARSING_METADATA or player.duration, 10.0)
    duration = player.duration
    player = None
    reap()
    return duration


def reap():
    """Ticks until every dropped player has been torn down and reaped."""
    ok = playersupport.tick_until(lambda: "PlayerData" not in vire.memory() and
                                  "_videoplayer.VideoPlayer" not in scripttest.live_instances(), 30.0)
    assert ok, "dropped players were not reaped: %s" % vire.memory()


class BatchFailure(AssertionError):
    pass


def run_batch(playbacks, step_ns, at_once=AT_ONCE):
    """Plays every playback to its end, `at_once` of them side by side, on the manual clock moving
    by step_ns per tick. Fails, naming the playbacks, on a hang or when tracked memory is left
    once they are reaped. The caller holds the manual clock."""
    before = scripttest.live_memory()
    waiting = list(playbacks)
    running = []
    while waiting or running:
        while waiting and len(running) < at_once:
            running.append(waiting.pop(0))
            running[-1].start()
        vire.tick()
        stalled = [playback for playback in running if not playback.after_tick()]
        if stalled:
            failure = "hang: " + "; ".join(playback.describe() for playback in stalled)
            for playback in running:
                if not playback.finished:
                    playback.finish()
            reap()
            raise BatchFailure(failure)
        running = [playback for playback in running if not playback.finished]
        vire.advance_clock(step_ns)
        time.sleep(BREATH_S)
    reap()
    vire.waveout_clear_capture()
    after = scripttest.live_memory()
    if after != before:
        raise BatchFailure("tracked memory left behind by %s: %s, before %s" % (
            ", ".join(playback.name for playback in playbacks), after, before))
    return playbacks


def check_ending(test, playback, pictures_expected):
    """DONE (with pictures when expected), or one of the module's error texts."""
    if playback.error is not None:
        test.assertIn(playback.error, MODULE_ERRORS, playback.describe())
        if playback.error in PLAYED_ON:
            test.assertEqual(playback.final_state, vp.State.DONE, playback.describe())
        return
    test.assertEqual(playback.final_state, vp.State.DONE, playback.describe())
    if pictures_expected:
        test.assertGreater(playback.pictures.writes, 0, playback.describe())


def random_seeks(seed, count=3):
    """`count` seeks at random ticks of playing (early enough for most files to reach them), each
    to a random point of the file."""
    rng = random.Random(seed)
    ticks = sorted(rng.randint(1, TICKS_PER_FILE * 2 // 3) for _ in range(count))
    return [(tick, rng.random()) for tick in ticks]


def media_files(folder):
    """The WebM and Matroska files of a folder, in name order; none when it does not exist."""
    if not os.path.isdir(folder):
        return []
    return sorted(name for name in os.listdir(folder) if name.endswith((".webm", ".mkv")))


class HardeningTestCase(audiotest.AudioTestCase):
    """The manual clock, fresh audio outputs, and nothing left behind (see AudioTestCase)."""

    def play(self, data, playbacks):
        """Plays the batch at the clock step that suits the file `data` is made from."""
        return run_batch(playbacks, step_for(probe_duration(data)))


def add_tests(case_class, names, body):
    """One test method per file name: test_<name> runs body(test, name)."""
    for name in names:
        method = lambda self, name=name: body(self, name)
        method.__name__ = "test_" + name.replace(".", "_").replace("-", "_")
        setattr(case_class, method.__name__, method)


def report(kind, playbacks):
    """One line for the log: how the playbacks ended."""
    done = sum(1 for p in playbacks if p.finished and p.final_state == vp.State.DONE)
    shown = sum(1 for p in playbacks if p.finished and p.final_state == vp.State.DONE and p.pictures.writes > 0)
    errors = {}
    for p in playbacks:
        if p.error is not None:
            errors[p.error] = errors.get(p.error, 0) + 1
    sys.stderr.write("%s: %d played, %d DONE (%d with pictures), errors %s\n" % (kind, len(playbacks), done, shown,
                                                                                 errors))


def check_expected_ending(test, playback, expected):
    """`expected`: "pictures", "no pictures" (DONE either way) or the error text."""
    if expected in ("pictures", "no pictures"):
        # A track of a codec the module leaves out is said; the rest plays.
        if playback.error not in ("audio codec is not supported", "video codec is not supported"):
            test.assertIsNone(playback.error, playback.describe())
        test.assertEqual(playback.final_state, vp.State.DONE, playback.describe())
        if expected == "pictures":
            test.assertGreater(playback.pictures.writes, 0, playback.describe())
        else:
            test.assertEqual(playback.pictures.writes, 0, playback.describe())
    else:
        test.assertEqual(playback.error, expected, playback.describe())
