"""Checks a lab machine for the lesson, one step at a time:

    python3 tools/check_lab.py

1. the compiler builds and runs main.cpp, with the README's command;
2. the checker's library: the command of Getting it wrong builds it with
   AddressSanitizer;
3. the run under the checker prints the four lines and ends with status 0;
4. the leak checker reports the leak of "Forget a delete";
5. the symbolizer: that report names the lines of the program;
6. the answer check runs, and passes a right answer.

The compiler is CXX, or g++. Each step has a time limit, and builds in a
new folder of its own, so that nothing left from an earlier run counts.
Each step says whether it passed and, when it did not, what to mend; a
step that needs one that failed is not tried. The status is 0 only when
every step passed.
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional

from . import answer
from .page import read_page
from .page_run import split_build, text_of, with_compiler
from .process import Outcome, run_shell

from . import TOP
STEP_LIMIT = 30
FOUR_LINES = ("The final value of A is 2\nThe final value of B is 1\n"
              "GOODBYE from the Number with val = 2\nGOODBYE from the Number with val = 1\n")


class StepFailed(Exception):
    """A step did not pass: what it found, and what to mend."""


@dataclass
class Lab:
    """What the steps share: the compiler, the lesson, a folder, a limit."""
    compiler: List[str]
    top: Path
    work: Path
    limit: float
    leak: Optional[Outcome] = None    # the run of "Forget a delete", once made

    def command(self, page: str, name: str) -> str:
        """The lesson's command `name` on `page`, with the compiler."""
        blocks = read_page(self.top / page).blocks_of(name, "command")
        return with_compiler(blocks[0].body.strip(), self.compiler)

    def run(self, command: str) -> Outcome:
        env = dict(os.environ)
        return run_shell(command, self.work, env, time.monotonic() + self.limit)


def text(outcome: Outcome) -> str:
    return text_of(outcome.stderr + outcome.stdout)


def printed(outcome: Outcome) -> str:
    return text_of(outcome.stdout)


def original_name(lab: Lab) -> str:
    return "main.cpp.orig" if (lab.top / "main.cpp.orig").is_file() else "main.cpp"


def original(lab: Lab) -> str:
    """The lesson's main.cpp: main.cpp.orig, where the learner kept it, or
    main.cpp."""
    for name in ("main.cpp.orig", "main.cpp"):
        if (lab.top / name).is_file():
            return (lab.top / name).read_text(encoding="utf-8", errors="replace")
    raise StepFailed(f"there is no main.cpp in {lab.top}: run the check from the top of a "
                     "checkout of the lesson")


def too_slow(lab: Lab, what: str) -> StepFailed:
    return StepFailed(f"{what} did not end within {lab.limit:g} s, the time each step gets: "
                      "a machine this slow, or this loaded, will hold the class up")


def first_lines(outcome: Outcome, count: int = 6) -> str:
    lines = text(outcome).splitlines()[:count]
    return "".join(f"\n      {line}" for line in lines)


def compiler_name(lab: Lab) -> str:
    return " ".join(lab.compiler)


def the_compiler(lab: Lab) -> str:
    (lab.work / "main.cpp").write_text(original(lab))
    ran = lab.run(lab.command("README.md", "main"))
    if ran.status == 127 or "not found" in text(ran) and ran.status != 0:
        raise StepFailed(f"there is no compiler '{lab.compiler[0]}': install g++ (Debian and "
                         "Ubuntu: sudo apt-get install g++), or name yours in CXX, as in "
                         "CXX=clang++ python3 tools/check_lab.py")
    if not ran.ended:
        raise too_slow(lab, "the build and run of main.cpp")
    if ran.status != 0 or printed(ran) != FOUR_LINES:
        raise StepFailed(f"{compiler_name(lab)} did not build and run {original_name(lab)} "
                         "as the README does, to print its four lines; what it printed:"
                         + (first_lines(ran) or " nothing"))
    return "it builds main.cpp, and the program prints its four lines"


def the_sanitizer_library(lab: Lab) -> str:
    build, _ = split_build(lab.command("lesson/mistakes.md", "asan"))
    built = lab.run(build)
    if not built.ended:
        raise too_slow(lab, "the build with AddressSanitizer")
    if built.status != 0:
        said = text(built)
        why = ("its AddressSanitizer library is missing: for clang++, install "
               "libclang-rt-dev (Debian and Ubuntu); for g++, libasan, which comes with g++ on "
               "Debian and Ubuntu" if "asan" in said.lower() else "the build failed")
        raise StepFailed(f"{compiler_name(lab)} -fsanitize=address did not build main.cpp: "
                         f"{why}; what it printed:" + first_lines(built))
    return "the command of Getting it wrong builds main.cpp with AddressSanitizer"


def deadly_signal(outcome: Outcome) -> bool:
    return b"AddressSanitizer:DEADLYSIGNAL" in outcome.stderr


DEADLY_FIX = ("the checker crashes as it starts (AddressSanitizer:DEADLYSIGNAL): older "
              "sanitizer runtimes do so on kernels that randomise addresses more "
              "(vm.mmap_rnd_bits=32, as newer Ubuntu kernels set). Run "
              "'sudo sysctl vm.mmap_rnd_bits=28' (until the next restart), or run one "
              "program as 'setarch \"$(uname -m)\" -R ./swap_demo'")


def the_run(lab: Lab) -> str:
    _, run = split_build(lab.command("lesson/mistakes.md", "asan"))
    ran = lab.run(run)
    if deadly_signal(ran):
        raise StepFailed(DEADLY_FIX)
    if not ran.ended:
        raise too_slow(lab, "the program under the checker")
    if ran.status != 0 or printed(ran) != FOUR_LINES or ran.stderr:
        raise StepFailed("under the checker, main.cpp did not print its four lines and end "
                         f"with status 0 (it ended with {ran.status}); what it printed:"
                         + first_lines(ran))
    return "main.cpp prints its four lines and ends with status 0"


def leak_run(lab: Lab) -> Outcome:
    """The run of "Forget a delete": main.cpp without B's delete."""
    if lab.leak is None:
        source = original(lab)
        leaking = re.sub(r"^[ \t]*delete Bptr;[^\n]*\n", "", source, count=1, flags=re.M)
        if leaking == source:
            raise StepFailed("main.cpp has no line 'delete Bptr;' to leave out: run the check "
                             "on the lesson's own main.cpp (keep it as main.cpp.orig)")
        (lab.work / "leak.cpp").write_text(leaking)
        command = lab.command("lesson/mistakes.md", "asan").replace("main.cpp", "leak.cpp")
        lab.leak = lab.run(command)
    return lab.leak


def the_leak_checker(lab: Lab) -> str:
    ran = leak_run(lab)
    if deadly_signal(ran):
        raise StepFailed(DEADLY_FIX)
    if not ran.ended:
        raise too_slow(lab, "the build and run of \u201cForget a delete\u201d")
    if b"detected memory leaks" in ran.stderr and ran.status != 0:
        return "it reports the leak of \u201cForget a delete\u201d"
    set_off = [f"{name}={os.environ[name]}" for name in ("ASAN_OPTIONS", "LSAN_OPTIONS")
               if name in os.environ]
    if b"detected memory leaks" in ran.stderr:
        why = ("the leak is reported, but the run ends with status 0, where the lesson's "
               "says it fails")
        if set_off:
            why += (": " + " and ".join(set_off) + " is set in this shell; run "
                    "'unset ASAN_OPTIONS LSAN_OPTIONS', then check again")
        raise StepFailed(why)
    if set_off:
        why = (" and ".join(set_off) + " is set in this shell, and may turn it off: run "
               "'unset ASAN_OPTIONS LSAN_OPTIONS', then check again")
    elif sys.platform == "darwin":
        why = ("on macOS, Apple's clang likely has no leak checker; use the leaks tool, as "
               "Other compilers and systems says")
    else:
        why = "this compiler's AddressSanitizer finds no leaks here"
    raise StepFailed(f"no leak report for \u201cForget a delete\u201d: {why}")


def the_symbolizer(lab: Lab) -> str:
    ran = leak_run(lab)
    if b"leak.cpp:" in ran.stderr:
        return "the leak report names the lines of the program"
    raise StepFailed("the leak report names no line of the program: for clang++, install "
                     "llvm (Debian and Ubuntu), whose llvm-symbolizer puts the lines into its "
                     "reports; what the report says:" + first_lines(ran, 4))


def the_answer_check(lab: Lab) -> str:
    if sys.version_info < (3, 8):
        raise StepFailed(f"the answer check needs Python 3.8 or newer; this is "
                         f"{sys.version.split()[0]}")
    right = lab.top / "tests" / "answers" / "box-mended-right.cpp"
    verdict = answer.check_attempt("box-mended", right, lab.top, lab.compiler,
                                   original=lab.top / "main.cpp", limit=lab.limit)
    if verdict.status != answer.YES:
        raise StepFailed("the answer check did not pass a right answer to exercise 9:"
                         + "".join(f"\n      {line}" for line in verdict.lines[-6:]))
    return "it runs, and passes a right answer to exercise 9"


@dataclass
class Step:
    name: str
    check: Callable[[Lab], str]
    needs: Optional[str] = None


STEPS = [
    Step("the compiler", the_compiler),
    Step("the checker's library", the_sanitizer_library, "the compiler"),
    Step("the run under the checker", the_run, "the checker's library"),
    Step("the leak checker", the_leak_checker, "the run under the checker"),
    Step("the symbolizer", the_symbolizer, "the leak checker"),
    Step("the answer check", the_answer_check, "the run under the checker"),
]


def check_lab(compiler: List[str], top: Path, limit: float) -> int:
    print("Checking this machine for the lab, step by step:")
    passed, failed = set(), 0
    with tempfile.TemporaryDirectory(prefix="lab-check-") as work:
        lab = Lab(compiler, top, Path(work), limit)
        for step in STEPS:
            if step.needs and step.needs not in passed:
                print(f"  not tried  {step.name}: it needs {step.needs}")
                failed += 1
                continue
            try:
                said = step.check(lab)
            except StepFailed as why:
                print(f"  FAILED     {step.name}: {why}")
                failed += 1
                continue
            except Exception as error:  # a fault of the check itself
                print(f"  FAILED     {step.name}: the step could not run, through a fault "
                      f"of the check ({type(error).__name__}: {error}); please report it")
                failed += 1
                continue
            passed.add(step.name)
            print(f"  ok         {step.name}: {said}")
    if failed:
        print(f"Not ready: {failed} of {len(STEPS)} steps did not pass; mend what they say, "
              "then check again.")
        return 1
    print("Ready: every step passed.")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="check_lab.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=float, default=STEP_LIMIT,
                        help=f"seconds for each step (default {STEP_LIMIT})")
    parser.add_argument("--lesson", type=Path, default=TOP, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    try:
        compiler = shlex.split(os.environ.get("CXX") or "g++") or ["g++"]
    except ValueError as error:
        print(f"check_lab.py: CXX can't be read as words ({error})")
        return 2
    return check_lab(compiler, args.lesson.resolve(), args.limit)
