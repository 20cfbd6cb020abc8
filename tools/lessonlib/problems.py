"""The one problem type of the tools, and the registry of their rules.

Every check returns (or raises, when it cannot go on) a Problem: where it
is, the id of the rule it breaks, and the detail of this case. A rule is
an id and one sentence, registered once with `rule()`; the sentence is the
only place its words are written. Only a command line turns a problem into
text, with `describe()`, so tests assert a case's place and rule id, never
its sentence.

    FENCE_ALONE = rule("fence-alone", "a fence stands alone at the start of a line")
    ...
    return [Problem(page.where(line), FENCE_ALONE, "found '``` cpp'")]
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Iterable, List

# Rule id -> its one sentence, in the order the rules were registered.
RULES: Dict[str, str] = {}


def rule(rule_id: str, sentence: str) -> str:
    """Registers a rule and gives back its id, for `Problem.rule`."""
    if RULES.get(rule_id, sentence) != sentence:
        raise ValueError(f"the rule '{rule_id}' is registered twice, with two sentences")
    RULES[rule_id] = sentence
    return rule_id


@dataclass(frozen=True)
class Problem:
    """A rule broken at a place: `where` is a page and line ("PAGE:LINE"),
    a file, or "" for the check as a whole; `detail` is this case's own
    part (names, lines, what was found), or ""."""
    where: str
    rule: str
    detail: str = ""

    def __post_init__(self):
        if self.rule not in RULES:
            raise ValueError(f"no rule has the id '{self.rule}'")


class Fault(Exception):
    """Raised when a check cannot go on: it carries the problem that stopped it."""

    def __init__(self, problem: Problem):
        super().__init__(describe(problem))
        self.problem = problem


def describe(problem: Problem) -> str:
    """The problem as one line of text: the place, the rule's sentence and
    the detail."""
    text = RULES[problem.rule]
    if problem.detail:
        # A detail of lines of its own starts on the line after the sentence.
        gap = ":" if problem.detail.startswith("\n") else ": "
        text = f"{text}{gap}{problem.detail}"
    return f"{problem.where}: {text}" if problem.where else text


def describe_all(problems: Iterable[Problem]) -> List[str]:
    return [describe(problem) for problem in problems]
