"""Records a program's run and writes it as one page to open in a browser.

    python3 tools/watch.py [--checker] [FILE] [--out PAGE]

FILE is one C++ file, main.cpp at the top of the checkout when none is
given. It is built with the compiler named in CXX (or g++) and the flags of
the lesson's own command (with --checker, the command of the checker,
AddressSanitizer, on the mistakes page), plus -g -O0, and run under gdb
with no input; the
step-through of its run is written as one self-contained HTML page,
FILE's name with .watch.html, beside it, or PAGE; the page's path is
printed. The learner opens it from disk: nothing in it is fetched.

It ends with status 0 when the page is written (a program that crashes
gets its steps up to the crash), 1 when the program does not build (with
the compiler's errors), and 2 when it could not run, with one line that
names the mend.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import List

from . import TOP
from .answer import OneLineParser
from .compiler import compiler_words
from .page import read_page
from .page_run import split_build
from .problems import Fault, Problem, describe, rule
from .trace import BUILD_FAILED, LESSON_FLAGS, build_flags, record_program

sys.path.insert(0, str(TOP / "tools"))
from browser.stepthrough import standalone_page  # noqa: E402

LIMIT = 60
MAX_STEPS = 2000
WRITTEN, NO_BUILD, CANNOT_RUN = 0, 1, 2

NO_FILE = rule("watch-no-file", "there is no such file: give the path of your program, as "
               "in 'python3 tools/watch.py main.cpp'")
NOT_A_FILE = rule("watch-not-a-file", "this is not a file: give the path of your program's "
                  ".cpp file")
UNREADABLE = rule("watch-unreadable", "the file cannot be read: let yourself read it "
                  "(chmod u+r FILE) and run again")


def lesson_flags(top: Path, checker: bool) -> List[str]:
    """The flags of the README's command for main.cpp (or of the mistakes
    page's command for the checker), or the lesson's usual ones."""
    page, name = ("lesson/mistakes.md", "asan") if checker else ("README.md", "main")
    try:
        commands = read_page(top / page).blocks_of(name, "command")
        build, _ = split_build(commands[0].body.strip())
        return build_flags(build) or list(LESSON_FLAGS)
    except (IndexError, Fault, OSError, ValueError):
        return list(LESSON_FLAGS) + (["-fsanitize=address"] if checker else [])


def parser() -> argparse.ArgumentParser:
    top = OneLineParser(prog="watch.py", description="Records your program's run, step "
                        "by step, as a page to open in a browser.")
    top.add_argument("file", nargs="?", type=Path, help="the program (default main.cpp)")
    top.add_argument("--out", type=Path, help="the page to write (default FILE.watch.html)")
    top.add_argument("--checker", action="store_true",
                     help="build it under the checker, AddressSanitizer, as the mistakes do")
    top.add_argument("--lesson", type=Path, default=TOP, help=argparse.SUPPRESS)
    top.add_argument("--limit", type=float, default=LIMIT, help=argparse.SUPPRESS)
    top.add_argument("--max-steps", type=int, default=MAX_STEPS, help=argparse.SUPPRESS)
    return top


def readable_file(path: Path) -> Path:
    if not path.exists():
        raise Fault(Problem(str(path), NO_FILE))
    if not path.is_file():
        raise Fault(Problem(str(path), NOT_A_FILE))
    if not os.access(path, os.R_OK):
        raise Fault(Problem(str(path), UNREADABLE))
    return path


def page_path(source: Path, out) -> Path:
    return out if out else source.with_name(source.stem + ".watch.html")


def main(argv=None) -> int:
    try:
        args = parser().parse_args(argv)
        top = args.lesson.resolve()
        source = readable_file(args.file if args.file else top / "main.cpp")
        compiler = compiler_words(os.environ.get("CXX"))
        trace = record_program(source, compiler, args.limit, args.max_steps,
                               lesson_flags(top, args.checker), source.name)
        out = page_path(source, args.out)
        out.write_text(standalone_page(trace, f"{source.name}, step by step"),
                       encoding="utf-8")
    except Fault as fault:
        print(f"watch.py: {describe(fault.problem)}")
        return NO_BUILD if fault.problem.rule == BUILD_FAILED else CANNOT_RUN
    except OSError as error:
        print(f"watch.py: {error.filename or ''}: {error.strerror}: check the path and "
              "its permissions, and run again")
        return CANNOT_RUN
    print(f"{len(trace['steps'])} steps recorded{ended(trace)}. Open this page in a browser:")
    print(out.resolve())
    return WRITTEN


def ended(trace: dict) -> str:
    end = trace["end"]
    if end["stopped"] == "step-limit":
        return ", and the recording stopped there: it keeps that many steps at most"
    if end["stopped"] == "time-limit":
        return ", and the recording stopped there: the run took too long"
    if end["signal"]:
        return f"; the program was stopped by {end['signal']}"
    return ""
