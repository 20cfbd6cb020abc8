"""The compiler a check builds with: CXX split into words, as a shell
would split it, with nothing in it expanded, and its program found.

Every tool that takes CXX reads it here, with `compiler_words`."""

from __future__ import annotations

import os
import shlex
import shutil
from typing import List, Optional

from .problems import Fault, Problem, rule

DEFAULT = "g++"
UNREADABLE = rule("run-compiler-unreadable", "CXX can't be read as words")
MISSING = rule("run-compiler-missing",
               "there is no such compiler here: install g++, or name yours in CXX, as in "
               "CXX=clang++")


def compiler_words(value: Optional[str]) -> List[str]:
    """The compiler's command: `value` (CXX) split into words as a shell
    would, or g++ when it is empty. A program named by a path with a slash
    in it (./bin/my-g++) is made absolute, from the current folder, so that
    it is found from the check's own folder too. Raises Fault when the words
    can't be read or name no program found."""
    try:
        words = shlex.split(value) if value else []
    except ValueError as error:
        raise Fault(Problem("CXX", UNREADABLE, f"'{value}' ({error})"))
    words = words or [DEFAULT]
    program = words[0]
    if os.sep in program:
        program = os.path.abspath(program)
        found = program if os.path.isfile(program) and os.access(program, os.X_OK) else None
    else:
        found = shutil.which(program)
    if found is None:
        raise Fault(Problem("CXX", MISSING, f"'{words[0]}'"))
    return [program] + words[1:]
