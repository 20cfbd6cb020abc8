#!/usr/bin/env python3
"""A lab machine checked for the lesson, step by step: python3 tools/check_lab.py."""

from lessonlib.lab import main
from lessonlib.process import run_command_line

if __name__ == "__main__":
    run_command_line(main, "check_lab.py")
