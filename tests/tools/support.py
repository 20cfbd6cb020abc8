"""What the tools' tests share: where things are, and a way to run a tool's
command line in-process and see its status and what it printed."""

import contextlib
import io
import os
import select
import tempfile
import time
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
CASES = TOP / "tests" / "page_cases"
ANSWERS = TOP / "tests" / "answers"
HAND_INS = TOP / "tests" / "hand-ins"
FAKE_COMPILER = CASES / "fake-compiler"
# The compiler the build was configured with, as ctest hands it on.
COMPILER = os.environ.get("CXX") or "g++"


def run_main(main, *argv):
    """The status and the printed text of main(argv)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        status = main([str(arg) for arg in argv])
    return status, out.getvalue()


def is_running(pid):
    """Whether the process `pid` still runs; a zombie has ended. A process
    that is reaped between the open and the read (ProcessLookupError) has
    ended too."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def still_running(pid, seconds=5):
    """Whether the process `pid` still runs after waiting up to `seconds`
    for it to end, as a process sent a signal ends soon after."""
    deadline = time.monotonic() + seconds
    while is_running(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    return is_running(pid)


@contextlib.contextmanager
def working_directory(path):
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)


class FifoCase(unittest.TestCase):
    """A FIFO of its own, self.fifo, that a program writes a line to when it
    is ready: the test waits on that line, not on a clock."""

    def setUp(self):
        made = tempfile.TemporaryDirectory()
        self.addCleanup(made.cleanup)
        self.fifo = Path(made.name) / "ready"
        os.mkfifo(self.fifo)
        # Opened for reading and writing, it never blocks, and never ends.
        self.ready = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, self.ready)

    def wait_ready(self, seconds=60) -> str:
        """The next line written to the FIFO."""
        got = b""
        deadline = time.monotonic() + seconds
        while not got.endswith(b"\n"):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "the program never said it was ready")
            if select.select([self.ready], [], [], left)[0]:
                got += os.read(self.ready, 1)
        return got.decode().strip()


def end_process(popen):
    """Ends a process a test started, if it still runs, and reaps it."""
    if popen.poll() is None:
        popen.kill()
    popen.communicate()
