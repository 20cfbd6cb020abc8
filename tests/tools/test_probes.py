"""The answer check's probes: each catches its fault in a learner's own class
or function, which prints what the model answer prints, and passes right
answers written unlike the model answer."""

import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from unittest import mock

from lessonlib import answer, probes
from support import ANSWERS, COMPILER, TOP

MAIN = TOP / "main.cpp"

# Each made-up attempt: the exercise, the file in tests/answers, the verdict
# and the rules of the probes that failed.
ATTEMPTS = [
    ("copy-made", "copy-made-right.cpp", answer.YES, []),
    ("copy-made", "copy-made-printed-in-swap.cpp", answer.NOT_YET, [probes.COPY_LINE]),
    ("free-swap", "free-swap-right.cpp", answer.YES, []),
    ("free-swap", "free-swap-other-name.cpp", answer.YES, []),
    ("free-swap", "free-swap-std-swap.cpp", answer.NOT_YET, [probes.FREE_CALLED]),
    ("free-swap", "free-swap-member-kept.cpp", answer.NOT_YET, [probes.FREE_CALLED]),
    ("free-swap", "free-swap-hard-coded.cpp", answer.NOT_YET, [probes.FREE_EXCHANGES]),
    ("box-mended", "box-mended-right.cpp", answer.YES, []),
    ("box-mended", "box-mended-self-breaks.cpp", answer.NOT_YET, [probes.BOX_SELF]),
    ("row", "row-right.cpp", answer.YES, []),
    ("row", "row-deletes-swapped.cpp", answer.NOT_YET, [probes.ROW_ARRAY]),
]


class AttemptTest(unittest.TestCase):
    """The answer check on each attempt, several at once: the verdict, and
    which probes' rules it broke."""

    @classmethod
    def setUpClass(cls):
        found, lock = {}, threading.Lock()
        real = probes.probe

        def recording(name, program, compiler, deadline, where=""):
            problems = real(name, program, compiler, deadline, where)
            with lock:
                found[where] = problems
            return problems

        def check(case):
            name, file = case[:2]
            return answer.check_attempt(name, ANSWERS / file, TOP, [COMPILER], original=MAIN)

        with mock.patch.object(answer.probes, "probe", side_effect=recording), \
                ThreadPoolExecutor(max_workers=4) as pool:
            cls.verdicts = list(pool.map(check, ATTEMPTS))
        cls.found = found

    def test_each_attempt_gets_its_verdict_from_the_probes_rules(self):
        for (name, file, status, rules), verdict in zip(ATTEMPTS, self.verdicts):
            with self.subTest(file):
                self.assertEqual(verdict.status, status, "\n".join(verdict.lines))
                shown = answer.shown_path(ANSWERS / file)
                self.assertIn(shown, self.found, "no probe ran")
                self.assertEqual([p.rule for p in self.found[shown]], rules)
                for problem in self.found[shown]:
                    self.assertEqual(problem.where, shown)
                    self.assertTrue(problem.detail, "a probe's problem says what it found")

    def test_pointers_exchanged_by_std_swap_are_told_apart_from_a_member_call(self):
        details = {file: self.found[answer.shown_path(ANSWERS / file)][0].detail
                   for file in ("free-swap-std-swap.cpp", "free-swap-member-kept.cpp")}
        self.assertIn("std::swap", details["free-swap-std-swap.cpp"])
        self.assertNotIn("std::swap", details["free-swap-member-kept.cpp"])

    def test_a_yes_says_that_the_probes_agree(self):
        for (name, file, status, _), verdict in zip(ATTEMPTS, self.verdicts):
            if status == answer.YES:
                with self.subTest(file):
                    shown = answer.shown_path(ANSWERS / file)
                    self.assertEqual(verdict.lines[-1], probes.yes_line(name, shown))

    def test_every_probe_is_of_an_exercise_the_check_takes(self):
        offered = answer.offered_names(answer.exercises_page(TOP))
        self.assertLessEqual(set(probes.PROBES), set(offered))

    def test_a_yes_by_the_output_alone_differs_from_a_yes_of_the_probes(self):
        alone = probes.yes_line("mended", "x.cpp")
        for name in probes.PROBES:
            with self.subTest(name):
                self.assertNotEqual(alone.split(":")[0], probes.yes_line(name, "x.cpp")
                                    .split(":")[0])


def fake_run(facts, stderr=""):
    """A probe's run as its harness would write it: `facts` are its lines
    after the marker, or the program's own lines."""
    stdout = "".join((line if line.startswith("!") else probes.MARK + line) + "\n"
                     for line in facts).replace("!", "")
    return probes.read_run(stdout.encode(), stderr.encode())


class JudgeTest(unittest.TestCase):
    """What each judge makes of a run, written here as a harness writes it."""

    USE_AFTER_FREE = "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n"

    def test_the_programs_lines_belong_to_the_step_they_come_in(self):
        run = fake_run(["step copy", "!copy made of val = 7", "step copied", "!GOODBYE",
                        "copy-holds 7", "done"])
        self.assertEqual(run.steps["copy"], ["copy made of val = 7"])
        self.assertEqual(run.steps["copied"], ["GOODBYE"])
        self.assertEqual(probes.fact(run, "copy-holds"), "7")
        self.assertTrue(run.done)

    def test_copy(self):
        cases = [
            (["step copy", "!copy made of val = 7", "step copied", "copy-holds 7"], []),
            (["step copy", "step copied", "copy-holds 7"], [probes.COPY_LINE]),
            (["step copy", "!copy made of val = 7", "!copy made of val = 7", "step copied",
              "copy-holds 7"], [probes.COPY_LINE]),
            (["step copy", "!copy made of val = 2", "step copied", "copy-holds 2"],
             [probes.COPY_LINE, probes.COPY_VALUE]),
        ]
        for facts, rules in cases:
            with self.subTest(facts):
                got = probes.judge_copy(fake_run(facts), "a.cpp")
                self.assertEqual([p.rule for p in got], rules)

    def test_free(self):
        cases = [
            (["main-calls free exchange(Number*, Number*)", "exchanged 9 7"], []),
            (["main-calls member Number::swap(Number*)", "exchanged 9 7"],
             [probes.FREE_CALLED]),
            (["main-calls std-swap"], [probes.FREE_CALLED]),
            ([], [probes.FREE_CALLED]),
            (["main-calls free swap(Number*, Number*)", "exchanged 2 1"],
             [probes.FREE_EXCHANGES]),
        ]
        for facts, rules in cases:
            with self.subTest(facts):
                got = probes.judge_free(fake_run(facts), "a.cpp")
                self.assertEqual([p.rule for p in got], rules)

    def test_box(self):
        right = ["step copy", "copy-own 1", "copy-holds 7", "copy-keeps 7", "step assign",
                 "assign-returns 1", "assign-own 1", "assign-holds 8", "step self",
                 "self-holds 8", "step end"]
        cases = [
            ("right", right, "", []),
            ("self-assignment dies", right[:9], self.USE_AFTER_FREE, [probes.BOX_SELF]),
            ("self-assignment loses the value", right[:9] + ["self-holds 0"], "",
             [probes.BOX_SELF]),
            ("a shared int, freed twice at the end", ["step copy", "copy-own 0"] + right[2:],
             "==1==ERROR: AddressSanitizer: attempting double-free on 0x6\n",
             [probes.BOX_COPY]),
            ("the assignment gives back a copy", right[:5] + ["assign-returns 0"] + right[6:],
             "", [probes.BOX_ASSIGN]),
            ("an error only as the Boxes die", right, self.USE_AFTER_FREE,
             [probes.BOX_MEMORY]),
        ]
        for what, facts, stderr, rules in cases:
            with self.subTest(what):
                got = probes.judge_box(fake_run(facts, stderr), "a.cpp")
                self.assertEqual([p.rule for p in got], rules)

    def test_the_checkers_report_is_named_by_its_kind(self):
        run = fake_run(["step self"], self.USE_AFTER_FREE)
        self.assertEqual(run.report, "heap-use-after-free")

    def test_row(self):
        cases = [("arrays 1 1 0", []), ("arrays 0 0 2", [probes.ROW_ARRAY]),
                 ("arrays 1 0 0", [probes.ROW_ARRAY]), ("done", [probes.RUN])]
        for fact, rules in cases:
            with self.subTest(fact):
                got = probes.judge_row(fake_run([fact]), "a.cpp")
                self.assertEqual([p.rule for p in got], rules)


class BuildTest(unittest.TestCase):
    """How a probe is built and run."""

    def deadline(self):
        return time.monotonic() + 60

    def test_an_exercise_without_a_probe_builds_nothing(self):
        with mock.patch.object(probes, "run_shell") as run_shell:
            self.assertEqual(probes.probe("mended", "int main() {}\n", [COMPILER],
                                          self.deadline()), [])
        run_shell.assert_not_called()

    def test_a_program_the_harness_cant_use_is_a_build_problem(self):
        got = probes.probe("copy-made", "int main() { return 0; }\n", [COMPILER],
                           self.deadline(), "a.cpp")
        self.assertEqual([(p.where, p.rule) for p in got], [("a.cpp", probes.BUILD)])
        self.assertIn("Number", got[0].detail)
        self.assertNotIn("probe.cpp", got[0].detail)

    def test_the_harness_warnings_are_not_the_learners(self):
        warning = replace(probes.PROBES["copy-made"], harness=probes.COPY_HARNESS
                          + "static int lesson_probe_unused;\n")
        program = (ANSWERS / "copy-made-right.cpp").read_text()
        with mock.patch.dict(probes.PROBES, {"copy-made": warning}):
            got = probes.probe("copy-made", program, [COMPILER, "-Wall", "-Werror"],
                               self.deadline())
        self.assertEqual(got, [])

    def test_a_probe_that_does_not_end_is_stopped_by_the_deadline(self):
        # Its findings are right, but a Number holding 7, the probe's, never dies.
        program = "#include <unistd.h>\n" + (ANSWERS / "copy-made-right.cpp").read_text().replace(
            "    ~Number() {", "    ~Number() {\n        while (val == 7) pause();")
        began = time.monotonic()
        got = probes.probe("copy-made", program, [COMPILER], time.monotonic() + 3, "a.cpp")
        self.assertEqual([p.rule for p in got], [probes.RUN])
        self.assertLess(time.monotonic() - began, 6)


if __name__ == "__main__":
    unittest.main()
