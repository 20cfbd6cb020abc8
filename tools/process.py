"""Runs a shell command as the checks run one: in a process group of its
own, its output read through pipes up to a size, until a deadline.

What the command and every process it starts write is read until both
pipes close, or the deadline passes, or the output grows past the limit.
Then the whole process group is ended, so that nothing the command
started is left running.
"""

from __future__ import annotations

import os
import selectors
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional

MIB = 1024 * 1024
OUTPUT_LIMIT = MIB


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


def run_shell(command: str, cwd: Path, env: Dict[str, str], deadline: float,
              limit: int = OUTPUT_LIMIT) -> Outcome:
    """Runs `command` with sh in `cwd`, no input, until `deadline` (a
    time.monotonic() value); at most `limit` bytes of output are kept."""
    process = subprocess.Popen(["sh", "-c", command], cwd=str(cwd), env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        stdout, stderr, unfinished = read_until_closed(process, deadline, limit)
        if not unfinished:
            try:
                process.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                unfinished = "it did not end in the time allowed"
    finally:
        end_group(process)
    code = process.returncode
    return Outcome(status=code if code is not None and code >= 0 else None,
                   signal=-code if code is not None and code < 0 else None,
                   stdout=stdout, stderr=stderr, unfinished=unfinished)


def read_until_closed(process: subprocess.Popen, deadline: float, limit: int):
    """Both streams, read until they close; and why reading stopped early."""
    streams = {process.stdout.fileno(): bytearray(), process.stderr.fileno(): bytearray()}
    order = list(streams)
    with selectors.DefaultSelector() as selector:
        for fd in streams:
            selector.register(fd, selectors.EVENT_READ)
        while selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                return bytes(streams[order[0]]), bytes(streams[order[1]]), (
                    "it did not end in the time allowed: what it started kept its "
                    "output open" if process.poll() is not None else
                    "it did not end in the time allowed")
            for key, _ in selector.select(timeout=left):
                data = os.read(key.fd, 65536)
                if not data:
                    selector.unregister(key.fd)
                    continue
                streams[key.fd] += data
                if sum(len(s) for s in streams.values()) > limit:
                    return bytes(streams[order[0]]), bytes(streams[order[1]]), (
                        f"it wrote more than {describe_size(limit)}, the most a check reads")
    return bytes(streams[order[0]]), bytes(streams[order[1]]), ""


def end_group(process: subprocess.Popen):
    """Ends every process left in the command's group, and the command."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    process.wait()
    process.stdout.close()
    process.stderr.close()


def describe_size(size: int) -> str:
    if size % MIB == 0:
        return f"{size // MIB} MiB"
    return f"{size} bytes"
