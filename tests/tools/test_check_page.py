"""The page checks, on pages that break one rule each, and on pages that pass
only while a rule holds. Each must fail with status 1 and a problem at its
page and line that names the rule it breaks."""

import os
import pkgutil
import shutil
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from lessonlib import page as reader
from lessonlib import page_links, page_rules, page_run
from lessonlib import page_check as check_page
from lessonlib.page import read_page, read_text
from lessonlib.page_rules import find_page_problems
from lessonlib.page_run import find_case, make_changed_program, make_starting_program
from lessonlib.problems import RULES, Fault, Problem, describe
from support import CASES, FAKE_COMPILER, TOP, run_main, working_directory

# Faults of a page's markers and blocks: each page, the line, the rule it
# breaks, and what the problem must name of the page (or "").
PAGE_FAULTS = [
    ("unmarked.md", 5, "block-unmarked", "shown but not checked"),
    ("lesson/uncollapsed.md", 6, "block-answer-in-view", ""),
    ("lesson/uncollapsed-errors.md", 6, "block-answer-in-view", ""),
    ("lesson/uncollapsed-report.md", 6, "block-answer-in-view", ""),
    ("lesson/uncollapsed-build-report.md", 6, "block-answer-in-view", ""),
    ("lesson/model-in-view.md", 6, "block-model-in-view", "'mine"),
    ("raw-html.md", 3, "page-html", ""),
    ("summary-unspaced.md", 7, "summary-blank", ""),
    ("summary-inline.md", 4, "summary-alone", ""),
    ("details-unclosed.md", 5, "details-unclosed", ""),
    ("details-inline.md", 3, "details-alone", ""),
    ("details-extra.md", 9, "details-unopened", ""),
    ("details-nosummary.md", 4, "details-summary", ""),
    ("details-upper.md", 6, "details-alone", "'</DETAILS>'"),
    ("details-close-inline.md", 8, "details-alone", "'</details> and more'"),
    ("fence-tilde.md", 4, "block-fence", "'~~~text'"),
    ("fence-closing.md", 5, "block-fence", "'``` '"),
    ("fence-unclosed.md", 3, "block-unclosed", ""),
    ("fence-lang.md", 3, "block-fence", "'```console'"),
    ("fence-indented.md", 3, "block-fence", "'  ```text'"),
    ("fence-closing-indented.md", 5, "block-fence", "'  ```'"),
    ("comment-multiline.md", 3, "comment-one-line", ""),
    ("stray-cr.md", 0, "page-carriage-return", ""),
    ("empty-report.md", 14, "block-empty-report", "'empty report'"),
    ("empty-build-report.md", 9, "block-empty-report", "'empty build-report'"),
    ("main-changed.md", 3, "name-main-changed", "program"),
    ("main-replace.md", 3, "name-main-changed", "replace"),
    ("main-runs.md", 13, "name-main-changed", "runs"),
    ("main-after.md", 17, "name-main-changed", "after"),
    ("orphan.md", 3, "name-unused", "'orphan' has replace, with"),
    ("orphan-errors.md", 3, "name-unused", "'lonely' has errors"),
    ("orphan-program.md", 3, "name-unused", "'lonely' has program"),
    ("orphan-report.md", 3, "name-unused", "'lonely' has report"),
    ("mutual-after.md", 3, "name-unused", "'one' has after, replace, with"),
    ("fenced-after.md", 6, "name-unused", "'orphan' has replace, with"),
    ("orphan-command.md", 3, "name-command-unused", "'lonely'"),
    ("watch-unchecked.md", 3, "watch-output", "'lonely'"),
    ("runs-unanswered.md", 6, "name-command-unused", "'lonely'"),
    ("main-command-unused.md", 3, "name-command-unused", "'main'"),
    ("main-command-runs.md", 3, "name-command-unused", "'main'"),
    ("repeated.md", 18, "name-kind-twice", "'twice' has a second errors"),
    ("with-unpaired.md", 3, "name-with-unpaired", "'unpaired'"),
    ("replace-open.md", 8, "name-replace-unpaired", "'open'"),
    ("replace-replace.md", 3, "name-replace-unpaired", "'twice-open'"),
    ("runs-and-command.md", 8, "name-runs-and-command", "'both'"),
    ("self-after.md", 3, "name-after-itself", "'loop'"),
    ("self-file.md", 3, "name-after-itself", "'loop'"),
    ("bad-name.md", 3, "marker-name", "'Exercise_1'"),
    ("bad-name-tail.md", 3, "marker-name", "'q_1'"),
    ("bad-kind.md", 3, "marker-kind", "'main outputs'"),
    ("not-a-marker.md", 3, "marker-line", "'<!-- checked by ctest main output -->'"),
    ("marker-inline.md", 3, "marker-line", "'Change it: <!-- checked by ctest: inline "
                                           "replace -->'"),
    ("blockless.md", 3, "marker-no-block", "'main output'"),
]

# Faults of a run, each a name on outputs.md: the line, the rule it
# breaks, and what the problem must name of the run (or "").
RUN_FAULTS = [
    ("output-differs", 14, "output-differs", "The final value of A is 3\n"),
    ("output-crlf", 26, "output-differs", " one\\r\n"),
    ("output-nul", 39, "output-differs", " one\\x00\n"),
    ("output-longer", 148, "output-differs", "line 2:"),
    ("output-no-final-newline", 358, "output-differs", " one   ("),
    ("lines-differ", 533, "output-differs", "on 2 lines"),
    ("report-output-differs", 160, "output-differs", ""),
    ("errors-differs", 127, "output-errors-differ", "cannot write to standard output"),
    ("stray-stderr", 93, "run-errors-unshown", ""),
    ("bad-status", 105, "run-status", "3"),
    ("bad-status-high", 449, "run-status", "200"),
    ("errors-bad-status", 365, "run-status", "2"),
    ("report-missing", 56, "report-line-missing", "SUMMARY: a line that never comes"),
    ("report-out-of-order", 182, "report-line-order", "second"),
    ("report-run-succeeds", 200, "run-succeeded", ""),
    ("report-hangs", 412, "run-unfinished", "0.3 s"),
    ("killed-by-signal", 437, "run-unfinished", "SIGSEGV"),
    ("output-too-long", 574, "run-unfinished", "1 MiB"),
    ("child-holds-output", 600, "run-unfinished", ""),
    ("late-child", 592, "output-differs", " late\n"),
    ("errors-and-report", 263, "run-errors-and-report", "'errors-and-report'"),
    ("replace-missing", 64, "change-lines-missing", "'replace-missing'"),
    ("replace-partial", 382, "change-lines-missing", "'replace-partial'"),
    ("replace-twice", 219, "change-lines-repeated", "'replace-twice'"),
    ("replace-unpaired", 236, "name-replace-unpaired", "'replace-unpaired'"),
    ("after-unknown", 133, "after-unchanging", "'no-such-change' on outputs.md"),
    ("after-unchanging", 428, "after-unchanging", "'output-differs'"),
    ("after-no-page", 278, "after-no-page", "'after-no-page'"),
    ("after-and-program", 287, "after-and-program", "'output-differs'"),
    ("cycle-a", 494, "after-circle", "outputs.md:cycle-a, outputs.md:cycle-b"),
    ("runs-unknown", 269, "run-runs-no-command", "'no-such-command'"),
    ("build-fails", 81, "build-failed", "main.cpp:1:1: error: no compiler here"),
    ("build-warns", 207, "build-printed", ""),
    ("build-warns-stdout", 399, "build-printed", ""),
    ("build-hangs", 562, "build-unfinished", ""),
    ("build-report-builds", 305, "build-succeeded", ""),
    ("build-report-missing", 317, "report-line-missing", "error: another thing"),
    ("build-report-and-output", 329, "run-build-report-and-more", "'build-report-and-output'"),
    ("build-report-and-errors", 466, "run-build-report-and-more", "'build-report-and-errors'"),
    ("build-report-and-report", 483, "run-build-report-and-more", "'build-report-and-report'"),
    ("build-report-unbuilt", 346, "build-no-step", "'build-report-unbuilt'"),
]


# The runs that never end, which their cases give 0.3 s: time enough for
# a shell to print a line, and no more.
ENDLESS = ("report-hangs", "build-hangs", "child-holds-output")


def check(*argv):
    """What the check of `argv` found: its status and its problems."""
    with working_directory(CASES):
        result = check_page.run_check([str(arg) for arg in argv])
    return result.status, result.problems


def places(problems):
    return [(p.where, p.rule) for p in problems]


def the_problem(problems, where, broken):
    """The problem at `where` that breaks `broken`; a failure when none does."""
    found = [p for p in problems if (p.where, p.rule) == (where, broken)]
    if not found:
        raise AssertionError(f"no {broken} at {where} in {places(problems)}")
    return found[0]


class PageRulesTest(unittest.TestCase):

    def test_each_fault_fails_the_page_by_its_rule_at_its_line(self):
        for page, line, broken, detail in PAGE_FAULTS:
            with self.subTest(page):
                status, problems = check("blocks", page, "--pages", page, "starts-after.md")
                self.assertEqual(status, 1, places(problems))
                problem = the_problem(problems, f"{page}:{line}" if line else page, broken)
                self.assertIn(detail, problem.detail)

    def test_a_page_that_keeps_every_rule_passes(self):
        for page in ("starts-after.md", "eof.md", "fenced-markup.md", "after-chain.md"):
            with self.subTest(page):
                # starts-after.md has names that start after others, on pages
                # beside it, and none of them starts after one of its own.
                self.assertEqual(check("blocks", page), (0, []))

    def test_the_command_line_names_each_problem_by_its_page_and_line(self):
        status, problems = check("blocks", "mutual-after.md")
        with working_directory(CASES):
            shown = run_main(check_page.main, "blocks", "mutual-after.md")
        self.assertEqual(shown, (status, "".join(describe(p) + "\n" for p in problems)))
        self.assertTrue(all(line.startswith("mutual-after.md:") for line in
                            shown[1].splitlines()), shown[1])

    def test_a_page_that_passes_prints_one_line_and_status_0(self):
        with working_directory(CASES):
            status, out = run_main(check_page.main, "blocks", "fenced-markup.md")
        self.assertEqual(status, 0)
        self.assertEqual(out.count("\n"), 1, out)
        self.assertTrue(out.startswith("fenced-markup.md: "), out)

    def test_the_problems_of_a_page_come_in_the_order_of_their_lines(self):
        page = read_text(Path("page.md"), "<!-- checked by ctest: lonely command -->\n"
                         "```sh\necho\n```\n\n<pre>\n")
        self.assertEqual(places(find_page_problems(page)),
                         [("page.md:1", "name-command-unused"), ("page.md:6", "page-html")])

    def test_a_change_is_used_when_a_name_on_another_page_starts_after_it(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            shutil.copy(CASES / "orphan.md", folder / "orphan.md")
            (folder / "user.md").write_text(
                "<!-- checked by ctest: user after orphan.md:orphan -->\n"
                "<!-- checked by ctest: user output -->\n```text\n```\n")
            alone = check("blocks", folder / "orphan.md")
            beside = check("blocks", folder / "orphan.md",
                           "--pages", folder / "orphan.md", folder / "user.md")
        self.assertEqual(places(alone[1]), [(f"{folder / 'orphan.md'}:3", "name-unused")])
        self.assertEqual(beside, (0, []))


class AfterChainTest(unittest.TestCase):
    """A chain of afters, each name after the one before, only the last
    with an output."""

    # Longer than a chain that a walk of one call for each after could follow.
    LENGTH = sys.getrecursionlimit() + 100

    def write_chain(self, folder):
        """A page where name n1 changes line 0 to 1, n2 line 1 to 2, and on,
        each after the one before; main.cpp is line 0."""
        parts = []
        for n in range(1, self.LENGTH + 1):
            if n > 1:
                parts.append(f"<!-- checked by ctest: n{n} after n{n - 1} -->\n")
            parts.append(f"<!-- checked by ctest: n{n} replace -->\n```cpp\n{n - 1}\n```\n\n"
                         f"<!-- checked by ctest: n{n} with -->\n```cpp\n{n}\n```\n\n")
        parts.append(f"<!-- checked by ctest: n{self.LENGTH} output -->\n```text\n```\n")
        page = Path(folder) / "chain.md"
        page.write_text("".join(parts))
        return page

    def test_a_long_chain_makes_the_program_of_its_last_name(self):
        with tempfile.TemporaryDirectory() as folder:
            page = read_page(self.write_chain(folder))
            self.assertEqual(make_changed_program(page, f"n{self.LENGTH}", "0\n"),
                             f"{self.LENGTH}\n")
            self.assertEqual(make_starting_program(page, f"n{self.LENGTH}", "0\n"),
                             f"{self.LENGTH - 1}\n")

    def test_every_name_of_a_long_chain_is_used(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(check("blocks", self.write_chain(folder)), (0, []))

    def test_each_change_of_a_short_chain_is_made_in_order(self):
        page = read_page(CASES / "after-chain.md")
        self.assertEqual(make_changed_program(page, "middle", "{\n    delete Aptr;\n}\n"),
                         "{\n    delete Aptr; // middle\n}\n")


class RunTest(unittest.TestCase):

    def test_each_fault_fails_the_run_by_its_rule_at_its_line(self):
        for name, line, broken, detail in RUN_FAULTS:
            with self.subTest(name):
                limit = "0.3" if name in ENDLESS else "10"
                status, problems = check("run", "outputs.md", name, "--limit", limit)
                self.assertEqual(status, 1, places(problems))
                problem = the_problem(problems, f"outputs.md:{line}", broken)
                # A shown line ends where the detail's line ends.
                self.assertIn(detail, problem.detail + "\n")

    def test_every_line_that_differs_is_shown_the_pages_beside_the_programs(self):
        status, problems = check("run", "outputs.md", "lines-differ")
        problem = the_problem(problems, "outputs.md:533", "output-differs")
        self.assertEqual(problem.detail, "on 2 lines:\n"
                         "  line 2:\n    the page:    two\n    the program: TWO\n"
                         "  line 4:\n    the page:    four\n    the program: FOUR")
        self.assertIn(Problem("", "run-command", "printf 'one\\nTWO\\nthree\\nFOUR\\n'"),
                      problems)

    def test_a_report_is_shown_without_its_shadow_bytes(self):
        status, problems = check("run", "outputs.md", "shadow-bytes")
        self.assertEqual(status, 1)
        shown = the_problem(problems, "", "run-errors").detail
        self.assertIn("ERROR: the first line\n", shown)
        self.assertNotIn("Shadow bytes", shown)
        self.assertNotIn("0x", shown)

    def test_a_run_needs_a_command_its_own_or_mains(self):
        self.assertEqual(check("run", "commandless.md", "silent"),
                         (1, [Problem("commandless.md:6", "run-no-command", "'silent'")]))

    def test_a_case_of_a_name_no_marker_gives_is_a_fault(self):
        with self.assertRaises(Fault) as caught:
            find_case(read_page(CASES / "outputs.md"), "nobody")
        self.assertEqual(caught.exception.problem,
                         Problem(str(CASES / "outputs.md"), "run-no-name", "'nobody'"))

    def test_a_failing_build_report_shows_the_build_and_what_it_printed(self):
        status, problems = check("run", "outputs.md", "build-report-missing")
        shown = the_problem(problems, "", "build-shown").detail
        self.assertIn("(echo 'main.cpp:1:1: error: one thing' >&2; exit 1)\n", shown)
        self.assertTrue(shown.endswith("main.cpp:1:1: error: one thing\n"), shown)

    def test_a_run_needs_an_output_or_a_build_report(self):
        self.assertEqual(check("run", "runs-unanswered.md", "middle"),
                         (1, [Problem("runs-unanswered.md:11", "run-no-output", "'middle'")]))

    def test_a_replace_block_followed_by_another_has_no_with_block(self):
        status, problems = check("run", "replace-replace.md", "twice-open")
        self.assertEqual((status, places(problems)),
                         (1, [("replace-replace.md:4", "name-replace-unpaired")]))

    def test_a_name_the_page_no_longer_has_says_to_build_again(self):
        status, problems = check("run", "outputs.md", "no-such-name")
        self.assertEqual((status, places(problems)),
                         (1, [("outputs.md", "page-names-changed")]))
        self.assertIn("'no-such-name'", problems[0].detail)

    def test_a_main_cpp_that_cannot_be_read_means_the_check_could_not_run(self):
        status, problems = check("run", "outputs.md", "output-differs", "--main", "no-such.cpp")
        self.assertEqual((status, places(problems)), (2, [("check_page.py", "check-cannot-run")]))


class HoldingTest(unittest.TestCase):
    """Names on holds.md that pass only while a rule holds."""

    def run_holding(self, name, *cxx, page="holds.md"):
        words = [arg for word in cxx for arg in ("--cxx", word)]
        status, problems = check("run", page, name, *words)
        self.assertEqual(status, 0, "\n".join(map(describe, problems)))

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
        status, problems = check("links", "broken-links.md", "--root", TOP)
        self.assertEqual(status, 1)
        self.assertEqual(problems, [
            Problem(f"broken-links.md:{line}", broken, target) for line, broken, target in [
                (18, "link-no-file", "no-such-page.md"),
                (19, "link-no-heading", "outputs.md#no-such-heading"),
                (20, "link-no-heading", "#twice-2"),
                (21, "link-anchor-not-markdown", "fake-compiler#top"),
                (22, "link-outside", "../../.."),
                (23, "link-no-heading", "#only-in-a-block"),
                (24, "link-no-heading", "#no-heading"),
                (25, "link-from-the-top", "/main.cpp")]])

    def test_a_page_that_is_not_utf8_is_named(self):
        for argv in (("blocks", "not-utf8.md"), ("names", "not-utf8.md"),
                     ("run", "not-utf8.md", "main")):
            with self.subTest(argv[0]):
                self.assertEqual(check(*argv),
                                 (1, [Problem("not-utf8.md", "page-not-utf8", "byte 24")]))

    def test_a_page_whose_links_all_lead_somewhere_passes(self):
        self.assertEqual(check("links", "starts-after.md", "--root", TOP), (0, []))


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
        self.assertEqual(check("blocks", self.page, "--names", "main"), (0, []))

    def test_names_added_or_gone_since_the_build_say_to_build_again(self):
        cases = [(["--names"], "main"), (["--names", "main", "other"], "other")]
        for names, changed in cases:
            with self.subTest(names=names):
                status, problems = check("blocks", self.page, *names)
                self.assertEqual(status, 1)
                problem = the_problem(problems, str(self.page), "page-names-changed")
                self.assertIn(changed, problem.detail)

    def test_pages_added_or_gone_since_the_build_say_to_build_again(self):
        lesson = self.folder / "lesson"
        self.assertEqual(check("pages", lesson, "--known", self.page), (0, []))
        (lesson / "new.md").write_text("# New\n")
        status, problems = check("pages", lesson, "--known", self.page)
        self.assertEqual(status, 1)
        self.assertIn("new.md", the_problem(problems, str(lesson), "page-list-changed").detail)
        status, problems = check("pages", lesson, "--known", self.page,
                                 lesson / "new.md", lesson / "gone.md")
        self.assertEqual(status, 1)
        self.assertIn("gone.md", the_problem(problems, str(lesson), "page-list-changed").detail)

    def test_names_lists_each_pages_answered_names_for_the_build(self):
        self.assertEqual(run_main(check_page.main, "names", self.page), (0, "main\n"))
        other = self.folder / "lesson" / "other.md"
        other.write_text("<!-- checked by ctest: a command -->\n```sh\necho a\n```\n\n"
                         "<!-- checked by ctest: a output -->\n```text\na\n```\n\n"
                         "<!-- checked by ctest: b command -->\n```sh\nfalse\n```\n\n"
                         "<!-- checked by ctest: b build-report -->\n```text\nno\n```\n")
        none = self.folder / "lesson" / "none.md"
        none.write_text("# Nothing to run\n")
        self.assertEqual(run_main(check_page.main, "names", other, none, self.page),
                         (0, "a b\n\nmain\n"))


class RuleTableTest(unittest.TestCase):

    def test_contributing_holds_the_table_of_every_registered_rule(self):
        lines = (TOP / "CONTRIBUTING.md").read_text(encoding="utf-8").split("\n")
        start, end = check_page.find_rule_table(lines)
        self.assertEqual("\n".join(lines[start:end]), check_page.make_rule_table(),
                         "the rules have changed: run python3 tools/check_page.py rules "
                         "--write CONTRIBUTING.md")

    def test_the_table_holds_the_rules_of_every_module_each_once(self):
        table = check_page.make_rule_table().split("\n")
        ids = [row.split("`")[1] for row in table[2:]]
        self.assertEqual(ids, sorted(set(ids)))
        self.assertEqual(set(ids), set(RULES))
        # One rule from each module that registers them, and the table's
        # cells escaped: a bar would end a cell and a tag would be HTML.
        for rule_id in ("marker-name", "name-unused", "link-no-file", "output-differs",
                        "page-list-changed", "details-alone"):
            self.assertIn(rule_id, ids)
        self.assertIn("&lt;details&gt;", "\n".join(table))

    def test_the_table_is_gathered_from_every_module_of_the_tools(self):
        check_page.make_rule_table()
        for package in ("lessonlib", "browser"):
            folder = TOP / "tools" / package
            for module in pkgutil.iter_modules([str(folder)]):
                if module.name == "gdb_record":
                    continue  # it runs inside gdb alone, and registers no rule
                with self.subTest(module.name):
                    self.assertIn(f"{package}.{module.name}", sys.modules)

    def test_every_rule_of_the_page_checks_has_a_case_that_names_it(self):
        tests = "".join((TOP / "tests" / "tools" / name).read_text()
                        for name in ("test_page.py", "test_check_page.py"))
        for module in (reader, page_rules, page_links, page_run, check_page):
            for value in vars(module).values():
                if isinstance(value, str) and value in RULES:
                    with self.subTest(value):
                        self.assertIn(f'"{value}"', tests)

    def test_write_puts_the_table_in_place_of_the_old_one_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as folder:
            page = Path(folder) / "page.md"
            page.write_text("Before.\n\n| id | rule |\n|---|---|\n| `old` | gone |\n\nAfter.\n")
            self.assertEqual(check("rules", "--write", page)[0], 0)
            self.assertEqual(page.read_text(), "Before.\n\n" + check_page.make_rule_table()
                             + "\n\nAfter.\n")
            page.write_text("No table.\n")
            self.assertEqual(places(check("rules", "--write", page)[1]),
                             [(str(page), "check-no-rule-table")])


if __name__ == "__main__":
    unittest.main()
