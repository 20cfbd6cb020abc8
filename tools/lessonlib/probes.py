"""Probes: what the answer check learns from a learner's own class or
function, where the output alone can't tell.

Once a program prints what the model answer prints, a probe builds it again
with test code of the check's own, a harness, and runs it: the class copied,
assigned to itself, or the free function called on two objects of the
harness's making. The harness is a file of its own that includes the
learner's, copied as main.cpp into a new folder; it runs before the
learner's main (from the initialiser of a variable of its own, ending the
program there) or after it (from std::atexit).

The learner's main is left as it is, not renamed: a renamed main is an
ordinary function, and one without `return 0;` (which main may leave out)
then ends by flowing off its end, which clang++ compiles to a trap. Left
alone, main also keeps any parameters it was given, and no rename can miss
a main spelled another way or touch a word in a comment.

The harness writes what it finds on standard output, on lines of its own
that start with "@probe ", between the program's own lines. The harness is
built without warnings (-w): the program was built cleanly by the check
already, and the harness's own warnings are no fault of the learner's.
"""

from __future__ import annotations

import re
import shlex
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Sequence, Tuple

from .page_run import page_environment, text_of
from .problems import Problem, rule
from .process import run_shell

__all__ = ["probe", "yes_line", "PROBES"]

MARK = "@probe "

BUILD = rule("probe-build", "the probe could not build your program with its own test "
                            "code, which uses your class as the exercise gives it")
RUN = rule("probe-run", "the probe's run of your program did not end as it should")
COPY_LINE = rule("probe-copy-line", "copying a Number must print its line, "
                                    "'copy made of val = ' and the value, from a copy "
                                    "constructor")
COPY_VALUE = rule("probe-copy-value", "a copy of a Number must hold the value of the "
                                      "Number it copies")
FREE_CALLED = rule("probe-free-called", "main must call your function outside the class, "
                                        "the one that takes two Number*, in place of the "
                                        "member function")
FREE_EXCHANGES = rule("probe-free-exchanges", "your function outside the class must "
                                              "exchange the values of the two Numbers "
                                              "it is given")
BOX_COPY = rule("probe-box-copy", "a copy of a Box must own an int of its own, holding the "
                                  "same value")
BOX_ASSIGN = rule("probe-box-assign", "after b = a, b must hold a's value in an int of its "
                                      "own, and the assignment must give back b (*this)")
BOX_SELF = rule("probe-box-self", "a Box assigned to itself (a = a) must keep its value, "
                                  "with no memory error")
BOX_MEMORY = rule("probe-box-memory", "each Box the probe made must give back its int "
                                      "once, with no memory error")
ROW_ARRAY = rule("probe-row-array", "the two Numbers must be made as one array with new[] "
                                    "and given back with delete[]")

# What the harnesses share: the learner's program, and a way to say things.
PRELUDE = r"""
// The answer check's probe: the learner's program, then test code of its own.
#include "main.cpp"
#include <cstdlib>
#include <iostream>

namespace lesson_probe {
__attribute__((no_instrument_function)) std::ostream& say() {
    return std::cout << "@probe ";
}
}
"""

# Copies a Number, before main.
COPY_HARNESS = PRELUDE + r"""
namespace lesson_probe {
int run() {
    {
        Number original(7);
        say() << "step copy" << std::endl;
        Number copy(original);
        say() << "step copied" << std::endl;
        say() << "copy-holds " << copy.val << std::endl;
    }
    say() << "done" << std::endl;
    std::exit(0);
}
int ran = run();
}
"""

# Records which functions main enters (every function of the program's file
# is built with -finstrument-functions), names them with dladdr (-rdynamic),
# and after main calls the free function on two Numbers of its own.
FREE_HARNESS = PRELUDE + r"""
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>

namespace lesson_probe {
struct Nothing {};
}
// Declares the name, so that the look-up below has something to find.
void swap(lesson_probe::Nothing*);

namespace lesson_probe {
typedef void (*Exchange)(Number*, Number*);

// The free function swap(Number*, Number*), found by its name, which works
// for one that dladdr can't name (static, or in an unnamed namespace).
template <class T>
auto named_swap(int) -> decltype(static_cast<void (*)(T*, T*)>(&::swap)) {
    return static_cast<void (*)(T*, T*)>(&::swap);
}
template <class T>
Exchange named_swap(...) { return nullptr; }

bool recording = false;
const int most = 512;
void* entered[most];
int entered_count = 0;
}

extern "C" __attribute__((no_instrument_function))
void __cyg_profile_func_enter(void* function, void*) {
    using namespace lesson_probe;
    if (!recording) return;
    for (int i = 0; i < entered_count; ++i)
        if (entered[i] == function) return;
    if (entered_count < most) entered[entered_count++] = function;
}

extern "C" __attribute__((no_instrument_function))
void __cyg_profile_func_exit(void*, void*) {}

namespace lesson_probe {
__attribute__((no_instrument_function)) bool ends_with(const char* text, const char* end) {
    std::size_t a = std::strlen(text), b = std::strlen(end);
    return a >= b && std::strcmp(text + a - b, end) == 0;
}

__attribute__((no_instrument_function)) void report() {
    recording = false;
    say() << "step after-main" << std::endl;
    Exchange named = named_swap<Number>(0);
    Exchange called = nullptr;
    for (int i = 0; i < entered_count; ++i) {
        if (entered[i] == reinterpret_cast<void*>(named)) {
            called = named;
            say() << "main-calls free swap(Number*, Number*)" << std::endl;
            continue;
        }
        Dl_info info;
        if (!dladdr(entered[i], &info) || !info.dli_sname || info.dli_saddr != entered[i])
            continue;
        int status = 0;
        char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        if (!readable) continue;
        if (std::strncmp(readable, "Number::swap(", 13) == 0) {
            say() << "main-calls member " << readable << std::endl;
        } else if (std::strstr(readable, "std::swap<") ||
                   std::strstr(readable, "std::iter_swap<")) {
            say() << "main-calls std-swap" << std::endl;
        } else if (ends_with(readable, "(Number*, Number*)") &&
                   std::strncmp(readable, "Number::", 8) != 0) {
            if (!called) called = reinterpret_cast<Exchange>(entered[i]);
            say() << "main-calls free " << readable << std::endl;
        }
        std::free(readable);
    }
    Exchange tried = called ? called : named;
    if (tried) {
        Number first(7), second(9);
        say() << "step exchange" << std::endl;
        tried(&first, &second);
        say() << "exchanged " << first.val << " " << second.val << std::endl;
    }
    say() << "done" << std::endl;
}

__attribute__((no_instrument_function)) int start() {
    std::atexit(report);
    recording = true;
    return 0;
}
int started = start();
}
"""

# Copies a Box, assigns one, and assigns one to itself, before main, under
# the checker.
BOX_HARNESS = PRELUDE + r"""
namespace lesson_probe {
int run() {
    {
        Box a(7);
        say() << "step copy" << std::endl;
        Box b(a);
        say() << "copy-own " << (b.p != a.p) << std::endl;
        say() << "copy-holds " << *b.p << std::endl;
        *a.p = 8;
        say() << "copy-keeps " << *b.p << std::endl;
        say() << "step assign" << std::endl;
        Box c(3);
        Box& given = (c = a);
        say() << "assign-returns " << (&given == &c) << std::endl;
        say() << "assign-own " << (c.p != a.p) << std::endl;
        say() << "assign-holds " << *c.p << std::endl;
        say() << "step self" << std::endl;
        Box& same = a;
        a = same;
        say() << "self-holds " << *a.p << std::endl;
        say() << "step end" << std::endl;
    }
    say() << "done" << std::endl;
    std::exit(0);
}
int ran = run();
}
"""

# Counts the arrays made with new[] and given back with delete[] while main
# runs, and the single Numbers made with new.
ROW_HARNESS = PRELUDE + r"""
#include <new>

namespace lesson_probe {
bool counting = false;
int arrays_made = 0, arrays_given_back = 0, numbers_made_alone = 0;

void* take(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void report() {
    counting = false;
    say() << "arrays " << arrays_made << " " << arrays_given_back << " "
          << numbers_made_alone << std::endl;
    say() << "done" << std::endl;
}

int start() {
    std::atexit(report);
    counting = true;
    return 0;
}
int started = start();
}

void* operator new[](std::size_t size) {
    if (lesson_probe::counting) ++lesson_probe::arrays_made;
    return lesson_probe::take(size);
}

void operator delete[](void* block) noexcept {
    if (block && lesson_probe::counting) ++lesson_probe::arrays_given_back;
    std::free(block);
}

void* operator new(std::size_t size) {
    if (lesson_probe::counting && size == sizeof(Number)) ++lesson_probe::numbers_made_alone;
    return lesson_probe::take(size);
}

void operator delete(void* block) noexcept {
    std::free(block);
}
"""


@dataclass
class Run:
    """What a probe's run said: the program's lines in each step, the
    harness's findings, and how it ended."""
    steps: Dict[str, List[str]] = field(default_factory=dict)
    facts: Dict[str, List[str]] = field(default_factory=dict)
    done: bool = False
    last_step: str = ""
    report: str = ""            # the kind of error the checker reported, when it did


@dataclass(frozen=True)
class Probe:
    """A probe of one exercise: its harness, how it is built, how its
    findings are judged, and what a Yes says it saw and could not see."""
    harness: str
    flags: Tuple[str, ...]
    judge: Callable[[Run, str], List[Problem]]
    subject: str
    seen: str
    unseen: str


def read_run(stdout: bytes, stderr: bytes) -> Run:
    """The probe's findings, from its own lines on standard output."""
    run = Run()
    step = ""
    for line in text_of(stdout).splitlines():
        if not line.startswith(MARK):
            run.steps.setdefault(step, []).append(line)
            continue
        key, _, value = line[len(MARK):].partition(" ")
        if key == "step":
            step = value
            run.steps.setdefault(step, [])
        elif key == "done":
            run.done = True
        else:
            run.facts.setdefault(key, []).append(value)
    run.last_step = step
    found = re.search(r"ERROR: (?:Address|Leak)Sanitizer: (.*?)(?: on (?:address )?0x| at pc|$)",
                      text_of(stderr), re.MULTILINE)
    run.report = found.group(1) if found else ""
    return run


def fact(run: Run, key: str) -> str:
    """The harness's first finding under `key`, or ''."""
    return run.facts.get(key, [""])[0]


def judge_copy(run: Run, where: str) -> List[Problem]:
    printed = run.steps.get("copy", [])
    problems = []
    if printed != ["copy made of val = 7"]:
        shown = "; ".join(f"'{line}'" for line in printed) or "nothing"
        problems.append(Problem(where, COPY_LINE, f"a copy of a Number holding 7 printed "
                                                  f"{shown}"))
    if fact(run, "copy-holds") != "7":
        problems.append(Problem(where, COPY_VALUE, "a copy of a Number holding 7 held "
                                                   + fact(run, "copy-holds")))
    return problems


def judge_free(run: Run, where: str) -> List[Problem]:
    calls = run.facts.get("main-calls", [])
    free = [call for call in calls if call.startswith("free ")]
    problems = []
    if not free:
        if any(call == "std-swap" for call in calls):
            how = ("main exchanges the two pointers with std::swap, so each pointer now "
                   "points to the other object, and the objects keep their values")
        elif any(call.startswith("member ") for call in calls):
            how = "main still calls the member function swap"
        else:
            how = "main calls no function outside the class that takes two Number*"
        problems.append(Problem(where, FREE_CALLED, how))
    exchanged = fact(run, "exchanged")
    if not exchanged and not free:
        return problems
    if exchanged != "9 7":
        left = " and ".join(exchanged.split()) if exchanged else "nothing known"
        problems.append(Problem(where, FREE_EXCHANGES, f"given Numbers holding 7 and 9, it "
                                                       f"left them holding {left}"))
    return problems


BOX_FINDINGS = [
    ("copy-own", "1", BOX_COPY, "the copy's pointer p holds the same address as the "
                                "original's: they share one int"),
    ("copy-holds", "7", BOX_COPY, "a copy of a Box holding 7 held {}"),
    ("copy-keeps", "7", BOX_COPY, "the original changed to 8, and its copy then held {}"),
    ("assign-returns", "1", BOX_ASSIGN, "c = a gave back something other than c"),
    ("assign-own", "1", BOX_ASSIGN, "after c = a, c's pointer p holds a's address: they "
                                    "share one int"),
    ("assign-holds", "8", BOX_ASSIGN, "after c = a, with a holding 8, c held {}"),
    ("self-holds", "8", BOX_SELF, "a Box holding 8, assigned to itself, then held {}"),
]
# The rule a memory error breaks, by the step the probe was in.
BOX_STEPS = {"copy": BOX_COPY, "assign": BOX_ASSIGN, "self": BOX_SELF}
BOX_DOINGS = {"copy": "copying a Box", "assign": "assigning one Box to another",
              "self": "assigning a Box to itself"}


def judge_box(run: Run, where: str) -> List[Problem]:
    problems = []
    for key, wanted, rule_id, detail in BOX_FINDINGS:
        got = fact(run, key)
        if got and got != wanted:
            problems.append(Problem(where, rule_id, detail.format(got)))
    if run.report:
        rule_id = BOX_STEPS.get(run.last_step, BOX_MEMORY)
        if rule_id != BOX_MEMORY or not problems:
            doing = BOX_DOINGS.get(run.last_step, "destroying the Boxes")
            detail = f"while {doing}, the checker reported: {run.report}"
            if run.last_step == "self":
                detail += " (in a = a, other is the Box itself)"
            problems.append(Problem(where, rule_id, detail))
    return problems


def judge_row(run: Run, where: str) -> List[Problem]:
    counts = fact(run, "arrays").split()
    if len(counts) != 3:
        return [Problem(where, RUN, "it did not say what main made")]
    made, given_back, alone = (int(count) for count in counts)
    if made == 0:
        how = (f"your program made {alone} Number{'s' if alone != 1 else ''} one at a time "
               "with new, and no array with new[]" if alone else
               "your program made no array with new[]")
        return [Problem(where, ROW_ARRAY, how)]
    if given_back < made:
        return [Problem(where, ROW_ARRAY, f"your program made {made} with new[], and gave "
                                          f"back {given_back} with delete[]")]
    return []


PROBES: Dict[str, Probe] = {
    "copy-made": Probe(
        COPY_HARNESS, (), judge_copy, "class",
        "copying a Number prints its line, from a copy constructor, and the copy holds "
        "the value",
        "your explanation of where the copy's line comes, and why there"),
    "free-swap": Probe(
        FREE_HARNESS, ("-finstrument-functions", "-rdynamic"), judge_free, "function",
        "main calls your function outside the class, and it exchanges the values of two "
        "Numbers of the probe's own",
        "how its body reaches the fields, and your answer to what it must say"),
    "box-mended": Probe(
        BOX_HARNESS, ("-g", "-Og", "-fsanitize=address"), judge_box, "class",
        "a copy owns an int of its own, an assignment copies the value and gives back "
        "*this, and a Box assigned to itself keeps its value, under the checker",
        "your explanation of the last line, and the = delete part (ex9-delete.cpp)"),
    "row": Probe(
        ROW_HARNESS, (), judge_row, "program",
        "main makes its Numbers as one array with new[] and gives it back with delete[]",
        "how the exchange is made, and your explanation of the farewells' order"),
}


def probe(name: str, program: str, compiler: Sequence[str], deadline: float,
          where: str = "") -> List[Problem]:
    """What the probes of exercise `name` find wrong with `program`, built
    with `compiler` and run until `deadline`; [] when they find nothing, or
    the exercise has no probe."""
    found = PROBES.get(name)
    if found is None:
        return []
    with tempfile.TemporaryDirectory(prefix=f"probe-{name}-") as work:
        work = Path(work)
        (work / "main.cpp").write_text(program, encoding="utf-8")
        (work / "probe.cpp").write_text(found.harness, encoding="utf-8")
        env = page_environment(compiler)
        built = run_shell(build_command(compiler, found.flags), work, env, deadline)
        if not built.ended or built.status != 0:
            printed = built.stderr + built.stdout
            return [Problem(where, BUILD, first_error(built.unfinished, printed))]
        ran = run_shell("./probe", work, env, deadline)
    run = read_run(ran.stdout, ran.stderr)
    problems = found.judge(run, where)
    if not problems and (not run.done or not ran.ended):
        why = ran.unfinished or run.report or f"it ended with status {ran.status}"
        problems.append(Problem(where, RUN, why))
    return problems


def build_command(compiler: Sequence[str], flags: Sequence[str]) -> str:
    """The probe's build, every word quoted for the shell. It has no
    debugging information (-g, a third of a build's time) but where the
    probe asks for it: the checker's report names lines with it."""
    words = list(compiler) + ["-std=c++11", "-O0", "-w"] + list(flags) + [
        "-o", "probe", "probe.cpp"]
    return " ".join(shlex.quote(word) for word in words)


def first_error(unfinished: str, printed: bytes) -> str:
    """The compiler's first error line, or why the build did not end."""
    if unfinished:
        return unfinished
    for line in text_of(printed).splitlines():
        if "error" in line:
            # The harness's file and line mean nothing to the learner.
            return re.sub(r"^\S*probe\.cpp:[\d:]*\s*", "", line.strip())
    return text_of(printed).strip().split("\n")[0]


def yes_line(name: str, shown: str) -> str:
    """The verdict line of a Yes: which kind of Yes it is, what the check saw
    and what it can't see."""
    said = (f"what {shown} prints, and what the checker reports, match the model "
            f"answer '{name}'")
    found = PROBES.get(name)
    if found is None:
        return (f"Yes by its output: {said}. The check can't see how your program makes "
                "them: a program that only prints the model answer's lines would pass "
                "too, so read your code against the model answer as well.")
    return (f"Yes: the output and the probes of your {found.subject} agree: {said}, and "
            f"{found.seen}. The check can't see {found.unseen}: read that against the "
            "model answer.")
