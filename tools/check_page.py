#!/usr/bin/env python3
"""The page checks that ctest runs: python3 tools/check_page.py COMMAND PAGE ..."""

# Until run_command_line takes over, Ctrl-C ends the command quietly. The
# signal module's C half imports nothing, so this comes before any import.
import _signal
_signal.signal(_signal.SIGINT, _signal.SIG_DFL)
from lessonlib.page_check import main  # noqa: E402
from lessonlib.process import run_command_line  # noqa: E402

if __name__ == "__main__":
    run_command_line(main, "check_page.py")
