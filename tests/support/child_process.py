"""Children of a test that die with it: started from the test's main thread with the parent-death
signal set to SIGKILL, so the kernel ends them however the test ends (a failure, ctest's timeout,
kill -9), and killed at the test's normal exit as well."""
import atexit
import ctypes
import os
import signal
import subprocess
import threading

_LIBC = ctypes.CDLL(None, use_errno=True)  # loaded before any fork
_PR_SET_PDEATHSIG = 1


def die_with_this_process():
    """Popen's preexec_fn for a child that must not outlive the test: the kernel kills it
    (SIGKILL) when the thread that started it ends, so start it from the main thread."""
    parent = os.getppid()
    if _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        os._exit(127)
    if os.getppid() != parent:  # the parent ended before the request took hold
        os._exit(127)


def start_process(command, **options):
    """subprocess.Popen of a child that dies with this test process (and is killed at its exit
    too)."""
    if threading.current_thread() is not threading.main_thread():
        raise AssertionError(f"{command[0]} must be started from the main thread: a child dies "
                             "with the thread that started it")
    process = subprocess.Popen(command, preexec_fn=die_with_this_process, **options)
    atexit.register(kill_if_running, process)
    return process


def kill_if_running(process):
    if process.poll() is None:
        process.kill()
        process.wait()
