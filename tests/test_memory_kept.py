"""Memory kept for reuse follows its use over time, and goes back cheaply.

Freed memory is kept for the next documents; what goes unused for a whole
span of time goes back to the system, in steps of a few mebibytes at most,
whatever else the program holds or does in the meantime.  Each workload runs
in a fresh interpreter with the span shortened through the environment, and
is measured by what the system counts, the process's resident memory: first
without its large document (the control), then with it, its activity going
on until it holds no more than the control and the allowance, or until a
deadline far past what that takes.

Under AddressSanitizer, resident memory also counts the sanitizer's own
records and the blocks its allocator holds back from reuse: there the
workloads run, for what the sanitizer sees, and resident memory is not
compared.
"""

import json
import os
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
# The readings and the work live beside the benchmarks.  The workloads run
# in fresh interpreters whose import path is this process's, so they find
# them there too.
sys.path.insert(0, str(ROOT / "bench"))

from measure import MIB, allocator_figures  # noqa: E402

FIGURES = allocator_figures(ROOT / "core" / "alloc_rule.hpp")
# Nothing is due while all that is free and kept fits within the floor at a
# span's end, so a run may keep that much more than its control, and as
# much again of what the latest span used, which the two runs use
# differently.
ALLOWANCE = 2 * FIGURES.kept_floor
# The most that one step gives back, with room for what the interpreter
# itself gives back in a call; a call shorter than the pace of the steps
# takes at most one.
STEP = FIGURES.step
STEP_ALLOWANCE = STEP + 4 * MIB
STEP_PACE = FIGURES.step_pace
SPAN_MS = 50
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

pytestmark = pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                                reason="a free-threaded build keeps no freed memory")

COMMON = """
import gc, json, time
from wevra import Div, Fragment, Img, Span, Table, Tbody, Td, Tr, render
from measure import (after_large_page, baseline, faults, fork_partials, one_element,
                     one_in_ten_kept, other_work, partial, peak_resident, reset_peak, resident,
                     table)


def page_faults(rows):
    before = faults()
    render(table(rows))
    return faults() - before
"""

# Runs `setup` (with or without the large document), then `activity` again
# and again until what is resident beyond the start is within `target`
# (none: for `seconds`) or `seconds` have passed.  Prints the most that was
# resident during the setup (on a slow build, what the large document took
# may start to go back before the setup ends) and what is at the end, and
# the most that one call of the activity shorter than the pace of the steps
# gave back.
RUN = """
large, target, seconds = {large}, {target}, {seconds}
base = baseline()
reset_peak()
{setup}
gc.collect()
right_after = peak_resident() - base
end = time.perf_counter() + seconds
most_given_back = 0
i = 0
while (start := time.perf_counter()) < end:
    before = resident()
{activity}
    if time.perf_counter() - start < {pace}:
        most_given_back = max(most_given_back, before - resident())
    i += 1
    if target is not None and i % 16 == 0 and resident() - base <= target:
        break
gc.collect()
print(json.dumps([right_after, resident() - base, most_given_back]))
"""

LARGE = "if large: render(table(100_000))"


def large_document(expression):
    return f"if large: render({expression})"


ONE_IN_TEN = """
live = one_in_ten_kept(500_000) if large else None
until = time.perf_counter() + 6 * {span} / 1000
while time.perf_counter() < until:
    render(table(3))
live = None
""".format(span=SPAN_MS)

# Each workload: what comes first (the large document when `large`, and what
# the program keeps, in `live`), and one call of the activity (`i` counts).
WORKLOADS = {
    "one element": (LARGE, "one_element()"),
    "a fragment of five spans": (LARGE, "render(Fragment(*[Span(f's{k}') for k in range(5)]))"),
    "an htmx partial": (LARGE, "partial(i)"),
    "a 40-row table": (LARGE, "render(table(40))"),
    "a 150-row table": (LARGE, "render(table(150))"),
    "a 150-row table, built and dropped": (LARGE, "table(150)"),
    "partials, with a cache of 100 tables kept": (
        LARGE + "\nlive = [table(40) for _ in range(100)]", "partial(i)"),
    "one element, with a page kept for reuse": (
        "live = table(30_000)\nrender(live)\n" + LARGE, "one_element()"),
    "40-row tables, every other one kept": (
        LARGE + "\nlive = []", "t = table(40)\nif i % 2 and len(live) < 600:\n    live.append(t)"),
    "partials, after a larger page and a cache of trees": (
        "if large: render(table(300_000))\nlive = [Div(table(5), Span(str(k))) for k in range(50)]",
        "partial(i)"),
    "other Python work only": (LARGE, "other_work(children=20, records=50)"),
    # Documents of other shapes: many large blocks, one huge block, many
    # small ones.
    "40 tables of 8,200 rows": (
        large_document("Div([Table(Tbody([Tr(Td(j)) for j in range(8200)])) for _ in range(40)])"),
        "one_element()"),
    "250 data URLs of 200 KB": (
        large_document("Div([Img().src('data:,' + 'A' * 200_000) for _ in range(250)])"),
        "one_element()"),
    "one text of 64 MiB": (large_document("Div('x' * (64 << 20))"), "one_element()"),
    "500,000 small elements": (
        large_document("Div([Span(j) for j in range(500_000)])"), "one_element()"),
    # Requests that come rarely: each is a moment to give some back.
    "partials 20 ms apart": (LARGE, "partial(i)\ntime.sleep(0.02)"),
    # Kept blocks among free ones hold their pages, and only those.
    "one element in ten kept for some spans, then dropped": (
        ONE_IN_TEN, "partial(i)"),
}


def run(run_python, setup, activity, large, target, seconds):
    code = COMMON + RUN.format(large=large, target=target, seconds=seconds, setup=setup,
                               activity="    " + activity.replace("\n", "\n    "),
                               pace=STEP_PACE)
    out = run_python(code)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout)


@pytest.fixture
def short_span(monkeypatch):
    monkeypatch.setenv("WEVRA_KEPT_SPAN_MS", str(SPAN_MS))


@pytest.mark.parametrize("setup, activity", WORKLOADS.values(), ids=list(WORKLOADS))
def test_memory_unused_for_a_span_goes_back_in_steps(run_python, short_span, setup, activity):
    if SANITIZED:
        run(run_python, setup, activity, large=True, target=None, seconds=1)
        return
    _, control, _ = run(run_python, setup, activity, large=False, target=None, seconds=0.5)
    right_after, after, most = run(run_python, setup, activity, large=True,
                                   target=control + ALLOWANCE, seconds=60)
    assert right_after > control + ALLOWANCE, (right_after, control)  # it took memory
    assert after <= control + ALLOWANCE, (after, control)
    # It went back in steps, over many calls: no call gave back much.
    assert most <= STEP_ALLOWANCE, (most, right_after, after)


@pytest.mark.parametrize("rows", [20_000, 100_000])
def test_a_large_page_that_recurs_within_the_span_reuses_its_memory(run_python, monkeypatch,
                                                                     rows):
    """As few page faults as the same page back to back, after 100 small
    pages in between."""
    monkeypatch.setenv("WEVRA_KEPT_SPAN_MS", "600000")  # however slow the build
    out = run_python(COMMON + f"""
page_faults({rows}), page_faults({rows})
back_to_back = min(page_faults({rows}) for _ in range(2))
after_small = []
for _ in range(2):
    for _ in range(100):
        render(table(40))
    after_small.append(page_faults({rows}))
print(back_to_back, min(after_small))
""")
    assert out.returncode == 0, out.stderr[-3000:]
    back_to_back, after_small = map(int, out.stdout.split())
    assert after_small <= back_to_back * 1.1 + 64, (back_to_back, after_small)


# A text of 8 MiB made into an element and dropped, in `before`; then
# small documents for ten spans: all that is free and kept then fits within
# the floor, so it stays, and the element is made again on its memory, with
# few page faults (2,048 if the memory were fresh).
WITHIN_THE_FLOOR = """
TEXT = "x" * (8 << 20)
{before}
end = time.perf_counter() + 10 * {span} / 1000
while time.perf_counter() < end:
    one_element()
before = faults()
Div(TEXT)
print(faults() - before)
"""

BEFORE_THE_FLOOR = {
    "nothing": "Div(TEXT)",
    # A large page goes back; while it does so the element is dropped, and
    # a page as large is made again (and kept) on what is left.
    "a page made again while one goes back": """
def rows(n):
    return Table(Tbody([Tr(Td(j)) for j in range(n)]))

render(rows(150_000))
gc.collect()
start, deadline = resident(), time.perf_counter() + 30
while resident() > start - 4 * 2**20 and time.perf_counter() < deadline:
    one_element()
Div(TEXT)
live = rows(150_000)
""",
}


@pytest.mark.parametrize("before", BEFORE_THE_FLOOR.values(), ids=list(BEFORE_THE_FLOOR))
def test_nothing_goes_back_within_the_floor(run_python, monkeypatch, before):
    """Memory that together keeps less than the floor stays kept however long
    it goes unused, so that a program of small pages never starts afresh.
    Spans of 200 ms, so that a page is made again in less than two."""
    monkeypatch.setenv("WEVRA_KEPT_SPAN_MS", "200")
    out = run_python(COMMON + WITHIN_THE_FLOOR.format(before=before, span=200))
    assert out.returncode == 0, out.stderr[-3000:]
    assert SANITIZED or int(out.stdout) < 256, out.stdout


def test_a_fork_after_a_large_page_copies_none_of_it(run_python, short_span):
    """Both processes go on with small documents: memory goes back in each,
    and what they still share is dropped, never copied first."""
    # Sampled four times in each pace of the steps, so that no step passes
    # unseen.
    out = run_python(COMMON + f"""
base = after_large_page(True, 100_000)
print(json.dumps(fork_partials(40 * {SPAN_MS} / 1000, base, every={STEP_PACE / 4})))
""")
    assert out.returncode == 0, out.stderr[-3000:]
    _, most, parent, child = json.loads(out.stdout)
    if SANITIZED:
        return
    # What the two processes write for their own small documents is all
    # they copy.
    assert most <= STEP, most / MIB
    assert parent <= ALLOWANCE and child <= ALLOWANCE, (parent / MIB, child / MIB)
