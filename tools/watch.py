#!/usr/bin/env python3
"""Watch a program run, step by step: python3 tools/watch.py [FILE]."""

from lessonlib.watch import main
from lessonlib.process import run_command_line

if __name__ == "__main__":
    run_command_line(main, "watch.py")
