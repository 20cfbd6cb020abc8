"""Checks a lab machine for the lesson, one step at a time:

    python3 tools/check_lab.py [--site [FOLDER]]

Run it logged in as a student would be, from the top of the checkout the
class uses: it sees only its own shell's environment, its user and its
PATH.

1. main.cpp is the lesson's own (main.cpp as git has it), and no
   main.cpp.orig that is not is left beside it;
then, for g++, which every command the students type names, and for the
compiler in CXX where it is set and is another one:
2. the compiler builds the lesson's main.cpp with the README's command, and
   the program prints the README's four lines;
3. the checker's library: the command of Getting it wrong builds it with
   AddressSanitizer;
4. the run under the checker prints the four lines and ends with status 0;
5. the leak checker reports the leak of "Forget a delete";
6. the symbolizer: that report names the lines of the program;
then
7. the answer check runs with its compiler (CXX, or g++), and passes a
   right answer;
8. with --site, the students' edition is there (build/site, or FOLDER).

Each line names the compiler it ran, with its path and version. Each step
has a time limit; the steps of one compiler share a new folder, made for
this run, so that nothing left from an earlier run counts. A step that
fails says what to mend; a step that needs one that failed is not tried.
The status is 0 only when every step passed.
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Union

from . import TOP, answer, checkout
from .compiler import compiler_words
from .page import read_page
from .page_run import split_build, text_of, with_compiler
from .problems import Fault, Problem, describe, rule
from .process import Outcome, run_shell

STEP_LIMIT = 30
PAGES_COMPILER = "g++"      # the compiler every command on the pages names
SITE = Path("build") / "site"
SITE_COMMAND = "cmake -S . -B build && cmake --build build --target site"
OPTION_NAMES = ("ASAN_OPTIONS", "LSAN_OPTIONS")
UNSET_OPTIONS = "run 'unset ASAN_OPTIONS LSAN_OPTIONS', then check again"
_MISSING_HEADER = re.compile(r"fatal error: (?:'(?P<clang>[^']+)' file not found|"
                             r"(?P<gcc>[^:\n]+): No such file or directory)")
_VERSION = re.compile(r"\d+\.\d+(?:\.\d+)?")

NO_MAIN = rule("lab-no-main", "there is no main.cpp here: run the check from the top of "
               "a checkout of the lesson")
GIT_UNREADABLE = rule("lab-git-unreadable", "git can't read this checkout as this user, "
                      "so neither this check nor the answer check can find the lesson's "
                      "own main.cpp: give the user a checkout of its own, or mend what git "
                      "says")
MAIN_CHANGED = rule("lab-main-changed", "main.cpp is not the lesson's own, as an earlier "
                    "class may have left it: put the lesson's back, from the top of the "
                    "checkout, with")
ORIG_LEFT = rule("lab-orig-left", "a main.cpp.orig that is not the lesson's main.cpp is "
                 "left here, and the answer check would take it for the original: remove "
                 "it, from the top of the checkout, with")
README_UNREADABLE = rule("lab-readme-unreadable", "the README's four lines, which the "
                         "program must print, can't be read")
NO_COMPILER = rule("lab-no-compiler", "there is no such compiler on this machine, though "
                   "every command the students type names it: install it")
CXX_UNUSABLE = rule("lab-cxx-unusable", "the compiler in CXX, which the answer check "
                    "uses, can't be run: mend CXX, or unset it to use g++")
NO_HEADERS = rule("lab-no-headers", "the compiler runs, but finds no header of the C++ "
                  "standard library")
NO_BUILD = rule("lab-no-build", "the compiler did not build and run the lesson's main.cpp "
                "as the README does, to print its four lines")
TOO_SLOW = rule("lab-too-slow", "the step did not end within the time each step gets: a "
                "machine this slow, or this loaded, will hold the class up")
NO_ASAN_LIBRARY = rule("lab-no-asan-library", "the compiler's AddressSanitizer library is "
                       "missing, so the command of Getting it wrong does not build")
ASAN_BUILD_FAILED = rule("lab-asan-build-failed", "the command of Getting it wrong did not "
                         "build main.cpp with AddressSanitizer")
DEADLY_SIGNAL = rule("lab-deadly-signal", "the checker crashes as it starts "
                     "(AddressSanitizer:DEADLYSIGNAL): older sanitizer runtimes do so on "
                     "kernels that randomise addresses more (vm.mmap_rnd_bits=32, as newer "
                     "Ubuntu kernels set). Run 'sudo sysctl vm.mmap_rnd_bits=28' (until the "
                     "next restart), or run one program as 'setarch \"$(uname -m)\" -R "
                     "./swap_demo'")
CHECKED_RUN_FAILED = rule("lab-checked-run-failed", "under the checker, main.cpp did not "
                          "print its four lines and end with status 0")
NO_DELETE = rule("lab-no-delete", "main.cpp has no line 'delete Bptr;' to leave out for "
                 "\u201cForget a delete\u201d: run the check on the lesson's own main.cpp")
LEAK_STATUS_0 = rule("lab-leak-status-0", "the leak is reported, but the run ends with "
                     "status 0, where the lesson says that it fails")
LEAK_OPTIONS = rule("lab-leak-options", "there is no leak report for \u201cForget a "
                    "delete\u201d, and sanitizer options set in this shell may turn the leak "
                    "checker off: " + UNSET_OPTIONS)
NO_LEAK_REPORT = rule("lab-no-leak-report", "there is no leak report for \u201cForget a "
                      "delete\u201d")
SYMBOLIZER_OFF = rule("lab-symbolizer-off", "the leak report names no line of the program, "
                      "as sanitizer options set in this shell turn the symbolizer off: "
                      + UNSET_OPTIONS)
SYMBOLIZER_PATH = rule("lab-symbolizer-path", "the leak report names no line of the "
                       "program, and ASAN_SYMBOLIZER_PATH, set in this shell, names the "
                       "symbolizer: run 'unset ASAN_SYMBOLIZER_PATH', then check again")
NO_LLVM_SYMBOLIZER = rule("lab-no-llvm-symbolizer", "clang++'s leak report names no line "
                          "of the program: install llvm (Debian and Ubuntu), whose "
                          "llvm-symbolizer puts the lines into its reports")
NO_LINES = rule("lab-no-lines", "the leak report names no line of the program, though this "
                "compiler's AddressSanitizer puts them in itself, from the build's debug "
                "information (-g): something in this compiler or its flags drops them")
PYTHON_TOO_OLD = rule("lab-python-too-old", "the answer check needs Python 3.8 or newer")
ANSWER_CHECK_FAILED = rule("lab-answer-check-failed", "the answer check did not pass a "
                           "right answer to exercise 9")
NO_SITE = rule("lab-no-site", "the students' edition is not there: build it, from the top "
               "of the checkout, with '" + SITE_COMMAND + "'")
TEACHERS_SITE = rule("lab-teachers-site", "this folder holds the teachers' edition, whose "
                     "pages give the exit check's answers: give the class build/site, the "
                     "students' edition")
STALE_SITE = rule("lab-stale-site", "the students' edition was built before the pages last "
                  "changed: build it again with '" + SITE_COMMAND + "'")
CHECK_FAULT = rule("lab-check-fault", "the step could not run, through a fault of the check "
                   "itself; please report it")


@dataclass(frozen=True)
class Compiler:
    """A compiler as the steps run it: its words (the first its name), the
    file its name leads to, the first line of its --version, and its family
    ('clang', 'gcc', or '' when its --version names neither)."""
    words: Sequence[str]
    path: str = ""
    version: str = ""
    family: str = ""

    def label(self) -> str:
        """Its name, path and version, as each step's line gives them."""
        if not self.path:
            return f"{' '.join(self.words)} (not found)"
        number = _VERSION.search(self.version)
        version = f"version {number.group(0)}" if number else "version unknown"
        return f"{' '.join(self.words)} ({self.path}, {version})"


@dataclass
class Lab:
    """What the steps share: the lesson, a folder, a limit, and what the
    steps found that later steps use."""
    top: Path
    work: Path
    limit: float
    environ: Dict[str, str] = field(default_factory=lambda: dict(os.environ))
    leak_runs: Dict[str, Outcome] = field(default_factory=dict)
    committed: Union[checkout.CommittedMain, bool, None] = None   # False: none found

    def command(self, page: str, name: str, compiler: Compiler) -> str:
        """The lesson's command `name` on `page`, with the compiler."""
        blocks = read_page(self.top / page).blocks_of(name, "command")
        return with_compiler(blocks[0].body.strip(), compiler.words)

    def folder_of(self, compiler: Compiler) -> Path:
        """The compiler's own folder, made for this run."""
        folder = self.work / re.sub(r"[^A-Za-z0-9+.-]", "_", " ".join(compiler.words))
        folder.mkdir(exist_ok=True)
        return folder

    def run(self, command: str, folder: Path) -> Outcome:
        return run_shell(command, folder, dict(self.environ), time.monotonic() + self.limit)

    def lesson_main(self) -> str:
        """The lesson's own main.cpp: as git has it, or else main.cpp as it
        stands, where the checkout is no git repository."""
        if self.committed is None:
            self.committed = checkout.committed_main(self.top) or False
        if self.committed:
            return self.committed.text
        path = self.top / "main.cpp"
        if not path.is_file():
            raise Fault(Problem("", NO_MAIN, str(self.top)))
        return path.read_text(encoding="utf-8", errors="replace")

    def expected_lines(self) -> str:
        try:
            return checkout.expected_lines(self.top)
        except checkout.CheckoutError as error:
            raise Fault(Problem("", README_UNREADABLE, str(error)))


def fail(rule_id: str, detail: str = "") -> Fault:
    return Fault(Problem("", rule_id, detail))


def output_text(outcome: Outcome) -> str:
    return text_of(outcome.stderr + outcome.stdout)


def first_lines(outcome: Outcome, count: int = 6) -> str:
    lines = output_text(outcome).splitlines()[:count]
    return "what it printed:" + ("".join(f"\n      {line}" for line in lines) or " nothing")


def fail_too_slow(lab: Lab, what: str) -> Fault:
    return fail(TOO_SLOW, f"{what}, in {lab.limit:g} s")


def same_program(one: str, other: str) -> bool:
    """Whether two copies of a program are the same, but for line ends."""
    return one.replace("\r\n", "\n") == other.replace("\r\n", "\n")


def check_main_cpp(lab: Lab) -> str:
    main, kept = lab.top / "main.cpp", lab.top / "main.cpp.orig"
    if not main.is_file():
        raise fail(NO_MAIN, str(lab.top))
    committed = checkout.committed_main(lab.top)
    if committed is None:
        trouble = checkout.git_trouble(lab.top)
        if trouble:
            raise fail(GIT_UNREADABLE, trouble)
        return ("this checkout is no git repository, so main.cpp is taken as it stands; "
                "the steps that follow hold it to the README's four lines")
    if not same_program(main.read_text(encoding="utf-8", errors="replace"), committed.text):
        reset = checkout.reset_command(committed.commit)
        raise fail(MAIN_CHANGED, reset + " && rm -f main.cpp.orig" * kept.exists())
    if kept.is_file() and not same_program(kept.read_text(encoding="utf-8", errors="replace"),
                                           committed.text):
        raise fail(ORIG_LEFT, "rm main.cpp.orig")
    return f"it is the lesson's own, as {committed.commit} has it"


def describe_compiler(words: Sequence[str], environ: Dict[str, str], limit: float) -> Compiler:
    """The compiler `words` name, with its path and version."""
    path = shutil.which(words[0], path=environ.get("PATH"))
    if path is None:
        return Compiler(tuple(words))
    with tempfile.TemporaryDirectory(prefix="lab-check-version-") as folder:
        asked = run_shell(" ".join(shlex.quote(word) for word in words) + " --version",
                          Path(folder), dict(environ), time.monotonic() + min(limit, 10))
    version = output_text(asked) if asked.status == 0 else ""
    lines = version.splitlines()
    return Compiler(tuple(words), path, lines[0].strip() if lines else "",
                    compiler_family(version))


def compiler_family(version: str) -> str:
    """'clang' or 'gcc', as a compiler's --version says, or ''."""
    if "clang" in version.lower():
        return "clang"
    first = version.splitlines()[0] if version else ""
    if "Free Software Foundation" in version or re.match(r"\S*(gcc|g\+\+)(?!\w)", first):
        return "gcc"
    return ""


def is_same_compiler(one: Compiler, other: Compiler) -> bool:
    """Whether two compilers are one: the same file, given no other words."""
    return (len(one.words) == len(other.words) == 1 and bool(one.path)
            and os.path.realpath(one.path) == os.path.realpath(other.path))


def header_mend(compiler: Compiler, header: str) -> str:
    if compiler.family == "clang":
        return (f"'{header}' is not found: clang++ takes the headers from the GCC "
                "installation it selects, often the newest GCC installed, which 'clang++ "
                "-v' names as its Selected GCC installation; install that GCC's g++, or "
                "its libstdc++ headers (Debian and Ubuntu: libstdc++-N-dev, N its version)")
    return (f"'{header}' is not found: install the C++ library's headers (Debian and "
            "Ubuntu: sudo apt-get install g++, which brings them)")


def check_compiler(lab: Lab, compiler: Compiler) -> str:
    if not compiler.path:
        raise fail(NO_COMPILER, f"{compiler.words[0]} (Debian and Ubuntu: sudo apt-get "
                   f"install {compiler.words[0]})")
    folder = lab.folder_of(compiler)
    (folder / "main.cpp").write_text(lab.lesson_main(), encoding="utf-8")
    ran = lab.run(lab.command("README.md", "main", compiler), folder)
    if not ran.ended:
        raise fail_too_slow(lab, "the build and run of main.cpp")
    missing = _MISSING_HEADER.search(output_text(ran))
    if ran.status != 0 and missing:
        raise fail(NO_HEADERS, header_mend(compiler, missing.group("clang")
                                           or missing.group("gcc")))
    if ran.status != 0 or text_of(ran.stdout) != lab.expected_lines():
        raise fail(NO_BUILD, first_lines(ran))
    return "it builds main.cpp, and the program prints its four lines"


def sanitizer_mend(compiler: Compiler) -> str:
    if compiler.family == "clang":
        return "install libclang-rt-dev (Debian and Ubuntu)"
    if compiler.family == "gcc":
        return "install libasan, which comes with g++ on Debian and Ubuntu"
    return "install the AddressSanitizer library of this compiler"


def check_sanitizer_library(lab: Lab, compiler: Compiler) -> str:
    folder = lab.folder_of(compiler)
    build, _ = split_build(lab.command("lesson/mistakes.md", "asan", compiler))
    (folder / "swap_demo").unlink(missing_ok=True)   # the plain build's program
    built = lab.run(build, folder)
    if not built.ended:
        raise fail_too_slow(lab, "the build with AddressSanitizer")
    if built.status != 0 and "asan" in output_text(built).lower():
        raise fail(NO_ASAN_LIBRARY, f"{sanitizer_mend(compiler)}; {first_lines(built)}")
    if built.status != 0:
        raise fail(ASAN_BUILD_FAILED, first_lines(built))
    return "the command of Getting it wrong builds main.cpp with AddressSanitizer"


def has_deadly_signal(outcome: Outcome) -> bool:
    return b"AddressSanitizer:DEADLYSIGNAL" in outcome.stderr


def check_checked_run(lab: Lab, compiler: Compiler) -> str:
    _, run = split_build(lab.command("lesson/mistakes.md", "asan", compiler))
    ran = lab.run(run, lab.folder_of(compiler))
    if has_deadly_signal(ran):
        raise fail(DEADLY_SIGNAL)
    if not ran.ended:
        raise fail_too_slow(lab, "the program under the checker")
    if ran.status != 0 or text_of(ran.stdout) != lab.expected_lines() or ran.stderr:
        raise fail(CHECKED_RUN_FAILED, f"it ended with status {ran.status}; "
                   + first_lines(ran))
    return "main.cpp prints its four lines and ends with status 0"


def run_leak(lab: Lab, compiler: Compiler) -> Outcome:
    """The run of "Forget a delete": main.cpp without B's delete, made once
    for each compiler."""
    key = " ".join(compiler.words)
    if key not in lab.leak_runs:
        source = lab.lesson_main()
        leaking = re.sub(r"^[ \t]*delete Bptr;[^\n]*\n", "", source, count=1, flags=re.M)
        if leaking == source:
            raise fail(NO_DELETE)
        folder = lab.folder_of(compiler)
        (folder / "leak.cpp").write_text(leaking, encoding="utf-8")
        command = lab.command("lesson/mistakes.md", "asan", compiler)
        lab.leak_runs[key] = lab.run(command.replace("main.cpp", "leak.cpp"), folder)
    return lab.leak_runs[key]


def options_set(lab: Lab, names: Sequence[str] = OPTION_NAMES) -> List[str]:
    """The sanitizer options this shell sets, as NAME=VALUE."""
    return [f"{name}={lab.environ[name]}" for name in names if name in lab.environ]


def check_leak_checker(lab: Lab, compiler: Compiler) -> str:
    ran = run_leak(lab, compiler)
    if has_deadly_signal(ran):
        raise fail(DEADLY_SIGNAL)
    if not ran.ended:
        raise fail_too_slow(lab, "the build and run of \u201cForget a delete\u201d")
    reported = b"detected memory leaks" in ran.stderr
    if reported and ran.status != 0:
        return "it reports the leak of \u201cForget a delete\u201d"
    set_here = options_set(lab)
    if reported:
        raise fail(LEAK_STATUS_0, " and ".join(set_here) + " is set in this shell; "
                   + UNSET_OPTIONS if set_here else "")
    if set_here:
        raise fail(LEAK_OPTIONS, " and ".join(set_here))
    if sys.platform == "darwin":
        raise fail(NO_LEAK_REPORT, "on macOS, Apple's clang likely has no leak checker; use "
                   "the leaks tool, as Other compilers and systems says")
    raise fail(NO_LEAK_REPORT, "this compiler's AddressSanitizer finds no leaks here")


def symbolizer_problem(compiler: Compiler, environ: Dict[str, str], report: str) -> Problem:
    """Why a leak report names no line of the program, and what to mend:
    the shell's options first, then the compiler's own symbolizer."""
    turned_off = [f"{name}={environ[name]}" for name in OPTION_NAMES
                  if re.search(r"(^|[:,\s])symbolize=(0|false)\b", environ.get(name, ""))]
    if turned_off:
        return Problem("", SYMBOLIZER_OFF, " and ".join(turned_off))
    if environ.get("ASAN_SYMBOLIZER_PATH"):
        return Problem("", SYMBOLIZER_PATH, environ["ASAN_SYMBOLIZER_PATH"])
    if compiler.family == "clang":
        return Problem("", NO_LLVM_SYMBOLIZER, report)
    return Problem("", NO_LINES, report)


def check_symbolizer(lab: Lab, compiler: Compiler) -> str:
    ran = run_leak(lab, compiler)
    if b"leak.cpp:" in ran.stderr:
        return "the leak report names the lines of the program"
    raise Fault(symbolizer_problem(compiler, lab.environ, first_lines(ran, 4)))


def check_answer_check(lab: Lab, compiler: Compiler) -> str:
    if sys.version_info < (3, 8):
        raise fail(PYTHON_TOO_OLD, f"this is {sys.version.split()[0]}")
    original = lab.work / "main.cpp.original"
    original.write_text(lab.lesson_main(), encoding="utf-8")
    right = lab.top / "tests" / "answers" / "box-mended-right.cpp"
    try:
        verdict = answer.check_attempt("box-mended", right, lab.top, list(compiler.words),
                                       original=original, limit=lab.limit)
    except (Fault, OSError) as why:
        raise fail(ANSWER_CHECK_FAILED, f"it could not run: {why}")
    if verdict.status != answer.YES:
        raise fail(ANSWER_CHECK_FAILED, "".join(f"\n      {line}"
                                                for line in verdict.lines[-6:]))
    return "it runs, and passes a right answer to exercise 9"


def check_site(lab: Lab, site: Path) -> str:
    index = site / "index.html"
    if not index.is_file():
        raise fail(NO_SITE, f"{site} has no index.html")
    if (site / "lesson" / "teachers.html").exists():
        raise fail(TEACHERS_SITE, str(site))
    pages = [lab.top / "README.md", *sorted((lab.top / "lesson").glob("*.md"))]
    newer = [page.name for page in pages
             if page.is_file() and page.stat().st_mtime > index.stat().st_mtime]
    if newer:
        raise fail(STALE_SITE, "changed since: " + ", ".join(newer))
    return f"{site} holds it"


def fail_cxx(lab: Lab, why: str) -> str:
    raise fail(CXX_UNUSABLE, why)


@dataclass
class Step:
    name: str
    check: Callable[[Lab], str]
    needs: Optional[str] = None     # the name of the step it needs


def compiler_steps(compiler: Compiler) -> List[Step]:
    """The steps of one compiler, each needing the one before, but the
    symbolizer, which needs the leak checker."""
    label = compiler.label()
    names = [f"{what}, {label}" for what in ("the compiler", "the checker's library",
                                             "the run under the checker",
                                             "the leak checker", "the symbolizer")]
    checks = [check_compiler, check_sanitizer_library, check_checked_run,
              check_leak_checker, check_symbolizer]
    return [Step(name, partial(check, compiler=compiler), names[i - 1] if i else None)
            for i, (name, check) in enumerate(zip(names, checks))]


def lab_steps(cxx: Optional[str], environ: Dict[str, str], limit: float,
              site: Optional[Path] = None) -> List[Step]:
    """Every step for this shell: g++'s, those of CXX where it names another
    compiler, the answer check's with CXX (or g++), and the site's."""
    steps = [Step("main.cpp", check_main_cpp)]
    pages = describe_compiler([PAGES_COMPILER], environ, limit)
    steps += compiler_steps(pages)
    try:
        words = compiler_words(cxx) if cxx else [PAGES_COMPILER]
    except Fault as why:
        # The answer check can't run with CXX: it is not tried.
        steps.append(Step("the compiler in CXX", partial(fail_cxx, why=str(why))))
        steps.append(Step("the answer check, with CXX", partial(fail_cxx, why=str(why)),
                          "the compiler in CXX"))
    else:
        own = describe_compiler(words, environ, limit)
        checked = pages
        if not is_same_compiler(own, pages):
            steps += compiler_steps(own)
            checked = own
        steps.append(Step(f"the answer check, {own.label()}",
                          partial(check_answer_check, compiler=own),
                          compiler_steps(checked)[2].name))
    if site is not None:
        steps.append(Step("the students' edition", partial(check_site, site=site)))
    return steps


@dataclass
class StepResult:
    """A step's verdict: 'ok', 'FAILED' or 'not tried', and what it found
    (a sentence when it passed), or why it failed (a problem)."""
    name: str
    verdict: str
    found: str = ""
    problem: Optional[Problem] = None


def run_step(lab: Lab, step: Step) -> StepResult:
    try:
        return StepResult(step.name, "ok", step.check(lab))
    except Fault as fault:
        return StepResult(step.name, "FAILED", problem=fault.problem)
    except Exception as error:  # a fault of the check itself
        return StepResult(step.name, "FAILED", problem=Problem(
            "", CHECK_FAULT, f"{type(error).__name__}: {error}"))


def run_steps(lab: Lab, steps: Sequence[Step]) -> Iterator[StepResult]:
    """Each step's result, in order, as soon as the step ends; a step whose
    need did not pass is not tried."""
    passed = set()
    for step in steps:
        if step.needs and step.needs not in passed:
            needed = step.needs.split(", ")[0]   # without the compiler's label
            yield StepResult(step.name, "not tried", f"it needs {needed}")
            continue
        result = run_step(lab, step)
        if result.verdict == "ok":
            passed.add(step.name)
        yield result


def describe_result(result: StepResult) -> str:
    text = describe(result.problem) if result.problem else result.found
    return f"  {result.verdict:<10} {result.name}: {text}"


def check_lab(top: Path, limit: float, site: Optional[Path] = None,
              environ: Optional[Dict[str, str]] = None) -> int:
    """Runs every step for this shell, printing each result as it comes;
    the status: 0 when every step passed, else 1."""
    environ = dict(os.environ) if environ is None else environ
    print("Checking this machine for the lab, step by step:", flush=True)
    failed = total = 0
    with tempfile.TemporaryDirectory(prefix="lab-check-") as work:
        lab = Lab(top, Path(work), limit, environ)
        for result in run_steps(lab, lab_steps(environ.get("CXX"), environ, limit, site)):
            print(describe_result(result), flush=True)
            total += 1
            failed += result.verdict != "ok"
    if failed:
        print(f"Not ready: {failed} of {total} steps did not pass; mend what they say, "
              "then check again.")
        return 1
    print("Ready: every step passed.")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="check_lab.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=float, default=STEP_LIMIT,
                        help=f"seconds for each step (default {STEP_LIMIT})")
    parser.add_argument("--site", type=Path, nargs="?", const=SITE, metavar="FOLDER",
                        help=f"check the students' edition too, in FOLDER (default {SITE}, "
                        "at the top of the checkout), where the lab uses it")
    parser.add_argument("--lesson", type=Path, default=TOP, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    top = args.lesson.resolve()
    site = None if args.site is None else top / args.site
    return check_lab(top, args.limit, site)
