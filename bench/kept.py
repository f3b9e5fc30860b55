"""Memory kept for reuse, over time, on the workloads of programs that serve pages.

Each workload runs in a fresh interpreter: a large page (or two), whatever
the program keeps alive after it (a cache, a page kept for reuse), then
seconds of continued activity (small calls into the module, or only other
Python code).  It runs again without the large page, as the control: what
the first run holds beyond the control is memory kept for the large page.
Reported: resident memory and traced blocks beyond the control, right after
the large page and after the activity, and the longest single call of the
activity.  Then a large page that recurs after 100 small pages, against the
same page back to back: time and minor page faults.

    tools/py314 env PYTHONPATH=build/site python3.14 -P bench/kept.py
    ... bench/kept.py --seconds 10 --only cache,recurring
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

COMMON = """
import gc, json, os, resource, sys, time, tracemalloc
from wevra import A, Div, Fragment, Span, Table, Tbody, Td, Tr, render

PAGE = os.sysconf("SC_PAGE_SIZE")

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

def table(rows):
    return Table(Tbody([
        Tr(Td(j), Td(A(f"item-{j}").href(f"/items/{j}")),
           Td(f"Note <{j % 7}> & more").cls("note"),
           Td(Span("ok").cls("badge", "ok"))).data("id", str(j))
        for j in range(rows)])).cls("grid")

# Objects that refer to each other, as most programs make (a parent and its
# children): the interpreter's collector runs as they pile up.
class Node:
    def __init__(self, parent=None):
        self.parent, self.children = parent, []
        if parent:
            parent.children.append(self)

def other_work(i):
    data = [{"id": j, "name": f"n{j}", "tags": [j, j + 1]} for j in range(200)]
    root = Node()
    for _ in range(5):
        Node(root)
    return len(json.loads(json.dumps(data)))

def measure():
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] if tracemalloc.is_tracing() else 0
    return resident(), traced
"""

# Each workload: what runs before the activity (with `large` true or false),
# and one call of the activity (`i` counts them).  `live` keeps whatever
# the program holds.
WORKLOADS = {
    "cache": (
        "a 300,000-row page, a cache of 100 small tables kept, then htmx partials",
        """
        if large: render(table(300_000))
        live = [table(40) for _ in range(100)]
        """,
        "render(table(3 + i % 6))"),
    "kept page": (
        "a 150,000-row page kept for reuse, another rendered and dropped, then one-element documents",
        """
        live = table(150_000); render(live)
        if large: render(table(150_000))
        """,
        "render(Div('x').cls('c'))"),
    "every other table": (
        "a 300,000-row page, then 40-row tables, every other one kept (up to 1,200)",
        """
        if large: render(table(300_000))
        live = []
        """,
        "t = table(40); render(t)\nif i % 2 and len(live) < 1200: live.append(t)"),
    "huge page": (
        "a 1,000,000-row page, then a 50-entry cache of small trees, then htmx partials",
        """
        if large: render(table(1_000_000))
        live = [Div(table(5), Span(str(k))) for k in range(50)]
        """,
        "render(table(3 + i % 6))"),
    "other work": (
        "a 300,000-row page, then only other Python work (no call into the module)",
        """
        if large: render(table(300_000))
        live = None
        """,
        "other_work(i)"),
}

RUN = """
large = {large}
trace = {trace}
if trace: tracemalloc.start()
render(table(1000))
base = measure()
{setup}
after_large = measure()
longest = 0.0
end = time.perf_counter() + {seconds}
i = 0
while (now := time.perf_counter()) < end:
{activity}
    took = time.perf_counter() - now
    longest = max(longest, took)
    i += 1
after = measure()
print(json.dumps(dict(base=base, after_large=after_large, after=after, longest=longest, calls=i)))
"""


def run_child(code, span_ms):
    """Runs `code` in a fresh interpreter; what it printed, as JSON."""
    env = dict(os.environ)
    if span_ms:
        env["WEVRA_KEPT_SPAN_MS"] = str(span_ms)
    out = subprocess.run([sys.executable, "-P", "-c", COMMON + code], capture_output=True,
                         text=True, env=env, check=False)
    if out.returncode:
        sys.exit(out.stderr[-2000:])
    return json.loads(out.stdout)


def run_workload(name, large, seconds, trace, span_ms):
    _, setup, activity = WORKLOADS[name]
    return run_child(RUN.format(large=large, trace=trace, seconds=seconds,
                                setup=textwrap.dedent(setup),
                                activity=textwrap.indent(activity, "    ")), span_ms)


def section_workloads(names, seconds, trace, span_ms):
    mib = 2**20
    print(f"(a) memory held beyond the control (the same run without the large page), "
          f"after {seconds:g} s of activity; the longest call of the activity")
    print(f"    {'workload':<20} {'resident right after':>21} {'after':>8}   "
          f"{'traced right after':>19} {'after':>8}   {'longest call':>12} {'calls':>9}")
    for name in names:
        with_large = run_workload(name, True, seconds, trace, span_ms)
        control = run_workload(name, False, seconds, trace, span_ms)

        def beyond(when, what):
            return ((with_large[when][what] - with_large["base"][what])
                    - (control[when][what] - control["base"][what])) / mib

        traced = (f"{beyond('after_large', 1):+16.1f} MiB {beyond('after', 1):+8.1f}" if trace
                  else f"{'':>19} {'':>8}")
        print(f"    {name:<20} {beyond('after_large', 0):+17.1f} MiB {beyond('after', 0):+8.1f}   "
              f"{traced}   {with_large['longest'] * 1e3:9.2f} ms {with_large['calls']:>9,}")
    for name in names:
        print(f"    {name}: {WORKLOADS[name][0]}")


RECUR = """
rows = {rows}
def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

def page():
    f, t = faults(), time.perf_counter()
    render(table(rows))
    return time.perf_counter() - t, faults() - f

for _ in range(2):
    page()
back = [page() for _ in range(3)]
after_small = []
for _ in range(3):
    for _ in range(100):
        render(table(40))
    after_small.append(page())
print(json.dumps(dict(back=min(back), after_small=min(after_small))))
"""


def section_recurring(sizes, span_ms):
    print("(b) a large page that recurs after 100 pages of 40 rows, against the same page back to "
          "back (best of 3; ms, minor page faults)")
    print(f"    {'rows':>9} {'back to back':>20} {'after small pages':>20} {'time':>7}")
    for rows in sizes:
        r = run_child(RECUR.format(rows=rows), span_ms)
        (t0, f0), (t1, f1) = r["back"], r["after_small"]
        print(f"    {rows:>9,} {t0 * 1e3:10.1f} ms {f0:>6} {t1 * 1e3:10.1f} ms {f1:>6} "
              f"{t1 / t0:6.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="of activity after the page")
    parser.add_argument("--only", default="", help="comma-separated workloads, or 'recurring'")
    parser.add_argument("--trace", action="store_true", help="also count traced blocks (slower)")
    parser.add_argument("--span-ms", type=int, default=0, help="WEVRA_KEPT_SPAN_MS for the runs")
    args = parser.parse_args()
    only = [n for n in args.only.split(",") if n]
    names = [n for n in WORKLOADS if not only or n in only]
    if names:
        section_workloads(names, args.seconds, args.trace, args.span_ms)
    if not only or "recurring" in only:
        section_recurring([20_000, 100_000, 300_000], args.span_ms)


if __name__ == "__main__":
    main()
