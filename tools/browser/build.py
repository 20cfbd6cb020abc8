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
the exit check's answers, and every paragraph or item that links to it, and
holds a page of its own, answers.html, from which a student saves every
prediction as one answers.md.
Both are static files that open from disk, with nothing fetched from the
network.
"""

from __future__ import annotations

import argparse
import html
import json
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from lessonlib.page import FOLDED_KINDS, Page, read_page
from lessonlib.page_run import find_case
from lessonlib.problems import Fault, Problem, describe, rule
from lessonlib.trace import record_stepthroughs, recorded_stepthrough

from browser.stepthrough import stepthrough_html

from lessonlib import TOP
ASSETS = Path(__file__).resolve().parent
CMARK = ["cmark-gfm", "--unsafe", "-e", "table", "-e", "autolink",
         "-e", "strikethrough", "-e", "tagfilter"]
TEACHERS_ONLY = ("lesson/teachers.md",)
# Pages where a question's answer is not a prediction to make: the teachers'.
NO_PREDICTIONS = ("lesson/teachers.md",)
# The file each edition holds to say that the builder wrote the folder, and
# may empty it to build again.
OWN_MARKER = ".swap-demo-edition"
# What a folded block shows when it is no answer to a question.
ASIDE = re.compile(r"(Aside|More on)\b")


NO_CMARK = rule("site-no-cmark", "cmark-gfm, GitHub's Markdown parser, is not installed "
                "(Debian and Ubuntu: sudo apt-get install cmark-gfm)")
READ_APART = rule("site-read-apart", "cmark-gfm and the page reader read this line apart: "
                  "the page leaves the subset both read alike")
PAGE_PROBLEM = rule("site-page-problem", "the page reader cannot read the page")
LINK_NOWHERE = rule("site-link-nowhere", "the link leads to no page of the site")
NOT_OURS = rule("site-not-ours", "the folder is not empty and holds no edition this "
                "builder wrote: it is left as it is; name an empty or a new folder")
LINK_LEFT = rule("site-link-left", "a link to a page left out of this edition stands "
                 "in no paragraph or item that could go with it")
STEPTHROUGH_FAILED = rule("site-stepthrough", "the step-through of a name's run could "
                          "not be recorded")
# Where a page shows the step-through of a name's run (lessonlib/trace.py).
WATCH_MARKER = re.compile(r"<!-- checked by ctest: ([a-z][a-z0-9-]*) watch -->")


@dataclass(frozen=True)
class SitePage:
    source: str      # as the repository names it: README.md, lesson/rules.md
    title: str

    @property
    def output(self) -> str:
        return "index.html" if self.source == "README.md" else self.source[:-3] + ".html"


# The students' edition's page of its own that saves every prediction as
# one answers.md, and the script that lists every question for it.
SAVE_PAGE = SitePage("answers.md", "Save my answers")
QUESTIONS_SCRIPT = "questions.js"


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
    return pages if teachers else pages + [SAVE_PAGE]


def render(path: Path) -> str:
    """The page's HTML as GitHub's parser renders it, each element with the
    place it starts on the page (data-sourcepos="LINE:COLUMN-LINE:COLUMN")."""
    if shutil.which(CMARK[0]) is None:
        raise Fault(Problem("", NO_CMARK))
    return subprocess.run(CMARK + ["--sourcepos", str(path)], check=True, capture_output=True,
                          text=True).stdout


def relative(from_output: str, to_output: str) -> str:
    """The link from one file of the site to another, as a relative path."""
    return posixpath.relpath(to_output, posixpath.dirname(from_output) or ".")


def placed(element: str) -> str:
    """The start tag of an element that cmark-gfm gives its place on the
    page, with --sourcepos; the first group is its line."""
    return rf'<(?:{element}) data-sourcepos="(\d+):[^"]*">'


def read_apart(page: Page, line: int, detail: str) -> Fault:
    return Fault(Problem(page.where(line), READ_APART, detail))


def by_line(text: str, page: Page, tags: Dict[int, str], element: str, what: str) -> str:
    """Gives each `element` (h or pre) that cmark-gfm placed on a line the
    tag the reader made for the same line; a line one of them finds and the
    other does not is named."""
    used = set()

    def retag(match):
        line = int(match.group(1))
        if line not in tags:
            raise read_apart(page, line, f"cmark-gfm found {what} here, the reader none")
        used.add(line)
        return tags[line]

    text = re.sub(placed(element), retag, text)
    missed = sorted(set(tags) - used)
    if missed:
        raise read_apart(page, missed[0], f"the reader found {what} here, cmark-gfm none")
    return text


def with_details_tags(text: str, page: Page, tags: Dict[int, str]) -> str:
    """Gives each <details> the tag the reader made for its line. cmark-gfm
    places no raw HTML, so a <details> is placed between the last element
    before it and the next one after it."""
    places = [(m.start(), m.group(1)) for m in
              re.finditer(r'data-sourcepos="(\d+):|<details>', text)]
    lines = sorted(tags)
    parts, at, before, taken = [], 0, 0, 0
    for index, (start, line) in enumerate(places):
        if line is not None:
            before = int(line)
            continue
        after = next((int(n) for _, n in places[index + 1:] if n is not None), None)
        if taken < len(lines) and lines[taken] <= before:
            raise read_apart(page, lines[taken], "the reader found <details> here, "
                             "cmark-gfm none")
        if taken == len(lines) or after is not None and lines[taken] > after:
            raise read_apart(page, before, "cmark-gfm found <details> after this line, "
                             "the reader none")
        parts += [text[at:start], tags[lines[taken]]]
        at, taken = start + len("<details>"), taken + 1
    if taken < len(lines):
        raise read_apart(page, lines[taken], "the reader found <details> here, cmark-gfm none")
    return "".join(parts) + text[at:]


def without_places(text: str) -> str:
    return re.sub(r' data-sourcepos="[^"]*"', "", text)


def with_heading_ids(text: str, page: Page) -> str:
    ids = {h.line: f'<h{h.level} id="{html.escape(h.anchor)}">' for h in page.headings}
    return by_line(text, page, ids, r"h[1-6]", "a heading")


def with_checked_blocks(text: str, page: Page) -> str:
    """Each block whose marker says it is checked names its kind, for the
    script to find the outputs and reports that ctest checks."""
    tags = {}
    for block in page.blocks:
        marker = block.marker
        if marker and marker.kind in FOLDED_KINDS:
            tags[block.line] = f'<pre data-checked="{marker.kind}" data-name="{marker.name}">'
        else:
            tags[block.line] = "<pre>"
    return by_line(text, page, tags, "pre", "a code block")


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
        command = find_case(page, name).command.body
    except Fault:
        command = ""
    if "-fsanitize=address" in command or page.blocks_of(name, "report"):
        kinds.append("report")
    return kinds


@dataclass(frozen=True)
class Question:
    """A question whose answer the script keeps shut until a prediction is
    made: its place among the page's questions, what its prediction is
    checked against, and how answers.md names it."""
    number: int
    details: int            # the line of its <details>
    kinds: Tuple[str, ...]  # ("output", "report"), or ("prose",)
    code: bool              # its answer is the model code of an exercise
    id: str                 # PAGE#ANCHOR, with /2, /3 for the later ones
    item: str               # its heading in answers.md: "Exercise 4"
    why: bool               # the question asks why, beside what it prints


def item_of(source: str, heading: str) -> str:
    """The heading that answers.md gives a question's exercise, experiment
    or mistake; a question on another page is named by the page's file."""
    name = posixpath.basename(source)
    number = re.match(r"(\d+)\. ", heading)
    if name == "exercises.md" and number:
        return f"Exercise {number.group(1)}"
    if name == "experiments.md":
        return f"Experiment: {heading}"
    if name == "mistakes.md":
        return f"Mistake: {heading}"
    return f"On {name}: {heading}"


def asks_why(lines: List[str], start: int, end: int) -> bool:
    """Whether the page's lines from `start` to `end` (its question, from
    its heading or the answer before) ask why."""
    return re.search(r"\bwhy\b", " ".join(lines[start:end - 1]), re.I) is not None


def page_questions(page: Page, source: str) -> List[Question]:
    """The page's questions, in order: each <details> at the top level that
    is no aside."""
    questions: List[Question] = []
    offered = page.offered_names()
    lines = Path(page.path).read_text(encoding="utf-8").split("\n")
    under: Dict[str, int] = {}
    for details in page.details:
        if details.level > 1 or ASIDE.match(details.summary):
            continue
        heading = next((h for h in reversed(page.headings) if h.line < details.line), None)
        anchor = heading.anchor if heading else ""
        under[anchor] = under.get(anchor, 0) + 1
        question_id = f"{posixpath.basename(source)}#{anchor}" + \
            (f"/{under[anchor]}" if under[anchor] > 1 else "")
        # Its question: the lines from its heading, or the answer before it.
        start = max([heading.line if heading else 0] +
                    [d.end for d in page.details if d.end < details.line])
        kinds = tuple(question_kinds(page, details.line)) or ("prose",)
        # The model answer of an exercise the learner writes stays shut once
        # unlocked, until the learner opens it.
        code = any(b.details == details.line and b.marker and b.marker.name in offered
                   for b in page.blocks)
        # The exercises are handed in with their explanations (teachers.md,
        # What to hand in): each one checked gets a box for its why.
        why = kinds != ("prose",) and (posixpath.basename(source) == "exercises.md" or
                                       asks_why(lines, start, details.line))
        questions.append(Question(len(questions) + 1, details.line, kinds, code, question_id,
                                  item_of(source, heading.text if heading else source), why))
    return questions


def with_questions(text: str, page: Page, questions: List[Question]) -> str:
    """Each <details> that answers a question is marked as an answer, with
    the kinds its prediction is checked against."""
    tags = {details.line: "<details>" for details in page.details}
    for q in questions:
        tags[q.details] = (f'<details class="answer" data-question="{q.number}" '
                           f'data-kinds="{" ".join(q.kinds)}" '
                           f'data-code="{"yes" if q.code else "no"}" '
                           f'data-why="{"yes" if q.why else "no"}">')
    return with_details_tags(text, page, tags)


def with_notes_apart(block: str) -> str:
    """A code block with notes beside its lines, each marked `<- ` at one
    column (as in the shape of a report), with each note in a span of its
    own, which a narrow screen shows under its line; any other block as it
    is."""
    match = re.match(r"(<pre[^>]*><code[^>]*>)(.*)(</code></pre>)$", block, re.S)
    if not match or "data-checked" in match.group(1):
        return block
    lines = html.unescape(match.group(2)).split("\n")
    columns = {line.index("  <- ") + 2 for line in lines if "  <- " in line}
    if len(columns) != 1:
        return block
    column = columns.pop()
    marked = []
    for line in lines:
        code, note = line[:column], line[column:]
        if note.strip() and code.endswith(" ") and note.startswith(("<- ", "   ")):
            text = code.rstrip()
            marked.append(f'{html.escape(text, quote=False)}<span class="pad">'
                          f'{code[len(text):]}</span><span class="note">'
                          f'{html.escape(note, quote=False)}</span>')
        else:
            marked.append(html.escape(line, quote=False))
    return match.group(1) + "\n".join(marked) + match.group(3)


def with_unbroken_arrows(text: str) -> str:
    """Inline code keeps each -> whole: a line may break before or after
    it, never inside."""
    return re.sub(r"<code>(.*?)</code>", lambda m: "<code>" + m.group(1).replace(
        "-&gt;", '<span class="arrow">-&gt;</span>') + "</code>", text, flags=re.S)


def with_code_for_narrow_screens(text: str) -> str:
    parts = re.split(r"(<pre[^>]*>.*?</pre>)", text, flags=re.S)
    return "".join(with_notes_apart(part) if index % 2 else with_unbroken_arrows(part)
                   for index, part in enumerate(parts))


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
            raise Fault(Problem(source, LINK_NOWHERE, target))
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
            raise Fault(Problem("", LINK_LEFT, source))
    return text


def contents(pages: List[SitePage], here: SitePage, page: Page, extra: str = "") -> str:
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
        "".join(items) + "</ol>" + extra + "</nav>"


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
{"" if teachers else questions_tag(here)}\
<script src="{relative(here.output, 'lesson.js')}" defer></script>
</head>
<body>
<a class="skip" href="#page">Skip to the page</a>
{banner}
<div class="layout">
{contents(pages, here, page, "" if teachers else save_bar(here))}
<main id="page" data-page="{html.escape(here.source)}">
{body}
{pager(pages, here)}
</main>
</div>
</body>
</html>
"""


def questions_tag(here: SitePage) -> str:
    return f'<script src="{relative(here.output, QUESTIONS_SCRIPT)}" defer></script>\n'


def save_bar(here: SitePage) -> str:
    """The button that saves answers.md, on every page of the students'
    edition; the script shows it."""
    return (f'<div class="save-bar" hidden><button type="button" class="save-answers">'
            f'Save my answers</button> <a href="{relative(here.output, SAVE_PAGE.output)}">'
            f'What it saves</a> <span class="save-status" role="status"></span></div>')


def save_page_body() -> str:
    return """<h1 id="save-my-answers">Save my answers</h1>
<p>The button saves one file, <code>answers.md</code>, with every prediction
you have made on these pages: for each question, what you predicted when
you first checked it, whether that was right, or that you opened the answer
without predicting, and what you wrote in words. It is made in this browser
and saved where your downloads go: nothing is sent anywhere.</p>
<p>Hand it in as your teacher asks. It is your word, like any hand-in: you
can read it and edit it before you do.</p>
<noscript><p>Saving needs JavaScript, which is off in this browser.</p></noscript>
<p class="save-here" hidden><button type="button" class="save-answers">Save my answers</button>
<span class="save-status" role="status"></span></p>
<h2 id="what-the-file-holds">What the file holds now</h2>
<pre class="answers-preview" tabindex="0"></pre>
"""


def questions_script(manifest: List[dict]) -> str:
    """Every question of the edition, page by page, for the script to save
    the predictions of them all from any page."""
    return "window.swapDemoQuestions = " + json.dumps(manifest, indent=1) + ";\n"


def page_manifest(here: SitePage, questions: List[Question]) -> dict:
    return {"page": here.source, "questions": [
        {"number": q.number, "id": q.id, "item": q.item, "kinds": list(q.kinds),
         "why": q.why} for q in questions]}


def refuse_others_folder(out: Path) -> None:
    """Refuses a folder of anyone else's, not empty, or a file, which the
    build would replace: it is left as it is."""
    if out.is_dir() and not (out / OWN_MARKER).is_file() and any(out.iterdir()) or \
            out.exists() and not out.is_dir():
        raise Fault(Problem(str(out), NOT_OURS))


def make_empty_folder(out: Path) -> None:
    """Empties a folder this builder wrote, or makes a new one; a folder of
    anyone else's, not empty, is refused and left as it is."""
    refuse_others_folder(out)
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    (out / OWN_MARKER).write_text("Written by tools/browser/build.py, which empties this "
                                  "folder each time it builds.\n", encoding="utf-8")


def put_in_place(built: Path, out: Path) -> None:
    """Puts the edition built in `built` where `out` is, in place of the
    edition there: a build that fails leaves the last one whole."""
    refuse_others_folder(out)
    if out.exists():
        shutil.rmtree(out)
    built.rename(out)


def with_stepthroughs(text: str, page: Page, stepthroughs: bool = True) -> str:
    """Each watch marker's place holds the step-through of its name's run,
    recorded now. Where gdb is missing, or a run can't be recorded (a
    main.cpp edited so that a page's change no longer fits it), nothing
    stands there, and the page keeps its pictures; a line says why. Without
    `stepthroughs`, nothing is recorded and every marker stays."""
    def drawn(match):
        name = match.group(1)
        try:
            trace = recorded_stepthrough(page, name) if stepthroughs else None
        except Fault as why:
            print("browser.build: " + describe(Problem(page.where(), STEPTHROUGH_FAILED,
                                                       f"'{name}' ({why}); the page keeps "
                                                       "its pictures alone")),
                  file=sys.stderr)
            trace = None
        if trace is None:
            return match.group(0)
        title = "main.cpp, step by step" if name == "main" else f"'{name}', step by step"
        return stepthrough_html(trace, title)
    return WATCH_MARKER.sub(drawn, text)


def build_edition(top: Path, out: Path, teachers: bool,
                  stepthroughs: bool = True) -> List[Path]:
    """Writes one edition to `out`, in place of the one there, if any; the
    files it wrote. The edition is built in a new folder beside `out`, and
    takes the place of the old one only once it is whole. Without
    `stepthroughs`, no run is recorded (gdb's part of the time), and the
    pages keep their pictures alone."""
    refuse_others_folder(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    built = Path(tempfile.mkdtemp(prefix=f".{out.name}-", dir=out.parent))
    try:
        written = write_edition(top, built, teachers, stepthroughs)
        put_in_place(built, out)
    finally:
        if built.exists():
            shutil.rmtree(built)
    return [out / path.relative_to(built) for path in written]


def write_edition(top: Path, out: Path, teachers: bool, stepthroughs: bool) -> List[Path]:
    """Writes one edition to `out`, emptied first; the files it wrote."""
    pages = site_pages(top, teachers)
    by_source = {p.source: p for p in pages}
    left_out = [s for s in page_order(top) if s not in by_source]
    make_empty_folder(out)
    written, manifest = [], []
    if stepthroughs:
        record_stepthroughs([read_page(top / here.source) for here in pages
                             if here != SAVE_PAGE])
    for here in pages:
        if here == SAVE_PAGE:
            target = out / here.output
            target.write_text(page_html(save_page_body(), here, pages, Page(here.source),
                                        teachers), encoding="utf-8")
            written.append(target)
            continue
        page = read_page(top / here.source)
        if page.problems:
            raise Fault(page.problems[0])
        body = render(top / here.source)
        body = with_heading_ids(body, page)
        body = with_checked_blocks(body, page)
        questions = page_questions(page, here.source) \
            if here.source not in NO_PREDICTIONS else []
        body = with_questions(body, page, questions)
        manifest.append(page_manifest(here, questions))
        body = without_places(body)
        body = with_code_for_narrow_screens(body)
        body = with_stepthroughs(body, page, stepthroughs)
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
    if not teachers:
        (out / QUESTIONS_SCRIPT).write_text(questions_script(manifest), encoding="utf-8")
        written.append(out / QUESTIONS_SCRIPT)
    return written


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="browser.build", description=__doc__.split("\n\n")[0])
    parser.add_argument("students", type=Path, help="the folder of the students' edition")
    parser.add_argument("teachers", type=Path, help="the folder of the teachers' edition")
    parser.add_argument("--lesson", type=Path, default=TOP, help=argparse.SUPPRESS)
    parser.add_argument("--without-stepthroughs", action="store_true",
                        help="leave the step-throughs out (faster; for comparing times)")
    args = parser.parse_args(argv)
    try:
        for out, teachers in ((args.students, False), (args.teachers, True)):
            written = build_edition(args.lesson, out, teachers, not args.without_stepthroughs)
            pages = sum(1 for p in written if p.suffix == ".html")
            print(f"{out}: the {'teachers' if teachers else 'students'}' edition, {pages} pages;"
                  f" open {out / 'index.html'}")
    except Fault as fault:
        print(f"browser.build: {describe(fault.problem)}")
        return 1
    except (OSError, subprocess.CalledProcessError) as why:
        print(f"browser.build: {why}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
