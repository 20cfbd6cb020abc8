"""Builds the lesson in a browser: a students' edition and a teachers' edition.

    python3 -m browser.build STUDENTS_FOLDER TEACHERS_FOLDER   (from tools/)

Each page is rendered with cmark-gfm, as GitHub renders it, and read by the
page reader, which gives the headings their anchors, the links their pages
and the answers their checked outputs. The README becomes index.html, and
each lesson/PAGE.md becomes lesson/PAGE.html. Every page shows the
contents, and its previous and next pages. An answer folded in <details>
under a question is marked for lesson.js, which asks for a prediction
before it opens the answer; without JavaScript, the answers stay folded as
on GitHub. The students' edition leaves out the teachers' page, which holds
the exit check's answers, and every paragraph or item that links to it.
Both are static files that open from disk, with nothing fetched from the
network.
"""

from __future__ import annotations

import argparse
import html
import posixpath
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional

from lessonlib.page import FOLDED_KINDS, Page, PageError, read_page
from lessonlib.page_run import CheckError, case_of
from lessonlib.problems import Fault
from lessonlib.trace import record_stepthroughs, recorded_stepthrough

from browser.stepthrough import stepthrough_html

from lessonlib import TOP
ASSETS = Path(__file__).resolve().parent
CMARK = ["cmark-gfm", "--unsafe", "-e", "table", "-e", "autolink",
         "-e", "strikethrough", "-e", "tagfilter"]
TEACHERS_ONLY = ("lesson/teachers.md",)
# Pages where a question's answer is not a prediction to make: the teachers'.
NO_PREDICTIONS = ("lesson/teachers.md",)
# What a folded block shows when it is no answer to a question.
ASIDE = re.compile(r"(Aside|More on)\b")


# Where a page shows the step-through of a name's run (lessonlib/trace.py).
WATCH_MARKER = re.compile(r"<!-- checked by ctest: ([a-z][a-z0-9-]*) watch -->")
# Whether the build records the pages' step-throughs; without, the markers stay.
STEPTHROUGHS = {"on": True}


class SiteError(Exception):
    """Why the site could not be built."""


@dataclass(frozen=True)
class SitePage:
    source: str      # as the repository names it: README.md, lesson/rules.md
    title: str

    @property
    def output(self) -> str:
        return "index.html" if self.source == "README.md" else self.source[:-3] + ".html"


def page_order(top: Path) -> List[str]:
    """The pages in the order the README links to them, the README first;
    then any lesson page it does not link to."""
    readme = read_page(top / "README.md")
    order = ["README.md"]
    for link in readme.links:
        target = link.target.split("#")[0]
        if target.endswith(".md") and (top / target).is_file() and target not in order:
            order.append(target)
    for path in sorted((top / "lesson").glob("*.md")):
        name = f"lesson/{path.name}"
        if name not in order:
            order.append(name)
    return order


def in_site(source: str) -> bool:
    """The README and the pages in lesson/ are the lesson; CONTRIBUTING.md
    is for maintainers, and stays out of the site."""
    return source == "README.md" or source.startswith("lesson/")


def site_pages(top: Path, teachers: bool) -> List[SitePage]:
    pages = []
    for source in page_order(top):
        if source in TEACHERS_ONLY and not teachers or not in_site(source):
            continue
        page = read_page(top / source)
        pages.append(SitePage(source, page.headings[0].text if page.headings else source))
    return pages


def render(path: Path) -> str:
    """The page's HTML as GitHub's parser renders it."""
    if shutil.which(CMARK[0]) is None:
        raise SiteError("cmark-gfm, GitHub's Markdown parser, is not installed "
                        "(Debian and Ubuntu: sudo apt-get install cmark-gfm)")
    return subprocess.run(CMARK + [str(path)], check=True, capture_output=True,
                          text=True).stdout


def relative(from_output: str, to_output: str) -> str:
    """The link from one file of the site to another, as a relative path."""
    return posixpath.relpath(to_output, posixpath.dirname(from_output) or ".")


def in_order(pattern: str, text: str, replacements: List[str], what: str) -> str:
    """Replaces each match of `pattern` in turn by the next replacement:
    the reader and cmark-gfm find the same things in the same order."""
    found = re.findall(pattern, text)
    if len(found) != len(replacements):
        raise SiteError(f"cmark-gfm found {len(found)} {what}, the reader "
                        f"{len(replacements)}: the page leaves the subset both read alike")
    parts = iter(replacements)
    return re.sub(pattern, lambda match: next(parts), text)


def with_heading_ids(text: str, page: Page) -> str:
    ids = [f'<h{h.level} id="{html.escape(h.anchor)}">' for h in page.headings]
    return in_order(r"<h[1-6]>", text, ids, "headings")


def with_checked_blocks(text: str, page: Page) -> str:
    """Each block whose marker says it is checked names its kind, for the
    script to find the outputs and reports that ctest checks."""
    tags = []
    for block in page.blocks:
        marker = block.marker
        if marker and marker.kind in FOLDED_KINDS:
            tags.append(f'<pre data-checked="{marker.kind}" data-name="{marker.name}">')
        else:
            tags.append("<pre>")
    return in_order(r"<pre>", text, tags, "code blocks")


def first_checked(page: Page, details_line: int) -> Optional[str]:
    """The first name whose answer is checked inside a <details> block."""
    for block in page.blocks:
        if block.details == details_line and block.marker and \
                block.marker.kind in FOLDED_KINDS:
            return block.marker.name
    return None


def question_kinds(page: Page, details_line: int) -> List[str]:
    """What a question's prediction is asked for and checked against: the
    output of the first name checked in its answer; standard error as well
    on a page where any answer shows standard error; and the kind of error
    the checker reports where the name runs under the checker, whether it
    reports one or not. The boxes so tell nothing of the answer. Nothing,
    when the answer is prose (a build report counts as prose)."""
    name = first_checked(page, details_line)
    if name is None or not page.blocks_of(name, "output"):
        return []
    kinds = ["output"]
    if any(b.marker and b.marker.kind == "errors" for b in page.blocks):
        kinds.append("errors")
    try:
        command = case_of(page, name).command.body
    except CheckError:
        command = ""
    if "-fsanitize=address" in command or page.blocks_of(name, "report"):
        kinds.append("report")
    return kinds


def with_questions(text: str, page: Page, predictions: bool) -> str:
    """Each <details> that answers a question is marked as an answer, with
    the kinds its prediction is checked against."""
    tags, number = [], 0
    offered = page.offered_names()
    for details in page.details:
        if not predictions or details.level > 1 or ASIDE.match(details.summary):
            tags.append("<details>")
            continue
        number += 1
        kinds = " ".join(question_kinds(page, details.line)) or "prose"
        # The model answer of an exercise the learner writes stays shut once
        # unlocked, until the learner opens it.
        code = any(b.details == details.line and b.marker and b.marker.name in offered
                   for b in page.blocks)
        tags.append(f'<details class="answer" data-question="{number}" '
                    f'data-kinds="{kinds}" data-code="{"yes" if code else "no"}">')
    return in_order(r"<details>", text, tags, "<details> blocks")


def with_site_links(text: str, source: str, pages: Dict[str, SitePage]) -> str:
    """Links to pages point to their HTML, with their anchors."""
    here = pages[source].output

    def relink(match):
        target = html.unescape(match.group(1))
        if re.match(r"[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            return match.group(0)
        path, _, anchor = target.partition("#")
        resolved = posixpath.normpath(posixpath.join(posixpath.dirname(source), path))
        if resolved not in pages:
            raise SiteError(f"{source}: the link to {target} leads to no page of the site")
        link = relative(here, pages[resolved].output) + (f"#{anchor}" if anchor else "")
        return f'href="{html.escape(link)}"'

    return re.sub(r'href="([^"]*)"', relink, text)


def without_links_to(text: str, left_out: List[str]) -> str:
    """The paragraphs and list items that link to a page left out, left out
    too, so that nothing leads to it."""
    for source in left_out:
        stem = re.escape(Path(source).name)
        # A <p> or <li> from its start to its end, with such a link inside.
        holder = (r"<(p|li)>(?:(?!</\1>).)*?href=\"[^\"]*" + stem
                  + r"[^\"]*\"(?:(?!</\1>).)*?</\1>\n?")
        text = re.sub(holder, "", text, flags=re.S)
        if re.search(r'href="[^"]*' + stem, text):
            raise SiteError(f"a link to {source} is left that no paragraph or item holds")
    return text


def contents(pages: List[SitePage], here: SitePage, page: Page) -> str:
    items = []
    for other in pages:
        link = relative(here.output, other.output)
        if other == here:
            sections = "".join(
                f'<li><a href="#{html.escape(h.anchor)}">{html.escape(h.text)}</a></li>'
                for h in page.headings if h.level == 2)
            items.append(f'<li><a href="{link}" aria-current="page">'
                         f'{html.escape(other.title)}</a>'
                         + (f"<ol>{sections}</ol>" if sections else "") + "</li>")
        else:
            items.append(f'<li><a href="{link}">{html.escape(other.title)}</a></li>')
    return '<nav class="contents" aria-label="Contents"><h2>Contents</h2><ol>' + \
        "".join(items) + "</ol></nav>"


def pager(pages: List[SitePage], here: SitePage) -> str:
    at = pages.index(here)
    parts = []
    if at > 0:
        before = pages[at - 1]
        parts.append(f'<a rel="prev" href="{relative(here.output, before.output)}">'
                     f'Previous: {html.escape(before.title)}</a>')
    if at + 1 < len(pages):
        after = pages[at + 1]
        parts.append(f'<a rel="next" href="{relative(here.output, after.output)}">'
                     f'Next: {html.escape(after.title)}</a>')
    return '<nav class="pager" aria-label="Previous and next pages">' + "".join(parts) + "</nav>"


def page_html(body: str, here: SitePage, pages: List[SitePage], page: Page,
              teachers: bool) -> str:
    edition = ("Teachers' edition: it holds the teachers' page and the exit check's "
               "answers. Give students the students' edition." if teachers else "")
    banner = f'<p class="edition">{edition}</p>' if edition else ""
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(here.title)} · swap_demo</title>
<link rel="stylesheet" href="{relative(here.output, 'lesson.css')}">
<script src="{relative(here.output, 'lesson.js')}" defer></script>
</head>
<body>
<a class="skip" href="#page">Skip to the page</a>
{banner}
<div class="layout">
{contents(pages, here, page)}
<main id="page" data-page="{html.escape(here.source)}">
{body}
{pager(pages, here)}
</main>
</div>
</body>
</html>
"""


def with_stepthroughs(text: str, page: Page) -> str:
    """Each watch marker's place holds the step-through of its name's run,
    recorded now; without gdb, nothing stands there."""
    def drawn(match):
        name = match.group(1)
        try:
            trace = recorded_stepthrough(page, name) if STEPTHROUGHS["on"] else None
        except (Fault, CheckError) as why:
            raise SiteError(f"{page.where()}: the step-through of '{name}': {why}")
        if trace is None:
            return match.group(0)
        title = "main.cpp, step by step" if name == "main" else f"'{name}', step by step"
        return stepthrough_html(trace, title)
    return WATCH_MARKER.sub(drawn, text)


def build_edition(top: Path, out: Path, teachers: bool) -> List[Path]:
    """Writes one edition to `out`, emptied first; the files it wrote."""
    pages = site_pages(top, teachers)
    by_source = {p.source: p for p in pages}
    left_out = [s for s in page_order(top) if s not in by_source]
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    written = []
    if STEPTHROUGHS["on"]:
        record_stepthroughs([read_page(top / here.source) for here in pages])
    for here in pages:
        page = read_page(top / here.source)
        if page.problems:
            raise SiteError(f"{page.where(page.problems[0].line)}: {page.problems[0].message}")
        body = render(top / here.source)
        body = with_heading_ids(body, page)
        body = with_checked_blocks(body, page)
        body = with_stepthroughs(body, page)
        body = with_questions(body, page, here.source not in NO_PREDICTIONS)
        body = without_links_to(body, left_out)
        body = with_site_links(body, here.source, by_source)
        body = re.sub(r'<p><a href="([^"]*)">Back to the README</a>',
                      r'<p class="page-links"><a href="\1">Back to the README</a>', body)
        target = out / here.output
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(page_html(body, here, pages, page, teachers), encoding="utf-8")
        written.append(target)
    for asset in ("lesson.css", "lesson.js"):
        shutil.copy(ASSETS / asset, out / asset)
        written.append(out / asset)
    return written


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="browser.build", description=__doc__.split("\n\n")[0])
    parser.add_argument("students", type=Path, help="the folder of the students' edition")
    parser.add_argument("teachers", type=Path, help="the folder of the teachers' edition")
    parser.add_argument("--lesson", type=Path, default=TOP, help=argparse.SUPPRESS)
    parser.add_argument("--without-stepthroughs", action="store_true",
                        help="leave the step-throughs out (faster; for comparing times)")
    args = parser.parse_args(argv)
    STEPTHROUGHS["on"] = not args.without_stepthroughs
    try:
        for out, teachers in ((args.students, False), (args.teachers, True)):
            written = build_edition(args.lesson, out, teachers)
            pages = sum(1 for p in written if p.suffix == ".html")
            print(f"{out}: the {'teachers' if teachers else 'students'}' edition, {pages} pages;"
                  f" open {out / 'index.html'}")
    except (SiteError, PageError, OSError, subprocess.CalledProcessError) as why:
        print(f"browser.build: {why}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
