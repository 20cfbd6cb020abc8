"""The students' and teachers' editions in a real browser: Debian's chromium,
driven by chromium-driver through python3-selenium. What the script does is
tested on the fixture lesson in fixtures/lesson-tree, whose pages hold one
case each (its README the step-through of a program of its own, recorded
under gdb), and the verdicts' rules in one go on the script's own functions;
the real lesson's pages, built without their step-throughs, only for what
holds of every page. Without them the suite
exits with status 77, which ctest reports as skipped; Debian's selenium is
for /usr/bin/python3, which the suite runs itself under when the Python
that started it has none.

    python3 test_site_browser.py
"""

import base64
import concurrent.futures
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

SKIPPED = 77
DEBIAN_PYTHON = "/usr/bin/python3"

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.common.print_page_options import PrintOptions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    if __name__ == "__main__" and os.path.exists(DEBIAN_PYTHON) and \
            os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, "-B"] + sys.argv)
    webdriver = None

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from browser import build as build_site  # noqa: E402

from lessonlib import TOP  # noqa: E402
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "lesson-tree"
SITE = {}
# What the fixture's first experiment prints: its answer, as the page has it.
DELETE_B_FIRST = ["The final value of A is 2", "The final value of B is 1",
                  "GOODBYE from the Number with val = 1", "GOODBYE from the Number with val = 2"]


# At a phone's width, with every answer opened: whether the page scrolls
# sideways, the notes beside code blocks (such as "<- what went wrong") that
# lie out of view, and the "->" of inline code broken across two lines.
NARROW_SCREEN = """
    document.querySelectorAll('details').forEach(d => { d.open = true; });
    document.querySelectorAll('.answer-body').forEach(b => { b.hidden = false; });
    var notes = [...document.querySelectorAll('pre .note')];
    var arrows = [...document.querySelectorAll('code .arrow')];
    return {
      width: window.innerWidth, scrolled: document.documentElement.scrollWidth,
      notes: notes.length, arrows: arrows.length,
      'notes out of view': notes.filter(n => n.getBoundingClientRect().right >
        n.closest('pre').getBoundingClientRect().right).map(n => n.textContent),
      'arrows broken': arrows.filter(a => a.getClientRects().length > 1)
        .map(a => a.parentNode.textContent)
    }"""


def browser_paths():
    """chromium and chromedriver, from CHROMIUM and CHROMEDRIVER or the PATH."""
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


def start_browser(javascript=True, width=1280, height=900):
    chromium, driver = browser_paths()
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={tempfile.mkdtemp(prefix='chromium-')}",
                 f"--window-size={width},{height}"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        # Chromium will not start as root with its sandbox on.
        options.add_argument("--no-sandbox")
    if not javascript:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    # The console's messages, and the network's events alone of DevTools'
    # (for the requests each page makes): the page's own events, logged by
    # default, would be recorded on every page for nothing.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    options.add_experimental_option("perfLoggingPrefs",
                                    {"enableNetwork": True, "enablePage": False})
    service = Service(executable_path=driver)
    return webdriver.Chrome(options=options, service=service)


def setUpModule():
    """Builds the four editions while the browser starts. The fixture's
    hold the step-through of its own small program, recorded under gdb as
    the builder records the lesson's: the recorder's trace drawn by the
    script on a page of the site. The real lesson's are built without
    theirs (recording them all is most of the time; the *_stepthroughs
    tests check what they record), for what holds of every page."""
    folder = Path(tempfile.mkdtemp(prefix="site-"))
    SITE["folder"] = folder
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        starting = pool.submit(start_browser)
        try:
            for top, prefix in ((TOP, ""), (FIXTURE, "fixture-")):
                for name, teachers in (("students", False), ("teachers", True)):
                    SITE[prefix + name] = folder / (prefix + name)
                    build_site.build_edition(top, SITE[prefix + name], teachers,
                                             stepthroughs=top == FIXTURE)
        except BaseException:
            # No tearDownModule follows a failed setUpModule.
            if starting.exception() is None:
                starting.result().quit()
            shutil.rmtree(folder)
            raise
        SITE["browser"] = starting.result()


def tearDownModule():
    SITE["browser"].quit()
    shutil.rmtree(SITE["folder"])


def requested(browser):
    """Every URL the browser asked for since the log was last read."""
    urls = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def drawn(pdf):
    """What a PDF's streams hold, unpacked: its pages' drawing and its fonts."""
    streams = []
    for match in re.finditer(rb"stream\r?\n(.*?)\r?\nendstream", pdf, re.S):
        try:
            streams.append(zlib.decompress(match.group(1)))
        except zlib.error:
            streams.append(match.group(1))
    return streams


def pages_of(edition):
    return sorted(SITE[edition].rglob("*.html"))


class BrowserCase(unittest.TestCase):

    def setUp(self):
        # The window keeps the size it was started with: no test changes
        # it (EveryPageTest narrows the page through DevTools, and puts it
        # back).
        self.browser = SITE["browser"]

    def open(self, name, edition="fixture-students", fresh=True):
        """Loads a page once; fresh, with nothing kept from earlier tests
        (every page of the site from disk shares one storage)."""
        if fresh and self.browser.current_url.startswith("file:"):
            self.browser.execute_script("window.localStorage.clear()")
        self.browser.get((SITE[edition] / name).as_uri())
        if fresh and self.browser.execute_script("return window.localStorage.length"):
            self.browser.execute_script("window.localStorage.clear()")
            self.browser.refresh()

    def script(self, code, *arguments):
        """Runs code given the script's functions as `lesson`."""
        return self.browser.execute_script("var lesson = window.swapDemoLesson;\n" + code,
                                           *arguments)

    def press(self, element):
        """Clicks a button in one round trip, as a mouse would: scrolled
        into view, and the one thing under the middle of it (a click through
        the driver takes several, and a frame drawn for each)."""
        self.assertIsNone(self.browser.execute_script("""
            var button = arguments[0];
            button.scrollIntoView({block: "nearest"});
            var r = button.getBoundingClientRect();
            var hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (!r.width || !r.height || !hit || !button.contains(hit)) {
              return "the button is out of sight or covered";
            }
            button.click();
            return null;""", element))

    def type_in(self, box, text):
        """Puts text in a box as typing it would, in one round trip (the
        keyboard's own test types)."""
        self.browser.execute_script("""
            arguments[0].value = arguments[1];
            arguments[0].dispatchEvent(new Event("input", {bubbles: true}));""", box, text)

    def questions(self):
        return self.browser.find_elements(By.CSS_SELECTOR, "details.answer")

    def form_of(self, number):
        return self.browser.find_element(
            By.XPATH, f"//details[@data-question='{number}']/preceding-sibling::form[1]")

    def predict(self, number, *values):
        """Types a prediction in the question's boxes, but the why, and
        checks it; in one round trip, as typing each key takes one (the
        keyboard's own test types)."""
        form = self.form_of(number)
        self.browser.execute_script("""
            var boxes = arguments[0].querySelectorAll("textarea:not([id$='-why']), input");
            arguments[1].forEach(function (value, i) {
              boxes[i].value = value;
              boxes[i].dispatchEvent(new Event("input", {bubbles: true}));
            });
            arguments[0].querySelector("button[type=submit]").click();""", form, list(values))
        return form

    def is_open(self, number):
        """Whether the question's answer is open and shown, in one round trip."""
        return self.browser.execute_script("""
            var details = document.querySelector("details[data-question='" + arguments[0] + "']");
            var body = details.querySelector(".answer-body");
            return details.open && body.offsetHeight > 0 &&
              getComputedStyle(body).visibility !== "hidden";""", str(number))

    def tally(self):
        return self.browser.execute_script(
            "return document.querySelector('.tally-text').innerText.trim()")


class HiddenAnswersTest(BrowserCase):

    def test_a_click_on_a_locked_answer_does_not_open_it(self):
        self.open("lesson/experiments.html")
        self.browser.find_element(By.CSS_SELECTOR, "details[data-question='1'] summary").click()
        self.assertFalse(self.is_open(1))
        self.assertIn("Check a prediction first", self.form_of(1).text)


class VerdictRulesTest(BrowserCase):
    """The rules of the verdicts, as tables run on the script's functions in
    one page load."""

    @classmethod
    def setUpClass(cls):
        SITE["browser"].get((SITE["fixture-students"] / "index.html").as_uri())

    def test_a_kind_is_right_when_it_names_the_reports_kind(self):
        use = "ERROR: AddressSanitizer: heap-use-after-free\nSUMMARY: AddressSanitizer: " \
            "heap-use-after-free main.cpp:20 in main"
        leak = "ERROR: LeakSanitizer: detected memory leaks\nSUMMARY: AddressSanitizer: " \
            "4 byte(s) leaked in 1 allocation(s)."
        twice = "ERROR: AddressSanitizer: attempting double-free on 0x602000000010 in thread " \
            "T0:\nSUMMARY: AddressSanitizer: double-free (/lib/libasan.so+0x1) in operator"
        bad = "ERROR: AddressSanitizer: attempting free on address which was not " \
            "malloc()-ed: 0x7ffd\nSUMMARY: AddressSanitizer: bad-free (/lib/libasan.so+0x1)"
        # What is accepted, as teachers.md says: every word of the kind but
        # "heap" and "memory", and no word of its own.
        cases = [(use, "heap-use-after-free", True), (use, "use after free", True),
                 (use, "Heap use after free.", True), (use, "double free", False),
                 (use, "after free", False), (use, "free", False),
                 (use, "AddressSanitizer: heap-use-after-free", True),
                 (use, "AddressSanitizer", False), (use, "LeakSanitizer", False),
                 (leak, "leak", True), (leak, "memory leaks", True), (leak, "memory", False),
                 (leak, "LeakSanitizer", True), (leak, "leak sanitizer", True),
                 (leak, "LeakSanitizer: detected memory leaks", True),
                 (twice, "double-free", True), (twice, "double free", True),
                 (twice, "free", False), (bad, "free", False),
                 (bad, "bad free", True), (bad, "bad-free", True),
                 (twice, "bad free", False), (bad, "double free", False),
                 ("", "none", True), ("", "Nothing.", True), ("", "leak", False),
                 (use, "none", False)]
        verdicts = self.script(
            "return arguments[0].map(c => lesson.kindIsRight(c[1], lesson.errorKinds(c[0])))",
            cases)
        for (report, said, right), verdict in zip(cases, verdicts):
            with self.subTest(said=said, report=report.split("\n")[0]):
                self.assertEqual(verdict, right)

    def test_the_kind_and_summary_are_read_from_the_report(self):
        cases = [("ERROR: AddressSanitizer: heap-use-after-free on address 0x6 at pc 0x5\n"
                  "SUMMARY: AddressSanitizer: heap-use-after-free main.cpp:20 in main",
                  {"error": "heap-use-after-free", "summary": "heap-use-after-free",
                   "checker": "AddressSanitizer"}),
                 ("==1==ERROR: AddressSanitizer: attempting double-free on 0x60 in thread T0:",
                  {"error": "attempting double-free", "summary": "",
                   "checker": "AddressSanitizer"}),
                 ("ERROR: LeakSanitizer: detected memory leaks",
                  {"error": "detected memory leaks", "summary": "", "checker": "LeakSanitizer"}),
                 ("", {"error": "", "summary": "", "checker": ""})]
        found = self.script("return arguments[0].map(c => lesson.errorKinds(c[0]))", cases)
        for (report, expected), kinds in zip(cases, found):
            with self.subTest(report[:40]):
                self.assertEqual(kinds, expected)

    def test_lines_are_compared_without_spaces_at_their_ends_or_blank_lines_after(self):
        cases = [("a  \nb\n\n\n", "a\nb", [True, True]),
                 ("a\r\nb", "a\nb", [True, True]),
                 ("a\nc", "a\nb", [True, False]),
                 ("a", "a\nb", [True, False]),
                 ("a\nb\nc", "a\nb", [True, True, False])]
        found = self.script(
            "return arguments[0].map(c => lesson.compareLines(c[0], c[1]).map(r => r.right))",
            cases)
        for (said, expected, rights), verdict in zip(cases, found):
            with self.subTest(said=said):
                self.assertEqual(verdict, rights)

    def test_a_line_left_out_or_added_is_one_wrong_row_not_every_line_after(self):
        # Each row: the prediction's line and the page's, None where one has none.
        cases = [("b\nc\nd", "a\nb\nc\nd", [[None, "a"], ["b", "b"], ["c", "c"], ["d", "d"]]),
                 ("a\nx\nb\nc", "a\nb\nc", [["a", "a"], ["x", None], ["b", "b"], ["c", "c"]]),
                 ("a\nX\nc", "a\nY\nc", [["a", "a"], ["X", "Y"], ["c", "c"]]),
                 ("a\nX\nZ", "a\nY", [["a", "a"], ["X", "Y"], ["Z", None]])]
        found = self.script("return arguments[0].map(c => lesson.compareLines(c[0], c[1])"
                            ".map(r => [r.mine, r.theirs]))", cases)
        for (said, expected, rows), verdict in zip(cases, found):
            with self.subTest(said=said):
                self.assertEqual(verdict, rows)

    def test_two_lines_that_differ_only_in_spaces_are_said_to(self):
        cases = [("  two", "two", "start"), ("two", " two", "start"), ("a  b", "a b", "between"),
                 ("two", "three", ""), ("two", None, ""), ("two", "two", "between")]
        found = self.script("return arguments[0].map(c => lesson.spacesDiffer(c[0], c[1]))",
                            cases)
        for (mine, theirs, said), text in zip(cases, found):
            with self.subTest(mine=mine, theirs=theirs):
                if said:
                    self.assertIn(said, text)
                else:
                    self.assertEqual(text, "")

    def test_what_storage_gives_back_is_kept_only_in_the_scripts_own_shape(self):
        cases = [([1, 2, 3], None), ({"values": "abc"}, None), ("text", None), (None, None),
                 (7, None), ({"state": "right"}, None),
                 ({"values": ["a", 3], "state": "odd"}, {"values": ["a", ""], "state": None}),
                 ({"values": ["a"], "state": "right"}, {"values": ["a"], "state": "right"})]
        found = self.script("return arguments[0].map(c => lesson.keptRecord(c[0]))", cases)
        for (value, expected), kept in zip(cases, found):
            with self.subTest(value=value):
                self.assertEqual(kept, expected)


class PredictionTest(BrowserCase):

    def test_a_right_prediction_marks_every_line_right_and_opens_the_answer(self):
        self.open("lesson/experiments.html")
        form = self.predict(1, "\n".join(line + "  " for line in DELETE_B_FIRST) + "\n")
        lines = form.find_elements(By.CSS_SELECTOR, ".lines li")
        self.assertEqual([li.get_attribute("class") for li in lines], ["right"] * 4)
        self.assertTrue(all("\u2713 right" in li.text for li in lines))
        self.assertTrue(self.is_open(1))
        self.assertFalse(self.is_open(2))
        self.assertEqual(self.tally(), "1 of 3 predicted right, 0 not predicted.")

    def test_a_wrong_prediction_marks_the_first_wrong_line_and_only_the_wrong_lines(self):
        self.open("lesson/experiments.html")
        wrong = DELETE_B_FIRST[:2] + [DELETE_B_FIRST[3], DELETE_B_FIRST[2]]
        form = self.predict(1, "\n".join(wrong))
        lines = form.find_elements(By.CSS_SELECTOR, ".lines li")
        # The two last lines swapped: the lines in common stay matched, and
        # the line put too early is wrong where it stands and where it is missing.
        self.assertEqual([li.get_attribute("class") for li in lines],
                         ["right", "right", "wrong first", "right", "wrong"])
        self.assertIn("\u2717 wrong, the first", lines[2].text)
        self.assertIn(f"yours: {DELETE_B_FIRST[3]}", lines[2].text)
        self.assertIn("the page's: (no line)", lines[2].text)
        self.assertIn(f"the page's: {DELETE_B_FIRST[3]}", lines[4].text)
        self.assertIn("2 lines of 5 differ; the first is line 3", form.text)
        self.assertTrue(self.is_open(1))
        # A missing line is wrong, and the counts are given.
        form = self.predict(2, "The final value of A is 2\nan extra line")
        self.assertIn("Your prediction has 2 lines; the page's has 1 line.", form.text)
        self.assertEqual(self.tally(), "0 of 3 predicted right, 0 not predicted.")

    def test_an_empty_prediction_is_not_checked_and_opens_nothing(self):
        self.open("lesson/experiments.html")
        form = self.predict(1, "  ")
        self.assertFalse(self.is_open(1))
        self.assertIn("Type your prediction first", form.text)
        self.assertEqual(self.tally(), "0 of 3 predicted right, 0 not predicted.")

    def test_a_prediction_once_checked_is_kept_as_it_was_made(self):
        self.open("lesson/experiments.html")
        form = self.predict(1, "a wrong line")
        box = form.find_element(By.CSS_SELECTOR, "textarea")
        self.assertTrue(box.get_property("readOnly"))
        self.assertFalse(form.find_element(By.CSS_SELECTOR, "button[type=submit]").is_displayed())

    def test_an_answer_that_shows_code_is_unlocked_but_left_shut(self):
        self.open("lesson/exercises.html")
        question = next(d.get_attribute("data-question") for d in self.questions()
                        if d.get_attribute("data-code") == "yes")
        self.predict(question, "anything")
        details = self.browser.find_element(
            By.CSS_SELECTOR, f"details[data-question='{question}']")
        self.assertFalse(details.get_property("open"))
        self.assertIn("unlocked", details.find_element(By.CSS_SELECTOR, "summary").text)
        details.find_element(By.CSS_SELECTOR, "summary").click()
        self.assertTrue(self.is_open(question))

    def test_a_report_is_predicted_by_the_kind_of_error_and_the_verdict_names_it(self):
        self.open("lesson/mistakes.html")
        cases = [(1, "use after free", "\u2713 Right", "names heap-use-after-free"),
                 (3, "double free", "\u2713 Right", "names attempting double-free"),
                 (4, "double free", "\u2717 Wrong", "names attempting free on address"),
                 (5, "none", "\u2713 Right", "the checker reports nothing."),
                 (2, "double free", "\u2717 Wrong", "names detected memory leaks")]
        for question, kind, verdict, named in cases:
            with self.subTest(question=question, kind=kind):
                form = self.predict(question, "The final value of A is 2", kind)
                part = form.find_elements(By.CSS_SELECTOR, ".verdict-part")[-1].text
                self.assertIn(verdict + ": you named \u201c" + kind + "\u201d", part)
                self.assertIn(named, part)

    def test_nothing_on_standard_error_is_predicted_by_leaving_its_box_empty(self):
        self.open("lesson/output.html")
        # Its label is the same on every such box, and names no answer.
        labels = {label.text for label in self.browser.find_elements(
            By.CSS_SELECTOR, "label[for$='-errors']")}
        self.assertEqual(len(labels), 1)
        self.assertNotIn("nothing", labels.pop().lower())
        form = self.predict(2, "exit status: 141", "")
        parts = form.find_elements(By.CSS_SELECTOR, ".verdict-part")
        self.assertEqual(len(parts), 2)
        self.assertIn("\u2713 Right: what it prints on standard error", parts[1].text)
        self.assertNotIn("leave", parts[1].text)
        self.assertIn("1 of 2 predicted right", self.tally())

    def test_a_line_that_differs_only_in_its_leading_spaces_shows_them(self):
        self.open("lesson/experiments.html")
        form = self.predict(3, "two spaces first\nno space")
        first = form.find_elements(By.CSS_SELECTOR, ".lines li")[0]
        self.assertEqual(first.get_attribute("class"), "wrong first")
        self.assertIn("yours has 0 spaces, the page's 2 spaces", first.text)
        theirs = first.find_element(By.CSS_SELECTOR, ".theirs code")
        self.assertEqual(self.browser.execute_script(
            "return getComputedStyle(arguments[0]).whiteSpace", theirs), "pre-wrap")

    def test_a_prose_prediction_stays_beside_its_answer_for_the_learner_to_judge(self):
        self.open("lesson/optimisation.html")
        # A page of prose answers alone has no count of checked ones.
        self.assertEqual(self.tally(), "0 of 1 answers in words opened, for you to judge.")
        form = self.form_of(1)
        box = form.find_element(By.CSS_SELECTOR, "textarea")
        self.type_in(box, "Some other number, a new one each run.")
        self.press(form.find_element(By.CSS_SELECTOR, "button.show"))
        self.assertTrue(self.is_open(1))
        self.assertEqual(box.get_property("value"), "Some other number, a new one each run.")
        self.assertIn("judge it against the answer yourself", form.text)
        self.assertEqual(self.tally(), "1 of 1 answers in words opened, for you to judge.")

    def test_showing_without_predicting_counts_as_not_predicted(self):
        self.open("lesson/experiments.html")
        self.press(self.form_of(2).find_element(By.CSS_SELECTOR, "button.show"))
        self.assertTrue(self.is_open(2))
        self.assertEqual(self.tally(), "0 of 3 predicted right, 1 not predicted.")

    def test_a_reload_keeps_the_prediction_and_its_verdict(self):
        self.open("lesson/experiments.html")
        self.predict(1, "\n".join(DELETE_B_FIRST))
        self.press(self.form_of(2).find_element(By.CSS_SELECTOR, "button.show"))
        self.browser.refresh()
        self.assertEqual(self.form_of(1).find_element(By.CSS_SELECTOR, "textarea")
                         .get_property("value"), "\n".join(DELETE_B_FIRST))
        self.assertEqual(len(self.form_of(1).find_elements(By.CSS_SELECTOR, ".lines li.right")), 4)
        self.assertTrue(self.is_open(1) and self.is_open(2))
        self.assertFalse(self.is_open(3))
        self.assertEqual(self.tally(), "1 of 3 predicted right, 1 not predicted.")

    def test_a_kept_prediction_of_the_wrong_shape_or_size_is_left_or_cut(self):
        self.open("lesson/experiments.html")
        key = "swap-demo:lesson/experiments.md:"
        self.browser.execute_script(
            "localStorage.setItem(arguments[0] + '1', '[1,2,3]');"
            "localStorage.setItem(arguments[0] + '2', '{\"values\":\"abc\"}');"
            "localStorage.setItem(arguments[0] + '3', JSON.stringify("
            "{values: ['x\\n'.repeat(100000)], state: 'wrong'}));", key)
        self.browser.refresh()
        self.assertEqual(self.browser.get_log("browser"), [])
        self.assertFalse(self.is_open(1) or self.is_open(2))
        self.assertTrue(self.is_open(3))
        kept = self.form_of(3).find_element(By.CSS_SELECTOR, "textarea").get_property("value")
        self.assertLess(len(kept), 10000)
        # What is kept on the page is sound again: a prediction is checked as ever.
        self.predict(1, "\n".join(DELETE_B_FIRST))
        self.assertEqual(self.tally(), "1 of 3 predicted right, 0 not predicted.")

    def test_the_clear_button_forgets_the_pages_predictions_once_confirmed(self):
        self.open("lesson/experiments.html")
        self.predict(1, "\n".join(DELETE_B_FIRST))
        self.browser.find_element(By.CSS_SELECTOR, ".tally button").click()
        self.browser.switch_to.alert.dismiss()
        self.assertTrue(self.is_open(1))
        self.browser.find_element(By.CSS_SELECTOR, ".tally button").click()
        self.browser.switch_to.alert.accept()
        WebDriverWait(self.browser, 10, poll_frequency=0.02).until(
            lambda browser: not self.form_of(1).find_element(
                By.CSS_SELECTOR, "textarea").get_property("value"))
        self.assertFalse(self.is_open(1))
        self.assertEqual(self.tally(), "0 of 3 predicted right, 0 not predicted.")


class SavingTest(BrowserCase):
    """Save my answers: one answers.md of every page's predictions."""

    def answers_page(self):
        self.open("answers.html", fresh=False)
        return self.browser.find_element(By.CSS_SELECTOR, ".answers-preview") \
            .get_property("textContent")

    def test_the_file_holds_each_question_answered_in_the_hand_in_format(self):
        self.open("lesson/experiments.html")
        form = self.form_of(1)
        why = form.find_element(By.CSS_SELECTOR, "textarea[id$='-why']")
        self.type_in(why, "B is deleted first.")
        self.predict(1, "\n".join(DELETE_B_FIRST))
        self.press(self.form_of(2).find_element(By.CSS_SELECTOR, "button.show"))
        self.open("lesson/mistakes.html", fresh=False)
        self.predict(2, "The final value of A is 2", "LeakSanitizer")
        self.open("lesson/optimisation.html", fresh=False)
        self.type_in(self.form_of(1).find_element(By.CSS_SELECTOR, "textarea"), "A new number.")
        text = self.answers_page()
        groups = text.split("\n\n## ")
        self.assertEqual(groups[0].split("\n")[0], "# My answers")
        self.assertRegex(groups[0], r"Saved from the students' edition on "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d\. This file is your word")
        expected = [
            "Experiment: Delete B first\n\n"
            "Question: experiments.md#delete-b-first\nFirst check: right\n"
            "Standard output, as predicted:\n\n"
            + "".join(f"    {line}\n" for line in DELETE_B_FIRST) +
            "\nWhy:\n\n    B is deleted first.\n\n"
            # An answer opened without predicting has no prediction to give.
            "Question: experiments.md#delete-b-first/2\nFirst check: shown without "
            "predicting",
            "Mistake: Forget a delete\n\n"
            "Question: mistakes.md#forget-a-delete\nFirst check: right\n"
            "Standard output, as predicted:\n\n    The final value of A is 2\n\n"
            "Standard error, as predicted: LeakSanitizer",
            "On optimisation.md: Undefined behaviour\n\n"
            "Question: optimisation.md#undefined-behaviour\nFirst check: not checked\n"
            "Why:\n\n    A new number.\n"]
        self.assertEqual(groups[1:], expected)

    def test_the_button_saves_answers_md_as_a_download_from_disk(self):
        with tempfile.TemporaryDirectory() as folder:
            self.browser.execute_cdp_cmd("Browser.setDownloadBehavior",
                                         {"behavior": "allow", "downloadPath": folder})
            self.open("lesson/output.html")
            self.predict(2, "exit status: 141", "")
            preview = self.answers_page()
            # The page's own button; every page's, in its contents, is the same.
            self.browser.find_element(By.CSS_SELECTOR, ".save-here .save-answers").click()
            saved = Path(folder) / "answers.md"
            WebDriverWait(self.browser, 10, poll_frequency=0.02).until(
                lambda _: saved.is_file())
            self.assertEqual(saved.read_bytes().decode("utf-8"), preview)
            self.assertIn("Standard error, as predicted: none", preview)
            self.assertIn("Saved answers.md, with 1 question",
                          self.browser.find_element(By.CSS_SELECTOR, ".save-here").text)

    def test_a_why_alone_is_no_prediction_to_check(self):
        self.open("lesson/experiments.html")
        self.assertEqual([bool(self.form_of(n).find_elements(
            By.CSS_SELECTOR, "textarea[id$='-why']")) for n in (1, 2)], [True, False])
        form = self.form_of(1)
        self.type_in(form.find_element(By.CSS_SELECTOR, "textarea[id$='-why']"), "Because.")
        self.press(form.find_element(By.CSS_SELECTOR, "button[type=submit]"))
        self.assertIn("Type your prediction first", form.text)
        self.assertFalse(self.is_open(1))


class KeyboardAndLabelsTest(BrowserCase):

    def test_a_prediction_is_made_and_checked_from_the_keyboard_alone(self):
        self.open("lesson/experiments.html")
        box = self.form_of(1).find_element(By.CSS_SELECTOR, "textarea")
        box.click()
        active = self.browser.switch_to.active_element
        active.send_keys("\n".join(DELETE_B_FIRST))
        active.send_keys(Keys.TAB)
        self.browser.switch_to.active_element.send_keys("B is deleted first.", Keys.TAB)
        self.assertEqual(self.browser.switch_to.active_element.text, "Check my prediction")
        self.browser.switch_to.active_element.send_keys(Keys.ENTER)
        self.assertTrue(self.is_open(1))
        self.assertIn("1 of 3 predicted right", self.tally())

    # Every box and button has a name a screen reader reads: EveryPageTest,
    # on every page.

    def test_the_focus_is_visible(self):
        self.open("lesson/experiments.html")
        box = self.form_of(1).find_element(By.CSS_SELECTOR, "textarea")
        box.click()
        style = self.browser.execute_script(
            "return getComputedStyle(document.activeElement).outlineStyle")
        self.assertNotEqual(style, "none")


class WithoutJavaScriptTest(BrowserCase):

    def test_the_answers_stay_folded_in_details_and_open_as_on_github(self):
        # The page's scripts are off, as a browser set not to run them has
        # them: in the one browser, which a second would take seconds to start.
        self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        try:
            self.open("lesson/experiments.html", fresh=False)
            answers = self.questions()
            self.assertEqual(len(answers), 3)
            self.assertFalse(self.browser.find_elements(By.CSS_SELECTOR, "form.prediction"))
            self.assertFalse(answers[0].get_property("open"))
            answers[0].find_element(By.CSS_SELECTOR, "summary").click()
            self.assertTrue(answers[0].get_property("open"))
            self.assertIn("GOODBYE from the Number with val = 1", answers[0].text)
        finally:
            self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled",
                                         {"value": False})


class EveryPageTest(BrowserCase):
    """What every page of both editions does, each page loaded once at a
    phone's width, with nothing kept from earlier predictions: what it
    shows as loaded, then with every answer opened."""

    @classmethod
    def setUpClass(cls):
        browser = SITE["browser"]
        browser.get((SITE["students"] / "index.html").as_uri())
        browser.execute_script("window.localStorage.clear()")
        browser.get_log("browser")
        cls.seen = {}
        # A phone's width, as the window's size (faster to set than it),
        # for every page: what the pages show at any width is read there too.
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 375, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        try:
            for edition in ("students", "teachers", "fixture-students"):
                for path in pages_of(edition):
                    cls.seen[edition, path] = cls.see(browser, path)
        finally:
            browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    @staticmethod
    def see(browser, path):
        browser.get_log("performance")
        browser.get(path.as_uri())
        seen = browser.execute_script("""
                    var controls = [...document.querySelectorAll('textarea, input, button')];
                    var seen = {
                      controls: controls.length,
                      unnamed: controls.filter(e =>
                        !(e.labels && e.labels.length && e.labels[0].textContent.trim()) &&
                        !e.textContent.trim() && !e.getAttribute('aria-label'))
                        .map(e => e.outerHTML.slice(0, 80)),
                      ids: [...document.querySelectorAll('[id]')].map(e => e.id),
                      links: [...document.querySelectorAll('a[href]')].map(a => a.href),
                      save: !!document.querySelector('.save-bar:not([hidden]) .save-answers'),
                      stepthroughs: [...document.querySelectorAll('.stepthrough')].map(s =>
                        !!s.querySelector('.st-view') && s.querySelector('.st-view')
                          .getBoundingClientRect().height > 0),
                      answers: [...document.querySelectorAll('details.answer')].map(d =>
                        ({open: d.open, hidden: d.querySelector('.answer-body').hidden,
                          shown: d.querySelector('.answer-body').offsetHeight > 0})),
                      width: window.innerWidth,
                      scrolled: document.documentElement.scrollWidth
                    };
                    seen.narrow = (function () {""" + NARROW_SCREEN + """}());
                    return seen;""")
        seen["requests"] = requested(browser)
        seen["errors"] = [entry for entry in browser.get_log("browser")
                          if entry["level"] == "SEVERE"]
        return seen

    def each_page(self):
        for (edition, path), seen in self.seen.items():
            with self.subTest(edition=edition, page=path.name):
                yield edition, path, seen

    def test_every_answer_is_hidden_until_its_prediction_is_checked_or_shown(self):
        answers = 0
        for edition, path, seen in self.each_page():
            for answer in seen["answers"]:
                answers += 1
                self.assertEqual(answer, {"open": False, "hidden": True, "shown": False})
        self.assertTrue(answers)

    def test_every_link_and_anchor_in_both_editions_leads_somewhere(self):
        ids = {path.as_uri(): set(seen["ids"]) for (_, path), seen in self.seen.items()}
        for edition, path, seen in self.each_page():
            for link in seen["links"]:
                target, _, anchor = link.partition("#")
                self.assertIn(target, ids, f"{link}: no such page")
                if anchor:
                    self.assertIn(anchor, ids[target], f"{link}: no such anchor")

    def test_no_page_asks_for_anything_beyond_its_own_folder(self):
        for edition, path, seen in self.each_page():
            root = SITE[edition].as_uri() + "/"
            self.assertIn(root + "lesson.js", seen["requests"])
            self.assertEqual([url for url in seen["requests"] if not url.startswith(root)], [])

    def test_no_page_logs_an_error_to_the_console(self):
        for edition, path, seen in self.each_page():
            self.assertEqual(seen["errors"], [])

    def test_at_375_pixels_no_page_scrolls_sideways(self):
        for edition, path, seen in self.each_page():
            self.assertLessEqual(seen["width"], 400)
            self.assertLessEqual(seen["scrolled"], seen["width"])

    @unittest.skipIf(shutil.which("gdb") is None, "gdb, which records step-throughs, is not "
                     "installed")
    def test_the_fixtures_recorded_step_through_is_drawn_in_its_page(self):
        # Drawn on its page, the checks above hold it too: no error, no
        # request, nothing out of view at 375 pixels.
        drawn = {path.name: seen["stepthroughs"] for (edition, path), seen in self.seen.items()
                 if edition == "fixture-students" and seen["stepthroughs"]}
        self.assertEqual(drawn, {"index.html": [True]})

    def test_every_box_and_button_has_a_name_a_screen_reader_reads(self):
        controls = 0
        for edition, path, seen in self.each_page():
            self.assertEqual(seen["unnamed"], [])
            controls += seen["controls"]
        self.assertTrue(controls)

    def test_every_page_of_the_students_edition_and_none_of_the_teachers_can_save(self):
        for edition, path, seen in self.each_page():
            self.assertEqual(seen["save"], "teachers" not in edition)

    def test_at_375_pixels_with_every_answer_open_nothing_is_out_of_view(self):
        notes = arrows = 0
        for edition, path, seen in self.each_page():
            narrow = seen["narrow"]
            self.assertLessEqual(narrow["scrolled"], narrow["width"])
            self.assertEqual(narrow["notes out of view"], [])
            self.assertEqual(narrow["arrows broken"], [])
            notes += narrow["notes"]
            arrows += narrow["arrows"]
        # The fixture lesson holds both, so that neither check runs on nothing.
        self.assertTrue(notes and arrows)


class ExitCheckPrintTest(BrowserCase):
    """The exit check's sheets on paper, from one load of its page: printing
    changes nothing on it."""

    @classmethod
    def setUpClass(cls):
        SITE["browser"].get((SITE["students"] / "lesson" / "exit-check.html").as_uri())

    def test_the_exit_check_prints_each_sheet_on_a_page_of_its_own(self):
        sheets = len(self.browser.find_elements(By.CSS_SELECTOR, "main > h2"))
        self.assertTrue(sheets)
        # Each sheet fits its page, and on paper tall enough for them all,
        # each still starts a page of its own.
        for name, width, height in (("A4", 21.0, 29.7), ("Letter", 21.59, 27.94),
                                    ("tall", 21.0, 29.7 * sheets)):
            with self.subTest(name):
                options = PrintOptions()
                options.page_width, options.page_height = width, height
                pdf = base64.b64decode(self.browser.print_page(options))
                self.assertEqual(len(re.findall(rb"/Type\s*/Page\b(?!s)", pdf)), sheets)

    def test_the_exit_check_prints_no_header_or_footer_even_when_one_is_asked_for(self):
        plain, asked = (base64.b64decode(self.browser.execute_cdp_cmd(
            "Page.printToPDF", {"displayHeaderFooter": wanted})["data"])
            for wanted in (False, True))
        self.assertEqual(drawn(asked), drawn(plain))

    def test_the_exit_check_prints_without_the_sites_navigation_or_the_lead_in(self):
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        try:
            shown = [e.is_displayed() for e in self.browser.find_elements(
                By.CSS_SELECTOR, "nav, .page-links, .edition, .skip, main > :not(h2, h2 ~ *)")]
        finally:
            self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
        self.assertTrue(shown)
        self.assertFalse(any(shown))


if __name__ == "__main__":
    chromium, driver = browser_paths()
    if webdriver is None or not chromium or not driver:
        print("chromium, chromium-driver or python3-selenium is not installed: skipped")
        sys.exit(SKIPPED)
    try:
        unittest.main()
    except WebDriverException as error:
        print(f"the browser would not start: {error.msg}")
        sys.exit(1)
