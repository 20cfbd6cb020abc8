#!/usr/bin/env python3
"""A class's hand-ins, checked in one command: python3 tools/check_class.py FOLDER."""

from lessonlib.class_check import main
from lessonlib.process import run_command_line

if __name__ == "__main__":
    run_command_line(main, "check_class.py")
