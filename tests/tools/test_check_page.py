"""The page checks, on pages that break one rule each, and on pages that pass
only while a rule holds. Each must fail with status 1 and the message that
names the fault and its line."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from lessonlib import page_check as check_page
from support import CASES, FAKE_COMPILER, TOP, run_main, working_directory

# Faults of a page's markers and blocks: each page, the line, and the message.
PAGE_FAULTS = [
    ("unmarked.md", 5, 'the text block under "What the program prints, shown but not '
                       'checked:" has no marker'),
    ("lesson/uncollapsed.md", 6, "an answer stands outside <details>"),
    ("lesson/uncollapsed-errors.md", 6, "an answer stands outside <details>"),
    ("lesson/uncollapsed-report.md", 6, "an answer stands outside <details>"),
    ("lesson/uncollapsed-build-report.md", 6, "an answer stands outside <details>"),
    ("lesson/model-in-view.md", 6, "the code of 'mine', the model answer of an exercise that "
                                   "the answer check takes, stands outside <details>"),
    ("raw-html.md", 3, "HTML other than <details>, <summary> and comments"),
    ("summary-unspaced.md", 7, "no blank line after <summary>"),
    ("summary-inline.md", 4, "a <summary> line is <summary>, its text and </summary>, alone"),
    ("details-unclosed.md", 5, "this <details> block is not closed"),
    ("details-inline.md", 3, "<details> and </details> each stand alone on a line of their own"),
    ("details-extra.md", 9, "this </details> closes no <details>"),
    ("details-nosummary.md", 4, "a <details> line must be followed by its <summary> line"),
    ("details-upper.md", 6, "<details> and </details> each stand alone on a line of their "
                            "own, in lower case; this line is '</DETAILS>'"),
    ("details-close-inline.md", 8, "<details> and </details> each stand alone on a line of "
                                   "their own, in lower case; this line is '</details> and "
                                   "more'"),
    ("fence-tilde.md", 4, "'~~~text' is not a fence the checker reads"),
    ("fence-closing.md", 5, "'``` ' is not a fence the checker reads"),
    ("fence-unclosed.md", 3, "this fenced block is not closed"),
    ("fence-lang.md", 3, "'```console' is not a fence the checker reads"),
    ("fence-indented.md", 3, "'  ```text' is not a fence the checker reads"),
    ("fence-closing-indented.md", 5, "'  ```' is not a fence the checker reads"),
    ("comment-multiline.md", 3, "a comment that goes on past its line"),
    ("stray-cr.md", 0, "the page has carriage returns that end no line"),
    ("empty-report.md", 14, "the block of 'empty report' is empty"),
    ("empty-build-report.md", 9, "the block of 'empty build-report' is empty"),
    ("main-changed.md", 3, "'main' is main.cpp as it stands, and takes no program marker"),
    ("main-replace.md", 3, "'main' is main.cpp as it stands, and takes no replace marker"),
    ("main-runs.md", 13, "'main' is main.cpp as it stands, and takes no runs marker"),
    ("main-after.md", 17, "'main' is main.cpp as it stands, and takes no after marker"),
    ("orphan.md", 3, "'orphan' has replace, with markers, but no output or build report"),
    ("orphan-errors.md", 3, "'lonely' has errors markers, but no output or build report"),
    ("orphan-program.md", 3, "'lonely' has program markers, but no output or build report"),
    ("orphan-report.md", 3, "'lonely' has report markers, but no output or build report"),
    ("mutual-after.md", 3, "'one' has after, replace, with markers, but no output"),
    ("fenced-after.md", 6, "'orphan' has replace, with markers, but no output"),
    ("orphan-command.md", 3, "the command of 'lonely' is used by no output or build report"),
    ("runs-unanswered.md", 6, "the command of 'lonely' is used by no output or build report"),
    ("main-command-unused.md", 3, "the command of 'main' is used by no output or build report"),
    ("main-command-runs.md", 3, "the command of 'main' is used by no output or build report"),
    ("repeated.md", 18, "'twice' has a second errors marker; a name has one of each kind"),
    ("with-unpaired.md", 3, "a with block of 'unpaired' follows no replace block of its own"),
    ("replace-open.md", 8, "a replace block of 'open' has no with block after it"),
    ("replace-replace.md", 3, "a replace block of 'twice-open' has no with block after it"),
    ("runs-and-command.md", 8, "'both' has a command of its own and runs another's"),
    ("self-after.md", 3, "'loop' starts after itself"),
    ("self-file.md", 3, "'loop' starts after itself"),
    ("bad-name.md", 3, "the marker 'Exercise_1 output' has the name 'Exercise_1': a name is "
                       "lower-case letters, digits and hyphens, starting with a letter"),
    ("bad-name-tail.md", 3, "the marker 'q_1 output' has the name 'q_1'"),
    ("bad-kind.md", 3, "the marker 'main outputs' says nothing the checker knows"),
    ("not-a-marker.md", 3, "'<!-- checked by ctest main output -->' is not a marker"),
    ("marker-inline.md", 3, "'Change it: <!-- checked by ctest: inline replace -->' is not "
                            "a marker"),
    ("blockless.md", 3, "the marker 'main output' stands above no block"),
]

# Faults of a run, each a name on outputs.md: the line, and the message.
RUN_FAULTS = [
    ("output-differs", 14, "standard output differs from the page, on 1 line:\n  line 1:\n"
                           "    the page:    The final value of A is 2\n"
                           "    the program: The final value of A is 3\n"),
    ("output-crlf", 26, "standard output differs from the page, on 1 line:\n  line 1:\n"
                        "    the page:    one\n    the program: one\\r\n"),
    ("output-nul", 39, "standard output differs from the page, on 1 line:\n  line 1:\n"
                       "    the page:    one\n    the program: one\\x00\n"),
    ("output-longer", 148, "standard output differs from the page, on 1 line:\n  line 2:\n"
                           "    the page:    (no line)\n    the program: two\n"),
    ("output-no-final-newline", 358, "standard output differs from the page, on 1 line:\n"
                                     "  line 1:\n    the page:    one\n"
                                     "    the program: one   (no line feed at its end)\n"),
    ("lines-differ", 533, "standard output differs from the page, on 2 lines:\n  line 2:\n"
                          "    the page:    two\n    the program: TWO\n  line 4:\n"
                          "    the page:    four\n    the program: FOUR\nThe command"),
    ("report-output-differs", 160, "standard output differs from the page"),
    ("errors-differs", 127, "standard error differs from the page, on 1 line:\n  line 1:\n"
                            "    the page:    cannot write to standard output\n"),
    ("stray-stderr", 93, "the run wrote to standard error, which the page does not show"),
    ("bad-status", 105, "the run ended with status 3, not 0"),
    ("bad-status-high", 449, "the run ended with status 200, not 0"),
    ("errors-bad-status", 365, "the run ended with status 2, not 0"),
    ("report-missing", 56, "standard error lacks the page's line: SUMMARY: a line that "
                           "never comes"),
    ("report-out-of-order", 182, "standard error has the page's line, but not after the one "
                                 "above it: second"),
    ("report-run-succeeds", 200, "the run succeeded; the page says it fails"),
    ("report-hangs", 412, "the run did not end as a program does: it did not end in the time "
                          "allowed (the limit is 1 s)"),
    ("killed-by-signal", 437, "the run did not end as a program does: the signal SIGSEGV"),
    ("output-too-long", 574, "the run did not end as a program does: it wrote more than "
                             "1 MiB, the most a check reads"),
    ("child-holds-output", 600, "the run did not end as a program does: it did not end in "
                                "the time allowed: what it started kept its output open"),
    ("late-child", 592, "standard output differs from the page, on 1 line:\n  line 2:\n"
                        "    the page:    (no line)\n    the program: late\n"),
    ("errors-and-report", 263, "'errors-and-report' has both an errors block and a report"),
    ("replace-missing", 64, "'replace-missing' changes lines that its program does not have"),
    ("replace-partial", 382, "'replace-partial' changes lines that its program does not have"),
    ("replace-twice", 219, "'replace-twice' changes lines that its program has more than once"),
    ("replace-unpaired", 236, "'replace-unpaired' has a replace block with no with block"),
    ("after-unknown", 133, "'after-unknown' starts after 'no-such-change', which changes "
                           "nothing on outputs.md"),
    ("after-unchanging", 428, "'after-unchanging' starts after 'output-differs', which "
                              "changes nothing"),
    ("after-no-page", 278, "'after-no-page' starts after a page that does not exist"),
    ("after-and-program", 287, "'after-and-program' starts after 'output-differs' and has a "
                               "program of its own"),
    ("cycle-a", 494, "the afters of 'cycle-a' go round in a circle: outputs.md:cycle-a, "
                     "outputs.md:cycle-b"),
    ("runs-unknown", 269, "'runs-unknown' runs 'no-such-command', which has no command block"),
    ("build-fails", 81, "the build step failed with status 1:\n"
                        "  (echo 'main.cpp:1:1: error: no compiler here' >&2; exit 1)\n"
                        "What it printed:\nmain.cpp:1:1: error: no compiler here"),
    ("build-warns", 207, "the build step printed what the page does not show"),
    ("build-warns-stdout", 399, "the build step printed what the page does not show"),
    ("build-hangs", 562, "the build step did not end as a build does: it did not end in the "
                         "time allowed"),
    ("build-report-builds", 305, "the build succeeded; the page says it fails"),
    ("build-report-missing", 317, "what the build printed lacks the page's line: error: "
                                  "another thing"),
    ("build-report-and-output", 329, "'build-report-and-output' has a build report and an "
                                     "output, errors or report block"),
    ("build-report-and-errors", 466, "'build-report-and-errors' has a build report and an "
                                     "output, errors or report block"),
    ("build-report-and-report", 483, "'build-report-and-report' has a build report and an "
                                     "output, errors or report block"),
    ("build-report-unbuilt", 346, "'build-report-unbuilt' has a build report, but its command "
                                  "has no build step before '&&'"),
]


# The runs that never end, which their cases give one second.
ENDLESS = ("report-hangs", "build-hangs", "child-holds-output")


def check(*argv):
    with working_directory(CASES):
        return run_main(check_page.main, *argv)


class PageRulesTest(unittest.TestCase):

    def test_each_fault_fails_the_page_with_its_line_and_message(self):
        for page, line, message in PAGE_FAULTS:
            with self.subTest(page):
                status, out = check("blocks", page, "--pages", page, "starts-after.md")
                where = f"{page}:{line}: " if line else f"{page}: "
                self.assertEqual(status, 1, out)
                self.assertIn(where + message, out)

    def test_a_page_that_keeps_every_rule_passes(self):
        for page in ("starts-after.md", "eof.md", "fenced-markup.md"):
            with self.subTest(page):
                # starts-after.md has names that start after others, on pages
                # beside it, and none of them starts after one of its own.
                self.assertEqual(check("blocks", page)[0], 0)

    def test_markup_shown_in_a_code_block_is_not_read(self):
        status, out = check("blocks", "fenced-markup.md")
        self.assertEqual((status, out), (0, "fenced-markup.md: every marker is used and "
                                            "every text block is checked\n"))

    def test_a_change_is_used_when_a_name_on_another_page_starts_after_it(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            shutil.copy(CASES / "orphan.md", folder / "orphan.md")
            (folder / "user.md").write_text(
                "<!-- checked by ctest: user after orphan.md:orphan -->\n"
                "<!-- checked by ctest: user output -->\n```text\n```\n")
            alone = run_main(check_page.main, "blocks", folder / "orphan.md")
            beside = run_main(check_page.main, "blocks", folder / "orphan.md",
                              "--pages", folder / "orphan.md", folder / "user.md")
        self.assertEqual(alone[0], 1)
        self.assertEqual(beside, (0, f"{folder / 'orphan.md'}: every marker is used and "
                                     "every text block is checked\n"))


class RunTest(unittest.TestCase):

    def test_each_fault_fails_the_run_with_its_line_and_message(self):
        for name, line, message in RUN_FAULTS:
            with self.subTest(name):
                limit = "1" if name in ENDLESS else "10"
                status, out = check("run", "outputs.md", name, "--limit", limit)
                self.assertEqual(status, 1, out)
                self.assertIn(f"outputs.md:{line}: {message}", out)

    def test_a_report_is_shown_without_its_shadow_bytes(self):
        status, out = check("run", "outputs.md", "shadow-bytes")
        self.assertEqual(status, 1)
        shown = out.split("Its standard error:\n")[1]
        self.assertEqual(shown, "ERROR: the first line\n"
                                "(the shadow bytes that follow are left out)\n\n")

    def test_a_run_needs_an_output_or_a_build_report(self):
        status, out = check("run", "runs-unanswered.md", "middle")
        self.assertEqual((status, out), (1, "runs-unanswered.md:11: 'middle' has no output "
                                            "block\n"))

    def test_a_replace_block_followed_by_another_has_no_with_block(self):
        status, out = check("run", "replace-replace.md", "twice-open")
        self.assertEqual(status, 1)
        self.assertIn("replace-replace.md:4: 'twice-open' has a replace block with no with "
                      "block after it", out)

    def test_a_name_the_page_no_longer_has_says_to_build_again(self):
        status, out = check("run", "outputs.md", "no-such-name")
        self.assertEqual(status, 1)
        self.assertIn("no marker names 'no-such-name' now: the page has changed since the "
                      "build was configured. Build again", out)


class HoldingTest(unittest.TestCase):
    """Names on holds.md that pass only while a rule holds."""

    def run_holding(self, name, *cxx, page="holds.md"):
        words = [arg for word in cxx for arg in ("--cxx", word)]
        status, out = check("run", page, name, *words)
        self.assertEqual(status, 0, out)

    def test_every_g_plus_plus_word_is_the_compiler_and_no_other_word_is(self):
        self.run_holding("compiler-swap", FAKE_COMPILER)

    def test_a_command_sees_the_compiler_in_cxx(self):
        self.run_holding("compiler-env", FAKE_COMPILER)

    def test_a_compiler_path_with_a_space_is_run_by_that_path(self):
        with tempfile.TemporaryDirectory() as folder:
            spaced = Path(folder) / "fake compiler"
            shutil.copy(FAKE_COMPILER, spaced)
            self.run_holding("compiler-path", spaced)

    def test_a_compiler_of_several_words_goes_in_once(self):
        self.run_holding("compiler-command", FAKE_COMPILER, "g++")

    def test_the_sanitizer_options_are_the_pages_whatever_the_callers(self):
        theirs = {"ASAN_OPTIONS": "detect_leaks=0", "LSAN_OPTIONS": "use_stacks=0",
                  "UBSAN_OPTIONS": "halt_on_error=0"}
        with mock.patch.dict(os.environ, theirs):
            self.run_holding("sanitizer-options")

    def test_a_build_report_is_looked_for_on_standard_output_too(self):
        self.run_holding("build-report-stdout")

    def test_a_marker_shown_in_a_code_block_is_not_read_by_a_run(self):
        self.run_holding("fenced-example")

    def test_a_marker_inside_a_line_is_not_read_by_a_run(self):
        self.run_holding("inline-ignored")

    def test_a_page_whose_last_line_has_no_line_feed_is_read(self):
        self.run_holding("eof", page="eof.md")


class LinksTest(unittest.TestCase):

    def test_exactly_the_broken_links_are_named_with_their_lines(self):
        # Eight: a missing file, a missing heading, a third repeat, an anchor
        # in a file that is not Markdown, a folder outside the repository, a
        # heading in a code block, seven hashes, a path from the top.
        status, out = check("links", "broken-links.md", "--root", TOP)
        self.assertEqual(status, 1)
        self.assertEqual(out, "".join(f"broken-links.md:{line}: {what}\n" for line, what in [
            (18, "no-such-page.md: no such file"),
            (19, "outputs.md#no-such-heading: no heading there makes the anchor "
                 "#no-such-heading"),
            (20, "#twice-2: no heading there makes the anchor #twice-2"),
            (21, "fake-compiler#top: an anchor in a page that is not Markdown"),
            (22, "../../..: outside the repository"),
            (23, "#only-in-a-block: no heading there makes the anchor #only-in-a-block"),
            (24, "#no-heading: no heading there makes the anchor #no-heading"),
            (25, "/main.cpp: a path from the top of the disk, which GitHub reads from the top "
                 "of the repository: write it relative to this page")]))

    def test_a_page_that_is_not_utf8_is_named(self):
        for argv in (("blocks", "not-utf8.md"), ("names", "not-utf8.md"),
                     ("run", "not-utf8.md", "main")):
            with self.subTest(argv[0]):
                status, out = check(*argv)
                self.assertEqual(status, 1)
                self.assertIn("not-utf8.md: the page is not UTF-8 text (byte 24)", out)

    def test_a_page_whose_links_all_lead_somewhere_passes(self):
        self.assertEqual(check("links", "starts-after.md", "--root", TOP),
                         (0, "starts-after.md: all 0 links lead somewhere\n"))


class StaleListTest(unittest.TestCase):
    """A page edited after the build was configured never passes on the
    list of tests that the build made of it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        (self.folder / "lesson").mkdir()
        self.page = self.folder / "lesson" / "page.md"
        self.page.write_text("<!-- checked by ctest: main command -->\n```sh\necho one\n```\n\n"
                             "<details>\n<summary>A</summary>\n\n"
                             "<!-- checked by ctest: main output -->\n```text\none\n```\n\n"
                             "</details>\n")

    def test_the_names_the_build_knows_pass(self):
        status, out = run_main(check_page.main, "blocks", self.page, "--names", "main")
        self.assertEqual(status, 0, out)

    def test_names_added_or_gone_since_the_build_say_to_build_again(self):
        cases = [(["--names"], "has names the tests don't know: main"),
                 (["--names", "main", "other"], "no longer has: other")]
        for names, message in cases:
            with self.subTest(names=names):
                status, out = run_main(check_page.main, "blocks", self.page, *names)
                self.assertEqual(status, 1)
                self.assertIn("the page has changed since the build was configured: it "
                              + message, out)
                self.assertIn("Build again", out)

    def test_pages_added_or_gone_since_the_build_say_to_build_again(self):
        lesson = self.folder / "lesson"
        self.assertEqual(run_main(check_page.main, "pages", lesson, "--known", self.page)[0], 0)
        (lesson / "new.md").write_text("# New\n")
        status, out = run_main(check_page.main, "pages", lesson, "--known", self.page)
        self.assertEqual(status, 1)
        self.assertIn("new pages: new.md", out)
        status, out = run_main(check_page.main, "pages", lesson, "--known", self.page,
                               lesson / "new.md", lesson / "gone.md")
        self.assertEqual(status, 1)
        self.assertIn("pages gone: gone.md", out)

    def test_names_lists_a_pages_answered_names_for_the_build(self):
        self.assertEqual(run_main(check_page.main, "names", self.page), (0, "main\n"))


if __name__ == "__main__":
    unittest.main()
