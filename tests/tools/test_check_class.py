"""A class's hand-ins checked in one command: a table of every student's
every exercise, and the reasons for each that did not pass."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from lessonlib import class_check as check_class
from support import COMPILER, HAND_INS, TOP, run_main

TABLE = ("student  ex6      ex7  ex9      ex10     ex11\n"
         "ada      Yes      Yes  Yes      Yes      Yes\n"
         "ben      Not yet  Yes  missing  Not yet  Not yet\n")


# A hand-in that never ends.
SPIN = "int main() { volatile int spinning = 1; while (spinning) {} }  // spins\n"


def running(program):
    """The processes now running in a folder whose main.cpp is `program`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if (Path(os.readlink(f"/proc/{entry}/cwd")) / "main.cpp").read_text() == program:
                found.append(entry)
        except (OSError, UnicodeDecodeError):
            continue
    return found


class ClassCheckTest(unittest.TestCase):

    def setUp(self):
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
                                  "the build step printed what no build report shows"]),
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
            (hand_ins / student / "ex7.cpp").write_text(SPIN)
        check = subprocess.Popen(
            [sys.executable, "-B", str(TOP / "tools" / "check_class.py"), str(hand_ins),
             "--jobs", "2", "--reasons", str(self.reasons)],
            env=dict(os.environ, CXX=COMPILER), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        time.sleep(2)
        began = time.monotonic()
        check.send_signal(signal.SIGINT)
        check.communicate(timeout=30)
        self.assertEqual(check.returncode, 130)
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual(running(SPIN), [])

    def test_a_folder_without_students_or_no_folder_is_refused(self):
        (self.folder / "empty").mkdir()
        for folder, message in [(self.folder / "empty", "holds no folder for a student"),
                                (self.folder / "none", "is not a folder of hand-ins")]:
            with self.subTest(folder.name):
                status, out = self.check(folder)
                self.assertEqual(status, 2)
                self.assertIn(message, out)


if __name__ == "__main__":
    unittest.main()
