"""Checks a class's hand-ins, every student's every exercise, in one command.

    python3 tools/check_class.py FOLDER [--jobs N] [--reasons FILE]

FOLDER holds a folder for each student, and each of those the files that
the teachers' page asks for: ex6.cpp, ex7.cpp, ex9.cpp, ex10.cpp and
ex11.cpp, one for each exercise that the answer check takes. Each file is
checked as the answer check checks it, several at once, and a table is
printed: a row for each student, a column for each exercise, with Yes, Not
yet or missing. The reasons for each Not yet, and for each file the check
could not take, are written to FILE (reasons.txt, in the current folder,
written anew each time); what looks like a hand-in but can't be taken (an
archive, a name in capitals) is named last. It ends with status 0 when the
check ran, whatever the verdicts, and 2 when it could not run.
"""

from __future__ import annotations

import argparse
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Dict, List, Tuple

from . import answer
from .answer import Verdict
from .page import PageError
from .page_run import CheckError
from .problems import Fault
from .process import stop_all


class CannotRun(Exception):
    """Why the class check could not run."""


SHOWN = {answer.YES: "Yes", answer.NOT_YET: "Not yet",
         answer.CANNOT_RUN: "not checked"}


def exercises(top: Path) -> Dict[str, str]:
    """Each hand-in file's name, such as ex9.cpp, with the name it is
    checked against, in the exercises' order."""
    offered = answer.offered_names(answer.exercises_page(top))
    return {f"ex{number}.cpp": name for name, number in offered.items()}


def check_one(name: str, file: Path, top: Path, compiler: List[str], program) -> Verdict:
    try:
        if isinstance(program, Fault):
            raise program
        return answer.check_attempt(name, file, top, compiler, program=program)
    except (Fault, CheckError, PageError, OSError) as why:
        return Verdict(answer.CANNOT_RUN, [str(why)])


def check_class(folder: Path, top: Path, jobs: int) -> Dict[Tuple[str, str], object]:
    """Every student's verdict on every exercise: a Verdict, or None when the
    file is missing."""
    files = exercises(top)
    compiler = answer.compiler_words(os.environ.get("CXX"))
    students = sorted(p.name for p in folder.iterdir() if is_student(p))
    pending: Dict[Tuple[str, str], object] = {}
    # Every hand-in is read before any runs: no run can change another's.
    programs = answer.read_attempts([folder / student / file for student in students
                                     for file in files if (folder / student / file).exists()])
    pool = ThreadPoolExecutor(max_workers=jobs)
    try:
        for student in students:
            for file, name in files.items():
                path = folder / student / file
                pending[student, file] = (
                    pool.submit(check_one, name, path, top, compiler, programs[path])
                    if path in programs else None)
        return {key: (future.result() if future else None) for key, future in pending.items()}
    except KeyboardInterrupt:
        # Stopped: no check waits for its turn, and none runs on.
        for future in pending.values():
            if future:
                future.cancel()
        stop_all()
        raise
    finally:
        pool.shutdown(wait=True)


def is_student(path: Path) -> bool:
    """A student's folder: a folder, but not one that an archive or a
    version control system leaves, such as __MACOSX or .git."""
    return path.is_dir() and not path.name.startswith((".", "__"))


def not_checked(folder: Path, files: List[str]) -> List[str]:
    """What the teacher may have meant to be checked, and the check can't
    take: a file in the hand-ins folder, such as an archive, which is no
    student's folder, and a file whose name differs from one it takes only
    in case, such as Ex6.cpp."""
    found = [f"{p.name} (not a folder: unpack it into one)"
             for p in sorted(folder.iterdir()) if not p.is_dir()]
    for student in sorted(p for p in folder.iterdir() if is_student(p)):
        for path in sorted(student.rglob("*")):
            where = path.relative_to(folder)
            if path.parent != student and path.name.lower() in files:
                found.append(f"{where} (the check reads {student.name}/{path.name.lower()})")
            elif path.parent == student and path.name not in files and \
                    path.name.lower() in files:
                found.append(f"{where} (the check takes {path.name.lower()})")
    return found


def table(results: Dict[Tuple[str, str], object], files: List[str]) -> str:
    students = list(dict.fromkeys(student for student, _ in results))
    rows = [["student"] + [f[:-len(".cpp")] for f in files]]
    for student in students:
        rows.append([student] + [
            SHOWN[results[student, f].status] if results[student, f] else "missing"
            for f in files])
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
                     for row in rows)


def reasons(results: Dict[Tuple[str, str], object], files: Dict[str, str]) -> str:
    told = []
    for (student, file), verdict in results.items():
        if verdict and verdict.status != answer.YES:
            told.append(f"== {student}/{file} ({files[file]}): {SHOWN[verdict.status]}\n"
                        + "\n".join(verdict.lines) + "\n")
    return "\n".join(told)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="check_class.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path, help="a folder holding a folder for each student")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2,
                        help="how many checks run at once (default: one a core)")
    parser.add_argument("--reasons", type=Path, default=Path("reasons.txt"),
                        help="where the reasons go (default reasons.txt)")
    parser.add_argument("--lesson", type=Path, default=answer.TOP, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    try:
        if not args.folder.is_dir():
            raise CannotRun(f"{args.folder} is not a folder of hand-ins")
        files = exercises(args.lesson)
        results = check_class(args.folder, args.lesson, max(1, args.jobs))
        if not results:
            raise CannotRun(f"{args.folder} holds no folder for a student")
        written = reasons(results, files)
        args.reasons.write_text(written, encoding="utf-8")
    except (CannotRun, Fault, OSError) as why:
        print(f"check_class.py: {why}")
        return answer.CANNOT_RUN
    except Exception as error:  # a fault of the check itself
        print(f"check_class.py: the check could not run, through a fault of its own "
              f"({type(error).__name__}: {error}); please report it")
        return answer.CANNOT_RUN
    print(table(results, list(files)))
    count = written.count("\n== ") + written.startswith("== ")
    print(f"The reasons for {count} that did not pass: {args.reasons}" if count
          else "Every file handed in passed.")
    left = not_checked(args.folder, list(files))
    if left:
        print("Not checked: " + "; ".join(left))
    return 0
