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
from support import (ANSWERS, COMPILER, FAKE_COMPILER, TOP, run_main, still_running,
                     working_directory)

RIGHT = ANSWERS / "box-mended-right.cpp"
WRONG = ANSWERS / "box-mended-no-assignment.cpp"
MAIN = TOP / "main.cpp"
# The lines the model answer of box-mended prints.
MODEL_LINES = ["The Box holds 1", "GOODBYE from a Box", "The Box holds 3",
               "GOODBYE from a Box", "The Box holds 1", "GOODBYE from a Box",
               "GOODBYE from a Box", "GOODBYE from a Box"]


def program_that(body, includes=""):
    """A program whose main does `body`, after the model's lines are ready."""
    lines = "".join(f'"{line}\\n"\n' for line in MODEL_LINES)
    return (f"#include <cstdio>\n#include <cstring>\n{includes}\n"
            f"static const char* model = {lines};\n"
            f"int main() {{\n{body}\n}}\n")


class CheckoutCase(unittest.TestCase):
    """A checkout of the lesson of its own, outside any git repository."""

    def setUp(self):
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

    def write(self, name, text):
        path = self.top / name
        path.write_text(text)
        return path


class VerdictTest(CheckoutCase):

    def test_a_right_answer_unlike_the_model_passes(self):
        status, out = self.check("box-mended", RIGHT)
        self.assertEqual(status, 0, out)
        self.assertIn("Yes: the output and the probes of your class agree", out)

    def test_a_wrong_answer_fails_with_each_differing_line_beside_the_models(self):
        status, out = self.check("box-mended", WRONG)
        self.assertEqual(status, 1, out)
        self.assertIn("standard output differs from the model answer, on 1 line:\n"
                      "  line 5:\n    the model answer: The Box holds 1\n"
                      "    your program:     The Box holds 3\n", out)
        self.assertIn("ERROR: AddressSanitizer: attempting double-free", out)
        self.assertTrue(out.rstrip().endswith("the lines above say why."))
        self.assertNotIn("Traceback", out)

    def test_the_starting_program_or_the_original_unchanged_fails(self):
        spaced = self.write("spaced.cpp", "// mine\n\n" + MAIN.read_text() + "  \n")
        mine = self.write("mine.cpp", MAIN.read_text())
        cases = [("free-swap", mine,
                  "mine.cpp is the program that 'free-swap' starts from, unchanged but for "
                  "spaces and comments"),
                 ("mended", spaced, "spaced.cpp is the original main.cpp, unchanged but for "
                                    "spaces and comments: start from the program that "
                                    "'mended' gives")]
        for name, attempt, message in cases:
            with self.subTest(name):
                status, out = self.check(name, attempt)
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)

    def test_a_kept_main_cpp_orig_is_the_original(self):
        shutil.copy(MAIN, self.top / "main.cpp.orig")
        status, out = self.check("mended")
        self.assertEqual(status, 1, out)
        self.assertIn("main.cpp is the original main.cpp, unchanged", out)

    def test_the_compiler_is_cxx_split_into_words(self):
        cases = [(f"env {COMPILER}", 0, "with env "),
                 (str(FAKE_COMPILER), 1, f"The command: {FAKE_COMPILER} -std=c++11 -g -Og "
                                         "-fsanitize=address")]
        for cxx, status, message in cases:
            with self.subTest(cxx), mock.patch.dict(os.environ, {"CXX": cxx}):
                got, out = self.check("box-mended", RIGHT)
                self.assertEqual(got, status, out)
                self.assertIn(message, out)

    def test_nothing_in_cxx_is_expanded_or_run_but_the_compiler(self):
        touched = self.top / "touched"
        quoted = self.top / "it's g++"
        os.symlink(shutil.which(COMPILER), quoted)
        cases = [(f"{COMPILER} $(touch {touched})", 1),
                 (f"{COMPILER} `touch {touched}`", 1),
                 (f'"{quoted}"', 0)]
        for cxx, status in cases:
            with self.subTest(cxx), mock.patch.dict(os.environ, {"CXX": cxx}):
                got, out = self.check("box-mended", RIGHT)
                self.assertEqual(got, status, out)
                self.assertFalse(touched.exists())

    def test_a_child_writing_after_the_program_ends_is_compared(self):
        late = self.write("late.cpp", program_that(
            "std::fputs(model, stdout); std::fflush(stdout);\n"
            "if (fork() == 0) { sleep(2); std::puts(\"a fifth line\"); }\nreturn 0;",
            "#include <unistd.h>"))
        status, out = self.check("box-mended", late)
        self.assertEqual(status, 1, out)
        self.assertIn("    your program:     a fifth line\n", out)

    # The output check alone: the program only prints the model's lines.
    @mock.patch.dict(check_answer.probes.PROBES, clear=True)
    def test_a_child_that_outlives_the_program_is_ended_with_the_check(self):
        pid_file = self.top / "child.pid"
        lingering = self.write("lingering.cpp", program_that(
            "pid_t child = fork();\n"
            "if (child == 0) { close(0); close(1); close(2); sleep(30); return 0; }\n"
            f"FILE* f = std::fopen(\"{pid_file}\", \"w\"); std::fprintf(f, \"%d\", child);\n"
            "std::fclose(f); std::fputs(model, stdout); return 0;",
            "#include <unistd.h>"))
        status, out = self.check("box-mended", lingering)
        self.assertEqual(status, 0, out)
        pid = int(pid_file.read_text())
        self.assertFalse(still_running(pid), "the program's child is still running")

    # The output check alone: the program only prints the model's lines.
    @mock.patch.dict(check_answer.probes.PROBES, clear=True)
    def test_a_process_that_leaves_its_group_is_ended_with_the_check(self):
        pid_file = self.top / "daemon.pid"
        daemon = self.write("daemon.cpp", program_that(
            "pid_t child = fork();\n"
            "if (child == 0) { setsid(); if (fork() != 0) return 0;\n"
            "  close(0); close(1); close(2);\n"
            f"  FILE* f = std::fopen(\"{pid_file}\", \"w\");\n"
            "  std::fprintf(f, \"%d\", getpid()); std::fclose(f); sleep(30); return 0; }\n"
            "waitpid(child, nullptr, 0); std::fputs(model, stdout); return 0;",
            "#include <sys/wait.h>\n#include <unistd.h>"))
        status, out = self.check("box-mended", daemon)
        self.assertEqual(status, 0, out)
        pid = int(pid_file.read_text())
        self.assertFalse(still_running(pid, seconds=0), "the daemon is still running")

    def test_a_check_told_to_stop_leaves_nothing_running(self):
        pid_file = self.top / "spin.pid"
        spin = self.write("spin.cpp", program_that(
            f"FILE* f = std::fopen(\"{pid_file}\", \"w\");\n"
            "std::fprintf(f, \"%d\", getpid()); std::fclose(f);\n"
            # A volatile read in the loop, which no optimiser may take away.
            "volatile int spinning = 1; while (spinning) {}",
            "#include <unistd.h>"))
        check = subprocess.Popen([sys.executable, "-B", str(TOP / "tools" / "check_answer.py"),
                                  "--lesson", str(self.top), "box-mended", str(spin)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for _ in range(100):
            if pid_file.exists() and pid_file.read_text():
                break
            time.sleep(0.1)
        check.send_signal(signal.SIGTERM)
        out = check.communicate(timeout=10)[0].decode()
        self.assertEqual(check.returncode, 130, out)
        self.assertEqual(out.splitlines()[-1], "check_answer.py: stopped")
        pid = int(pid_file.read_text())
        self.assertFalse(still_running(pid, seconds=0), "the program is still running")

    def test_output_is_read_from_pipes_not_from_files_the_program_can_write(self):
        for close_first in ("", "close(1);"):
            with self.subTest(close_first=bool(close_first)):
                tricky = self.write("tricky.cpp", program_that(
                    "FILE* f = std::fopen(\"stdout\", \"w\"); std::fputs(model, f);\n"
                    f"std::fclose(f); std::fflush(stdout); {close_first}\n"
                    "std::puts(\"WRONG\"); return 0;", "#include <unistd.h>"))
                status, out = self.check("box-mended", tricky)
                self.assertEqual(status, 1, out)

    def test_output_past_a_mebibyte_fails_quickly_and_says_so(self):
        flood = self.write("flood.cpp", program_that(
            "static char line[1000]; std::memset(line, 'x', sizeof line - 1);\n"
            "for (int i = 0; i < 10000; ++i) std::puts(line);\nreturn 0;"))
        began = time.monotonic()
        status, out = self.check("box-mended", flood)
        self.assertEqual(status, 1, out)
        self.assertIn("it wrote more than 1 MiB, the most a check reads", out)
        self.assertLess(time.monotonic() - began, 20)

    def test_one_time_limit_covers_the_build_and_the_run(self):
        slow = self.write("slow.cpp", program_that("std::fputs(model, stdout);\nsleep(30);",
                                                   "#include <unistd.h>"))
        began = time.monotonic()
        status, out = self.check("box-mended", slow, "--limit", "2")
        self.assertEqual(status, 1, out)
        self.assertIn("it did not end in the time allowed", out)
        self.assertLess(time.monotonic() - began, 5)


class ManyAtOnceTest(CheckoutCase):

    def test_checks_of_one_exercise_at_once_each_get_their_own_verdict(self):
        attempts = [RIGHT, WRONG] * 3
        with ThreadPoolExecutor(max_workers=len(attempts)) as pool:
            verdicts = list(pool.map(
                lambda attempt: check_answer.check_attempt("box-mended", attempt, self.top),
                attempts))
        self.assertEqual([v.status for v in verdicts], [0, 1] * 3)

    def test_the_learners_files_and_folders_are_left_as_they_were(self):
        def state():
            return sorted((str(p.relative_to(self.top)),
                           hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else "")
                          for p in self.top.rglob("*"))
        before = state()
        self.check("box-mended", RIGHT)
        self.check("box-mended", WRONG)
        self.assertEqual(state(), before)


class BadInputTest(CheckoutCase):
    """Input the check can't take gets one line, and status 2."""

    def test_each_bad_input_gets_one_line_and_status_2(self):
        (self.top / "folder.cpp").mkdir()
        self.write("empty.cpp", "\n")
        (self.top / "binary.cpp").write_bytes(b"\x7fELF\x00\x01\x02")
        (self.top / "latin1.cpp").write_bytes(b"int main() { return 0; } // caf\xe9\n")
        os.mkfifo(self.top / "fifo.cpp")
        cases = [
            ((), "give the exercise's name, as in 'python3 tools/check_answer.py NAME [FILE]'; "
                 "the names: copy-made, free-swap, box-mended, row, mended"),
            (("nope",), "lesson/exercises.md has no exercise named 'nope'; the names: "
                        "copy-made, free-swap, box-mended, row, mended"),
            (("box-no-copy",), "'box-no-copy' is not one of the exercises the check takes"),
            (("row", "missing.cpp"), "there is no file missing.cpp to check"),
            (("row", "folder.cpp"), "folder.cpp is a folder"),
            (("row", "empty.cpp"), "empty.cpp is empty"),
            (("row", "binary.cpp"), "binary.cpp is not a text file"),
            (("row", "latin1.cpp"), "latin1.cpp is not a text file"),
            (("row", "fifo.cpp"), "fifo.cpp is not a regular file"),
            (("row", "/dev/zero"), "/dev/zero is not a regular file"),
            (("row", "a.cpp", "b.cpp"), "unrecognized arguments: b.cpp"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, out = self.check(*argv)
                self.assertEqual(status, 2, out)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertIn(message, out)

    def test_a_missing_compiler_or_unreadable_cxx_gets_one_line_and_status_2(self):
        cases = [("no-such-compiler", "there is no compiler 'no-such-compiler' here"),
                 (f"{COMPILER};-DLIMIT=1", f"there is no compiler '{COMPILER};-DLIMIT=1' here"),
                 ("g++ 'unclosed", "can't be read as words")]
        for cxx, message in cases:
            with self.subTest(cxx), mock.patch.dict(os.environ, {"CXX": cxx}):
                status, out = self.check("box-mended", RIGHT)
                self.assertEqual(status, 2, out)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertIn(message, out)

    def test_a_fault_of_the_check_itself_is_one_line_and_no_trace(self):
        with mock.patch.object(check_answer, "check_attempt", side_effect=RuntimeError("boom")):
            status, out = self.check("box-mended", RIGHT)
        self.assertEqual((status, out), (2, "check_answer.py: the check could not run, through "
                                            "a fault of its own (RuntimeError: boom); please "
                                            "report it\n"))

    def test_an_original_that_is_not_text_is_named(self):
        (self.top / "main.cpp.orig").write_bytes(b"int main() {} // caf\xe9\n")
        status, out = self.check("free-swap")
        self.assertEqual(status, 2, out)
        self.assertIn("main.cpp.orig, the original main.cpp, is not a text file", out)

    def test_without_an_original_to_compare_with_the_check_says_how_to_keep_one(self):
        status, out = self.check("free-swap")
        self.assertEqual(status, 2, out)
        self.assertIn("the check needs the original main.cpp, and found no main.cpp.orig", out)

    def test_paths_with_spaces_quotes_dollars_and_semicolons_are_taken_as_they_are(self):
        for name in ("my answer.cpp", "it's \"mine\".cpp", "$HOME.cpp", "a;b.cpp"):
            with self.subTest(name):
                attempt = self.top / name
                shutil.copy(RIGHT, attempt)
                status, out = self.check("box-mended", attempt)
                self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
