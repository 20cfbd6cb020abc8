"""The one reader of the lesson's pages.

read_page() reads a Markdown page once and returns what the tools need:
its fenced blocks (lines, language, marker, whether they stand inside
<details>, body), its markers, its headings with their anchors as GitHub
makes them, its links, and the problems it met.

The pages keep to a cautious subset of Markdown that this reader and
GitHub's parser read alike: fences of three backticks at the start of a
line, alone or with cpp, sh or text; <details>, </details> and
<summary>...</summary> each alone on a line, in lower case, with a blank
line after each <summary>; comments on one line; ATX headings. Anything
else that could be read differently is a problem, named by its line.

A marker is an HTML comment on a line of its own:
    <!-- checked by ctest: NAME KIND -->             above a fenced block
    <!-- checked by ctest: NAME runs OTHER -->       alone
    <!-- checked by ctest: NAME after [FILE:]OTHER -->  alone
    <!-- checked by ctest: NAME watch -->            alone: the step-through of
                                                     NAME's run stands here
A NAME is lower-case letters, digits and hyphens, starting with a letter.
A marker shown inside a fenced block is an example, not a marker.
"""

from __future__ import annotations

import functools
import re
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from .problems import Fault, Problem, rule

MARKER_PREFIX = "<!-- checked by ctest: "
MARKER_SUFFIX = " -->"
BLOCK_KINDS = ("replace", "with", "program", "command",
               "output", "errors", "report", "build-report")
# The kinds whose block a name's test compares with what its run does.
ANSWER_KINDS = ("output", "build-report")
# The kinds that are answers a learner predicts, folded on lesson pages.
FOLDED_KINDS = ("output", "errors", "report", "build-report")
# The command that checks a learner's answer; a page offers NAME to check
# by showing it, followed by the name, as inline code.
ANSWER_CHECK = "python3 tools/check_answer.py"
LANGUAGES = ("cpp", "sh", "text")
# The kind of a marker that stands alone where the step-through of its
# name's run is shown (tools/lessonlib/trace.py records it).
WATCH_KIND = "watch"

NAME = r"[a-z][a-z0-9-]*"
_NAME = re.compile(NAME + r"\Z")
_AFTER = re.compile(r"((?P<file>[A-Za-z0-9_./-]+):)?(?P<other>" + NAME + r")\Z")
# An opening or closing fence as CommonMark reads one: up to three spaces,
# then three or more backticks or tildes.
_FENCE = re.compile(r"(?P<indent> {0,3})(?P<fence>`{3,}|~{3,})(?P<info>.*)\Z")
_HEADING = re.compile(r" {0,3}(?P<level>#{1,6})(?:[ \t]+(?P<text>.*?))?[ \t]*\Z")
_CLOSING_HASHES = re.compile(r"(?:^|[ \t]+)#+\Z")
_CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# An inline link's target: ](target) or ](target "title").
_LINK = re.compile(r"\]\((?P<target>[^)\s]*)(?:\s+\"[^\"]*\")?\)")
_LINK_TEXT = re.compile(r"!?\[([^\]]*)\]\([^)]*\)")
# A line that starts HTML other than <details>, <summary> and comments.
_OTHER_HTML = re.compile(r" {0,3}<(?!details>|/details>|summary>|!--)/?[A-Za-z]")

CARRIAGE_RETURN = rule("page-carriage-return", "the page has carriage returns that end no "
                       "line; save it with line feeds")
NOT_UTF8 = rule("page-not-utf8", "the page is not UTF-8 text: save it as UTF-8")
OTHER_HTML = rule("page-html", "HTML other than <details>, <summary> and comments: write "
                  "code in fences and the rest in Markdown, which the checks read")
FENCE_FORM = rule("block-fence", "a line is not a fence the checker reads: a fence is "
                  "three backticks at the start of a line, alone (for a picture or a "
                  "measurement) or with the language of its block: " + ", ".join(LANGUAGES))
UNCLOSED = rule("block-unclosed", "this fenced block is not closed")
UNMARKED = rule("block-unmarked", "a text block has no marker above it; mark it so that "
                "ctest checks it")
DETAILS_FORM = rule("details-alone", "<details> and </details> each stand alone on a line "
                    "of their own, in lower case")
DETAILS_UNCLOSED = rule("details-unclosed", "this <details> block is not closed")
DETAILS_UNOPENED = rule("details-unopened", "this </details> closes no <details>")
NO_SUMMARY = rule("details-summary", "a <details> line must be followed by its <summary> "
                  "line")
SUMMARY_FORM = rule("summary-alone", "a <summary> line is <summary>, its text and "
                    "</summary>, alone on the line")
SUMMARY_UNSPACED = rule("summary-blank", "no blank line after <summary>, so what follows "
                        "it would not be rendered as Markdown")
COMMENT_LINES = rule("comment-one-line", "a comment that goes on past its line: a comment "
                     "stands on one line, so that nothing in it is taken for markup")
CODE_LINES = rule("code-one-line", "inline code that goes on past its line: a code span "
                  "stands on one line")
HEADING_ASCII = rule("heading-ascii", "a heading with characters beyond ASCII, whose anchor "
                     "on GitHub the checks can't be sure of: write it in ASCII")
HEADING_RENUMBERED = rule("heading-numbered", "this heading's anchor is another heading's "
                          "anchor numbered, which GitHub may number otherwise: name the "
                          "headings apart")
MARKER_FORM = rule("marker-line", "a line is not a marker: a marker is a line of its own, "
                   f"'{MARKER_PREFIX}' then what it says, then '{MARKER_SUFFIX.strip()}'")
MARKER_NAME = rule("marker-name", "a marker's name is lower-case letters, digits and "
                   "hyphens, starting with a letter")
MARKER_UNKNOWN = rule("marker-kind", "a marker says nothing the checker knows: after the "
                      "name comes one of the kinds " + ", ".join(BLOCK_KINDS)
                      + ", or 'runs NAME', or 'after NAME' or 'after FILE:NAME'")
MARKER_NO_BLOCK = rule("marker-no-block", "a block marker stands above no block: its fenced "
                       "block must start on the line right under it")


@dataclass(frozen=True)
class Marker:
    """A marker: NAME KIND, or NAME runs OTHER, or NAME after [FILE:]OTHER."""
    line: int
    name: str
    kind: str
    other: str = ""
    other_file: str = ""


@dataclass(frozen=True)
class Block:
    """A fenced block. Its body is its lines, each with its line feed;
    `details` is the line of the outermost <details> it stands in, or 0."""
    line: int
    end: int
    language: str
    body: str
    folded: bool
    marker: Optional[Marker] = None
    details: int = 0


@dataclass(frozen=True)
class Details:
    """A <details> block: its lines, its summary as written, and how deep it
    stands (1 for one inside no other)."""
    line: int
    end: int
    summary: str
    level: int


@dataclass(frozen=True)
class Heading:
    line: int
    level: int
    text: str
    anchor: str


@dataclass(frozen=True)
class Link:
    line: int
    target: str


@dataclass(frozen=True)
class CodeSpan:
    """Inline code in the page's prose, such as a command to type."""
    line: int
    text: str


@dataclass
class Page:
    path: Path
    blocks: List[Block] = field(default_factory=list)
    markers: List[Marker] = field(default_factory=list)
    headings: List[Heading] = field(default_factory=list)
    links: List[Link] = field(default_factory=list)
    code_spans: List[CodeSpan] = field(default_factory=list)
    details: List[Details] = field(default_factory=list)
    problems: List[Problem] = field(default_factory=list)
    # Each name's markers and marked blocks, made once the page is read, so
    # that looking a name up does not walk the whole page.
    by_name: Optional[Dict[str, Tuple[List[Marker], List[Block]]]] = field(
        default=None, repr=False, compare=False)

    def index_names(self):
        self.by_name = {}
        for marker in self.markers:
            self.by_name.setdefault(marker.name, ([], []))[0].append(marker)
        for block in self.blocks:
            if block.marker:
                self.by_name.setdefault(block.marker.name, ([], []))[1].append(block)

    def marked_blocks(self, name: str) -> List[Block]:
        """The blocks whose markers give `name`, in page order."""
        if self.by_name is None:
            return [b for b in self.blocks if b.marker and b.marker.name == name]
        return self.by_name.get(name, ([], []))[1]

    def where(self, line: int = 0) -> str:
        """The page, and the line when there is one, as messages name them."""
        return f"{self.path}:{line}" if line else str(self.path)

    def markers_of(self, name: str) -> List[Marker]:
        if self.by_name is None:
            return [m for m in self.markers if m.name == name]
        return self.by_name.get(name, ([], []))[0]

    def names(self) -> List[str]:
        """Every name that a marker gives, in page order, once each."""
        return list(dict.fromkeys(m.name for m in self.markers))

    def answer_names(self) -> List[str]:
        """The names with an output or a build report: each makes a test."""
        return list(dict.fromkeys(
            m.name for m in self.markers if m.kind in ANSWER_KINDS))

    def blocks_of(self, name: str, kind: str) -> List[Block]:
        return [b for b in self.marked_blocks(name) if b.marker.kind == kind]

    def anchors(self) -> List[str]:
        return [h.anchor for h in self.headings]

    def offers(self) -> List[Tuple[int, str]]:
        """Where the page offers a name to the answer check, as inline code
        that gives its command and the name: each line, with the name."""
        return [(span.line, span.text.split()[2]) for span in self.code_spans
                if span.text.startswith(ANSWER_CHECK + " ") and len(span.text.split()) > 2]

    def watched_names(self) -> List[str]:
        """The names whose step-through the page shows, in page order."""
        return list(dict.fromkeys(m.name for m in self.markers if m.kind == WATCH_KIND))

    def offered_names(self) -> List[str]:
        """The names the page offers to the answer check, in page order."""
        return list(dict.fromkeys(name for _, name in self.offers()))


def make_anchor(text: str) -> str:
    """The anchor GitHub makes of a heading's text: lower case, each space a
    hyphen, and every character dropped but hyphens and word characters
    (letters, marks, decimal digits and connectors such as '_')."""
    kept = []
    for char in text.lower():
        if char == " ":
            kept.append("-")
        elif char == "-" or unicodedata.category(char)[0] in "LM" or \
                unicodedata.category(char) in ("Nd", "Pc"):
            kept.append(char)
    return "".join(kept)


def read_code_span(content: str) -> str:
    """What a code span shows, as CommonMark reads it: line ends as spaces,
    and one space taken from each end when both ends have one."""
    content = content.replace("\n", " ")
    if len(content) > 1 and content[0] == content[-1] == " " and content.strip():
        return content[1:-1]
    return content


def read_heading_text(source: str) -> str:
    """A heading's text as GitHub shows it: code spans and links as their
    text, without the marks around them."""
    spans = []

    def keep_span(match):
        spans.append(read_code_span(match.group(2)))
        return f"\0{len(spans) - 1}\0"

    text = _CODE_SPAN.sub(keep_span, source)
    text = _LINK_TEXT.sub(r"\1", text)
    text = re.sub(r"\*\*?([^*]+)\*\*?", r"\1", text)
    text = re.sub(r"\\([!-/:-@\[-`{-~])", r"\1", text)
    return re.sub(r"\0(\d+)\0", lambda m: spans[int(m.group(1))], text)


def parse_marker(line: int, content: str) -> Tuple[Optional[Marker], Tuple[str, str]]:
    """The marker whose content is `content`, or None and the rule it breaks, with the
    detail."""
    words = content.split(" ")
    name = words[0]
    if not _NAME.match(name):
        return None, (MARKER_NAME, f"the marker '{content}' has the name '{name}'")
    if len(words) == 2 and words[1] in BLOCK_KINDS:
        return Marker(line, name, words[1]), ()
    if len(words) == 2 and words[1] == WATCH_KIND:
        return Marker(line, name, WATCH_KIND), ()
    if len(words) == 3 and words[1] == "runs" and _NAME.match(words[2]):
        return Marker(line, name, "runs", words[2]), ()
    if len(words) == 3 and words[1] == "after":
        after = _AFTER.match(words[2])
        if after:
            return Marker(line, name, "after", after.group("other"),
                          after.group("file") or ""), ()
    return None, (MARKER_UNKNOWN, f"the marker '{content}'")


def find_links(text: str) -> List[str]:
    """The targets of the inline links in a line of prose, not in code."""
    return [m.group("target") for m in _LINK.finditer(_CODE_SPAN.sub("", text))]


class _Reader:
    """Reads a page's lines once, from top to bottom."""

    def __init__(self, path: Path):
        self.page = Page(path)
        self.fence = None           # (line, fence, language) of an open fence
        self.body = []
        self.details = []           # [line, summary] of each open <details>
        self.pending = None         # a block marker waiting for its fence
        self.after_details = False
        self.after_summary = False
        self.last_text = ""
        self.anchors = set()        # every heading's anchor so far
        self.repeats = {}           # how many headings so far had each text's anchor
        self.free_from = {}         # for each text's anchor, the number it was last free at

    def add_problem(self, line: int, broken: str, detail: str = ""):
        self.page.problems.append(Problem(self.page.where(line), broken, detail))

    def read(self, text: str) -> Page:
        # CommonMark ends a line at a carriage return too; a page is read
        # alike only when each one ends a line, just before its line feed.
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        if any("\r" in line for line in lines):
            self.add_problem(0, CARRIAGE_RETURN)
        for number, line in enumerate(lines, start=1):
            if self.fence:
                self.read_fence_line(number, line)
            else:
                self.read_prose_line(number, line)
        if self.fence:
            self.add_problem(self.fence[0], UNCLOSED)
        for line, _ in self.details:
            self.add_problem(line, DETAILS_UNCLOSED)
        self.page.details.sort(key=lambda d: d.line)
        if self.pending:
            self.report_blockless_marker(self.pending)
        self.page.index_names()
        return self.page

    def report_blockless_marker(self, marker: Marker):
        self.add_problem(marker.line, MARKER_NO_BLOCK, f"'{marker.name} {marker.kind}'")

    def read_fence_line(self, number: int, line: str):
        start, fence, language = self.fence
        closing = _FENCE.match(line)
        if (closing and closing.group("fence")[0] == fence[0]
                and len(closing.group("fence")) >= len(fence)
                and closing.group("info").strip(" ") == ""):
            if line != "```":
                self.add_problem(number, FENCE_FORM, f"'{line}'")
            self.close_block(number)
        elif closing and closing.group("fence").startswith("```"):
            # CommonMark reads this as a line of the block; a reader in a
            # hurry might not.
            self.add_problem(number, FENCE_FORM, f"'{line}'")
            self.body.append(line + "\n")
        else:
            self.body.append(line + "\n")

    def close_block(self, number: int):
        start, fence, language = self.fence
        marker, self.pending = self.pending, None
        outermost = self.details[0][0] if self.details else 0
        self.page.blocks.append(Block(start, number, language, "".join(self.body),
                                      bool(self.details), marker, outermost))
        self.fence = None
        self.body = []

    def read_prose_line(self, number: int, line: str):
        if self.after_details and "<summary" not in line.lower():
            self.add_problem(number, NO_SUMMARY)
        self.after_details = False
        if self.after_summary and line != "":
            self.add_problem(number, SUMMARY_UNSPACED)
        self.after_summary = False
        fence = _FENCE.match(line)
        if self.pending and not fence:
            self.report_blockless_marker(self.pending)
            self.pending = None
        if fence and not (fence.group("fence")[0] == "`" and "`" in fence.group("info")):
            self.open_block(number, line, fence)
            return
        # Inline code shows markup as text: only the rest of the line is read.
        markup = _CODE_SPAN.sub("", line)
        if "`" in markup:
            self.add_problem(number, CODE_LINES)
        if "<!--" in markup and "-->" not in markup[markup.index("<!--"):]:
            self.add_problem(number, COMMENT_LINES)
        elif "checked by ctest" in markup:
            self.read_marker(number, line)
            return
        elif re.search(r"</?details", markup.lower()):
            self.read_details(number, line)
        elif _OTHER_HTML.match(line):
            self.add_problem(number, OTHER_HTML, f"'{line}'")
        elif "<summary" in markup.lower():
            summary = re.match(r"<summary>(.*)</summary>\Z", line)
            if not summary:
                self.add_problem(number, SUMMARY_FORM, f"'{line}'")
            elif self.details and not self.details[-1][1]:
                self.details[-1][1] = summary.group(1)
            self.after_summary = True
        heading = _HEADING.match(line)
        if heading:
            self.read_heading(number, heading)
        for target in find_links(line):
            self.page.links.append(Link(number, target))
        for span in _CODE_SPAN.finditer(line):
            self.page.code_spans.append(CodeSpan(number, read_code_span(span.group(2))))
        if line.strip() and not line.startswith("<!--"):
            self.last_text = line.strip()

    def open_block(self, number: int, line: str, fence):
        language = fence.group("info").strip()
        if not re.match(r"```(" + "|".join(LANGUAGES) + r")?\Z", line):
            self.add_problem(number, FENCE_FORM, f"'{line}'")
        if language == "text" and not self.pending:
            self.add_problem(number, UNMARKED, f"under \"{self.last_text}\"")
        self.fence = (number, fence.group("fence"), language)

    def read_marker(self, number: int, line: str):
        if not (line.startswith(MARKER_PREFIX) and line.endswith(MARKER_SUFFIX)):
            self.add_problem(number, MARKER_FORM, f"'{line}'")
            return
        content = line[len(MARKER_PREFIX):-len(MARKER_SUFFIX)]
        marker, broken = parse_marker(number, content)
        if marker is None:
            self.add_problem(number, *broken)
            return
        self.page.markers.append(marker)
        if marker.kind in BLOCK_KINDS:
            self.pending = marker

    def read_details(self, number: int, line: str):
        if line == "<details>":
            self.details.append([number, ""])
            self.after_details = True
        elif line == "</details>":
            if self.details:
                level = len(self.details)
                start, summary = self.details.pop()
                self.page.details.append(Details(start, number, summary, level))
            else:
                self.add_problem(number, DETAILS_UNOPENED)
        else:
            self.add_problem(number, DETAILS_FORM, f"'{line}'")

    def read_heading(self, number: int, heading):
        source = _CLOSING_HASHES.sub("", heading.group("text") or "").strip()
        text = read_heading_text(source)
        if not text.isascii():
            self.add_problem(number, HEADING_ASCII, f"'{text}'")
        anchor = make_anchor(text)
        # The anchor's first free number: anchors are only ever added, so
        # the search starts where the last one for this text's anchor ended,
        # which keeps the reading of many headings linear.
        count = self.free_from.get(anchor, 0)
        unique = f"{anchor}-{count}" if count else anchor
        while unique in self.anchors:
            count += 1
            unique = f"{anchor}-{count}"
        self.free_from[anchor] = count
        self.anchors.add(unique)
        # GitHub numbers a repeat by how many headings before it had its
        # text's anchor; where that and the first free number differ, two
        # headings may come to one anchor there.
        repeats = self.repeats.get(anchor, 0)
        self.repeats[anchor] = repeats + 1
        if unique != (f"{anchor}-{repeats}" if repeats else anchor):
            self.add_problem(number, HEADING_RENUMBERED, f"#{unique}")
        self.page.headings.append(Heading(number, len(heading.group("level")),
                                          text, unique))


@functools.lru_cache(maxsize=None)
def read_page(path: Path) -> Page:
    """The page at `path`, read once: later calls return the same Page."""
    try:
        text = Path(path).read_bytes().decode("utf-8")
    except UnicodeDecodeError as error:
        raise Fault(Problem(str(path), NOT_UTF8, f"byte {error.start}"))
    return read_text(Path(path), text)


def read_text(path: Path, text: str) -> Page:
    """The page whose text is `text`, named `path` in its messages."""
    return _Reader(Path(path)).read(text)
