#!/usr/bin/env python3
"""The page checks that ctest runs: python3 tools/check_page.py COMMAND PAGE ..."""

from lessonlib.page_check import main
from lessonlib.process import run_command_line

if __name__ == "__main__":
    run_command_line(main, "check_page.py")
