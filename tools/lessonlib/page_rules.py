"""The rules of a page's markers and blocks.

find_page_problems() checks a page as read by the reader: every text block is
marked, so that no output shown goes unchecked; on a page in a folder named
lesson, every answer is folded in <details>; reports are not empty; a name
has one block of each kind but its pairs, which alternate, a command or a
runs but not both, and main takes no change; no name starts after itself;
and every block is used by a name with an output or a build report, on
this page or, through "after", on one of the other pages.
"""

from __future__ import annotations

from itertools import chain
from pathlib import Path
from typing import Dict, Iterable, List, Set, Tuple

from .page import FOLDED_KINDS, WATCH_KIND, Marker, Page
from .problems import Problem, rule

PAIR_KINDS = ("replace", "with")
MAIN_TAKES_NO = ("replace", "with", "program", "runs", "after")
WATCH_OUTPUT = rule("watch-output", "a step-through is recorded from a run that the page "
                    "checks: the name of a watch marker has an output block on its page")

ANSWER_IN_VIEW = rule("block-answer-in-view", "an answer stands outside <details>, in view "
                      "before the learner has predicted it")
MODEL_IN_VIEW = rule("block-model-in-view", "the code of a model answer of an exercise that "
                     "the answer check takes stands outside <details>, in view before the "
                     "learner has written their own")
EMPTY_REPORT = rule("block-empty-report", "a report's block is empty: give the lines it "
                    "must find")
SECOND_KIND = rule("name-kind-twice", "a name has one marker of each kind at most, but for "
                   "its replace and with pairs")
REPLACE_UNPAIRED = rule("name-replace-unpaired", "a replace block has no with block after it")
WITH_UNPAIRED = rule("name-with-unpaired", "a with block follows no replace block of its own")
AFTER_ITSELF = rule("name-after-itself", "a name starts after itself")
MAIN_CHANGED = rule("name-main-changed", "'main' is main.cpp as it stands, and takes no "
                    + ", ".join(MAIN_TAKES_NO[:-1]) + f" or {MAIN_TAKES_NO[-1]} marker")
RUNS_AND_COMMAND = rule("name-runs-and-command", "a name has a command of its own and runs "
                        "another's; give one")
UNUSED = rule("name-unused", "a name's markers are checked by no output or build report, "
              "and no name starts after it: give it an output block, or remove them")
COMMAND_UNUSED = rule("name-command-unused", "a command is used by no output or build "
                      "report: give its name an output block, or remove the command")
STALE_NAMES = rule("page-names-changed", "the page has changed since the build was "
                   "configured: build again (cmake --build BUILD) to test it as it is")


def find_after_page(page: Page, marker: Marker) -> Path:
    """The page that an after marker names: FILE beside this page, or this one."""
    if marker.other_file:
        return page.path.parent / marker.other_file
    return page.path


def is_same_page(one: Path, other: Path) -> bool:
    return Path(one).resolve() == Path(other).resolve()


def is_lesson_page(page: Page) -> bool:
    return Path(page.path).resolve().parent.name == "lesson"


def find_page_problems(page: Page, pages: Iterable[Page] = ()) -> List[Problem]:
    """Every broken rule of `page`, in the order of its lines. `pages` are
    the pages whose names may start after this page's."""
    found = [(line_in(page, p.where), p) for p in page.problems]
    for line, broken, detail in chain(find_block_problems(page), find_name_problems(page),
                                      find_watch_problems(page),
                                      find_unused_blocks(page, list(pages) or [page])):
        found.append((line, Problem(page.where(line), broken, detail)))
    found.sort(key=lambda f: f[0])
    return [problem for _, problem in found]


def line_in(page: Page, where: str) -> int:
    """The line that `where`, a place on `page`, names; 0 for the whole page."""
    line = where[len(page.where()) + 1:]
    return int(line) if line.isdigit() else 0


def find_block_problems(page: Page):
    offered = set(page.offered_names())
    for block in page.blocks:
        kind = block.marker.kind if block.marker else None
        if kind in FOLDED_KINDS and not block.folded and is_lesson_page(page):
            yield block.line, ANSWER_IN_VIEW, f"'{block.marker.name} {kind}'"
        if (kind in ("replace", "with", "program") and block.marker.name in offered
                and not block.folded and is_lesson_page(page)):
            yield block.line, MODEL_IN_VIEW, f"'{block.marker.name} {kind}'"
        if kind in ("report", "build-report") and block.body == "":
            yield block.line, EMPTY_REPORT, f"'{block.marker.name} {kind}'"


def group_by_name(page: Page) -> Dict[str, List[Marker]]:
    by_name: Dict[str, List[Marker]] = {}
    for marker in page.markers:
        by_name.setdefault(marker.name, []).append(marker)
    return by_name


def find_name_problems(page: Page):
    for name, markers in group_by_name(page).items():
        first_of: Dict[str, Marker] = {}
        open_replace = None
        for marker in markers:
            if marker.kind in first_of and marker.kind not in PAIR_KINDS:
                yield marker.line, SECOND_KIND, (f"'{name}' has a second {marker.kind} "
                                                 "marker; the first is on line "
                                                 f"{first_of[marker.kind].line}")
            first_of.setdefault(marker.kind, marker)
            if marker.kind == "replace":
                if open_replace:
                    yield open_replace.line, REPLACE_UNPAIRED, f"'{name}'"
                open_replace = marker
            elif marker.kind == "with":
                if not open_replace:
                    yield marker.line, WITH_UNPAIRED, f"'{name}'"
                open_replace = None
            elif (marker.kind == "after" and marker.other == name
                  and is_same_page(find_after_page(page, marker), page.path)):
                yield marker.line, AFTER_ITSELF, f"'{name}'"
            if name == "main" and marker.kind in MAIN_TAKES_NO:
                yield marker.line, MAIN_CHANGED, f"a {marker.kind} marker"
        if open_replace:
            yield open_replace.line, REPLACE_UNPAIRED, f"'{name}'"
        if "runs" in first_of and "command" in first_of:
            yield first_of["runs"].line, RUNS_AND_COMMAND, f"'{name}'"


def find_started_after(pages: List[Page]) -> Set[Tuple[Path, str]]:
    """Each name, with its page, that a name with an answer on one of
    `pages` starts after, straight or through a chain of afters of any
    length; each page as its resolved path."""
    starts_after: Dict[Tuple[Path, str], List[Tuple[Path, str]]] = {}
    answered = []
    for page in pages:
        here = Path(page.path).resolve()
        answered += [(here, name) for name in page.answer_names()]
        for marker in page.markers:
            if marker.kind == "after":
                starts_after.setdefault((here, marker.name), []).append(
                    (find_after_page(page, marker).resolve(), marker.other))
    started, waiting = set(), list(answered)
    while waiting:
        for start in starts_after.get(waiting.pop(), []):
            if start not in started:
                started.add(start)
                waiting.append(start)
    return started


def find_unused_blocks(page: Page, pages: List[Page]):
    """Every block is used: a name's own when it has an answer, or when a
    name with one starts after it, or after a name that one starts after;
    a command also by the answered names that run it, and main's by every
    answered name with no command of its own."""
    here = Path(page.path).resolve()
    started = find_started_after(pages if any(
        Path(other.path).resolve() == here for other in pages) else pages + [page])
    by_name = group_by_name(page)
    with_answer = set(page.answer_names())
    used_commands = set()
    for name in with_answer:
        kinds = {m.kind for m in by_name[name]}
        if "command" not in kinds and "runs" not in kinds:
            used_commands.add("main")
        used_commands.update(m.other for m in by_name[name] if m.kind == "runs")
    for name, markers in by_name.items():
        if name in with_answer:
            continue
        kinds = list(dict.fromkeys(m.kind for m in markers
                                   if m.kind not in ("command", WATCH_KIND)))
        if kinds and (here, name) not in started:
            yield markers[0].line, UNUSED, f"'{name}' has {', '.join(kinds)} markers"
        command = [m for m in markers if m.kind == "command"]
        if command and name not in used_commands:
            yield command[0].line, COMMAND_UNUSED, f"the command of '{name}'"


def find_watch_problems(page: Page):
    """A watch marker names a name whose output this page checks."""
    with_output = {m.name for m in page.markers if m.kind == "output"}
    for marker in page.markers:
        if marker.kind == WATCH_KIND and marker.name not in with_output:
            yield marker.line, WATCH_OUTPUT, f"'{marker.name}' has none"


def find_stale_names(page: Page, known: List[str]) -> List[Problem]:
    """Why the tests made when the build was configured no longer fit the
    page: its names with an answer have changed since."""
    now = page.answer_names()
    if now == list(known):
        return []
    added = [n for n in now if n not in known]
    gone = [n for n in known if n not in now]
    changes = []
    if added:
        changes.append("it has names the tests don't know: " + ", ".join(added))
    if gone:
        changes.append("it no longer has: " + ", ".join(gone))
    if not changes:
        changes.append("it has its names in another order")
    return [Problem(page.where(), STALE_NAMES, "; ".join(changes))]
