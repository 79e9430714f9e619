#!/usr/bin/env python3
"""Plays one file with many players at once on the real clock, as a 60 Hz host does (one
vire.tick a tick, each player with a stream, a sink and a texture of its own, all started in
the same tick), and prints what it cost:

  the longest vire.tick() while the players start (until every one is PLAYING), while they
  play, and while they end (from the first DONE until every player, dropped at its DONE, is
  gone), the time of those ticks spent in on_create_textures and in the texture writes (the
  runtime's texture times its WriteRegion calls), the pictures every player showed and
  dropped, and the CPU per second of media of one player.

  PYTHONPATH=build/python/py3 bench/many-players.py FILE --players N [--sink waveout|none]
"""
from __future__ import division, print_function

import argparse
import resource
import time

import _videoplayer as vp
import lumen
import vire
from tickpacing import TickPacer

PHASES = ("starting", "playing", "ending")
# Builds from before the texture timed its writes (a comparison with an older build) report none.
TIMED_WRITES = hasattr(lumen.LumTextureRes(1, 1), "write_ns")


class Clip(object):
    """One player with its stream and texture, and the time its texture callbacks took."""

    def __init__(self, path, sink):
        self.texture = None
        self.callback_s = 0.0
        self.written_texture = None  # the texture whose write time was last taken, and that time
        self.written_ns = 0
        self.player = vp.VideoPlayer(vire.open_stream(path), vp.WaveOutAudioSink() if sink == "waveout" else None)
        self.player.on_create_textures = self.make_texture
        self.statistics = None

    def make_texture(self, player, width, height):
        started = time.perf_counter()
        self.texture = lumen.LumTextureRes(width, height)
        player.bgra_texture = self.texture
        self.callback_s += time.perf_counter() - started

    def take_callback_time(self):
        spent, self.callback_s = self.callback_s, 0.0
        return spent

    def take_write_time(self):
        if self.texture is not self.written_texture:
            self.written_texture, self.written_ns = self.texture, 0
        if self.texture is None or not TIMED_WRITES:
            return 0.0
        total = self.texture.write_ns
        spent, self.written_ns = total - self.written_ns, total
        return spent / 1e9


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description="Real-clock playback of one file by many players at once.")
    parser.add_argument("file")
    parser.add_argument("--players", type=int, default=1)
    parser.add_argument("--sink", choices=("waveout", "none"), default="waveout")
    options = parser.parse_args()

    cpu_start = cpu_seconds()
    wall_start = time.perf_counter()
    clips = [Clip(options.file, options.sink) for _ in range(options.players)]
    longest = dict((phase, (0.0, 0.0, 0.0)) for phase in PHASES)  # (tick, of it in callbacks, in writes) seconds
    finished = []
    duration_s = 0.0
    gone_after = None
    pacer = TickPacer()
    while gone_after is None or gone_after > 0:
        playing = [clip for clip in clips if clip.player.state == vp.State.PLAYING]
        phase = "ending" if finished else "playing" if len(playing) == len(clips) else "starting"
        started = time.perf_counter()
        vire.tick()
        spent = time.perf_counter() - started
        callbacks = sum(clip.take_callback_time() for clip in clips)
        writes = sum(clip.take_write_time() for clip in clips)
        if spent > longest[phase][0]:
            longest[phase] = (spent, callbacks, writes)
        for clip in [clip for clip in clips if clip.player.state == vp.State.DONE]:
            duration_s = max(duration_s, clip.player.duration / 1e9)
            clip.statistics = clip.player.get_playback_statistics()
            clip.statistics["writes"] = clip.texture.writes if clip.texture else 0
            clip.player = None  # dropped at its DONE: torn down behind the ticks
            finished.append(clip)
            clips.remove(clip)
        if not clips and gone_after is None:
            gone_after = 30  # half a second of ticks for the teardowns to finish
        elif gone_after is not None:
            gone_after -= 1
        pacer.wait()
    cpu = cpu_seconds() - cpu_start
    wall = time.perf_counter() - wall_start
    presented = [clip.statistics["presented"] for clip in finished]
    dropped = [clip.statistics["dropped"] for clip in finished]
    print("file %s, %d players, sink %s" % (options.file, options.players, options.sink))
    writes = "%.1f ms in texture writes" if TIMED_WRITES else "texture writes not timed"
    print("longest tick: " + ", ".join(("%s %.1f ms (%.1f ms in on_create_textures, " + writes + ")")
                                       % ((phase,) + tuple(s * 1e3 for s in longest[phase])[:3 if TIMED_WRITES else 2])
                                       for phase in PHASES))
    print("presented per player min %d max %d; dropped total %d, players with drops %d, most %d"
          % (min(presented), max(presented), sum(dropped), sum(1 for d in dropped if d), max(dropped)))
    print("wall %.2f s, cpu %.2f s, cpu per media second per player %.3f s"
          % (wall, cpu, cpu / duration_s / options.players if duration_s else 0))


if __name__ == "__main__":
    main()
