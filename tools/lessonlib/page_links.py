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
from typing import List, Optional

from .page import Page, read_page

_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:")


def broken_links(page: Page, root: Optional[Path] = None) -> List[str]:
    """Each link of `page` that leads nowhere, as 'PAGE:LINE: TARGET: why'."""
    broken = []
    for link in page.links:
        why = why_broken(page, link.target, root)
        if why:
            broken.append(f"{page.where(link.line)}: {link.target}: {why}")
    return broken


def why_broken(page: Page, target: str, root: Optional[Path]) -> str:
    """Why `target` leads nowhere from `page`, or '' when it leads somewhere."""
    if _SCHEME.match(target):
        return ""
    if target.startswith("/"):
        return ("a path from the top of the disk, which GitHub reads from the top of the "
                "repository: write it relative to this page")
    path, _, anchor = target.partition("#")
    file = page.path.parent / path if path else page.path
    if not file.exists():
        return "no such file"
    if root and not is_inside(file, root):
        return "outside the repository"
    if not anchor:
        return ""
    if file.suffix != ".md" or file.is_dir():
        return "an anchor in a page that is not Markdown"
    if anchor not in read_page(file.resolve()).anchors():
        return f"no heading there makes the anchor #{anchor}"
    return ""


def is_inside(file: Path, root: Path) -> bool:
    real, top = file.resolve(), Path(root).resolve()
    return real == top or top in real.parents
