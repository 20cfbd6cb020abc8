"""Records a program's run, line by line, from inside gdb.

    WATCH_CONFIG=config.json gdb -batch -nx -x gdb_record.py PROGRAM

gdb runs this with its own Python; it is no module of the tools. The
config names the program's source file, the files its standard output and
error go to, the trace file to write, the most steps, and the time (a
time.time() value) to stop at. The program runs from main with no input.
A breakpoint stands on every line of the source file that has code, so
that each stop is a line of the program and library code is never
stepped through; operator new and operator delete, when called from the
program, note the memory they hand out and take back; a destructor's
return is a step of its own. At each stop the frames of the program's own
functions are read with their variables, and every object on the heap
that a pointer, a reference or `this` leads to. trace.py makes the trace
that the viewer draws from what this writes.
"""

import contextlib
import json
import os
import resource
import signal
import struct
import threading
import time

import gdb

CONFIG = json.loads(open(os.environ["WATCH_CONFIG"], encoding="utf-8").read())
SOURCE = os.path.realpath(CONFIG["source"])
# How far into objects, and how many elements of an array, a step reads.
DEPTH = 4
ELEMENTS = 64
TEXT_WIDTH = 200
COOKIE = 8      # the count that new[] keeps before an array of objects


class Recording:
    def __init__(self):
        self.steps = []
        self.allocations = []       # {"id", "address" (int), "size", "freed" (step or None)}
        self.pending = None         # why the program stopped, when not at a line
        self.stopped = ""
        self.status = None
        self.signal = None
        self.exited = False
        self.last_frames = []


REC = Recording()


def in_source(symtab):
    return symtab is not None and os.path.realpath(symtab.fullname()) == SOURCE


def frame_in_source(frame):
    try:
        return in_source(frame.find_sal().symtab) and frame.function() is not None
    except gdb.error:
        return False


def own_frames():
    """The program's own frames, outermost first. None is older than main's
    (the C library's, which started it), so the walk ends there."""
    frames = []
    frame = gdb.newest_frame()
    while frame is not None:
        if frame_in_source(frame):
            frames.append(frame)
            if frame.function().name == "main":
                break
        frame = frame.older()
    return list(reversed(frames))


def function_name(frame):
    name = frame.function().print_name
    cut = name.find("(", name.find("operator()") + 10 if "operator()" in name else 0)
    return name[:cut] if cut > 0 else name


def hex_of(number):
    return "0x%x" % number


_MAPS = {"text": None, "maps": []}


def read_maps():
    """The process's memory map: (start, end, what) for each mapping. The
    text is read at every stop, for the map can change between any two;
    it is parsed again only when it has."""
    try:
        with open("/proc/%d/maps" % gdb.selected_inferior().pid) as lines:
            text = lines.read()
    except OSError:
        return []
    if text != _MAPS["text"]:
        maps = []
        for line in text.splitlines():
            parts = line.split()
            start, end = (int(x, 16) for x in parts[0].split("-"))
            path = parts[5] if len(parts) > 5 else ""
            maps.append((start, end, path))
        _MAPS.update(text=text, maps=maps)
    return _MAPS["maps"]


def region_of(address, maps):
    """"stack", "heap", "static" or "none", from the memory map."""
    for start, end, path in maps:
        if start <= address < end:
            if path.startswith("[stack"):
                return "stack"
            if path in ("", "[heap]"):
                return "heap"
            return "static"
    return "none"


def allocation_of(address):
    """The newest allocation that `address` falls in."""
    for allocation in reversed(REC.allocations):
        start = allocation["address"]
        if start <= address < start + max(allocation["size"], 1):
            return allocation
    return None


class Reader:
    """Reads one step's variables, and the heap objects they lead to."""

    def __init__(self):
        self.maps = read_maps()
        self.heap = {}          # allocation id -> heap object
        self.budget = 4000      # values read at most in one step

    def var(self, name, value, depth=0):
        self.budget -= 1
        try:
            kind = value.type.strip_typedefs()
            shown_type = str(value.type)
            code = kind.code
        except gdb.error as error:
            return {"name": name, "type": "?", "kind": "text", "value": str(error)}
        try:
            if self.budget <= 0 or depth > DEPTH:
                return self.text(name, shown_type, "...")
            if code == gdb.TYPE_CODE_PTR:
                return self.pointer(name, shown_type, value, kind, depth)
            if code in (gdb.TYPE_CODE_REF, getattr(gdb, "TYPE_CODE_RVALUE_REF", -1)):
                return self.reference(name, shown_type, value, kind, depth)
            if code == gdb.TYPE_CODE_STRUCT:
                if (kind.tag or "").startswith(("std::unique_ptr<", "std::__1::unique_ptr<")):
                    return self.smart(name, shown_type, value, kind, depth)
                if (kind.tag or "").startswith("std::"):
                    return self.text(name, shown_type, value.format_string())
                return self.object(name, shown_type, value, kind, depth)
            if code == gdb.TYPE_CODE_ARRAY:
                return self.array(name, shown_type, value, kind, depth)
            if code in (gdb.TYPE_CODE_INT, gdb.TYPE_CODE_FLT, gdb.TYPE_CODE_BOOL,
                        gdb.TYPE_CODE_CHAR, gdb.TYPE_CODE_ENUM):
                return {"name": name, "type": shown_type, "kind": "value",
                        "value": value.format_string()}
            return self.text(name, shown_type, value.format_string())
        except gdb.error as error:
            return self.text(name, shown_type, str(error))

    def text(self, name, shown_type, printed):
        if len(printed) > TEXT_WIDTH:
            printed = printed[:TEXT_WIDTH] + "..."
        return {"name": name, "type": shown_type, "kind": "text", "value": printed}

    def pointer(self, name, shown_type, value, kind, depth):
        address = int(value.cast(gdb.lookup_type("unsigned long")))
        var = {"name": name, "type": shown_type, "kind": "pointer",
               "value": hex_of(address), "target": hex_of(address) if address else None}
        if address:
            var["region"] = region_of(address, self.maps)
            self.follow(address, kind.target(), depth)
        return var

    def reference(self, name, shown_type, value, kind, depth):
        referred = value.referenced_value()
        address = int(referred.address.cast(gdb.lookup_type("unsigned long")))
        var = {"name": name, "type": shown_type, "kind": "reference",
               "value": self.summary(referred), "target": hex_of(address),
               "region": region_of(address, self.maps)}
        self.follow(address, kind.target(), depth)
        return var

    def smart(self, name, shown_type, value, kind, depth):
        inner = self.inner_pointer(value, kind.template_argument(0).strip_typedefs(), 0)
        if inner is None:
            return self.text(name, shown_type, value.format_string())
        address = int(inner.cast(gdb.lookup_type("unsigned long")))
        var = {"name": name, "type": shown_type, "kind": "smart",
               "value": hex_of(address), "target": hex_of(address) if address else None}
        if address:
            var["region"] = region_of(address, self.maps)
            self.follow(address, inner.type.strip_typedefs().target(), depth)
        return var

    def inner_pointer(self, value, pointee, level):
        """The pointer to `pointee` that a smart pointer keeps, found among
        its members, however deep the library has put it."""
        if level > 6:
            return None
        kind = value.type.strip_typedefs()
        if kind.code == gdb.TYPE_CODE_PTR and kind.target().strip_typedefs() == pointee:
            return value
        if kind.code != gdb.TYPE_CODE_STRUCT:
            return None
        for field in kind.fields():
            if getattr(field, "is_base_class", False) or field.name:
                if not hasattr(field, "bitpos"):
                    continue
                found = self.inner_pointer(value[field], pointee, level + 1)
                if found is not None:
                    return found
        return None

    def summary(self, value):
        printed = value.format_string(pretty_structs=False)
        return printed if len(printed) <= TEXT_WIDTH else printed[:TEXT_WIDTH] + "..."

    def fields_of(self, value, kind, depth):
        fields = []
        for field in kind.fields():
            if not hasattr(field, "bitpos"):
                continue        # a static member
            label = field.name or "(base)"
            if getattr(field, "is_base_class", False):
                label = str(field.type)
            fields.append(self.var(label, value[field], depth + 1))
        return fields

    def object(self, name, shown_type, value, kind, depth):
        var = {"name": name, "type": shown_type, "kind": "object",
               "fields": self.fields_of(value, kind, depth)}
        if value.address is not None:
            address = int(value.address.cast(gdb.lookup_type("unsigned long")))
            var["address"] = hex_of(address)
            var["region"] = region_of(address, self.maps)
        return var

    def array(self, name, shown_type, value, kind, depth):
        low, high = kind.range()
        elements = [self.var("[%d]" % i, value[i], depth + 1)
                    for i in range(low, min(high, low + ELEMENTS - 1) + 1)]
        var = {"name": name, "type": shown_type, "kind": "array", "elements": elements}
        if value.address is not None:
            address = int(value.address.cast(gdb.lookup_type("unsigned long")))
            var["address"] = hex_of(address)
            var["region"] = region_of(address, self.maps)
        return var

    def follow(self, address, pointee, depth):
        """Reads the heap object at `address`, of type `pointee`, once a step."""
        allocation = allocation_of(address)
        if allocation is None or allocation["id"] in self.heap:
            return
        pointee = pointee.strip_typedefs()
        if pointee.code == gdb.TYPE_CODE_VOID or pointee.sizeof == 0:
            return
        self.heap[allocation["id"]] = None      # read once, even through a loop
        count, first = 1, address
        if allocation["array"]:
            first = array_start(allocation, pointee)
            count = max(1, (allocation["address"] + allocation["size"] - first)
                        // pointee.sizeof)
        self.heap[allocation["id"]] = self.heap_object(allocation, first, count, pointee,
                                                       depth)

    def heap_object(self, allocation, first, count, pointee, depth):
        base = gdb.Value(first).cast(pointee.pointer())
        found = {"allocation": allocation["id"], "address": hex_of(first),
                 "type": str(pointee), "array": allocation["array"]}
        if allocation["array"]:
            found["elements"] = [self.element(base + i, pointee, depth)
                                 for i in range(min(count, ELEMENTS))]
        else:
            found.update(self.element(base, pointee, depth))
        return found

    def element(self, at, pointee, depth):
        address = hex_of(int(at.cast(gdb.lookup_type("unsigned long"))))
        value = at.dereference()
        if pointee.code == gdb.TYPE_CODE_STRUCT and not (pointee.tag or "").startswith("std::"):
            return {"address": address, "fields": self.fields_of(value, pointee, depth)}
        return {"address": address, "fields": [self.var("value", value, depth + 1)]}


def array_start(allocation, pointee):
    """Where the first element of a new[] row is: after the count that
    new[] keeps in front of a row of objects with a destructor, when the
    row has one, else at the allocation's start."""
    if "first" not in allocation:
        start, size = allocation["address"], allocation["size"]
        first = start
        if size >= COOKIE and (size - COOKIE) % pointee.sizeof == 0:
            try:
                kept = int(gdb.Value(start).cast(
                    gdb.lookup_type("unsigned long").pointer()).dereference())
            except gdb.error:
                kept = -1
            if kept == (size - COOKIE) // pointee.sizeof:
                first = start + COOKIE
        allocation["first"] = first
    return allocation["first"]


def destroyed_object(frame, reader):
    """The object a destructor runs for, read through its `this`."""
    try:
        this = frame.read_var("this")
        return reader.object("*this", str(this.type.target()), this.dereference(),
                             this.type.target().strip_typedefs(), 0)
    except (gdb.error, ValueError):
        return None


def frame_vars(frame, reader, line, innermost=True):
    """A frame's parameters (this first), then the locals declared by now."""
    try:
        block = frame.block()
    except RuntimeError:
        return []
    params, local_blocks = [], []
    while block is not None:
        local_blocks.append(block)
        if block.function is not None:
            break
        block = block.superblock
    seen = set()
    for symbol in (block or local_blocks[-1]):
        if symbol.is_argument and symbol.name not in seen and not symbol.name.startswith("__"):
            seen.add(symbol.name)
            params.append(symbol)
    locals_ = []
    for one in reversed(local_blocks):
        for symbol in one:
            if (symbol.is_argument or not symbol.is_variable or symbol.name in seen
                    or symbol.name.startswith("__")):
                continue
            if symbol.line > line or (symbol.line == line and (innermost or not made_here(
                    symbol))):
                continue        # not declared yet, or not yet made
            seen.add(symbol.name)
            locals_.append(symbol)
    params.sort(key=lambda s: s.name != "this")
    found = []
    for symbol in params + locals_:
        try:
            found.append(reader.var(symbol.name, symbol.value(frame)))
        except (gdb.error, RuntimeError) as error:
            found.append({"name": symbol.name, "type": "?", "kind": "text",
                          "value": str(error)})
    return found


def made_here(symbol):
    """Whether a local declared on the line now running is an object or an
    array, which its constructor is making; a pointer or a number has no
    value of its own yet."""
    code = symbol.type.strip_typedefs().code
    return code in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_ARRAY)


def add_unseen_this(frames, found, reader):
    """A member function's object on the stack that no variable of the
    frames shows (such as a copy for a call, destroyed after it) is drawn
    in the function's frame, as *this."""
    shown = {var.get("address") for frame in found for var in frame["vars"]}
    for frame, made in zip(frames, found):
        this = next((v for v in made["vars"] if v["name"] == "this"), None)
        if (this is None or not this.get("target") or this.get("region") != "stack"
                or this["target"] in shown):
            continue
        extra = destroyed_object(frame, reader)
        if extra:
            made["vars"].append(extra)
            shown.add(extra.get("address"))


def stream_sizes():
    sizes = {}
    for stream in ("stdout", "stderr"):
        try:
            sizes[stream] = os.path.getsize(CONFIG[stream])
        except OSError:
            sizes[stream] = 0
    return sizes


def frame_key(frame):
    return (function_name(frame), str(frame.read_register("sp")))


def record_step(event, detail=None):
    reader = Reader()
    frames = own_frames()
    if not frames and event in ("line", "call", "return"):
        return      # a stop outside the program's own code: no step of its own
    found = []
    for number, frame in enumerate(frames):
        line = frame.find_sal().line
        found.append({"function": function_name(frame), "line": line,
                      "vars": frame_vars(frame, reader, line, number == len(frames) - 1)})
    add_unseen_this(frames, found, reader)
    keys = [frame_key(frame) for frame in frames]
    if event == "line" and keys and keys[-1] not in REC.last_frames:
        event = "call"
        if "::~" in found[-1]["function"]:
            event = "destructor-start"
            detail = dict(detail or {}, object=destroyed_object(frames[-1], reader))
            try:
                DestructorEnd(frames[-1])
            except (ValueError, RuntimeError, gdb.error):
                pass
    elif event == "line" and len(keys) < len(REC.last_frames):
        event = "return"
    REC.last_frames = keys
    step = {"line": found[-1]["line"] if found else 0, "event": event, "frames": found,
            "heap": [obj for obj in reader.heap.values() if obj], "sizes": stream_sizes()}
    if detail:
        step.update(detail)
    REC.steps.append(step)


class LineStop(gdb.Breakpoint):
    def stop(self):
        REC.pending = ("line", None)
        return True


class NewCall(gdb.Breakpoint):
    """operator new and new[]: notes what they hand out to the program."""

    def __init__(self, location, array):
        super().__init__(location, internal=True)
        self.array = array

    def stop(self):
        caller = gdb.newest_frame().older()
        if caller is not None and not frame_in_source(caller):
            name = caller.name() or ""
            if not name.startswith(("std::make_unique", "std::make_shared")):
                return False
            caller = caller.older()
            if caller is None or not frame_in_source(caller):
                return False
        size = int(gdb.parse_and_eval("$rdi"))
        try:
            NewReturn(gdb.newest_frame(), size, self.array)
        except (ValueError, RuntimeError, gdb.error):
            pass
        return False


class NewReturn(gdb.FinishBreakpoint):
    def __init__(self, frame, size, array):
        super().__init__(frame, internal=True)
        self.size, self.array = size, array

    def stop(self):
        address = int(gdb.parse_and_eval("$rax"))
        if not any(a["address"] == address and a["freed"] is None for a in REC.allocations):
            REC.allocations.append({"id": len(REC.allocations), "address": address,
                                    "size": self.size, "array": self.array, "freed": None,
                                    "made": len(REC.steps)})
        return False

    def out_of_scope(self):
        pass


class DeleteCall(gdb.Breakpoint):
    """operator delete and delete[]: a step when they take back what the
    program was handed."""

    def stop(self):
        address = int(gdb.parse_and_eval("$rdi"))
        for allocation in REC.allocations:
            if allocation["address"] == address and allocation["freed"] is None:
                REC.pending = ("delete", allocation)
                return True
        return False


class DestructorEnd(gdb.FinishBreakpoint):
    def stop(self):
        REC.pending = ("destructor-end", None)
        return True

    def out_of_scope(self):
        pass


def on_stop(event):
    if isinstance(event, gdb.SignalEvent):
        REC.pending = ("signal", event.stop_signal)


def on_exit(event):
    REC.exited = True
    REC.status = getattr(event, "exit_code", None)


def source_lines():
    symtab = gdb.selected_frame().find_sal().symtab
    return sorted(set(symtab.linetable().source_lines()))


# The forms of operator new and delete that a program can call, by the
# names gdb gives them (size_t is unsigned long on x86-64).
NEW_FORMS = ["(unsigned long)", "(unsigned long, std::nothrow_t const&)",
             "(unsigned long, std::align_val_t)",
             "(unsigned long, std::align_val_t, std::nothrow_t const&)"]
DELETE_FORMS = ["(void*)", "(void*, unsigned long)", "(void*, std::nothrow_t const&)",
                "(void*, std::align_val_t)", "(void*, unsigned long, std::align_val_t)",
                "(void*, std::align_val_t, std::nothrow_t const&)"]


def set_breakpoints():
    for line in source_lines():
        try:
            LineStop("%s:%d" % (SOURCE, line), internal=True)
        except (gdb.error, RuntimeError):
            pass
    program = read_elf(gdb.current_progspace().filename)
    if ".rela.plt" in program.sections:
        set_allocation_breakpoints_at_plt(program)
    else:
        set_allocation_breakpoints_everywhere()


def set_allocation_breakpoints_everywhere():
    """Every operator new and delete that gdb finds, in every library:
    for a program that does not call them through a PLT of its own."""
    for location, array in (("operator new", False), ("operator new[]", True),
                            ("operator delete", None), ("operator delete[]", None)):
        make_allocation_breakpoint(location, array)


def set_allocation_breakpoints_at_plt(program):
    """The program calls a library's operator new and delete through its
    own PLT: a breakpoint on each of those entries sees every call the
    program makes, and needs no library's debug information (looking the
    operators up in a library that has it, such as g++'s sanitizer's, costs
    gdb more than the whole run). Those that the program's file defines
    itself (its source, or a sanitizer linked in, as clang++'s is) are
    watched where they start."""
    for name, forms, array in (("operator new", NEW_FORMS, False),
                               ("operator new[]", NEW_FORMS, True),
                               ("operator delete", DELETE_FORMS, None),
                               ("operator delete[]", DELETE_FORMS, None)):
        for form in forms:
            keep_program_locations(make_allocation_breakpoint(
                "'%s%s@plt'" % (name, form), array))
    operators = {name: value for name, value in program.functions.items()
                 if name.startswith(("_Znw", "_Zna", "_Zdl", "_Zda"))}
    if not operators or "main" not in program.functions:
        return
    base = int(gdb.parse_and_eval("&main").cast(gdb.lookup_type("unsigned long"))) \
        - program.functions["main"]
    for name, value in sorted(operators.items()):
        array = None if name.startswith(("_Zdl", "_Zda")) else name.startswith("_Zna")
        make_allocation_breakpoint("*%d" % (base + value), array)


def make_allocation_breakpoint(location, array):
    """A NewCall when `array` is True or False, a DeleteCall when None."""
    try:
        if array is None:
            return DeleteCall(location, internal=True)
        return NewCall(location, array)
    except (gdb.error, RuntimeError):
        return None


def keep_program_locations(breakpoint):
    """Leaves on only the locations in the program itself: a library's
    own PLT entries are its calls, never the program's."""
    locations = getattr(breakpoint, "locations", None)
    if breakpoint is None or locations is None:
        return
    progspace = gdb.current_progspace()
    kept = 0
    for location in locations:
        if progspace.solib_name(location.address) is None:
            kept += 1
        else:
            location.enabled = False
    if kept == 0:
        breakpoint.delete()


class Elf:
    """What the recording needs of an ELF file: its sections' names, and
    the address of each function it defines, by its symbol's name."""

    def __init__(self):
        self.sections = set()
        self.functions = {}


def read_elf(path):
    """The sections and defined functions of a 64-bit little-endian ELF
    file (an empty Elf for any other)."""
    found = Elf()
    try:
        with open(path, "rb") as opened:
            data = opened.read()
    except OSError:
        return found
    if data[:6] != b"\x7fELF\x02\x01":
        return found
    offset, = struct.unpack_from("<Q", data, 0x28)
    size, count, names_index = struct.unpack_from("<HHH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, offset + i * size)
                for i in range(count)]
    names_at = sections[names_index][4]
    for name, kind, _, _, start, length, link, _, _, entry in sections:
        found.sections.add(c_string(data, names_at + name))
        if kind in (2, 11) and entry:       # SHT_SYMTAB, SHT_DYNSYM
            strings = sections[link][4]
            for at in range(start, start + length, entry):
                name_at, info, _, index, value, _ = struct.unpack_from("<IBBHQQ", data, at)
                if info & 0xF == 2 and index != 0:      # STT_FUNC, defined here
                    found.functions.setdefault(c_string(data, strings + name_at), value)
    return found


def c_string(data, at):
    return data[at:data.index(b"\0", at)].decode("ascii", errors="replace")


# Set by the timer as it sends its SIGINT: a SIGINT the program raises
# itself is the program's own signal, not the end of the recording's time.
INTERRUPTED = threading.Event()


# How long the timer's SIGINT has to stop the program before SIGSTOP does.
STOP_GRACE = 0.5


def interrupt_at_deadline(finished):
    """Stops the program when the time is up, wherever it is, unless the run
    has `finished` by then."""
    def stop_program():
        # A program that blocks SIGINT never stops for it: SIGSTOP, which no
        # program can block, stops it when the run has not finished soon after.
        for number in (signal.SIGINT, signal.SIGSTOP):
            pid = program_pid(finished)
            if not pid:
                return
            INTERRUPTED.set()
            try:
                os.kill(pid, number)
            except OSError:
                pass
            if finished.wait(STOP_GRACE):
                return
    timer = threading.Timer(max(0.0, CONFIG["deadline"] - time.time()), stop_program)
    timer.daemon = True
    with blocked_gdb_signals():
        timer.start()
    return timer


def program_pid(finished):
    """The program's pid, once `run` has started it (before, it is 0, and a
    signal sent to 0 would reach gdb's own process group); 0 when the run
    has `finished` first."""
    while not finished.is_set():
        try:
            pid = gdb.selected_inferior().pid
        except (gdb.error, RuntimeError):
            return 0
        if pid > 0:
            return pid
        finished.wait(0.05)
    return 0


# The signals gdb's own thread must receive: a thread of Python's that takes
# a SIGCHLD meant for gdb leaves gdb waiting for it, for good.
GDB_SIGNALS = {signal.SIGINT, signal.SIGCHLD, signal.SIGALRM, signal.SIGWINCH}


@contextlib.contextmanager
def blocked_gdb_signals():
    """Blocks gdb's signals while a thread starts, so that the thread blocks
    them for its whole life, as gdb's manual asks of Python's threads:
    gdb.block_signals where this gdb has it (Debian 12's 13.1 has not),
    else the same by hand."""
    if hasattr(gdb, "block_signals"):
        with gdb.block_signals():
            yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, GDB_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def handle_pending():
    """Records the stop that `continue` came to; whether to go on."""
    why, detail = REC.pending or ("line", None)
    REC.pending = None
    if time.time() >= CONFIG["deadline"]:
        REC.stopped = "time-limit"
        return False
    if why == "signal":
        if detail == "SIGINT" and INTERRUPTED.is_set():
            REC.stopped = "time-limit"
            return False
        REC.signal = detail
        record_step("signal", {"signal": detail})
        return False
    if why == "delete":
        detail["freed"] = len(REC.steps)
        record_step("delete", {"allocation": detail["id"]})
    else:
        record_step(why)
    if len(REC.steps) >= CONFIG["max_steps"]:
        REC.stopped = "step-limit"
        return False
    return True


def run():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set print pretty off")
    gdb.execute("set width 0")
    # Types read the same at every stop, C++, even in a C library's frame.
    gdb.execute("set language c++")
    gdb.execute("set startup-with-shell on")
    for name, value in CONFIG.get("environment", {}).items():
        gdb.execute("set environment %s=%s" % (name, value))
    gdb.events.stop.connect(on_stop)
    gdb.events.exited.connect(on_exit)
    gdb.execute("tbreak main")
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (CONFIG["output_limit"], hard))
    finished = threading.Event()
    timer = interrupt_at_deadline(finished)
    try:
        gdb.execute("run < /dev/null > %s 2> %s" % (CONFIG["stdout"], CONFIG["stderr"]),
                    to_string=True)
        signalled = REC.pending and REC.pending[0] == "signal"
        if not REC.exited and (signalled or time.time() >= CONFIG["deadline"]):
            # The time was up, or a signal came before main (a global
            # object's constructor crashed, say), where no line of the
            # program may be running to set breakpoints by: the last stop.
            handle_pending()
        elif not REC.exited:
            REC.pending = None
            set_breakpoints()
            going = handle_pending()
            while going and not REC.exited:
                gdb.execute("continue", to_string=True)
                if REC.exited:
                    break
                going = handle_pending()
    except gdb.error as error:
        REC.stopped = REC.stopped or "gdb: %s" % error
    finally:
        finished.set()
        timer.cancel()
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    if REC.exited:
        REC.steps.append({"line": 0, "event": "exit", "frames": [], "heap": [],
                          "sizes": stream_sizes()})
    write_trace()
    if not REC.exited:
        try:
            gdb.execute("kill", to_string=True)
        except gdb.error:
            pass


def write_trace():
    # json.dumps, not json.dump: the whole text at once is encoded in C.
    text = json.dumps({"steps": REC.steps, "allocations": REC.allocations,
                       "status": REC.status, "signal": REC.signal,
                       "stopped": REC.stopped})
    with open(CONFIG["trace"], "w", encoding="utf-8") as out:
        out.write(text)


run()
