"""Running a command as the checks run one: what it and its children write
until the output closes, within a time and a size, and nothing left
running afterwards."""

import os
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

from lessonlib import process
from lessonlib.process import run_shell
from support import still_running


def run(command, seconds=5, limit=1024 * 1024):
    with tempfile.TemporaryDirectory() as folder:
        return run_shell(command, Path(folder), dict(os.environ),
                         time.monotonic() + seconds, limit)


class RunShellTest(unittest.TestCase):

    def test_the_streams_status_and_signal_are_as_the_command_left_them(self):
        cases = [
            ("printf 'a\\0b\\r\\n'; printf err >&2", 0, None, b"a\0b\r\n", b"err"),
            ("exit 3", 3, None, b"", b""),
            ("kill -TERM $$", None, 15, b"", b""),
        ]
        for command, status, signal, stdout, stderr in cases:
            with self.subTest(command):
                ran = run(command)
                self.assertEqual((ran.status, ran.signal, ran.stdout, ran.stderr),
                                 (status, signal, stdout, stderr))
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
        ran = run("echo one; (sleep 0.5; echo two) &")
        self.assertEqual(ran.stdout, b"one\ntwo\n")
        self.assertTrue(ran.ended)

    def test_what_a_child_writes_after_the_other_stream_closes_is_read(self):
        ran = run("echo one; (sleep 0.5; echo two) 2>/dev/null &")
        self.assertEqual(ran.stdout, b"one\ntwo\n")

    def test_a_child_that_keeps_running_is_ended_with_the_command(self):
        with tempfile.TemporaryDirectory() as folder:
            pid_file = Path(folder) / "pid"
            ran = run(f"(sleep 30; touch {folder}/late) </dev/null >/dev/null 2>&1 & "
                      f"echo $! > {pid_file}")
            self.assertTrue(ran.ended)
            pid = int(pid_file.read_text())
            self.assertFalse(still_running(pid), "the child is still running")

    def test_a_command_that_outlasts_its_time_is_stopped_at_the_deadline(self):
        began = time.monotonic()
        ran = run("echo one; sleep 30", seconds=0.5)
        self.assertLess(time.monotonic() - began, 5)
        self.assertFalse(ran.ended)
        self.assertEqual(ran.unfinished, "it did not end in the time allowed")
        self.assertEqual(ran.stdout, b"one\n")

    def test_a_command_that_closes_its_output_and_keeps_running_is_stopped_in_time(self):
        began = time.monotonic()
        ran = run("exec >/dev/null 2>&1; sleep 30", seconds=0.5)
        self.assertLess(time.monotonic() - began, 5)
        self.assertFalse(ran.ended)
        self.assertEqual(ran.unfinished, "it did not end in the time allowed")

    def test_a_child_holding_the_output_open_past_the_deadline_is_named(self):
        ran = run("(sleep 30) & echo one", seconds=0.5)
        self.assertFalse(ran.ended)
        self.assertIn("what it started kept its output open", ran.unfinished)

    def test_a_check_told_to_stop_starts_no_more_commands(self):
        with mock.patch.object(process, "_stop", threading.Event()):
            process.stop_all()
            with self.assertRaises(KeyboardInterrupt):
                run("echo one")

    def test_output_past_the_limit_stops_the_command_at_once(self):
        began = time.monotonic()
        ran = run("head -c 100000000 /dev/zero", seconds=30, limit=1000)
        self.assertLess(time.monotonic() - began, 5)
        self.assertFalse(ran.ended)
        self.assertEqual(ran.unfinished, "it wrote more than 1000 bytes, the most a check reads")
        self.assertLessEqual(len(ran.stdout), 1000 + 65536)


if __name__ == "__main__":
    unittest.main()
