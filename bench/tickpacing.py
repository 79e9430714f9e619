"""The 60 Hz pacing of the real-clock benchmarks: one host tick every 1/60 s of wall time."""
import time

TICK_S = 1.0 / 60


class TickPacer(object):
    """Sleeps until the next tick is due; after a late tick the next one comes a whole tick on."""

    def __init__(self):
        self.next_tick = time.perf_counter()

    def wait(self):
        self.next_tick += TICK_S
        delay = self.next_tick - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        else:
            self.next_tick = time.perf_counter()
