#!/usr/bin/env python3
"""Times two commands in turn, A B A B ..., each whole process from start to exit, and prints
wall and CPU seconds (min and median) of each and the ratio B/A taken pair by pair (above 1:
A is faster). Pairing keeps the ratio meaningful when the machine's load drifts during the run.

  interleave.py [-n RUNS] [--label TEXT] --a 'COMMAND A' --b 'COMMAND B'

Each command is split as a shell splits words (shlex); its output is discarded. One warm-up
run of each goes first and is not counted.
"""
from __future__ import division, print_function

import argparse
import os
import resource
import shlex
import statistics
import subprocess
import sys
import time


def run_once(command):
    """Wall and CPU (user + system) seconds of one run of the command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        code = subprocess.call(command, stdout=null, stderr=null)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if code != 0:
        sys.exit("exit %d: %s" % (code, " ".join(command)))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def summary(values):
    return "min %.3f median %.3f" % (min(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser(description="Interleaved A/B timing of two commands.")
    parser.add_argument("-n", type=int, default=5, help="counted runs of each (default 5)")
    parser.add_argument("--label", default="", help="a name for the printed lines")
    parser.add_argument("--a", required=True, help="command A")
    parser.add_argument("--b", required=True, help="command B (the yardstick)")
    options = parser.parse_args()
    a, b = shlex.split(options.a), shlex.split(options.b)
    run_once(a)
    run_once(b)
    walls = {"A": [], "B": []}
    cpus = {"A": [], "B": []}
    ratios = []
    for _ in range(options.n):
        for name, command in (("A", a), ("B", b)):
            wall, cpu = run_once(command)
            walls[name].append(wall)
            cpus[name].append(cpu)
        ratios.append(walls["B"][-1] / walls["A"][-1])
    label = options.label + ": " if options.label else ""
    for name, command in (("A", options.a), ("B", options.b)):
        print("%s%s wall s %s | cpu s %s | %s" % (label, name, summary(walls[name]), summary(cpus[name]), command))
    print("%sspeed A vs B (B wall / A wall, per pair) %s" % (label, summary(ratios)))


if __name__ == "__main__":
    main()
