"""Memory soak: many build / render / error cycles with resident memory flat.

Each cycle builds a small page through every kind of object, renders it,
and runs a round of failing calls (wrong types, unencodable text, integer
overflow, bad children, protocol errors, a busy element, a failing __str__).
Resident memory is read from /proc/self/statm after a warm-up and then at
checkpoints; the run fails if it grew by more than the allowance, which is
far less than a leak of a few bytes per cycle would add over the run.

Then a large document (a table of 300,000 rows, about 50 MB of HTML) is
built, rendered and freed, and 1,000-row documents follow it for ten
seconds; then another, and one-element documents for ten seconds after it:
memory kept for reuse that goes unused goes back in time, so each time
resident memory must come back to within 32 MiB (the large allowance: twice
the allocator's floor) of what it was before the large document.  The
longest of the small calls, in thread CPU time, is reported: going back is
spread over steps, which no call pays much for.

    tools/py314 env PYTHONPATH=build/site python3.14 bench/soak.py
    ... bench/soak.py --cycles 200000 --allowance-mib 4 --large-rows 0
"""

import argparse
import os
import sys
import time

import wevra as w

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from measure import (MIB, allocator_figures, longest_call, one_element, resident,  # noqa: E402
                     settled, table)


class Renders:
    def __init__(self, value):
        self.value = value

    def __wevra_render__(self):
        return self.value


class Itself:
    def __wevra_render__(self):
        return self


class LookupFails:
    def __getattr__(self, name):
        raise KeyError(name)


class BadStr(str):
    def __str__(self):
        raise ValueError("no text")


class Busy:
    """As __index__, calls back into the element being changed."""

    def __init__(self, element):
        self.element = element

    def __index__(self):
        try:
            self.element.id("x")
        except RuntimeError:
            pass
        return 1


def build(i):
    style = w.InlineStyle().prop("color", "red").prop("margin", f"{i % 9}px")
    sheet = w.Style(w.Rule("p").prop("a", "b"),
                    w.Media("print", w.Rule(".x").prop("display", "none")),
                    w.Keyframes("k", w.Frame("from").prop("opacity", "0")), w.RawCss("/* */"))
    script = w.Script(w.On.click("#b", "go()"), w.RawJs("x();"), w.On.document_ready("y()"))
    script.src("s.js").defer()
    rows = [w.Tr(w.Td(f"cell <{j}> & \"{i}\"").cls("c", "d"), w.Td(j).colspan(2))
            for j in range(4)]
    return w.Html(
        w.Head(w.Title("t"), sheet),
        w.Body(
            w.Div(w.Table(rows), w.Fragment("f", w.Span("s\U0001F600")), w.Raw("<hr>"),
                  Renders([w.B("b"), None, 2.5]), w.Custom("my-tag", "c").data("k", "v"))
            .id(f"i{i}").style(style).hidden(False).tabindex(i % 100),
            script,
        ),
    )


def errors(i):
    e = w.Div()
    failures = 0
    for call in (
        lambda: e.id(5),                      # wrong type, argument prefix
        lambda: e.title("\ud800"),            # UnicodeEncodeError
        lambda: e.tabindex(2**40),            # OverflowError
        lambda: e.hidden(1),                  # wrong type for a flag
        lambda: w.Div("a", (1, 2)),           # bad child
        lambda: w.Div(LookupFails()),         # protocol lookup error
        lambda: w.render("x"),                # cannot render
        lambda: w.Custom(),                   # missing argument
        lambda: w.Style("p {}"),              # bad item
        lambda: w.On.click("a", None),        # wrong type
        lambda: w.Rule("p").prop("a", 1),
    ):
        try:
            call()
        except (TypeError, ValueError, OverflowError, KeyError):
            failures += 1
    e.tabindex(Busy(e))
    w.Div(BadStr("s"))
    if i % 1000 == 0:  # a thousand levels deep: costly, so now and then
        try:
            w.Div(Itself())
        except RecursionError:
            failures += 1
    return failures


def report(rows):
    """The table page as a whole document, its rows in three states."""
    return w.Html(w.Body(table(rows, statuses=("ok", "late", "failed")).id("report")))


# What follows a large document, for seconds: pages of 1,000 rows, or the
# smallest documents (one element each).
AFTER_LARGE = {
    "1,000-row documents": lambda i: w.render(report(1000)),
    "one-element documents": lambda i: one_element(),
}


def large_document(rows, allowance_mib, after, seconds):
    """Builds, renders and frees a large document, then the small ones of
    `after` for `seconds`; True if resident memory came back to within the
    allowance."""
    base = settled()
    size = len(w.render(report(rows)))
    after_large = (settled() - base) / MIB
    longest, calls = longest_call(AFTER_LARGE[after], seconds)
    grown = (settled() - base) / MIB
    print(f"a {rows:,}-row document ({size / 1e6:.1f} MB of HTML) built, rendered and freed: "
          f"resident memory {after_large:+.1f} MiB; after {calls:,} {after} in {seconds:g} s "
          f"{grown:+.1f} MiB (allowance {allowance_mib} MiB); longest call {longest * 1e3:.2f} ms of CPU")
    return grown <= allowance_mib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1_000_000)
    parser.add_argument("--allowance-mib", type=float, default=4.0)
    parser.add_argument("--large-rows", type=int, default=300_000, help="0: no large document")
    # Up to the floor of what is free and kept may stay (nothing is due
    # while all of it fits there at a span's end), and as much again may be
    # of what the latest span used.
    parser.add_argument("--large-allowance-mib", type=float,
                        default=2 * allocator_figures().kept_floor / MIB)
    parser.add_argument("--after-seconds", type=float, default=10.0,
                        help="of small documents after each large one")
    args = parser.parse_args()
    sys.unraisablehook = lambda unraisable: None

    expected = w.render(build(0))
    warmup = max(args.cycles // 20, 1000)
    checkpoints = {warmup + (args.cycles - warmup) * k // 5 for k in range(1, 6)}
    base = None
    start = time.perf_counter()
    for i in range(1, args.cycles + 1):
        html = w.render(build(i))
        if i % 10_000 == 0:
            assert html.startswith(expected[:40]) and f'id="i{i}"' in html, html[:200]
        errors(i)
        if i == warmup:
            base = resident()
            print(f"after {i:>9,} cycles: {base / 2**20:8.1f} MiB resident (baseline)")
        elif i in checkpoints:
            now = resident()
            print(f"after {i:>9,} cycles: {now / 2**20:8.1f} MiB resident "
                  f"({(now - base) / 2**20:+.2f} MiB)", flush=True)
    grown = (resident() - base) / 2**20
    elapsed = time.perf_counter() - start
    print(f"{args.cycles:,} cycles in {elapsed:.1f} s; resident memory grew {grown:+.2f} MiB "
          f"(allowance {args.allowance_mib} MiB)")
    flat = grown <= args.allowance_mib
    returned = [large_document(args.large_rows, args.large_allowance_mib, after, args.after_seconds)
                for after in AFTER_LARGE if args.large_rows]
    if not flat:
        sys.exit("soak: resident memory is not flat")
    if not all(returned):
        sys.exit("soak: resident memory did not come back after a large document")


if __name__ == "__main__":
    main()
