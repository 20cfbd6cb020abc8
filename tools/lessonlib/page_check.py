"""The page checks that ctest runs, one command each:

    check_page.py blocks PAGE [--pages PAGE...] [--names NAME...]
    check_page.py run PAGE NAME [--main FILE] [--cxx WORD]... [--limit SECONDS]
    check_page.py links PAGE [--root DIR]
    check_page.py pages DIR --known PAGE...
    check_page.py names PAGE...
    check_page.py rules [--write FILE]

blocks checks a page's markers and blocks (every rule of page_rules), and,
with --names, that its names are still the ones the tests were made for.
run builds and runs one name and compares what it does with the page.
links checks that every link leads somewhere. pages checks that the pages
in DIR are the ones the tests were made for. names prints, for the build
to make tests, each page's names that have an output or a build report: a
line for each page, in the order given, its names apart by spaces.
rules prints the table of every rule the tools hold, with its id, as
CONTRIBUTING.md shows it; with --write, it puts the table in place of the
one in FILE.

Each prints what it found and ends with status 0 when all is well, 1 when
a check fails, and 2 when it could not run.
"""

from __future__ import annotations

import argparse
import functools
import importlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Tuple

from . import TOP as ROOT
from .page import read_page
from .page_links import find_broken_links
from .page_rules import STALE_NAMES, find_page_problems, find_stale_names
from .page_run import find_case, make_changed_program, check_case
from .problems import RULES, Fault, Problem, describe, rule

RUN_LIMIT = 30
# The packages, at the top of tools/, whose modules register rules.
RULE_PACKAGES = ("lessonlib", "browser")

PAGES_CHANGED = rule("page-list-changed", "the pages have changed since the build was "
                     "configured: build again (cmake --build BUILD) to test them")
CANNOT_RUN = rule("check-cannot-run", "the check could not run")
NO_RULE_TABLE = rule("check-no-rule-table", "the file has no table of rules to put the "
                     "table in place of")
TABLE_HEADING = "| id | rule |"


@dataclass
class CheckResult:
    """What a check found: its status (0 all is well, 1 a check fails, 2 it
    could not run), its problems, and what it says when all is well."""
    status: int
    problems: List[Problem] = field(default_factory=list)
    passed: str = ""


Found = Tuple[List[Problem], str]


def check_blocks(args) -> Found:
    page = read_page(args.page)
    pages = [read_page(p) for p in args.pages or [args.page]]
    problems = find_page_problems(page, pages)
    if args.names is not None:
        problems += find_stale_names(page, args.names)
    return problems, (f"{page.where()}: every marker is used and every text block "
                      "is checked")


def check_run(args) -> Found:
    page = read_page(args.page)
    if args.name not in page.names():
        raise Fault(Problem(page.where(), STALE_NAMES, f"no marker names '{args.name}' now"))
    main = Path(args.main).read_text(encoding="utf-8")
    program = make_changed_program(page, args.name, main)
    case = find_case(page, args.name)
    problems = check_case(case, program, args.cxx or ["g++"], args.limit, root=ROOT)
    return problems, f"{page.where()}: '{args.name}' does what the page shows"


def check_links(args) -> Found:
    page = read_page(args.page)
    return (find_broken_links(page, args.root),
            f"{page.where()}: all {len(page.links)} links lead somewhere")


def check_pages(args) -> Found:
    there = sorted(p.name for p in Path(args.dir).glob("*.md"))
    known = sorted(Path(p).name for p in args.known)
    passed = f"{args.dir}: the tests know all {len(there)} pages"
    if there == known:
        return [], passed
    added = [p for p in there if p not in known]
    gone = [p for p in known if p not in there]
    changes = (["new pages: " + ", ".join(added)] if added else []) + (
        ["pages gone: " + ", ".join(gone)] if gone else [])
    return [Problem(str(args.dir), PAGES_CHANGED, "; ".join(changes))], passed


def list_names(args) -> Found:
    return [], "\n".join(" ".join(read_page(page).answer_names()) for page in args.pages)


def import_rule_modules():
    """Imports every module of the packages that register rules, so that
    RULES holds them all; gdb_record runs inside gdb alone, and registers none."""
    import pkgutil      # here: the other commands, which ctest starts often, need none of it
    for name in RULE_PACKAGES:
        try:
            package = importlib.import_module(name)
        except ImportError:
            continue
        for module in pkgutil.walk_packages(package.__path__, name + "."):
            if ".tests" not in module.name and not module.name.endswith(
                    (".__main__", ".gdb_record")):
                importlib.import_module(module.name)


def escape_cell(text: str) -> str:
    """Text as it stands in a cell of a Markdown table: its bars escaped,
    and its angle brackets as entities, so that no tag is read."""
    return text.replace("|", "\\|").replace("<", "&lt;").replace(">", "&gt;")


def make_rule_table() -> str:
    """Every registered rule, by id, as a Markdown table."""
    import_rule_modules()
    rows = [f"| `{rule_id}` | {escape_cell(sentence)} |"
            for rule_id, sentence in sorted(RULES.items())]
    return "\n".join([TABLE_HEADING, "|---|---|"] + rows)


def find_rule_table(lines: List[str]) -> Tuple[int, int]:
    """Where the table of rules stands among `lines`: its first line, and
    the line after its last; (-1, -1) when there is none."""
    if TABLE_HEADING not in lines:
        return -1, -1
    start = end = lines.index(TABLE_HEADING)
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return start, end


def print_rules(args) -> Found:
    table = make_rule_table()
    if not args.write:
        return [], table
    lines = args.write.read_text(encoding="utf-8").split("\n")
    start, end = find_rule_table(lines)
    if start < 0:
        return [Problem(str(args.write), NO_RULE_TABLE)], ""
    lines[start:end] = table.split("\n")
    args.write.write_text("\n".join(lines), encoding="utf-8")
    return [], f"{args.write}: the table of {len(RULES)} rules is in place"


@functools.lru_cache(maxsize=None)
def make_parser() -> argparse.ArgumentParser:
    """The command line's parser, made once: it is the same for every run."""
    top = argparse.ArgumentParser(prog="check_page.py", description=__doc__.split("\n\n")[0])
    commands = top.add_subparsers(dest="command", required=True)
    blocks = commands.add_parser("blocks", help="check a page's markers and blocks")
    blocks.add_argument("page", type=Path)
    blocks.add_argument("--pages", nargs="*", type=Path,
                        help="the pages whose names may start after this page's")
    blocks.add_argument("--names", nargs="*", help="the names the tests were made for")
    blocks.set_defaults(check=check_blocks)
    run = commands.add_parser("run", help="build and run one name of a page")
    run.add_argument("page", type=Path)
    run.add_argument("name")
    run.add_argument("--main", type=Path, default=ROOT / "main.cpp")
    run.add_argument("--cxx", action="append",
                     help="a word of the compiler's command, for every g++ (default g++)")
    run.add_argument("--limit", type=float, default=RUN_LIMIT,
                     help=f"seconds for the build and the run (default {RUN_LIMIT})")
    run.set_defaults(check=check_run)
    links = commands.add_parser("links", help="check that a page's links lead somewhere")
    links.add_argument("page", type=Path)
    links.add_argument("--root", type=Path, help="the repository, which links stay inside")
    links.set_defaults(check=check_links)
    pages = commands.add_parser("pages", help="check that the tests know every page")
    pages.add_argument("dir", type=Path)
    pages.add_argument("--known", nargs="*", default=[])
    pages.set_defaults(check=check_pages)
    names = commands.add_parser("names", help="list each page's names that make tests")
    names.add_argument("pages", nargs="+", type=Path)
    names.set_defaults(check=list_names)
    rules = commands.add_parser("rules", help="print the table of the tools' rules")
    rules.add_argument("--write", type=Path, metavar="FILE",
                       help="put the table in place of the one in FILE")
    rules.set_defaults(check=print_rules)
    return top


def run_check(argv=None) -> CheckResult:
    """Runs the check that `argv` asks for: what it found, as problems."""
    args = make_parser().parse_args(argv)
    try:
        problems, passed = args.check(args)
    except Fault as fault:
        return CheckResult(1, [fault.problem])
    except (OSError, UnicodeDecodeError) as error:
        return CheckResult(2, [Problem("check_page.py", CANNOT_RUN, str(error))])
    return CheckResult(1 if problems else 0, problems, passed)


def main(argv=None) -> int:
    result = run_check(argv)
    if result.problems:
        print("\n".join(describe(problem) for problem in result.problems))
    elif result.passed:
        print(result.passed)
    return result.status
