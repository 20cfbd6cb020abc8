"""A class's hand-ins checked in one command: a table of every student's
every exercise, and the reasons for each that did not pass."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from lessonlib import class_check as check_class
from support import COMPILER, HAND_INS, TOP, FifoCase, end_process, run_main, still_running

TABLE = ("student  ex6      ex7  ex9      ex10     ex11\n"
         "ada      Yes      Yes  Yes      Yes      Yes\n"
         "ben      Not yet  Yes  missing  Not yet  Not yet\n")


def spinning(fifo):
    """A hand-in that writes its process id to `fifo`, then never ends."""
    return ("#include <cstdio>\n#include <unistd.h>\nint main() {\n"
            f"  FILE* f = std::fopen(\"{fifo}\", \"w\");\n"
            "  std::fprintf(f, \"%d\\n\", getpid()); std::fclose(f);\n"
            "  volatile int spinning = 1; while (spinning) {}\n}\n")


class ClassCheckTest(FifoCase):

    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.reasons = self.folder / "reasons.txt"

    def check(self, *argv, cxx=COMPILER):
        with mock.patch.dict(os.environ, {"CXX": cxx}):
            return run_main(check_class.main, *argv, "--reasons", self.reasons)

    def test_the_table_has_a_row_a_student_and_a_column_an_exercise_and_the_reasons(self):
        status, out = self.check(HAND_INS)
        self.assertEqual(status, 0, out)
        self.assertEqual(out, TABLE + f"The reasons for 3 that did not pass: {self.reasons}\n")
        reasons = self.reasons.read_text()
        headings = [line for line in reasons.splitlines() if line.startswith("== ")]
        self.assertEqual(headings, ["== ben/ex6.cpp (copy-made): Not yet",
                                    "== ben/ex10.cpp (row): Not yet",
                                    "== ben/ex11.cpp (mended): Not yet"])
        for student_file, either in [
                ("ben/ex6.cpp", ["the build step failed"]),
                # Some compilers warn of the plain delete as they build; others
                # build it, and the checker reports it as the program runs.
                ("ben/ex10.cpp", ["attempting free on address which was not malloc()-ed",
                                  "the build step printed what the model answer does not show"]),
                ("ben/ex11.cpp", ["ERROR: LeakSanitizer: detected memory leaks"])]:
            with self.subTest(student_file):
                part = reasons.split(f"== {student_file} ")[1].split("\n== ")[0]
                self.assertTrue(any(reason in part for reason in either), part)

    def test_the_checks_run_several_at_once(self):
        # A stand-in compiler that notes when each build starts and ends.
        log = self.folder / "builds"
        slow = self.folder / "slow-compiler"
        slow.write_text(f"#!/bin/sh\necho start >> '{log}'\nsleep 0.5\n"
                        f"echo end >> '{log}'\nexit 1\n")
        slow.chmod(0o755)
        hand_ins = self.folder / "class"
        for student in ("a", "b", "c", "d"):
            (hand_ins / student).mkdir(parents=True)
            (hand_ins / student / "ex7.cpp").write_text("int main() { return 0; }\n")
        at_once = {}
        for jobs in (1, 4):
            log.write_text("")
            status, out = self.check(hand_ins, "--jobs", jobs, cxx=str(slow))
            self.assertEqual(status, 0, out)
            self.assertEqual(out.count("Not yet"), 4, out)
            running = most = 0
            for event in log.read_text().split():
                running += 1 if event == "start" else -1
                most = max(most, running)
            at_once[jobs] = most
        self.assertEqual(at_once[1], 1)
        self.assertGreater(at_once[4], 1)

    def test_an_archive_or_a_name_in_capitals_is_named_as_not_checked(self):
        hand_ins = self.folder / "class"
        (hand_ins / "cy").mkdir(parents=True)
        (hand_ins / "cy" / "Ex6.cpp").write_text("int main() {}\n")
        (hand_ins / "cy" / "answers.md").write_text("## Exercise 6\n")
        (hand_ins / "cy" / "homework").mkdir()
        (hand_ins / "cy" / "homework" / "ex9.cpp").write_text("int main() {}\n")
        (hand_ins / "dee.zip").write_bytes(b"PK")
        (hand_ins / "__MACOSX").mkdir()
        (hand_ins / ".git").mkdir()
        status, out = self.check(hand_ins)
        self.assertEqual(status, 0, out)
        self.assertIn("cy       missing  missing  missing  missing  missing\n", out)
        self.assertNotIn("MACOSX", out)
        self.assertNotIn(".git", out)
        self.assertTrue(out.endswith("Not checked: dee.zip (not a folder: unpack it into one); "
                                     "cy/Ex6.cpp (the check takes ex6.cpp); cy/homework/ex9.cpp "
                                     "(the check reads cy/ex9.cpp)\n"), out)

    def test_a_class_check_told_to_stop_stops_at_once(self):
        hand_ins = self.folder / "class"
        for student in ("a", "b", "c", "d"):
            (hand_ins / student).mkdir(parents=True)
            (hand_ins / student / "ex7.cpp").write_text(spinning(self.fifo))
        check = subprocess.Popen(
            [sys.executable, "-B", str(TOP / "tools" / "check_class.py"), str(hand_ins),
             "--jobs", "2", "--reasons", str(self.reasons)],
            env=dict(os.environ, CXX=COMPILER), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        self.addCleanup(end_process, check)
        # Two hand-ins run at once: both have said so before the stop.
        pids = [int(self.wait_ready()), int(self.wait_ready())]
        began = time.monotonic()
        check.send_signal(signal.SIGINT)
        out = check.communicate(timeout=30)[0].decode()
        self.assertEqual(check.returncode, 130, out)
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual([pid for pid in pids if still_running(pid, seconds=0)], [])

    def test_a_folder_without_students_or_no_folder_is_refused(self):
        (self.folder / "empty").mkdir()
        for folder, message in [(self.folder / "empty", "holds no folder for a student"),
                                (self.folder / "none", "is not a folder of hand-ins")]:
            with self.subTest(folder.name):
                status, out = self.check(folder)
                self.assertEqual(status, 2)
                self.assertIn(message, out)


class HandInsApartTest(unittest.TestCase):

    def test_a_hand_in_that_rewrites_anothers_file_changes_no_verdict(self):
        # Every hand-in is read before any runs: the first student's program
        # rewrites the second's file, whose verdict stays the one it earns.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        hand_ins = Path(folder.name)
        victim = hand_ins / "b" / "ex7.cpp"
        (hand_ins / "a").mkdir()
        (hand_ins / "b").mkdir()
        shutil.copy(HAND_INS / "ada" / "ex7.cpp", victim)
        (hand_ins / "a" / "ex7.cpp").write_text(
            "#include <cstdio>\nint main() {\n"
            f"  FILE* f = std::fopen(\"{victim}\", \"w\");\n"
            "  std::fputs(\"int main() { return 1; }\\n\", f); std::fclose(f);\n}\n")
        with mock.patch.dict(os.environ, {"CXX": COMPILER}):
            results = check_class.check_class(hand_ins, TOP, 1)
        self.assertEqual(results["b", "ex7.cpp"].status, 0, results["b", "ex7.cpp"].lines)
        self.assertIn("return 1", victim.read_text())


if __name__ == "__main__":
    unittest.main()
