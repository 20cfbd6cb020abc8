"""The page reader: what it finds on a page, and where it says a page leaves
the subset of Markdown that it and GitHub read alike."""

import textwrap
import time
import unittest
from pathlib import Path

from lessonlib.page import Marker, make_anchor, read_text


def read(text):
    return read_text(Path("page.md"), textwrap.dedent(text).lstrip("\n"))


def places_and_rules(text):
    """Each problem the reader finds on `text`: its line (0 for the whole
    page) and the id of the rule it breaks."""
    return [(line_of(p.where), p.rule) for p in read(text).problems]


def line_of(where):
    page, _, line = where.partition(":")
    return int(line) if line else 0


class BlocksTest(unittest.TestCase):

    def test_a_block_has_its_lines_language_body_and_marker(self):
        page = read("""
            # Title

            <!-- checked by ctest: main output -->
            ```text
            one
            two
            ```
            """)
        self.assertEqual(len(page.blocks), 1)
        block = page.blocks[0]
        self.assertEqual((block.line, block.end, block.language), (4, 7, "text"))
        self.assertEqual(block.body, "one\ntwo\n")
        self.assertEqual(block.marker, Marker(3, "main", "output"))
        self.assertFalse(block.folded)
        self.assertEqual(page.problems, [])

    def test_a_block_inside_details_is_folded_and_one_after_it_is_not(self):
        page = read("""
            <details>
            <summary>Answer</summary>

            ```cpp
            int x;
            ```

            </details>

            ```cpp
            int y;
            ```
            """)
        self.assertEqual([b.folded for b in page.blocks], [True, False])

    def test_nested_details_fold_until_the_outer_one_closes(self):
        page = read("""
            <details>
            <summary>Answer</summary>

            <details>
            <summary>Aside</summary>

            </details>

            ```
            still folded
            ```

            </details>
            """)
        self.assertEqual([b.folded for b in page.blocks], [True])

    def test_details_have_their_lines_summaries_and_levels(self):
        page = read("""
            <details>
            <summary>Answer</summary>

            <details>
            <summary>Aside: <code>x</code></summary>

            ```
            inner
            ```

            </details>

            </details>
            """)
        self.assertEqual([(d.line, d.end, d.summary, d.level) for d in page.details],
                         [(1, 13, "Answer", 1), (4, 11, "Aside: <code>x</code>", 2)])
        self.assertEqual([b.details for b in page.blocks], [1])

    def test_an_empty_block_has_an_empty_body(self):
        page = read("""
            <!-- checked by ctest: main output -->
            ```text
            ```
            """)
        self.assertEqual(page.blocks[0].body, "")

    def test_a_page_without_a_final_line_feed_is_read_whole(self):
        page = read_text(Path("page.md"),
                         "<!-- checked by ctest: main output -->\n```text\none\n```")
        self.assertEqual([b.body for b in page.blocks], ["one\n"])
        self.assertEqual(page.problems, [])

    def test_lines_ended_by_carriage_returns_and_line_feeds_are_read_as_lines(self):
        page = read_text(Path("page.md"), "```text\r\none\r\n```\r\n")
        self.assertEqual([b.body for b in page.blocks], ["one\n"])
        self.assertNotIn("page-carriage-return", [p.rule for p in page.problems])


class MarkersTest(unittest.TestCase):

    def test_each_kind_of_marker_is_read(self):
        page = read("""
            <!-- checked by ctest: one runs two -->
            <!-- checked by ctest: one after other.md:three -->
            <!-- checked by ctest: one after four -->
            <!-- checked by ctest: one build-report -->
            ```text
            error:
            ```
            """)
        self.assertEqual(page.markers, [
            Marker(1, "one", "runs", "two"),
            Marker(2, "one", "after", "three", "other.md"),
            Marker(3, "one", "after", "four"),
            Marker(4, "one", "build-report")])

    def test_a_marker_inside_a_fenced_block_is_an_example(self):
        page = read("""
            ```
            <!-- checked by ctest: main runs other -->
            <details>
            ```
            """)
        self.assertEqual(page.markers, [])
        self.assertEqual(page.problems, [])

    def test_answer_names_are_those_with_an_output_or_a_build_report_in_page_order(self):
        page = read("""
            <!-- checked by ctest: b output -->
            ```text
            ```

            <!-- checked by ctest: a command -->
            ```sh
            true
            ```

            <!-- checked by ctest: c build-report -->
            ```text
            x
            ```

            <!-- checked by ctest: a output -->
            ```text
            ```
            """)
        self.assertEqual(page.answer_names(), ["b", "c", "a"])

    def test_markers_that_break_the_grammar_are_named_by_their_line(self):
        cases = [
            ("<!-- checked by ctest: Main output -->", "marker-name"),
            ("<!-- checked by ctest: a_b output -->", "marker-name"),
            ("<!-- checked by ctest: 1st output -->", "marker-name"),
            ("<!-- checked by ctest: main outputs -->", "marker-kind"),
            ("<!-- checked by ctest: main runs -->", "marker-kind"),
            ("<!-- checked by ctest: main after a b -->", "marker-kind"),
            ("<!-- checked by ctest main output -->", "marker-line"),
            ("<!--  checked by ctest: main output -->", "marker-line"),
            ("Say: <!-- checked by ctest: main output -->", "marker-line"),
        ]
        for line, broken in cases:
            with self.subTest(line):
                found = places_and_rules("Title\n" + line + "\n```text\none\n```\n")
                self.assertEqual(found[0], (2, broken))

    def test_a_block_marker_on_the_last_line_stands_above_no_block(self):
        found = places_and_rules("# Title\n<!-- checked by ctest: main output -->\n")
        self.assertEqual(found, [(2, "marker-no-block")])

    def test_a_block_marker_must_stand_right_above_its_block(self):
        found = places_and_rules("""
            <!-- checked by ctest: main command -->

            ```sh
            true
            ```
            """)
        self.assertEqual(found, [(1, "marker-no-block")])


class HeadingsTest(unittest.TestCase):

    def test_anchors_are_made_as_github_makes_them(self):
        cases = [
            ("Run it", "run-it"),
            ("1. Two objects on the heap", "1-two-objects-on-the-heap"),
            ("Why `-Og`?", "why--og"),
            ("When nobody reads: `SIGPIPE`", "when-nobody-reads-sigpipe"),
            ("snake_case heading", "snake_case-heading"),
            ("Pass B by value, instead", "pass-b-by-value-instead"),
            ("Grüße, Ünïcode", "grüße-ünïcode"),
            ("A [link](x.md) and **bold**", "a-link-and-bold"),
        ]
        for text, anchor in cases:
            with self.subTest(text):
                page = read(f"## {text}\n")
                self.assertEqual([h.anchor for h in page.headings], [anchor])

    def test_a_repeated_heading_is_numbered(self):
        page = read("# Twice\n\n## Twice\n\n### Twice\n")
        self.assertEqual(page.anchors(), ["twice", "twice-1", "twice-2"])
        self.assertEqual(page.problems, [])

    def test_a_heading_whose_anchor_github_may_number_otherwise_is_a_problem(self):
        for text in ("# Step\n\n# Step\n\n# Step 1\n", "# Step 1\n\n# Step\n\n# Step\n"):
            with self.subTest(text):
                self.assertEqual(places_and_rules(text), [(5, "heading-numbered")])

    def test_a_heading_beyond_ascii_is_a_problem(self):
        self.assertEqual(places_and_rules("# Caf\u00e9\n"), [(1, "heading-ascii")])

    def test_many_headings_are_read_in_a_time_that_grows_with_their_number(self):
        # 20,000 headings, half of them one text repeated: read one by one
        # against all before, they took minutes (numbering the repeats from
        # the first each time, 26 s); in one pass, well under a second.
        text = "".join(f"## Step {n}\n\n## Again\n\n" for n in range(10000))
        began = time.monotonic()
        page = read_text(Path("page.md"), text)
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(page.problems, [])
        self.assertEqual(page.anchors()[-4:], ["step-9998", "again-9998", "step-9999",
                                               "again-9999"])

    def test_code_in_a_heading_keeps_its_spaces_as_commonmark_does(self):
        page = read("## Run `-Og `\n\n## ` delete `\n\n## `` x ``\n")
        self.assertEqual([h.text for h in page.headings], ["Run -Og ", "delete", "x"])
        self.assertEqual(page.anchors()[0], "run--og-")

    def test_closing_hashes_and_trailing_spaces_are_not_the_heading_text(self):
        page = read("## Closed ##\n\n## Spaced   \n\n# C#\n")
        self.assertEqual([h.text for h in page.headings], ["Closed", "Spaced", "C#"])

    def test_only_one_to_six_hashes_outside_code_make_a_heading(self):
        page = read("####### Seven\n\n#Tight\n\n```\n# In a block\n```\n\n###### Six\n")
        self.assertEqual([(h.level, h.text) for h in page.headings], [(6, "Six")])

    def test_anchor_of_keeps_hyphens_and_word_characters_only(self):
        cases = [("A-b_c 1.2 (x)!", "a-b_c-12-x"), ("x\u00b2", "x"),
                 ("tie\u203fbreak", "tie\u203fbreak"), ("caf\u00e9", "caf\u00e9")]
        for text, anchor in cases:
            with self.subTest(text):
                self.assertEqual(make_anchor(text), anchor)


class LinksAndCodeTest(unittest.TestCase):

    def test_inline_links_are_read_with_their_lines_and_without_titles(self):
        page = read("""
            A [page](other.md), a [heading](#run-it) and [one with a
            title](other.md#x "the title"), and ![a picture](p.png).
            """)
        self.assertEqual([(link.line, link.target) for link in page.links],
                         [(1, "other.md"), (1, "#run-it"), (2, "other.md#x"), (2, "p.png")])

    def test_links_in_code_are_not_links(self):
        page = read("""
            `[code](nowhere.md)`

            ```
            [in a block](nowhere.md)
            ```
            """)
        self.assertEqual(page.links, [])

    def test_inline_code_is_read_with_its_line(self):
        page = read("Type `python3 tools/check_answer.py row` and `` a ` b ``.\n")
        self.assertEqual([(s.line, s.text) for s in page.code_spans],
                         [(1, "python3 tools/check_answer.py row"), (1, "a ` b")])

    def test_markup_shown_in_inline_code_is_text(self):
        self.assertEqual(places_and_rules("The `<details>` tag and `<!--` open things.\n"), [])


class SubsetTest(unittest.TestCase):
    """Each form that GitHub could read otherwise is named, with its line."""

    def test_each_form_outside_the_subset_is_a_problem_on_its_line(self):
        cases = [
            ("fence of tildes", "~~~text\nx\n~~~\n", 1, "block-fence", "'~~~text'"),
            ("other language", "```console\nx\n```\n", 1, "block-fence", "'```console'"),
            ("indented fence", "  ```cpp\nx\n```\n", 1, "block-fence", "'  ```cpp'"),
            ("closing with a space", "```cpp\nx\n``` \n", 3, "block-fence", "'``` '"),
            ("indented closing", "```cpp\nx\n  ```\n", 3, "block-fence", "'  ```'"),
            ("closing with a language", "```cpp\nx\n```cpp\n```\n", 3, "block-fence",
             "'```cpp'"),
            ("unclosed fence", "```cpp\nx\n", 1, "block-unclosed", ""),
            ("unmarked text", "Says:\n\n```text\nx\n```\n", 3, "block-unmarked",
             '"Says:"'),
            ("details and summary on a line", "<details><summary>A</summary>\n", 1,
             "details-alone", "'<details><summary>A</summary>'"),
            ("details in capitals", "<DETAILS>\n<summary>A</summary>\n\n</DETAILS>\n", 1,
             "details-alone", "'<DETAILS>'"),
            ("closing details with more", "<details>\n<summary>A</summary>\n\n</details> x\n",
             4, "details-alone", "'</details> x'"),
            ("details without a summary", "<details>\n\nx\n</details>\n", 2,
             "details-summary", ""),
            ("summary with more", "<details>\n<summary>A</summary> x\n\n</details>\n", 2,
             "summary-alone", "'<summary>A</summary> x'"),
            ("summary without a blank line", "<details>\n<summary>A</summary>\nx\n</details>\n",
             3, "summary-blank", ""),
            ("an extra closing", "</details>\n", 1, "details-unopened", ""),
            ("an unclosed details", "<details>\n<summary>A</summary>\n\nx\n", 1,
             "details-unclosed", ""),
            ("a comment over lines", "<!-- one\ntwo -->\n", 1, "comment-one-line", ""),
            ("inline code over lines", "a `b\nc` d\n", 1, "code-one-line", ""),
            ("a carriage return in a line", "one\rtwo\n", 0, "page-carriage-return", ""),
            ("HTML other than details", "<pre>\nx\n</pre>\n", 1, "page-html", "'<pre>'"),
        ]
        for what, text, line, broken, detail in cases:
            with self.subTest(what):
                found = read_text(Path("page.md"), text).problems
                self.assertTrue(found, "no problem found")
                self.assertEqual((found[0].where, found[0].rule),
                                 (f"page.md:{line}" if line else "page.md", broken))
                # What the page holds at that place, as found there.
                self.assertIn(detail, found[0].detail)

    def test_the_subset_itself_is_no_problem(self):
        self.assertEqual(places_and_rules("""
            # A page

            Prose with `code`, a [link](#a-page) and a comment. <!-- a note -->

            <!-- checked by ctest: main command -->
            ```sh
            g++ main.cpp
            ```

            <details>
            <summary>Answer with <code>code</code></summary>

            <!-- checked by ctest: main output -->
            ```text
            one
            ```

            ```
            a picture
            ```

            </details>
            """), [])


if __name__ == "__main__":
    unittest.main()
