"""Records each step-through a page shows and checks it against the page.

    python3 check_stepthroughs.py PAGE --cxx COMPILER

For each name with a watch marker on PAGE: the output at the last step is
the page's output block, byte for byte; each farewell line is written
while a destructor runs for an object that holds the line's value, in the
same order; the trace's program is the name's program and every line it
stands on is one of that program's; after each `delete NAME;` line, the
object NAME pointed to is freed (and drawn while a pointer still holds
it); at a normal end, every object still on the heap is leaked, and is
one that no delete line freed. Ends with status 77 where gdb is missing.
"""

import argparse
import re
import shutil
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))

from lessonlib.page import read_page  # noqa: E402
from lessonlib.page_run import make_changed_program  # noqa: E402
from lessonlib.trace import record_name  # noqa: E402

DELETE = re.compile(r"\bdelete\s*(\[\s*\])?\s*([A-Za-z_]\w*)\s*;")
FAREWELL = "GOODBYE"
SKIPPED = 77


def innermost(step):
    return step["frames"][-1] if step["frames"] else None


def objects_of(step):
    """Every object the step draws, by address: heap objects, the elements
    of heap rows, and object variables of the frames."""
    found = {}
    for obj in step["heap"]:
        found[int(obj["address"], 16)] = obj
        for element in obj.get("elements", []):
            found[int(element["address"], 16)] = dict(element, state=obj["state"])
    for frame in step["frames"]:
        for var in frame["vars"]:
            if var.get("kind") == "object" and var.get("address"):
                found[int(var["address"], 16)] = var
    return found


def pointer_named(step, name, this_object):
    """The address the pointer `name` holds: a variable of the innermost
    frame, or a field of the object the frame's `this` points to."""
    frame = innermost(step)
    for var in (frame["vars"] if frame else []) + (this_object or {}).get("fields", []):
        if var["name"] == name and var.get("kind") in ("pointer", "smart") and var["target"]:
            return int(var["target"], 16)
    return None


def deleted_addresses(trace):
    """(step index after the delete line, address) for each `delete NAME;`
    line that the run went through."""
    found = []
    steps = trace["steps"]
    this_object = None
    for index, step in enumerate(steps):
        if step["event"] == "destructor-start":
            this_object = step.get("object")
        if step["event"] not in ("line", "call", "return", "destructor-start"):
            continue
        match = DELETE.search(trace["source"][step["line"] - 1])
        if not match:
            continue
        address = pointer_named(step, match.group(2), this_object)
        if address is None:
            continue
        depth = len(step["frames"])
        for later in range(index + 1, len(steps)):
            after = steps[later]
            if after["event"] in ("signal", "exit") or (
                    len(after["frames"]) == depth and after["event"] not in (
                        "destructor-end", "delete") and after["line"] != step["line"]):
                found.append((later, address))
                break
    return found


def held_addresses(step):
    held = set()

    def walk(variables):
        for var in variables:
            if var.get("kind") in ("pointer", "smart", "reference") and var.get("target"):
                held.add(int(var["target"], 16))
            walk(var.get("fields", []))
            walk(var.get("elements", []))
    for frame in step["frames"]:
        walk(frame["vars"])
    return held


def problems_of(trace, page, name):
    problems = []
    program = make_changed_program(page, name, (TOOLS.parent / "main.cpp").read_text())
    if trace["source"] != program.splitlines():
        problems.append("the trace's program is not the name's program")
    for number, step in enumerate(trace["steps"], start=1):
        lines = [step["line"]] + [frame["line"] for frame in step["frames"]]
        if any(not 1 <= line <= len(trace["source"]) for line in lines):
            problems.append(f"step {number} stands on a line the program does not have: "
                            f"{lines}")
    expected = page.blocks_of(name, "output")[0].body
    if trace["steps"][-1]["stdout"] != expected:
        problems.append(f"the output at the last step is {trace['steps'][-1]['stdout']!r}, "
                        f"the page's {expected!r}")
    problems += farewell_problems(trace, expected)
    problems += freed_problems(trace)
    problems += leak_problems(trace)
    return problems


def farewell_problems(trace, expected):
    """Each farewell line is written while a destructor runs for an object
    holding its value, in order."""
    farewells = [line for line in expected.splitlines() if FAREWELL in line]
    written = []
    steps = trace["steps"]
    for index, step in enumerate(steps):
        if step["event"] != "destructor-start":
            continue
        depth = len(step["frames"])
        end = next((later for later in steps[index + 1:]
                    if len(later["frames"]) < depth or later["event"] in ("signal", "exit")),
                   steps[-1])
        said = end["stdout"][len(step["stdout"]):]
        for line in said.splitlines():
            if FAREWELL in line:
                written.append((line, step.get("object") or {}))
    problems = []
    if [line for line, _ in written] != farewells:
        problems.append(f"the farewells written in destructors, {[w for w, _ in written]}, "
                        f"are not the page's, {farewells}")
    for line, obj in written:
        values = re.findall(r"-?\d+", line)
        held = [field.get("value") for field in obj.get("fields", [])]
        if values and values[-1] not in held:
            problems.append(f"'{line}' is written by a destructor whose object holds {held}")
    return problems


def freed_problems(trace):
    problems = []
    for index, address in deleted_addresses(trace):
        step = trace["steps"][index]
        drawn = objects_of(step).get(address)
        if drawn is not None and drawn.get("state") != "freed" and address not in [
                int(v["address"], 16) for f in step["frames"] for v in f["vars"]
                if v.get("address")]:
            problems.append(f"step {index + 1}: the object at 0x{address:x}, deleted on the "
                            f"line before, is {drawn.get('state')}, not freed")
        if drawn is None and address in held_addresses(step):
            problems.append(f"step {index + 1}: a pointer still holds 0x{address:x}, deleted "
                            "on the line before, but the freed object is not drawn")
    return problems


def leak_problems(trace):
    last = trace["steps"][-1]
    if last["event"] != "exit":
        return []
    deleted = {address for _, address in deleted_addresses(trace)}
    problems = []
    for obj in last["heap"]:
        if obj["state"] != "leaked":
            problems.append(f"{obj['label']} is still drawn at the end as {obj['state']}, "
                            "not leaked")
        if int(obj["address"], 16) in deleted:
            problems.append(f"{obj['label']} is marked leaked, but a delete line freed it")
    ever = {int(o["address"], 16) for s in trace["steps"] for o in s["heap"]
            if o["state"] == "alive"}
    leaked = {int(o["address"], 16) for o in last["heap"]}
    for address in ever - deleted - leaked:
        problems.append(f"the object at 0x{address:x} was never deleted, but is not "
                        "marked leaked at the end")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page", type=Path)
    parser.add_argument("--cxx", default="g++")
    args = parser.parse_args()
    if shutil.which("gdb") is None:
        print("gdb is not installed: the step-throughs are not checked")
        return SKIPPED
    page = read_page(args.page)
    failed = False
    for name in page.watched_names():
        trace = record_name(page, name, [args.cxx])
        problems = problems_of(trace, page, name)
        print(f"{page.path}: '{name}': {len(trace['steps'])} steps, "
              + ("; ".join(problems) if problems else "as the page says"))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
