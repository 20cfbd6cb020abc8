"""What the tools' tests share: where things are, and a way to run a tool's
command line in-process and see its status and what it printed."""

import contextlib
import io
import os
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


@contextlib.contextmanager
def working_directory(path):
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)
