#!/usr/bin/env python3
"""Runs a command as a child subreaper and waits for everything it started.

usage: reaper.py COMMAND [ARG...]

Processes that outlive their parent are handed to the nearest subreaper
instead of init: Chromium's zygotes and their renderers and GPU process once
the browser has gone, the accessibility bus a WebKit window starts, a daemon a
test forgot. Adopted and waited for here, their CPU time reaches this
process's children's count and so the test script's stage figures, and none
of them outlives the stage. Once the command has ended, whatever it left
running gets a grace period, then SIGTERM, then SIGKILL.

Exits with the command's status (128 + signal if a signal ended it).
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 5.0
TERM_SECONDS = 5.0


def adopted_children(me):
    """Pids whose parent is this process (the command itself once it ended is not among them)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == me:
            out.append(int(name))
    return out


def reap_all():
    """Reaps every ended child; True while some child is still running."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return False
        if pid == 0:
            return True


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"reaper: prctl failed: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
    child = None

    # Interrupts go to the command; this process stays to reap it.
    def forward(sig, _frame):
        if child:
            os.kill(child, sig)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, forward)
    child = os.fork()
    if child == 0:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        except OSError as e:
            print(f"reaper: cannot run {sys.argv[1]}: {e.strerror}", file=sys.stderr)
            os._exit(127)
    status = 0
    while True:
        try:
            pid, st = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child:
            status = os.waitstatus_to_exitcode(st)
            status = 128 - status if status < 0 else status
            break
    me = os.getpid()
    deadline = time.monotonic() + GRACE_SECONDS
    while reap_all() and time.monotonic() < deadline:
        time.sleep(0.05)
    # A killed process's own children are adopted in turn: SIGKILL is sent
    # until nothing is left.
    for sig in (signal.SIGTERM, signal.SIGKILL, signal.SIGKILL, signal.SIGKILL):
        left = adopted_children(me)
        if not left:
            break
        names = []
        for pid in left:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    names.append(f"{f.read().strip()} ({pid})")
            except OSError:
                pass
        print(f"reaper: {signal.Signals(sig).name} to what {sys.argv[1]} left running: {', '.join(names)}",
              file=sys.stderr)
        for pid in left:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + TERM_SECONDS
        while reap_all() and time.monotonic() < deadline:
            time.sleep(0.05)
    return status


if __name__ == "__main__":
    sys.exit(main())
