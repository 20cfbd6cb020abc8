"""Checks a class's hand-ins, every student's every exercise, in one command.

    python3 tools/check_class.py FOLDER [--jobs N] [--reasons FILE] [--csv FILE]

FOLDER holds a folder for each student, and each of those the files of the
hand-in list on the teachers' page: answers.md, the code of exercises 6, 7,
9, 10 and 11 (ex6.cpp ... ex11.cpp), the drawing of exercise 8 (ex8.jpg,
ex8.png or ex8.pdf) and ex9-delete.cpp. Every file is read before any
program runs. Each code file that the answer check takes is checked by it,
in a process of its own, on a copy in a temporary folder, several at once:
a process forked from the class check, which runs the answer check as
`check_answer.py NAME FILE` would, without a new Python's start.

A table is printed, a row for each student as soon as it is done: a column
for each item of the list (Yes, Not yet, not checked or missing for the
code checked; present or missing for the files read), and last every file
of the student's folder that the check does not take, with a hint. Every
entry of FOLDER gets a row, an archive or a loose file too. The same table
goes to FILE as CSV (--csv, class.csv in the current folder by default),
one row per student; the reasons for each Not yet and each file not taken
go to reasons.txt (--reasons). Then a table of what the predictions in the
students' answers.md bring out: for each question, how many predicted it
right on their first check, and the commonest wrong line.

It ends with status 0 when the check ran, whatever the verdicts, and 2
when it could not run or could not write one of its files.
"""

from __future__ import annotations

import argparse
import csv
import ctypes
import gc
import io
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import unicodedata
from collections import Counter, deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from . import answer
from .compiler import compiler_words
from .problems import Fault, Problem, describe, rule
from .process import (SIGNALS_TO_STOP, Forked, become_subreaper, children_of,
                      close_inherited, fork_without_collecting, run_command_line,
                      stops_held)

TOOLS = Path(__file__).resolve().parents[1]
# The walk of a student's folder stops at these: no class folder needs more.
MAX_DEPTH = 4
MAX_NAMES = 500
# The most of a file that is read: a hand-in is a page of code or notes.
MAX_SIZE = 1024 * 1024
# A check that has not ended this long after the answer check's own limit
# is stopped.
GRACE = 30
POLL = 0.02
PR_SET_PDEATHSIG = 1
ANSWERS = "answers.md"

YES, NOT_YET, NOT_CHECKED, MISSING, PRESENT = (
    "Yes", "Not yet", "not checked", "missing", "present")
CHECK_CELLS = {answer.YES: YES, answer.NOT_YET: NOT_YET, answer.CANNOT_RUN: NOT_CHECKED}
ARCHIVES = (".zip", ".tar", ".tar.gz", ".tgz", ".tar.xz", ".txz", ".tar.bz2", ".tbz2",
            ".7z", ".rar", ".gz", ".xz", ".bz2")

NOT_A_FOLDER = rule("class-not-a-folder", "this is not a folder of hand-ins")
NO_STUDENTS = rule("class-no-students", "this folder holds no hand-in")
CANNOT_START = rule("class-cannot-start", "the class check could not start")
NOT_WRITTEN = rule("class-not-written", "this file could not be written")
FOLDER_UNREADABLE = rule("class-folder-unreadable", "this folder could not be read")
LINK_OUT = rule("class-link-out",
                "a link out of the class folder, which the check does not follow")
TOO_DEEP = rule("class-too-deep",
                f"folders more than {MAX_DEPTH} deep, which the check does not read")
TOO_MANY = rule("class-too-many",
                f"more than {MAX_NAMES} names in one student's folder: the rest are not read")
ARCHIVE = rule("class-archive", "an archive: unpack it into the student's folder")
LOOSE_FILE = rule("class-loose-file",
                  "a file beside the students' folders: put it in its student's folder")
NEAR_MISS = rule("class-near-miss",
                 "a name the check does not take: name the file as the hand-in list does")
NESTED = rule("class-nested",
              "in a folder inside the student's: the check reads the student's own folder only")
OTHER_FILE = rule("class-other-file", "a file that is not on the hand-in list")
NOT_REGULAR = rule("class-not-regular", "not a regular file")
TOO_BIG = rule("class-too-big", f"more than {MAX_SIZE} bytes, the most the check reads")
FILE_UNREADABLE = rule("class-file-unreadable", "this file could not be read")
NOT_COPIED = rule("class-not-copied", "the file could not be copied to be checked")
CHECK_ENDED = rule("class-check-ended", "the answer check ended without a verdict")
CHECK_HUNG = rule("class-check-hung", "the answer check did not end in its time, and was stopped")

# What a row says of a file not taken, in a word or two.
HINTS = {ARCHIVE: "an archive: unpack it", LOOSE_FILE: "not in a folder",
         NEAR_MISS: "for {}?", NESTED: "in a folder", OTHER_FILE: "",
         NOT_REGULAR: "not a file", TOO_BIG: "too big", FILE_UNREADABLE: "unreadable",
         LINK_OUT: "a link out, not followed", TOO_DEEP: "too deep, not read",
         TOO_MANY: "the rest not read", FOLDER_UNREADABLE: "unreadable"}


@dataclass(frozen=True)
class Item:
    """An item of the hand-in list: its column, the file names that hand it
    in, and the answer check's name for it when it is checked."""
    column: str
    names: Tuple[str, ...]
    checked_as: str = ""


@dataclass
class Cell:
    """One item of one student: what the table shows, and why."""
    shown: str
    lines: List[str] = field(default_factory=list)


@dataclass
class HandIn:
    """What one entry of the class folder holds, as read before any program
    runs: the files taken, by name, and every file not taken."""
    name: str                                   # shown, escaped
    files: Dict[str, bytes] = field(default_factory=dict)
    cells: Dict[str, Cell] = field(default_factory=dict)
    not_taken: List[Problem] = field(default_factory=list)
    unread: Optional[Problem] = None            # why it has no cells at all


# ---------------------------------------------------------------- names

def shown(name) -> str:
    """A file or folder name as text that is safe to print: bytes that are
    not UTF-8 as \\xNN, and control characters (CR, ESC, ...) escaped."""
    if isinstance(name, Path):
        name = str(name)
    text = os.fsencode(name).decode("utf-8", "backslashreplace")
    return "".join(escaped(char) for char in text)


def escaped(char: str, keep: str = "") -> str:
    if char in keep or unicodedata.category(char) not in ("Cc", "Cf", "Zl", "Zp"):
        return char
    return {"\r": "\\r", "\n": "\\n", "\t": "\\t"}.get(char) or (
        f"\\x{ord(char):02x}" if ord(char) < 256 else f"\\u{ord(char):04x}")


def shown_line(line: str) -> str:
    """A line of what a check printed, with its control characters but tabs
    escaped."""
    return "".join(escaped(char, keep="\t") for char in line)


# ---------------------------------------------------------------- the list

def hand_in_list(top: Path) -> List[Item]:
    """The items of the hand-in list, in the exercises' order: answers.md
    first, then the code, the drawing and ex9-delete.cpp by their numbers.
    The code checked comes from the exercises page, as the answer check
    takes it; the files read are those the teachers' page lists."""
    offered = answer.offered_names(answer.exercises_page(top))
    items = [Item(f"ex{number}", (f"ex{number}.cpp",), name) for name, number in offered.items()]
    items += [Item("answers", (ANSWERS,)),
              Item("ex8", ("ex8.jpg", "ex8.png", "ex8.pdf")),
              Item("ex9-delete", ("ex9-delete.cpp",))]
    return sorted(items, key=item_order)


def item_order(item: Item):
    number = re.match(r"ex(\d+)", item.column)
    return (int(number.group(1)) if number else 0, item.column)


def name_key(name: str) -> str:
    """What a name is meant to be, to tell a near miss: lower case, before
    its first dot, letters and digits only, 'exercise' as 'ex'."""
    stem = re.sub(r"[^a-z0-9]", "", name.lower().split(".")[0])
    return re.sub(r"^exercise", "ex", stem)


def meant_item(name: str, items: Sequence[Item]) -> Optional[Item]:
    for item in items:
        if any(name_key(name) == name_key(listed) for listed in item.names):
            return item
    return None


def is_archive(name: str) -> bool:
    return name.lower().endswith(ARCHIVES)


def is_hidden(name: str) -> bool:
    """A name that an archive, a system or version control leaves:
    .git, .DS_Store, __MACOSX."""
    return name.startswith((".", "__"))


# ---------------------------------------------------------------- reading

def inside(path: Path, root: Path) -> bool:
    return root in path.parents


def kind_of(path: Path, root: Path) -> Tuple[str, Path]:
    """'folder', 'file', 'other', 'out' (a link out of the class folder) or
    'unreadable', and the path it stands for once links are followed."""
    try:
        if path.is_symlink():
            target = Path(os.path.realpath(path))
            if not inside(target, root):
                return "out", target
            path = target
        if path.is_dir():
            return "folder", path
        return ("file" if path.is_file() else "other"), path
    except OSError:
        return "unreadable", path


def listed(folder: Path) -> List[Path]:
    """The entries of a folder, hidden ones left out, in byte order."""
    with os.scandir(folder) as entries:
        names = [entry.name for entry in entries if not is_hidden(entry.name)]
    return [folder / name for name in sorted(names, key=os.fsencode)]


def read_class(folder: Path, items: Sequence[Item], own: Sequence[Path] = ()) -> List[HandIn]:
    """Every hand-in of the class, read: a student's folder, or any other
    entry (an archive, a loose file), which gets a row too. `own` are the
    check's own files, left out when they stand in the folder."""
    root = Path(os.path.realpath(folder))
    own_files = {Path(os.path.realpath(path)) for path in own}
    hand_ins = []
    for path in listed(folder):
        if Path(os.path.realpath(path)) in own_files:
            continue
        name = shown(path.name)
        kind, target = kind_of(path, root)
        if kind == "folder":
            hand_ins.append(read_student(name, target, root, items))
        elif kind == "out":
            hand_ins.append(HandIn(name, unread=Problem(name, LINK_OUT, shown(target))))
        else:
            hand_ins.append(HandIn(name, unread=Problem(
                name, ARCHIVE if is_archive(path.name) else LOOSE_FILE)))
    return hand_ins


def read_student(name: str, folder: Path, root: Path, items: Sequence[Item]) -> HandIn:
    hand_in = HandIn(name)
    try:
        entries = listed(folder)
    except OSError as error:
        hand_in.unread = Problem(name, FOLDER_UNREADABLE, error.strerror or str(error))
        return hand_in
    wanted = {listed_name: item for item in items for listed_name in item.names}
    seen = 0
    # A walk of its own, not a recursion: its depth and its names are bounded.
    waiting = deque((path, f"{name}/{shown(path.name)}", 0) for path in entries)
    while waiting:
        path, where, depth = waiting.popleft()
        seen += 1
        if seen > MAX_NAMES:
            hand_in.not_taken.append(Problem(f"{name}/", TOO_MANY))
            break
        kind, target = kind_of(path, root)
        if kind == "folder":
            if depth + 1 > MAX_DEPTH:
                hand_in.not_taken.append(Problem(where + "/", TOO_DEEP))
                continue
            try:
                waiting.extend((inner, f"{where}/{shown(inner.name)}", depth + 1)
                               for inner in listed(target))
            except OSError as error:
                hand_in.not_taken.append(
                    Problem(where + "/", FOLDER_UNREADABLE, error.strerror or str(error)))
        elif depth == 0 and kind == "file" and path.name in wanted:
            take_file(hand_in, wanted[path.name], path.name, target)
        else:
            hand_in.not_taken.append(file_not_taken(path.name, where, kind, depth, items))
    for item in items:
        present = any(listed_name in hand_in.files for listed_name in item.names)
        if item.column not in hand_in.cells and not (present and item.checked_as):
            # A file checked gets its cell when its check ends.
            hand_in.cells[item.column] = Cell(PRESENT if present else MISSING)
    return hand_in


def file_not_taken(name: str, where: str, kind: str, depth: int,
                   items: Sequence[Item]) -> Problem:
    if kind == "out":
        return Problem(where, LINK_OUT)
    if kind == "unreadable":
        return Problem(where, FILE_UNREADABLE)
    if kind == "other":
        return Problem(where, NOT_REGULAR)
    if is_archive(name):
        return Problem(where, ARCHIVE)
    meant = meant_item(name, items)
    detail = " or ".join(meant.names) if meant else ""
    if depth:
        return Problem(where, NESTED, detail)
    return Problem(where, NEAR_MISS, detail) if meant else Problem(where, OTHER_FILE)


def take_file(hand_in: HandIn, item: Item, name: str, path: Path):
    """Reads a file of the list that the check reads (the code checked and
    answers.md), and notes that the others are there; one that can't be
    read is not checked, and says why."""
    where = f"{hand_in.name}/{name}"
    if not item.checked_as and name != ANSWERS:
        hand_in.files[name] = b""   # a photograph may be large: it is for the teacher
        return
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_SIZE + 1)
    except OSError as error:
        problem = Problem(where, FILE_UNREADABLE, error.strerror or str(error))
    else:
        if len(data) <= MAX_SIZE:
            hand_in.files[name] = data
            return
        problem = Problem(where, TOO_BIG)
    if item.checked_as:
        hand_in.cells[item.column] = Cell(NOT_CHECKED, [describe(problem)])
    else:   # there for the teacher to read, though not for the check
        hand_in.files[name] = b""
        hand_in.not_taken.append(problem)


# ---------------------------------------------------------------- checking

@dataclass
class Check:
    """One file's check by the answer check, as a process of its own."""
    hand_in: HandIn
    item: Item
    file: Path
    output: Path
    process: Optional[Forked] = None
    started: float = 0.0
    stopping: str = ""


def checks_of(hand_ins: Sequence[HandIn], items: Sequence[Item], work: Path) -> List[Check]:
    """A check for each code file handed in, on a copy of it in `work`: each
    hand-in in a folder of its own, so that what the answer check prints
    names it STUDENT/FILE, and no program is given a path to the class."""
    checks = []
    for number, hand_in in enumerate(hand_ins):
        for item in items:
            data = hand_in.files.get(item.names[0])
            if not item.checked_as or data is None or item.column in hand_in.cells:
                continue
            # The name as shown, unless it is too long to be a folder's.
            folder = work / str(number) / (hand_in.name if len(os.fsencode(hand_in.name)) < 200
                                           else "student")
            try:
                folder.mkdir(parents=True, exist_ok=True)
                (folder / item.names[0]).write_bytes(data)
            except OSError as error:
                hand_in.cells[item.column] = Cell(NOT_CHECKED, [describe(Problem(
                    f"{hand_in.name}/{item.names[0]}", NOT_COPIED, error.strerror or str(error)))])
                continue
            checks.append(Check(hand_in, item, folder / item.names[0],
                                work / str(number) / f"{item.column}.out"))
    return checks


def check_environment(compiler: Sequence[str]) -> Dict[str, str]:
    """The answer check's environment: the caller's, with CXX named so that
    it is found from any folder, and output that any name can be written to."""
    env = dict(os.environ)
    first = compiler[0]
    if os.sep in first and not os.path.isabs(first):
        env["CXX"] = " ".join(shlex.quote(word) for word in
                              [os.path.abspath(first)] + list(compiler[1:]))
    env["PYTHONIOENCODING"] = "utf-8:backslashreplace"
    return env


_libc = None


def end_with_parent_setup():
    """Loads what the answer check's process needs to end when the class
    check ends, before any process is started."""
    global _libc
    if _libc is None:
        try:
            _libc = ctypes.CDLL(None, use_errno=True)
        except OSError:
            _libc = False


def end_orphans(running: Sequence[Check]):
    """Ends what came to this process from a check that was killed: each
    child that is no check still running, with its process group."""
    checks = {check.process.pid for check in running if check.process}
    me, own_group = os.getpid(), os.getpgrp()
    for pid, group in children_of(me):
        if pid in checks:
            continue
        if group != own_group:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass


def end_with_parent(parent: int):
    """In the answer check's process, before it runs (Linux): be sent
    SIGTERM when the class check ends, killed or not."""
    def arrange():
        if _libc:
            _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return arrange


def start_check(check: Check, top: Path, env: Dict[str, str]):
    """Starts the answer check of one file as a process of its own, forked
    from this one, which has the tools loaded already: no new Python has to
    start. It runs as `check_answer.py NAME FILE` runs, from the file's
    folder's parent, with the answer check's environment, no input, and its
    output (standard output and error) going to the check's file."""
    argv = [check.item.checked_as, str(check.file), "--lesson", str(top)]
    cwd = check.file.parents[1]
    output = os.open(check.output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    parent = os.getpid()
    # A stop that comes as it forks waits: in the fork, until its own
    # handling is set; here, until the check is known, to be ended with it.
    with stops_held() as mask:
        try:
            pid = fork_without_collecting()
        except BaseException:
            os.close(output)
            raise
        if pid == 0:
            run_forked_check(argv, cwd, env, output, parent, mask)
        os.close(output)
        check.process = Forked(pid, "check_answer.py")
        check.started = time.monotonic()


def run_forked_check(argv: List[str], cwd: Path, env: Dict[str, str], output: int,
                     parent: int, mask):
    """In the forked process: becomes the answer check's command line, as a
    new process would start it, and never returns. The stops are blocked
    until it has its own handling; `mask` is the one to go back to."""
    status = 2
    try:
        # What the class check held as it forked is never collected here
        # (its finalizers are the class check's business); what this makes is.
        gc.freeze()
        gc.enable()
        for number in SIGNALS_TO_STOP:
            signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)    # a stop that waited ends it
        end_with_parent(parent)()
        nothing = os.open(os.devnull, os.O_RDONLY)
        os.dup2(nothing, 0)
        os.dup2(output, 1)
        os.dup2(output, 2)
        close_inherited()
        os.chdir(cwd)
        os.environ.clear()
        os.environ.update(env)
        sys.stdin = open(0, "r", closefd=False)
        sys.stdout = open(1, "w", encoding="utf-8", errors="backslashreplace", closefd=False)
        sys.stderr = open(2, "w", encoding="utf-8", errors="backslashreplace", closefd=False,
                          buffering=1)
        sys.argv = [str(TOOLS / "check_answer.py")] + argv
        run_command_line(lambda: answer.main(argv), "check_answer.py")
    except SystemExit as leaving:
        status = leaving.code if isinstance(leaving.code, int) else 2
    except BaseException:   # a fault of the check itself: said, as a traceback
        try:
            traceback.print_exc()
        except BaseException:
            pass
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except BaseException:
            pass
        os._exit(status)


def has_ended(check: Check) -> bool:
    """Whether the check has ended; one that runs past its time is stopped."""
    if check.process.poll() is not None:
        return True
    late = time.monotonic() - check.started - answer.LIMIT - GRACE
    if late > 0 and not check.stopping:
        check.stopping = "hung"
        check.process.terminate()
    elif late > 5:
        check.process.kill()
    return False


def verdict_of(check: Check) -> Cell:
    text = check.output.read_bytes().decode("utf-8", "backslashreplace")
    lines = [shown_line(line) for line in text.splitlines()]
    code = check.process.returncode
    if check.stopping:
        return Cell(NOT_CHECKED, lines + [describe(Problem(
            shown(check.file.relative_to(check.file.parents[1])), CHECK_HUNG))])
    if code in CHECK_CELLS:
        return Cell(CHECK_CELLS[code], lines)
    how = f"killed by signal {-code}" if code < 0 else f"status {code}"
    return Cell(NOT_CHECKED, lines + [describe(Problem(
        shown(check.file.relative_to(check.file.parents[1])), CHECK_ENDED,
        f"{how}: did the program end it?"))])


def run_checks(checks: Sequence[Check], top: Path, env: Dict[str, str], jobs: int,
               when_done: Callable[[Check], None]):
    """Runs the checks, `jobs` at once, calling `when_done` as each ends. A
    stop (Ctrl-C, SIGTERM) ends every check running, and none starts."""
    end_with_parent_setup()
    # What a killed check ran comes to this process, and is ended here.
    become_subreaper()
    waiting = deque(checks)
    running: List[Check] = []
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                running.append(waiting.popleft())
                start_check(running[-1], top, env)
            time.sleep(POLL)
            for check in [check for check in running if has_ended(check)]:
                running.remove(check)
                if check.process.returncode < 0:
                    end_orphans(running)
                check.hand_in.cells[check.item.column] = verdict_of(check)
                when_done(check)
    finally:
        stop_checks(running)
        end_orphans([])


def stop_checks(running: Sequence[Check]):
    """Asks every check still running to stop, as Ctrl-C does, so that it
    ends what it started; kills any that has not ended a few seconds on."""
    running = [check for check in running if check.process]
    for check in running:
        if check.process.poll() is None:
            check.process.terminate()
    deadline = time.monotonic() + 5
    for check in running:
        try:
            check.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            check.process.kill()
            check.process.wait()


# ---------------------------------------------------------------- the table

@dataclass
class Table:
    """The table, printed a row at a time as each hand-in's checks end, in
    the hand-ins' order."""
    hand_ins: List[HandIn]
    items: List[Item]
    out: "Output"
    printed: int = 0

    def widths(self) -> List[int]:
        name = max([len("student")] + [len(hand_in.name) for hand_in in self.hand_ins])
        cells = [max(len(item.column), len(NOT_CHECKED) if item.checked_as else
                     max(len(PRESENT), len(MISSING))) for item in self.items]
        return [name] + cells

    def print_heading(self):
        self.print_line(["student"] + [item.column for item in self.items] + ["not taken"])

    def print_ready(self, waiting: Dict[int, int]):
        """Prints each row whose checks have all ended, up to the first
        that waits for one."""
        while self.printed < len(self.hand_ins) and not waiting.get(self.printed):
            self.print_line(row_of(self.hand_ins[self.printed], self.items))
            self.printed += 1

    def print_line(self, cells: List[str]):
        widths = self.widths()
        if len(cells) == 2:    # a row with no cells: the name, and why
            line = cells[0].ljust(widths[0]) + "  " + cells[1]
        else:
            line = "  ".join(cell.ljust(width) for cell, width in zip(cells, widths + [0]))
        self.out.say(line.rstrip())


def row_of(hand_in: HandIn, items: Sequence[Item]) -> List[str]:
    """The hand-in's row: its name, a cell for each item, and the files not
    taken; or, when it has no cells, its name and why."""
    if hand_in.unread:
        return [hand_in.name, f"{NOT_CHECKED}: {rule_words(hand_in.unread)}"]
    return ([hand_in.name] + [hand_in.cells[item.column].shown for item in items]
            + ["; ".join(short(problem) for problem in hand_in.not_taken)])


def rule_words(problem: Problem) -> str:
    return describe(Problem("", problem.rule, problem.detail))


def short(problem: Problem) -> str:
    hint = HINTS.get(problem.rule, "").format(problem.detail)
    return f"{problem.where} ({hint})" if hint else problem.where


def csv_text(hand_ins: Sequence[HandIn], items: Sequence[Item]) -> str:
    """The table as CSV, one row per hand-in, for a gradebook to import."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(["student"] + [item.column for item in items] + ["not taken"])
    for hand_in in hand_ins:
        if hand_in.unread:
            cells = [""] * len(items) + [f"{NOT_CHECKED}: {rule_words(hand_in.unread)}"]
        else:
            cells = row_of(hand_in, items)[1:]
        writer.writerow([safe_cell(cell) for cell in [hand_in.name] + cells])
    return out.getvalue()


def safe_cell(cell: str) -> str:
    """A cell that a spreadsheet shows as text, never runs as a formula."""
    return "'" + cell if cell.startswith(("=", "+", "-", "@")) else cell


def reasons_text(hand_ins: Sequence[HandIn], items: Sequence[Item]) -> Tuple[str, int]:
    """The reasons for each verdict that is not Yes, and each file not
    taken; and how many verdicts that is."""
    parts, count = [], 0
    for hand_in in hand_ins:
        if hand_in.unread:
            parts.append(f"== {hand_in.name}: {NOT_CHECKED}\n{describe(hand_in.unread)}\n")
            continue
        for item in items:
            cell = hand_in.cells[item.column]
            if cell.shown in (NOT_YET, NOT_CHECKED):
                count += 1
                named = f" ({item.checked_as})" if item.checked_as else ""
                parts.append(f"== {hand_in.name}/{item.names[0]}{named}: {cell.shown}\n"
                             + "\n".join(cell.lines) + "\n")
        if hand_in.not_taken:
            parts.append(f"== {hand_in.name}: not taken\n"
                         + "\n".join(describe(p) for p in hand_in.not_taken) + "\n")
    return "\n".join(parts), count


def write_file(path: Path, text: str) -> Optional[Problem]:
    """Writes the file; the problem, naming it, when it can't be written."""
    try:
        with open(path, "w", encoding="utf-8", errors="backslashreplace", newline="") as file:
            file.write(text)
    except OSError as error:
        return Problem(shown(path), NOT_WRITTEN, error.strerror or str(error))
    return None


# ---------------------------------------------------------------- predictions

RIGHT, NOT_RIGHT = "right", "not right"
# The most of a typed line that the predictions' table shows.
LINE_SHOWN = 60


@dataclass
class Prediction:
    """One question of an answers.md, as the students' edition saves it:
    its id, the verdict of its first check, and what was predicted."""
    question: str
    first_check: str = ""
    stdout: Optional[List[str]] = None
    stderr: Optional[str] = None

    def typed(self) -> Tuple[Tuple[str, ...], Optional[str]]:
        """What was predicted, with the spaces at line ends left out."""
        return tuple(line.rstrip() for line in self.stdout or ()), self.stderr


@dataclass
class Tally:
    """What a class's first checks of one question bring out."""
    question: str
    right: int
    checked: int
    wrong_line: str = ""
    wrong_count: int = 0
    wrong_of: int = 0


def read_answers(text: str) -> List[Prediction]:
    """The questions of an answers.md, each once, in its order. What is not
    in the saved form is passed over: the file is the student's, and may
    have been edited."""
    lines = text.splitlines()
    found: Dict[str, Prediction] = {}
    current = None
    number = 0
    while number < len(lines):
        line = lines[number]
        number += 1
        if line.startswith("Question:"):
            question = line[len("Question:"):].strip()
            # A question that comes twice counts as it first came.
            current = None if not question or question in found else Prediction(question)
            if current:
                found[question] = current
        elif line.startswith("#"):
            current = None
        elif current is None:
            continue
        elif line.startswith("First check:"):
            current.first_check = line[len("First check:"):].strip()
        elif line.startswith("Standard error, as predicted:"):
            current.stderr = line[len("Standard error, as predicted:"):].strip()
        elif line.startswith(("Standard output, as predicted:", "Why:")):
            block, number = indented_block(lines, number)
            if line.startswith("Standard output"):
                current.stdout = block
    return list(found.values())


def indented_block(lines: List[str], number: int) -> Tuple[List[str], int]:
    """The lines indented by 4 spaces from `number` on, without the 4
    spaces, past blank lines before or among them (an editor may have
    trimmed an empty line's spaces); and the number of the line after."""
    block: List[str] = []
    blanks = 0
    while number < len(lines):
        line = lines[number]
        if line.startswith("    "):
            block += [""] * blanks + [line[4:]]
            blanks = 0
        elif line.strip():
            break
        elif block:
            blanks += 1
        number += 1
    return block, number


def tally_predictions(hand_ins: Sequence[HandIn]) -> List[Tally]:
    """For each question in the class's answers.md files, in the order
    they first come: how many were right on their first check, of how many
    checked, and the commonest wrong line, as typed."""
    by_question: Dict[str, List[Prediction]] = {}
    for hand_in in hand_ins:
        data = hand_in.files.get(ANSWERS)
        if data is not None:
            for prediction in read_answers(data.decode("utf-8", "replace")):
                by_question.setdefault(prediction.question, []).append(prediction)
    return [tally_of(question, predictions) for question, predictions in by_question.items()]


def tally_of(question: str, predictions: Sequence[Prediction]) -> Tally:
    right = [p.typed() for p in predictions if p.first_check == RIGHT]
    wrong = [p for p in predictions if p.first_check == NOT_RIGHT]
    tally = Tally(question, len(right), len(right) + len(wrong))
    reference = Counter(right).most_common(1)[0][0] if right else None
    lines = Counter(line for line in (wrong_line(p, reference) for p in wrong) if line)
    if lines:
        tally.wrong_line, tally.wrong_count = lines.most_common(1)[0]
        tally.wrong_of = len(wrong)
    return tally


def wrong_line(prediction: Prediction, reference) -> str:
    """The first line of a wrong prediction that differs from the class's
    commonest right one; when none was right, the first line typed."""
    typed, kind = prediction.typed()
    kind_line = f"standard error: {kind}" if kind is not None else ""
    if reference is None:
        return typed[0] if typed else kind_line
    expected, expected_kind = reference
    for number, line in enumerate(typed):
        if number >= len(expected) or line != expected[number]:
            return line
    if len(typed) < len(expected):
        return "(a line too few)"
    return kind_line if kind != expected_kind else ""


def predictions_table(tallies: Sequence[Tally], files: int) -> List[str]:
    if not tallies:
        return ["What the predictions bring out: no answers.md holds a question."]
    rows = [["question", "right first time", "commonest wrong line"]]
    for tally in tallies:
        line = shown_line(tally.wrong_line)
        if len(line) > LINE_SHOWN:
            line = line[:LINE_SHOWN - 3] + "..."
        rows.append([shown_line(tally.question),
                     f"{tally.right} of {tally.checked}" if tally.checked else "none checked",
                     f'"{line}" ({tally.wrong_count} of {tally.wrong_of})'
                     if tally.wrong_of else ""])
    widths = [max(len(row[column]) for row in rows) for column in range(2)] + [0]
    return ([f"What the predictions bring out, from {files} answers.md:"]
            + ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
               for row in rows])


# ---------------------------------------------------------------- the command

def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="check_class.py", description=__doc__.split("\n\n")[0])
    top.add_argument("folder", type=Path, help="a folder holding a folder for each student")
    top.add_argument("--jobs", type=int, default=os.cpu_count() or 2,
                     help="how many checks run at once (default: one a core)")
    top.add_argument("--reasons", type=Path, default=Path("reasons.txt"),
                     help="where the reasons go (default reasons.txt)")
    top.add_argument("--csv", type=Path, default=Path("class.csv"),
                     help="where the table goes as CSV (default class.csv)")
    top.add_argument("--lesson", type=Path, default=answer.TOP, help=argparse.SUPPRESS)
    return top


def prepare(args) -> Tuple[List[Item], List[HandIn], List[str]]:
    """The list, the hand-ins read, and the compiler: or the Fault that
    stops the check before it starts."""
    if not args.folder.is_dir():
        raise Fault(Problem(shown(args.folder), NOT_A_FOLDER))
    try:
        items = hand_in_list(args.lesson)
        compiler = compiler_words(os.environ.get("CXX"))
        hand_ins = read_class(args.folder, items, own=[args.reasons, args.csv])
    except Fault as why:
        raise Fault(Problem("", CANNOT_START, str(why)))
    except OSError as error:
        raise Fault(Problem(shown(args.folder), FOLDER_UNREADABLE, error.strerror or str(error)))
    if not hand_ins:
        raise Fault(Problem(shown(args.folder), NO_STUDENTS))
    return items, hand_ins, compiler


class Output:
    """The check's standard output, each line sent at once; output that
    can't be written (a full disk, a closed pipe) is noted, and the check
    goes on to write its files."""

    def __init__(self, stream):
        self.stream = stream
        self.lost = ""
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")

    def say(self, text: str):
        if self.lost:
            return
        try:
            print(text, file=self.stream, flush=True)
        except OSError as error:
            self.lost = error.strerror or str(error)


def check_and_print(args, items, hand_ins, compiler, out) -> None:
    table = Table(hand_ins, items, out)
    table.print_heading()
    work = Path(tempfile.mkdtemp(prefix="check-class-"))
    try:
        checks = checks_of(hand_ins, items, work)
        waiting: Dict[int, int] = Counter(hand_ins.index(check.hand_in) for check in checks)
        table.print_ready(waiting)

        def when_done(check: Check):
            waiting[hand_ins.index(check.hand_in)] -= 1
            table.print_ready(waiting)

        run_checks(checks, args.lesson.resolve(), check_environment(compiler),
                   max(1, args.jobs), when_done)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None) -> int:
    args = parser().parse_args(argv)
    out = Output(sys.stdout)
    try:
        items, hand_ins, compiler = prepare(args)
    except Fault as fault:
        out.say(f"check_class.py: {fault}")
        return answer.CANNOT_RUN
    check_and_print(args, items, hand_ins, compiler, out)
    reasons, count = reasons_text(hand_ins, items)
    unwritten = {}
    for path, text in ((args.reasons, reasons), (args.csv, csv_text(hand_ins, items))):
        problem = write_file(path, text)
        if problem:
            unwritten[path] = problem
    if args.reasons not in unwritten:
        checked = any(item.checked_as and item.names[0] in hand_in.files
                      for hand_in in hand_ins for item in items)
        out.say(f"The reasons for {count} that did not pass: {shown(args.reasons)}" if count
                else "Every file checked passed." if checked
                else "No file to check was handed in.")
    if args.csv not in unwritten:
        out.say(f"The table as CSV, for a gradebook: {shown(args.csv)}")
    files = sum(ANSWERS in hand_in.files for hand_in in hand_ins)
    out.say("\n".join(predictions_table(tally_predictions(hand_ins), files)))
    for problem in unwritten.values():
        out.say(f"check_class.py: {describe(problem)}")
    if out.lost:
        kept = "" if args.csv in unwritten else f"; it is in {shown(args.csv)}"
        sys.stderr.write(f"check_class.py: the table could not be printed ({out.lost}){kept}\n")
    return answer.CANNOT_RUN if unwritten or out.lost else 0
