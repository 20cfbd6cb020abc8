"""The step-through in a real browser: Debian's chromium, driven by
chromium-driver through python3-selenium, on fixture traces written by hand
(tests/traces/*.json) and one long trace made here. Without the browser the
suite exits with status 77, which ctest reports as skipped.

    python3 test_stepthrough.py              the tests
    python3 test_stepthrough.py --benchmark  how long one step takes to redraw
"""

import json
import os
import shutil
import statistics
import sys
import tempfile
import unittest
from pathlib import Path

DEBIAN_PYTHON = "/usr/bin/python3"
try:
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    if __name__ == "__main__" and os.path.exists(DEBIAN_PYTHON) and \
            os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, "-B"] + sys.argv)

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1]))
from test_site_browser import (SKIPPED, browser_paths, requested,  # noqa: E402
                               start_browser, webdriver)
from browser.stepthrough import standalone_page, stepthrough_html, trace_json  # noqa: E402

TRACES = HERE / "traces"
FIXTURES = ("swap", "kinds")
PAGES = {}


def read_trace(name):
    return json.loads((TRACES / f"{name}.json").read_text(encoding="utf-8"))


def long_trace(count=2000):
    """A loop that makes a node, prints a line and frees the node before
    last, stopped after `count` steps: a long run with a few boxes alive."""
    source = ["#include <iostream>", "struct Node { int val; Node* next; };",
              "void touch(Node* n) { n->val++; }", "int main() {",
              "    Node* old = nullptr;", "    for (int i = 0; ; i++) {",
              "        Node* n = new Node{i, old};", "        touch(n);",
              "        std::cout << \"made \" << i << std::endl;",
              "        delete old; old = n;", "    }", "}"]
    steps, stdout = [], ""
    for at in range(count):
        i, phase = divmod(at, 4)
        line = (7, 3, 9, 10)[phase]
        me, old = f"0x41{i:04x}0", f"0x41{i - 1:04x}0" if i else "0x0"
        heap = [{"address": f"0x41{k:04x}0", "type": "Node", "label": f"node {k}",
                 "state": "freed" if k < i - 1 or k == i - 1 and phase == 3 else "alive",
                 "fields": [{"name": "val", "type": "int", "kind": "value", "value": str(k)},
                            {"name": "next", "type": "Node *", "kind": "pointer",
                             "value": f"0x41{k - 1:04x}0" if k else "0x0",
                             "target": f"0x41{k - 1:04x}0" if k else None}]}
                for k in range(max(0, i - 2), i + 1)]
        frames = [{"function": "main", "line": line if phase != 1 else 8, "vars": [
            {"name": "old", "type": "Node *", "kind": "pointer", "value": old,
             "target": None if old == "0x0" else old},
            {"name": "i", "type": "int", "kind": "value", "value": str(i)},
            {"name": "n", "type": "Node *", "kind": "pointer", "value": me, "target": me}]}]
        if phase == 1:
            frames.append({"function": "touch", "line": 3, "vars": [
                {"name": "n", "type": "Node *", "kind": "pointer", "value": me, "target": me}]})
        if phase == 3:
            stdout += f"made {i}\n"
        steps.append({"line": line, "words": f"step {at + 1}", "state": f"node {i} is alive",
                      "event": "call" if phase == 1 else "line", "frames": frames,
                      "heap": heap, "stdout": stdout, "stderr": ""})
    return {"version": 1, "file": "loop.cpp", "source": source, "steps": steps,
            "end": {"status": None, "signal": None, "stopped": "step-limit"}}


def site_like_page(traces):
    """A page as the site has it: its own script and style fetched beside
    it, a static picture in the prose, and the step-throughs."""
    parts = "\n".join(stepthrough_html(trace, f"Run {i + 1}",
                                       fallback="<p class='picture'>A drawn picture</p>")
                      for i, trace in enumerate(traces))
    # The last stands in an answer hidden as the site hides one until it
    # is unlocked: drawn while it is not displayed.
    parts += f"<div class='folded' hidden>{stepthrough_html(traces[-1], 'Folded')}</div>"
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>A page</title><link rel="stylesheet" href="lesson.css">
<script src="lesson.js" defer></script></head>
<body><div class="layout"><nav class="contents" aria-label="Contents"><h2>Contents</h2>
<ol><li><a href="site.html" aria-current="page">A page</a></li></ol></nav>
<main id="page" data-page="lesson/a-page.md">
<h1>A page</h1><p>Before it, the page's own picture:</p>
<pre><code>Aptr ---> [ val 1 ]</code></pre>
{parts}
<p><label for="notes">Notes</label><textarea id="notes"></textarea></p>
</main></div></body></html>
"""


def setUpModule():
    folder = Path(tempfile.mkdtemp(prefix="stepthrough-"))
    PAGES["folder"] = folder
    PAGES["traces"] = {name: read_trace(name) for name in FIXTURES}
    PAGES["traces"]["long"] = long_trace()
    for name, trace in PAGES["traces"].items():
        (folder / f"{name}.html").write_text(standalone_page(trace, f"Watch {name} run"),
                                             encoding="utf-8")
    empty = dict(PAGES["traces"]["swap"], steps=[])
    (folder / "empty.html").write_text(standalone_page(empty, "No steps"), encoding="utf-8")
    (folder / "site.html").write_text(
        site_like_page([PAGES["traces"]["swap"], PAGES["traces"]["kinds"]]), encoding="utf-8")
    for asset in ("lesson.css", "lesson.js"):
        shutil.copy(HERE.parent / asset, folder / asset)
    PAGES["browser"] = start_browser()


def tearDownModule():
    PAGES["browser"].quit()
    shutil.rmtree(PAGES["folder"])


def address_key(text):
    return hex(int(text, 16)) if text else None


def expected_boxes(step):
    """Where each address of a step leads, worked out here from the trace
    alone: a CSS selector for the box an arrow holding it must end in."""
    boxes = {}

    def put(address, selector):
        if address and address_key(address) not in boxes:
            boxes[address_key(address)] = selector

    def fields_of(vars_, selector):
        for v in vars_ or []:
            put(v.get("address"), selector)
            fields_of(v.get("fields"), selector)

    for heap_object in step["heap"]:
        selector = f".st-heap-object[data-address='{heap_object['address']}']"
        put(heap_object["address"], selector)
        for element in heap_object.get("elements", []):
            put(element["address"], f".st-cell[data-address='{element['address']}']")
        fields_of(heap_object.get("fields"), selector)
    for frame in step["frames"]:
        for v in frame["vars"]:
            if v["kind"] in ("object", "array"):
                selector = f".st-object[data-address='{v['address']}']"
                put(v["address"], selector)
                for element in v.get("elements", []):
                    put(element.get("address"), f".st-cell[data-address='{element['address']}']")
                fields_of(v.get("fields"), selector)
    return boxes


def in_range(heap, address):
    """The heap object whose bytes hold `address`, when the trace gives sizes."""
    at = int(address, 16)
    for heap_object in heap:
        start = int(heap_object["address"], 16)
        if heap_object.get("size") and start <= at < start + heap_object["size"]:
            return f".st-heap-object[data-address='{heap_object['address']}']"
    return None


def pointers_of(step):
    """Every pointer, reference and smart pointer of a step, wherever it is."""
    found = []

    def walk(vars_):
        for v in vars_ or []:
            if v["kind"] in ("pointer", "reference", "smart") and v.get("target"):
                found.append(v)
            walk(v.get("fields"))
            walk(v.get("elements"))

    for frame in step["frames"]:
        walk(frame["vars"])
    for heap_object in step["heap"]:
        walk(heap_object.get("fields"))
        for element in heap_object.get("elements", []):
            walk(element.get("fields"))
    return found


def values_of(step):
    """Each value of a step by where it is: the frame (by its place and
    function) or the heap object (by its address), and the names down to it."""
    values = {}

    def text(v):
        pointing = v.get("kind") in ("pointer", "reference", "smart")
        return str(v.get("target") or v.get("value")) if pointing else str(v.get("value"))

    def walk(vars_, base):
        for v in vars_ or []:
            path = f"{base}/{v.get('name', '')}"
            values[path] = text(v)
            walk(v.get("fields"), path)
            for i, element in enumerate(v.get("elements") or []):
                values[f"{path}[{i}]"] = text(element)
                walk(element.get("fields"), f"{path}[{i}]")

    for i, frame in enumerate(step["frames"]):
        walk(frame["vars"], f"frame {i} {frame['function']}")
    for heap_object in step["heap"]:
        walk(heap_object.get("fields"), heap_object["address"])
        for i, element in enumerate(heap_object.get("elements") or []):
            walk(element.get("fields"), f"{heap_object['address']}[{i}]")
    return values


# What a step shows, read from the page: the marked line, the label, the
# frames, the heap's boxes and the output.
SHOWN_OF = """
function shownOf(view) {
const current = view.querySelectorAll('.st-line.st-current');
return {
  lines: [...current].map(l => Number(l.querySelector('.st-number').textContent)),
  count: view.querySelector('.st-count').textContent,
  words: view.querySelector('.st-said').textContent,
  frames: [...view.querySelectorAll('.st-frame > .st-box-head .st-label')].map(e => e.textContent),
  heap: [...view.querySelectorAll('.st-heap-object')].map(
    e => [e.getAttribute('data-address'), e.getAttribute('data-state')]),
  stdout: view.querySelector('.st-stdout .st-stream').innerText,
  stderr: view.querySelector('.st-stderr .st-stream').innerText,
  fresh: [...view.querySelectorAll('.st-stream .st-new')].map(e => e.innerText),
  changed: [...view.querySelectorAll('.st-value.st-changed')].map(e => e.textContent),
};
}
"""
SHOWN = SHOWN_OF + "return shownOf(document.querySelectorAll('.stepthrough')[arguments[0]]);"

# Each arrow's two ends in the page's coordinates, with the box that the
# selector for its target (in `selectors`) finds.
ARROWS_OF = """
function arrowsOf(view, selectors) {
const svg = view.querySelector('svg.st-arrows');
const matrix = svg.getScreenCTM();
return [...svg.querySelectorAll('path.st-arrow')].map(path => {
  const ends = [path.getPointAtLength(0), path.getPointAtLength(path.getTotalLength())]
    .map(p => new DOMPoint(p.x, p.y).matrixTransform(matrix));
  // The value the arrow leaves from: the address text of the row under its start.
  const [x, y] = [ends[0].x, ends[0].y];
  const under = [...view.querySelectorAll('.st-value')].filter(e => {
    const r = e.getBoundingClientRect();
    return r.left <= x && x <= r.right && r.top <= y && y <= r.bottom;
  }).map(e => e.querySelector('.st-address') ? e.querySelector('.st-address').textContent : '');
  const target = path.getAttribute('data-target');
  const box = selectors[target] ? view.querySelector(selectors[target]) : null;
  const r = box ? box.getBoundingClientRect() : null;
  return {target: target, from: under[0] || null, end: [ends[1].x, ends[1].y],
          box: r ? [r.left, r.top, r.right, r.bottom] : null};
});
}
"""
ARROWS = ARROWS_OF + \
    "return arrowsOf(document.querySelectorAll('.stepthrough')[arguments[0]], arguments[1]);"

# A press of a view's button, as a click of the mouse has it: the button
# scrolled into view, and the one thing under the middle of it. Says what
# stood in the way, if anything.
PRESS_IN = """
function press(view, label) {
  const button = [...view.querySelectorAll('button')].find(b => b.textContent.trim() === label);
  if (!button) {
    return label + ': no such button';
  }
  button.scrollIntoView({block: 'nearest', inline: 'nearest'});
  const r = button.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!r.width || !r.height || !hit || !button.contains(hit)) {
    return label + ': the button is out of sight or covered';
  }
  button.click();
  return null;
}
"""
PRESS = PRESS_IN + \
    "return press(document.querySelectorAll('.stepthrough')[arguments[0]], arguments[1]);"

# Moves through a view in one call: for each move, its button pressed (none
# for the first step as loaded), then what the step shows, and its arrows
# when selectors are given for them.
TOUR = PRESS_IN + SHOWN_OF + ARROWS_OF + """
const view = document.querySelectorAll('.stepthrough')[arguments[0]];
return arguments[1].map(move => ({pressed: move[0] ? press(view, move[0]) : null,
                                  shown: shownOf(view),
                                  arrows: move[1] ? arrowsOf(view, move[1]) : null}));
"""


def arrow_selectors(step):
    """For each address a pointer of the step holds, the selector for the
    box its arrow must end in, where the step draws one."""
    boxes = expected_boxes(step)
    selectors = {}
    for v in pointers_of(step):
        selector = boxes.get(address_key(v["target"])) or in_range(step["heap"], v["target"])
        if selector:
            selectors[v["target"]] = selector
    return selectors


class StepThroughCase(unittest.TestCase):

    def setUp(self):
        self.browser = PAGES["browser"]
        self.resize(1280, 900)

    def resize(self, width, height):
        """Sizes the window, unless it has that size already."""
        if PAGES.get("size") != (width, height):
            self.browser.set_window_size(width, height)
            PAGES["size"] = (width, height)

    def open(self, name):
        self.browser.get((PAGES["folder"] / f"{name}.html").as_uri())

    def assert_no_sideways_scroll(self, when=""):
        width, scrolled = self.browser.execute_script(
            "return [window.innerWidth, document.documentElement.scrollWidth]")
        self.assertLessEqual(scrolled, width, when)

    def press(self, label, index=0):
        """Presses a button of the view in one round trip (a click through
        the driver takes several, and a frame drawn for each)."""
        self.assertIsNone(self.browser.execute_script(PRESS, index, label))

    def tour(self, moves, index=0):
        """What the view shows after each move: (label or None, selectors
        for the arrows or None); see TOUR."""
        results = self.browser.execute_script(TOUR, index, [list(move) for move in moves])
        for result in results:
            self.assertIsNone(result["pressed"])
        return results

    def button(self, label, index=0):
        view = self.browser.find_elements(By.CSS_SELECTOR, ".stepthrough")[index]
        return view.find_element(By.XPATH, f".//button[normalize-space()='{label}']")

    def next_frame(self):
        """Waits until the browser has drawn a frame, and so run what the
        last change of size or media queued."""
        self.browser.execute_async_script(
            "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")

    def shown(self, index=0):
        return self.browser.execute_script(SHOWN, index)

    def assert_shows(self, trace, at, index=0, shown=None):
        step = trace["steps"][at]
        shown = self.shown(index) if shown is None else shown
        self.assertEqual(shown["lines"], [step["line"]])
        self.assertEqual(shown["count"], f"Step {at + 1} of {len(trace['steps'])}")
        self.assertEqual(shown["words"], step["words"])
        self.assertEqual(shown["frames"], [f["function"] for f in step["frames"]])
        self.assertEqual(shown["heap"], [[h["address"], h["state"]] for h in step["heap"]])
        fresh = []
        for stream in ("stdout", "stderr"):
            lines = step[stream].splitlines()
            ended = at == len(trace["steps"]) - 1 and not trace["end"]["stopped"]
            nothing = "(nothing)" if ended else "(nothing yet)"
            self.assertEqual(shown[stream].splitlines(), lines or [nothing])
            before = trace["steps"][at - 1][stream].splitlines() if at else []
            kept = next((i for i, pair in enumerate(zip(lines, before)) if pair[0] != pair[1]),
                        min(len(lines), len(before)))
            fresh += lines[kept:]
        self.assertEqual(shown["fresh"], fresh)
        now, before = values_of(step), values_of(trace["steps"][at - 1]) if at else {}
        changed = [now[k] for k in now if k in before and before[k] != now[k]]
        self.assertEqual(len(shown["changed"]), len(changed), shown["changed"])
        marked = list(shown["changed"])
        for value in changed:
            holding = [text for text in marked if value in text]
            self.assertTrue(holding, f"{value} is not marked as changed: {marked}")
            marked.remove(holding[0])

    def assert_arrows_lead_to_their_boxes(self, step, index=0, arrows=None):
        selectors = arrow_selectors(step)
        if arrows is None:
            arrows = self.browser.execute_script(ARROWS, index, selectors)
        self.assertEqual(sorted(a["target"] for a in arrows),
                         sorted(v["target"] for v in pointers_of(step) if v["target"] in selectors))
        for arrow in arrows:
            selector = selectors[arrow["target"]]
            self.assertIsNotNone(arrow["box"], selector)
            left, top, right, bottom = arrow["box"]
            x, y = arrow["end"]
            with self.subTest(target=arrow["target"]):
                self.assertEqual(arrow["from"], arrow["target"])
                self.assertTrue(left <= x <= right and top <= y <= bottom,
                                f"the arrow to {arrow['target']} ends at {x:.0f},{y:.0f}, "
                                f"outside {selector} at {left:.0f},{top:.0f}-"
                                f"{right:.0f},{bottom:.0f}")


class StepsTest(StepThroughCase):

    def test_next_and_back_move_the_marked_line_and_redraw_the_boxes(self):
        for name in FIXTURES:
            trace = PAGES["traces"][name]
            last = len(trace["steps"]) - 1
            # Each move, and the step it leads to: to the end and one past
            # it, back to the start, then the last and the first.
            moves = [(None, 0)] + [("Next", at) for at in range(1, last + 1)] + \
                [("Next", last)] + [("Back", at) for at in range(last - 1, -1, -1)] + \
                [("Last", last), ("First", 0)]
            self.open(name)
            results = self.tour([(label, None) for label, _ in moves])
            for number, ((label, at), result) in enumerate(zip(moves, results)):
                with self.subTest(name=name, move=number, label=label, step=at + 1):
                    self.assert_shows(trace, at, shown=result["shown"])

    def test_each_arrow_leads_to_the_box_of_the_address_it_holds(self):
        for name in FIXTURES:
            trace = PAGES["traces"][name]
            for width in (1280, 375):
                self.resize(width, 900)
                self.open(name)
                results = self.tour([(None if at == 0 else "Next", arrow_selectors(step))
                                     for at, step in enumerate(trace["steps"])])
                for at, (step, result) in enumerate(zip(trace["steps"], results)):
                    with self.subTest(name=name, width=width, step=at + 1):
                        self.assert_arrows_lead_to_their_boxes(step, arrows=result["arrows"])

    def test_the_arrows_follow_their_boxes_when_the_width_changes(self):
        trace = PAGES["traces"]["kinds"]
        self.open("kinds")
        self.resize(500, 900)
        self.next_frame()
        self.assert_arrows_lead_to_their_boxes(trace["steps"][0])

    def test_a_step_through_drawn_while_hidden_draws_its_arrows_once_shown(self):
        self.open("site")
        # Hidden, as the site hides an answer: no mouse could press it.
        self.browser.execute_script("arguments[0].click()", self.button("Last", 2))
        self.browser.execute_script("document.querySelector('.folded').hidden = false")
        self.next_frame()
        trace = PAGES["traces"]["kinds"]
        self.assert_shows(trace, len(trace["steps"]) - 1, 2)
        self.assert_arrows_lead_to_their_boxes(trace["steps"][-1], 2)

    def test_a_pointer_shows_the_address_it_holds_in_text(self):
        self.open("kinds")
        step = PAGES["traces"]["kinds"]["steps"][0]
        rows = self.browser.execute_script("""
            return Object.fromEntries([...document.querySelectorAll('.st-frame .st-var')]
              .map(r => [r.getAttribute('data-name'), r.querySelector('.st-value') ?
                         r.querySelector('.st-value').textContent : '']))""")
        cases = [(v["name"], v.get("target") or v["value"]) for v in step["frames"][0]["vars"]
                 if v["kind"] in ("pointer", "smart")]
        cases += [("name", json.loads(json.dumps(step["frames"][0]["vars"][-2]["value"])))]
        for name, text in cases:
            with self.subTest(name):
                self.assertIn(text, rows[name])

    def test_freed_and_leaked_objects_say_so_in_words(self):
        self.open("kinds")
        self.press("Last")
        badges = self.browser.execute_script("""
            return [...document.querySelectorAll('.st-heap-object')].map(e =>
              [e.getAttribute('data-state'), e.querySelector('.st-badge').textContent])""")
        words = {"alive": "alive", "freed": "freed", "leaked": "leaked",
                 "destroying": "being destroyed", "constructing": "being made",
                 "destroyed": "destroyed"}
        self.assertTrue({"freed", "leaked"} <= {state for state, _ in badges})
        for state, badge in badges:
            self.assertEqual(badge, words[state])

    def test_a_reference_is_written_as_another_name_on_its_object(self):
        self.open("kinds")
        aliases = self.browser.execute_script("""
            return [...document.querySelectorAll('.st-alias')].map(a =>
              [a.closest('[data-address]').getAttribute('data-address'), a.textContent])""")
        step = PAGES["traces"]["kinds"]["steps"][0]
        references = [(v["target"], v["name"]) for f in step["frames"] for v in f["vars"]
                      if v["kind"] == "reference"]
        self.assertTrue(references)
        for target, name in references:
            self.assertIn(name, [text.split(" ")[0] for address, text in aliases
                                 if address == target])

    def test_the_screen_reader_hears_each_step_in_words(self):
        self.open("swap")
        trace = PAGES["traces"]["swap"]
        live = self.browser.find_element(By.CSS_SELECTOR, "[aria-live]")
        self.button("Next").click()
        self.assertIn(trace["steps"][1]["words"], live.text)
        self.assertIn(trace["steps"][1]["state"], live.text)

    def test_the_end_of_a_run_is_told(self):
        # A stopped recording's end: LongRunTest.
        for name, shown in (("kinds", "SIGSEGV"), ("swap", "exit status 0")):
            with self.subTest(name):
                self.open(name)
                self.press("Last")
                self.assertIn(shown, self.browser.find_element(By.CSS_SELECTOR, ".st-view").text)

    def test_two_step_throughs_on_a_page_move_apart(self):
        self.open("site")
        traces = PAGES["traces"]
        self.button("Next", 1).click()
        self.assert_shows(traces["swap"], 0, 0)
        self.assert_shows(traces["kinds"], 1, 1)
        self.assert_arrows_lead_to_their_boxes(traces["kinds"]["steps"][1], 1)
        self.assertTrue(self.browser.find_element(By.CSS_SELECTOR, "main > pre").is_displayed())
        self.assertFalse(any(e.is_displayed() for e in self.browser.find_elements(
            By.CSS_SELECTOR, ".stepthrough-static")))


class LongRunTest(StepThroughCase):
    """The long run, loaded once (its page holds 2,000 steps): each test
    starts with a jump of its own."""

    @classmethod
    def setUpClass(cls):
        browser = PAGES["browser"]
        browser.set_window_size(1280, 900)
        PAGES["size"] = (1280, 900)
        browser.get_log("browser")
        browser.get_log("performance")
        browser.get((PAGES["folder"] / "long.html").as_uri())

    def test_a_jump_on_a_long_run_shows_its_step_and_its_output(self):
        trace = PAGES["traces"]["long"]
        last = len(trace["steps"]) - 1
        moves = (("Last", last), ("Back", last - 1), ("Back", last - 2), ("Next", last - 1),
                 ("First", 0), ("Next", 1), ("Last", last))
        results = self.tour([(label, arrow_selectors(trace["steps"][at]) if n == 6 else None)
                             for n, (label, at) in enumerate(moves)])
        for (label, at), result in zip(moves, results):
            with self.subTest(label=label, step=at + 1):
                self.assert_shows(trace, at, shown=result["shown"])
        self.assert_arrows_lead_to_their_boxes(trace["steps"][last], arrows=results[-1]["arrows"])

    def test_a_stopped_recording_is_told(self):
        self.press("Last")
        self.assertIn("stopped after", self.browser.find_element(By.CSS_SELECTOR, ".st-view").text)

    def test_at_375_pixels_it_does_not_scroll_sideways(self):
        self.resize(375, 800)
        for label in ("First", "Last"):
            self.press(label)
            self.assert_no_sideways_scroll(label)

    def test_it_logs_no_error_and_asks_for_nothing(self):
        # Since the page was loaded: every test of the class before this one.
        for _ in range(5):
            self.press("Next")
        self.press("Last")
        self.resize(375, 800)
        self.resize(1280, 900)
        errors = [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        self.assertLessEqual(set(requested(self.browser)),
                             {(PAGES["folder"] / "long.html").as_uri()})


class KeyboardTest(StepThroughCase):

    def test_the_arrow_keys_home_and_end_move_through_the_steps(self):
        trace = PAGES["traces"]["swap"]
        last = len(trace["steps"]) - 1
        self.open("swap")
        self.button("Next").click()
        focused = self.browser.switch_to.active_element
        for key, at in ((Keys.ARROW_RIGHT, 2), (Keys.ARROW_LEFT, 1), (Keys.END, last),
                        (Keys.ARROW_RIGHT, last), (Keys.HOME, 0), (Keys.ARROW_LEFT, 0)):
            with self.subTest(key=key):
                focused.send_keys(key)
                self.assert_shows(trace, at)

    def test_the_buttons_are_reached_with_tab_and_pressed_with_enter_and_space(self):
        trace = PAGES["traces"]["swap"]
        self.open("swap")
        self.button("Back").click()
        self.browser.switch_to.active_element.send_keys(Keys.TAB)
        focused = self.browser.switch_to.active_element
        self.assertEqual((focused.tag_name, focused.text), ("button", "Next"))
        self.assertNotEqual(self.browser.execute_script(
            "return getComputedStyle(document.activeElement).outlineStyle"), "none")
        focused.send_keys(Keys.ENTER)
        self.assert_shows(trace, 1)
        focused.send_keys(Keys.SPACE)
        self.assert_shows(trace, 2)

    def test_keys_typed_elsewhere_on_the_page_move_nothing(self):
        self.open("site")
        notes = self.browser.find_element(By.ID, "notes")
        notes.send_keys("a", Keys.ARROW_LEFT, Keys.END)
        self.assert_shows(PAGES["traces"]["swap"], 0, 0)
        self.assert_shows(PAGES["traces"]["kinds"], 0, 1)

    def test_every_control_has_a_name(self):
        self.open("site")
        unnamed = self.browser.execute_script("""
            return [...document.querySelectorAll('.st-view button, .st-view input')].filter(e =>
              !e.textContent.trim() && !e.getAttribute('aria-label')).length""")
        self.assertEqual(unnamed, 0)


class PageTest(StepThroughCase):

    def test_at_375_pixels_nothing_scrolls_sideways(self):
        # The long run's page: LongRunTest.
        for name in ("site",) + FIXTURES:
            with self.subTest(name):
                self.resize(375, 800)
                self.open(name)
                for label in ("First", "Last"):
                    self.press(label)
                    self.assert_no_sideways_scroll(label)

    def test_a_page_narrowed_to_375_pixels_does_not_scroll_sideways(self):
        for name in ("site",) + FIXTURES:
            with self.subTest(name):
                self.resize(1280, 800)
                self.open(name)
                self.press("Last")
                self.resize(375, 800)
                self.next_frame()
                self.assert_no_sideways_scroll()

    def test_no_page_logs_an_error_and_none_asks_for_anything(self):
        # The long run's page: LongRunTest.
        for name in ("site",) + FIXTURES:
            with self.subTest(name):
                self.browser.get_log("browser")
                self.browser.get_log("performance")
                self.open(name)
                for _ in range(5):
                    self.press("Next")
                self.press("Last")
                self.resize(375, 800)
                self.resize(1280, 900)
                errors = [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]
                self.assertEqual(errors, [])
                asked = requested(self.browser)
                mine = PAGES["folder"].as_uri() + "/"
                allowed = {mine + f"{name}.html"} if name != "site" else \
                    {mine + f for f in ("site.html", "lesson.css", "lesson.js")}
                self.assertLessEqual(set(asked), allowed)

    def test_print_shows_the_last_step(self):
        for name in ("swap", "site"):
            with self.subTest(name):
                trace = PAGES["traces"]["swap"]
                self.open(name)
                self.press("Next")
                self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
                try:
                    self.next_frame()
                    printed = self.shown()
                    controls = [e.is_displayed() for e in self.browser.find_elements(
                        By.CSS_SELECTOR, ".st-view button, .st-view input")]
                    self.assert_arrows_lead_to_their_boxes(trace["steps"][-1])
                finally:
                    self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
                    self.next_frame()
                self.assertEqual(printed["lines"], [trace["steps"][-1]["line"]])
                self.assertEqual(printed["words"], trace["steps"][-1]["words"])
                self.assertTrue(controls)
                self.assertFalse(any(controls))
                self.assertEqual(printed["count"], f"Step {len(trace['steps'])} of "
                                 f"{len(trace['steps'])}")
                self.assert_shows(trace, 1)

    def test_a_real_print_is_of_the_last_step_and_the_page_comes_back_after(self):
        trace = PAGES["traces"]["swap"]
        self.open("swap")
        self.button("Next").click()
        self.browser.execute_script("""
            window.printed = [];
            addEventListener('beforeprint', () => printed.push(
              document.querySelector('.st-count').textContent));""")
        self.browser.print_page()
        self.next_frame()
        self.assertEqual(self.browser.execute_script("return printed"),
                         [f"Step {len(trace['steps'])} of {len(trace['steps'])}"])
        self.assert_shows(trace, 1)

    def test_a_recording_without_steps_says_so_and_logs_no_error(self):
        self.browser.get_log("browser")
        self.open("empty")
        note = self.browser.find_element(By.CSS_SELECTOR, ".stepthrough-note")
        self.assertTrue(note.is_displayed())
        self.assertIn("no steps", note.text)
        self.assertFalse(self.browser.find_elements(By.CSS_SELECTOR, ".st-view"))
        self.assertEqual([e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"],
                         [])

    def test_the_trace_survives_its_text_holding_an_end_of_script(self):
        page = stepthrough_html(PAGES["traces"]["kinds"], "A <title>")
        self.assertNotIn("</script>", trace_json(PAGES["traces"]["kinds"]))
        self.assertEqual(page.count("</script>"), 1)
        self.assertIn("A &lt;title&gt;", page)
        self.open("kinds")
        source = self.browser.execute_script(
            "return [...document.querySelectorAll('.st-line .st-text')].map(e => e.textContent)")
        self.assertEqual(source, PAGES["traces"]["kinds"]["source"])


class WithoutJavaScriptTest(StepThroughCase):

    def test_the_note_is_shown_and_the_pictures_stay(self):
        # The page's scripts are off, as a browser set not to run them has
        # them (its <noscript> shown): in the one browser, which a second
        # would take seconds to start.
        browser = self.browser
        browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        try:
            for name in ("swap", "site"):
                with self.subTest(name):
                    self.open(name)
                    notes = browser.find_elements(
                        By.CSS_SELECTOR, "main > .stepthrough .stepthrough-note")
                    self.assertTrue(notes and all(n.is_displayed() for n in notes))
                    self.assertIn("needs JavaScript", notes[0].text)
                    self.assertFalse(browser.find_elements(By.CSS_SELECTOR, ".st-view"))
            pictures = browser.find_elements(By.CSS_SELECTOR, "main pre, .stepthrough-static")
            self.assertEqual(len(pictures), 3)
            self.assertTrue(all(p.is_displayed() for p in pictures))
        finally:
            browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})


def benchmark(rounds=400):
    """Milliseconds one step takes to redraw on the long trace: the click's
    handler, with the layout that placing the arrows forces."""
    setUpModule()
    browser = PAGES["browser"]
    try:
        for width in (1280, 375):
            browser.set_window_size(width, 900)
            browser.get((PAGES["folder"] / "long.html").as_uri())
            times = browser.execute_script("""
                const view = document.querySelector('.stepthrough');
                const named = label => [...view.querySelectorAll('button')]
                  .find(b => b.textContent === label);
                const [next, last, back] = ['Next', 'Last', 'Back'].map(named);
                last.click();
                const times = [];
                for (const button of [back, next]) {
                  for (let i = 0; i < arguments[0] / 2; i++) {
                    const t = performance.now();
                    button.click();
                    times.push(performance.now() - t);
                  }
                }
                return times;""", rounds)
            times.sort()
            print(f"{width} px, {len(PAGES['traces']['long']['steps'])} steps: one step redraws in "
                  f"{statistics.median(times):.2f} ms (median of {rounds}), "
                  f"95th percentile {times[int(0.95 * len(times))]:.2f} ms, "
                  f"slowest {times[-1]:.2f} ms")
    finally:
        tearDownModule()


if __name__ == "__main__":
    chromium, driver = browser_paths()
    if webdriver is None or not chromium or not driver:
        print("chromium, chromium-driver or python3-selenium is not installed: skipped")
        sys.exit(SKIPPED)
    try:
        if "--benchmark" in sys.argv:
            benchmark()
        else:
            unittest.main()
    except WebDriverException as error:
        print(f"the browser would not start: {error.msg}")
        sys.exit(1)
