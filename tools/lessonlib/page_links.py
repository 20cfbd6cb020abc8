"""Whether every link on a page leads somewhere.

A relative link must name a file or folder that exists, inside the
repository (GitHub shows nothing outside it), and a link to #anchor, on
this page or on another Markdown page, must name one of that page's
headings, made into an anchor as GitHub makes it. Links with a scheme
(https:, mailto:) are not followed.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Dict, List, Optional, Set

from .page import Page, read_page
from .problems import Problem, rule

_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:")

FROM_THE_TOP = rule("link-from-the-top", "a link is a path from the top of the disk, which "
                    "GitHub reads from the top of the repository: write it relative to "
                    "this page")
NO_FILE = rule("link-no-file", "a link leads to no such file")
OUTSIDE = rule("link-outside", "a link leads outside the repository")
NOT_MARKDOWN = rule("link-anchor-not-markdown", "a link has an anchor in a page that is "
                    "not Markdown")
NO_HEADING = rule("link-no-heading", "a link's anchor is made by no heading there")


def find_broken_links(page: Page, root: Optional[Path] = None) -> List[Problem]:
    """A problem for each link of `page` that leads nowhere; its detail is
    the link's target."""
    broken = []
    anchors: Dict[Path, Set[str]] = {}
    for link in page.links:
        broken_rule = find_broken_rule(page, link.target, root, anchors)
        if broken_rule:
            broken.append(Problem(page.where(link.line), broken_rule, link.target))
    return broken


def find_broken_rule(page: Page, target: str, root: Optional[Path],
                     anchors: Dict[Path, Set[str]]) -> str:
    """The rule that `target` breaks from `page`, or '' when it leads
    somewhere; `anchors` keeps each page's anchors once they are read."""
    if _SCHEME.match(target):
        return ""
    if target.startswith("/"):
        return FROM_THE_TOP
    path, _, anchor = target.partition("#")
    file = page.path.parent / path if path else page.path
    if not file.exists():
        return NO_FILE
    if root and not is_inside(file, root):
        return OUTSIDE
    if not anchor:
        return ""
    if file.suffix != ".md" or file.is_dir():
        return NOT_MARKDOWN
    real = file.resolve()
    if real not in anchors:
        anchors[real] = set(read_page(real).anchors())
    if anchor not in anchors[real]:
        return NO_HEADING
    return ""


def is_inside(file: Path, root: Path) -> bool:
    real, top = file.resolve(), Path(root).resolve()
    return real == top or top in real.parents
