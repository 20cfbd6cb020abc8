"""The lesson's two editions as the site builder writes them: which pages
each holds, where their links lead, what they ask of the network, and how
the answers are marked for the script. How answers are marked is tested on
the fixture lesson in fixtures/lesson-tree, whose pages hold one case each;
the real lesson only for what holds of every page, built without its
step-throughs (recording them under gdb is most of a build's time, and no
test here reads them; a recorded one's place is tested on a fixture trace).
Without cmark-gfm the suite exits with status 77, which ctest reports as
skipped.

    python3 test_build_site.py
"""

import contextlib
import functools
import html.parser
import io
import json
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock
from urllib.parse import unquote, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from browser import build as build_site  # noqa: E402
from lessonlib.page import Page, read_page  # noqa: E402
from lessonlib.problems import Fault, Problem  # noqa: E402

from lessonlib import TOP  # noqa: E402
SKIPPED = 77
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "lesson-tree"
TRACE = Path(__file__).resolve().parent / "traces" / "swap.json"
EDITIONS = {}


def setUpModule():
    folder = tempfile.mkdtemp(prefix="site-")
    EDITIONS["folder"] = Path(folder)
    for top, prefix in ((TOP, ""), (FIXTURE, "fixture-")):
        for name, teachers in (("students", False), ("teachers", True)):
            EDITIONS[prefix + name] = Path(folder) / (prefix + name)
            build_site.build_edition(top, EDITIONS[prefix + name], teachers,
                                     stepthroughs=False)


def tearDownModule():
    shutil.rmtree(EDITIONS["folder"])


class Parsed(html.parser.HTMLParser):
    """The links, resources, ids and answers of a page."""

    def __init__(self):
        super().__init__()
        self.links, self.resources, self.ids, self.answers = [], [], set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "a" and "href" in attrs:
            self.links.append(attrs["href"])
        if tag in ("script", "img") and "src" in attrs:
            self.resources.append(attrs["src"])
        if tag == "link" and "href" in attrs:
            self.resources.append(attrs["href"])
        if tag == "details" and attrs.get("class") == "answer":
            self.answers.append(attrs)


@functools.lru_cache(maxsize=None)
def parsed(path: Path) -> Parsed:
    """A page of an edition, parsed once: the suite reads the editions alone."""
    parser = Parsed()
    parser.feed(path.read_text(encoding="utf-8"))
    return parser


def pages_of(edition: str):
    return sorted(EDITIONS[edition].rglob("*.html"))


class EditionsTest(unittest.TestCase):

    def test_each_edition_holds_its_pages(self):
        lesson = sorted(f"lesson/{p.stem}.html" for p in (TOP / "lesson").glob("*.md"))
        for edition, expected in (("teachers", lesson),
                                  ("students", [p for p in lesson if "teachers" not in p])):
            with self.subTest(edition):
                found = [str(p.relative_to(EDITIONS[edition])) for p in pages_of(edition)]
                saving = ["answers.html"] if edition == "students" else []
                self.assertEqual(found, saving + ["index.html"] + expected)
                self.assertEqual((EDITIONS[edition] / "questions.js").is_file(), bool(saving))

    def test_the_students_edition_has_no_link_to_the_teachers_page(self):
        for path in pages_of("students"):
            with self.subTest(path.name):
                self.assertFalse([link for link in parsed(path).links if "teachers" in link])
        readme = parsed(EDITIONS["teachers"] / "index.html")
        self.assertIn("lesson/teachers.html", readme.links)

    def test_every_link_and_anchor_leads_somewhere(self):
        for edition in ("students", "teachers"):
            for path in pages_of(edition):
                for link in parsed(path).links:
                    with self.subTest(edition=edition, page=path.name, link=link):
                        target, _, anchor = link.partition("#")
                        self.assertNotRegex(target, r"^[a-z]+:", "the pages link nowhere else")
                        file = (path.parent / unquote(target)).resolve() if target else path
                        self.assertTrue(file.is_file())
                        self.assertIn(EDITIONS[edition].resolve(), file.parents)
                        if anchor:
                            self.assertIn(anchor, parsed(file).ids)

    def test_no_page_asks_for_anything_beyond_its_own_folder(self):
        for edition in ("students", "teachers"):
            for path in pages_of(edition):
                for resource in parsed(path).resources:
                    with self.subTest(edition=edition, page=path.name, resource=resource):
                        self.assertEqual(urlsplit(resource).scheme, "")
                        file = (path.parent / resource).resolve()
                        self.assertTrue(file.is_file())
                        self.assertIn(EDITIONS[edition].resolve(), file.parents)

    def test_headings_have_the_readers_anchors_as_their_ids(self):
        # The reader's anchors are GitHub's: test_page.HeadingsTest holds that.
        for path in (TOP / "lesson").glob("*.md"):
            with self.subTest(path.name):
                page = read_page(path)
                ids = parsed(EDITIONS["teachers"] / "lesson" / f"{path.stem}.html").ids
                self.assertLessEqual({h.anchor for h in page.headings}, ids)


class AnswersTest(unittest.TestCase):
    """How the fixture lesson's answers are marked for the script."""

    def answers(self, name, what="data-kinds", edition="fixture-students"):
        return [a[what] for a in parsed(EDITIONS[edition] / "lesson" / name).answers]

    def test_each_answer_names_what_its_prediction_is_checked_against(self):
        self.assertEqual(self.answers("experiments.html"), ["output"] * 3)
        self.assertEqual(self.answers("optimisation.html"), ["prose"])
        # Under the checker, every question asks for the kind of error, and on
        # a page where an answer shows standard error, every one asks for it:
        # which boxes a question has tells nothing of its answer.
        self.assertEqual(set(self.answers("mistakes.html")), {"output report"})
        self.assertEqual(self.answers("output.html"), ["output errors"] * 2)
        # A build report is no output to compare line by line: it is prose.
        self.assertEqual(self.answers("exercises.html"), ["output", "output", "prose"])

    def test_asides_and_the_teachers_page_ask_for_no_prediction(self):
        self.assertEqual(parsed(EDITIONS["fixture-students"] / "index.html").answers, [])
        for edition in ("fixture-teachers", "teachers"):
            with self.subTest(edition):
                self.assertEqual(self.answers("teachers.html", edition=edition), [])

    def test_only_the_model_answers_of_exercises_the_learner_writes_stay_shut(self):
        self.assertEqual(self.answers("exercises.html", "data-code"), ["no", "yes", "no"])

    def test_each_question_is_listed_for_answers_md_by_its_heading(self):
        script = (EDITIONS["fixture-students"] / "questions.js").read_text()
        pages = json.loads(script[script.index("=") + 1:].rstrip().rstrip(";"))
        listed = {(page["page"], q["number"]): (q["id"], q["item"], q["why"])
                  for page in pages for q in page["questions"]}
        cases = [(("lesson/experiments.md", 1),
                  ("experiments.md#delete-b-first", "Experiment: Delete B first", True)),
                 (("lesson/experiments.md", 2),
                  ("experiments.md#delete-b-first/2", "Experiment: Delete B first", False)),
                 (("lesson/mistakes.md", 2),
                  ("mistakes.md#forget-a-delete", "Mistake: Forget a delete", False)),
                 # An exercise is handed in with its why, asked or not.
                 (("lesson/exercises.md", 1),
                  ("exercises.md#4-both-objects-local", "Exercise 4", True)),
                 (("lesson/output.md", 1),
                  ("output.md#try-it-a-full-disk", "On output.md: Try it: a full disk", False)),
                 # A prose answer is its own why.
                 (("lesson/optimisation.md", 1),
                  ("optimisation.md#undefined-behaviour", "On optimisation.md: Undefined "
                   "behaviour", False))]
        for place, expected in cases:
            with self.subTest(place):
                self.assertEqual(listed[place], expected)
        self.assertEqual(len(listed), sum(len(self.answers(p.name)) for p in
                                          (EDITIONS["fixture-students"] / "lesson").glob("*")))
        self.assertEqual(self.answers("experiments.html", "data-why"), ["yes", "no", "no"])

    def test_a_checked_block_is_named_in_the_page(self):
        text = (EDITIONS["fixture-students"] / "lesson" / "experiments.html").read_text()
        self.assertIn('<pre data-checked="output" data-name="b-first">', text)


class BuildTest(unittest.TestCase):

    def test_without_cmark_gfm_the_build_says_what_to_install_in_one_line(self):
        out = io.StringIO()
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.dict(os.environ, {"PATH": folder}), contextlib.redirect_stdout(out):
            with self.assertRaises(Fault) as raised:
                build_site.build_edition(TOP, Path(folder) / "s", False)
            status = build_site.main([str(Path(folder) / "s"), str(Path(folder) / "t")])
        self.assertEqual(raised.exception.problem.rule, build_site.NO_CMARK)
        self.assertEqual(status, 1)
        self.assertEqual(out.getvalue().count("\n"), 1)
        self.assertIn("cmark-gfm", out.getvalue())

    def test_a_folder_of_the_users_own_is_refused_and_left_as_it_is(self):
        with tempfile.TemporaryDirectory() as folder:
            mine = Path(folder) / "mine"
            mine.mkdir()
            (mine / "notes.txt").write_text("keep me")
            a_file = Path(folder) / "a-file"
            a_file.write_text("keep me too")
            for out in (mine, a_file):
                with self.subTest(out.name), contextlib.redirect_stdout(io.StringIO()) as said:
                    with self.assertRaises(Fault) as raised:
                        build_site.make_empty_folder(out)
                    self.assertEqual((raised.exception.problem.where,
                                      raised.exception.problem.rule),
                                     (str(out), build_site.NOT_OURS))
                    self.assertEqual(build_site.main([str(out), str(Path(folder) / "t")]), 1)
                    self.assertEqual(said.getvalue().count("\n"), 1)
            self.assertEqual((mine / "notes.txt").read_text(), "keep me")
            self.assertEqual(a_file.read_text(), "keep me too")

    def test_a_build_that_fails_leaves_the_last_edition_whole(self):
        with tempfile.TemporaryDirectory() as folder:
            broken = Path(folder) / "lesson-tree"
            shutil.copytree(FIXTURE, broken)
            out = Path(folder) / "s"
            build_site.build_edition(broken, out, False, stepthroughs=False)
            before = sorted(p.relative_to(out) for p in out.rglob("*"))
            with open(broken / "README.md", "a", encoding="utf-8") as readme:
                readme.write("\n```text\nnever closed\n")
            with self.assertRaises(Fault):
                build_site.build_edition(broken, out, False, stepthroughs=False)
            self.assertEqual(sorted(p.relative_to(out) for p in out.rglob("*")), before)
            self.assertEqual(sorted(p.name for p in Path(folder).iterdir()),
                             ["lesson-tree", "s"])

    def test_a_step_through_that_cannot_be_recorded_leaves_the_page_as_it_is(self):
        marker = "<!-- checked by ctest: one watch -->"
        fault = Fault(Problem("", build_site.STEPTHROUGH_FAILED))
        with mock.patch.object(build_site, "recorded_stepthrough", side_effect=fault), \
                contextlib.redirect_stderr(io.StringIO()) as said:
            text = build_site.with_stepthroughs(f"<p>Before.</p>\n{marker}\n",
                                                Page(Path("p.md")))
        self.assertEqual(text, f"<p>Before.</p>\n{marker}\n")
        self.assertEqual(said.getvalue().count("\n"), 1)

    def test_a_recorded_step_through_stands_in_place_of_its_marker(self):
        trace = json.loads(TRACE.read_text(encoding="utf-8"))
        text = "<p>Before.</p>\n<!-- checked by ctest: main watch -->\n<p>After.</p>\n"
        cases = [(True, 1, "main.cpp, step by step"), (False, 0, None)]
        for stepthroughs, calls, title in cases:
            with self.subTest(stepthroughs=stepthroughs), \
                    mock.patch.object(build_site, "recorded_stepthrough",
                                      return_value=trace) as recorder:
                built = build_site.with_stepthroughs(text, Page(Path("p.md")), stepthroughs)
                self.assertEqual(recorder.call_count, calls)
            if title is None:
                self.assertEqual(built, text)
                continue
            self.assertNotIn("<!-- checked by ctest", built)
            self.assertTrue(built.startswith("<p>Before.</p>\n<section class=\"stepthrough\""))
            self.assertTrue(built.endswith("</section>\n<p>After.</p>\n"))
            self.assertIn(f'aria-label="Step-through: {title}"', built)
            data = built.split('class="stepthrough-data">')[1].split("</script>")[0]
            self.assertEqual(json.loads(data), trace)

    def test_an_empty_folder_or_its_own_edition_is_emptied_and_built_in(self):
        with tempfile.TemporaryDirectory() as folder:
            empty, own, new = (Path(folder) / name for name in ("empty", "own", "new/deep"))
            empty.mkdir()
            own.mkdir()
            (own / build_site.OWN_MARKER).write_text("")
            (own / "old.html").write_text("from the last build")
            for out in (empty, own, new):
                with self.subTest(out.name):
                    build_site.make_empty_folder(out)
                    self.assertEqual([p.name for p in out.iterdir()], [build_site.OWN_MARKER])

    def test_cmark_gfms_elements_get_the_readers_tags_by_their_line(self):
        page = Page(Path("p.md"))
        text = ('<h1 data-sourcepos="1:1-1:5">T</h1>\n<details>\n<summary>S</summary>\n'
                '<pre data-sourcepos="6:1-8:3"><code>x</code></pre>\n</details>\n'
                '<details>\n<h2 data-sourcepos="12:1-12:6">U</h2>\n')
        text = build_site.by_line(text, page, {1: "<h1 id=t>", 12: "<h2 id=u>"},
                                  "h[1-6]", "a heading")
        text = build_site.by_line(text, page, {6: "<pre X>"}, "pre", "a code block")
        text = build_site.with_details_tags(text, page, {3: "<details A>", 10: "<details B>"})
        self.assertEqual(build_site.without_places(text),
                         "<h1 id=t>T</h1>\n<details A>\n<summary>S</summary>\n<pre X>"
                         "<code>x</code></pre>\n</details>\n<details B>\n<h2 id=u>U</h2>\n")

    def test_an_element_only_one_parser_finds_is_named_by_its_line(self):
        page = Page(Path("p.md"))
        text = ('<h1 data-sourcepos="1:1-1:5">T</h1>\n<details>\n'
                '<pre data-sourcepos="6:1-8:3"><code>x</code></pre>\n')
        cases = [("a heading cmark-gfm finds", "h[1-6]", {}, "p.md:1"),
                 ("a heading the reader finds", "h[1-6]", {1: "", 4: ""}, "p.md:4"),
                 ("a block the reader finds", "pre", {6: "", 9: ""}, "p.md:9"),
                 ("a <details> cmark-gfm finds", "details", {}, "p.md:1"),
                 ("a <details> the reader finds after", "details", {3: "", 7: ""}, "p.md:7"),
                 ("a <details> the reader finds before", "details", {1: ""}, "p.md:1")]
        for case, element, tags, where in cases:
            with self.subTest(case), self.assertRaises(Fault) as raised:
                if element == "details":
                    build_site.with_details_tags(text, page, tags)
                else:
                    build_site.by_line(text, page, tags, element, "an element")
            self.assertEqual((raised.exception.problem.where, raised.exception.problem.rule),
                             (where, build_site.READ_APART))

    def test_a_paragraph_or_item_that_links_to_a_page_left_out_goes_with_it(self):
        text = ('<p>Stay.</p>\n<p>See <a href="lesson/teachers.md">this</a>.</p>\n'
                '<ul>\n<li>Keep</li>\n<li><a href="teachers.md#x">Go</a></li>\n</ul>\n')
        self.assertEqual(build_site.without_links_to(text, ["lesson/teachers.md"]),
                         "<p>Stay.</p>\n<ul>\n<li>Keep</li>\n</ul>\n")

    def test_links_to_pages_lead_to_their_html(self):
        pages = {s: build_site.SitePage(s, s) for s in
                 ("README.md", "lesson/mistakes.md", "lesson/rules.md")}
        cases = [('href="../README.md#tests"', 'href="../index.html#tests"'),
                 ('href="mistakes.md#delete-twice"', 'href="mistakes.html#delete-twice"'),
                 ('href="#here"', 'href="#here"'),
                 ('href="https://example.com/x.md"', 'href="https://example.com/x.md"')]
        for link, expected in cases:
            with self.subTest(link):
                self.assertEqual(build_site.with_site_links(link, "lesson/rules.md", pages),
                                 expected)
        with self.assertRaises(Fault) as raised:
            build_site.with_site_links('href="gone.md"', "lesson/rules.md", pages)
        self.assertEqual((raised.exception.problem.where, raised.exception.problem.rule),
                         ("lesson/rules.md", build_site.LINK_NOWHERE))


if __name__ == "__main__":
    if shutil.which("cmark-gfm") is None:
        print("cmark-gfm is not installed (Debian: cmark-gfm): skipped")
        sys.exit(SKIPPED)
    unittest.main()
