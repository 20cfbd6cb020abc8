"""Runs a shell command as the checks run one: in a process group of its
own, its output read through pipes up to a size, until a deadline.

Each check runs its commands through a Runner of its own. What a command
and every process it starts write is read until both pipes close, or the
deadline passes, or the output grows past the limit; then everything the
command started is ended, and nothing else.

Every command runs under a keeper (keeper.py), a small process forked from
the check's, that starts it in a new session, and that, on Linux, is a
subreaper: a process that leaves the command's group (with setsid) and
loses its parent comes to that keeper, not to the check. Whatever comes
to a keeper is so its command's alone, and the keeper ends it with the
group, again and again until nothing is left, whatever other checks run
beside it in the same process (`check_class.py --jobs`). The keeper also
ends everything when the check is killed (its pipe closes) or stopped with
SIGSTOP (the deadline passes), which the check itself can't do.

The checking process is a subreaper too, as a last resort: what a keeper
hands on because the command killed its keeper is ended by the runner
whose mark (RUN_MARK in its environment) it carries, and whatever is left
when the command line ends is ended then.
"""

from __future__ import annotations

import contextlib
import ctypes
import fcntl
import gc
import os
import selectors
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Set, Tuple

from . import keeper
from .problems import Fault, Problem, RULES, rule

MIB = 1024 * 1024
OUTPUT_LIMIT = MIB
# The variable that marks each command's processes with its runner's token.
RUN_MARK = "LESSONLIB_RUN"
# How long the keeper gets to end what a command left, after the deadline.
KEEPER_GRACE = 5.0
PR_SET_CHILD_SUBREAPER = 36
PR_SET_NAME = 15
# The requests to stop (Ctrl-C, SIGTERM, SIGHUP): the keeper's, and the check's.
SIGNALS_TO_STOP = keeper.STOPS

TIMED_OUT = rule("process-timed-out", "it did not end in the time allowed")
OUTPUT_KEPT_OPEN = rule("process-output-kept-open",
                        "it did not end in the time allowed: what it started kept its "
                        "output open")
TOO_MUCH_OUTPUT = rule("process-too-much-output", "it wrote more than the most a check reads")
STOPPED = rule("process-stopped", "the check was stopped")
KEEPER_LOST = rule("process-keeper-lost",
                   "the process that watched over the command was ended before it")
CANNOT_START = rule("process-cannot-start", "the command could not be started")
WRITE_FAILED = rule("process-output-unwritable", "the check could not write its output")

# Every runner that may be running commands now, so that a request to stop
# the whole check reaches them all; and whether one came.
_runners: Set["Runner"] = set()
_runners_lock = threading.Lock()
_stopping = threading.Event()
_subreaper: Optional[bool] = None
# The process that _subreaper is of: a child forked from it is no subreaper.
_subreaper_pid: Optional[int] = None
# Held while a keeper is forked (fork_without_collecting).
_fork_lock = threading.Lock()


@dataclass
class Outcome:
    """How a command ended, and what it wrote on each stream."""
    status: Optional[int]       # its exit status, when it exited
    signal: Optional[int]       # the signal that ended it, when one did
    stdout: bytes
    stderr: bytes
    cut: Optional[Problem] = None   # why it was stopped: its time or its output ran out

    @property
    def ended(self) -> bool:
        """Whether it ended as a program does, with an exit status."""
        return self.status is not None and self.cut is None

    @property
    def unfinished(self) -> str:
        """Why it was stopped, as a sentence; '' when it ended by itself."""
        if self.cut is None:
            return ""
        if self.cut.rule == TOO_MUCH_OUTPUT:
            return f"it wrote more than {self.cut.detail}, the most a check reads"
        text = RULES[self.cut.rule]
        return f"{text} ({self.cut.detail})" if self.cut.detail else text


@dataclass
class Command:
    """One command running under its keeper."""
    keeper: "Forked"
    status: int                 # the pipe the keeper writes its notes on
    group: Optional[int] = None  # the command's process group, once started
    code: Optional[int] = None   # its Popen-style return code, once ended
    lost: bool = False           # the keeper's notes ended before the command did
    failure: str = ""            # why the keeper could not try to start it
    notes: bytes = b""


def become_subreaper() -> bool:
    """Makes this process the one that orphans of its keepers come to
    (Linux only); whether it is."""
    global _subreaper, _subreaper_pid
    if _subreaper is None or _subreaper_pid != os.getpid():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            _subreaper = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
        except (OSError, AttributeError):
            _subreaper = False
        _subreaper_pid = os.getpid()
    return _subreaper


class Forked:
    """A process forked from this one, as this one sees it: what of Popen
    the tools use, with the ends of its pipes (file descriptors) that this
    process keeps, where it has them."""

    def __init__(self, pid: int, name: str, stdin: int = -1, stdout: int = -1,
                 stderr: int = -1):
        self.pid, self.name = pid, name
        self.stdin, self.stdout, self.stderr = stdin, stdout, stderr
        self.returncode: Optional[int] = None

    def poll(self) -> Optional[int]:
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:   # reaped by another: ended, how is not known
                pid, status = self.pid, 255 << 8
            if pid:
                self.returncode = (-os.WTERMSIG(status) if os.WIFSIGNALED(status)
                                   else os.WEXITSTATUS(status))
        return self.returncode

    def wait(self, timeout: Optional[float] = None) -> int:
        """Its return code, once it has ended; after `timeout` seconds,
        subprocess.TimeoutExpired. It looks again soon, then less often."""
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = 0.0005
        while self.poll() is None:
            if deadline is not None and time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired([self.name], timeout)
            time.sleep(pause)
            pause = min(pause * 2, 0.02)
        return self.returncode

    def send_signal(self, number: int):
        if self.returncode is None:
            try:
                os.kill(self.pid, number)
            except ProcessLookupError:
                pass

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def kill(self):
        self.send_signal(signal.SIGKILL)


def start_keeper(argv: Sequence[str], cwd: Path, env: Dict[str, str],
                 deadline: float) -> Command:
    """Forks a keeper (keeper.py) that runs `argv` in `cwd` with `env` until
    `deadline`: a process of its own, as a new one would be, with nothing of
    this one open but its three pipes and the one it writes its notes on."""
    pipes = [os.pipe() for _ in range(4)]   # its input, output, error, notes
    theirs = [pipes[0][0], pipes[1][1], pipes[2][1], pipes[3][1]]
    ours = [pipes[0][1], pipes[1][0], pipes[2][0], pipes[3][0]]
    running = None
    try:
        with stops_held():
            try:
                pid = fork_without_collecting()
            except BaseException:   # a keeper forked all the same sees its input close
                close_files(theirs + ours)
                raise
            if pid == 0:
                run_keeper(theirs, cwd, env, deadline, list(argv))
            close_files(theirs)
            stdin, stdout, stderr, notes = ours
            running = Command(Forked(pid, "keeper", stdin, stdout, stderr), notes)
    except BaseException:       # a stop that waited, before the runner knows of this keeper
        if running:
            end_keeper(running)
        raise
    return running


@contextlib.contextmanager
def stops_held():
    """Holds back the requests to stop while a process is forked and made
    known: one that comes meanwhile waits for the end of the with, here, and
    in the fork until it has set its own handling and put back the mask this
    gives."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS_TO_STOP)
    try:
        yield mask
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def fork_without_collecting() -> int:
    """os.fork, with the garbage collector off in the child from its first
    moment: the hooks Python runs in the child as it forks (threading's)
    would otherwise collect there, and run the finalizers of this process's
    objects in the child. The lock keeps threads that fork at once from
    leaving the collector off."""
    with _fork_lock:
        enabled = gc.isenabled()
        gc.disable()
        pid = -1
        try:
            pid = os.fork()
        finally:
            if enabled and pid != 0:
                gc.enable()
    return pid


def renew_fork_lock():
    """In a child: a lock of its own, free, whatever thread of the parent
    held the parent's as it forked."""
    global _fork_lock
    _fork_lock = threading.Lock()


os.register_at_fork(after_in_child=renew_fork_lock)


def end_keeper(running: Command):
    """Has the keeper end everything the command started, and waits for it;
    then closes this process's ends of its pipes."""
    try:
        os.close(running.keeper.stdin)
    except OSError:
        pass
    try:
        running.keeper.wait(timeout=KEEPER_GRACE)
    except subprocess.TimeoutExpired:
        running.keeper.kill()         # stopped or stuck: what it had comes here
        running.keeper.wait()
    close_files([running.keeper.stdout, running.keeper.stderr, running.status])


def close_files(files: List[int]):
    for fd in files:
        os.close(fd)


def run_keeper(files: List[int], cwd: Path, env: Dict[str, str], deadline: float,
               argv: List[str]):
    """In the forked keeper: its input, output, error and notes as files 0
    to 3, nothing else of this process's open, and then keeper.keep. It
    never returns."""
    code = 127
    try:                        # the collector is off here (fork_without_collecting)
        moved = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in files]
        for number, fd in enumerate(moved):
            os.dup2(fd, number)
        close_inherited(above=len(moved) - 1)
        name_process(b"keeper")
        os.chdir(cwd)
        os.environ.clear()
        os.environ.update(env)
        become_subreaper()
        code = keeper.keep(3, deadline, argv)
    except BaseException as error:      # a folder gone, say: the command never starts
        keeper.note(3, f"unstarted {error}")
    finally:
        os._exit(code)


def close_inherited(above: int = 2):
    """Closes every file of this process numbered past `above`: in a fork,
    what it took of its parent's, as a new program would not have it."""
    try:
        found = [int(name) for name in os.listdir("/proc/self/fd")]
    except OSError:
        os.closerange(above + 1, 4096)
        return
    for number in found:
        if number > above:
            try:
                os.close(number)
            except OSError:
                pass


def name_process(name: bytes):
    """Gives this process the name that ps and /proc/PID/comm show (Linux
    only; elsewhere nothing)."""
    try:
        ctypes.CDLL(None).prctl(PR_SET_NAME, ctypes.c_char_p(name), 0, 0, 0)
    except (OSError, AttributeError):
        pass


class Runner:
    """Runs one check's commands and owns every process they start: it ends
    them all, and never another runner's."""

    def __init__(self):
        self.token = os.urandom(8).hex()
        self.stopped = threading.Event()
        self._lock = threading.Lock()
        self._commands: List[Command] = []

    def __enter__(self) -> "Runner":
        return self

    def __exit__(self, *exc):
        pass

    def environment(self, env: Dict[str, str]) -> Dict[str, str]:
        """`env`, marked as this runner's."""
        return dict(env, **{RUN_MARK: self.token})

    def run(self, command: str, cwd: Path, env: Dict[str, str], deadline: float,
            limit: int = OUTPUT_LIMIT) -> Outcome:
        """Runs `command` with sh in `cwd`, no input, until `deadline` (a
        time.monotonic() value); at most `limit` bytes of output are kept."""
        return self.run_words(["sh", "-c", command], cwd, env, deadline, limit)

    def run_words(self, argv: Sequence[str], cwd: Path, env: Dict[str, str],
                  deadline: float, limit: int = OUTPUT_LIMIT) -> Outcome:
        """Runs the program `argv` as `run` runs a shell command."""
        become_subreaper()
        running = self.start(argv, cwd, env, deadline)
        try:
            stdout, stderr, cut = read_until_closed(running, deadline, limit, self.stopped)
            if cut is None:
                cut = wait_until(running, deadline, self.stopped)
        finally:
            self.end(running)
        if self.stopped.is_set():
            raise KeyboardInterrupt
        if running.failure:
            raise Fault(Problem("", CANNOT_START, running.failure))
        code = running.code
        return Outcome(status=code if code is not None and code >= 0 else None,
                       signal=-code if code is not None and code < 0 else None,
                       stdout=stdout, stderr=stderr, cut=cut)

    def start(self, argv: Sequence[str], cwd: Path, env: Dict[str, str],
              deadline: float) -> Command:
        with self._lock:
            if self.stopped.is_set() or _stopping.is_set():
                raise KeyboardInterrupt
            try:
                running = start_keeper(argv, cwd, self.environment(env), deadline)
            except OSError as error:
                raise Fault(Problem("", CANNOT_START, str(error)))
            self._commands.append(running)
            with _runners_lock:
                _runners.add(self)
            return running

    def end(self, running: Command):
        """Has the keeper end everything the command started, and waits for
        it; a stop that comes meanwhile does not cut this short."""
        end_keeper(running)
        with self._lock:
            self._commands.remove(running)
            idle = not self._commands
        if idle:
            with _runners_lock:
                _runners.discard(self)
        if running.keeper.returncode != 0:
            # Killed, by the command or by this check: what it had has come here.
            kill_group(running.group)
            self.end_orphans()

    def stop(self):
        """Ends every command of this runner now, and any started later."""
        self.stopped.set()
        for running in list(self._commands):
            kill_group(running.group)
            try:
                running.keeper.send_signal(signal.SIGTERM)
            except OSError:
                pass

    def end_orphans(self):
        """Ends the processes that came to this process from a keeper that
        was killed, and that carry this runner's mark, until none is left."""
        if not become_subreaper():
            return
        mark = f"\0{RUN_MARK}={self.token}\0".encode()
        while True:
            keepers = {running.keeper.pid for running in self._commands}
            found = [pid for pid in children()
                     if pid not in keepers and mark in environment_of(pid)]
            for pid in found:
                end_child(pid)
            if not found:
                return


def kill_group(group: Optional[int]):
    if group:
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass


def end_child(pid: int):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except OSError:
        pass


def read_notes(running: Command):
    """Reads what the keeper has written: the command's group, its end."""
    data = os.read(running.status, 4096)
    if not data:
        running.lost = running.code is None
        return False
    running.notes += data
    *lines, running.notes = running.notes.split(b"\n")
    for line in lines:
        what, _, value = line.decode().partition(" ")
        if what == "started":
            running.group = int(value)
        elif what == "ended":
            running.code = int(value)
        elif what == "failed":          # the keeper could not start the program
            running.code = 127
        elif what == "unstarted":       # nor get as far as trying
            running.code, running.failure = 127, value
    return True


def read_until_closed(running: Command, deadline: float, limit: int,
                      stopped: threading.Event):
    """Both streams, read until they close; and why reading stopped early."""
    keeper = running.keeper
    streams = {keeper.stdout: bytearray(), keeper.stderr: bytearray()}
    order = list(streams)

    def collected(cut: Optional[Problem] = None):
        return bytes(streams[order[0]]), bytes(streams[order[1]]), cut

    with selectors.DefaultSelector() as selector:
        for fd in streams:
            selector.register(fd, selectors.EVENT_READ)
        selector.register(running.status, selectors.EVENT_READ)
        while any(fd in selector.get_map() for fd in streams):
            left = deadline - time.monotonic()
            if stopped.is_set() or _stopping.is_set():
                return collected(Problem("", STOPPED))
            if left <= 0:
                return collected(Problem("", OUTPUT_KEPT_OPEN if running.code is not None
                                         else TIMED_OUT))
            for key, _ in selector.select(timeout=left):
                if key.fd == running.status:
                    if not read_notes(running):
                        selector.unregister(key.fd)
                    continue
                data = os.read(key.fd, 65536)
                if not data:
                    selector.unregister(key.fd)
                    continue
                streams[key.fd] += data
                if sum(len(s) for s in streams.values()) > limit:
                    return collected(Problem("", TOO_MUCH_OUTPUT, describe_size(limit)))
    return collected()


def wait_until(running: Command, deadline: float,
               stopped: threading.Event) -> Optional[Problem]:
    """Waits for the keeper's note that the command has ended; why it did
    not, when it did not."""
    with selectors.DefaultSelector() as selector:
        selector.register(running.status, selectors.EVENT_READ)
        while running.code is None:
            if stopped.is_set() or _stopping.is_set():
                return Problem("", STOPPED)
            if running.lost:
                return Problem("", KEEPER_LOST)
            left = deadline - time.monotonic()
            if left <= 0:
                return Problem("", TIMED_OUT)
            if selector.select(timeout=left):
                read_notes(running)
    return None


def children_of(parent: int) -> List[Tuple[int, int]]:
    """The children of the process `parent`, each with its process group,
    read from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            found.append((int(entry), int(fields[2])))
    return found


def children() -> List[int]:
    """This process's children."""
    return [pid for pid, _ in children_of(os.getpid())]


def environment_of(pid: int) -> bytes:
    """The environment the process `pid` started with; b'' when it can't be
    read (a zombie's, or another user's)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return b"\0" + environ.read() + b"\0"
    except OSError:
        return b""


def run_shell(command: str, cwd: Path, env: Dict[str, str], deadline: float,
              limit: int = OUTPUT_LIMIT) -> Outcome:
    """Runs one command through a runner of its own (see Runner.run)."""
    with Runner() as runner:
        return runner.run(command, cwd, env, deadline, limit)


def stop_all():
    """Stops every command running now, and any started later, so that a
    check told to stop ends at once and leaves nothing running. It takes no
    lock, as a signal handler may call it."""
    _stopping.set()
    for runner in list(_runners):
        runner.stop()


def end_all(seconds: float = KEEPER_GRACE):
    """Stops everything, waits up to `seconds` for the keepers to end what
    their commands left, then ends whatever has come to this process."""
    stop_all()
    deadline = time.monotonic() + seconds
    for runner in list(_runners):
        for running in list(runner._commands):
            try:
                running.keeper.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                running.keeper.kill()
    if become_subreaper():
        own_group = os.getpgrp()
        for _ in range(1000):
            found = [pid for pid in children() if group_of(pid) != own_group]
            for pid in found:
                end_child(pid)
            if not found:
                break


def group_of(pid: int) -> Optional[int]:
    try:
        return os.getpgid(pid)
    except OSError:
        return None


def stop_on_signals():
    """Turns the first request to stop (SIGINT, SIGTERM, SIGHUP) into
    KeyboardInterrupt, after stopping every command; later ones, while the
    check cleans up, are noted and do nothing."""
    def interrupt(number, frame):
        if _stopping.is_set():
            return
        stop_all()
        raise KeyboardInterrupt
    for number in SIGNALS_TO_STOP:
        signal.signal(number, interrupt)


class WatchedOutput:
    """Standard output, noting whether a write to it ever failed, even one
    whose error something else (argparse's help) swallowed."""

    def __init__(self, stream):
        self.stream = stream
        self.failure: Optional[OSError] = None

    def write(self, text):
        try:
            return self.stream.write(text)
        except OSError as error:
            self.failure = error
            raise

    def flush(self):
        try:
            self.stream.flush()
        except OSError as error:
            self.failure = error
            raise

    def __getattr__(self, name):
        return getattr(self.stream, name)


def run_command_line(main, name: str):
    """Runs a tool's main() as its command line: a request to stop ends it
    as Ctrl-C does, cleaning up, with one line and status 130; standard
    output that can't be written (a full disk, a closed pipe) gives one line
    on standard error and status 2. Neither gives a traceback. The commands
    at the top of tools/ let SIGINT end them quietly until they get here."""
    stop_on_signals()
    output = sys.stdout = WatchedOutput(sys.stdout)
    status = 2
    try:
        status = main()
        output.flush()
    except SystemExit as leaving:
        status = leaving.code
    except KeyboardInterrupt:
        status = 130
        end_all()
        write_line(f"{name}: stopped", sys.stdout)
    except OSError:
        if output.failure is None:
            raise
    finally:
        for number in SIGNALS_TO_STOP:
            signal.signal(number, signal.SIG_IGN)
        end_all(0)
    try:
        output.flush()
    except OSError:
        pass
    if output.failure is not None:
        error = output.failure
        write_line(f"{name}: {RULES[WRITE_FAILED]}: {error.strerror or error}", sys.stderr)
        status = status or 2
    sys.exit(status)


def write_line(line: str, stream):
    """Writes one line, or, when that fails too, sends standard output
    nowhere so that Python's last flush does not fail with a traceback."""
    try:
        print(line, file=stream, flush=True)
    except OSError:
        pass
    try:
        sys.stdout.flush()
    except OSError:
        with open(os.devnull, "w") as nowhere:
            os.dup2(nowhere.fileno(), sys.stdout.fileno())


def describe_size(size: int) -> str:
    if size % MIB == 0:
        return f"{size // MIB} MiB"
    return f"{size} bytes"
