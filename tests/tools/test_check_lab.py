"""The lab check on machines that lack one thing each: each step fails by
its own rule, and a step that needs one that failed is not tried. Stand-in
compilers, wrapped round the configured one, play the missing parts; each
case runs only the steps its fault needs, and the real compiler builds
only what a case is about: the leak program, once for the suite, which a
stand-in hands on where the run, not the build, is what a case holds. The
healthy machine's full run is the teachers page's checked block (ctest
teachers_lab-check)."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from functools import partial
from pathlib import Path
from unittest import mock

from lessonlib import checkout, lab
from support import COMPILER, TOP, run_main, working_directory

REAL = shutil.which(COMPILER)
GCC_VERSION, CLANG_VERSION = "g++ (stand-in) 9.8.7", "stand-in clang version 19.1.7"

# What a stand-in's build makes in place of a C++ program: a script that
# prints the README's four lines ($LINES, a file) and ends with status 0.
FAKE_BUILD = """
fake_build() {
  while [ "$1" != -o ]; do shift; done
  printf '#!/bin/sh\\ncat "%s"\\n' "$LINES" > "$2"; chmod +x "$2"
}
"""

# Stand-ins for a compiler that lacks one thing; each answers --version
# with $VERSION, and fakes (fake_build) or runs the real compiler, $REAL,
# for every other build.
STAND_INS = {
    "broken": 'echo "g++: internal compiler error" >&2; exit 1\n',
    "missing-header-gcc": "echo 'main.cpp:1:10: fatal error: iostream: No such file or "
                          "directory' >&2; exit 1\n",
    "missing-header-clang": "echo \"main.cpp:1:10: fatal error: 'iostream' file not "
                            "found\" >&2; exit 1\n",
    "no-sanitizer-library": """
case "$*" in *-fsanitize=address*)
  echo "/usr/bin/ld: cannot find libasan.so.8: No such file or directory" >&2; exit 1;;
esac
fake_build "$@"
""",
    # An AddressSanitizer build that succeeds but writes no program; the
    # plain build's program, which prints the four lines, is left.
    "no-program": """
case "$*" in *-fsanitize=address*) exit 0;; esac
fake_build "$@"
""",
    # Builds the lesson's own main.cpp ($LESSON_MAIN), and nothing else.
    "lesson-main-only": """
for source; do :; done
cmp -s "$source" "$LESSON_MAIN" || { echo "$source: error: not the lesson's" >&2; exit 1; }
fake_build "$@"
""",
    # The leak program built once for the suite ($PREBUILT, from the source
    # $PREBUILT.cpp), handed on for that very source; the real compiler
    # builds any other.
    "prebuilt": """
for source; do :; done
if cmp -s "$source" "$PREBUILT.cpp"; then
  while [ "$1" != -o ]; do shift; done
  cp "$PREBUILT" "$2"; exit 0
fi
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
    # Builds the suite's leak source ($PREBUILT.cpp) alone, into a program
    # that prints a leak report with its lines, as the real one does.
    "leak-source-only": """
for source; do :; done
cmp -s "$source" "$PREBUILT.cpp" || { echo "$source: error: not the leak's" >&2; exit 1; }
while [ "$1" != -o ]; do shift; done
printf '#!/bin/sh\\necho "detected memory leaks in main leak.cpp:22" >&2; exit 1\\n' > "$2"
chmod +x "$2"
""",
    # A leak report that names no line of the program, as a build without
    # -g gives.
    "no-line-numbers": """
while [ "$1" != -o ]; do shift; done
cat > "$2" <<'END'
#!/bin/sh
cat "$LINES"
printf '==1==ERROR: LeakSanitizer: detected memory leaks\\n\\n' >&2
printf 'Direct leak of 4 byte(s) in 1 object(s) allocated from:\\n' >&2
printf '    #0 0x7f01 in operator new(unsigned long) (/lib/libasan.so.8+0xfe)\\n' >&2
printf '    #1 0x5601 in main (%s+0x12)\\n' "$PWD/swap_demo" >&2
exit 1
END
chmod +x "$2"
""",
    # A checker without leak detection: the program of leak.cpp runs as a
    # plain build's would, and reports nothing.
    "no-leak-detection": """
fake_build "$@"
""",
    "slow": "sleep 30\n",
}

# Made once for the suite (setUpModule): the file of the README's four
# lines, the leak program of the lesson's main.cpp built by the real
# compiler, and the leak checker's and symbolizer's results on it.
LINES = PREBUILT = LESSON_COMMITTED = None
HEALTHY = {}


def clean_environ(**settings):
    """This shell's environment without the settings a case makes."""
    env = {name: value for name, value in os.environ.items()
           if name not in lab.OPTION_NAMES + ("CXX", "ASAN_SYMBOLIZER_PATH")}
    env.update(settings)
    return env


def setUpModule():
    global LINES, PREBUILT, LESSON_COMMITTED
    LESSON_COMMITTED = checkout.committed_main(TOP) or False
    made = tempfile.TemporaryDirectory()
    unittest.addModuleCleanup(made.cleanup)
    folder = Path(made.name).resolve()
    LINES = folder / "lines"
    LINES.write_text(checkout.expected_lines(TOP))
    env = clean_environ()
    the_lab = lab.Lab(TOP, folder, 30, env)
    compiler = lab.describe_compiler([COMPILER], env, 30)
    for check in (lab.check_leak_checker, lab.check_symbolizer):
        HEALTHY[check] = lab.run_step(the_lab, lab.Step(check.__name__,
                                                        partial(check, compiler=compiler)))
    PREBUILT = the_lab.folder_of(compiler) / "swap_demo"
    # The source the stand-ins take for the leak's: main.cpp without the
    # line of B's delete, made here, not by the check.
    PREBUILT.with_name("swap_demo.cpp").write_text(
        (TOP / "main.cpp").read_text().replace("    delete Bptr;\n", "", 1))


class LabTestCase(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name).resolve()

    def stand_in(self, kind, name=None, version=GCC_VERSION):
        """The stand-in `kind`, as bin/NAME (NAME: the kind), which answers
        --version with `version`."""
        path = self.folder / "bin" / (name or kind)
        path.parent.mkdir(exist_ok=True)
        path.write_text(f'#!/bin/sh\n[ "$1" = --version ] && {{ echo "{version}"; exit 0; }}\n'
                        + FAKE_BUILD + STAND_INS[kind])
        path.chmod(0o755)
        return str(path)

    def environ(self, **settings):
        return clean_environ(**settings, REAL=REAL, LINES=str(LINES),
                             LESSON_MAIN=str(TOP / "main.cpp"), PREBUILT=str(PREBUILT))

    def run_checks(self, words, *checks, env=None, top=TOP, limit=30, version=None):
        """The result of the last of `checks`, each a step of the compiler
        `words`, run in order as the lab check runs them; every step before
        the last must pass. The compiler is described by its --version, or,
        where the case gives it, by `version` (what the stand-in answers)."""
        env = self.environ() if env is None else env
        work = self.folder / "work"
        work.mkdir(exist_ok=True)
        the_lab = lab.Lab(top, work, limit, env)
        if top == TOP:
            the_lab.committed = LESSON_COMMITTED     # as git has it, read once
        if version is None:
            compiler = lab.describe_compiler(words, env, limit)
        else:
            compiler = lab.Compiler(tuple(words), shutil.which(words[0], path=env["PATH"]) or "",
                                    version, lab.compiler_family(version))
        steps = [lab.Step(check.__name__, partial(check, compiler=compiler))
                 for check in checks]
        results = [lab.run_step(the_lab, step) for step in steps]
        for result in results[:-1]:
            self.assertEqual(result.verdict, "ok", result)
        return results[-1]

    def assert_fails(self, result, rule):
        self.assertEqual(result.verdict, "FAILED", result)
        self.assertEqual(result.problem.rule, rule, result)

    def checkout(self, main=None, git=True):
        """A copy of the lesson, with main.cpp committed when `git`, then
        main.cpp replaced by `main` (None: kept; "": none)."""
        top = self.folder / "checkout"
        shutil.copytree(TOP / "lesson", top / "lesson")
        shutil.copytree(TOP / "tests" / "answers", top / "tests" / "answers")
        shutil.copy(TOP / "README.md", top / "README.md")
        shutil.copy(TOP / "main.cpp", top / "main.cpp")
        if git:
            env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
                       GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org",
                       GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.org")
            for words in (["init", "-q"], ["add", "main.cpp"], ["commit", "-q", "-m", "m"]):
                subprocess.run(["git", "-C", str(top), *words], check=True, env=env,
                               stdout=subprocess.DEVNULL)
        if main == "":
            (top / "main.cpp").unlink()
        elif main is not None:
            (top / "main.cpp").write_text(main)
        return top


BROKEN = (TOP / "main.cpp").read_text() + "int broken(\n"


@unittest.skipIf(shutil.which("git") is None, "git is not installed")
class MainCppTest(LabTestCase):
    """main.cpp is held to the lesson's own, as git has it, and so is a
    main.cpp.orig left beside it; the compilers build the lesson's own."""

    def main_cpp_result(self, top):
        return lab.run_step(lab.Lab(top, self.folder, 30, self.environ()),
                            lab.Step("main.cpp", lab.check_main_cpp))

    def test_a_main_cpp_or_orig_left_changed_fails_with_the_reset_command(self):
        cases = [
            ("changed", BROKEN, None, lab.MAIN_CHANGED, "git checkout HEAD -- main.cpp"),
            ("changed, and an orig", BROKEN, BROKEN, lab.MAIN_CHANGED,
             "rm -f main.cpp.orig"),
            ("an orig that is not the lesson's", None, BROKEN, lab.ORIG_LEFT,
             "rm main.cpp.orig"),
            ("the lesson's, and an orig that is", None, (TOP / "main.cpp").read_text(),
             None, ""),
        ]
        for what, main, orig, rule, command in cases:
            with self.subTest(what):
                shutil.rmtree(self.folder / "checkout", ignore_errors=True)
                top = self.checkout(main)
                if orig is not None:
                    (top / "main.cpp.orig").write_text(orig)
                result = self.main_cpp_result(top)
                if rule is None:
                    self.assertEqual(result.verdict, "ok", result)
                    continue
                self.assert_fails(result, rule)
                self.assertIn(command, result.problem.detail)

    def test_without_git_main_cpp_is_taken_as_it_stands_unless_it_is_missing(self):
        self.assertEqual(self.main_cpp_result(self.checkout(BROKEN, git=False)).verdict,
                         "ok")
        shutil.rmtree(self.folder / "checkout")
        self.assert_fails(self.main_cpp_result(self.checkout("", git=False)), lab.NO_MAIN)

    def test_a_git_folder_that_git_cannot_read_fails(self):
        top = self.checkout(git=False)
        (top / ".git").mkdir()
        self.assert_fails(self.main_cpp_result(top), lab.GIT_UNREADABLE)

    def test_the_compiler_builds_the_lesson_s_own_not_a_broken_main_cpp_or_orig(self):
        top = self.checkout(BROKEN)
        (top / "main.cpp.orig").write_text(BROKEN)
        result = self.run_checks([self.stand_in("lesson-main-only")], lab.check_compiler,
                                 top=top)
        self.assertEqual(result.verdict, "ok", result)


class CompilersTest(LabTestCase):
    """g++, which the pages' commands name, is always checked; CXX too,
    where it names another compiler; each line names the compiler it ran,
    with its path and version."""

    def step_names(self, cxx, path=None):
        env = self.environ(PATH=path or os.environ["PATH"])
        with mock.patch.dict(os.environ, env, clear=True):
            return [step.name for step in lab.lab_steps(cxx, env, 5)]

    def test_g_plus_plus_is_checked_and_cxx_too_where_it_is_another(self):
        bin_folder = Path(self.stand_in("broken", "g++")).parent
        path = f"{bin_folder}{os.pathsep}{os.environ['PATH']}"
        other = self.stand_in("broken", "other-c++", CLANG_VERSION)
        (bin_folder / "same-g++").symlink_to(bin_folder / "g++")
        gxx = f"g++ ({bin_folder / 'g++'}, version 9.8.7)"
        cases = [
            ("CXX unset", None, [gxx], "g++"),
            ("CXX the same file as g++", str(bin_folder / "same-g++"), [gxx], "same-g++"),
            ("CXX another", other, [gxx, f"{other} ({other}, version 19.1.7)"], "other-c++"),
        ]
        for what, cxx, compilers, answer_with in cases:
            with self.subTest(what):
                names = self.step_names(cxx, path)
                checked = sorted({name.split(", ", 1)[1] for name in names
                                  if name.startswith("the compiler, ")})
                self.assertEqual(checked, sorted(compilers))
                self.assertEqual(len([name for name in names if gxx in name
                                      and not name.startswith("the answer check")]), 5)
                answer_step = [name for name in names if name.startswith("the answer check")]
                self.assertIn(answer_with, answer_step[0])

    def test_a_cxx_that_cannot_be_run_fails_and_the_answer_check_is_not_tried(self):
        for what, cxx in [("no such compiler", "no-such-compiler"),
                          ("an open quote", 'g++ "-O2')]:
            with self.subTest(what), mock.patch.dict(os.environ, self.environ()):
                results = list(lab.run_steps(lab.Lab(TOP, self.folder, 5, self.environ()),
                                             lab.lab_steps(cxx, self.environ(), 5)[-2:]))
                self.assert_fails(results[0], lab.CXX_UNUSABLE)
                self.assertEqual(results[1].verdict, "not tried")

    def test_a_broken_g_plus_plus_is_not_ready_and_every_line_names_the_compiler(self):
        gxx = self.stand_in("missing-header-clang", "g++")
        other = self.stand_in("broken", "other-c++", CLANG_VERSION)
        env = self.environ(PATH=f"{Path(gxx).parent}{os.pathsep}{os.environ['PATH']}",
                           CXX=other)
        with mock.patch.dict(os.environ, env, clear=True), working_directory(self.folder):
            status, out = run_main(lab.main, "--limit", 5)
        self.assertEqual(status, 1, out)
        lines = [line for line in out.splitlines() if re.match(r"  \S", line)]
        compiler_lines = [line for line in lines if "main.cpp:" not in line]
        for line in compiler_lines:
            self.assertTrue(f"({gxx}, version 9.8.7)" in line
                            or f"({other}, version 19.1.7)" in line, line)
        verdicts = [line.split()[0] for line in compiler_lines]
        self.assertEqual(verdicts.count("FAILED"), 2, out)
        self.assertNotIn("ok", verdicts, out)
        self.assertIn("Not ready:", out)


class StepFaultTest(LabTestCase):
    """Each missing part fails its own step, by its own rule."""

    def test_the_real_compiler_s_leak_program_is_reported_with_its_lines(self):
        # The suite's leak program, which the cases of the leak checker's
        # options run, is a leak that the real checker reports.
        for check, result in HEALTHY.items():
            with self.subTest(check.__name__):
                self.assertEqual(result.verdict, "ok", result)

    def test_each_missing_part_fails_its_step_by_its_rule(self):
        c, library, run = lab.check_compiler, lab.check_sanitizer_library, lab.check_checked_run
        leak, symbolizer = lab.check_leak_checker, lab.check_symbolizer
        cases = [
            ("no compiler", "no-such-compiler", {}, [c], lab.NO_COMPILER),
            ("a broken compiler", "broken", {}, [c], lab.NO_BUILD),
            ("g++ without headers", "missing-header-gcc", {}, [c], lab.NO_HEADERS),
            ("clang++ without headers", ("missing-header-clang", CLANG_VERSION), {}, [c],
             lab.NO_HEADERS),
            ("too slow", "slow", {}, [c], lab.TOO_SLOW),
            ("no sanitizer library", "no-sanitizer-library", {}, [c, library],
             lab.NO_ASAN_LIBRARY),
            ("an AddressSanitizer build that writes no program", "no-program", {},
             [c, library, run], lab.CHECKED_RUN_FAILED),
            ("a deadly signal", "deadly-signal", {}, [library, run], lab.DEADLY_SIGNAL),
            ("leak detection off", "prebuilt", {"ASAN_OPTIONS": "detect_leaks=0"}, [leak],
             lab.LEAK_OPTIONS),
            ("a leak that ends with status 0", "prebuilt", {"LSAN_OPTIONS": "exitcode=0"},
             [leak], lab.LEAK_STATUS_0),
            ("no leak detection", "no-leak-detection", {}, [leak], lab.NO_LEAK_REPORT),
            ("no line numbers, g++", "no-line-numbers", {}, [leak, symbolizer], lab.NO_LINES),
            ("no line numbers, clang++", ("no-line-numbers", CLANG_VERSION), {},
             [leak, symbolizer], lab.NO_LLVM_SYMBOLIZER),
            ("the symbolizer turned off", "prebuilt", {"ASAN_OPTIONS": "symbolize=0"},
             [leak, symbolizer], lab.SYMBOLIZER_OFF),
        ]
        for what, kind, env, checks, rule in cases:
            with self.subTest(what):
                version = GCC_VERSION
                if isinstance(kind, tuple):
                    kind, version = kind
                cxx = self.stand_in(kind, version=version) if kind in STAND_INS else kind
                # A step that never ends stops at its limit, a short one here.
                limit = {"slow": 0.2, "deadly-signal": 0.5}.get(kind, 30)
                began = time.monotonic()
                result = self.run_checks([cxx], *checks, env=self.environ(**env),
                                         limit=limit, version=version)
                self.assertLess(time.monotonic() - began, 10 if limit < 1 else 60)
                self.assert_fails(result, rule)

    def test_the_mend_for_missing_headers_follows_the_compiler(self):
        details = {}
        for version in (GCC_VERSION, CLANG_VERSION):
            cxx = self.stand_in("missing-header-clang", f"c++{len(details)}", version)
            details[version] = self.run_checks([cxx], lab.check_compiler).problem.detail
        self.assertIn("iostream", details[GCC_VERSION])
        self.assertIn("GCC installation", details[CLANG_VERSION])
        self.assertNotIn("GCC installation", details[GCC_VERSION])

    def test_the_symbolizer_s_mend_follows_the_shell_then_the_compiler(self):
        clang = lab.Compiler(("clang++",), "/usr/bin/clang++", "clang version 19.1.7", "clang")
        gcc = lab.Compiler(("g++",), "/usr/bin/g++", "g++ (Debian 14.2.0-19) 14.2.0", "gcc")
        cases = [
            ("clang++", clang, {}, lab.NO_LLVM_SYMBOLIZER),
            ("g++", gcc, {}, lab.NO_LINES),
            ("symbolize=0 among options", gcc, {"ASAN_OPTIONS": "detect_leaks=1:symbolize=0"},
             lab.SYMBOLIZER_OFF),
            ("symbolize=false for LSan", clang, {"LSAN_OPTIONS": "symbolize=false"},
             lab.SYMBOLIZER_OFF),
            ("another option ending in symbolize=0", clang,
             {"ASAN_OPTIONS": "fast_symbolize=0"}, lab.NO_LLVM_SYMBOLIZER),
            ("a symbolizer path", clang, {"ASAN_SYMBOLIZER_PATH": "/nowhere"},
             lab.SYMBOLIZER_PATH),
        ]
        for what, compiler, env, rule in cases:
            with self.subTest(what):
                self.assertEqual(lab.symbolizer_problem(compiler, env, "").rule, rule)

    def test_the_family_is_read_from_the_version(self):
        cases = [
            ("g++ on Debian", "g++ (Debian 14.2.0-19) 14.2.0\nCopyright (C) 2024 Free "
             "Software Foundation, Inc.", "gcc"),
            ("c++, named for its alternative", "c++ (Debian 12.2.0-14) 12.2.0\nCopyright "
             "(C) 2022 Free Software Foundation, Inc.", "gcc"),
            ("a triplet's g++", "x86_64-linux-gnu-g++-12 (Debian 12.2.0-14) 12.2.0", "gcc"),
            ("clang++ on Debian", "Debian clang version 19.1.7 (3+b1)", "clang"),
            ("Apple's g++", "Apple clang version 15.0.0 (clang-1500.1.0.2.5)", "clang"),
            ("another", "icpx (R) 2024.0.0", ""),
        ]
        for what, version, family in cases:
            with self.subTest(what):
                self.assertEqual(lab.compiler_family(version), family)

    def test_nothing_left_from_an_earlier_run_makes_it_pass(self):
        # What an earlier check could leave in the folder it ran from: a
        # leak report, and the program of the leak.
        (self.folder / "leak.txt").write_text("ERROR: LeakSanitizer: detected memory leaks\n"
                                              "    #1 in main leak.cpp:22\n")
        (self.folder / "leak.cpp").write_text("int main() { return 0; }\n")
        with working_directory(self.folder):
            result = self.run_checks([self.stand_in("no-leak-detection")],
                                     lab.check_leak_checker)
        self.assert_fails(result, lab.NO_LEAK_REPORT)

    def test_the_delete_left_out_is_found_with_a_comment_and_missed_without_it(self):
        main = (TOP / "main.cpp").read_text()
        cases = [("a comment on its line", main.replace("    delete Bptr;\n",
                                                        "    delete Bptr;  // B's turn\n"),
                  None),
                 ("no delete of B", main.replace("    delete Bptr;\n", ""), lab.NO_DELETE)]
        for what, text, rule in cases:
            with self.subTest(what):
                shutil.rmtree(self.folder / "checkout", ignore_errors=True)
                result = self.run_checks([self.stand_in("leak-source-only")],
                                         lab.check_leak_checker,
                                         top=self.checkout(text, git=False))
                if rule:
                    self.assert_fails(result, rule)
                else:
                    self.assertEqual(result.verdict, "ok", result)


class LessonFaultTest(LabTestCase):
    """A checkout whose README or answers are not the lesson's fails the
    step that reads them."""

    def test_a_readme_without_its_lines_or_a_right_answer_that_is_not_fails(self):
        top = self.checkout(git=False)
        right = top / "tests" / "answers" / "box-mended-right.cpp"
        right.write_text((TOP / "main.cpp").read_text())
        self.assert_fails(self.run_checks([COMPILER], lab.check_answer_check, top=top),
                          lab.ANSWER_CHECK_FAILED)
        right.unlink()
        self.assert_fails(self.run_checks([COMPILER], lab.check_answer_check, top=top),
                          lab.ANSWER_CHECK_FAILED)
        readme = top / "README.md"
        readme.write_text(readme.read_text().replace("ctest: main output", "ctest: x output"))
        self.assert_fails(self.run_checks([self.stand_in("lesson-main-only")],
                                          lab.check_compiler, top=top),
                          lab.README_UNREADABLE)


class SiteTest(LabTestCase):
    """With --site, the students' edition must be there, be the students',
    and be newer than the pages."""

    def site_result(self, site):
        return lab.run_step(lab.Lab(TOP, self.folder, 5, {}),
                            lab.Step("site", partial(lab.check_site, site=site)))

    def test_a_missing_teachers_or_stale_edition_fails(self):
        site = self.folder / "site"
        self.assert_fails(self.site_result(site), lab.NO_SITE)
        (site / "lesson").mkdir(parents=True)
        (site / "index.html").write_text("<html>")
        self.assertEqual(self.site_result(site).verdict, "ok")
        (site / "lesson" / "teachers.html").write_text("<html>")
        self.assert_fails(self.site_result(site), lab.TEACHERS_SITE)
        (site / "lesson" / "teachers.html").unlink()
        past = (TOP / "README.md").stat().st_mtime - 60
        os.utime(site / "index.html", (past, past))
        self.assert_fails(self.site_result(site), lab.STALE_SITE)

    def test_site_is_a_step_only_when_asked_for_and_its_folder_is_the_checkout_s(self):
        self.assertNotIn("the students' edition",
                         [step.name for step in lab.lab_steps(None, self.environ(), 5)])
        with mock.patch.object(lab, "check_lab", return_value=0) as check:
            run_main(lab.main, "--site")
            self.assertEqual(check.call_args[0][2], TOP / "build" / "site")
            run_main(lab.main)
            self.assertIsNone(check.call_args[0][2])


if __name__ == "__main__":
    unittest.main()
