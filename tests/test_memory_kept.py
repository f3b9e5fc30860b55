"""Memory kept for reuse follows its use over time.

Freed blocks are kept for the next documents, and what goes unused for a
whole span of time goes back, whatever else the program holds or does in
the meantime.  Each workload runs in a fresh interpreter with the span
shortened through the environment, with tracemalloc, which sees every block
the module holds, kept or in use, on every build: first without its large
page (the control), then with it, its activity going on until it holds no
more than the control and the allowance, or until a deadline far past what
that takes.
"""

import json
import sysconfig

import pytest

MIB = 2**20
# What is kept never ages while all of it fits within the floor, so a run
# may keep that much more than its control, and as much again of the
# latest span's blocks, which the two runs use differently.
KEPT_FLOOR = 16 * MIB
ALLOWANCE = 2 * KEPT_FLOOR
SPAN_MS = 50

pytestmark = pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                                reason="a free-threaded build keeps no freed memory")

COMMON = """
import gc, json, time, tracemalloc
from wevra import A, Div, Fragment, Span, Table, Tbody, Td, Tr, render


def table(rows):
    return Table(Tbody([
        Tr(Td(j), Td(A(f"item-{j}").href(f"/items/{j}")),
           Td(f"Note <{j % 7}> & more").cls("note"),
           Td(Span("ok").cls("badge", "ok"))).data("id", str(j))
        for j in range(rows)])).cls("grid")


class Node:
    # Objects that refer to each other, as most programs make: the
    # interpreter's collector runs as they pile up.
    def __init__(self, parent=None):
        self.parent, self.children = parent, []
        if parent:
            parent.children.append(self)


def other_work():
    root = Node()
    for _ in range(20):
        Node(root)
    return json.loads(json.dumps([{"id": j, "tags": [j]} for j in range(50)]))


def held():
    return tracemalloc.get_traced_memory()[0]
"""

# Runs `setup` (with or without the large page), then `activity` again and
# again until what is held beyond the start is within `target` (none: for
# `seconds`) or `seconds` have passed.  Prints what was held right after the
# setup and at the end, and the most that one call of the activity gave back.
RUN = """
large, target, seconds = {large}, {target}, {seconds}
tracemalloc.start()
render(table(1000))
gc.collect()
base = held()
{setup}
gc.collect()
right_after = held() - base
end = time.perf_counter() + seconds
most_given_back = 0
i = 0
while time.perf_counter() < end:
    before = held()
{activity}
    most_given_back = max(most_given_back, before - held())
    i += 1
    if target is not None and i % 16 == 0 and held() - base <= target:
        break
gc.collect()
print(json.dumps([right_after, held() - base, most_given_back]))
"""

LARGE = "if large: render(table(100_000))"

# Each workload: what comes first (the large page when `large`, and what
# the program keeps, in `live`), and one call of the activity (`i` counts).
WORKLOADS = {
    "one element": (LARGE, "render(Div('x').cls('c'))"),
    "a fragment of five spans": (LARGE, "render(Fragment(*[Span(f's{k}') for k in range(5)]))"),
    "an htmx partial": (LARGE, "render(table(3 + i % 6))"),
    "a 40-row table": (LARGE, "render(table(40))"),
    "a 150-row table": (LARGE, "render(table(150))"),
    "a 150-row table, built and dropped": (LARGE, "table(150)"),
    "partials, with a cache of 100 tables kept": (
        LARGE + "\nlive = [table(40) for _ in range(100)]", "render(table(3 + i % 6))"),
    "one element, with a page kept for reuse": (
        "live = table(30_000)\nrender(live)\n" + LARGE, "render(Div('x').cls('c'))"),
    "40-row tables, every other one kept": (
        LARGE + "\nlive = []", "t = table(40)\nif i % 2 and len(live) < 600:\n    live.append(t)"),
    "partials, after a larger page and a cache of trees": (
        "if large: render(table(300_000))\nlive = [Div(table(5), Span(str(k))) for k in range(50)]",
        "render(table(3 + i % 6))"),
    "other Python work only": (LARGE, "other_work()"),
}


def run(run_python, setup, activity, large, target, seconds):
    code = COMMON + RUN.format(large=large, target=target, seconds=seconds, setup=setup,
                               activity="    " + activity.replace("\n", "\n    "))
    out = run_python(code)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout)


@pytest.mark.parametrize("setup, activity", WORKLOADS.values(), ids=list(WORKLOADS))
def test_memory_unused_for_a_span_goes_back(run_python, monkeypatch, setup, activity):
    monkeypatch.setenv("WEVRA_KEPT_SPAN_MS", str(SPAN_MS))
    _, control, _ = run(run_python, setup, activity, large=False, target=None, seconds=0.5)
    right_after, after, most = run(run_python, setup, activity, large=True,
                                   target=control + ALLOWANCE, seconds=120)
    assert right_after > control + ALLOWANCE, (right_after, control)  # the page was kept
    assert after <= control + ALLOWANCE, (after, control)
    # It went back in steps, over many calls, not all in one.
    assert most <= (right_after - after) / 4, (most, right_after, after)


@pytest.mark.parametrize("rows", [20_000, 100_000])
def test_a_large_page_that_recurs_within_the_span_reuses_its_memory(run_python, monkeypatch,
                                                                     rows):
    """As few page faults as the same page back to back, after 100 small
    pages in between."""
    monkeypatch.setenv("WEVRA_KEPT_SPAN_MS", "600000")  # however slow the build
    out = run_python(COMMON + f"""
import resource

def page():
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    render(table({rows}))
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults

page(), page()
back_to_back = min(page() for _ in range(2))
after_small = []
for _ in range(2):
    for _ in range(100):
        render(table(40))
    after_small.append(page())
print(back_to_back, min(after_small))
""")
    assert out.returncode == 0, out.stderr[-3000:]
    back_to_back, after_small = map(int, out.stdout.split())
    assert after_small <= back_to_back * 1.1 + 64, (back_to_back, after_small)


def test_nothing_goes_back_within_the_floor(run_python, monkeypatch):
    """Pages that together keep less than the floor stay kept however long
    they go unused, so that a program of small pages never starts afresh."""
    monkeypatch.setenv("WEVRA_KEPT_SPAN_MS", str(SPAN_MS))
    out = run_python(COMMON + f"""
tracemalloc.start()
render(table(2000))
gc.collect()
kept = held()
end = time.perf_counter() + {SPAN_MS} * 10 / 1000
while time.perf_counter() < end:
    render(Div('x').cls('c'))
gc.collect()
print(kept, held())
""")
    assert out.returncode == 0, out.stderr[-3000:]
    kept, later = map(int, out.stdout.split())
    assert later >= kept * 0.9, (kept, later)
