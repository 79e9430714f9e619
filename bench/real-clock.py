#!/usr/bin/env python3
"""Plays a file through _videoplayer on the real clock, as a 60 Hz host does (one vire.tick a
tick, the waveOut sink's clock as the media clock), and prints what it cost:

  pictures written to the texture (LumTextureRes.writes; none dropped: as many as the file
  has pictures, which --pictures gives), the wall and CPU seconds of the playback, CPU per
  second of media, and the thread wake-ups per second (context switches of every thread of
  the process, the tick's own included), per thread, each named after the first profiler zone
  it entered (vire.zone_threads(), when the runtime has it): the module's own workers apart from
  the threads without a zone (libvpx's or dav1d's workers, the runtime's stand-in devices).

  PYTHONPATH=build/python/py3 bench/real-clock.py FILE [--pictures N] [--sink waveout|none]
"""
from __future__ import division, print_function

import argparse
import resource
import time

import _videoplayer as vp
import lumen
import vire
from tickpacing import TickPacer
from threadstats import MAIN_THREAD, NO_ZONE, context_switches, thread_name




def sample_window(window, player):
    """Starts the playback window at 1 s of media time and ends it 1 s before the duration,
    while every worker (the sink's and the device's included) is still there."""
    media_s = player.media_time / 1e9
    if window is None:
        return (time.perf_counter(), context_switches()) if media_s >= 1.0 else None
    if len(window) == 2 and media_s >= player.duration / 1e9 - 1.0:
        return window + (time.perf_counter(), switches_since(window[1]))
    return window



def switches_since(before):
    """Per thread, the switches since `before` (threads that started since count from 0)."""
    return sorted(((count - before.get(task, 0), task) for task, count in context_switches().items()), reverse=True)


def main():
    parser = argparse.ArgumentParser(description="Real-clock playback cost of one file.")
    parser.add_argument("file")
    parser.add_argument("--pictures", type=int, default=0, help="pictures the file has (to count drops)")
    parser.add_argument("--sink", choices=("waveout", "none"), default="waveout")
    options = parser.parse_args()

    textures = []

    def make_texture(player, width, height):
        textures[:] = [lumen.LumTextureRes(width, height)]
        player.bgra_texture = textures[0]

    stream = vire.open_stream(options.file)
    sink = vp.WaveOutAudioSink() if options.sink == "waveout" else None
    player = vp.VideoPlayer(stream, sink)
    player.on_create_textures = make_texture
    started = None
    switches = {}
    window = None  # the threads' switches from 1 s into playback to 1 s before the end
    cpu_start = 0.0
    pacer = TickPacer()
    while player.state != vp.State.DONE:
        vire.tick()
        if started is None and player.state == vp.State.PLAYING:
            started = time.perf_counter()
            usage = resource.getrusage(resource.RUSAGE_SELF)
            cpu_start = usage.ru_utime + usage.ru_stime
            switches = context_switches()
        if started is not None:
            window = sample_window(window, player)
        pacer.wait()
    ended = time.perf_counter()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = usage.ru_utime + usage.ru_stime - cpu_start
    per_thread = switches_since(switches)
    wakeups = sum(count for count, _ in per_thread)
    wall = ended - (started or ended)
    writes = textures[0].writes if textures else 0
    media_s = player.duration / 1e9 if getattr(player, "duration", 0) else wall
    print("file %s" % options.file)
    print("texture writes %d of %s pictures" % (writes, options.pictures or "?"))
    print("wall %.2f s, cpu %.2f s, cpu per media second %.3f s" % (wall, cpu, cpu / media_s if media_s else 0))
    print("context switches %d, %.0f per second (threads alive at the end only)" % (wakeups, wakeups / wall if wall else 0))
    print("per thread, per second: %s" % " ".join("%.0f" % (count / wall) for count, _ in per_thread if wall))
    if window is None or len(window) < 4:
        return
    span = window[2] - window[0]
    zones = vire.zone_threads() if hasattr(vire, "zone_threads") else {}
    named = [(count, thread_name(task, zones)) for count, task in window[3]]
    module = sum(count for count, name in named if name not in (MAIN_THREAD, NO_ZONE))
    print("from 1 s of media time to 1 s before the end (%.1f s), wake-ups per second:" % span)
    print("  module's worker threads %.0f; without a zone (libvpx's or dav1d's workers, stand-in devices) %.0f"
          % (module / span, sum(count for count, name in named if name == NO_ZONE) / span))
    for count, name in named:
        print("  %-40s %6.0f" % (name, count / span))


if __name__ == "__main__":
    main()
