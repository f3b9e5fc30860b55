"""Memory kept for reuse, over time, on the workloads of programs that serve pages.

Each workload runs in a fresh interpreter: a large page (or two), whatever
the program keeps alive after it (a cache, a page kept for reuse), then
seconds of continued activity (small calls into the module, or only other
Python code).  It runs again without the large page, as the control: what
the first run holds beyond the control is memory kept for the large page.
Reported: resident memory beyond the control, right after the large page
and after the activity, and the longest single call of the
activity.  Then a large page that recurs after 100 small pages, against the
same page back to back: time and minor page faults.

Then what giving memory back costs, in the CPU time of the thread that pays
for it: large documents of several shapes, each followed by small calls at
full speed, in a fresh process and in one that has given such a document
back before (the longest call, the CPU time of all the calls beyond their
usual cost, and when resident memory came back); small requests at low
rates after a large page; a large document of which one element in ten is
kept for a while; and a fork right after a large page, both processes going
on with small work (their summed proportional memory, Pss).  Last, a worker
that lives near a limit on its address space (RLIMIT_AS): requests failed,
page faults, address space mapped and unmapped, and the call after a
request; and a one-element render after the module's memory ran out, with
gigabytes of tables alive.

    tools/py314 env PYTHONPATH=build/site python3.14 -P bench/kept.py
    ... bench/kept.py --seconds 10 --only cache,recurring,giving,rates,tenth,fork,worker
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from measure import allocator_figures  # noqa: E402

# Resident memory within this much of before a large page counts as back: up
# to the floor of what is free and kept may stay (nothing is due while all of
# it fits there at a span's end), and as much again may be of what the latest
# span used.
WITHIN_MIB = 2 * allocator_figures().kept_floor // 2**20

# What every child runs first: the readings and the work, from measure.py
# beside this file (the child's import path has this directory; see
# run_child).
COMMON = """
import gc, json, time
from wevra import Div, Span, render
from measure import (MIB, after_large_page, baseline, faults, fork_partials, json_work,
                     limit_address_space, longest_call, one_element, one_in_ten_kept, other_work,
                     partial, partials, resident, run_out_of_memory, settled, table)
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
        "partial(i)"),
    "kept page": (
        "a 150,000-row page kept for reuse, another rendered and dropped, then one-element documents",
        """
        live = table(150_000); render(live)
        if large: render(table(150_000))
        """,
        "one_element()"),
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
        "partial(i)"),
    "other work": (
        "a 300,000-row page, then only other Python work (no call into the module)",
        """
        if large: render(table(300_000))
        live = None
        """,
        "other_work()"),
    "work without cycles": (
        "a 300,000-row page, then only other Python work that leaves no reference cycles "
        "(the interpreter never collects)",
        """
        if large: render(table(300_000))
        live = None
        """,
        "json_work()"),
    "collector off": (
        "a 300,000-row page, then gc.disable() and only other Python work",
        """
        if large: render(table(300_000))
        live = None
        gc.disable()
        """,
        "other_work()"),
}

RUN = """
large = {large}
base = baseline()
{setup}
after_large = settled()
def activity(i):
{activity}
longest, calls = longest_call(activity, {seconds})
after = settled()
print(json.dumps(dict(base=base, after_large=after_large, after=after, longest=longest, calls=calls)))
"""


def run_child(code, span_ms):
    """Runs `code` in a fresh interpreter; what it printed, as JSON."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
    if span_ms:
        env["WEVRA_KEPT_SPAN_MS"] = str(span_ms)
    out = subprocess.run([sys.executable, "-P", "-c", COMMON + code], capture_output=True,
                         text=True, env=env, check=False)
    if out.returncode:
        sys.exit(out.stderr[-2000:])
    return json.loads(out.stdout)


def run_workload(name, large, seconds, span_ms):
    _, setup, activity = WORKLOADS[name]
    return run_child(RUN.format(large=large, seconds=seconds,
                                setup=textwrap.dedent(setup),
                                activity=textwrap.indent(activity, "    ")), span_ms)


def section_workloads(names, seconds, span_ms):
    mib = 2**20
    print(f"(a) memory held beyond the control (the same run without the large page), "
          f"after {seconds:g} s of activity; the longest call of the activity, in thread CPU time")
    print(f"    {'workload':<20} {'resident right after':>21} {'after':>8}   "
          f"{'longest call (CPU)':>18} {'calls':>11}")
    for name in names:
        with_large = run_workload(name, True, seconds, span_ms)
        control = run_workload(name, False, seconds, span_ms)

        def beyond(when):
            return ((with_large[when] - with_large["base"]) - (control[when] - control["base"])) / mib

        print(f"    {name:<20} {beyond('after_large'):+17.1f} MiB {beyond('after'):+8.1f}   "
              f"{with_large['longest'] * 1e3:15.2f} ms {with_large['calls']:>11,}")
    for name in names:
        print(f"    {name}: {WORKLOADS[name][0]}")


RECUR = """
rows = {rows}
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


# Large documents of several shapes: many large blocks (the child lists of
# 80 tables, 100 data URLs), one huge block, millions of small ones.
DOCUMENTS = {
    "80 tables": ("80 tables of 8,200 rows in one page",
                  "Div([table(8200) for _ in range(80)])"),
    "100 images": ("100 inline images of 200 KB (data URLs)",
                   "Div([Img().src('data:image/png;base64,' + 'QUJD' * 50_000) for _ in range(100)])"),
    "64 MiB text": ("one text of 64 MiB", "Div('x' * (64 << 20))"),
    "2M elements": ("2,000,000 small elements", "Div([Span(j) for j in range(2_000_000)])"),
    "300k rows": ("a 300,000-row page", "table(300_000)"),
}

GIVING = """
from wevra import Img

def document():
    return {document}

def usual_call():
    costs = []
    for _ in range(2000):
        c = time.thread_time_ns()
        one_element()
        costs.append(time.thread_time_ns() - c)
    return sorted(costs)[len(costs) // 2]

def small_calls(seconds, base, usual):
    # Small calls, a millisecond apart: the longest in thread CPU time, the
    # CPU time of all of them beyond the usual cost of one, and from when
    # on resident memory stayed within {within} MiB of `base`.  The pause keeps
    # what the machine charges to a running thread now and then (its
    # interrupts, a busy host) out of the sum: over seconds of calls at
    # full speed that alone comes to tens of milliseconds.
    longest = extra = i = 0
    back = None
    start = time.perf_counter()
    while (now := time.perf_counter() - start) < seconds:
        c = time.thread_time_ns()
        one_element()
        c = time.thread_time_ns() - c
        longest = max(longest, c)
        if c > 50_000:  # a call woken from its pause takes some microseconds more
            extra += c - usual
        i += 1
        if i % 16 == 0:
            if resident() - base > {within} * MIB:
                back = None
            elif back is None:
                back = now
        time.sleep(0.001)
    return dict(longest=longest / 1e6, extra=extra / 1e6, back=back)

render(table(1000))
usual = usual_call()
gc.collect()
base = resident()
if {warm}:
    render(document())
    gc.collect()
    small_calls({seconds}, base, usual)
    gc.collect()
if {large}:
    render(document())
gc.collect()
right_after = (resident() - base) / MIB
print(json.dumps(dict(small_calls({seconds}, base, usual), right_after=right_after)))
"""


def section_giving(names, seconds, span_ms):
    print(f"(c) giving a large document back, then small calls 1 ms apart for {seconds:g} s: the "
          "longest call and the CPU time of all calls beyond their usual cost (thread CPU time, ms), "
          "beyond the same calls without the document, and from when on resident memory stayed within "
          f"{WITHIN_MIB} MiB of before the document (s); fresh process / one that gave such a document "
          "back before")
    print(f"    {'document':<14} {'resident':>9}   {'longest':>15} {'beyond usual':>15} "
          f"{'back after':>15}")
    for name in names:
        _, document = DOCUMENTS[name]
        runs = [run_child(GIVING.format(document=document, warm=warm, large=True,
                                        seconds=seconds, within=WITHIN_MIB), span_ms)
                for warm in (False, True)]
        # The same calls without the document: what the calls cost beyond
        # their usual cost anyway (the interpreter's collections, the clock).
        control = run_child(GIVING.format(document=document, warm=False, large=False,
                                          seconds=seconds, within=WITHIN_MIB), span_ms)
        for r in runs:
            r["extra"] -= control["extra"]

        def pair(key, fmt):
            return " / ".join("never" if r[key] is None else format(r[key], fmt) for r in runs)

        print(f"    {name:<14} {runs[0]['right_after']:+5.0f} MiB   {pair('longest', '6.2f'):>15} "
              f"{pair('extra', '6.1f'):>15} {pair('back', '6.1f'):>15}")
    for name in names:
        print(f"    {name}: {DOCUMENTS[name][0]}")


RATES = """
rate, seconds = {rate}, {seconds}
base = after_large_page({large})
samples = []
start = time.perf_counter()
i = 0
while (now := time.perf_counter() - start) < seconds:
    partial(i)
    samples.append((now, resident() - base))
    i += 1
    time.sleep(max(0.0, i / rate - (time.perf_counter() - start)))
print(json.dumps(samples))
"""


def section_rates(rates, span_ms):
    mib = 2**20
    marks = (5, 10, 20, 30, 45)
    print("(d) htmx partials at a low rate after a 300,000-row page: resident memory beyond the "
          f"control (MiB) after so many seconds, and from when on it stayed within {WITHIN_MIB} MiB")
    print(f"    {'rate':>8} " + "".join(f"{f'{m} s':>8}" for m in marks) + f"{'back after':>12}")
    for rate, seconds in rates:
        runs = [run_child(RATES.format(rate=rate, seconds=seconds, large=large), span_ms)
                for large in (True, False)]
        beyond = [(t, (a - b) / mib) for (t, a), (_, b) in zip(*runs)]
        at = [next((b for t, b in beyond if t >= m), None) for m in marks]
        back = next((t for k, (t, _) in enumerate(beyond)
                     if all(b <= WITHIN_MIB for _, b in beyond[k:])), None)
        print(f"    {rate:>5}/s " + "".join("       —" if b is None else f"{b:+8.1f}" for b in at)
              + ("       never" if back is None else f"{back:10.1f} s"))


TENTH = """
large, seconds = {large}, {seconds}
base = baseline()
live = one_in_ten_kept(2_000_000) if large else None
gc.collect()
right_after = resident() - base
partials(4)
while_kept = resident() - base
live = None
gc.collect()
partials(seconds)
print(json.dumps([right_after, while_kept, resident() - base]))
"""


def section_tenth(seconds, span_ms):
    mib = 2**20
    runs = [run_child(TENTH.format(large=large, seconds=seconds), span_ms)
            for large in (True, False)]
    right_after, while_kept, after = ((a - b) / mib for a, b in zip(*runs))
    print(f"(e) 2,000,000 small elements, one in ten kept for 4 s, then dropped, then htmx partials "
          f"for {seconds:g} s: resident memory beyond the control {right_after:+.1f} MiB right after, "
          f"{while_kept:+.1f} MiB while kept, {after:+.1f} MiB at the end")


FORK = """
base = after_large_page({large})
print(json.dumps(fork_partials({seconds}, base)))
"""


def section_fork(seconds, span_ms):
    mib = 2**20
    runs = [run_child(FORK.format(large=large, seconds=seconds), span_ms)
            for large in (True, False)]
    (before, most, parent, child), (_, _, parent0, child0) = runs
    print(f"(f) a fork right after a 300,000-row page, both processes making htmx partials for "
          f"{seconds:g} s: summed Pss {before / mib:.1f} MiB before the fork, at most "
          f"{most / mib:+.1f} MiB above it; at the end, resident memory beyond the control: parent "
          f"{(parent - parent0) / mib:+.1f} MiB, child {(child - child0) / mib:+.1f} MiB")


# A worker that lives near a limit on its address space (RLIMIT_AS at what it
# maps at the start and `extra` MiB more): requests of three kinds, each
# holding a body while it builds and renders, the last four small trees kept
# (an LRU cache), and one one-element render timed after each request.
WORKER = """
import ctypes, random
from collections import OrderedDict
import wevra._core
from wevra import P

extra, seconds = {extra}, {seconds}
rng = random.Random({seed})
try:
    core = ctypes.PyDLL(wevra._core.__file__)
    core.wevra_count_system_calls()
    core.wevra_mapped_total.restype = core.wevra_unmapped_total.restype = ctypes.c_size_t
    mapped_total = lambda: core.wevra_mapped_total() + core.wevra_unmapped_total()
except AttributeError:  # a build without the test builds' exports
    mapped_total = lambda: 0

def request(kind):
    body = bytes(rng.randint(10 << 10, 4 << 20))
    if kind < 0.7:
        tree = table(rng.randint(10_000, 20_000))
    elif kind < 0.9:
        tree = table(rng.randint(20_000, 200_000))
    else:
        sizes, total = [], 0
        for _ in range(rng.randint(1, 8)):
            size = rng.randint(2 << 20, 16 << 20)
            if total + size > 48 << 20:
                break
            sizes.append(size)
            total += size
        tree = Div([P("b" * size) for size in sizes], table(1000))
    render(tree)
    return body

render(table(1000))
gc.collect()
if extra:
    limit_address_space(extra * MIB)
cache = OrderedDict()
failed = requests = 0
after = []
f0, m0, start = faults(), mapped_total(), time.perf_counter()
while time.perf_counter() - start < seconds:
    try:
        request(rng.random())
        cache[requests] = table(40)
        if len(cache) > 4:
            cache.popitem(last=False)
    except MemoryError:
        failed += 1
    requests += 1
    t = time.perf_counter()
    one_element()
    after.append(time.perf_counter() - t)
elapsed = time.perf_counter() - start
after.sort()
print(json.dumps(dict(requests=requests, failed=failed, faults=(faults() - f0) / requests,
                      churn=(mapped_total() - m0) / MIB / elapsed, p99=after[len(after) * 99 // 100],
                      longest=after[-1], seconds=elapsed)))
"""

# One-element renders with tables of `rows` rows alive, after the module's
# memory ran out under a limit (`limited`) or with no limit: the mean of
# the best of rounds.
AFTER_REFUSAL = """
live = [table(100_000) for _ in range({rows} // 100_000)]
gc.collect()
if {limited}:
    limit_address_space(64 * MIB)
    run_out_of_memory()
best = []
for _ in range(7):
    t = time.perf_counter()
    for _ in range(100_000):
        one_element()
    best.append((time.perf_counter() - t) / 100_000)
print(json.dumps(min(best)))
"""


def section_worker(limits, seconds, span_ms):
    print(f"(g) a worker near a limit on its address space (RLIMIT_AS at the start's mapping and so many "
          f"MiB more), {seconds:g} s of requests: 70% tables of 10,000-20,000 rows, 20% of "
          "20,000-200,000, 10% pages of 1-8 texts of 2-16 MiB (at most 48 MiB) and a 1,000-row table, "
          "each holding a body of 10 KiB-4 MiB; the last 4 small trees kept; a one-element render "
          "timed after each request")
    print(f"    {'limit':>9} {'requests':>9} {'failed':>7} {'faults a request':>17} "
          f"{'mapped+unmapped':>16} {'call after: p99':>16} {'longest':>9}")
    for extra in limits:
        r = run_child(WORKER.format(extra=extra, seconds=seconds, seed=1), span_ms)
        limit = f"+{extra} MiB" if extra else "none"
        print(f"    {limit:>9} {r['requests']:>9,} {r['failed']:>7} {r['faults']:>17.0f} "
              f"{r['churn']:>10.1f} MiB/s {r['p99'] * 1e3:>13.3f} ms {r['longest'] * 1e3:>6.2f} ms")
    rows = 3_000_000
    alone, limited = (run_child(AFTER_REFUSAL.format(rows=rows, limited=limited), span_ms)
                      for limited in (False, True))
    print(f"(h) a one-element render with {rows:,} rows of tables alive (1.7 GiB), after the module's "
          f"memory ran out under a limit: {limited * 1e6:.3f} us, against {alone * 1e6:.3f} us with no "
          f"limit ({limited / alone:.2f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="of activity after the page")
    parser.add_argument("--only", default="",
                        help="comma-separated workloads, documents, or the sections 'recurring', "
                             "'giving', 'rates', 'tenth', 'fork', 'worker'")
    parser.add_argument("--span-ms", type=int, default=0, help="WEVRA_KEPT_SPAN_MS for the runs")
    parser.add_argument("--worker-seconds", type=float, default=150.0,
                        help="of requests for each limit of the worker")
    args = parser.parse_args()
    only = [n for n in args.only.split(",") if n]
    names = [n for n in WORKLOADS if not only or n in only]
    if names:
        section_workloads(names, args.seconds, args.span_ms)
    if not only or "recurring" in only:
        section_recurring([20_000, 100_000, 300_000], args.span_ms)
    documents = [n for n in DOCUMENTS if not only or n in only or "giving" in only]
    if documents:
        section_giving(documents, max(args.seconds, 12.0), args.span_ms)
    if not only or "rates" in only:
        section_rates([(10, 20.0), (1, 45.0)], args.span_ms)
    if not only or "tenth" in only:
        section_tenth(args.seconds, args.span_ms)
    if not only or "fork" in only:
        section_fork(max(args.seconds, 12.0), args.span_ms)
    if not only or "worker" in only:
        section_worker([200, 260, 300, 0], args.worker_seconds, args.span_ms)


if __name__ == "__main__":
    main()
