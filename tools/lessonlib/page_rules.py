"""The rules of a page's markers and blocks.

problems_of() checks a page as read by the reader: every text block is
marked, so that no output shown goes unchecked; on a page in a folder named
lesson, every answer is folded in <details>; reports are not empty; a name
has one block of each kind but its pairs, which alternate, a command or a
runs but not both, and main takes no change; no name starts after itself;
and every block is used by a name with an output or a build report, on
this page or, through "after", on one of the other pages.
"""

from __future__ import annotations

from pathlib import Path
from typing import Dict, Iterable, List

from .page import FOLDED_KINDS, WATCH_KIND, Marker, Page
from .problems import RULES, rule

PAIR_KINDS = ("replace", "with")
MAIN_TAKES_NO = ("replace", "with", "program", "runs", "after")
WATCH_OUTPUT = rule("watch-output", "a step-through is recorded from a run that the page "
                    "checks: the name of a watch marker has an output block on its page")


def page_of_after(page: Page, marker: Marker) -> Path:
    """The page that an after marker names: FILE beside this page, or this one."""
    if marker.other_file:
        return page.path.parent / marker.other_file
    return page.path


def same_page(one: Path, other: Path) -> bool:
    return Path(one).resolve() == Path(other).resolve()


def is_lesson_page(page: Page) -> bool:
    return Path(page.path).resolve().parent.name == "lesson"


def problems_of(page: Page, pages: Iterable[Page] = ()) -> List[str]:
    """Every broken rule of `page`, each as 'PAGE:LINE: what is wrong'.
    `pages` are the pages whose names may start after this page's."""
    found = [(p.line, p.message) for p in page.problems]
    found += block_problems(page)
    found += name_problems(page)
    found += use_problems(page, list(pages) or [page])
    found += watch_problems(page)
    return [f"{page.where(line)}: {message}" for line, message in sorted(found, key=lambda f: f[0])]


def block_problems(page: Page):
    offered = page.offered_names()
    for block in page.blocks:
        kind = block.marker.kind if block.marker else None
        if kind in FOLDED_KINDS and not block.folded and is_lesson_page(page):
            yield block.line, ("an answer stands outside <details>, in view before "
                               "the learner has predicted it")
        if (kind in ("replace", "with", "program") and block.marker.name in offered
                and not block.folded and is_lesson_page(page)):
            yield block.line, (f"the code of '{block.marker.name}', the model answer of an "
                               "exercise that the answer check takes, stands outside "
                               "<details>, in view before the learner has written their own")
        if kind in ("report", "build-report") and block.body == "":
            yield block.line, (f"the block of '{block.marker.name} {kind}' is empty: "
                               "give the lines it must find")


def kinds_by_name(page: Page) -> Dict[str, List[Marker]]:
    by_name: Dict[str, List[Marker]] = {}
    for marker in page.markers:
        by_name.setdefault(marker.name, []).append(marker)
    return by_name


def name_problems(page: Page):
    for name, markers in kinds_by_name(page).items():
        first_of: Dict[str, Marker] = {}
        open_replace = None
        for marker in markers:
            if marker.kind in first_of and marker.kind not in PAIR_KINDS:
                yield marker.line, (f"'{name}' has a second {marker.kind} marker; a name "
                                    "has one of each kind at most, but for its replace "
                                    f"and with pairs (the first is on line "
                                    f"{first_of[marker.kind].line})")
            first_of.setdefault(marker.kind, marker)
            if marker.kind == "replace":
                if open_replace:
                    yield open_replace.line, (f"a replace block of '{name}' has no with "
                                              "block after it")
                open_replace = marker
            elif marker.kind == "with":
                if not open_replace:
                    yield marker.line, (f"a with block of '{name}' follows no replace "
                                        "block of its own")
                open_replace = None
            elif (marker.kind == "after" and marker.other == name
                  and same_page(page_of_after(page, marker), page.path)):
                yield marker.line, f"'{name}' starts after itself"
            if name == "main" and marker.kind in MAIN_TAKES_NO:
                yield marker.line, (f"'main' is main.cpp as it stands, and takes no "
                                    f"{marker.kind} marker")
        if open_replace:
            yield open_replace.line, f"a replace block of '{name}' has no with block after it"
        if "runs" in first_of and "command" in first_of:
            yield first_of["runs"].line, (f"'{name}' has a command of its own and runs "
                                          "another's; give one")


def started_after_elsewhere(page: Page, name: str, pages: List[Page]) -> bool:
    """Whether a name with an answer, on one of `pages`, starts after `name`."""
    for other in pages:
        starters = set(other.answer_names())
        for marker in other.markers:
            if (marker.kind == "after" and marker.other == name
                    and marker.name in starters
                    and same_page(page_of_after(other, marker), page.path)):
                return True
    return False


def use_problems(page: Page, pages: List[Page]):
    """Every block is used: a name's own when it has an answer, or when a
    name with one starts after it; a command also by the answered names that
    run it, and main's by every answered name with no command of its own."""
    by_name = kinds_by_name(page)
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
        if kinds and not started_after_elsewhere(page, name, pages):
            yield markers[0].line, (f"'{name}' has {', '.join(kinds)} markers, but no "
                                    "output or build report checks them, and no name "
                                    "starts after it: give it an output block, or "
                                    "remove them")
        command = [m for m in markers if m.kind == "command"]
        if command and name not in used_commands:
            yield command[0].line, (f"the command of '{name}' is used by no output or "
                                    f"build report: give '{name}' an output block, or "
                                    "remove the command")


def watch_problems(page: Page):
    """A watch marker names a name whose output this page checks."""
    with_output = {m.name for m in page.markers if m.kind == "output"}
    for marker in page.markers:
        if marker.kind == WATCH_KIND and marker.name not in with_output:
            yield marker.line, f"{RULES[WATCH_OUTPUT]}; '{marker.name}' has none"


def stale_names(page: Page, known: List[str]) -> List[str]:
    """Why the tests made when the build was configured no longer fit the
    page: its names with an answer have changed since."""
    now = page.answer_names()
    if now == list(known):
        return []
    added = [n for n in now if n not in known]
    gone = [n for n in known if n not in now]
    said = []
    if added:
        said.append("has names the tests don't know: " + ", ".join(added))
    if gone:
        said.append("no longer has: " + ", ".join(gone))
    if not said:
        said.append("has its names in another order")
    return [f"{page.where()}: the page has changed since the build was configured: it "
            + "; it ".join(said) + ". Build again (cmake --build BUILD) to test it as it is"]
