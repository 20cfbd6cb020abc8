"""Builds and runs a name of a page, and compares what it does with the page.

NAME "main" is main.cpp as it stands. Every other name is its starting
program (the program of the name it starts after, its own program block,
or main.cpp) with its replace and with pairs applied, in order; it is
built and run by its own command, the one it runs, or main's. A command's
first step, up to the first "&&", is the build: it must succeed (unless the
name has a build report), and without a report it must print nothing.
Every `g++` word in a command is replaced by the compiler. A run without a
report must exit 0 and write exactly the output block, and exactly the
errors block or nothing, on standard error; a run with a report must fail
and write the report's lines, in order, on standard error.
"""

from __future__ import annotations

import os
import re
import shlex
import signal
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, List, Optional, Sequence

from .page import Block, Page, read_page
from .page_rules import page_of_after
from .process import Outcome, Runner

# A g++ word: at the start, or after a space, a tab, a line feed, a quote, a
# backquote or one of ; & | ( and before one of these but (, or a ), a < or
# >, a backslash, or the end.
_GXX = re.compile(r"(?:(?<=[\n\t ;&|(\"'`])|\A)g\+\+(?=[\n\t ;&|)\"'`<>\\]|\Z)")
# How many differing lines an account shows before it only counts the rest.
SHOWN_LINES = 40
# How many characters of a line it shows.
SHOWN_WIDTH = 200
SHADOW = b"Shadow bytes around the buggy address:"
# The characters a terminal acts on, but for the line feed and the tab,
# each with its escape.
_ESCAPES = {code: repr(chr(code))[1:-1] for code in [*range(0x20), *range(0x7f, 0xa0)]
            if chr(code) not in "\n\t"}


class CheckError(Exception):
    """A fault of the page, or of the check's input, that stops the check."""


@dataclass
class Case:
    """What a name's test builds, runs and compares."""
    page: Page
    name: str
    command: Block
    output: Optional[Block] = None
    errors: Optional[Block] = None
    report: Optional[Block] = None
    build_report: Optional[Block] = None


@dataclass
class Labels:
    """How an account names the two sides it compares."""
    expected: str = "the page"
    written: str = "the program"


def one_block(page: Page, name: str, kind: str) -> Optional[Block]:
    blocks = page.blocks_of(name, kind)
    return blocks[0] if blocks else None


def case_of(page: Page, name: str) -> Case:
    """The name's command and the blocks its run is compared with."""
    markers = page.markers_of(name)
    if not markers:
        raise CheckError(f"{page.where()}: no marker names '{name}'")
    where = page.where(markers[0].line)
    runs = [m for m in markers if m.kind == "runs"]
    command = one_block(page, name, "command")
    if command is None and runs:
        command = one_block(page, runs[0].other, "command")
        if command is None:
            raise CheckError(f"{page.where(runs[0].line)}: '{name}' runs '{runs[0].other}', "
                             "which has no command block")
    if command is None:
        command = one_block(page, "main", "command")
    if command is None:
        raise CheckError(f"{where}: no command for '{name}', and no main command to "
                         "fall back on")
    case = Case(page, name, command, one_block(page, name, "output"),
                one_block(page, name, "errors"), one_block(page, name, "report"),
                one_block(page, name, "build-report"))
    if case.build_report and (case.output or case.errors or case.report):
        raise CheckError(f"{page.where(case.build_report.line)}: '{name}' has a build report "
                         "and an output, errors or report block: a build that fails runs "
                         "nothing, so give only the build report")
    if not case.build_report and not case.output:
        raise CheckError(f"{where}: '{name}' has no output block")
    if case.errors and case.report:
        raise CheckError(f"{page.where(case.report.line)}: '{name}' has both an errors "
                         "block and a report; give one")
    return case


def starting_program(page: Page, name: str, main: str,
                     on_the_way: Sequence[str] = ()) -> str:
    """The program `name` starts from, before its own pairs: the program of
    the name it starts after, its own program block, or `main`."""
    here = f"{Path(page.path).resolve()}:{name}"
    own = one_block(page, name, "program")
    after = [m for m in page.markers_of(name) if m.kind == "after"]
    if not after:
        return own.body if own else main
    after = after[0]
    if here in on_the_way:
        shown = ", ".join(step.rsplit("/", 1)[-1] for step in on_the_way)
        raise CheckError(f"{page.where(after.line)}: the afters of '{name}' go round in "
                         f"a circle: {shown}")
    if own:
        raise CheckError(f"{page.where(after.line)}: '{name}' starts after '{after.other}' "
                         "and has a program of its own; give one")
    other_path = page_of_after(page, after)
    if not other_path.is_file():
        raise CheckError(f"{page.where(after.line)}: '{name}' starts after a page that "
                         f"does not exist: {after.other_file}")
    other = read_page(other_path)
    if not any(m.kind in ("replace", "program") for m in other.markers_of(after.other)):
        raise CheckError(f"{page.where(after.line)}: '{name}' starts after "
                         f"'{after.other}', which changes nothing on {other_path.name}")
    return changed_program(other, after.other, main, list(on_the_way) + [here])


def changed_program(page: Page, name: str, main: str,
                    on_the_way: Sequence[str] = ()) -> str:
    """The program as `name` leaves it: its starting program with each of its
    replace blocks, whole lines found exactly once, put in the place of the
    with block that follows it."""
    text = "\n" + starting_program(page, name, main, on_the_way)
    pairs = [b for b in page.blocks
             if b.marker and b.marker.name == name and b.marker.kind in ("replace", "with")]
    for i, block in enumerate(pairs):
        if block.marker.kind != "replace":
            continue
        if i + 1 == len(pairs) or pairs[i + 1].marker.kind != "with":
            raise CheckError(f"{page.where(block.line)}: '{name}' has a replace block with "
                             "no with block after it")
        found = text.count("\n" + block.body)
        if found != 1:
            how = "does not have" if found == 0 else "has more than once"
            raise CheckError(f"{page.where(block.line)}: '{name}' changes lines that its "
                             f"program {how}:\n{block.body}")
        text = text.replace("\n" + block.body, "\n" + pairs[i + 1].body)
    return text[1:]


def with_compiler(command: str, compiler: Iterable[str]) -> str:
    """`command` with every g++ word in it replaced by the compiler's words,
    each quoted for the shell, so that nothing in them is expanded."""
    words = " ".join(shlex.quote(word) for word in compiler)
    return _GXX.sub(lambda match: words, command)


def split_build(command: str):
    """The command's build step, up to the first '&&', and the rest. Split
    the page's command, before the compiler is put in: a '&&' in the
    compiler's path or flags is no step's end."""
    build, found, run = command.partition("&&")
    if not found:
        return "", command
    return build.strip(), run.strip()


def page_environment(compiler: Sequence[str], work: Optional[Path] = None) -> dict:
    """The environment of a page's command: the caller's, but with the
    sanitizer options the page's, and CXX the compiler. In a check's folder
    `work`, TMPDIR is a folder inside it, so that what the compiler leaves
    there goes with the folder, and no variable names the caller's folder."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=1"
    env.pop("LSAN_OPTIONS", None)
    env.pop("UBSAN_OPTIONS", None)
    env["CXX"] = " ".join(shlex.quote(word) for word in compiler)
    if work is not None:
        (work / "tmp").mkdir(exist_ok=True)
        env["TMPDIR"] = str(work / "tmp")
        env["PWD"] = str(work)
        env.pop("OLDPWD", None)
    return env


def check_case(case: Case, program: str, compiler: Sequence[str], limit: float,
               root: Optional[Path] = None, labels: Labels = Labels(),
               started: Optional[float] = None,
               runner: Optional[Runner] = None) -> List[str]:
    """Builds `program` with the case's command and runs it, in a new folder
    of its own, through `runner` (a new one, when none is given); the
    problems found, each naming the page's line. All of it, build, run and
    comparison, must fit in `limit` seconds from `started` (a
    time.monotonic() value; now, when it is not given)."""
    deadline = (started or time.monotonic()) + limit
    build, run = split_build(case.command.body.strip())
    build, run = with_compiler(build, compiler), with_compiler(run, compiler)
    command = with_compiler(case.command.body.strip(), compiler)   # as shown
    if case.build_report and not build:
        raise CheckError(f"{case.page.where(case.build_report.line)}: '{case.name}' has a "
                         "build report, but its command has no build step before '&&'")
    with tempfile.TemporaryDirectory(prefix=f"check-{case.name}-") as work, \
            (runner or Runner()) as runner:
        work = Path(work)
        env = page_environment(compiler, work)
        (work / "main.cpp").write_text(program, encoding="utf-8")
        if root:
            link_checkout(work, root)
        if build:
            built = runner.run(build, work, env, deadline)
            problems = build_problems(case, build, built, labels)
            if problems or case.build_report:
                return problems
        ran = runner.run(run, work, env, deadline)
        return run_problems(case, command, ran, labels, limit)


def link_checkout(work: Path, root: Path):
    """Lets a command name the checkout's folders, as from its top."""
    for folder in ("lesson", "tests", "tools"):
        if (root / folder).is_dir():
            (work / folder).symlink_to(root / folder, target_is_directory=True)


def build_problems(case: Case, build: str, built: Outcome, labels: Labels) -> List[str]:
    where = case.page.where(case.command.line)
    printed = built.stderr + built.stdout
    if not built.ended:
        return [f"{where}: the build step did not end as a build does: "
                f"{built.unfinished or describe_signal(built.signal)}:\n  {build}"]
    if case.build_report:
        problems = []
        if built.status == 0:
            problems.append(f"{case.page.where(case.build_report.line)}: the build "
                            f"succeeded; {labels.expected} says it fails")
        missing = missing_line(case.build_report.body, text_of(printed))
        if missing:
            problems.append(f"{case.page.where(case.build_report.line)}: what the build "
                            f"printed {missing}")
        if problems:
            problems.append(f"The build step: {build}\nWhat it printed:\n" + text_of(printed))
        return problems
    if built.status != 0:
        return [f"{where}: the build step failed with status {built.status}:\n  {build}\n"
                "What it printed:\n" + text_of(printed)]
    if printed and not case.report:
        return [f"{where}: the build step printed what {labels.expected} does not show; "
                f"{labels.expected} builds without warnings: mend what they point to:\n"
                f"  {build}\n" + text_of(printed)]
    return []


def run_problems(case: Case, command: str, ran: Outcome, labels: Labels,
                 limit: float) -> List[str]:
    page, problems = case.page, []
    if not ran.ended:
        why = ran.unfinished or describe_signal(ran.signal)
        if "time" in why:
            why += f" (the limit is {limit:g} s)"
        problems.append(f"{page.where(case.command.line)}: the run did not end as a "
                        f"program does: {why}")
    problems += output_problems(page, "standard output", case.output, ran.stdout, labels)
    if case.report:
        if ran.status == 0:
            problems.append(f"{page.where(case.report.line)}: the run succeeded; "
                            f"{labels.expected} says it fails")
        missing = missing_line(case.report.body, text_of(ran.stderr))
        if missing:
            problems.append(f"{page.where(case.report.line)}: standard error {missing}")
    else:
        if ran.status not in (0, None):
            problems.append(f"{page.where(case.command.line)}: the run ended with status "
                            f"{ran.status}, not 0")
        if case.errors:
            problems += output_problems(page, "standard error", case.errors, ran.stderr,
                                        labels)
        elif ran.stderr:
            problems.append(f"{page.where(case.command.line)}: the run wrote to standard "
                            f"error, which {labels.expected} does not show")
    if problems:
        problems.append(f"The command: {command}")
        if ran.stderr:
            problems.append("Its standard error:\n" + shown_errors(ran.stderr))
    return problems


def describe_signal(number: Optional[int]) -> str:
    try:
        return f"the signal {signal.Signals(number).name} ended it"
    except (TypeError, ValueError):
        return f"the signal {number} ended it"


def text_of(data: bytes) -> str:
    """What a program or the compiler wrote, as text to show: control
    characters but the line feed and the tab as escapes (\\r, \\x1b), so
    that nothing it wrote can move the cursor or colour the terminal."""
    text = data.decode("utf-8", errors="backslashreplace")
    return text.translate(_ESCAPES)


def shown_errors(stderr: bytes) -> str:
    """Standard error as the run wrote it, escaped as text_of does, but for
    a sanitizer report's shadow bytes, a map of memory that nobody reads."""
    at = stderr.find(SHADOW)
    if at >= 0:
        return text_of(stderr[:at]) + "(the shadow bytes that follow are left out)\n"
    return text_of(stderr)


def missing_line(lines: str, text: str) -> str:
    """What `text` lacks of `lines`, each of which must come, as a whole line
    or a part of one, after the one before it; '' when nothing is missing."""
    at = 0
    for line in lines.splitlines():
        found = text.find(line, at)
        if found < 0:
            if line in text:
                return f"has the page's line, but not after the one above it: {line}"
            return f"lacks the page's line: {line}"
        at = found + len(line)
    return ""


def lines_of(data: bytes) -> List[bytes]:
    """The lines of `data`, each with its line feed; the last may lack one."""
    lines = data.split(b"\n")
    last = lines.pop()
    lines = [line + b"\n" for line in lines]
    if last:
        lines.append(last)
    return lines


def shown_line(line: Optional[bytes]) -> str:
    """A line as a person can read it: control characters as escapes."""
    if line is None:
        return "(no line)"
    text = text_of(line[:-1] if line.endswith(b"\n") else line)
    shown = "".join(char if char.isprintable() or char == " " else
                    repr(char)[1:-1] for char in text[:SHOWN_WIDTH])
    if len(text) > SHOWN_WIDTH:
        shown += f"... ({len(text) - SHOWN_WIDTH} characters more)"
    return shown if line.endswith(b"\n") else shown + "   (no line feed at its end)"


def output_problems(page: Page, stream: str, block: Optional[Block], written: bytes,
                    labels: Labels) -> List[str]:
    """How `written` differs from the block, every differing line with the
    page's beside the program's; [] when they are the same, byte for byte."""
    if block is None:
        return []
    expected = block.body.encode("utf-8")
    if written == expected:
        return []
    want, got = lines_of(expected), lines_of(written)
    width = max(len(labels.expected), len(labels.written)) + 1
    shown, differing = [], 0
    for number in range(1, max(len(want), len(got)) + 1):
        one = want[number - 1] if number <= len(want) else None
        other = got[number - 1] if number <= len(got) else None
        if one == other:
            continue
        differing += 1
        if differing <= SHOWN_LINES:
            shown.append(f"  line {number}:\n"
                         f"    {(labels.expected + ':').ljust(width)} {shown_line(one)}\n"
                         f"    {(labels.written + ':').ljust(width)} {shown_line(other)}")
    if differing > SHOWN_LINES:
        shown.append(f"  and {differing - SHOWN_LINES} more lines that differ")
    return [f"{page.where(block.line)}: {stream} differs from {labels.expected}, on "
            f"{differing} line{'s' if differing > 1 else ''}:\n" + "\n".join(shown)]
