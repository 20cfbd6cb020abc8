"""The page reader agrees with GitHub's own parser, cmark-gfm.

Each page is rendered with cmark-gfm as GitHub renders it, and what the
HTML holds is compared with what the reader found: the code blocks, with
their languages, bodies and folding in <details>; the markers right above
them; the headings' text; the relative links; the inline code. Without
cmark-gfm the test exits with status 77, which ctest reports as skipped.

    python3 test_cmark_agreement.py PAGE...
"""

import html.parser
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from browser import build as build_site  # noqa: E402
from lessonlib import page  # noqa: E402

# The one command that renders a page as GitHub does, as the site does.
CMARK = build_site.CMARK
SKIPPED = 77
PAGES = []


class Rendered(html.parser.HTMLParser):
    """What a page's HTML holds, in the reader's terms."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.blocks = []      # (language, body, folded, marker)
        self.headings = []
        self.links = []
        self.code_spans = []
        self.details = 0
        self.comment = None   # the comment just before, if nothing came between
        self.block = None     # [language, parts, marker] of a code block
        self.heading = None   # the parts of a heading's text
        self.code = None      # the parts of inline code
        self.in_pre = False
        self.in_summary = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "details":
            self.details += 1
        elif tag == "summary":
            self.in_summary = True
        elif tag == "pre":
            # A <pre> written as HTML, with no <code> in it, is a block too.
            self.in_pre = True
            self.block = ["", [], self.comment]
        elif tag == "code" and self.in_pre:
            self.block[0] = (attrs.get("class") or "").replace("language-", "")
        elif tag == "code" and not self.in_summary:
            # <code> written as HTML in a summary is not the page's Markdown.
            self.code = []
        elif tag in ("h1", "h2", "h3", "h4", "h5", "h6"):
            self.heading = []
        elif tag == "a" and "href" in attrs:
            self.links.append(attrs["href"])
        elif tag == "img":
            self.links.append(attrs["src"])
        if tag != "pre":
            self.comment = None

    def handle_endtag(self, tag):
        if tag == "details":
            self.details -= 1
        elif tag == "summary":
            self.in_summary = False
        elif tag == "pre" and self.block is not None:
            self.in_pre = False
            language, parts, marker = self.block
            self.blocks.append((language, "".join(parts), self.details > 0, marker))
            self.block = None
        elif tag == "code" and self.code is not None:
            self.code_spans.append(" ".join("".join(self.code).split()))
            self.code = None
        elif tag in ("h1", "h2", "h3", "h4", "h5", "h6") and self.heading is not None:
            self.headings.append("".join(self.heading))
            self.heading = None

    def handle_data(self, data):
        for parts in (self.block and self.block[1], self.heading, self.code):
            if parts is not None:
                parts.append(data)
        if data.strip():
            self.comment = None

    def handle_comment(self, data):
        self.comment = data.strip()


def rendered(path: Path) -> Rendered:
    html_text = subprocess.run(CMARK + [str(path)], check=True, capture_output=True,
                               text=True).stdout
    parser = Rendered()
    parser.feed(html_text)
    parser.close()
    return parser


def marker_text(marker) -> str:
    if marker is None:
        return None
    says = f"{marker.name} {marker.kind}"
    if marker.kind in ("runs", "after"):
        other = f"{marker.other_file}:{marker.other}" if marker.other_file else marker.other
        says += f" {other}"
    return page.MARKER_PREFIX[len("<!-- "):] + says


def is_relative(target: str) -> bool:
    return ":" not in target.split("/")[0]


class ReaderAgreesWithCmarkTest(unittest.TestCase):

    def test_every_page_reads_alike(self):
        self.assertTrue(PAGES, "no pages given")
        for path in PAGES:
            with self.subTest(page=str(path)):
                read = page.read_page(path)
                html_page = rendered(path)
                self.assertEqual(read.problems, [])
                self.maxDiff = None
                self.assertEqual(
                    [(b.language, b.body, b.folded) for b in read.blocks],
                    [(language, body, folded) for language, body, folded, _ in html_page.blocks])
                self.assertEqual(
                    [marker_text(b.marker) for b in read.blocks],
                    [marker for *_, marker in html_page.blocks])
                self.assertEqual([h.text for h in read.headings], html_page.headings)
                self.assertEqual([link.target for link in read.links if is_relative(link.target)],
                                 [link for link in html_page.links if is_relative(link)])
                self.assertEqual([" ".join(s.text.split()) for s in read.code_spans],
                                 html_page.code_spans)


if __name__ == "__main__":
    PAGES[:] = [Path(arg) for arg in sys.argv[1:]]
    if shutil.which("cmark-gfm") is None:
        print("cmark-gfm is not installed (Debian: cmark-gfm): skipped")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1])
