"""Checks a learner's answer to an exercise against its model answer.

    python3 tools/check_answer.py NAME [FILE]

NAME is the name the exercise gives; FILE is the program to check, main.cpp
at the top of the checkout when none is given. The program is built and run
with the exercise's command, with the compiler named in CXX or else g++, in
a new folder of its own, and passes when what it prints, and the checker's
verdict, are the model answer's. The exercise's starting program, and the
original main.cpp, unchanged but for spaces and comments, do not pass.

The original main.cpp is main.cpp.orig (as the lesson has the learner keep
it); else, in a checkout that is a git repository of its own, main.cpp as
the repository it was cloned from has it, or as its last commit has it;
else main.cpp itself, when FILE is another file.

It ends with status 0 for yes, 1 for not yet, and 2 when the check could
not run, with one line that says why.
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

from .page import ANSWER_CHECK, Page, PageError, read_page
from .page_run import CheckError, Labels, case_of, changed_program, check_case, starting_program

from . import TOP, probes
LIMIT = 60
LABELS = Labels(expected="the model answer", written="your program")
YES, NOT_YET, CANNOT_RUN = 0, 1, 2


class CannotRun(Exception):
    """Why the check could not run: bad input, or a missing tool."""


@dataclass
class Verdict:
    status: int
    lines: List[str] = field(default_factory=list)


def exercises_page(top: Path) -> Page:
    path = top / "lesson" / "exercises.md"
    if not path.is_file():
        raise CannotRun(f"there is no {path}: run the check from a checkout of the lesson")
    return read_page(Path(shown_path(path)))


def offered_names(page: Page) -> Dict[str, int]:
    """The names that the page offers to check under a numbered exercise,
    each with that number, in page order."""
    offered = {}
    for line, name in page.offers():
        number = exercise_number(page, line)
        if number and name in page.answer_names() and name not in offered:
            offered[name] = number
    return offered


def exercise_number(page: Page, line: int) -> int:
    """The number of the exercise whose heading stands last above `line`."""
    number = 0
    for heading in page.headings:
        if heading.line > line:
            break
        match = re.match(r"(\d+)\. ", heading.text)
        if match:
            number = int(match.group(1))
    return number


def read_attempt(path: Path) -> str:
    """The learner's program, or why it can't be checked."""
    if not path.exists():
        raise CannotRun(f"there is no file {path} to check")
    if path.is_dir():
        raise CannotRun(f"{path} is a folder: give the file of your program")
    if not path.is_file():
        raise CannotRun(f"{path} is not a regular file: give the .cpp file of your program")
    data = path.read_bytes()
    if not data.strip():
        raise CannotRun(f"{path} is empty: write your program in it, then check again")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is None or "\0" in text:
        raise CannotRun(f"{path} is not a text file: give the .cpp file of your program")
    return text


def original_main(top: Path, attempt: Path, given: Optional[Path]):
    """The original main.cpp, and where it came from when that was git."""
    if given:
        return read_original(given), ""
    kept = top / "main.cpp.orig"
    if kept.is_file():
        return read_original(kept), ""
    from_git = main_from_git(top)
    if from_git:
        return from_git
    if attempt.resolve() != (top / "main.cpp").resolve() and (top / "main.cpp").is_file():
        return read_original(top / "main.cpp"), ""
    raise CannotRun("the check needs the original main.cpp, and found no main.cpp.orig "
                    "and no git checkout to take it from: keep a copy as the lesson's "
                    "Before you start says, then check again")


def read_original(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise CannotRun(f"{path}, the original main.cpp, is not a text file: put the "
                        "lesson's main.cpp back there, then check again")


def main_from_git(top: Path):
    """main.cpp as origin/HEAD, or else HEAD, has it, in a checkout that is a
    git repository of its own; None elsewhere."""
    if shutil.which("git") is None:
        return None
    found = subprocess.run(["git", "-C", str(top), "rev-parse", "--show-toplevel"],
                           capture_output=True, text=True)
    if found.returncode != 0 or Path(found.stdout.strip()).resolve() != top.resolve():
        return None
    for commit in ("origin/HEAD", "HEAD"):
        shown = subprocess.run(["git", "-C", str(top), "show", f"{commit}:main.cpp"],
                               capture_output=True, text=True)
        if shown.returncode == 0:
            return shown.stdout, commit
    return None


def compiler_words(value: Optional[str]) -> List[str]:
    """The compiler's command, CXX split into words as a shell would, or g++."""
    try:
        words = shlex.split(value) if value else ["g++"]
    except ValueError as error:
        raise CannotRun(f"CXX is '{value}', which can't be read as words ({error})")
    if not words:
        words = ["g++"]
    if shutil.which(words[0]) is None:
        raise CannotRun(f"there is no compiler '{words[0]}' here: install g++, or name "
                        "yours in CXX (CXX=clang++ " + ANSWER_CHECK + " ...)")
    return words


def bare(program: str) -> str:
    """The program without spaces, line ends and // comments, which change
    nothing that it does."""
    return re.sub(r"\s+", "", re.sub(r"//[^\n]*", "", program))


def shown_path(path: Path) -> str:
    """A path as the learner would type it: from the current folder when it
    is inside it."""
    relative = os.path.relpath(path)
    return str(path) if relative.startswith("..") else relative


def check_attempt(name: str, attempt: Path, top: Path = TOP, compiler: List[str] = None,
                  original: Optional[Path] = None, limit: float = LIMIT) -> Verdict:
    """The verdict on `attempt` as an answer to the exercise `name`."""
    started = time.monotonic()
    page = exercises_page(top)
    offered = offered_names(page)
    if name not in page.answer_names():
        raise CannotRun(f"lesson/exercises.md has no exercise named '{name}'; the names: "
                        + ", ".join(offered))
    if name not in offered:
        raise CannotRun(f"'{name}' is not one of the exercises the check takes; the "
                        "names: " + ", ".join(offered))
    program = read_attempt(attempt)
    compiler = compiler or compiler_words(os.environ.get("CXX"))
    main, from_git = original_main(top, attempt, original)
    shown = shown_path(attempt)
    lines = [f"Checking {shown} against the model answer '{name}', with "
             + " ".join(compiler)]
    start = starting_program(page, name, main)
    if bare(program) == bare(start):
        reason = (f"{shown} is the program that '{name}' starts from, unchanged but for "
                  "spaces and comments: make your change first, then check it")
    elif bare(program) == bare(main):
        reason = (f"{shown} is the original main.cpp, unchanged but for spaces and "
                  f"comments: start from the program that '{name}' gives, and make "
                  "your change")
    else:
        reason = ""
    if reason:
        if from_git:
            reason += (f" (the original main.cpp was taken from git, as {from_git} has it: "
                       "if you have committed your answer there, keep the original as "
                       "main.cpp.orig, and check again)")
        return Verdict(NOT_YET, lines + [reason, not_yet(shown, name)])
    changed_program(page, name, main)  # the model answer's own program must be sound
    case = case_of(page, name)
    problems = check_case(case, program, compiler, limit, labels=LABELS, started=started)
    if problems:
        return Verdict(NOT_YET, lines + problems + [not_yet(shown, name)])
    found = probes.probe(name, program, compiler, started + limit, shown)
    if found:
        return Verdict(NOT_YET, lines + probes.describe_all(found) + [not_yet(shown, name)])
    return Verdict(YES, lines + [probes.yes_line(name, shown)])


def not_yet(shown: str, name: str) -> str:
    return f"Not yet: {shown} does not pass the check of '{name}'; the lines above say why."


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        raise CannotRun(message)


def parser() -> argparse.ArgumentParser:
    top = OneLineParser(prog="check_answer.py", add_help=True,
                        description="Checks your answer to an exercise against its "
                        "model answer.")
    top.add_argument("name", nargs="?", help="the name that the exercise gives")
    top.add_argument("file", nargs="?", type=Path, help="the program (default main.cpp)")
    top.add_argument("--lesson", type=Path, default=TOP, help=argparse.SUPPRESS)
    top.add_argument("--original", type=Path, help=argparse.SUPPRESS)
    top.add_argument("--limit", type=float, default=LIMIT, help=argparse.SUPPRESS)
    return top


def main(argv=None) -> int:
    try:
        args = parser().parse_args(argv)
        top = args.lesson.resolve()
        if not args.name:
            names = ", ".join(offered_names(exercises_page(top)))
            raise CannotRun(f"give the exercise's name, as in '{ANSWER_CHECK} NAME [FILE]'; "
                            f"the names: {names}")
        attempt = args.file if args.file else top / "main.cpp"
        verdict = check_attempt(args.name, attempt, top, original=args.original,
                                limit=args.limit)
    except CannotRun as why:
        print(f"check_answer.py: {why}")
        return CANNOT_RUN
    except (CheckError, PageError, OSError, UnicodeDecodeError) as error:
        print(f"check_answer.py: the check could not run: {error}")
        return CANNOT_RUN
    except Exception as error:  # a fault of the check itself, not of the answer
        print(f"check_answer.py: the check could not run, through a fault of its own "
              f"({type(error).__name__}: {error}); please report it")
        return CANNOT_RUN
    print("\n".join(verdict.lines))
    return verdict.status
