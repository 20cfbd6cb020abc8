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
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Union

from . import checkout
from .compiler import compiler_words
from .page import ANSWER_CHECK, Page, read_page
from .page_run import (Labels, check_case, find_case, make_changed_program,
                       make_starting_program)
from .problems import Fault, Problem, describe, describe_all, rule

from . import TOP, probes
LIMIT = 60
# The largest program the check reads: far past any answer's size.
MOST_BYTES = 1024 * 1024
LABELS = Labels(expected="the model answer", written="your program")
YES, NOT_YET, CANNOT_RUN = 0, 1, 2

NO_LESSON = rule("answer-no-lesson", "there is no lesson/exercises.md here: run the check "
                 "from a checkout of the lesson")
NO_NAME = rule("answer-no-name", f"give the exercise's name, as in '{ANSWER_CHECK} NAME [FILE]'")
UNKNOWN_NAME = rule("answer-unknown-name", "it has no exercise of that name")
NAME_NOT_OFFERED = rule("answer-name-not-offered",
                        "that is not one of the exercises the check takes")
BAD_ARGUMENTS = rule("answer-bad-arguments", "the check can't take these arguments")
NO_FILE = rule("answer-no-file", "there is no such file to check")
A_FOLDER = rule("answer-folder", "it is a folder: give the file of your program")
NOT_REGULAR = rule("answer-not-regular",
                   "it is not a regular file: give the .cpp file of your program")
TOO_LARGE = rule("answer-too-large", "it is too large to be a program: give the .cpp file "
                 "of your program")
EMPTY = rule("answer-empty", "it is empty: write your program in it, then check again")
NOT_TEXT = rule("answer-not-text", "it is not a text file: give the .cpp file of your program")
NO_ORIGINAL = rule("answer-no-original",
                   "the check needs the original main.cpp, and found no main.cpp.orig and "
                   "no git checkout to take it from: keep a copy as the lesson's Before you "
                   "start says, then check again")
ORIGINAL_NOT_TEXT = rule("answer-original-not-text",
                         "the original main.cpp is not a text file: put the lesson's "
                         "main.cpp back there, then check again")
UNCHANGED_START = rule("answer-unchanged-start",
                       "it is the program that the exercise starts from, unchanged but for "
                       "spaces and comments: make your change first, then check it")
UNCHANGED_ORIGINAL = rule("answer-unchanged-original",
                          "it is the original main.cpp, unchanged but for spaces and "
                          "comments: start from the program that the exercise gives, and "
                          "make your change")
ORIGINAL_FROM_GIT = rule("answer-original-from-git",
                         "the original main.cpp was taken from git: if you have committed "
                         "your answer there, keep the original as main.cpp.orig, and check "
                         "again")
PASSED = rule("answer-passed", "Yes: what it prints, and what the checker reports, match the "
              "model answer")
NOT_YET_RULE = rule("answer-not-yet", "Not yet: it does not pass the check of the exercise; "
                    "the lines above say why")


@dataclass
class Verdict:
    status: int
    lines: List[str] = field(default_factory=list)
    # The ids of the answer check's own rules that the verdict rests on.
    rules: List[str] = field(default_factory=list)


def exercises_page(top: Path) -> Page:
    path = top / "lesson" / "exercises.md"
    if not path.is_file():
        raise Fault(Problem(str(top), NO_LESSON))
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
    """The learner's program, read once, or a Fault that says why it can't
    be checked. Its size is looked at before a byte is read."""
    where = shown_path(path)
    if not path.exists():
        raise Fault(Problem(where, NO_FILE))
    if path.is_dir():
        raise Fault(Problem(where, A_FOLDER))
    if not path.is_file():
        raise Fault(Problem(where, NOT_REGULAR))
    if path.stat().st_size > MOST_BYTES:
        raise Fault(Problem(where, TOO_LARGE, f"{path.stat().st_size} bytes"))
    with path.open("rb") as attempt:
        data = attempt.read(MOST_BYTES + 1)
    if len(data) > MOST_BYTES:
        raise Fault(Problem(where, TOO_LARGE, f"more than {MOST_BYTES} bytes"))
    if not data.strip():
        raise Fault(Problem(where, EMPTY))
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is None or "\0" in text:
        raise Fault(Problem(where, NOT_TEXT))
    return text


def read_attempts(paths: Sequence[Path]) -> Dict[Path, Union[str, Fault]]:
    """Each attempt's program, or why it can't be checked, all read before
    any runs, so that no attempt's run can change another's file first."""
    read: Dict[Path, Union[str, Fault]] = {}
    for path in paths:
        try:
            read[path] = read_attempt(path)
        except Fault as fault:
            read[path] = fault
    return read


def original_main(top: Path, attempt: Path, given: Optional[Path]):
    """The original main.cpp, and where it came from when that was git."""
    if given:
        return read_original(given), ""
    kept = top / "main.cpp.orig"
    if kept.is_file():
        return read_original(kept), ""
    from_git = checkout.committed_main(top)
    if from_git:
        return from_git
    if attempt.resolve() != (top / "main.cpp").resolve() and (top / "main.cpp").is_file():
        return read_original(top / "main.cpp"), ""
    raise Fault(Problem(str(top), NO_ORIGINAL))


def read_original(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise Fault(Problem(str(path), ORIGINAL_NOT_TEXT))


def strip_spaces_and_comments(program: str) -> str:
    """The program without spaces, line ends and // comments, which change
    nothing that it does."""
    return re.sub(r"\s+", "", re.sub(r"//[^\n]*", "", program))


def shown_path(path: Path) -> str:
    """A path as the learner would type it: from the current folder when it
    is inside it."""
    relative = os.path.relpath(path)
    return str(path) if relative.startswith("..") else relative


def check_attempt(name: str, attempt: Path, top: Path = TOP, compiler: List[str] = None,
                  original: Optional[Path] = None, limit: float = LIMIT,
                  program: Optional[str] = None) -> Verdict:
    """The verdict on `attempt` as an answer to the exercise `name`. The
    program is `program`, when it was read before (read_attempts), or else
    the file as it is now; it is built and run from a copy in the check's
    own folder, never from where it was found."""
    started = time.monotonic()
    page = exercises_page(top)
    offered = offered_names(page)
    names = ", ".join(offered)
    if name not in page.answer_names():
        raise Fault(Problem("lesson/exercises.md", UNKNOWN_NAME, f"'{name}'; the names: {names}"))
    if name not in offered:
        raise Fault(Problem("lesson/exercises.md", NAME_NOT_OFFERED,
                            f"'{name}'; the names: {names}"))
    if program is None:
        program = read_attempt(attempt)
    compiler = compiler or compiler_words(os.environ.get("CXX"))
    main, from_git = original_main(top, attempt, original)
    shown = shown_path(attempt)
    lines = [f"Checking {shown} against the model answer '{name}', with "
             + " ".join(compiler)]
    unchanged = unchanged_rule(program, make_starting_program(page, name, main), main)
    if unchanged:
        reasons = [Problem(shown, unchanged, f"'{name}'")]
        if from_git:
            reasons.append(Problem(shown, ORIGINAL_FROM_GIT, f"as {from_git} has it"))
        verdict = not_yet(shown, name, reasons)
        verdict.lines[:0] = lines
        return verdict
    make_changed_program(page, name, main)  # the model answer's own program must be sound
    case = find_case(page, name)
    problems = check_case(case, program, compiler, limit, labels=LABELS, started=started)
    if problems:
        return Verdict(NOT_YET, lines + describe_all(problems)
                       + [describe(Problem(shown, NOT_YET_RULE, f"'{name}'"))],
                       [NOT_YET_RULE])
    found = probes.probe(name, program, compiler, started + limit, shown)
    if found:
        return Verdict(NOT_YET, lines + describe_all(found)
                       + [describe(Problem(shown, NOT_YET_RULE, f"'{name}'"))],
                       [problem.rule for problem in found] + [NOT_YET_RULE])
    return Verdict(YES, lines + [probes.yes_line(name, shown)], [PASSED])


def unchanged_rule(program: str, start: str, main: str) -> str:
    """The rule an attempt breaks by being the exercise's start, or the
    original, unchanged but for spaces and comments; '' when it is neither."""
    mine = strip_spaces_and_comments(program)
    if mine == strip_spaces_and_comments(start):
        return UNCHANGED_START
    if mine == strip_spaces_and_comments(main):
        return UNCHANGED_ORIGINAL
    return ""


def not_yet(shown: str, name: str, reasons: List[Problem]) -> Verdict:
    last = Problem(shown, NOT_YET_RULE, f"'{name}'")
    return Verdict(NOT_YET, [describe(p) for p in reasons + [last]],
                   [p.rule for p in reasons + [last]])


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        raise Fault(Problem("", BAD_ARGUMENTS, message))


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


def verdict_of(argv=None) -> Verdict:
    """The verdict the command line `argv` asks for; a Fault when the check
    can't run."""
    args = parser().parse_args(argv)
    top = args.lesson.resolve()
    if not args.name:
        names = ", ".join(offered_names(exercises_page(top)))
        raise Fault(Problem("", NO_NAME, f"the names: {names}"))
    attempt = args.file if args.file else top / "main.cpp"
    return check_attempt(args.name, attempt, top, original=args.original, limit=args.limit)


def main(argv=None) -> int:
    try:
        verdict = verdict_of(argv)
    except Fault as fault:
        print(f"check_answer.py: {describe(fault.problem)}")
        return CANNOT_RUN
    except (Fault, OSError, UnicodeDecodeError) as error:
        print(f"check_answer.py: the check could not run: {error}")
        return CANNOT_RUN
    except Exception as error:  # a fault of the check itself, not of the answer
        print(f"check_answer.py: the check could not run, through a fault of its own "
              f"({type(error).__name__}: {error}); please report it")
        return CANNOT_RUN
    print("\n".join(verdict.lines))
    return verdict.status
