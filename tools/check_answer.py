#!/usr/bin/env python3
"""The exercises' answer check: python3 tools/check_answer.py NAME [FILE]."""

from lessonlib.answer import main
from lessonlib.process import run_command_line

if __name__ == "__main__":
    run_command_line(main, "check_answer.py")
