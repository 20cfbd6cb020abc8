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
from typing import Iterable, List, Optional, Sequence, Tuple

from .page import Block, Page, read_page
from .page_rules import REPLACE_UNPAIRED, find_after_page
from .problems import Fault, Problem, rule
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


NO_NAME = rule("run-no-name", "no marker gives the name")
RUNS_NO_COMMAND = rule("run-runs-no-command", "a name runs another's command, and the other "
                       "has no command block")
NO_COMMAND = rule("run-no-command", "a name has no command, and there is no main command to "
                  "fall back on")
BUILD_REPORT_AND_MORE = rule("run-build-report-and-more", "a name has a build report and an "
                             "output, errors or report block: a build that fails runs "
                             "nothing, so give only the build report")
NO_OUTPUT = rule("run-no-output", "a name has no output block")
ERRORS_AND_REPORT = rule("run-errors-and-report", "a name has both an errors block and a "
                         "report; give one")
AFTER_CIRCLE = rule("after-circle", "the afters of a name go round in a circle")
AFTER_AND_PROGRAM = rule("after-and-program", "a name starts after another and has a "
                         "program of its own; give one")
AFTER_NO_PAGE = rule("after-no-page", "a name starts after a page that does not exist")
AFTER_UNCHANGING = rule("after-unchanging", "a name starts after one that changes nothing")
LINES_MISSING = rule("change-lines-missing", "a replace block changes lines that its "
                     "program does not have")
LINES_REPEATED = rule("change-lines-repeated", "a replace block changes lines that its "
                      "program has more than once")
NO_BUILD_STEP = rule("build-no-step", "a name has a build report, but its command has no "
                     "build step before '&&'")
BUILD_UNFINISHED = rule("build-unfinished", "the build step did not end as a build does")
BUILD_SUCCEEDED = rule("build-succeeded", "the build succeeded, though its build report "
                       "says it fails")
BUILD_FAILED = rule("build-failed", "the build step failed")
BUILD_PRINTED = rule("build-printed", "the build step printed what no build report shows: "
                     "a program here builds without warnings: mend what they point to")
BUILD_SHOWN = rule("build-shown", "The build step, and what it printed")
RUN_UNFINISHED = rule("run-unfinished", "the run did not end as a program does")
RUN_SUCCEEDED = rule("run-succeeded", "the run succeeded, though its report says it fails")
REPORT_LINE_MISSING = rule("report-line-missing", "what was printed (standard error, or all "
                           "that a build printed) lacks a line of the report")
REPORT_LINE_ORDER = rule("report-line-order", "what was printed has a line of the report, "
                         "but not after the one above it")
RUN_STATUS = rule("run-status", "the run ended with a status other than 0")
ERRORS_UNSHOWN = rule("run-errors-unshown", "the run wrote to standard error, and the page "
                      "shows no standard error or report for it")
OUTPUT_DIFFERS = rule("output-differs", "standard output differs from what the page shows")
ERRORS_DIFFER = rule("output-errors-differ", "standard error differs from what the page "
                     "shows")
RUN_COMMAND = rule("run-command", "The command")
RUN_ERRORS = rule("run-errors", "Its standard error")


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


def find_case(page: Page, name: str) -> Case:
    """The name's command and the blocks its run is compared with."""
    markers = page.markers_of(name)
    if not markers:
        raise Fault(Problem(page.where(), NO_NAME, f"'{name}'"))
    where = page.where(markers[0].line)
    runs = [m for m in markers if m.kind == "runs"]
    command = one_block(page, name, "command")
    if command is None and runs:
        command = one_block(page, runs[0].other, "command")
        if command is None:
            raise Fault(Problem(page.where(runs[0].line), RUNS_NO_COMMAND,
                                f"'{name}' runs '{runs[0].other}'"))
    if command is None:
        command = one_block(page, "main", "command")
    if command is None:
        raise Fault(Problem(where, NO_COMMAND, f"'{name}'"))
    case = Case(page, name, command, one_block(page, name, "output"),
                one_block(page, name, "errors"), one_block(page, name, "report"),
                one_block(page, name, "build-report"))
    if case.build_report and (case.output or case.errors or case.report):
        raise Fault(Problem(page.where(case.build_report.line), BUILD_REPORT_AND_MORE,
                            f"'{name}'"))
    if not case.build_report and not case.output:
        raise Fault(Problem(where, NO_OUTPUT, f"'{name}'"))
    if case.errors and case.report:
        raise Fault(Problem(page.where(case.report.line), ERRORS_AND_REPORT, f"'{name}'"))
    return case


def make_starting_program(page: Page, name: str, main: str) -> str:
    """The program `name` starts from, before its own pairs: the program of
    the name it starts after, its own program block, or `main`."""
    chain = follow_afters(page, name)
    first_page, first = chain[-1]
    own = one_block(first_page, first, "program")
    text = own.body if own else main
    for step_page, step in reversed(chain[1:]):
        text = apply_pairs(step_page, step, text)
    return text


def make_changed_program(page: Page, name: str, main: str) -> str:
    """The program as `name` leaves it: its starting program with each of its
    replace blocks, whole lines found exactly once, put in the place of the
    with block that follows it."""
    return apply_pairs(page, name, make_starting_program(page, name, main))


def follow_afters(page: Page, name: str) -> List[Tuple[Page, str]]:
    """`name`, the name it starts after, the one that starts after, and on,
    to the first, which starts after none; each with its page. A chain of
    any length is followed in a loop, not by recursion."""
    chain: List[Tuple[Page, str]] = []
    seen = set()
    while True:
        here = f"{Path(page.path).resolve()}:{name}"
        after = [m for m in page.markers_of(name) if m.kind == "after"]
        chain.append((page, name))
        if not after:
            return chain
        after = after[0]
        if here in seen:
            shown = ", ".join(f"{Path(p.path).name}:{n}" for p, n in chain[:-1])
            raise Fault(Problem(page.where(after.line), AFTER_CIRCLE, f"'{name}': {shown}"))
        seen.add(here)
        if one_block(page, name, "program"):
            raise Fault(Problem(page.where(after.line), AFTER_AND_PROGRAM,
                                f"'{name}' starts after '{after.other}'"))
        other_path = find_after_page(page, after)
        if not other_path.is_file():
            raise Fault(Problem(page.where(after.line), AFTER_NO_PAGE,
                                f"'{name}' starts after {after.other_file}"))
        other = read_page(other_path)
        if not any(m.kind in ("replace", "program") for m in other.markers_of(after.other)):
            raise Fault(Problem(page.where(after.line), AFTER_UNCHANGING,
                                f"'{name}' starts after '{after.other}' on {other_path.name}"))
        page, name = other, after.other


def apply_pairs(page: Page, name: str, program: str) -> str:
    """`program` with each of the replace blocks of `name`, whole lines
    found exactly once, put in the place of the with block that follows it."""
    text = "\n" + program
    pairs = [b for b in page.marked_blocks(name) if b.marker.kind in ("replace", "with")]
    for i, block in enumerate(pairs):
        if block.marker.kind != "replace":
            continue
        if i + 1 == len(pairs) or pairs[i + 1].marker.kind != "with":
            raise Fault(Problem(page.where(block.line), REPLACE_UNPAIRED, f"'{name}'"))
        found = text.count("\n" + block.body)
        if found != 1:
            broken = LINES_MISSING if found == 0 else LINES_REPEATED
            raise Fault(Problem(page.where(block.line), broken,
                                f"'{name}':\n{block.body.rstrip()}"))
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
               runner: Optional[Runner] = None) -> List[Problem]:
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
        raise Fault(Problem(case.page.where(case.build_report.line), NO_BUILD_STEP,
                            f"'{case.name}'"))
    with tempfile.TemporaryDirectory(prefix=f"check-{case.name}-") as work, \
            (runner or Runner()) as runner:
        work = Path(work)
        env = page_environment(compiler, work)
        (work / "main.cpp").write_text(program, encoding="utf-8")
        if root:
            link_checkout(work, root)
        if build:
            built = runner.run(build, work, env, deadline)
            problems = compare_build(case, build, built, labels)
            if problems or case.build_report:
                return problems
        ran = runner.run(run, work, env, deadline)
        return compare_run(case, command, ran, labels, limit)


def link_checkout(work: Path, root: Path):
    """Lets a command name the checkout's folders, as from its top."""
    for folder in ("lesson", "tests", "tools"):
        if (root / folder).is_dir():
            (work / folder).symlink_to(root / folder, target_is_directory=True)


def compare_build(case: Case, build: str, built: Outcome,
                  labels: Labels) -> List[Problem]:
    where = case.page.where(case.command.line)
    printed = text_of(built.stderr + built.stdout)
    if not built.ended:
        why = built.unfinished or describe_signal(built.signal)
        return [Problem(where, BUILD_UNFINISHED, f"{why}:\n  {build}")]
    if case.build_report:
        report_where = case.page.where(case.build_report.line)
        problems = []
        if built.status == 0:
            problems.append(Problem(report_where, BUILD_SUCCEEDED))
        missing = find_missing_line(case.build_report.body, printed)
        if missing:
            problems.append(Problem(report_where, *missing))
        if problems:
            problems.append(Problem("", BUILD_SHOWN, f"\n  {build}\n{printed}"))
        return problems
    if built.status != 0:
        return [Problem(where, BUILD_FAILED, f"with status {built.status}:\n  {build}\n"
                        "What it printed:\n" + printed)]
    if printed and not case.report:
        return [Problem(where, BUILD_PRINTED, f"\n  {build}\n" + printed)]
    return []


def compare_run(case: Case, command: str, ran: Outcome, labels: Labels,
                limit: float) -> List[Problem]:
    page, problems = case.page, []
    command_where = page.where(case.command.line)
    if not ran.ended:
        why = ran.unfinished or describe_signal(ran.signal)
        if "time" in why:
            why += f" (the limit is {limit:g} s)"
        problems.append(Problem(command_where, RUN_UNFINISHED, why))
    problems += compare_output(page, OUTPUT_DIFFERS, case.output, ran.stdout, labels)
    if case.report:
        report_where = page.where(case.report.line)
        if ran.status == 0:
            problems.append(Problem(report_where, RUN_SUCCEEDED))
        missing = find_missing_line(case.report.body, text_of(ran.stderr))
        if missing:
            problems.append(Problem(report_where, *missing))
    else:
        if ran.status not in (0, None):
            problems.append(Problem(command_where, RUN_STATUS, str(ran.status)))
        if case.errors:
            problems += compare_output(page, ERRORS_DIFFER, case.errors, ran.stderr,
                                       labels)
        elif ran.stderr:
            problems.append(Problem(command_where, ERRORS_UNSHOWN))
    if problems:
        problems.append(Problem("", RUN_COMMAND, command))
        if ran.stderr:
            problems.append(Problem("", RUN_ERRORS, "\n" + show_errors(ran.stderr)))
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


def show_errors(stderr: bytes) -> str:
    """Standard error as the run wrote it, escaped as text_of does, but for
    a sanitizer report's shadow bytes, a map of memory that nobody reads."""
    at = stderr.find(SHADOW)
    if at >= 0:
        return text_of(stderr[:at]) + "(the shadow bytes that follow are left out)\n"
    return text_of(stderr)


def find_missing_line(lines: str, text: str) -> Optional[Tuple[str, str]]:
    """The first of `lines` that `text` lacks, with the rule it breaks: each
    must come, as a whole line or a part of one, after the one before it;
    None when nothing is missing."""
    at = 0
    for line in lines.splitlines():
        found = text.find(line, at)
        if found < 0:
            return (REPORT_LINE_ORDER if line in text else REPORT_LINE_MISSING), line
        at = found + len(line)
    return None


def lines_of(data: bytes) -> List[bytes]:
    """The lines of `data`, each with its line feed; the last may lack one."""
    lines = data.split(b"\n")
    last = lines.pop()
    lines = [line + b"\n" for line in lines]
    if last:
        lines.append(last)
    return lines


def show_line(line: Optional[bytes]) -> str:
    """A line as a person can read it: control characters as escapes."""
    if line is None:
        return "(no line)"
    text = text_of(line[:-1] if line.endswith(b"\n") else line)
    shown = "".join(char if char.isprintable() or char == " " else
                    repr(char)[1:-1] for char in text[:SHOWN_WIDTH])
    if len(text) > SHOWN_WIDTH:
        shown += f"... ({len(text) - SHOWN_WIDTH} characters more)"
    return shown if line.endswith(b"\n") else shown + "   (no line feed at its end)"


def compare_output(page: Page, differs: str, block: Optional[Block], written: bytes,
                   labels: Labels) -> List[Problem]:
    """How `written` differs from the block, every differing line with the
    page's beside the program's; [] when they are the same, byte for byte."""
    if block is None:
        return []
    expected = block.body.encode("utf-8")
    if written == expected:
        return []
    want, got = lines_of(expected), lines_of(written)
    width = max(len(labels.expected), len(labels.written)) + 1
    differences, differing = [], 0
    for number in range(1, max(len(want), len(got)) + 1):
        one = want[number - 1] if number <= len(want) else None
        other = got[number - 1] if number <= len(got) else None
        if one == other:
            continue
        differing += 1
        if differing <= SHOWN_LINES:
            differences.append(f"  line {number}:\n"
                               f"    {(labels.expected + ':').ljust(width)} {show_line(one)}\n"
                               f"    {(labels.written + ':').ljust(width)} {show_line(other)}")
    if differing > SHOWN_LINES:
        differences.append(f"  and {differing - SHOWN_LINES} more lines that differ")
    return [Problem(page.where(block.line), differs,
                    f"on {differing} line{'s' if differing > 1 else ''}:\n"
                    + "\n".join(differences))]
