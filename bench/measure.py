"""What the memory benchmarks and tests read of the process, and the work they
read it after.

Readings, from /proc and getrusage: resident memory, its peak and a reset of
the peak, proportional memory (Pss) and minor page faults.  Work: the table
page rendered at every size, htmx partials and one-element documents, other
Python work with reference cycles or without, a document of which one
element in ten is kept, the longest of a run of calls in thread CPU time,
a fork after a large page, and work made until the module's memory runs
out under a limit on the address space.  And the allocator's
figures (the floor of what it keeps, its step and the step's pace), read
from core/alloc_rule.hpp, so that what is compared follows the code.

The benchmarks run with -P and the tests in fresh interpreters, so each puts
this directory on the import path itself.
"""

import functools
import gc
import json
import os
import re
import resource
import time
from pathlib import Path
from typing import NamedTuple

from wevra import A, Div, Fragment, Span, Table, Tbody, Td, Tr, render

MIB = 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")
HEADER = Path(__file__).resolve().parents[1] / "core" / "alloc_rule.hpp"


# --- readings of this process ----------------------------------------------

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def settled():
    """Resident memory once the interpreter has collected its cycles."""
    gc.collect()
    return resident()


def peak_resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def reset_peak():
    """The peak starts again from the memory resident now."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def pss(pid="self"):
    """Proportional resident memory: a page that n processes share counts 1/n."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("Pss:"))


def faults():
    """Minor page faults of the process so far."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


# --- work ------------------------------------------------------------------

def table(rows, statuses=("ok",)):
    """A table of `rows` rows with attributes, classes, escaped text and links;
    the badge of row j says statuses[j % len(statuses)]."""
    return Table(Tbody([
        Tr(Td(j), Td(A(f"item-{j}").href(f"/items/{j}")),
           Td(f"Note <{j % 7}> & more").cls("note"),
           Td(Span(statuses[j % len(statuses)]).cls("badge", statuses[j % len(statuses)])))
        .data("id", str(j))
        for j in range(rows)])).cls("grid")


def partial(i):
    """The i-th htmx partial: a table of 3 to 8 rows."""
    render(table(3 + i % 6))


def one_element():
    """The smallest document."""
    render(Div("x").cls("c"))


def baseline():
    """Renders a page of 1,000 rows, so that what every page needs is made;
    resident memory after it, from which what a run holds is counted."""
    render(table(1000))
    return settled()


def after_large_page(large, rows=300_000):
    """The baseline, then, when `large`, a page of `rows` rows rendered and
    dropped; returns the resident memory of the baseline."""
    base = baseline()
    if large:
        render(table(rows))
    gc.collect()
    return base


def one_in_ten_kept(count):
    """Renders a document of `count` small elements and keeps one in ten of
    them: kept blocks among free ones hold their pages, and only those."""
    spans = [Span(j).cls("c") for j in range(count)]
    render(Div(spans))
    return spans[::10]


class Node:
    """Objects that refer to each other, as most programs make (a parent and
    its children): the interpreter's collector runs as they pile up."""

    def __init__(self, parent=None):
        self.parent, self.children = parent, []
        if parent:
            parent.children.append(self)


def json_work(records=200):
    """Other Python work that leaves no reference cycles."""
    data = [{"id": j, "name": f"n{j}", "tags": [j, j + 1]} for j in range(records)]
    return len(json.loads(json.dumps(data)))


def other_work(children=5, records=200):
    """Other Python work that leaves a parent and its children in a cycle."""
    root = Node()
    for _ in range(children):
        Node(root)
    return json_work(records)


def longest_call(call, seconds):
    """Calls call(0), call(1), ... for `seconds`: the longest call in thread
    CPU time (seconds), and how many calls there were."""
    longest, i = 0.0, 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        cpu = time.thread_time()
        call(i)
        longest = max(longest, time.thread_time() - cpu)
        i += 1
    return longest, i


def partials(seconds, sample=None, every=0.1):
    """htmx partials for `seconds`, calling `sample()` after the first and
    then after a partial whenever `every` seconds have passed since the last
    sample ended."""
    start, i, next_sample = time.perf_counter(), 0, 0.0
    while (now := time.perf_counter() - start) < seconds:
        partial(i)
        i += 1
        if sample and now >= next_sample:
            sample()
            next_sample = time.perf_counter() - start + every
    return i


def fork_partials(seconds, base, every=0.1):
    """Forks, and both processes make htmx partials for `seconds`.  Returns
    the parent's Pss before the fork, the most that the two processes' summed
    Pss rose above it (sampled by the parent, see partials()), and the
    resident memory of each beyond `base` at the end."""
    before = pss()
    r, w = os.pipe()  # the child's resident memory at the end
    sampled_r, sampled_w = os.pipe()  # closed by the parent when it has sampled the last time
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.close(sampled_w)
        try:
            partials(seconds)
            os.write(w, json.dumps(resident() - base).encode())
            # Its memory is sampled until the parent's last call, which may
            # come after the child's: it waits, as it is, until then.
            os.read(sampled_r, 1)
        finally:
            os._exit(0)
    os.close(w)
    os.close(sampled_r)
    most = 0

    def sample():
        nonlocal most
        most = max(most, pss() + pss(pid) - before)

    partials(seconds, sample, every)
    os.close(sampled_w)
    parent = resident() - base
    child = json.loads(os.read(r, 100))
    os.close(r)
    os.waitpid(pid, 0)
    return before, most, parent, child


# --- limits on the address space ---------------------------------------------

def mapped():
    """The address space of this process (VmSize)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * PAGE


def limit_address_space(extra):
    """Limits the address space of this process (RLIMIT_AS) to what it maps
    now and `extra` bytes more; returns the limit."""
    limit = mapped() + extra
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    return limit


def fragment():
    """A fragment of 1,000 spans: small blocks of the module's memory."""
    return Fragment([Span(i) for i in range(1000)])


def run_out_of_memory(make=fragment):
    """Makes work (`make()` again and again) until the module's memory runs
    out under a limit (MemoryError), then drops it and collects."""
    held = []
    try:
        while True:
            held.append(make())
    except MemoryError:
        pass
    del held
    gc.collect()


# --- the allocator's figures -------------------------------------------------

class AllocatorFigures(NamedTuple):
    kept_floor: int     # bytes: nothing is due while all that is free and kept fits in it
    step: int           # bytes: the most that one step gives back
    step_pace: float    # seconds: at most one step in this time


@functools.cache
def allocator_figures(header=HEADER):
    """The figures as core/alloc_rule.hpp defines them; an error that names the line
    when one is not there in the form read here."""
    text = Path(header).read_text()

    def constant(name, kind, before, after):
        start = f"inline constexpr {kind} {name}{before}"
        m = re.search(f"^[ \\t]*{re.escape(start)}(\\d+){re.escape(after)}$", text, re.M)
        if not m:
            raise LookupError(f"{header}: no line `{start}N{after}` (N a whole number); "
                              f"the allocator's figures are read from it")
        return int(m[1])

    return AllocatorFigures(
        kept_floor=constant("kKeptFloor", "std::size_t", " = ", " * kMiB;") * MIB,
        step=constant("kStepBytes", "std::size_t", " = ", " * kMiB;") * MIB,
        step_pace=constant("kStepPace", "std::chrono::milliseconds", "{", "};") / 1000,
    )
