"""Running a command as the checks run one: what it and its children write
until the output closes, within a time and a size, and nothing left
running afterwards, whatever other checks run beside it, however the
command hides what it started, and however the check itself is stopped."""

import ctypes
import gc
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

from lessonlib import process
from lessonlib.problems import Fault
from lessonlib.process import Runner, run_shell
from support import TOP, FifoCase, end_process, is_running, still_running

# A command line that runs one command, as a check does, and prints how it
# ended: argv[1] is the command, argv[2] its seconds.
DRIVER = """
import os, sys, time
from pathlib import Path
from lessonlib.process import run_command_line, run_shell

def main():
    ran = run_shell(sys.argv[1], Path.cwd(), dict(os.environ),
                    time.monotonic() + float(sys.argv[2]))
    print(ran.status, ran.unfinished)
    return 0

run_command_line(main, "driver")
"""


def run(command, seconds=5, limit=1024 * 1024, folder=None):
    with tempfile.TemporaryDirectory() as made:
        return run_shell(command, Path(folder or made), dict(os.environ),
                         time.monotonic() + seconds, limit)


def pids_in(path):
    return [int(pid) for pid in path.read_text().split()]


class FolderCase(FifoCase):
    """A folder of its own, with the FIFO in it."""

    def setUp(self):
        super().setUp()
        self.folder = self.fifo.parent

    def start_driver(self, command, seconds):
        driver = subprocess.Popen([sys.executable, "-S", "-B", "-c", DRIVER, command,
                                   str(seconds)], cwd=self.folder,
                                  env=dict(os.environ, PYTHONPATH=str(TOP / "tools")),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(end_process, driver)
        return driver

    def assert_none_running(self, pids, seconds=0):
        self.assertTrue(pids)
        left = [pid for pid in pids if still_running(pid, seconds)]
        self.assertEqual(left, [], "still running")


class RunShellTest(unittest.TestCase):

    def test_the_streams_status_and_signal_are_as_the_command_left_them(self):
        cases = [
            ("printf 'a\\0b\\r\\n'; printf err >&2", 0, None, b"a\0b\r\n", b"err"),
            ("exit 3", 3, None, b"", b""),
            ("kill -TERM $$", None, 15, b"", b""),
        ]
        for command, status, signal_number, stdout, stderr in cases:
            with self.subTest(command):
                ran = run(command)
                self.assertEqual((ran.status, ran.signal, ran.stdout, ran.stderr),
                                 (status, signal_number, stdout, stderr))
                self.assertEqual(ran.ended, status is not None)

    def test_standard_input_is_empty_whatever_the_callers_is(self):
        # The caller's standard input, here a pipe nobody writes to, would
        # keep cat waiting until the deadline.
        read_end, write_end = os.pipe()
        kept = os.dup(0)
        os.dup2(read_end, 0)
        try:
            ran = run("cat; echo done", seconds=2)
        finally:
            os.dup2(kept, 0)
            for fd in (kept, read_end, write_end):
                os.close(fd)
        self.assertTrue(ran.ended)
        self.assertEqual(ran.stdout, b"done\n")

    def test_what_a_child_writes_after_the_command_ends_is_read(self):
        for command in ("echo one; (sleep 0.2; echo two) &",
                        "echo one; (sleep 0.2; echo two) 2>/dev/null &"):
            with self.subTest(command):
                ran = run(command)
                self.assertEqual(ran.stdout, b"one\ntwo\n")
                self.assertTrue(ran.ended)

    def test_a_command_cut_short_says_why(self):
        cases = [("echo one; sleep 30", 0.3, process.TIMED_OUT, b"one\n"),
                 ("exec >/dev/null 2>&1; sleep 30", 0.3, process.TIMED_OUT, b""),
                 ("(sleep 30) & echo one", 0.3, process.OUTPUT_KEPT_OPEN, b"one\n")]
        for command, seconds, rule, stdout in cases:
            with self.subTest(command):
                began = time.monotonic()
                ran = run(command, seconds=seconds)
                self.assertLess(time.monotonic() - began, seconds + 2)
                self.assertFalse(ran.ended)
                self.assertEqual(ran.cut.rule, rule)
                self.assertEqual(ran.stdout, stdout)

    def test_output_past_the_limit_stops_the_command_at_once(self):
        began = time.monotonic()
        ran = run("head -c 100000000 /dev/zero", seconds=30, limit=1000)
        self.assertLess(time.monotonic() - began, 5)
        self.assertFalse(ran.ended)
        self.assertEqual(ran.cut.rule, process.TOO_MUCH_OUTPUT)
        self.assertLessEqual(len(ran.stdout), 1000 + 65536)

    def test_a_runner_told_to_stop_starts_no_more_commands(self):
        runner = Runner()
        runner.stop()
        with tempfile.TemporaryDirectory() as folder, self.assertRaises(KeyboardInterrupt):
            runner.run("echo one", Path(folder), dict(os.environ), time.monotonic() + 5)

    def test_a_command_that_cannot_start_says_why(self):
        with tempfile.TemporaryDirectory() as folder:
            gone = Path(folder) / "gone"
            with self.assertRaises(Fault) as raised:
                run_shell("true", gone, dict(os.environ), time.monotonic() + 5)
        self.assertEqual(raised.exception.problem.rule, process.CANNOT_START)
        self.assertIn(str(gone), raised.exception.problem.detail)

    def test_the_keeper_keeps_none_of_the_checks_files_open(self):
        # The keeper is forked from the check. Another command's pipe held
        # open in it would keep that command's keeper from seeing its check
        # end; here, a file the check holds stands for them.
        with tempfile.NamedTemporaryFile(prefix="held-by-the-check-") as held:
            ran = run('for f in /proc/$PPID/fd/*; do readlink "$f"; done')
        self.assertTrue(ran.ended, ran.unfinished)
        files = ran.stdout.decode().split()
        self.assertTrue(any(f.startswith("pipe:") for f in files))    # its own pipes
        self.assertNotIn(held.name, files)


def open_files():
    return set(os.listdir("/proc/self/fd"))


class ForkedKeeperTest(unittest.TestCase):
    """What a keeper forked from the check must not take from it."""

    def test_a_stop_that_comes_as_the_keeper_is_forked_leaves_nothing_behind(self):
        # Ctrl-C in the moment of the fork: it waits, blocked, and comes
        # once the fork is done, before the runner knows of its keeper.
        self.addCleanup(signal.signal, signal.SIGINT,
                        signal.signal(signal.SIGINT, signal.default_int_handler))
        real_fork = os.fork

        def fork_as_stopped():
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            return real_fork()

        files, children = open_files(), set(process.children())
        with tempfile.TemporaryDirectory() as folder:
            with mock.patch.object(os, "fork", fork_as_stopped), \
                    self.assertRaises(KeyboardInterrupt):
                run(f"echo $$ > {folder}/pid; exec sleep 30", folder=folder)
            started = Path(folder, "pid")
            pids = pids_in(started) if started.exists() else []
        self.assertEqual(set(process.children()) - children, set())
        self.assertEqual(open_files() - files, set())
        self.assertEqual([pid for pid in pids if still_running(pid, 2)], [])

    def test_the_collector_never_runs_in_a_keeper(self):
        # A collection there would run the finalizers of the check's
        # objects (a file's flush, a folder's removal) in the keeper.
        check = os.getpid()
        with tempfile.TemporaryDirectory() as folder:
            seen = Path(folder) / "collections"

            def note_collection(phase, info):
                if phase == "start" and os.getpid() != check:
                    with open(seen, "a") as noted:
                        noted.write(f"{os.getpid()}\n")

            threshold = gc.get_threshold()
            self.addCleanup(gc.set_threshold, *threshold)
            gc.callbacks.append(note_collection)
            self.addCleanup(gc.callbacks.remove, note_collection)
            gc.set_threshold(1)         # a collection at every allocation
            ran = run("true")
            gc.set_threshold(*threshold)
            self.assertTrue(ran.ended, ran.unfinished)
            self.assertFalse(seen.exists(), "collected in a keeper")


class NothingLeftTest(FolderCase):

    def test_everything_the_command_started_is_ended_however_deep(self):
        python = sys.executable
        # Each case notes its processes' ids in ./pids, then waits until
        # they all have, so that the run ends with every one of them started.
        cases = {
            "a child in the group": "sleep 120 & echo $! >> pids",
            "a setsid'd child's own child":
                "setsid sh -c 'sleep 120 & echo $! >> pids; echo $$ >> pids; wait' &",
            "three generations, each in a session of its own":
                "setsid sh -c 'setsid sh -c \"setsid sleep 120 & echo \\$! >> pids; "
                "echo \\$\\$ >> pids; wait\" & echo $$ >> pids; wait' &",
            "setsid sh -c 'sleep 120 & sleep 120'":
                "setsid sh -c 'sleep 120 & echo $! >> pids; echo $$ >> pids; exec sleep 120' &",
            "a grandchild under a child that made itself a subreaper":
                f"{python} -S -c 'import ctypes, os, subprocess, time\n"
                "ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)\n"
                "subprocess.run([\"sh\", \"-c\", \"setsid sleep 120 & echo $! >> pids\"])\n"
                "open(\"pids\", \"a\").write(\"%d\\n\" % os.getpid())\n"
                "time.sleep(120)' &",
        }
        wanted = {name: command.count(">> pids") + ("open(" in command)
                  for name, command in cases.items()}
        for name, command in cases.items():
            with self.subTest(name):
                pids = self.folder / "pids"
                pids.write_text("")
                ran = run(f"exec >/dev/null 2>&1; {command}\n"
                          f"while [ $(wc -l < pids) -lt {wanted[name]} ]; do sleep 0.01; done",
                          folder=self.folder)
                self.assertTrue(ran.ended, ran.unfinished)
                self.assertEqual(len(pids_in(pids)), wanted[name])
                self.assert_none_running(pids_in(pids))

    def test_what_a_command_that_kills_its_keeper_started_is_ended_too(self):
        pids = self.folder / "pids"
        ran = run("exec >/dev/null 2>&1; setsid sh -c 'sleep 120 & echo $! >> pids; "
                  "echo $$ >> pids; wait' & sleep 120 & echo $! >> pids\n"
                  "while [ $(wc -l < pids) -lt 3 ]; do sleep 0.01; done; kill -9 $PPID; "
                  "sleep 120", folder=self.folder)
        self.assertEqual(ran.cut.rule, process.KEEPER_LOST)
        self.assert_none_running(pids_in(pids))

    def test_checks_at_once_each_get_the_verdict_they_get_alone(self):
        # Each late child leaves the group, and prints after its command has
        # ended; beside them, other checks' commands end, one after another.
        late = "echo early; setsid sh -c 'sleep 0.3; echo late' &"
        alone = run(late)
        self.assertEqual(alone.stdout, b"early\nlate\n")
        done = threading.Event()

        def others():
            while not done.is_set():
                run("true")

        beside = threading.Thread(target=others)
        beside.start()
        try:
            threads, outcomes = [], {}
            for number in range(3):
                thread = threading.Thread(
                    target=lambda n=number: outcomes.__setitem__(n, run(late)))
                threads.append(thread)
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            done.set()
            beside.join()
        for number, ran in outcomes.items():
            with self.subTest(number):
                self.assertEqual((ran.stdout, ran.status, ran.cut),
                                 (alone.stdout, alone.status, alone.cut))

    def test_a_check_told_to_stop_while_it_cleans_up_leaves_nothing_running(self):
        many = ("for i in $(seq 40); do setsid sleep 120 & echo $! >> pids; done; "
                f"echo ready > {self.fifo}; sleep 120")
        cases = {"one SIGTERM": [signal.SIGTERM],
                 "Ctrl-C twice, 20 ms apart": [signal.SIGINT, signal.SIGINT]}
        for name, signals in cases.items():
            with self.subTest(name):
                (self.folder / "pids").write_text("")
                driver = self.start_driver(many, 60)
                self.wait_ready()
                for number in signals:
                    driver.send_signal(number)
                    time.sleep(0.02)
                out, err = driver.communicate(timeout=30)
                self.assertEqual(driver.returncode, 130, err)
                self.assertEqual(out.decode().splitlines(), ["driver: stopped"])
                self.assertNotIn(b"Traceback", err)
                self.assert_none_running(pids_in(self.folder / "pids"))

    def test_a_checker_killed_or_frozen_leaves_nothing_running(self):
        command = f"setsid sleep 120 & echo $! > {self.fifo}; sleep 120"
        for how in (signal.SIGKILL, signal.SIGSTOP):
            with self.subTest(signal.Signals(how).name):
                seconds = 0.5
                driver = self.start_driver(command, seconds)
                pid = int(self.wait_ready())
                driver.send_signal(how)
                # The keeper ends the command at once when its check is
                # gone, and a second past the deadline when it is frozen.
                self.assertFalse(still_running(pid, seconds + 10))
                self.assertTrue(how == signal.SIGKILL or is_running(driver.pid))


def traceback_of_the_tools(printed: bytes, command: str) -> bool:
    """Whether `printed` holds a traceback from the tools' own code: from
    the command's lines, or from lessonlib. A signal that comes before the
    command's first line has run (its "line 0") is Python's own start's."""
    text = printed.decode(errors="replace")
    if "Traceback" not in text:
        return False
    frames = re.findall(r'File "([^"]*)", line (\d+)', text)
    return any("lessonlib" in path or (path.endswith(command) and line != "0")
               for path, line in frames)


class SubreaperTest(unittest.TestCase):

    @unittest.skipUnless(sys.platform.startswith("linux"), "subreapers are Linux's")
    def test_a_process_forked_from_a_subreaper_becomes_one_of_its_own(self):
        # The class check forks its answer checks: a fork is no subreaper,
        # though the one it was forked from had become one.
        self.assertTrue(process.become_subreaper())
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            state = ctypes.c_int(0)
            try:
                process.become_subreaper()
                ctypes.CDLL(None).prctl(37, ctypes.byref(state), 0, 0, 0)  # PR_GET_CHILD_SUBREAPER
            finally:
                os.write(write, str(state.value).encode())
                os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as said:
            answer = said.read()
        os.waitpid(pid, 0)
        self.assertEqual(answer, b"1")


class CommandLineTest(unittest.TestCase):
    """What each command at the top of tools/ does when it is stopped as it
    starts, or when its standard output can't be written."""

    COMMANDS = [["check_answer.py"], ["check_class.py", "no-such-folder"],
                ["check_page.py", "names", str(TOP / "README.md")], ["check_lab.py", "--help"]]

    def start(self, command, stdout=subprocess.PIPE):
        # -S: Python's own start (its site module, before the command's first
        # line) can be stopped with a traceback that is Python's, not the tools'.
        return subprocess.Popen([sys.executable, "-S", "-B", str(TOP / "tools" / command[0]),
                                 *command[1:]], stdout=stdout, stderr=subprocess.PIPE)

    def test_ctrl_c_in_the_first_tenth_of_a_second_gives_no_traceback(self):
        for step in range(11):
            command = self.COMMANDS[step % len(self.COMMANDS)]
            with self.subTest(command=command[0], after=step / 100):
                started = self.start(command)
                time.sleep(step / 100)
                started.send_signal(signal.SIGINT)
                out, err = started.communicate(timeout=30)
                self.assertFalse(traceback_of_the_tools(out + err, command[0]), err)

    def test_standard_output_on_a_full_disk_gives_one_line_and_a_failure(self):
        for command in self.COMMANDS:
            with self.subTest(command[0]), open("/dev/full", "w") as full:
                started = self.start(command, stdout=full)
                _, err = started.communicate(timeout=30)
                self.assertNotEqual(started.returncode, 0)
                self.assertEqual(len(err.decode().splitlines()), 1, err)
                self.assertIn(command[0], err.decode())


if __name__ == "__main__":
    unittest.main()
