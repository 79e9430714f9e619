#!/usr/bin/env python3
"""Plays a WebM file through _videoplayer under the host runtime and shows what it played:
state changes and a progress line while it plays; at the end a summary, PNG snapshots of the
texture at fixed media times, a contact sheet of them and a WAV file of what the sink played.

Runs under Python 3 and 2.7 with the build's module folder on PYTHONPATH (scripts/play sets it).
"""
from __future__ import division, print_function

import argparse
import glob
import os
import sys
import time

import pictures
import sound
import threadrest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "sample", "sample.webm")

NS = 1000000000
MS = 1000000
TICK_NS = NS // 60  # one host tick at 60 Hz
SNAPSHOT_STEP_NS = 10 * MS  # snapshot times are whole multiples of this
LIVE_SNAPSHOT_INTERVAL_NS = NS  # when the end is not known
MOST_SNAPSHOTS = 32
PROGRESS_REFRESH_S = 0.1
# --fast moves the clock by a tick only once the pipeline holds what that tick needs: the
# decoder's output full (this many pictures beyond the one on screen), the waveOut device this
# many buffers ahead, the host engine two ticks of sound ahead. Near the end of the media it
# waits instead until nothing has moved for a while: three times the longest a picture has
# taken so far, at least FAST_QUIET_S.
FULL_OUTPUT_AHEAD = 4
# Blocks inside the decoder when its output is full: its queue between the stages (5) and the
# picture the decode stage holds.
BLOCKS_IN_DECODER_AT_REST = 6
WAVEOUT_BUFFERS_AHEAD = 9
ENGINE_FLOATS_AHEAD = 2 * 2 * 48000 // 60
FAST_QUIET_S = 0.02
FAST_QUIET_MOST_S = 0.5  # a pace measured on a starved machine must not make every end tick slow
# While the decoder still holds blocks it has not turned into pictures, nothing moving means
# it is busy: then the wait is at least this long, and ten times the slowest picture so far.
FAST_BUSY_QUIET_S = 0.5
FAST_BUSY_QUIET_MOST_S = 5.0
FAST_POLL_S = 0.0005
FAST_GUARD_S = 60.0  # a guard against a hang only
BUFFERING_WAIT_S = 0.001
REAP_TIMEOUT_S = 10.0
# In PLAYING and not paused, a media time that stands this long (runtime clock) has stalled:
# with the waveOut sink the clock stops where the audio ends, so a video track that runs on
# past the audio never reaches its end.
STALL_NS = 2 * NS
ENGINE_CHANNEL = 0
SNAPSHOT_PATTERN = "snapshot-*.png"
CONTACT_SHEET = "contact-sheet.png"
WAV_FILE = "audio.wav"
EXIT_PLAYED = 0
EXIT_NOT_PLAYED = 1
EXIT_INTERRUPTED = 130  # as a shell reports a command ended by Ctrl-C
EXIT_CODES = """exit codes:
  0    the file played
  1    it could not play (a one-line message says why)
  2    bad arguments
  130  interrupted by Ctrl-C (the files are still written)"""
# The module's errors that playback goes on after: damage skipped or ending the data early, and a
# track left out while the other one plays.
LEFT_OUT = ("video codec is not supported", "audio codec is not supported")
PLAYED_ON = ("video stream is corrupt",) + LEFT_OUT
# The parser's log line when the data ends before the Segment does.
ENDS_EARLY_LOG = "WebMParser: the file ends early"


class PlayError(Exception):
    """A problem to report in one line, ending the run with exit code 1."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="play", description="Play a WebM file through _videoplayer and keep what it showed and played.",
        epilog=EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", nargs="?", default=SAMPLE, help="the WebM file (default: the bundled sample)")
    parser.add_argument("--sink", choices=("waveout", "sonus2", "none"), default="waveout",
                        help="audio output: the waveOut device, the host engine, or none (default: waveout)")
    parser.add_argument("--audio-track", type=track_choice, default=0, metavar="N|LANG",
                        help="audio track: an index among the audio tracks, or a language such as ger (default: 0)")
    parser.add_argument("--subtitles", type=track_choice, metavar="N|LANG",
                        help="show a subtitle track (an index among the subtitle tracks, or a language): "
                             "each cue is printed as it appears")
    parser.add_argument("--loop", action="store_true", help="play the file over and over (stop with --until or Ctrl-C)")
    parser.add_argument("--seek", type=float, metavar="SECONDS", help="start playing at this media time")
    parser.add_argument("--pause-at", type=float, metavar="SECONDS", help="pause when the media time gets here")
    parser.add_argument("--resume-at", type=float, metavar="SECONDS",
                        help="resume at this time, counting the paused time as if the video went on "
                             "(default: one second after --pause-at)")
    parser.add_argument("--until", type=float, metavar="SECONDS", help="stop when the media time gets here")
    parser.add_argument("--out", default="out", metavar="DIR", help="output folder (default: out)")
    parser.add_argument("--snapshots", type=int, default=8, metavar="N",
                        help="snapshots spread over the part played (default: 8)")
    parser.add_argument("--fast", action="store_true",
                        help="run on the manual clock, one tick per loop turn once the player has what the "
                             "tick needs, as fast as the machine goes; the same files every time")
    options = parser.parse_args(argv)
    if options.resume_at is not None and options.pause_at is None:
        parser.error("--resume-at needs --pause-at")
    if options.pause_at is not None and options.resume_at is None:
        options.resume_at = options.pause_at + 1.0
    if options.pause_at is not None and options.resume_at <= options.pause_at:
        parser.error("--resume-at must be later than --pause-at")
    for name in ("seek", "pause_at", "until"):
        value = getattr(options, name)
        if value is not None and value < 0:
            parser.error("--%s must not be negative" % name.replace("_", "-"))
    if options.snapshots < 1:
        parser.error("--snapshots must be at least 1")
    return options


def track_choice(text):
    """An index (a whole number, not negative) or a language tag."""
    if text.isdigit():
        return int(text)
    if not text or text.startswith("-"):
        raise argparse.ArgumentTypeError("expected an index or a language, got %r" % text)
    return text


def choose_track(track_list, kind, choice):
    """The index among the tracks of the kind that `choice` names (an index, or the first track
    whose language is the one given, in any case), or None when none is."""
    of_kind = [track for track in track_list if track["type"] == kind]
    if isinstance(choice, int):
        return choice if choice < len(of_kind) else None
    for index, track in enumerate(of_kind):
        if track["language"].lower() == choice.lower():
            return index
    return None


def ns(seconds):
    return int(round(seconds * NS))


def seconds(nanoseconds):
    return nanoseconds / NS


def state_names(vp):
    return dict((getattr(vp.State, name), name) for name in dir(vp.State) if name.isupper())


class Console(object):
    """State and event lines, and one progress line: rewritten in place on a terminal, a plain
    line per second of media time otherwise."""

    def __init__(self, stream):
        self.stream = stream
        self.tty = hasattr(stream, "isatty") and stream.isatty()
        self.progress_shown = False
        self.last_refresh = 0.0
        self.last_second = None

    def line(self, text):
        self._clear_progress()
        self.stream.write(text + "\n")
        self.stream.flush()

    def progress(self, text, media_time):
        if self.tty:
            now = time.time()
            if now - self.last_refresh < PROGRESS_REFRESH_S:
                return
            self.last_refresh = now
            self.stream.write("\r" + text + "\033[K")
            self.stream.flush()
            self.progress_shown = True
        else:
            second = media_time // NS
            if second != self.last_second:
                self.last_second = second
                self.line(text)

    def finish(self):
        self._clear_progress()

    def _clear_progress(self):
        if self.progress_shown:
            self.stream.write("\r\033[K")
            self.progress_shown = False


class Snapshots(object):
    """The texture at fixed media times: the plan is made when playback first runs, from where
    it starts and where it will end; each snapshot is the texture after the first tick at or
    past its time."""

    def __init__(self, count):
        self.count = count
        self.times = None
        self.taken = []  # (media time planned, Picture)

    def plan(self, start, end):
        if end > start:
            step = max(SNAPSHOT_STEP_NS, (end - start) // self.count // SNAPSHOT_STEP_NS * SNAPSHOT_STEP_NS)
            count = min(self.count, -(-(end - start) // step))
        else:
            step, count = LIVE_SNAPSHOT_INTERVAL_NS, MOST_SNAPSHOTS
        self.times = [start + index * step for index in range(count)]

    def due(self, media_time):
        index = len(self.taken)
        return self.times is not None and index < len(self.times) and media_time >= self.times[index]

    def take(self, media_time, texture):
        picture = pictures.Picture(texture.width, texture.height, pictures.rgba_from_bgra(texture.pixels()))
        index = len(self.taken)
        # Times that a late tick (real time) passed without a tick of their own: one picture,
        # for the latest of them.
        while index + 1 < len(self.times) and self.times[index + 1] <= media_time:
            del self.times[index]
        self.taken.append((self.times[index], picture))

    @staticmethod
    def label(planned):
        return "%.2fs" % seconds(planned)

    def write(self, folder):
        """[(path, planned time)] of the snapshots, and the contact sheet's path and Picture."""
        written = []
        for index, (planned, picture) in enumerate(self.taken):
            path = os.path.join(folder, "snapshot-%02d-%s.png" % (index + 1, self.label(planned)))
            pictures.write_png(path, picture.width, picture.height, picture.rgba)
            written.append((path, planned))
        if not self.taken:
            return written, None, None
        thumbnails = [(self.label(planned), pictures.ContactSheet.thumbnail(picture)) for planned, picture in self.taken]
        sheet = pictures.ContactSheet(thumbnails).compose()
        path = os.path.join(folder, CONTACT_SHEET)
        pictures.write_png(path, sheet.width, sheet.height, sheet.rgba)
        return written, path, sheet


class Playback(object):
    """One player driven by host ticks: on the real clock at 60 Hz, or with --fast on the manual
    clock, advanced by one tick per turn except while the player buffers, so that the media
    times at which anything is seen do not depend on how fast the machine is."""

    def __init__(self, options, modules, console):
        self.options = options
        self.vire, self.lumen, self.sonus2, self.vp = modules
        self.console = console
        self.names = state_names(self.vp)
        self.holding_states = (self.vp.State.PARSING_METADATA, self.vp.State.INITIAL_BUFFERING,
                               self.vp.State.BUFFERING)
        self.showing_states = (self.vp.State.PLAYING, self.vp.State.BUFFERING, self.vp.State.FINISHING_BUFFERING)
        self.snapshots = Snapshots(options.snapshots)
        self.textures = []
        self.earlier_writes = 0  # writes into textures replaced by a new size
        self.state_changes = []
        self.error = None
        self.error_reported = False
        # What the module reported while it played on: damage it skipped, a track it left out.
        self.reported = None
        self.left_out = []
        self.seek_pending = options.seek is not None
        self.pause_planned = options.pause_at is not None
        self.resume_clock = None
        self.metadata_seen = False
        self.started = False
        self.start_time = 0
        self.waiting_s = {}  # real seconds spent in each holding state
        self.last_media_time = None
        self.media_time_since = 0  # runtime clock when the media time last moved
        self.readiness = None  # FastReadiness, under --fast once the tracks are known
        self.track_list = None  # the module's, once the metadata is parsed
        self.subtitle_track = None  # the index among the subtitle tracks shown
        self.showing = []  # the cue texts on screen
        self.cues_shown = 0
        self.audio_index = 0  # among the audio tracks
        self.player = None
        self.sink = None

    # -- set-up

    def open(self):
        path = self.options.file
        if not os.path.exists(path):
            raise PlayError("cannot open %s: no such file" % path)
        try:
            stream = self.vire.open_stream(path)
        except IOError as error:
            raise PlayError("cannot open %s: %s" % (path, error.strerror or error))
        self.vire.waveout_clear_capture()
        self.sonus2.reset()
        self.vire.clear_log()
        self.sink = self._make_sink()
        # A language is looked up once the module has read the track list.
        audio_stream = self.options.audio_track if isinstance(self.options.audio_track, int) else 0
        self.player = self.vp.VideoPlayer(stream, self.sink, audio_stream, self.options.loop)
        self.player.on_state_change = self._on_state_change
        self.player.on_error = self._on_error
        self.player.on_create_textures = self._on_create_textures
        self.player.on_subtitle_change = self._on_subtitle_change

    def _make_sink(self):
        if self.options.sink == "waveout":
            return self.vp.WaveOutAudioSink()
        if self.options.sink == "sonus2":
            return self.vp.Sonus2Sink(self.sonus2.GetDirectSoundPtr(), self.sonus2.GetStreamPositionPtr(),
                                      ENGINE_CHANNEL)
        return None

    # -- callbacks (inside vire.tick)

    def _on_state_change(self, player):
        state = player.state
        self.state_changes.append((state, player.media_time))
        # A seek is taken only once playback runs; asked for here, it comes before the first
        # picture reaches the texture.
        if state == self.vp.State.PLAYING and self.seek_pending:
            self.seek_pending = False
            player.seek(ns(self.options.seek))
            if self.readiness is not None:
                self.readiness.counts_include_discarded_pictures()

    def _on_error(self, player):
        self.error_reported = True

    def _on_subtitle_change(self, player):
        texts = player.current_subtitles
        for text in texts:
            if text not in self.showing:
                self.cues_shown += 1
                self.console.line("%9.3f s  subtitle  %s" % (seconds(player.picture_time or player.media_time),
                                                            " / ".join(text.splitlines())))
        self.showing = texts

    def _on_create_textures(self, player, width, height):
        if self.textures:
            self.earlier_writes += self.textures[0].writes
        self.textures[:] = [self.lumen.LumTextureRes(width, height)]
        player.bgra_texture = self.textures[0]

    # -- the loop

    def run(self):
        if self.options.fast:
            self.vire.set_manual_clock(True)
        next_tick = time.time()
        try:
            while not self._finished():
                turn_began = time.time()
                if self.options.fast:
                    # Each tick sees what the workers could do by then, and so does what the
                    # demo reads after it (a tick may start workers), on every run alike.
                    threadrest.wait_for_rest(FAST_GUARD_S)
                self.vire.tick()
                if self.options.fast:
                    threadrest.wait_for_rest(FAST_GUARD_S)
                self._after_tick()
                if self.options.fast:
                    self._advance_manual_clock(turn_began)
                else:
                    next_tick = self._wait_for_next_tick(next_tick, turn_began)
        finally:
            self.console.finish()

    def _advance_manual_clock(self, turn_began):
        state = self.player.state
        if state in self.holding_states:
            time.sleep(BUFFERING_WAIT_S)
            self._count_waiting(state, turn_began)
            if self.readiness is not None:
                self.readiness.observe_buffering()

        else:
            if self.readiness is not None:
                self.readiness.wait()
            self.vire.advance_clock(TICK_NS)

    def _wait_for_next_tick(self, next_tick, turn_began):
        next_tick += 1.0 / 60
        now = time.time()
        if next_tick > now:
            time.sleep(next_tick - now)
        else:
            next_tick = now  # late: catch up from now instead of ticking in a burst
        if self.player.state in self.holding_states:
            self._count_waiting(self.player.state, turn_began)
        return next_tick

    def _count_waiting(self, state, turn_began):
        self.waiting_s[state] = self.waiting_s.get(state, 0.0) + time.time() - turn_began

    def _finished(self):
        if self.error is not None or self.player.state == self.vp.State.DONE:
            return True
        until = self.options.until
        return (until is not None and self.started and self.player.state == self.vp.State.PLAYING and
                self.player.media_time >= ns(until))

    def _after_tick(self):
        for state, media_time in self.state_changes:
            self.console.line("%9.3f s  %s" % (seconds(media_time), self.names.get(state, state)))
        self.state_changes = []
        if self.error_reported and self.reported is None:
            self.reported = self._error_text()
            if self.reported not in PLAYED_ON:
                self.error = self.reported
                return
        state = self.player.state
        if not self.metadata_seen and state >= self.vp.State.INITIAL_BUFFERING:
            self.metadata_seen = True
            self._take_track_list()
            if self.options.fast:
                self.readiness = FastReadiness(self, self._played_kinds())
        if state == self.vp.State.PLAYING and not self.seek_pending and not self.started:
            self._start_snapshots()
        if self.started:
            self._follow_pause()
            self._follow_snapshots(state)
            self._watch_for_stall(state)
        if state != self.vp.State.DONE:
            self.console.progress(self._progress_text(state), self.player.media_time)

    def _error_text(self):
        try:
            self.player.validate()
        except self.vp.VideoPlayerError as error:
            return str(error)
        return "the player reported an error without a text"

    def _take_track_list(self):
        """The module's track list: the tracks asked for by language or index are chosen, the list
        is printed, and a track that would play but is not decoded is noted with its codec."""
        try:
            self.track_list = self.player.get_tracks()
        except self.vp.VideoPlayerError:
            self.track_list = None
            return
        self._choose_audio()
        self._choose_subtitles()
        for line in track_lines(self):
            self.console.line(line)
        self.left_out = codec_problems(self.track_list, self.sink is not None, self.audio_index)

    def _choose_audio(self):
        choice = self.options.audio_track
        if isinstance(choice, int):
            self.audio_index = choice
            return
        index = choose_track(self.track_list, "audio", choice)
        if index is None:
            self.console.line("audio      no audio track in %s: playing the first" % choice)
        elif index != 0 and self.sink is not None:
            self.player.select_audio_track(index)
            self.track_list = self.player.get_tracks()
        self.audio_index = index or 0

    def _choose_subtitles(self):
        choice = self.options.subtitles
        if choice is None:
            return
        self.subtitle_track = choose_track(self.track_list, "subtitles", choice)
        if self.subtitle_track is None:
            self.console.line("subtitles  no subtitle track %s" % (choice if isinstance(choice, int) else "in " + choice))
            return
        self.player.select_subtitle_track(self.subtitle_track)
        self.track_list = self.player.get_tracks()

    def _played_kinds(self):
        """The track types the player decodes (as far as the module's track list tells)."""
        if self.track_list is None:
            return ("video", "audio") if self.sink is not None else ("video",)
        return tuple(track["type"] for track in self.track_list if track["played"])

    def _start_snapshots(self):
        self.started = True
        if self.options.seek is None:
            # The first media time seen is a little past 0 on the real clock.
            self.start_time = self.player.media_time // SNAPSHOT_STEP_NS * SNAPSHOT_STEP_NS
        else:
            self.start_time = ns(self.options.seek)
        if self.options.until is not None:
            end = ns(self.options.until)
        else:
            end = self.player.duration
        self.snapshots.plan(self.start_time, end)

    def _follow_pause(self):
        if self.pause_planned and self.player.media_time >= ns(self.options.pause_at):
            self.pause_planned = False
            self.player.pause()
            pause_ns = ns(self.options.resume_at - self.options.pause_at)
            self.resume_clock = self.vire.timestamp() + pause_ns // 100  # the clock counts at 10 MHz
            self.console.line("%9.3f s  paused" % seconds(self.player.media_time))
        elif self.resume_clock is not None and self.vire.timestamp() >= self.resume_clock:
            self.resume_clock = None
            self.player.resume()
            self.console.line("%9.3f s  resumed" % seconds(self.player.media_time))

    def _follow_snapshots(self, state):
        media_time = self.player.media_time
        if self.textures and self.textures[0].writes and state in self.showing_states and \
                self.snapshots.due(media_time):
            self.snapshots.take(media_time, self.textures[0])

    def _watch_for_stall(self, state):
        media_time = self.player.media_time
        now = self.vire.timestamp() * 100  # 10 MHz ticks to ns
        if media_time != self.last_media_time or state != self.vp.State.PLAYING or self.player.is_paused:
            self.last_media_time = media_time
            self.media_time_since = now
        elif now - self.media_time_since >= STALL_NS:
            self.error = ("playback stalled: the media time stood at %.3f s for %d s while playing "
                          "(the audio may end before the video)" % (seconds(media_time), STALL_NS // NS))

    def _progress_text(self, state):
        player = self.player
        counts = player.get_playback_statistics()
        text = "%9.3f / %s%s  loaded %.3f s  buffered %.2f s  dropped %d  A/V %s  %s" % (
            seconds(player.media_time), duration_text(player.duration), " (looping)" if self.options.loop else "",
            seconds(player.downloaded_media_time), self.buffered_s(), counts["dropped"],
            self.av_offset_text(counts), self.names.get(state, state))
        if player.is_paused:
            text += " (paused)"
        return text

    def av_offset_text(self, counts):
        """Media time minus the time of the picture on screen."""
        if not counts["presented"]:
            return "-"
        return "%+.1f ms" % ((self.player.media_time - self.player.picture_time) / MS)

    def buffered_s(self):
        """Time spent buffering: real seconds, or under --fast none (the manual clock stands then),
        so that two runs print the same."""
        return 0.0 if self.options.fast else self.buffering_waited_s()

    def buffering_waited_s(self):
        """Real seconds spent in the two buffering states."""
        states = (self.vp.State.INITIAL_BUFFERING, self.vp.State.BUFFERING)
        return sum(self.waiting_s.get(state, 0.0) for state in states)

    # -- results

    def pictures_shown(self):
        return self.earlier_writes + (self.textures[0].writes if self.textures else 0)

    def video_info(self):
        try:
            return self.player.get_video_info()
        except self.vp.VideoPlayerError:
            return None

    def outcome(self):
        """What the run showed and played, read at once when the loop ends (the sink's device
        goes on playing in real time while the files are written)."""
        result = Outcome()
        result.end_time = self.player.media_time
        result.duration = self.player.duration
        result.info = self.video_info()
        result.pictures_shown = self.pictures_shown()
        result.statistics = self.player.get_playback_statistics()
        result.recording = self._recording()
        result.reported = self.reported
        result.left_out = self.left_out or ([self.reported] if self.reported in LEFT_OUT else [])
        result.ends_early = self._ends_early()
        if self.error is None and self.player.state == self.vp.State.DONE and result.pictures_shown == 0 and \
                result.recording is None:
            self.error = "nothing could be played" + (": " + "; ".join(result.left_out) if result.left_out else "")
        elif self.error is None and result.has_video() and result.pictures_shown == 0 and not result.left_out and \
                self.player.state == self.vp.State.DONE:
            self.error = "no picture reached the texture (the video's pixel format may not be supported)"
        result.error = self.error
        return result

    def _ends_early(self):
        return any(text.startswith(ENDS_EARLY_LOG) for _, _, text in self.vire.log_lines())

    def _recording(self):
        if self.options.sink == "waveout":
            recording = sound.from_waveout(self.vire.waveout_capture())
        elif self.options.sink == "sonus2":
            recording = sound.from_engine(self.sonus2.captured(ENGINE_CHANNEL))
        else:
            return None
        return recording if recording.channels and recording.frames else None  # no sound: no audio.wav

    def close(self):
        """Lets the player go and ticks until its teardown has been reaped."""
        if self.player is not None:
            self.player.on_state_change = None
            self.player.on_error = None
            self.player.on_create_textures = None
        self.player = None
        self.sink = None
        self.textures = []
        deadline = time.time() + REAP_TIMEOUT_S
        while self.vire.instance_counts().get("vire.FileStream") and time.time() < deadline:
            self.vire.tick()
            time.sleep(0.001)
        self.vire.set_manual_clock(False)


class FastReadiness(object):
    """Under --fast: waits, after a tick, until the pipeline holds what the next tick needs (see
    FULL_OUTPUT_AHEAD), so that the clock never runs ahead of a decoder or a sink and every run
    sees the same pictures at the same media times.

    The pictures waiting beyond the one on screen are decoded - dropped - presented. A seek
    throws away pictures that count as decoded, and blocks before its target are parsed but
    never decoded: after one, the first tick of the new stretch waits until the pipeline is at
    rest (its output full, or the media ending) and takes the surplus there as the new zero: of
    the pictures waiting and of the blocks inside the decoder."""

    def __init__(self, playback, kinds):
        self.playback = playback
        self.video = "video" in kinds
        self.audio = "audio" in kinds and playback.sink is not None
        self.discarded = 0  # pictures counted as decoded that a seek threw away
        self.unpaired_blocks = 0  # blocks parsed before a seek's target: they make no picture
        self.rebase_pending = False
        self.slowest_picture_s = 0.0
        self.decoded_at = None  # (count, real time) while the decoder runs freely

    def counts_include_discarded_pictures(self):
        self.rebase_pending = True

    def observe_buffering(self):
        """While the player buffers the decoder runs freely: its pace tells how long a picture
        takes."""
        self.decoded_at = self._follow_decoder_pace(self.playback.player.get_playback_statistics(), self.decoded_at)

    def wait(self):
        started = changed = time.time()
        before = None
        decoded_at = None
        while True:
            counts = self.playback.player.get_playback_statistics()
            video, audio = self._video_ready(counts), self._audio_ready()
            if video and audio:
                return
            now = time.time()
            if not video:
                decoded_at = self._follow_decoder_pace(counts, decoded_at)
            moment = (sorted(counts.items()), self._sound_ahead(), self.playback.player.state)
            if moment != before:
                before, changed = moment, now
            elif now - changed >= self._quiet_s(counts, video) or now - started >= FAST_GUARD_S:
                self._rebase(counts)
                return
            time.sleep(FAST_POLL_S)

    def _follow_decoder_pace(self, counts, decoded_at):
        """Measures from one new picture to the next, never from an idle moment."""
        now = time.time()
        if decoded_at is not None and counts["decoded"] > decoded_at[0]:
            pace = (now - decoded_at[1]) / (counts["decoded"] - decoded_at[0])
            self.slowest_picture_s = max(self.slowest_picture_s, pace)
        if decoded_at is None or counts["decoded"] != decoded_at[0]:
            return (counts["decoded"], now) if decoded_at is not None or counts["decoded"] else None
        return decoded_at

    def _ahead(self, counts):
        return counts["decoded"] - counts["dropped"] - counts["presented"] - self.discarded

    def _video_ready(self, counts):
        if not self.video or self.playback.player.state == self.playback.vp.State.DONE:
            return True
        return not self.rebase_pending and self._ahead(counts) >= FULL_OUTPUT_AHEAD

    def _rebase(self, counts):
        if self.rebase_pending and self.playback.player.state == self.playback.vp.State.PLAYING:
            self.rebase_pending = False
            self.discarded += max(0, self._ahead(counts) - FULL_OUTPUT_AHEAD)
            self.unpaired_blocks = max(0, self._blocks_in_decoder(counts) + self.unpaired_blocks -
                                       BLOCKS_IN_DECODER_AT_REST)

    def _blocks_in_decoder(self, counts):
        return counts["parsed"] - counts["decoded"] - counts["corrupted"] - self.unpaired_blocks

    def _audio_ready(self):
        return not self.audio or self._sound_ahead() >= self._sound_needed()

    def _quiet_s(self, counts, video_ready):
        """How long nothing may move before the next tick comes anyway."""
        busy = self.rebase_pending or self._blocks_in_decoder(counts) > 0
        if not video_ready and busy:
            return max(FAST_BUSY_QUIET_S, min(10 * self.slowest_picture_s, FAST_BUSY_QUIET_MOST_S))
        return max(FAST_QUIET_S, min(3 * self.slowest_picture_s, FAST_QUIET_MOST_S))

    def _sound_ahead(self):
        playback = self.playback
        if playback.options.sink == "waveout":
            return playback.vire.waveout_queued()
        if playback.options.sink == "sonus2":
            return playback.sonus2.held(ENGINE_CHANNEL)
        return 0

    def _sound_needed(self):
        return WAVEOUT_BUFFERS_AHEAD if self.playback.options.sink == "waveout" else ENGINE_FLOATS_AHEAD


class Outcome(object):
    """The run's results: media times, pictures, the recording, the error text; and the files."""

    def __init__(self):
        self.end_time = 0
        self.duration = 0
        self.info = None
        self.pictures_shown = 0
        self.statistics = {}
        self.recording = None
        self.error = None
        self.reported = None
        self.left_out = []
        self.ends_early = False
        self.snapshots = []  # (path, planned media time)
        self.sheet_path = None
        self.sheet = None
        self.wav_path = None

    def has_video(self):
        return bool(self.info and self.info.get("width"))

    def write_files(self, folder, snapshots):
        if not os.path.isdir(folder):
            os.makedirs(folder)
        for stale in glob.glob(os.path.join(folder, SNAPSHOT_PATTERN)) + \
                [os.path.join(folder, CONTACT_SHEET), os.path.join(folder, WAV_FILE)]:
            if os.path.exists(stale):
                os.remove(stale)
        self.snapshots, self.sheet_path, self.sheet = snapshots.write(folder)
        if self.recording is not None:
            self.wav_path = os.path.join(folder, WAV_FILE)
            sound.write_wav(self.wav_path, self.recording)


def buffering_lines(playback, statistics):
    text = "initial %d ms, during playback %d ms (statistics VideoPlayer/initialBuffering, VideoPlayer/buffering)" % (
        statistics.get("VideoPlayer/initialBuffering", 0), statistics.get("VideoPlayer/buffering", 0))
    lines = [text]
    if playback.options.fast:
        lines.append("the manual clock stands while the player buffers; real time waited: %d ms" %
                     (playback.buffering_waited_s() * 1000))
    return lines


def duration_text(duration):
    return "%.3f s" % seconds(duration) if duration else "unknown"


def describe_track(track):
    """One track of the module's list: its type, codec and what the file says of it."""
    kind, codec = track["type"], track["codec"]
    if kind == "video":
        rate = "%.3f fps" % track["frameRate"] if "frameRate" in track else "frame rate not stored"
        text = "video %s %dx%d, %s%s" % (codec, track["width"], track["height"], rate,
                                         ", alpha" if track["hasAlpha"] else "")
    elif kind == "audio":
        channels, rate = track["channels"], track["sampleRate"]
        # The module lists 0 for a stored rate that is no number of Hz (NaN, infinite, past 32 bits).
        rate_text = "%d Hz" % rate if rate else "no sampling frequency the player takes"
        text = "audio %s, %d channel%s, %s" % (codec, channels, "" if channels == 1 else "s", rate_text)
    else:
        text = "%s %s" % (kind, codec)
    text += ", %s" % track["language"]
    if track["name"]:
        text += " \"%s\"" % track["name"]
    flags = [flag for flag in ("default", "forced") if track[flag]]
    return text + (" (%s)" % ", ".join(flags) if flags else "")


def track_lines(playback):
    """The file's tracks as the module lists them, and which of them the player takes."""
    track_list = playback.track_list
    if not track_list:
        return ["tracks     none"]
    lines = ["tracks"]
    for track in track_list:
        if track["played"]:
            use = "played"
        elif track["type"] == "audio" and playback.sink is None:
            use = "not played (no sink)"
        else:
            use = "not played"
        lines.append("  %2d  %-44s %s" % (track["number"], describe_track(track), use))
    return lines


def codec_problems(track_list, with_audio, audio_index):
    """The module's texts for the tracks it would play but does not decode, each with the codec.
    It plays the first video track, and with a sink the audio track chosen (the first when there
    are fewer than asked for); its own text does not name the codec."""
    problems = []
    video = [track for track in track_list if track["type"] == "video"]
    if video and not video[0]["played"]:
        problems.append("video codec is not supported (%s)" % video[0]["codec"])
    audio = [track for track in track_list if track["type"] == "audio"]
    if with_audio and audio:
        chosen = audio[audio_index] if audio_index < len(audio) else audio[0]
        if not chosen["played"]:
            problems.append("audio codec is not supported (%s)" % chosen["codec"])
    return problems


def picture_line(outcome):
    counts = outcome.statistics
    return "presented %d, dropped %d, corrupted %d (decoded %d of %d blocks parsed; %d texture writes)" % (
        counts.get("presented", 0), counts.get("dropped", 0), counts.get("corrupted", 0), counts.get("decoded", 0),
        counts.get("parsed", 0), outcome.pictures_shown)


def describe_video(outcome):
    if not outcome.has_video():
        return "no video track"
    info = outcome.info
    text = "%dx%d%s" % (info["width"], info["height"], " with alpha" if info.get("hasAlpha") else "")
    if "bitDepth" in info:  # once a picture was decoded: its layout and colour
        chroma = info["chroma"]
        text += ", %d-bit %s:%s:%s, %s %s range" % (info["bitDepth"], chroma[0], chroma[1], chroma[2], info["matrix"],
                                                    info["range"])
    return text


def summary_lines(playback, outcome):
    options = playback.options
    lines = ["summary",
             "  file       %s (%s, %s)" % (options.file, describe_video(outcome), duration_text(outcome.duration)),
             "  sink       %s" % options.sink,
             "  played     %.3f s to %.3f s of media" % (seconds(playback.start_time), seconds(outcome.end_time)),
             "  pictures   " + picture_line(outcome)]
    buffering = buffering_lines(playback, playback.vire.statistics())
    lines.append("  buffering  " + buffering[0])
    lines.extend("             " + line for line in buffering[1:])
    lines.append("  errors     %s" % (outcome.error or outcome.reported or "none"))
    if outcome.left_out:
        lines.append("  left out   %s" % "; ".join(outcome.left_out))
    if outcome.ends_early:
        lines.append("  file end   the file ends early: reached %.3f s of %.3f s" %
                     (seconds(outcome.end_time), seconds(outcome.duration)))
    if outcome.snapshots:
        folder = os.path.dirname(outcome.snapshots[0][0]) or "."
        times = ", ".join("%.2f" % seconds(planned) for _, planned in outcome.snapshots)
        lines.append("  snapshots  %d in %s, at %s s" % (len(outcome.snapshots), folder, times))
        lines.append("  contact    %s %dx%d" % (outcome.sheet_path, outcome.sheet.width, outcome.sheet.height))
    else:
        lines.append("  snapshots  none (%s)" % ("no picture was shown" if outcome.has_video() else "no video"))
    if options.subtitles is not None:
        if playback.subtitle_track is None:
            lines.append("  subtitles  none shown (no subtitle track %s)" % options.subtitles)
        else:
            lines.append("  subtitles  %d cue%s shown (subtitle track %d)" % (
                playback.cues_shown, "" if playback.cues_shown == 1 else "s", playback.subtitle_track))
    recording = outcome.recording
    if recording is not None:
        full = "; the capture was full: what played after it was not kept" if recording.full else ""
        lines.append("  audio      %s: %d channels, %d Hz, 16-bit, %d frames (%.3f s)%s" % (
            outcome.wav_path, recording.channels, recording.rate, recording.frames, recording.seconds, full))
    else:
        lines.append("  audio      none played")
    return lines


def import_modules():
    try:
        import vire
        import lumen
        import sonus2
        import _videoplayer
    except ImportError as error:
        raise PlayError("cannot load the modules (%s); run scripts/play, which builds them and sets PYTHONPATH" % error)
    return vire, lumen, sonus2, _videoplayer


def play(options):
    """(error text or None, interrupted)."""
    modules = import_modules()
    console = Console(sys.stdout)
    playback = Playback(options, modules, console)
    playback.open()
    interrupted = False
    try:
        try:
            playback.run()
        except KeyboardInterrupt:
            interrupted = True
            console.line("interrupted")
        outcome = playback.outcome()
        outcome.write_files(options.out, playback.snapshots)
        for line in summary_lines(playback, outcome):
            print(line)
        sys.stdout.flush()
        return outcome.error, interrupted
    finally:
        playback.close()


def main(argv=None):
    options = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        error, interrupted = play(options)
    except PlayError as problem:
        error, interrupted = str(problem), False
    if error is not None:
        sys.stderr.write("play: %s\n" % error)
        return EXIT_NOT_PLAYED
    return EXIT_INTERRUPTED if interrupted else EXIT_PLAYED


if __name__ == "__main__":
    sys.exit(main())
