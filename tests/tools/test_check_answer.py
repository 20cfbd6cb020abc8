"""The answer check, as learners and teachers run it: the verdict and why,
with status 0 for yes, 1 for not yet and 2 when the check could not run."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from unittest import mock

from lessonlib import answer as check_answer
from lessonlib import compiler as compiler_words
from lessonlib.problems import Fault
from support import (ANSWERS, COMPILER, FAKE_COMPILER, TOP, FifoCase, end_process, run_main,
                     still_running, working_directory)

RIGHT = ANSWERS / "box-mended-right.cpp"
WRONG = ANSWERS / "box-mended-no-assignment.cpp"
MAIN = TOP / "main.cpp"
# The lines the model answer of box-mended prints.
MODEL_LINES = ["The Box holds 1", "GOODBYE from a Box", "The Box holds 3",
               "GOODBYE from a Box", "The Box holds 1", "GOODBYE from a Box",
               "GOODBYE from a Box", "GOODBYE from a Box"]


def stand_in(body, before=""):
    """A stand-in compiler, as sh: it does `before`, then makes the program
    named after -o a shell script that does `body`; no C++ is built."""
    return ("#!/bin/sh\nout=a.out\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
            f"{before}\nprintf '#!/bin/sh\\n%s\\n' '{body}' > \"$out\"\n"
            "chmod +x \"$out\"\n")


# A stand-in compiler whose program is its source, a shell script: for the
# cases about what the check does with what a program does, not about what
# the compiler prints.
SCRIPT_COMPILER = """#!/bin/sh
out=a.out
while [ $# -gt 0 ]; do
  case "$1" in -o) out=$2; shift;; *.cpp) source=$1;; esac; shift
done
cp "$source" "$out" && chmod +x "$out"
"""


def script_that(body):
    """A program, for SCRIPT_COMPILER, that does `body` after the model's
    lines are in $model."""
    lines = "".join(f"{line}\n" for line in MODEL_LINES)
    return f"#!/bin/sh\nmodel='{lines}'\n{body}\n"


class CheckoutCase(FifoCase):
    """A checkout of the lesson of its own, outside any git repository."""

    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.top = Path(folder.name)
        shutil.copytree(TOP / "lesson", self.top / "lesson")
        shutil.copy(MAIN, self.top / "main.cpp")
        patcher = mock.patch.dict(os.environ, {"CXX": COMPILER})
        patcher.start()
        self.addCleanup(patcher.stop)

    def check(self, *argv, cwd=None):
        with working_directory(cwd or self.top):
            return run_main(check_answer.main, "--lesson", self.top, *argv)

    def write(self, name, text, mode=None):
        path = self.top / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if mode:
            path.chmod(mode)
        return path

    def verdict(self, *argv, cwd=None):
        with working_directory(cwd or self.top):
            return check_answer.verdict_of(["--lesson", str(self.top), *map(str, argv)])

    def script_compiler(self, name="script-c++"):
        return str(self.write(name, SCRIPT_COMPILER, mode=0o755))

    def fault(self, *argv):
        """The rule and the place of the Fault that the check raises."""
        with self.assertRaises(Fault) as raised:
            self.verdict(*argv)
        return raised.exception.problem.rule, raised.exception.problem.where


class VerdictTest(CheckoutCase):

    def test_a_right_answer_unlike_the_model_passes_and_a_wrong_one_fails(self):
        # The right answer's file name holds a space, quotes, a $ and a ;,
        # which are taken as they are.
        awkward = self.top / "my \"answer\" it's $HOME;1.cpp"
        shutil.copy(RIGHT, awkward)
        for attempt, status, rules in [(awkward, 0, [check_answer.PASSED]),
                                       (WRONG, 1, [check_answer.NOT_YET_RULE])]:
            with self.subTest(attempt.name):
                verdict = self.verdict("box-mended", attempt)
                self.assertEqual((verdict.status, verdict.rules), (status, rules), verdict.lines)
        # What differs is shown, the model's line beside the program's.
        shown = "\n".join(verdict.lines)
        self.assertIn("  line 5:\n    the model answer: The Box holds 1\n"
                      "    your program:     The Box holds 3\n", shown)
        self.assertIn("ERROR: AddressSanitizer: attempting double-free", shown)

    def test_the_starting_program_or_the_original_unchanged_fails(self):
        spaced = self.write("spaced.cpp", "// mine\n\n" + MAIN.read_text() + "  \n")
        mine = self.write("mine.cpp", MAIN.read_text())
        shutil.copy(MAIN, self.top / "main.cpp.orig")
        cases = [("free-swap", mine, check_answer.UNCHANGED_START),
                 ("mended", spaced, check_answer.UNCHANGED_ORIGINAL),
                 # main.cpp.orig is the original: main.cpp is compared with it.
                 ("mended", "", check_answer.UNCHANGED_ORIGINAL)]
        for name, attempt, rule in cases:
            with self.subTest(name=name, attempt=str(attempt)):
                verdict = self.verdict(name, *([attempt] if attempt else []))
                self.assertEqual(verdict.status, 1, verdict.lines)
                self.assertEqual(verdict.rules, [rule, check_answer.NOT_YET_RULE])

    # The output check alone: the script prints the model's lines.
    @mock.patch.dict(check_answer.probes.PROBES, clear=True)
    def test_the_compiler_is_cxx_split_into_words_and_resolved_first(self):
        # A relative path, resolved from the current folder, holding a &&, a
        # space and a $, then a flag; and a compiler of two words.
        odd = self.top / "R&&D $x"
        odd.mkdir()
        os.symlink(self.script_compiler(), odd / "g++")
        right = self.write("right.cpp", script_that('printf "$model"'))
        cases = [("'./R&&D $x/g++' -O0", 0, f"with {odd}/g++ -O0"),
                 (f"env {FAKE_COMPILER}", 1, f"The command: env {FAKE_COMPILER} -std=c++11 -g "
                                             "-Og -fsanitize=address")]
        for cxx, status, shown in cases:
            with self.subTest(cxx), mock.patch.dict(os.environ, {"CXX": cxx}):
                verdict = self.verdict("box-mended", right)
                self.assertEqual(verdict.status, status, verdict.lines)
                self.assertIn(shown, "\n".join(verdict.lines))

    def test_nothing_in_cxx_is_expanded_or_run_but_the_compiler(self):
        touched = self.top / "touched"
        cxx = f"{self.script_compiler()} $(touch {touched}) `touch {touched}`"
        with mock.patch.dict(os.environ, {"CXX": cxx}):
            self.assertEqual(self.verdict("box-mended", RIGHT).status, 1)
        self.assertFalse(touched.exists())

    # The output check alone: the program only prints the model's lines.
    @mock.patch.dict(check_answer.probes.PROBES, clear=True)
    def test_what_the_program_started_is_ended_with_the_check(self):
        # One child lingers in the program's group; another leaves it.
        pids = self.top / "pids"
        lingering = self.write("lingering.cpp", script_that(
            f"sleep 30 </dev/null >/dev/null 2>&1 & echo $! >> {pids}\n"
            f"setsid sh -c 'echo $$ >> {pids}; exec sleep 30' </dev/null >/dev/null 2>&1 &\n"
            f"while [ $(wc -l < {pids}) -lt 2 ]; do sleep 0.01; done\n"
            'printf "$model"'))
        with mock.patch.dict(os.environ, {"CXX": self.script_compiler()}):
            verdict = self.verdict("box-mended", lingering)
        self.assertEqual(verdict.status, 0, verdict.lines)
        found = [int(pid) for pid in pids.read_text().split()]
        self.assertEqual(len(found), 2)
        self.assertEqual([pid for pid in found if still_running(pid, seconds=0)], [])

    def test_a_check_told_to_stop_leaves_nothing_running(self):
        waiting = self.write("waiting.cpp", script_that(
            f"echo $$ > {self.fifo}; exec sleep 60"))
        check = subprocess.Popen([sys.executable, "-S", "-B",
                                  str(TOP / "tools" / "check_answer.py"),
                                  "--lesson", str(self.top), "box-mended", str(waiting)],
                                 env=dict(os.environ, CXX=self.script_compiler()),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(end_process, check)
        pid = int(self.wait_ready())
        check.send_signal(signal.SIGTERM)
        out = check.communicate(timeout=10)[0].decode()
        self.assertEqual(check.returncode, 130, out)
        self.assertEqual(out.splitlines()[-1], "check_answer.py: stopped")
        self.assertFalse(still_running(pid, seconds=0), "the program is still running")

    # The output check alone: the script writes the model's lines to a file
    # named stdout in its folder, and a wrong line to its standard output.
    @mock.patch.dict(check_answer.probes.PROBES, clear=True)
    def test_output_is_read_from_pipes_not_from_files_the_program_can_write(self):
        tricky = self.write("tricky.cpp", script_that(
            'printf "$model" > stdout; echo WRONG'))
        with mock.patch.dict(os.environ, {"CXX": self.script_compiler()}):
            self.assertEqual(self.verdict("box-mended", tricky).status, 1)


class StandInTest(CheckoutCase):
    """What the check does with what the program does, with a stand-in
    compiler that builds in no time a program of a shell script."""

    def check_with(self, body, before="", *argv):
        compiler = self.write("stand-in", stand_in(body, before), mode=0o755)
        with mock.patch.dict(os.environ, {"CXX": str(compiler)}):
            return self.verdict("box-mended", RIGHT, *argv)

    def test_one_time_limit_covers_the_build_and_the_run(self):
        # The build takes most of the limit: the run gets only what is left,
        # and a run given the whole limit afresh would end past 1.9 s.
        began = time.monotonic()
        verdict = self.check_with("sleep 30", "sleep 0.9", "--limit", "1")
        self.assertLess(time.monotonic() - began, 1.85)
        self.assertEqual(verdict.status, 1)
        self.assertIn("it did not end in the time allowed", "\n".join(verdict.lines))

    def test_output_past_a_mebibyte_fails_quickly(self):
        began = time.monotonic()
        verdict = self.check_with("head -c 3000000 /dev/zero")
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(verdict.status, 1)
        self.assertIn("the most a check reads", "\n".join(verdict.lines))

    def test_a_long_differing_output_is_cut_to_40_lines_of_200_characters(self):
        line = "x" * 300
        verdict = self.check_with(f"for i in $(seq 50); do echo {line}; done")
        shown = "\n".join(verdict.lines)
        self.assertEqual(verdict.status, 1)
        self.assertEqual(shown.count("    your program:"), 40)
        self.assertIn("and 10 more lines", shown)
        widest = max(len(text) for text in shown.splitlines() if "your program:" in text)
        self.assertLess(widest, 300)
        self.assertIn("x" * 200 + "...", shown)

    def test_what_the_program_writes_on_standard_error_is_shown_escaped(self):
        verdict = self.check_with("printf \"one\\r\\033[2Jtwo\\n\" >&2")
        shown = "\n".join(verdict.lines)
        self.assertIn("one\\r\\x1b[2Jtwo", shown)
        self.assertNotIn("\x1b", shown)
        self.assertNotIn("\r", shown)

    def test_what_the_compiler_leaves_in_tmpdir_goes_with_the_checks_folder(self):
        outside = self.top / "outside"
        outside.mkdir()
        with mock.patch.dict(os.environ, {"TMPDIR": str(outside)}):
            verdict = self.check_with("true", 'touch "$TMPDIR/cc-left.s"; exit 1')
        self.assertEqual(verdict.status, 1)
        self.assertEqual(list(outside.iterdir()), [])


class ManyAtOnceTest(CheckoutCase):

    # The output check alone: the scripts print the model's lines, or not.
    @mock.patch.dict(check_answer.probes.PROBES, clear=True)
    def test_checks_at_once_each_get_their_verdict_and_leave_the_files_as_they_were(self):
        # A late child leaves the program's group and prints a ninth line
        # after the program has ended: it must count, whatever runs beside.
        late = self.write("late.cpp", script_that(
            'printf "$model"; setsid sh -c \'sleep 0.5; echo a ninth line\' &'))
        right = self.write("right.cpp", script_that('printf "$model"'))
        wrong = self.write("wrong.cpp", script_that('printf "$model" | sed 5d'))
        compiler = [self.script_compiler()]

        def state():
            return sorted((str(p.relative_to(self.top)),
                           hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else "")
                          for p in self.top.rglob("*"))
        before = state()
        attempts = [right, wrong, late, late]
        with ThreadPoolExecutor(max_workers=len(attempts)) as pool:
            verdicts = list(pool.map(
                lambda attempt: check_answer.check_attempt("box-mended", attempt, self.top,
                                                           compiler),
                attempts))
        self.assertEqual([v.status for v in verdicts], [0, 1, 1, 1])
        for verdict in verdicts[2:]:
            self.assertIn("    your program:     a ninth line", "\n".join(verdict.lines))
        self.assertEqual(state(), before)


class BadInputTest(CheckoutCase):
    """Input the check can't take gets a Fault of its rule: one line, and
    status 2."""

    def test_each_bad_input_is_refused_by_its_rule(self):
        (self.top / "folder.cpp").mkdir()
        self.write("empty.cpp", "\n")
        (self.top / "binary.cpp").write_bytes(b"\x7fELF\x00\x01\x02")
        (self.top / "latin1.cpp").write_bytes(b"int main() { return 0; } // caf\xe9\n")
        os.mkfifo(self.top / "fifo.cpp")
        with open(self.top / "huge.cpp", "wb") as huge:
            huge.truncate(4 * 1024 ** 3)            # sparse: no disk, and never read
        cases = [
            ((), check_answer.NO_NAME, ""),
            (("nope",), check_answer.UNKNOWN_NAME, "lesson/exercises.md"),
            (("box-no-copy",), check_answer.NAME_NOT_OFFERED, "lesson/exercises.md"),
            (("row", "missing.cpp"), check_answer.NO_FILE, "missing.cpp"),
            (("row", "folder.cpp"), check_answer.A_FOLDER, "folder.cpp"),
            (("row", "empty.cpp"), check_answer.EMPTY, "empty.cpp"),
            (("row", "binary.cpp"), check_answer.NOT_TEXT, "binary.cpp"),
            (("row", "latin1.cpp"), check_answer.NOT_TEXT, "latin1.cpp"),
            (("row", "fifo.cpp"), check_answer.NOT_REGULAR, "fifo.cpp"),
            (("row", "/dev/zero"), check_answer.NOT_REGULAR, "/dev/zero"),
            (("row", "huge.cpp"), check_answer.TOO_LARGE, "huge.cpp"),
            (("row", "a.cpp", "b.cpp"), check_answer.BAD_ARGUMENTS, ""),
        ]
        for argv, rule, where in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.fault(*argv), (rule, where))
        began = time.monotonic()
        status, out = self.check("row", "huge.cpp")
        self.assertLess(time.monotonic() - began, 2)
        self.assertEqual((status, out.count("\n")), (2, 1), out)
        self.assertTrue(out.startswith("check_answer.py: huge.cpp: "), out)

    def test_a_missing_compiler_or_unreadable_cxx_is_refused_by_its_rule(self):
        cases = [("no-such-compiler", compiler_words.MISSING),
                 (f"{COMPILER};-DLIMIT=1", compiler_words.MISSING),
                 ("./no/such/g++", compiler_words.MISSING),
                 ("g++ 'unclosed", compiler_words.UNREADABLE)]
        for cxx, rule in cases:
            with self.subTest(cxx), mock.patch.dict(os.environ, {"CXX": cxx}):
                self.assertEqual(self.fault("box-mended", RIGHT), (rule, "CXX"))

    def test_a_fault_of_the_check_itself_is_one_line_and_no_trace(self):
        with mock.patch.object(check_answer, "check_attempt", side_effect=RuntimeError("boom")):
            status, out = self.check("box-mended", RIGHT)
        self.assertEqual((status, out), (2, "check_answer.py: the check could not run, through "
                                            "a fault of its own (RuntimeError: boom); please "
                                            "report it\n"))

    def test_a_missing_or_unreadable_original_is_refused_by_its_rule(self):
        self.assertEqual(self.fault("free-swap")[0], check_answer.NO_ORIGINAL)
        (self.top / "main.cpp.orig").write_bytes(b"int main() {} // caf\xe9\n")
        self.assertEqual(self.fault("free-swap"),
                         (check_answer.ORIGINAL_NOT_TEXT, str(self.top / "main.cpp.orig")))


if __name__ == "__main__":
    unittest.main()
