"""What the tools' tests share: where things are, and a way to run a tool's
command line in-process and see its status and what it printed."""

import contextlib
import io
import os
import time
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
    """Whether the process `pid` still runs; a zombie has ended."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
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
