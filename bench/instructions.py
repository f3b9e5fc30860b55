"""Instruction counts of the table page, steady where times are not.

Each figure is what valgrind's callgrind counts for a call of the work,
after warm-up calls in the same interpreter: the difference between two
fresh interpreters that make the same calls but a few more, so that
start-up and first calls drop out.  The work is that of bench.py: the table page
built and rendered by wevra and by f-strings (the baseline), at 1,000 and
20,000 rows, and a prebuilt 20,000-row tree rendered again, per byte of its
HTML.  --site measures another build of the module (its install folder),
so that two builds compare call for call.

    tools/py314 env PYTHONPATH=build/site python3.14 -P bench/instructions.py
    ... bench/instructions.py --site build/site-other
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = """
import sys
sys.path.insert(0, {here!r})
import wevra as w
from bench import fstring_page, rows, wevra_doc, wevra_page
data = rows({rows})
if {what!r} == "render":
    doc = wevra_doc(data)
    call = lambda: w.render(doc)
else:
    page = wevra_page if {what!r} == "wevra" else fstring_page
    call = lambda: page(data)
for _ in range({calls}):
    call()
print(len(call()))
"""


def collected(what, rows, calls, site):
    """Instructions of a fresh interpreter making `calls` calls and one more,
    whose output's length it prints."""
    # No span of kept memory ends during the run: the clock would decide
    # which run walks the heap.
    env = dict(os.environ, PYTHONPATH=site, PYTHONHASHSEED="0", WEVRA_KEPT_SPAN_MS="3600000")
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          sys.executable, "-P", "-c",
                          CHILD.format(here=HERE, rows=rows, what=what, calls=calls)],
                         env=env, capture_output=True, text=True, check=False)
    found = re.search(r"Collected : (\d+)", out.stderr)
    if out.returncode or not found:
        sys.exit(out.stderr[-2000:])
    return int(found[1]), int(out.stdout)


def per_call(what, rows, site, warm=2, more=4, runs=3):
    """Instructions of a call after `warm` calls (the mean of `more` more),
    the median of `runs` pairs of interpreters (a run now and then counts
    millions apart, where the interpreter's own work falls otherwise), and
    its output's length."""
    counts = []
    for _ in range(runs):
        before, _ = collected(what, rows, warm, site)
        after, length = collected(what, rows, warm + more, site)
        counts.append((after - before) / more)
    return sorted(counts)[runs // 2], length


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--site", default=os.environ.get("PYTHONPATH", ""),
                        help="the folder the module is installed in (default: PYTHONPATH)")
    args = parser.parse_args()
    million = 1e6
    print(f"instructions of a call after two (callgrind, millions; the median of three), "
          f"module from {args.site}")
    print(f"    {'page':<22} {'wevra':>9} {'f-string':>9} {'wevra/f-string':>15}")
    for rows in (1_000, 20_000):
        ours, _ = per_call("wevra", rows, args.site)
        theirs, _ = per_call("fstring", rows, args.site)
        print(f"    {f'{rows:,} rows':<22} {ours / million:9.2f} {theirs / million:9.2f} "
              f"{ours / theirs:14.0%}")
    rendered, length = per_call("render", 20_000, args.site)
    print(f"    render only, 20,000 rows: {rendered / million:.2f} million, "
          f"{rendered / length:.2f} a byte of HTML ({length:,} bytes)")


if __name__ == "__main__":
    main()
