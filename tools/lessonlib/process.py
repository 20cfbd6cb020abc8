"""Runs a shell command as the checks run one: in a process group of its
own, its output read through pipes up to a size, until a deadline.

What the command and every process it starts write is read until both
pipes close, or the deadline passes, or the output grows past the limit.
Then the whole process group is ended, so that nothing the command
started is left running. On Linux the checking process is also a
subreaper: a process that leaves the group (with setsid) and loses its
parent comes to it, and is ended as well.
"""

from __future__ import annotations

import ctypes
import os
import selectors
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional, Set

MIB = 1024 * 1024
OUTPUT_LIMIT = MIB
# How often a run looks up from its pipes to see whether it must stop.
POLL = 0.2
PR_SET_CHILD_SUBREAPER = 36

_lock = threading.Lock()
_running: Set[int] = set()   # the process ids of the commands' shells
_stop = threading.Event()
_subreaper = None


@dataclass
class Outcome:
    """How a command ended, and what it wrote on each stream."""
    status: Optional[int]       # its exit status, when it exited
    signal: Optional[int]       # the signal that ended it, when one did
    stdout: bytes
    stderr: bytes
    unfinished: str = ""        # why it was stopped: its time or its output ran out

    @property
    def ended(self) -> bool:
        """Whether it ended as a program does, with an exit status."""
        return self.status is not None and not self.unfinished


def become_subreaper() -> bool:
    """Makes this process the one that orphans of its commands come to
    (Linux only); whether it is."""
    global _subreaper
    if _subreaper is None:
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            _subreaper = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
        except (OSError, AttributeError):
            _subreaper = False
    return _subreaper


def run_shell(command: str, cwd: Path, env: Dict[str, str], deadline: float,
              limit: int = OUTPUT_LIMIT) -> Outcome:
    """Runs `command` with sh in `cwd`, no input, until `deadline` (a
    time.monotonic() value); at most `limit` bytes of output are kept."""
    become_subreaper()
    with _lock:
        if _stop.is_set():
            raise KeyboardInterrupt
        process = subprocess.Popen(["sh", "-c", command], cwd=str(cwd), env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        _running.add(process.pid)
    try:
        stdout, stderr, unfinished = read_until_closed(process, deadline, limit)
        if not unfinished:
            unfinished = wait_until(process, deadline)
    finally:
        end_group(process)
        with _lock:
            _running.discard(process.pid)
        end_orphans()
    if _stop.is_set():
        raise KeyboardInterrupt
    code = process.returncode
    return Outcome(status=code if code is not None and code >= 0 else None,
                   signal=-code if code is not None and code < 0 else None,
                   stdout=stdout, stderr=stderr, unfinished=unfinished)


def read_until_closed(process: subprocess.Popen, deadline: float, limit: int):
    """Both streams, read until they close; and why reading stopped early."""
    streams = {process.stdout.fileno(): bytearray(), process.stderr.fileno(): bytearray()}
    order = list(streams)

    def read(why=""):
        return bytes(streams[order[0]]), bytes(streams[order[1]]), why

    with selectors.DefaultSelector() as selector:
        for fd in streams:
            selector.register(fd, selectors.EVENT_READ)
        while selector.get_map():
            left = deadline - time.monotonic()
            if _stop.is_set():
                return read("the check was stopped")
            if left <= 0:
                return read("it did not end in the time allowed: what it started kept its "
                            "output open" if process.poll() is not None else
                            "it did not end in the time allowed")
            for key, _ in selector.select(timeout=min(left, POLL)):
                data = os.read(key.fd, 65536)
                if not data:
                    selector.unregister(key.fd)
                    continue
                streams[key.fd] += data
                if sum(len(s) for s in streams.values()) > limit:
                    return read(f"it wrote more than {describe_size(limit)}, the most a "
                                "check reads")
    return read()


def wait_until(process: subprocess.Popen, deadline: float) -> str:
    """Waits for the command to end; why it did not, when it did not."""
    while process.poll() is None:
        if _stop.is_set():
            return "the check was stopped"
        left = deadline - time.monotonic()
        if left <= 0:
            return "it did not end in the time allowed"
        try:
            process.wait(timeout=min(left, POLL))
        except subprocess.TimeoutExpired:
            pass
    return ""


def end_group(process: subprocess.Popen):
    """Ends every process left in the command's group, and the command."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    process.wait()
    process.stdout.close()
    process.stderr.close()


def end_orphans():
    """Ends the processes that a command started and that left its group,
    once they have come to this process: its children that are no command's
    shell and stand in a group other than its own."""
    if not _subreaper:
        return
    own_group = os.getpgrp()
    for pid, group in children():
        with _lock:
            if pid in _running:
                continue
        if group != own_group:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError, PermissionError):
                pass


def children():
    """This process's children, with their process groups, read from /proc."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append((int(entry), int(fields[2])))
    return found


def stop_all():
    """Stops every command running now, and any started later, so that a
    check told to stop ends at once and leaves nothing running."""
    _stop.set()
    with _lock:
        for pid in list(_running):
            try:
                os.killpg(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def stop_on_signals():
    """Turns a request to stop (SIGTERM, SIGHUP) into KeyboardInterrupt,
    as Ctrl-C is, so that the check cleans up as it goes."""
    def interrupt(number, frame):
        raise KeyboardInterrupt
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupt)


def run_command_line(main, name: str):
    """Runs a tool's main() as its command line: a request to stop ends it
    as Ctrl-C does, cleaning up, with one line and status 130."""
    stop_on_signals()
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print(f"{name}: stopped")
        sys.exit(130)


def describe_size(size: int) -> str:
    if size % MIB == 0:
        return f"{size // MIB} MiB"
    return f"{size} bytes"
