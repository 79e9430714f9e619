"""Per-thread figures of this process for the real-clock benchmarks (Linux's /proc)."""
import os


def context_switches():
    """Voluntary plus involuntary context switches of each live thread, by thread id."""
    counts = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/status" % tid) as lines:
                counts[int(tid)] = sum(int(line.split()[1]) for line in lines
                                       if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except IOError:
            pass  # a thread that ended meanwhile
    return counts


MAIN_THREAD = "main (tick)"
NO_ZONE = "no zone (libvpx, dav1d or a stand-in device)"


def thread_name(tid, zones):
    """The thread's first profiler zone (vire.zone_threads()); the main thread is the tick's."""
    if tid == os.getpid():
        return MAIN_THREAD
    return zones.get(tid, NO_ZONE)
