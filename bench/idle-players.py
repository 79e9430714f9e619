#!/usr/bin/env python3
"""What players that show nothing new cost, on the real clock: thread wake-ups per second and
the process's CPU time over a window (5 s by default) in two cases:

  paused    one player plays FILE for a second, is paused and goes on being ticked at 60 Hz
            (the tick's own thread, the main one, is counted apart);
  finished  COUNT players (10 by default) play FILE to its end side by side, ticked at 60 Hz,
            and are then kept without being ticked.

Wake-ups are the voluntary and involuntary context switches of each thread (Linux's
/proc/self/task/*/status), named after the first profiler zone the thread entered
(vire.zone_threads(), when the runtime has it); threads without a zone are libvpx's workers or
the runtime's stand-in devices.

  PYTHONPATH=build/python/py3 bench/idle-players.py [FILE] [--count N] [--window S]
      [--sink waveout|sonus2|none] [--case paused|finished|both]
"""
from __future__ import division, print_function

import argparse
import resource
import time

import _videoplayer as vp
import lumen
import sonus2
import vire
from threadstats import MAIN_THREAD, context_switches, thread_name

TICK_S = 1.0 / 60



def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def make_sink(kind):
    if kind == "waveout":
        return vp.WaveOutAudioSink()
    if kind == "sonus2":
        return vp.Sonus2Sink(sonus2.GetDirectSoundPtr(), sonus2.GetStreamPositionPtr(), 0)
    return None


class Player(object):
    def __init__(self, path, sink_kind):
        self.stream = vire.open_stream(path)
        self.sink = make_sink(sink_kind)
        self.player = vp.VideoPlayer(self.stream, self.sink)
        self.textures = []
        self.player.on_create_textures = self.make_texture

    def make_texture(self, player, width, height):
        self.textures[:] = [lumen.LumTextureRes(width, height)]
        player.bgra_texture = self.textures[0]


def tick_until(done, limit_s=120.0):
    """Ticks at 60 Hz of real time until done() holds (or the limit passes)."""
    next_tick = time.perf_counter()
    end = next_tick + limit_s
    while not done() and time.perf_counter() < end:
        vire.tick()
        next_tick += TICK_S
        delay = next_tick - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        else:
            next_tick = time.perf_counter()


def measure(window_s, ticking):
    """Wake-ups per second of each thread and CPU seconds over the window."""
    before = context_switches()
    cpu_before = cpu_seconds()
    started = time.perf_counter()
    if ticking:
        tick_until(lambda: time.perf_counter() - started >= window_s)
    else:
        time.sleep(window_s)
    wall = time.perf_counter() - started
    cpu = cpu_seconds() - cpu_before
    after = context_switches()
    zones = vire.zone_threads() if hasattr(vire, "zone_threads") else {}
    per_thread = sorted(((after[tid] - before.get(tid, 0)) / wall, thread_name(tid, zones)) for tid in after)
    return cpu, wall, per_thread


def report(title, cpu, wall, per_thread):
    workers = sum(rate for rate, name in per_thread if name != MAIN_THREAD)
    print("%s: cpu %.3f s over %.1f s; wake-ups per second besides the tick %.1f" % (title, cpu, wall, workers))
    by_name = {}
    for rate, name in per_thread:
        count, total = by_name.get(name, (0, 0.0))
        by_name[name] = (count + 1, total + rate)
    for name in sorted(by_name):
        count, total = by_name[name]
        print("  %-45s %2d thread(s) %8.1f /s" % (name, count, total))


def paused_case(options):
    entry = Player(options.file, options.sink)
    started = []
    tick_until(lambda: entry.player.state == vp.State.PLAYING)
    started.append(time.perf_counter())
    tick_until(lambda: time.perf_counter() - started[0] >= 1.0)
    entry.player.pause()
    tick_until(lambda: time.perf_counter() - started[0] >= 1.5)  # the pause settles
    report("paused player, ticked", *measure(options.window, ticking=True))
    return entry


def finished_case(options):
    players = [Player(options.file, options.sink) for _ in range(options.count)]
    tick_until(lambda: all(entry.player.state == vp.State.DONE for entry in players))
    states = sum(1 for entry in players if entry.player.state == vp.State.DONE)
    report("%d finished players (%d DONE), not ticked" % (len(players), states), *measure(options.window, ticking=False))
    return players


def main():
    parser = argparse.ArgumentParser(description="Cost of paused and finished players.")
    parser.add_argument("file", nargs="?", default="tests/media/vp9_vorbis.webm")
    parser.add_argument("--count", type=int, default=10, help="finished players kept")
    parser.add_argument("--window", type=float, default=5.0, help="seconds measured")
    parser.add_argument("--sink", choices=("waveout", "sonus2", "none"), default="waveout")
    parser.add_argument("--case", choices=("paused", "finished", "both"), default="both")
    options = parser.parse_args()
    kept = []
    if options.case in ("paused", "both"):
        kept.append(paused_case(options))
    if options.case in ("finished", "both"):
        kept.append(finished_case(options))


if __name__ == "__main__":
    main()
