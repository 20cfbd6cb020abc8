"""Records a program's run as a step-through trace, the JSON the viewer draws.

record_program() builds one C++ file with the compiler and the lesson's
flags plus -g -O0, and runs it under gdb with gdb_record.py, which stops at
every line of that file and reads its frames and the heap objects they
lead to; record_name() does the same for the program and command that a
page's name builds. Both give back the trace as TRACE_FORMAT.md in the
checkout's worktrees describes it: the source, the steps in order (each
with its frames, its heap objects, what has been written so far on each
stream, and one line in words), and how the run ended.

One time limit covers the build and the run; the run stops after
`max_steps` steps; the program's output is bounded, its input is empty,
and everything it starts is ended (process.run_shell). The compiler is
taken as words, each quoted, never read by a shell.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from .page import Page
from .compiler import compiler_words
from .page_run import find_case, make_changed_program, split_build
from .problems import Fault, Problem, rule
from .process import MIB, run_shell

GDB_SCRIPT = Path(__file__).with_name("gdb_record.py")
# The flags of the lesson's own command, for a file with no page behind it.
LESSON_FLAGS = ["-std=c++11", "-Wall", "-Wextra"]
DEBUG_FLAGS = ["-g", "-O0"]
OUTPUT_LIMIT = MIB
# What gdb need not do before it runs the program: ask a server for debug
# files, or read the system libraries' separate ones (such as libc6-dbg's):
# the recording reads only the program's own frames. The libraries' own
# scripts still load, for the standard library's printers.
GDB_SETTINGS = ["set debuginfod enabled off", "set debug-file-directory"]
# The least output of each stream that each step keeps.
SHOWN_OUTPUT = 4096
# ASan's leak check cannot run under a debugger; the trace marks leaks itself.
# A report ends the program with SIGABRT, which the trace's last step names.
SANITIZER_OPTIONS = "detect_leaks=0:abort_on_error=1"

NO_GDB = rule("watch-no-gdb", "gdb, which records the run, is not installed: install it "
              "(Debian and Ubuntu: sudo apt-get install gdb)")
NO_COMPILER = rule("watch-no-compiler", "there is no such compiler here: install g++, or "
                   "name yours in CXX")
BUILD_FAILED = rule("watch-build-failed", "the program does not build; the compiler says")
NOT_RECORDED = rule("watch-not-recorded", "the run could not be recorded")
SIGNALS = {
    "SIGSEGV": "a read or write of memory the program may not use",
    "SIGABRT": "the program was stopped on purpose, by the checker or by abort()",
    "SIGFPE": "an arithmetic fault, such as a division by zero",
    "SIGXFSZ": "it wrote more output than a recording keeps",
    "SIGBUS": "a read or write of memory that is not there",
}


def record_program(source_path: Path, compiler: List[str], limit: float = 60,
                   max_steps: int = 2000, flags: Sequence[str] = LESSON_FLAGS,
                   shown_name: str = "") -> dict:
    """Builds `source_path` with `compiler`, `flags` and -g -O0, and records
    its run; the trace. Raises Fault when it cannot build or record."""
    started = time.monotonic()
    deadline = started + limit
    source_path = Path(source_path).resolve()
    source = source_path.read_bytes().decode("utf-8", errors="replace")
    if shutil.which("gdb") is None:
        raise Fault(Problem("", NO_GDB))
    if not compiler or shutil.which(compiler[0]) is None:
        raise Fault(Problem("", NO_COMPILER, compiler[0] if compiler else "CXX is empty"))
    with tempfile.TemporaryDirectory(prefix="watch-") as work:
        work = Path(work)
        program = work / "program"
        build_program(source_path, program, compiler, flags, deadline)
        raw = run_under_gdb(source_path, program, work, max_steps, deadline)
        out = (work / "stdout").read_bytes() if (work / "stdout").exists() else b""
        err = (work / "stderr").read_bytes() if (work / "stderr").exists() else b""
    return make_trace(raw, source, shown_name or source_path.name, out, err, max_steps)


def quoted(words: Sequence[str]) -> str:
    return " ".join(shlex.quote(str(word)) for word in words)


def environment() -> Dict[str, str]:
    env = dict(os.environ)
    env.pop("DEBUGINFOD_URLS", None)
    env["SHELL"] = "/bin/sh"
    env["LC_ALL"] = "C"
    return env


def build_program(source: Path, program: Path, compiler: Sequence[str],
                  flags: Sequence[str], deadline: float):
    words = list(compiler) + list(flags) + DEBUG_FLAGS + ["-o", str(program), str(source)]
    built = run_shell(quoted(words), program.parent, environment(), deadline)
    if built.unfinished:
        raise Fault(Problem(str(source), BUILD_FAILED, built.unfinished))
    if built.status != 0:
        said = (built.stderr + built.stdout).decode("utf-8", errors="replace")
        raise Fault(Problem(str(source), BUILD_FAILED, "\n" + said.rstrip("\n")))


def run_under_gdb(source: Path, program: Path, work: Path, max_steps: int,
                  deadline: float) -> dict:
    config = {
        "source": str(source.resolve()), "stdout": str(work / "stdout"),
        "stderr": str(work / "stderr"), "trace": str(work / "trace.json"),
        "max_steps": max_steps, "output_limit": OUTPUT_LIMIT,
        # The script stops a little before the whole run's limit, to write.
        "deadline": time.time() + max(0.5, deadline - time.monotonic() - 1.5),
        "environment": {"ASAN_OPTIONS": SANITIZER_OPTIONS},
    }
    (work / "config.json").write_text(json.dumps(config), encoding="utf-8")
    env = environment()
    env["WATCH_CONFIG"] = str(work / "config.json")
    command = ["gdb", "-batch", "-nx"] + [word for setting in GDB_SETTINGS
                                          for word in ("-iex", setting)]
    command += ["-x", str(GDB_SCRIPT), str(program)]
    ran = run_shell(quoted(command), work, env, deadline)
    trace_file = work / "trace.json"
    if not trace_file.exists():
        said = (ran.unfinished or ran.stderr.decode("utf-8", errors="replace").strip()
                or "gdb wrote no trace")
        raise Fault(Problem(str(source), NOT_RECORDED, said[-2000:]))
    raw = json.loads(trace_file.read_text(encoding="utf-8"))
    if ran.unfinished and not raw.get("stopped"):
        raw["stopped"] = "time-limit"
    return raw


def record_name(page: Page, name: str, compiler: List[str], limit: float = 60,
                max_steps: int = 2000) -> dict:
    """Records the program that `name` on `page` builds, with the flags of
    its command's build step (and the compiler in place of g++)."""
    case = find_case(page, name)
    main = (Path(page.path).resolve().parent / "main.cpp")
    top = main.parent if main.is_file() else Path(page.path).resolve().parent.parent
    program = make_changed_program(page, name, (top / "main.cpp").read_text(encoding="utf-8"))
    build, _ = split_build(case.command.body.strip())
    flags = build_flags(build)
    with tempfile.TemporaryDirectory(prefix=f"watch-{name}-") as work:
        path = Path(work) / "main.cpp"
        path.write_text(program, encoding="utf-8")
        return record_program(path, compiler, limit, max_steps, flags, "main.cpp")


def build_flags(build: str) -> List[str]:
    """The flags of a build step: its words that start with '-', but for
    -o and its file and any -O level (the recording builds at -O0)."""
    words = shlex.split(build)
    flags, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word.startswith("-") and not re.match(r"-O.?\Z", word):
            flags.append(word)
    return flags


# What trace.py makes of gdb_record.py's steps.

def make_trace(raw: dict, source: str, file_name: str, out: bytes, err: bytes,
               max_steps: int) -> dict:
    allocations = {a["id"]: a for a in raw["allocations"]}
    labels = choose_labels(raw["steps"], allocations)
    steps = []
    last_seen: Dict[int, dict] = {}
    stack_names: Dict[int, str] = {}
    raw_steps = raw["steps"] or [{"line": 0, "event": "exit", "frames": [], "heap": [],
                                  "sizes": {"stdout": len(out), "stderr": len(err)}}]
    # Each step holds the output so far: a long run keeps less of it a step,
    # so that the page stays a few megabytes at most.
    keep = max(SHOWN_OUTPUT, OUTPUT_LIMIT // len(raw_steps))
    for index, step in enumerate(raw_steps):
        for obj in step["heap"]:
            last_seen[obj["allocation"]] = obj
        heap = heap_of(step, index, allocations, last_seen, labels,
                       at_end=step["event"] == "exit")
        made = {"line": step["line"], "event": step["event"], "frames": step["frames"],
                "heap": heap,
                "stdout": shown_output(out, step["sizes"]["stdout"], keep),
                "stderr": shown_output(err, step["sizes"]["stderr"], keep)}
        if "signal" in step:
            made["signal"] = step["signal"]
        if step.get("object"):
            made["object"] = step["object"]
        remember_stack_objects(made, stack_names)
        made["words"] = words_of(made, steps[-1] if steps else None, source, labels,
                                 allocations, step, stack_names)
        made["state"] = state_of(made, stack_names)
        steps.append(made)
    if not steps[-1]["line"]:
        # The exit step stands on main's last line, where the run ended.
        steps[-1]["line"] = steps[-2]["line"] if len(steps) > 1 else 1
    stopped = raw.get("stopped", "")
    if stopped and not raw["steps"]:
        # Stopped before main's first line: the one step stands in for a run
        # that never reached the program's own code, and did not end.
        steps[-1]["words"] = "The program had not reached its first line."
    if stopped == "step-limit":
        steps[-1]["words"] += f" The recording stops here: it keeps {max_steps} steps at most."
    elif stopped == "time-limit":
        steps[-1]["words"] += " The recording stops here: the run took too long."
    return {"version": 1, "file": file_name, "source": source.splitlines(),
            "steps": steps,
            "end": {"status": raw.get("status") if not stopped else None,
                    "signal": raw.get("signal"), "stopped": stopped
                    if stopped in ("", "step-limit", "time-limit") else "time-limit"}}


def shown_output(data: bytes, size: int, keep: int) -> str:
    """The first `size` bytes written, decoded; past `keep`, cut, and said."""
    text = data[:min(size, keep)].decode("utf-8", errors="replace")
    if size > keep:
        text += f"\n[... the recording keeps the first {keep} bytes; {size} were written]\n"
    return text


def targets_in(variables: List[dict]):
    """Every address that a pointer, reference or smart pointer among
    `variables` (and their fields and elements) holds."""
    for var in variables:
        if var.get("kind") in ("pointer", "reference", "smart") and var.get("target"):
            yield var["name"], int(var["target"], 16)
        yield from targets_in(var.get("fields", []))
        yield from targets_in(var.get("elements", []))


def contains(allocation: dict, address: int) -> bool:
    return allocation["address"] <= address < allocation["address"] + max(allocation["size"], 1)


def allocation_at(allocations: Dict[int, dict], address: int, made_by: int) -> Optional[dict]:
    """The allocation holding `address` that was made by step `made_by`, newest first."""
    for allocation in sorted(allocations.values(), key=lambda a: -a["id"]):
        if allocation["made"] <= made_by and contains(allocation, address):
            return allocation
    return None


def choose_labels(steps: List[dict], allocations: Dict[int, dict]) -> Dict[int, str]:
    """A short name for each allocation: the first variable of a frame that
    points to it, without a 'ptr' at its end (Aptr: A), or else its type."""
    labels: Dict[int, str] = {}
    types: Dict[int, str] = {}
    for index, step in enumerate(steps):
        for obj in step["heap"]:
            types.setdefault(obj["allocation"], obj["type"])
        for frame in step["frames"]:
            for var in frame["vars"]:
                if var["name"] == "this" or var.get("kind") not in ("pointer", "smart"):
                    continue
                if not var.get("target"):
                    continue
                found = allocation_at(allocations, int(var["target"], 16), index)
                if found and found["id"] not in labels:
                    labels[found["id"]] = label_of(var["name"], found["array"])
    for allocation in allocations.values():
        if allocation["id"] not in labels:
            kind = types.get(allocation["id"], "object")
            labels[allocation["id"]] = f"the {kind}" if not allocation["array"] else \
                f"the row of {kind}"
    return distinct(labels)


def label_of(name: str, array: bool) -> str:
    """Aptr's object is A; p's is *p, and a row keeps its pointer's name."""
    short = re.sub(r"_?([Pp]tr|_p)\Z", "", name)
    if short and short != name:
        return short
    return name if array else f"*{name}"


def distinct(labels: Dict[int, str]) -> Dict[int, str]:
    """The labels, with a number after each one that another has too."""
    seen: Dict[str, int] = {}
    result = {}
    for key in sorted(labels):
        label = labels[key]
        seen[label] = seen.get(label, 0) + 1
        result[key] = label if seen[label] == 1 else f"{label} ({seen[label]})"
    return result


def running_on(step: dict, special) -> List[int]:
    """The addresses of the objects that a running special member function
    (`special`(class, name) is true of it) is working on, through `this`."""
    found = []
    for frame in step["frames"]:
        scope, _, name = frame["function"].rpartition("::")
        if scope and special(scope.rpartition("::")[2], name):
            for var in frame["vars"]:
                if var["name"] == "this" and var.get("target"):
                    found.append(int(var["target"], 16))
    return found


def destroying(step: dict) -> List[int]:
    """The addresses of the objects whose destructors are running."""
    return running_on(step, lambda cls, name: name == "~" + cls)


def constructing(step: dict) -> List[int]:
    """The addresses of the objects whose constructors are running."""
    return running_on(step, lambda cls, name: name == cls)


def heap_of(step: dict, index: int, allocations: Dict[int, dict],
            last_seen: Dict[int, dict], labels: Dict[int, str], at_end: bool) -> List[dict]:
    """The step's heap: each allocation made so far, alive, or freed while
    a pointer still holds its address; leaked at the end if never freed."""
    pointed = [address for _, address in targets_in(
        [v for frame in step["frames"] for v in frame["vars"]])]
    for obj in last_seen.values():
        pointed += [address for _, address in targets_in(obj.get("fields", []))]
    dying, being_made = destroying(step), constructing(step)
    heap = []
    for allocation in sorted(allocations.values(), key=lambda a: a["id"]):
        seen = last_seen.get(allocation["id"])
        if seen is None or allocation["made"] > index:
            continue
        freed = allocation["freed"] is not None and allocation["freed"] <= index
        if freed and (at_end or not any(contains(allocation, a) for a in pointed)):
            continue
        if freed:
            state = "freed"
        elif at_end:
            state = "leaked"
        elif any(contains(allocation, a) for a in dying):
            state = "destroying"
            allocation["destructor_ran"] = True
        elif allocation.get("destructor_ran"):
            # Its destructor has ended, and its memory is not given back yet
            # (a row keeps being destroyed until every element's has run).
            state = "destroying" if allocation["array"] else "destroyed"
        elif any(contains(allocation, a) for a in being_made):
            state = "constructing"
        else:
            state = "alive"
        obj = {"address": seen["address"], "type": seen["type"],
               "label": labels[allocation["id"]], "state": state}
        if allocation["array"]:
            obj["type"] = f"{seen['type']}[{len(seen.get('elements', []))}]"
            obj["elements"] = seen.get("elements", [])
        else:
            obj["fields"] = seen.get("fields", [])
        heap.append(obj)
    return heap


def code_at(source: str, line: int) -> str:
    lines = source.splitlines()
    return lines[line - 1].strip() if 0 < line <= len(lines) else ""


def remember_stack_objects(step: dict, names: Dict[int, str]):
    """Notes the name of each object variable in the step's frames by its
    address, so that a copy can still be named once its frame has gone."""
    for frame in step["frames"]:
        for var in frame["vars"]:
            if var.get("address") and var["name"] != "*this":
                names[int(var["address"], 16)] = f"{var['name']} of {frame['function']}"


def label_at(step: dict, address: int, stack_names: Dict[int, str]) -> str:
    """What to call the object at `address`: its heap label (with its
    place in a row), or the name of the variable it is, and where."""
    for obj in step["heap"]:
        if int(obj["address"], 16) == address and "elements" not in obj:
            return obj["label"]
        for number, element in enumerate(obj.get("elements", [])):
            if int(element["address"], 16) == address:
                return f"{obj['label']}[{number}]"
    for frame in step["frames"]:
        for var in frame["vars"]:
            if (var.get("address") and int(var["address"], 16) == address
                    and var["name"] != "*this"):
                return f"{var['name']} in {frame['function']}"
    return stack_names.get(address, "the object at 0x%x" % address)


def this_of(frame: dict) -> Optional[int]:
    for var in frame["vars"]:
        if var["name"] == "this" and var.get("target"):
            return int(var["target"], 16)
    return None


def words_of(step: dict, before: Optional[dict], source: str, labels: Dict[int, str],
             allocations: Dict[int, dict], raw: dict, stack_names: Dict[int, str]) -> str:
    """One line in words for the step."""
    event = step["event"]
    frame = step["frames"][-1] if step["frames"] else None
    code = code_at(source, step["line"])
    if event == "exit":
        leaked = [o["label"] for o in step["heap"] if o["state"] == "leaked"]
        said = "The program has ended."
        if leaked:
            said += (" Still on the heap, never deleted: " + ", ".join(leaked)
                     + (" is" if len(leaked) == 1 else " are") + " leaked.")
        return said
    if event == "signal":
        name = step.get("signal") or "a signal"
        return (f"The program is stopped by {name} at line {step['line']}"
                + (f": {SIGNALS[name]}." if name in SIGNALS else "."))
    if event == "delete":
        allocation = allocations.get(raw.get("allocation"))
        label = labels.get(allocation["id"], "the object") if allocation else "the object"
        return f"The memory of {label} is given back (line {step['line']}: {code})."
    who = ""
    if frame is not None and this_of(frame) is not None:
        who = label_at(step, this_of(frame), stack_names)
    function = frame["function"] if frame else ""
    if event == "destructor-start":
        return f"{short_name(function)}() runs for {who}."
    if event == "destructor-end":
        gone = before["frames"][-1] if before and before["frames"] else None
        name = short_name(gone["function"]) if gone else "The destructor"
        gone_who = label_at(before, this_of(gone), stack_names) if gone and this_of(gone) \
            else ""
        return f"{name}() has ended for {gone_who}, back in {function}." if gone_who else \
            f"{name}() has ended, back in {function}."
    if event == "call":
        if function == "main":
            return f"The program starts in main, at line {step['line']}: {code}"
        caller = step["frames"][-2] if len(step["frames"]) > 1 else None
        made = re.search(r"new\s+[\w:<>]+(\[[^\]]*\])?(\([^)]*\))?",
                         code_at(source, caller["line"])) if caller else None
        if is_constructor(function) and made:
            return f"{made.group(0)} makes {who} on the heap: {function} runs for it."
        if is_constructor(function):
            return f"{function} makes {who}."
        if who:
            return f"A call of {function} for {who}, at line {step['line']}: {code}"
        return f"A call of {function}, at line {step['line']}: {code}"
    if event == "return":
        return f"Back in {function}, at line {step['line']}: {code}"
    return f"Line {step['line']} is next: {code}"


def short_name(function: str) -> str:
    return function.rsplit("::", 1)[-1]


def is_constructor(function: str) -> bool:
    parts = function.split("::")
    return len(parts) >= 2 and parts[-1] == parts[-2].split("<")[0]


def state_of(step: dict, stack_names: Dict[int, str]) -> str:
    """The state in words, for a screen reader: the innermost frame's
    variables, the heap and how much has been printed."""
    said = []
    if step["frames"]:
        frame = step["frames"][-1]
        names = [describe_var(var, step, stack_names) for var in frame["vars"]]
        listed = "; ".join(names) if names else "no variables yet"
        said.append(f"In {frame['function']}: {listed}")
    if step["heap"]:
        said.append("On the heap: " + "; ".join(describe_heap(obj) for obj in step["heap"]))
    else:
        said.append("Nothing on the heap")
    lines = step["stdout"].count("\n")
    said.append(f"{lines} line{'s' if lines != 1 else ''} printed")
    return ". ".join(said) + "."


def describe_var(var: dict, step: dict, stack_names: Dict[int, str]) -> str:
    kind = var.get("kind")
    if kind in ("pointer", "smart"):
        if not var.get("target"):
            return f"{var['name']} is null"
        address = int(var["target"], 16)
        for obj in step["heap"]:
            if int(obj["address"], 16) == address:
                freed = (f", which is {obj['state']}"
                         if obj["state"] in ("freed", "destroyed") else "")
                return f"{var['name']} points to {obj['label']}{freed}, on the heap"
        return f"{var['name']} points to {label_at(step, address, stack_names)}"
    if kind == "reference":
        target = int(var["target"], 16)
        return f"{var['name']} refers to {label_at(step, target, stack_names)}"
    if kind == "object":
        return f"{var['name']} is a {var['type']} ({describe_fields(var['fields'])})"
    if kind == "array":
        return f"{var['name']} is an array of {len(var.get('elements', []))}"
    return f"{var['name']} is {var.get('value', '')}"


def describe_fields(fields: List[dict]) -> str:
    return ", ".join(f"{f['name']} {f.get('value', f.get('target') or '')}".strip()
                     for f in fields)


def describe_heap(obj: dict) -> str:
    if obj["state"] == "constructing":
        # Its fields hold whatever the memory held until the constructor sets them.
        return f"{obj['label']}, being made"
    if "elements" in obj:
        inside = f"a row of {len(obj['elements'])}"
    else:
        inside = describe_fields(obj.get("fields", []))
    state = "" if obj["state"] == "alive" else f", {obj['state']}"
    return f"{obj['label']} ({inside}){state}"


# The site's step-throughs: each recorded once, whichever edition asks.

_recorded: Dict[tuple, Optional[dict]] = {}
_lock = threading.Lock()


def site_compiler() -> List[str]:
    return compiler_words(os.environ.get("CXX"))


def recorded_stepthrough(page: Page, name: str) -> Optional[dict]:
    """The trace of `name` on `page`, recorded once a build; None without gdb."""
    key = (str(Path(page.path).resolve()), name)
    with _lock:
        if key in _recorded:
            return _recorded[key]
    trace = None
    if shutil.which("gdb") is not None:
        trace = record_name(page, name, site_compiler())
    with _lock:
        _recorded[key] = trace
    return trace


def record_stepthroughs(pages: Sequence[Page], workers: int = 4):
    """Records every step-through that `pages` show, a few at a time."""
    # Imported here: the other users of this module start without it.
    from concurrent.futures import ThreadPoolExecutor
    wanted = [(page, name) for page in pages for name in page.watched_names()]

    def record(one):
        try:
            recorded_stepthrough(*one)
        except Fault:
            pass        # raised again, with its page, where the page is built
    with ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(record, wanted))
