"""The lab check on machines that lack one thing each: each step names
itself and what to mend, and the status is 0 only when every step passed.
Stand-in compilers, wrapped round the configured one, play the missing
parts."""

import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from lessonlib import lab as check_lab
from support import COMPILER, TOP, run_main, working_directory

# Stand-ins for a compiler whose sanitizer build lacks one thing; each runs
# the real compiler, $REAL, for every other build.
STAND_INS = {
    "no-sanitizer-library": """
case "$*" in *-fsanitize=address*)
  echo "/usr/bin/ld: cannot find libasan.so.8: No such file or directory" >&2; exit 1;;
esac
exec "$REAL" "$@"
""",
    "deadly-signal": """
case "$*" in *-fsanitize=address*)
  while [ "$1" != -o ]; do shift; done
  printf '#!/bin/sh\\nwhile :; do echo AddressSanitizer:DEADLYSIGNAL >&2; sleep 0.01; done\\n' \\
    > "$2"
  chmod +x "$2"; exit 0;;
esac
exec "$REAL" "$@"
""",
    "no-line-numbers": """
for arg; do shift; [ "$arg" = -g ] || set -- "$@" "$arg"; done
exec "$REAL" "$@"
""",
    # A checker without leak detection: the build of leak.cpp gets no
    # sanitizer, so its run reports nothing.
    "no-leak-detection": """
case "$*" in *leak.cpp*)
  for arg; do shift; [ "$arg" = -fsanitize=address ] || set -- "$@" "$arg"; done;;
esac
exec "$REAL" "$@"
""",
    "slow": """
sleep 30
""",
}


class LabCheckTest(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def stand_in(self, name):
        path = self.folder / name
        path.write_text("#!/bin/sh\n" + STAND_INS[name])
        path.chmod(0o755)
        return str(path)

    def check(self, cxx, *argv, limit=30, **env):
        settings = {"CXX": cxx, "REAL": shutil.which(COMPILER)}
        settings.update(env)
        with mock.patch.dict(os.environ, settings), working_directory(self.folder):
            for name in ("ASAN_OPTIONS", "LSAN_OPTIONS"):
                if name not in env:
                    os.environ.pop(name, None)
            return run_main(check_lab.main, "--limit", limit, *argv)

    def lines(self, out):
        """Each step's verdict, by the step's name."""
        return {line.split(":")[0][13:]: line[2:12].strip() for line in out.splitlines()
                if line.startswith("  ")}

    def test_a_machine_with_everything_passes_every_step(self):
        status, out = self.check(COMPILER)
        self.assertEqual(status, 0, out)
        self.assertEqual(set(self.lines(out).values()), {"ok"})
        self.assertEqual(len(self.lines(out)), 6)

    def test_each_missing_part_fails_its_step_and_names_the_mend(self):
        cases = [
            ("no compiler", "no-such-compiler", {}, "the compiler",
             "there is no compiler 'no-such-compiler': install g++"),
            ("no sanitizer library", "no-sanitizer-library", {}, "the checker's library",
             "its AddressSanitizer library is missing"),
            ("a deadly signal", "deadly-signal", {}, "the run under the checker",
             "sudo sysctl vm.mmap_rnd_bits=28"),
            ("leak detection off", COMPILER, {"ASAN_OPTIONS": "detect_leaks=0"},
             "the leak checker", "ASAN_OPTIONS=detect_leaks=0 is set in this shell"),
            ("a leak that ends with status 0", COMPILER, {"LSAN_OPTIONS": "exitcode=0"},
             "the leak checker", "the leak is reported, but the run ends with status 0"),
            ("no line numbers", "no-line-numbers", {}, "the symbolizer",
             "the leak report names no line of the program: for clang++, install llvm"),
            ("no leak detection", "no-leak-detection", {}, "the leak checker",
             "this compiler's AddressSanitizer finds no leaks here"),
            ("a step too slow", "slow", {}, "the compiler",
             "did not end within 4 s, the time each step gets"),
        ]
        for what, cxx, env, step, mend in cases:
            with self.subTest(what):
                # A step that does not end stops at its limit: four seconds,
                # for the stand-ins that never end, which leaves the steps
                # before time to build.
                endless = cxx in ("deadly-signal", "slow")
                if cxx in STAND_INS:
                    cxx = self.stand_in(cxx)
                began = time.monotonic()
                status, out = self.check(cxx, limit=4 if endless else 30, **env)
                if endless:
                    self.assertLess(time.monotonic() - began, 15)
                self.assertEqual(status, 1, out)
                self.assertEqual(self.lines(out)[step], "FAILED", out)
                self.assertIn(f"  FAILED     {step}: ", out)
                self.assertIn(mend, out)
                self.assertIn("Not ready:", out)

    def test_a_step_that_needs_a_failed_one_is_not_tried(self):
        status, out = self.check("no-such-compiler")
        verdicts = self.lines(out)
        self.assertEqual(verdicts.pop("the compiler"), "FAILED")
        self.assertEqual(set(verdicts.values()), {"not tried"})

    def test_nothing_left_from_an_earlier_run_makes_it_pass(self):
        # What an earlier check could leave in the folder it ran from, and in
        # the checkout: a leak report, and the program of the leak.
        (self.folder / "leak.txt").write_text("ERROR: LeakSanitizer: detected memory leaks\n"
                                              "    #1 in main leak.cpp:22\n")
        (self.folder / "leak.cpp").write_text("int main() { return 0; }\n")
        status, out = self.check(self.stand_in("no-leak-detection"))
        self.assertEqual(status, 1, out)
        self.assertEqual(self.lines(out)["the leak checker"], "FAILED")

    def checkout(self, main):
        """A checkout of the lesson whose main.cpp is `main`, or has none."""
        top = self.folder / "checkout"
        shutil.copytree(TOP / "lesson", top / "lesson")
        shutil.copytree(TOP / "tests" / "answers", top / "tests" / "answers")
        shutil.copy(TOP / "README.md", top / "README.md")
        if main is not None:
            (top / "main.cpp").write_text(main)
        return top

    def test_a_checkout_without_main_cpp_fails_the_first_step_and_says_so(self):
        status, out = self.check(COMPILER, "--lesson", self.checkout(None))
        self.assertEqual(status, 1, out)
        self.assertIn("FAILED     the compiler: there is no main.cpp in", out)
        self.assertNotIn("Traceback", out)

    def test_a_delete_with_a_comment_on_its_line_is_still_left_out(self):
        main = (TOP / "main.cpp").read_text().replace("    delete Bptr;\n",
                                                      "    delete Bptr;  // B's turn\n")
        status, out = self.check(COMPILER, "--lesson", self.checkout(main))
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
