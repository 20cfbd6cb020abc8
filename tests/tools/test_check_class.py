"""A class's hand-ins checked in one command: a table of every student's
every exercise, and the reasons for each that did not pass."""

import csv
import gc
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
from lessonlib.problems import RULES, Problem, describe
from support import COMPILER, HAND_INS, TOP, FifoCase, end_process, run_main, still_running


def never_ending(fifo):
    """A hand-in that writes its process id to `fifo`, then never ends (it
    waits, using no CPU, for a signal that ends it)."""
    return ("#include <cstdio>\n#include <unistd.h>\nint main() {\n"
            f"  FILE* f = std::fopen(\"{fifo}\", \"w\");\n"
            "  std::fprintf(f, \"%d\\n\", getpid()); std::fclose(f);\n"
            "  for (;;) pause();\n}\n")


# The table of the fixture class's ben: its head, and his row.
TABLE = [
    "student  answers  ex6          ex7          ex8      ex9          ex9-delete  ex10         "
    "ex11         not taken",
    "ben      present  Not yet      Yes          missing  missing      missing     Not yet      "
    "Not yet      ben/Ex9.cpp (for ex9.cpp?); ben/ex9-delete.cc (for ex9-delete.cpp?)",
]


# What a hand-in needs to find the processes above it: the one ABOVE steps
# up from the nearest named keeper, the keeper of its own run. One step up
# is its answer check; two, the class check.
ANCESTRY = r"""#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* A file of /proc, read whole (the NULs of a command line as spaces). */
static void read_all(pid_t pid, const char* name, char* text, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
    int file = open(path, O_RDONLY);
    ssize_t got = file < 0 ? 0 : read(file, text, size - 1);
    if (file >= 0) close(file);
    for (ssize_t i = 0; i < got; ++i) if (!text[i]) text[i] = ' ';
    text[got > 0 ? got : 0] = 0;
}

static pid_t parent_of(pid_t pid) {
    char stat[4096];
    read_all(pid, "stat", stat, sizeof stat);
    const char* end = strrchr(stat, ')');
    int parent = 0;
    char state;
    if (!end || sscanf(end + 2, "%c %d", &state, &parent) != 2) return 0;
    return parent;
}

/* The process ABOVE steps up from its keeper; 0 when there is none. */
static pid_t above_keeper(void) {
    for (pid_t pid = getppid(); pid > 1; pid = parent_of(pid)) {
        char name[64];
        read_all(pid, "comm", name, sizeof name);
        if (strcmp(name, "keeper\n") == 0) {
            for (int step = 0; step < ABOVE; ++step) pid = parent_of(pid);
            return pid;
        }
    }
    return 0;
}
"""

# Kills the process ABOVE steps up from its keeper.
KILLER = ANCESTRY + r"""
int main() {
    pid_t pid = above_keeper();
    if (pid > 1) {
        /* When given a file, it writes its pid there first (what ends
           it may come as soon as the kill), then leaves itself running. */
        FILE* pid_file = fopen("PIDFILE", "w");
        int stays = pid_file && fprintf(pid_file, "%d\n", (int)getpid()) > 0;
        if (pid_file) fclose(pid_file);
        kill(pid, SIGKILL);
        if (stays) sleep(600);
    }
    return 0;
}
"""

# Prints, on one line, what each file the process ABOVE has open stands for.
FILES_LISTER = ANCESTRY + r"""
int main() {
    char folder[64];
    snprintf(folder, sizeof folder, "/proc/%d/fd", (int)above_keeper());
    DIR* files = opendir(folder);
    for (struct dirent* entry; files && (entry = readdir(files));) {
        char path[400], target[4096];
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        ssize_t got = readlink(path, target, sizeof target - 1);
        if (got > 0) printf("[%.*s] ", (int)got, target);
    }
    printf("\n");
    return 0;
}
"""


def remove_deep(folder):
    """Removes a folder of nested folders too deep for shutil.rmtree."""
    depth = 0
    while (folder / "d").is_dir():
        folder, depth = folder / "d", depth + 1
    for _ in range(depth + 1):
        folder.rmdir()
        folder = folder.parent


# The class check's command line, whose answer checks are each sent Ctrl-C
# in the first instant after their fork, as a Ctrl-C then would reach it.
STOPPED_AS_FORKED = """
import os, signal, sys
sys.path.insert(0, sys.argv.pop(1))
from lessonlib import class_check
from lessonlib.process import run_command_line
fork = class_check.fork_without_collecting


def fork_into_a_stop():
    pid = fork()
    if pid == 0:
        os.kill(os.getpid(), signal.SIGINT)
    return pid


class_check.fork_without_collecting = fork_into_a_stop
run_command_line(class_check.main, "check_class.py")
"""


def problems_of(hand_in):
    return [(problem.where, problem.rule, problem.detail) for problem in hand_in.not_taken]


class ClassCheckTest(FifoCase):

    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.reasons = self.folder / "reasons.txt"
        self.csv = self.folder / "class.csv"
        self.hand_ins = self.folder / "class"

    def check(self, *argv, cxx=COMPILER, csv_file=None):
        with mock.patch.dict(os.environ, {"CXX": cxx}):
            return run_main(check_class.main, *argv, "--reasons", self.reasons,
                            "--csv", csv_file or self.csv)

    def hand_in(self, files):
        """A class folder holding `files`: each path (STUDENT/NAME) with its text."""
        for name, text in files.items():
            path = self.hand_ins / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(text, bytes):
                path.write_bytes(text)
            else:
                path.write_text(text)
        return self.hand_ins

    def read(self, folder=None):
        items = check_class.hand_in_list(TOP)
        return check_class.read_class(folder or self.hand_ins, items)

    def test_the_table_has_a_row_a_student_and_a_column_an_item_and_the_reasons(self):
        # ben's hand-ins, which bring out every kind of cell and reason. The
        # row of ada's, all right, is the teachers' page's own, checked by the
        # page's test of the same command.
        shutil.copytree(HAND_INS / "ben", self.hand_ins / "ben")
        status, out = self.check(self.hand_ins)
        self.assertEqual(status, 0, out)
        lines = out.splitlines()
        self.assertEqual(lines[:2], TABLE, out)
        self.assertEqual(lines[2], f"The reasons for 3 that did not pass: {self.reasons}")
        reasons = self.reasons.read_text()
        headings = [line for line in reasons.splitlines() if line.startswith("== ")]
        self.assertEqual(headings, ["== ben/ex6.cpp (copy-made): Not yet",
                                    "== ben/ex10.cpp (row): Not yet",
                                    "== ben/ex11.cpp (mended): Not yet",
                                    "== ben: not taken"])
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
        with open(self.csv, newline="", encoding="utf-8") as table:
            rows = list(csv.reader(table))
        self.assertEqual([row[:9] for row in rows], [TABLE[0].split()[:9]]
                         + [["ben", "present", "Not yet", "Yes", "missing", "missing",
                             "missing", "Not yet", "Not yet"]])
        self.assertEqual(rows[1][9], TABLE[1].split("Not yet      ")[-1])

    def test_the_reasons_count_verdicts_not_lines_that_look_like_their_headings(self):
        # One Not yet, whose reasons hold what it writes to standard error:
        # lines that begin as a reason's heading does.
        program = ('#include <cstdio>\nint main() { std::fputs("== a/ex6.cpp (x): Not yet\\n'
                   '\\n== b/ex7.cpp (y): Not yet\\n", stderr); }\n')
        status, out = self.check(self.hand_in({"ann/ex7.cpp": program}))
        self.assertEqual(status, 0, out)
        self.assertIn(f"The reasons for 1 that did not pass: {self.reasons}\n", out)
        self.assertIn("== a/ex6.cpp (x): Not yet", self.reasons.read_text())

    def test_the_checks_run_several_at_once(self):
        # A stand-in compiler that notes when each build starts and ends.
        log = self.folder / "builds"
        slow = self.folder / "slow-compiler"
        slow.write_text(f"#!/bin/sh\necho start >> '{log}'\nsleep 0.5\n"
                        f"echo end >> '{log}'\nexit 1\n")
        slow.chmod(0o755)
        hand_ins = self.hand_in({f"{student}/ex7.cpp": "int main() { return 0; }\n"
                                 for student in ("a", "b", "c", "d")})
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

    def test_every_file_not_taken_is_named_in_its_students_row(self):
        self.hand_in({"cy/Ex6.cpp": "", "cy/ex10.cc": "", "cy/ex_11.cpp": "",
                      "cy/Exercise-7.CPP": "", "cy/answers.txt": "", "cy/ex8.jpeg": "",
                      "cy/notes.txt": "", "cy/work.zip": b"PK", "cy/homework/ex9.cpp": "",
                      "cy/homework/deeper/sketch.png": "", "cy/.DS_Store": "",
                      "cy/__MACOSX/ex6.cpp": "", "cy/answers.md": "# My answers\n",
                      "dee.zip": b"PK", "notes.txt": "", "__MACOSX/x": "", ".git/x": ""})
        (self.hand_ins / "cy" / "ex9.cpp").mkdir()
        os.mkfifo(self.hand_ins / "cy" / "ex7.cpp")
        cy, dee, notes = self.read()
        self.assertEqual(problems_of(cy), [
            ("cy/Ex6.cpp", check_class.NEAR_MISS, "ex6.cpp"),
            ("cy/Exercise-7.CPP", check_class.NEAR_MISS, "ex7.cpp"),
            ("cy/answers.txt", check_class.NEAR_MISS, "answers.md"),
            ("cy/ex10.cc", check_class.NEAR_MISS, "ex10.cpp"),
            ("cy/ex7.cpp", check_class.NOT_REGULAR, ""),
            ("cy/ex8.jpeg", check_class.NEAR_MISS, "ex8.jpg or ex8.png or ex8.pdf"),
            ("cy/ex_11.cpp", check_class.NEAR_MISS, "ex11.cpp"),
            ("cy/notes.txt", check_class.OTHER_FILE, ""),
            ("cy/work.zip", check_class.ARCHIVE, ""),
            ("cy/homework/ex9.cpp", check_class.NESTED, "ex9.cpp"),
            ("cy/homework/deeper/sketch.png", check_class.NESTED, "")])
        self.assertEqual([(h.name, h.unread) for h in (dee, notes)], [
            ("dee.zip", Problem("dee.zip", check_class.ARCHIVE)),
            ("notes.txt", Problem("notes.txt", check_class.LOOSE_FILE))])
        # The check's own files are no hand-ins, though they stand among them.
        (self.hand_ins / "class.csv").write_text("the last check's\n")
        status, out = self.check(self.hand_ins, csv_file=self.hand_ins / "class.csv")
        self.assertEqual(status, 0, out)
        self.assertFalse([line for line in out.splitlines() if line.startswith("class.csv")])
        rows = {line.split()[0]: line for line in out.splitlines()[1:4]}
        self.assertEqual(rows["cy"].split()[1:9], ["present"] + ["missing"] * 7)
        self.assertIn("cy/ex10.cc (for ex10.cpp?); cy/ex7.cpp (not a file); ", rows["cy"])
        self.assertIn("cy/work.zip (an archive: unpack it); cy/homework/ex9.cpp (in a folder)",
                      rows["cy"])
        for name, rule in (("dee.zip", check_class.ARCHIVE),
                           ("notes.txt", check_class.LOOSE_FILE)):
            with self.subTest(name):
                self.assertTrue(rows[name].endswith(RULES[rule]), rows[name])
        self.assertNotIn("MACOSX", out)
        self.assertNotIn(".git", out)
        self.assertNotIn("DS_Store", out)

    def test_a_walk_is_bounded_and_follows_no_link_out_of_the_class(self):
        deep = self.hand_ins / "deep"
        deep.mkdir(parents=True)
        self.addCleanup(remove_deep, deep)
        for _ in range(1100):
            deep = deep / "d"
            deep.mkdir()
        (self.hand_ins / "eve").mkdir()
        (self.hand_ins / "eve" / "disk").symlink_to("/")
        (self.hand_ins / "eve" / "ex6.cpp").symlink_to("/etc/hostname")
        (self.hand_ins / "eve" / "ex7.cpp").symlink_to("../deep")
        (self.hand_ins / "root").symlink_to("/")
        (self.hand_ins / "many").mkdir()
        for number in range(check_class.MAX_NAMES + 1):
            (self.hand_ins / "many" / f"f{number:04}").write_text("")
        began = time.monotonic()
        deep_row, eve, many, root = self.read()
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(problems_of(deep_row), [
            ("deep/d/d/d/d/d/", check_class.TOO_DEEP, "")])
        self.assertEqual(problems_of(eve), [
            ("eve/disk", check_class.LINK_OUT, ""), ("eve/ex6.cpp", check_class.LINK_OUT, ""),
            ("eve/ex7.cpp/d/d/d/d/", check_class.TOO_DEEP, "")])
        self.assertEqual(problems_of(many)[-1], ("many/", check_class.TOO_MANY, ""))
        self.assertEqual(len(problems_of(many)), check_class.MAX_NAMES + 1)
        self.assertEqual(root.unread, Problem("root", check_class.LINK_OUT, "/"))

    def test_a_code_file_too_large_is_not_checked_and_a_large_photograph_is_present(self):
        self.hand_in({"ann/ex6.cpp": "", "ann/ex8.jpg": "", "ann/answers.md": ""})
        for name, size in (("ex6.cpp", check_class.MAX_SIZE + 1), ("ex8.jpg", 8 << 20),
                           ("answers.md", 4 << 30)):
            os.truncate(self.hand_ins / "ann" / name, size)
        ann, = self.read()
        self.assertEqual({column: ann.cells[column].shown for column in ("ex6", "ex8", "answers")},
                         {"ex6": "not checked", "ex8": "present", "answers": "present"})
        self.assertEqual(ann.cells["ex6"].lines, [describe(Problem("ann/ex6.cpp",
                                                                   check_class.TOO_BIG))])
        self.assertEqual(problems_of(ann), [("ann/answers.md", check_class.TOO_BIG, "")])

    def test_names_that_are_not_utf8_or_hold_control_characters_are_shown_escaped(self):
        self.hand_in({"jos\xe9-utf8/ex8.png": "",
                      os.fsdecode(b"Jos\xe9") + "/ex7.cpp": "int main() { return 0; }\n",
                      os.fsdecode(b"\xe9" * 250) + "/ex7.cpp": "int main() { return 0; }\n",
                      os.fsdecode(b"Jos\xe9") + "/" + os.fsdecode(b"n\xf6tes.txt"): "",
                      "ann\x1b[32m Yes\r/ex8.pdf": "",
                      "bo/x\x1b[2J\u202e\n.txt": "", "=HYPERLINK(x)/ex8.png": ""})
        status, out = self.check(self.hand_ins)
        self.assertEqual(status, 0, out)
        rows = out.splitlines()[2:7]
        self.assertEqual([row.split()[0] for row in rows],
                         ["Jos\\xe9", "ann\\x1b[32m", "bo", "jos\xe9-utf8", "\\xe9" * 250])
        # A spreadsheet takes a cell that begins with = as a formula.
        with open(self.csv, newline="", encoding="utf-8") as table:
            self.assertEqual(list(csv.reader(table))[1][0], "'=HYPERLINK(x)")
        self.assertIn("Jos\\xe9/n\\xf6tes.txt", rows[0])
        self.assertEqual([rows[0].split()[3], rows[4].split()[3]], ["Not", "Not"])
        self.assertIn("== Jos\\xe9/ex7.cpp (free-swap): Not yet\nChecking Jos\\xe9/ex7.cpp ",
                      self.reasons.read_text())
        self.assertIn("ann\\x1b[32m Yes\\r  ", rows[1])
        self.assertIn("bo/x\\x1b[2J\\u202e\\n.txt", rows[2])
        self.assertNotIn("\x1b", out + self.csv.read_text() + self.reasons.read_text())
        self.assertNotIn("\r", out + self.reasons.read_text())
        # Under a strict encoding, as LANG=C may give, the check runs as a command.
        checked = subprocess.run(
            [sys.executable, "-B", str(TOP / "tools" / "check_class.py"), str(self.hand_ins),
             "--reasons", str(self.reasons), "--csv", str(self.csv)],
            env=dict(os.environ, CXX=COMPILER, LANG="C", LC_ALL="C",
                     PYTHONIOENCODING="ascii:strict"), capture_output=True)
        self.assertEqual((checked.returncode, checked.stderr), (0, b""), checked.stdout)
        self.assertIn(b"jos\\xe9-utf8", checked.stdout)

    def test_an_unreadable_students_folder_gets_its_row_not_checked(self):
        self.hand_in({"ann/ex8.pdf": "", "bob/ex8.pdf": "", "cat/ex8.pdf": ""})
        locked = self.hand_ins / "bob"
        scandir = os.scandir

        def refused(path):
            if not isinstance(path, int) and Path(path) == locked:
                raise PermissionError(13, "Permission denied", str(path))
            return scandir(path)
        with mock.patch.object(check_class.os, "scandir", refused):
            status, out = self.check(self.hand_ins)
        self.assertEqual(status, 0, out)
        rows = out.splitlines()[1:4]
        self.assertEqual([row.split()[:2] for row in rows],
                         [["ann", "missing"], ["bob", "not"], ["cat", "missing"]])
        self.assertIn(RULES[check_class.FOLDER_UNREADABLE], rows[1])
        self.assertIn("== bob: not checked", self.reasons.read_text())

    def test_a_file_that_cannot_be_written_is_named_after_the_whole_table(self):
        self.hand_in({"ann/Ex8.pdf": "", "bob/answers.md": "# My answers\n"})
        (self.folder / "a-folder").mkdir()
        cases = [Path("/dev/full"), self.folder / "a-folder",
                 self.folder / "no-such-folder" / "reasons.txt"]
        if os.geteuid() != 0:   # root writes where the mode says no one may
            (self.folder / "read-only").write_text("")
            (self.folder / "read-only").chmod(0o444)
            cases.append(self.folder / "read-only")
        for path in cases:
            for option in ("--reasons", "--csv"):
                with self.subTest(path=path, option=option):
                    with mock.patch.dict(os.environ, {"CXX": COMPILER}):
                        status, out = run_main(check_class.main, self.hand_ins, "--reasons",
                                               self.reasons, "--csv", self.csv, option, path)
                    self.assertEqual(status, 2, out)
                    lines = out.splitlines()
                    self.assertEqual([line.split()[0] for line in lines[:3]],
                                     ["student", "ann", "bob"])
                    self.assertIn(f"check_class.py: {path}: {RULES[check_class.NOT_WRITTEN]}",
                                  out)

    def test_output_that_cannot_be_printed_still_leaves_the_files(self):
        self.hand_in({"ann/Ex8.pdf": ""})
        with open("/dev/full", "w") as full:
            checked = subprocess.run(
                [sys.executable, "-B", str(TOP / "tools" / "check_class.py"), str(self.hand_ins),
                 "--reasons", str(self.reasons), "--csv", str(self.csv)],
                env=dict(os.environ, CXX=COMPILER), stdout=full, stderr=subprocess.PIPE,
                text=True, timeout=60)
        self.assertEqual(checked.returncode, 2, checked.stderr)
        self.assertNotIn("Traceback", checked.stderr)
        self.assertIn(str(self.csv), checked.stderr)
        self.assertIn("ann", self.csv.read_text())
        self.assertIn("ann/Ex8.pdf", self.reasons.read_text())

    def test_a_hand_in_that_kills_its_answer_check_costs_only_its_own_cell(self):
        pid_file = self.folder / "pid"
        killer = KILLER.replace("ABOVE", "1").replace("PIDFILE", str(pid_file))
        status, out = self.check(self.hand_in({"ann/ex6.cpp": killer,
                                               "bob/ex8.png": ""}), "--jobs", "1")
        self.assertEqual(status, 0, out)
        rows = out.splitlines()[1:3]
        self.assertEqual([row.split()[:4] for row in rows],
                         [["ann", "missing", "not", "checked"],
                          ["bob", "missing", "missing", "missing"]])
        self.assertIn(f"ann/ex6.cpp: {RULES[check_class.CHECK_ENDED]}: killed by signal 9",
                      self.reasons.read_text())
        # What the killed check ran is ended all the same.
        self.assertFalse(still_running(int(pid_file.read_text())))

    def test_a_hand_in_finds_no_file_of_the_class_check_open_in_its_check(self):
        secret = self.folder / "secret.txt"
        secret.write_text("a file the class check has open\n")
        lister = FILES_LISTER.replace("ABOVE", "1")
        with open(secret):
            status, out = self.check(self.hand_in({"ann/ex7.cpp": lister}))
        self.assertEqual(status, 0, out)
        reasons = self.reasons.read_text()
        # Its own check's output file is open there: the list is of the right process.
        self.assertIn("ex7.out]", reasons)
        self.assertNotIn(str(secret), reasons)

    def test_the_class_checks_garbage_is_not_collected_in_its_answer_checks(self):
        # A finalizer of the class check's (a folder's removal, a file's
        # flush) must run in the class check alone, not again in each fork.
        finalized = self.folder / "finalized"

        class Cycle:
            def __del__(self):
                with open(finalized, "a") as noted:
                    noted.write(f"{os.getpid()}\n")

        self.addCleanup(gc.enable)
        gc.disable()                    # kept, uncollected, until the forks are made
        cycle = Cycle()
        cycle.me = cycle
        del cycle
        status, out = self.check(self.hand_in({"ann/ex6.cpp": "int main() {}\n"}))
        gc.enable()
        gc.collect()
        self.assertEqual(finalized.read_text().split(), [str(os.getpid())], out)

    def test_a_check_that_outlives_its_time_is_stopped_and_not_checked(self):
        spinner = "#include <unistd.h>\nint main() { for (;;) pause(); }\n"
        # The answer check's own limit is a minute: this one is stopped a
        # second after it starts.
        began = time.monotonic()
        with mock.patch.object(check_class, "GRACE", 1 - check_class.answer.LIMIT):
            status, out = self.check(self.hand_in({"ann/ex7.cpp": spinner}))
        self.assertEqual(status, 0, out)
        # Stopped by the class check, long before the answer check's own limit.
        self.assertLess(time.monotonic() - began, check_class.answer.LIMIT / 2)
        self.assertEqual(out.splitlines()[1].split()[3:5], ["not", "checked"])
        self.assertIn(f"ann/ex7.cpp: {RULES[check_class.CHECK_HUNG]}", self.reasons.read_text())

    def test_a_hand_in_that_kills_the_class_check_leaves_the_rows_before_it(self):
        killer = KILLER.replace("ABOVE", "2").replace("PIDFILE", "")
        self.hand_in({"ann/ex7.cpp": "int main() { return 0; }\n", "zed/ex6.cpp": killer})
        checked = subprocess.run(
            [sys.executable, "-B", str(TOP / "tools" / "check_class.py"), str(self.hand_ins),
             "--jobs", "1", "--reasons", str(self.reasons), "--csv", str(self.csv)],
            env=dict(os.environ, CXX=COMPILER), capture_output=True, text=True, timeout=60)
        self.assertEqual(checked.returncode, -signal.SIGKILL, checked.stdout)
        rows = checked.stdout.splitlines()
        self.assertEqual([row.split()[:4] for row in rows],
                         [["student", "answers", "ex6", "ex7"],
                          ["ann", "missing", "missing", "Not"]])

    def test_a_class_check_told_to_stop_stops_at_once(self):
        hand_ins = self.folder / "class"
        for student in ("a", "b", "c", "d"):
            (hand_ins / student).mkdir(parents=True)
            (hand_ins / student / "ex7.cpp").write_text(never_ending(self.fifo))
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

    def test_a_stop_as_an_answer_check_is_forked_ends_it_alone(self):
        # The fork ends as a new process would, stopped: the class check's
        # own handling of a stop (its "stopped" line) never runs in it.
        self.hand_in({"ann/ex6.cpp": "int main() {}\n"})
        checked = subprocess.run(
            [sys.executable, "-B", "-c", STOPPED_AS_FORKED, str(TOP / "tools"),
             str(self.hand_ins), "--reasons", str(self.reasons), "--csv", str(self.csv)],
            env=dict(os.environ, CXX=COMPILER), capture_output=True, text=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""), checked.stdout)
        self.assertNotIn("stopped", checked.stdout)
        self.assertEqual(checked.stdout.splitlines()[1].split()[:4],
                         ["ann", "missing", "not", "checked"])
        self.assertIn(f"ann/ex6.cpp: {RULES[check_class.CHECK_ENDED]}: "
                      f"killed by signal {int(signal.SIGINT)}", self.reasons.read_text())

    def test_a_folder_without_hand_ins_or_no_folder_is_refused(self):
        (self.folder / "empty").mkdir()
        for folder, rule in [(self.folder / "empty", check_class.NO_STUDENTS),
                             (self.folder / "none", check_class.NOT_A_FOLDER)]:
            with self.subTest(folder.name):
                status, out = self.check(folder)
                self.assertEqual(status, 2)
                self.assertEqual(out, f"check_class.py: {describe(Problem(str(folder), rule))}\n")

    def test_a_hand_in_that_rewrites_anothers_file_changes_no_verdict(self):
        # Every hand-in is read before any runs: the first student's program
        # rewrites the second's file, whose verdict stays the one it earns
        # (an exercise without a probe: one build each).
        victim = self.hand_ins / "b" / "ex11.cpp"
        self.hand_in({"b/ex11.cpp": (HAND_INS / "ada" / "ex11.cpp").read_text(),
                      "a/ex11.cpp": "#include <cstdio>\nint main() {\n"
                                    f"  FILE* f = std::fopen(\"{victim}\", \"w\");\n"
                                    "  std::fputs(\"int main() { return 1; }\\n\", f);"
                                    " std::fclose(f);\n}\n"})
        status, out = self.check(self.hand_ins, "--jobs", "1")
        with open(self.csv, newline="", encoding="utf-8") as table:
            rows = {row[0]: row for row in csv.reader(table)}
        ex11 = rows["student"].index("ex11")
        self.assertEqual((rows["a"][ex11], rows["b"][ex11]), ("Not yet", "Yes"), out)
        self.assertIn("return 1", victim.read_text())


def saved(*questions):
    """An answers.md as the students' edition saves it: each question a
    tuple of its id, its first check, its predicted lines and its kind."""
    parts = ["# My answers\n\nSaved from the students' edition on 2026-12-21 14:03.\n",
             "## Exercise 4\n"]
    for question, first, lines, kind in questions:
        part = f"Question: {question}\nFirst check: {first}\n"
        if lines is not None:
            part += "Standard output, as predicted:\n\n" + "".join(
                f"    {line}\n" for line in lines) + "\n"
        if kind is not None:
            part += f"Standard error, as predicted: {kind}\n"
        parts.append(part + "Why:\n\n    Because.\n    Question: not one\n")
    return "\n".join(parts)


class PredictionsTest(unittest.TestCase):

    def test_an_answers_file_is_read_as_the_students_edition_saves_it(self):
        text = ("# My answers\n\n## Exercise 4\n\nQuestion: exercises.md#4\n"
                "First check: not right\nStandard output, as predicted:\n\n"
                "    one\n    \n\n        indented\n    Question: typed\n\n"
                "Standard error, as predicted: double free\nWhy:\n\n    First check: right\n"
                "\nQuestion: exercises.md#4/2\nFirst check: shown without predicting\n"
                "\n## Exercise 5\n\nFirst check: right\n"
                "Question: exercises.md#4\nFirst check: right\n")
        self.assertEqual(check_class.read_answers(text), [
            check_class.Prediction("exercises.md#4", "not right",
                                   ["one", "", "", "    indented", "Question: typed"],
                                   "double free"),
            check_class.Prediction("exercises.md#4/2", "shown without predicting")])

    def test_each_question_gets_its_right_first_checks_and_commonest_wrong_line(self):
        right = ("q", "right", ["A 2", "B 1"], "none")
        for name, answers, expected in [
                ("the first line that differs from a right one",
                 [right, right, ("q", "not right", ["A 2", "B 2"], "none"),
                  ("q", "not right", ["A 2 ", "B 2", "C"], "none"),
                  ("q", "not right", ["B 1", "A 2"], "none")],
                 (2, 5, "B 2", 2, 3)),
                ("a line too few", [right, ("q", "not right", ["A 2"], "none")],
                 (1, 2, "(a line too few)", 1, 1)),
                ("the kind of error", [right, ("q", "not right", ["A 2", "B 1"], "double free")],
                 (1, 2, "standard error: double free", 1, 1)),
                ("none right: the first line typed",
                 [("q", "not right", ["B 1"], None), ("q", "not right", [], "leak")],
                 (0, 2, "B 1", 1, 2)),
                ("shown and unchecked are not counted",
                 [right, ("q", "shown without predicting", None, None),
                  ("q", "not checked", ["x"], None)],
                 (1, 1, "", 0, 0))]:
            with self.subTest(name):
                hand_ins = [check_class.HandIn(str(n), files={"answers.md": saved(a).encode()})
                            for n, a in enumerate(answers)]
                hand_ins.append(check_class.HandIn("no-answers"))
                tally, = check_class.tally_predictions(hand_ins)
                self.assertEqual((tally.right, tally.checked, tally.wrong_line,
                                  tally.wrong_count, tally.wrong_of), expected)

    def test_the_class_check_prints_the_predictions_table(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        hand_ins = Path(folder.name) / "class"
        for student, first, line in (("ann", "right", "A 2"), ("bob", "not right", "A 1"),
                                     ("cy", "not right", "A \x1b[2J")):
            (hand_ins / student).mkdir(parents=True)
            (hand_ins / student / "answers.md").write_text(
                saved(("exercises.md#4", first, [line], "none")))
        (hand_ins / "dee").mkdir()
        status, out = run_main(check_class.main, hand_ins, "--reasons",
                               Path(folder.name) / "r", "--csv", Path(folder.name) / "c")
        self.assertEqual(status, 0, out)
        lines = out.splitlines()
        at = lines.index("What the predictions bring out, from 3 answers.md:")
        self.assertEqual([line.split("  ")[0] for line in lines[at + 1:]],
                         ["question", "exercises.md#4"])
        self.assertIn(' 1 of 3 ', lines[at + 2])
        self.assertTrue(lines[at + 2].endswith('"A 1" (1 of 2)'), lines[at + 2])


if __name__ == "__main__":
    unittest.main()
