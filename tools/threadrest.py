"""Whether the other threads of this process have done what they can: every one of them waits
(its state in /proc/self/task is neither "R", running or ready, nor "D", inside a read or
another uninterruptible wait), two looks in a row a moment apart. On the runtime's
manual clock that makes what a run sees at each tick the same on every run, however slow or busy
the machine: a thread woken by another is ready to run from that moment, so a hand-over between
threads never looks idle. Shared by the demo's --fast mode and the script tests."""
import os
import threading
import time

TASKS_DIR = "/proc/self/task"
LOOK_S = 0.0005


def own_thread_id():
    native_id = getattr(threading, "get_native_id", None)
    return native_id() if native_id else os.getpid()  # Python 2: called on the main thread


def can_tell():
    """Whether thread states can be read here (Linux)."""
    return os.path.isdir(TASKS_DIR)


def other_threads_running():
    """Whether any thread of the process but the calling one is running, ready to run or inside
    an uninterruptible wait (a file read)."""
    own = own_thread_id()
    for name in os.listdir(TASKS_DIR):
        if int(name) == own:
            continue
        try:
            with open(os.path.join(TASKS_DIR, name, "stat")) as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except (IOError, OSError, IndexError):
            continue  # the thread ended meanwhile
        if state in ("R", "D"):
            return True
    return False


def wait_for_rest(guard_s=20.0):
    """Returns once every other thread waits; without thread states, after a short sleep. The
    guard stops a hang only."""
    if not can_tell():
        time.sleep(0.005)
        return
    deadline = time.time() + guard_s
    quiet = 0
    while quiet < 2 and time.time() < deadline:
        quiet = 0 if other_threads_running() else quiet + 1
        time.sleep(LOOK_S)
