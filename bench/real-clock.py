#!/usr/bin/env python3
"""Plays a file through _videoplayer on the real clock, as a 60 Hz host does (one vire.tick a
tick, the waveOut sink's clock as the media clock), and prints what it cost:

  pictures written to the texture (LumTextureRes.writes; none dropped: as many as the file
  has pictures, which --pictures gives), the wall and CPU seconds of the playback, CPU per
  second of media, and the thread wake-ups per second (context switches of every thread of
  the process, the tick's own included).

  PYTHONPATH=build/python/py3 bench/real-clock.py FILE [--pictures N] [--sink waveout|none]
"""
from __future__ import division, print_function

import argparse
import glob
import resource
import time

import _videoplayer as vp
import lumen
import vire

TICK_S = 1.0 / 60


def context_switches():
    """Voluntary and involuntary context switches of each live thread of this process."""
    counts = {}
    for status in glob.glob("/proc/self/task/*/status"):
        try:
            with open(status) as lines:
                counts[status] = sum(int(line.split()[1]) for line in lines
                                     if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except IOError:
            pass  # a thread that ended meanwhile
    return counts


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
    cpu_start = 0.0
    next_tick = time.perf_counter()
    while player.state != vp.State.DONE:
        vire.tick()
        if started is None and player.state == vp.State.PLAYING:
            started = time.perf_counter()
            usage = resource.getrusage(resource.RUSAGE_SELF)
            cpu_start = usage.ru_utime + usage.ru_stime
            switches = context_switches()
        next_tick += TICK_S
        delay = next_tick - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        else:
            next_tick = time.perf_counter()  # a late tick: the next one a whole tick on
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


if __name__ == "__main__":
    main()
