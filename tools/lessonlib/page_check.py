"""The page checks that ctest runs, one command each:

    check_page.py blocks PAGE [--pages PAGE...] [--names NAME...]
    check_page.py run PAGE NAME [--main FILE] [--cxx WORD]... [--limit SECONDS]
    check_page.py links PAGE [--root DIR]
    check_page.py pages DIR --known PAGE...
    check_page.py names PAGE

blocks checks a page's markers and blocks (every rule of page_rules), and,
with --names, that its names are still the ones the tests were made for.
run builds and runs one name and compares what it does with the page.
links checks that every link leads somewhere. pages checks that the pages
in DIR are the ones the tests were made for. names prints the names that
have an output or a build report, one a line, for the build to make tests.

Each prints what it found and ends with status 0 when all is well, 1 when
a check fails, and 2 when it could not run.
"""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import List

from .page import PageError, read_page
from .page_links import broken_links
from .page_rules import problems_of, stale_names
from .page_run import CheckError, case_of, changed_program, check_case

from . import TOP as ROOT
RUN_LIMIT = 30


def report(problems: List[str], passed: str) -> int:
    if problems:
        print("\n".join(problems))
        return 1
    print(passed)
    return 0


def check_blocks(args) -> int:
    page = read_page(args.page)
    pages = [read_page(p) for p in args.pages or [args.page]]
    problems = problems_of(page, pages)
    if args.names is not None:
        problems += stale_names(page, args.names)
    return report(problems, f"{page.where()}: every marker is used and every text block "
                  "is checked")


def check_run(args) -> int:
    page = read_page(args.page)
    if args.name not in page.names():
        raise CheckError(f"{page.where()}: no marker names '{args.name}' now: the page has "
                         "changed since the build was configured. Build again (cmake "
                         "--build BUILD) to test it as it is")
    main = Path(args.main).read_text(encoding="utf-8")
    program = changed_program(page, args.name, main)
    case = case_of(page, args.name)
    problems = check_case(case, program, args.cxx or ["g++"], args.limit, root=ROOT)
    return report(problems, f"{page.where()}: '{args.name}' does what the page shows")


def check_links(args) -> int:
    page = read_page(args.page)
    return report(broken_links(page, args.root),
                  f"{page.where()}: all {len(page.links)} links lead somewhere")


def check_pages(args) -> int:
    there = sorted(p.name for p in Path(args.dir).glob("*.md"))
    known = sorted(Path(p).name for p in args.known)
    if there == known:
        return report([], f"{args.dir}: the tests know all {len(there)} pages")
    added = [p for p in there if p not in known]
    gone = [p for p in known if p not in there]
    said = (["new pages: " + ", ".join(added)] if added else []) + (
        ["pages gone: " + ", ".join(gone)] if gone else [])
    return report([f"{args.dir}: the pages have changed since the build was configured ("
                   + "; ".join(said) + "). Build again (cmake --build BUILD) to test them"],
                  "")


def print_names(args) -> int:
    for name in read_page(args.page).answer_names():
        print(name)
    return 0


def parser() -> argparse.ArgumentParser:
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
    names = commands.add_parser("names", help="list a page's names that make tests")
    names.add_argument("page", type=Path)
    names.set_defaults(check=print_names)
    return top


def main(argv=None) -> int:
    args = parser().parse_args(argv)
    try:
        return args.check(args)
    except (CheckError, PageError) as error:
        print(error)
        return 1
    except (OSError, UnicodeDecodeError) as error:
        print(f"check_page.py: {error}")
        return 2
