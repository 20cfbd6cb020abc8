"""The lesson's tools: the one reader of its pages, the checks that run
their programs, and the answer, class and lab checks that the commands at
the top of tools/ start."""

from pathlib import Path

# The top of the checkout: the README, main.cpp and lesson/ are here.
TOP = Path(__file__).resolve().parents[2]
