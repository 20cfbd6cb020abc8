"""What the tools know of a checkout of the lesson, written down once: where
the lesson's own main.cpp is, and the four lines it prints.

The lesson's own main.cpp is main.cpp as the repository the checkout was
cloned from has it (origin/HEAD), or else as the checkout's last commit has
it (HEAD), in a checkout that is a git repository of its own. The four
lines are the README's checked `main output` block, the one source that the
page tests hold to the program.

    python3 -m lessonlib.checkout expected-lines   (with tools/ on PYTHONPATH)

prints the four lines, for scripts such as .ci/run.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path
from typing import List, NamedTuple, Optional

from . import TOP
from .page import read_page
from .problems import Fault

# Where the lesson's own main.cpp is looked for, in order.
COMMITS = ("origin/HEAD", "HEAD")


class CheckoutError(Exception):
    """The checkout lacks what the tools need of it."""


class CommittedMain(NamedTuple):
    """main.cpp as a commit has it, and that commit's name."""
    text: str
    commit: str


def git_command(top: Path, *words: str) -> List[str]:
    return ["git", "-C", str(top), *words]


def is_repository_top(top: Path) -> bool:
    """Whether `top` is the top of a git repository of its own, that git reads."""
    if shutil.which("git") is None:
        return False
    found = subprocess.run(git_command(top, "rev-parse", "--show-toplevel"),
                           capture_output=True, text=True)
    return found.returncode == 0 and Path(found.stdout.strip()).resolve() == top.resolve()


def committed_main(top: Path) -> Optional[CommittedMain]:
    """main.cpp as origin/HEAD, or else HEAD, has it, in a checkout that is a
    git repository of its own; None elsewhere, or where git can't read it."""
    if not is_repository_top(top):
        return None
    for commit in COMMITS:
        shown = subprocess.run(git_command(top, "cat-file", "blob", f"{commit}:main.cpp"),
                               capture_output=True)
        if shown.returncode == 0:
            return CommittedMain(shown.stdout.decode("utf-8", errors="replace"), commit)
    return None


def git_trouble(top: Path) -> str:
    """Why git can't read the checkout at `top`, which holds a .git: its
    first line of complaint; '' when it can, or when there is no .git."""
    if not (top / ".git").exists():
        return ""
    if shutil.which("git") is None:
        return "git is not installed"
    found = subprocess.run(git_command(top, "rev-parse", "--show-toplevel"),
                           capture_output=True, text=True)
    if found.returncode == 0:
        return ""
    lines = found.stderr.strip().splitlines()
    return lines[0] if lines else f"git ended with status {found.returncode}"


def reset_command(commit: str) -> str:
    """The command that puts the lesson's own main.cpp back, from `commit`."""
    return f"git checkout {commit} -- main.cpp"


def expected_lines(top: Path = TOP) -> str:
    """What main.cpp prints: the README's checked `main output` block."""
    readme = top / "README.md"
    try:
        blocks = read_page(readme).blocks_of("main", "output")
    except (OSError, Fault) as error:
        raise CheckoutError(f"{readme} can't be read: {error}")
    if not blocks:
        raise CheckoutError(f"{readme} has no checked 'main output' block")
    return blocks[0].body


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv != ["expected-lines"]:
        print("usage: python3 -m lessonlib.checkout expected-lines", file=sys.stderr)
        return 2
    try:
        sys.stdout.write(expected_lines())
    except CheckoutError as error:
        print(f"lessonlib.checkout: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
