"""The recorder (lessonlib/trace.py, gdb_record.py) and watch.py, on small
fixture programs built with the compiler in CXX (or g++). Skipped, with
status 77 from the command line, where gdb is not installed."""

import contextlib
import io
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))

from lessonlib.page import read_text  # noqa: E402
from support import FifoCase, is_running  # noqa: E402
from lessonlib.page_rules import WATCH_OUTPUT, find_page_problems  # noqa: E402
from lessonlib import compiler, trace  # noqa: E402
from lessonlib import watch as watch_command  # noqa: E402
from lessonlib.problems import RULES  # noqa: E402
from lessonlib.trace import OUTPUT_LIMIT, record_program  # noqa: E402

COMPILER = shlex.split(os.environ.get("CXX", "g++")) or ["g++"]
HAS_GDB = shutil.which("gdb") is not None

# The fixtures print with <cstdio>: <iostream> would take the compiler
# five times as long as the rest of each build.
KINDS = """#include <cstdio>
#include <memory>

class Number {
public:
    int val;
    explicit Number(int x) : val(x) {}
    ~Number() { std::printf("bye %d\\n", val); }
};

class Box {
public:
    int* p;
    explicit Box(int v) : p(new int(v)) {}
    ~Box() { delete p; }
};

void twice(Number& r, Number copy) {
    r.val = copy.val * 2;
}

int main() {
    Number* row = new Number[3]{Number(1), Number(2), Number(3)};
    std::unique_ptr<Number> u(new Number(7));
    Box b(5);
    Number local(4);
    twice(local, *u);
    int* nums = new int[4]();
    nums[1] = 9;
    delete[] nums;
    delete[] row;
    return 0;
}
"""

CRASH = """#include <cstdio>
int main() {
    int* p = nullptr;
    std::fputs("before\\n", stdout); std::fflush(stdout);
    std::printf("%d\\n", *p);
    return 0;
}
"""

# Built with the sanitizer, whose operator new and delete are g++'s libasan
# or, with clang++, linked into the program itself.
CHECKED = """int main() {
    int* kept = new int(3);
    int* row = new int[2]();
    delete[] row;
    return *kept - 3;
}
"""

LOOP = """int main() {
    int i = 0;
    while (true) { i++; }
}
"""

BIG = """#include <cstdio>
#include <cstring>
static char text[3 << 20];
int main() {
    std::memset(text, 'x', sizeof text);
    std::fwrite(text, 1, sizeof text, stdout);
    return 0;
}
"""

SLEEP = """#include <unistd.h>
int main() {
    sleep(100);
}
"""

# Its sleep can't be cut short by the timer's SIGINT, which it blocks.
BLOCKS = """#include <signal.h>
#include <unistd.h>
int main() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    sleep(100);
}
"""

RAISES = """#include <csignal>
int main() {
    std::raise(SIGINT);
    return 0;
}
"""

# It crashes before main, in the C library, as a global object is made.
EARLY_CRASH = """#include <cstddef>
#include <cstring>
const char* volatile nothing = nullptr;
struct Early {
    std::size_t length;
    Early() : length(std::strlen(nothing)) {}
};
Early early;
int main() {
    return 0;
}
"""

# Says on READY that it runs, then waits for a byte on GO: its recording's
# threads are looked at while it waits, however loaded the machine.
WAITER = """#include <fcntl.h>
#include <unistd.h>
int main() {
    int ready = open("READY", O_WRONLY);
    write(ready, "ready\\n", 6);
    close(ready);
    int go = open("GO", O_RDONLY);
    char byte;
    read(go, &byte, 1);
    return 0;
}
"""


def write(folder, name, text):
    path = Path(folder) / name
    path.write_text(text, encoding="utf-8")
    return path


def var_named(step, name):
    for frame in reversed(step["frames"]):
        for var in frame["vars"]:
            if var["name"] == name:
                return var
    return None


@unittest.skipUnless(HAS_GDB, "gdb is not installed")
class RecordingTest(FifoCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.kinds = record_program(write(cls.folder.name, "kinds.cpp", KINDS), COMPILER)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_each_kind_of_variable_is_drawn_as_its_kind(self):
        end = [s for s in self.kinds["steps"] if s["frames"]][-1]
        for name, kind in (("row", "pointer"), ("u", "smart"), ("b", "object"),
                           ("local", "object"), ("nums", "pointer")):
            with self.subTest(name=name):
                self.assertEqual(var_named(end, name)["kind"], kind)
        in_twice = next(s for s in self.kinds["steps"] if s["frames"][-1:]
                        and s["frames"][-1]["function"] == "twice")
        self.assertEqual(var_named(in_twice, "r")["kind"], "reference")
        self.assertEqual(var_named(in_twice, "r")["target"], var_named(in_twice, "local")
                         ["address"])
        self.assertEqual(var_named(in_twice, "copy")["kind"], "object")
        self.assertEqual(var_named(in_twice, "r")["region"], "stack")

    def test_rows_boxes_and_smart_pointers_lead_to_heap_objects(self):
        step = next(s for s in self.kinds["steps"] if var_named(s, "nums"))
        heap = {obj["address"]: obj for obj in step["heap"]}
        row = heap[var_named(step, "row")["target"]]
        self.assertEqual([e["fields"][0]["value"] for e in row["elements"]], ["1", "2", "3"])
        self.assertEqual(len(heap[var_named(step, "nums")["target"]]["elements"]), 4)
        self.assertEqual(heap[var_named(step, "u")["target"]]["fields"][0]["value"], "7")
        boxed = var_named(step, "b")["fields"][0]
        self.assertEqual(heap[boxed["target"]]["fields"][0]["value"], "5")
        self.assertEqual(var_named(step, "u")["region"], "heap")

    def test_each_destructor_and_delete_is_a_step_and_the_copy_is_destroyed(self):
        events = [s["event"] for s in self.kinds["steps"]]
        # The copy, three in the row, local, b, and u's Number.
        self.assertEqual(events.count("destructor-start"), 7)
        self.assertEqual(events.count("destructor-start"), events.count("destructor-end"))
        # nums, row, b's int and u's Number.
        self.assertEqual(events.count("delete"), 4)
        first = next(s for s in self.kinds["steps"] if s["event"] == "destructor-start")
        self.assertEqual(first["object"]["fields"][0]["value"], "7")
        # The copy's frame has gone: its destructor's frame draws it, as *this.
        drawn = var_named(first, "*this")
        self.assertEqual(drawn["address"], var_named(first, "this")["target"])
        self.assertIn("copy of twice", first["words"])
        self.assertEqual(self.kinds["end"], {"status": 0, "signal": None, "stopped": ""})

    def test_a_heap_objects_states_follow_its_life_in_order(self):
        order = ["constructing", "alive", "destroying", "destroyed", "freed", "leaked"]
        lives = {}
        for step in self.kinds["steps"]:
            for obj in step["heap"]:
                states = lives.setdefault(obj.get("allocation", obj["address"]), [])
                if not states or states[-1] != obj["state"]:
                    states.append(obj["state"])
        for allocation, states in lives.items():
            with self.subTest(allocation=allocation, states=states):
                self.assertEqual(states, sorted(set(states), key=order.index))
        # A Number made by new is being made before it is alive, and one
        # deleted is destroyed before its memory is given back.
        seen = {state for states in lives.values() for state in states}
        self.assertLessEqual({"constructing", "alive", "destroyed"}, seen)

    def test_under_the_sanitizer_each_new_and_delete_is_seen(self):
        checked = record_program(write(self.folder.name, "checked.cpp", CHECKED), COMPILER,
                                 flags=trace.LESSON_FLAGS + ["-fsanitize=address"])
        self.assertEqual([s["event"] for s in checked["steps"]].count("delete"), 1)
        end = checked["steps"][-1]
        self.assertEqual((end["event"], checked["end"]["status"]), ("exit", 0))
        self.assertEqual([(o["label"], o["state"]) for o in end["heap"]], [("*kept", "leaked")])
        freed = next(s for s in checked["steps"] if s["event"] == "delete")
        self.assertEqual([(o["label"], o["state"]) for o in freed["heap"]],
                         [("*kept", "alive"), ("row", "freed")])

    def test_output_is_bounded_and_its_limit_stops_the_program(self):
        trace = record_program(write(self.folder.name, "big.cpp", BIG), COMPILER)
        self.assertEqual(trace["end"]["signal"], "SIGXFSZ")
        self.assertLessEqual(len(trace["steps"][-1]["stdout"]), OUTPUT_LIMIT)
        self.assertEqual(trace["steps"][-1]["event"], "signal")

    def test_a_signal_of_the_programs_own_ends_the_recording_as_its_signal(self):
        # The timer stops the run with SIGINT; the program's own, long before
        # the deadline, is its signal. So is a crash before main, where no
        # line of the program can take a breakpoint yet.
        for name, text, number in (("raise.cpp", RAISES, "SIGINT"),
                                   ("early.cpp", EARLY_CRASH, "SIGSEGV")):
            with self.subTest(program=name):
                recorded = record_program(write(self.folder.name, name, text), COMPILER)
                self.assertEqual(recorded["end"],
                                 {"status": None, "signal": number, "stopped": ""})
                self.assertEqual(recorded["steps"][-1]["event"], "signal")

    def test_a_run_that_does_not_end_is_stopped_by_steps_or_time(self):
        loop = write(self.folder.name, "loop.cpp", LOOP)
        sleeper = write(self.folder.name, "sleep.cpp", SLEEP)
        blocker = write(self.folder.name, "blocks.cpp", BLOCKS)
        cases = ((loop, {"max_steps": 30}, "step-limit"), (sleeper, {"limit": 5}, "time-limit"),
                 (blocker, {"limit": 5}, "time-limit"))
        for path, limits, why in cases:
            with self.subTest(program=path.name, why=why):
                started = time.monotonic()
                trace = record_program(path, COMPILER, **limits)
                self.assertEqual(trace["end"]["stopped"], why)
                self.assertLessEqual(len(trace["steps"]), limits.get("max_steps", 2000))
                self.assertLess(time.monotonic() - started, limits.get("limit", 60) + 1)

    def test_a_time_up_before_the_program_starts_stops_it_at_its_start(self):
        # As on a loaded machine, where the build leaves gdb no time: the
        # recorder's limit has passed before gdb has started the program.
        sleeper = write(self.folder.name, "sleep.cpp", SLEEP)
        real_time = time.time
        with mock.patch.object(trace.time, "time", lambda: real_time() - 30):
            recorded = record_program(sleeper, COMPILER, limit=20)
        self.assertEqual(recorded["end"]["stopped"], "time-limit")
        # Its one step says the run was stopped, not that the program ended.
        self.assertNotIn("has ended", recorded["steps"][-1]["words"])

    def test_no_thread_of_the_recorders_takes_the_signals_gdb_waits_for(self):
        # gdb learns that the program stopped from SIGCHLD: a thread of the
        # recorder's own that took one (its timer lives the whole run) left
        # gdb waiting until the run's time was up, with no trace written.
        go = self.fifo.with_name("go")
        os.mkfifo(go)
        # Held open for reading and writing, as self.fifo is: the program's
        # open of it does not block, and the byte written waits for its read.
        going = os.open(go, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, going)
        waiter = write(self.fifo.parent, "waiter.cpp",
                       WAITER.replace("READY", str(self.fifo)).replace("GO", str(go)))
        recorded = []
        recording = threading.Thread(
            target=lambda: recorded.append(record_program(waiter, COMPILER)))
        recording.start()
        try:
            self.wait_ready()
            threads = [signals_blocked_by_thread(pid) for pid in gdb_processes_running()]
        finally:
            os.write(going, b"g")
            recording.join()
        self.assertEqual(recorded[0]["end"], {"status": 0, "signal": None, "stopped": ""})
        others = [blocked for found in threads for tid, blocked in found.items()
                  if tid != "main"]
        self.assertTrue(others, "no thread but gdb's own was seen")
        for blocked in others:
            self.assertLessEqual({signal.SIGCHLD, signal.SIGINT}, blocked)


def gdb_processes_running():
    """The gdb processes this process runs (under a keeper, maybe a shell)."""
    def parent_of(pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return 0
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        above = int(entry)
        for _ in range(3):              # its shell, its keeper, this process
            above = parent_of(above)
            if name == "gdb" and above == os.getpid():
                found.append(int(entry))
    return found


def signals_blocked_by_thread(pid):
    """Each thread of `pid` ("main" for the first), with the signals it blocks."""
    threads = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                mask = next(int(line.split()[1], 16) for line in status
                            if line.startswith("SigBlk:"))
            threads["main" if int(tid) == pid else tid] = {
                number for number in range(1, 65) if mask >> (number - 1) & 1}
    except (OSError, StopIteration):
        pass
    return threads


def watch(args, env=None, cwd=None):
    return subprocess.run([sys.executable, str(TOOLS / "watch.py")] + args, env=env,
                          cwd=cwd, capture_output=True, text=True, timeout=120)


def watch_here(args, env):
    """watch.py's main() in this process, in `env`: what it prints, and its
    status, as a finished process would give them."""
    out = io.StringIO()
    with mock.patch.dict(os.environ, env, clear=True), contextlib.redirect_stdout(out):
        status = watch_command.main(args)
    return subprocess.CompletedProcess(args, status, out.getvalue(), "")


def trace_in_page(text):
    """The trace that a step-through page carries."""
    start = text.index('class="stepthrough-data">') + len('class="stepthrough-data">')
    return json.loads(text[start:text.index("</script>", start)])


@unittest.skipUnless(HAS_GDB, "gdb is not installed")
class CrashPageTest(unittest.TestCase):
    """One run of watch.py's main() on a program that crashes: the page it
    writes, and the trace in that page. (The command itself, in a process
    of its own, is run by WatchCommandTest.)"""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.source = write(cls.folder.name, "crash.cpp", CRASH)
        cls.ran = watch_here([str(cls.source)], dict(os.environ))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def page_text(self):
        self.assertEqual(self.ran.returncode, 0, self.ran.stdout + self.ran.stderr)
        page = Path(self.ran.stdout.splitlines()[-1])
        self.assertEqual(page.parent, self.source.parent.resolve())
        return page.read_text(encoding="utf-8")

    def test_it_writes_one_page_and_prints_its_path(self):
        text = self.page_text()
        self.assertIn("stepthrough-data", text)
        self.assertNotIn("<script src", text)
        self.assertIn("SIGSEGV", self.ran.stdout)

    def test_a_crash_keeps_its_steps_and_the_last_names_the_signal(self):
        trace = trace_in_page(self.page_text())
        last = trace["steps"][-1]
        self.assertEqual((last["event"], last["line"]), ("signal", 5))
        self.assertEqual(trace["end"]["signal"], "SIGSEGV")
        self.assertIn("SIGSEGV", last["words"])
        self.assertEqual(last["stdout"], "before\n")
        self.assertGreater(len(trace["steps"]), 1)


class WatchCommandTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def test_bad_input_gets_one_line_and_a_status(self):
        bad = write(self.folder.name, "bad.cpp", "int main() { return nothing; }\n")
        unreadable = write(self.folder.name, "secret.cpp", CRASH)
        unreadable.chmod(0)
        bare = Path(self.folder.name) / "bin"
        bare.mkdir()
        for tool in ("g++", "sh"):
            (bare / tool).symlink_to(shutil.which(tool))
        pwned = Path(self.folder.name) / "pwned"
        # One case runs the command itself (as the Ctrl-C test does, with
        # its own status); the rest call its main() here, in the same
        # environment, which a process of its own would only start later.
        cases = (
            ("missing", [str(Path(self.folder.name) / "none.cpp")], {}, 2,
             RULES[watch_command.NO_FILE], watch_here),
            ("no gdb", [str(bad)], {"PATH": str(bare)}, 2, RULES[trace.NO_GDB], watch_here),
            ("CXX not through a shell", [str(bad)], {"CXX": f"g++;touch {pwned}"}, 2,
             RULES[compiler.MISSING], watch_here),
        )
        if os.geteuid() != 0:
            cases += (("unreadable", [str(unreadable)], {}, 2, RULES[watch_command.UNREADABLE],
                       watch_here),)
        if HAS_GDB:
            cases += (("does not build", [str(bad)], {}, 1, "nothing", watch),)
        for what, args, env, status, said, run in cases:
            with self.subTest(what=what):
                ran = run(args, env=dict(os.environ, **env))
                self.assertEqual(ran.returncode, status, ran.stdout + ran.stderr)
                self.assertIn(said, ran.stdout)
                self.assertNotIn("Traceback", ran.stdout + ran.stderr)
                if status == 2:
                    self.assertEqual(len(ran.stdout.splitlines()), 1, ran.stdout)
        self.assertFalse(pwned.exists())

    @unittest.skipUnless(HAS_GDB and sys.platform.startswith("linux"), "gdb, on Linux")
    def test_ctrl_c_ends_everything_it_started(self):
        source = write(self.folder.name, "sleep.cpp", SLEEP)
        process = subprocess.Popen([sys.executable, str(TOOLS / "watch.py"), str(source)],
                                   stdout=subprocess.PIPE, text=True)
        started = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(
                "sleep" not in name and "gdb" in name for name in
                (command_of(pid) for pid in started)):
            time.sleep(0.2)
            started = descendants(process.pid)
        time.sleep(1.5)         # gdb starts the program
        started = descendants(process.pid)
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 130, out)
        self.assertTrue(started)
        time.sleep(0.5)
        self.assertEqual([pid for pid in started if is_running(pid)], [])


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError):
        return None


def descendants(root):
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    found, frontier = [], {root}
    while frontier:
        children = [pid for pid in pids if parent_of(pid) in frontier]
        found += children
        frontier = set(children)
    return found


def command_of(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
    except OSError:
        return ""


class WatchMarkerTest(unittest.TestCase):
    PAGE = ("<!-- checked by ctest: one replace -->\n```cpp\n    delete Bptr;\n```\n\n"
            "<!-- checked by ctest: one with -->\n```cpp\n    delete Bptr;\n```\n\n"
            "{output}<!-- checked by ctest: one watch -->\n")
    OUTPUT = "<!-- checked by ctest: one output -->\n```text\nx\n```\n\n"

    def test_the_watch_marker_is_read_and_wants_an_output_on_its_page(self):
        for output, broken in ((self.OUTPUT, False), ("", True)):
            with self.subTest(output=bool(output)):
                text = self.PAGE.format(output=output)
                page = read_text(Path("fixture.md"), text)
                self.assertEqual(page.problems, [])
                self.assertEqual(page.watched_names(), ["one"])
                line = text.splitlines().index("<!-- checked by ctest: one watch -->") + 1
                found = [(p.where, p.rule) for p in find_page_problems(page)
                         if p.rule == WATCH_OUTPUT]
                self.assertEqual(found, [(f"fixture.md:{line}", WATCH_OUTPUT)] if broken else [])


if __name__ == "__main__":
    if not HAS_GDB:
        print("gdb is not installed: the recorder is not tested")
        sys.exit(77)
    unittest.main()
