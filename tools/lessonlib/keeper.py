"""Watches over one command of a check, in a process of its own, and ends
everything the command started when the check is done with it.

The check forks the keeper from itself (process.Runner.start), so that no
new Python has to start for each command, and calls `keep` in the fork with
the command's standard output and standard error as the keeper's own, its
standard input a pipe from the check, and STATUS_FD a pipe to it, no other
file of the check's open, and this process already a subreaper. `keep`
starts COMMAND in a session (and so a process group) of its own, with no
input and those two streams, gives its own streams away, and writes on
STATUS_FD "started PID" and, once the command has ended, "ended CODE" (its
exit status, or minus the signal that ended it).

On Linux it is a subreaper: whatever the command starts and orphans comes
to it, not to the check, so that what it ends is this command's alone,
whatever other checks run beside it. It ends the command's group, and then
every process that has come to it, again and again until none is left,
when:
- the check closes the pipe or writes to it (it is done with the command,
  or it has itself ended: a check killed with SIGKILL closes it too);
- SIGTERM, SIGINT or SIGHUP reaches it;
- DEADLINE (a time.monotonic() value, which on Linux every process
  shares) passes by GRACE seconds: the check would have ended the command
  by then, unless it has been stopped (SIGSTOP) or hangs.

It uses the standard library alone, and imports nothing of the tools.
"""

import os
import select
import signal
import time

# How long past the check's deadline the keeper waits for the check.
GRACE = 1.0
# The signals that tell it to end everything now.
STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

_ending = False


def note_stop(number, frame):
    global _ending
    _ending = True


def children():
    """This process's children, zombies too."""
    me = os.getpid()
    listed = f"/proc/{me}/task/{me}/children"
    try:
        with open(listed) as found:
            return [int(pid) for pid in found.read().split()]
    except OSError:
        pass
    found = []
    for entry in os.listdir("/proc") if os.path.isdir("/proc") else ():
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == me:
                        found.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
    return found


def end_everything(group: int):
    """Ends the command's group, then every child, until none is left: a
    child reaped has handed its own children on to this process first."""
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass
    while True:
        found = children()
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for pid in found:
            try:
                os.waitpid(pid, 0)
            except OSError:
                pass
        if not found:
            return


def note(status_fd: int, line: str):
    """Tells the check; a check that is gone (the pipe is broken) changes
    nothing of what the keeper does."""
    try:
        os.write(status_fd, f"{line}\n".encode())
    except OSError:
        pass


def code_of(status: int) -> int:
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def start(command):
    """Starts the command in a session of its own, no input, this process's
    standard output and standard error; its process id."""
    os.set_inheritable(0, False)
    try:
        return os.posix_spawnp(command[0], command, os.environ, setsid=True,
                               setsigdef=(signal.SIGPIPE, signal.SIGINT, signal.SIGTERM,
                                          signal.SIGHUP, signal.SIGCHLD),
                               file_actions=[(os.POSIX_SPAWN_OPEN, 0, os.devnull,
                                              os.O_RDONLY, 0)])
    except (AttributeError, NotImplementedError, TypeError):
        pass
    pid = os.fork()                       # where posix_spawn can't start a session
    if pid == 0:
        try:
            os.setsid()
            for number in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                           signal.SIGCHLD):
                signal.signal(number, signal.SIG_DFL)
            nothing = os.open(os.devnull, os.O_RDONLY)
            os.dup2(nothing, 0)
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    return pid


def watch(shell: int, status_fd: int, deadline: float, wakeup: int):
    """Reaps what comes, notes the command's end, until it is time to end
    everything."""
    ended = False
    while not _ending:
        left = deadline + GRACE - time.monotonic()
        if left <= 0:
            return
        try:
            ready, _, _ = select.select([0, wakeup], [], [], left)
        except InterruptedError:
            continue
        if wakeup in ready:
            os.read(wakeup, 512)
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                pid = 0
            if pid == 0:
                break
            if pid == shell and not ended:
                ended = True
                note(status_fd, f"ended {code_of(status)}")
        if 0 in ready:
            return                        # the check is done with the command, or gone


def keep(status_fd: int, deadline: float, command) -> int:
    """Starts `command`, watches over it and ends everything it started,
    as the module's docstring says; 0, or 1 when it could not start."""
    os.set_inheritable(status_fd, False)
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    signal.set_wakeup_fd(writer)
    signal.signal(signal.SIGCHLD, lambda number, frame: None)
    for number in STOPS:
        signal.signal(number, note_stop)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
    try:
        shell = start(command)
    except OSError as error:
        note(status_fd, f"failed {error}")
        return 1
    nowhere = os.open(os.devnull, os.O_WRONLY)
    os.dup2(nowhere, 1)
    os.dup2(nowhere, 2)
    os.close(nowhere)
    try:
        note(status_fd, f"started {shell}")
        watch(shell, status_fd, deadline, reader)
    finally:
        for number in STOPS:
            signal.signal(number, signal.SIG_IGN)
        end_everything(shell)
    return 0
