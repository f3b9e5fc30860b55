"""Side-by-side benchmark of wevra against the builders users would pick instead.

Every library produces the same page, byte for byte (checked before timing):
a table of N rows with attributes, classes, escaped text and links, an inline
style, a style sheet and a script; and the same table with a float score
formatted in each row.  Pages from 1,000 to 300,000 rows (about 50 MB of
HTML): a large page is where fresh memory from the system, and its page
faults, would show.  And wevra alone building a table until its memory holds
4 GiB (some 7 million rows), against 300,000 rows: a row should cost about
the same however much the module already holds.  Run with tools/bench
(Python 3.14).

    tools/bench            # all sections
    tools/bench --quick    # fewer repeats, and not the 4 GiB table
"""

import argparse
import gc
import os
import statistics
import subprocess
import sys
import time

import wevra as w

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from measure import faults, peak_resident, reset_peak, resident, settled  # noqa: E402

STATUSES = ("ok", "late", "failed")
CSS = ("table {\n  border-collapse: collapse;\n}\n"
       "td {\n  padding: 4px;\n}\n"
       "@media (max-width: 600px) {\n.note {\n  display: none;\n}\n}\n")
JS = ("document.addEventListener('click', function(e) {\n"
      "    if (e.target.matches('#report tr')) { toggle(e.target); }\n});\n")


def rows(n):
    return [(i, f"item-{i}", f"Note <{i % 7}> & more", STATUSES[i % 3], i * 37 % 1000 / 10)
            for i in range(n)]


# --- wevra -----------------------------------------------------------------

def wevra_table(data, scores=False):
    return w.Table(
        w.Thead(w.Tr(w.Th("#"), w.Th("Name"), w.Th("Note"), w.Th("Status"),
                     w.Th("Score") if scores else None)),
        w.Tbody([
            w.Tr(
                w.Td(i),
                w.Td(w.A(name).href(f"/items/{i}")),
                w.Td(note).cls("note"),
                w.Td(w.Span(status).cls("badge", status)),
                w.Td(score) if scores else None,
            ).data("id", str(i))
            for i, name, note, status, score in data
        ]),
    ).cls("grid").id("report").style(w.InlineStyle().width("100%").margin("0"))


def wevra_doc(data, scores=False):
    return w.Html(
        w.Head(
            w.Title("Report"),
            w.Style(
                w.Rule("table").border_collapse("collapse"),
                w.Rule("td").padding("4px"),
                w.Media("max-width: 600px", w.Rule(".note").display("none")),
            ),
        ),
        w.Body(
            w.H1("Report"),
            wevra_table(data, scores),
            w.Script(w.On.click("#report tr", "toggle(e.target);")),
        ),
    )


def wevra_page(data, scores=False):
    return w.render(wevra_doc(data, scores))


# --- hand-written f-strings with markupsafe.escape (the baseline) ----------

def fstring_page(data, scores=False):
    from markupsafe import escape

    out = ["<html><head><title>Report</title><style>", CSS, "</style></head><body>"
           "<h1>Report</h1><table class=\"grid\" id=\"report\" style=\"width: 100%; margin: 0\">"
           "<thead><tr><th>#</th><th>Name</th><th>Note</th><th>Status</th>",
           "<th>Score</th>" if scores else "", "</tr></thead><tbody>"]
    for i, name, note, status, score in data:
        out.append(
            f'<tr data-id="{i}"><td>{i}</td><td><a href="/items/{i}">{escape(name)}</a></td>'
            f'<td class="note">{escape(note)}</td>'
            f'<td><span class="badge {escape(status)}">{escape(status)}</span></td>'
            + (f'<td>{score}</td></tr>' if scores else '</tr>'))
    out.append("</tbody></table><script>")
    out.append(JS)
    out.append("</script></body></html>")
    return "".join(out)


# --- jinja2, precompiled, autoescaped --------------------------------------

_jinja_template = None


def jinja_page(data, scores=False):
    global _jinja_template
    if _jinja_template is None:
        import jinja2

        env = jinja2.Environment(autoescape=True)
        _jinja_template = env.from_string(
            "<html><head><title>Report</title><style>{{ css }}</style></head><body>"
            "<h1>Report</h1><table class=\"grid\" id=\"report\" style=\"width: 100%; margin: 0\">"
            "<thead><tr><th>#</th><th>Name</th><th>Note</th><th>Status</th>"
            "{% if scores %}<th>Score</th>{% endif %}</tr></thead><tbody>"
            "{% for i, name, note, status, score in rows %}"
            "<tr data-id=\"{{ i }}\"><td>{{ i }}</td><td><a href=\"/items/{{ i }}\">{{ name }}</a></td>"
            "<td class=\"note\">{{ note }}</td>"
            "<td><span class=\"badge {{ status }}\">{{ status }}</span></td>"
            "{% if scores %}<td>{{ score }}</td>{% endif %}</tr>"
            "{% endfor %}</tbody></table><script>{{ js }}</script></body></html>")
    from markupsafe import Markup

    return _jinja_template.render(rows=data, scores=scores, css=Markup(CSS), js=Markup(JS))


# --- yattag ----------------------------------------------------------------

def yattag_page(data, scores=False):
    from yattag import Doc

    doc, tag, text = Doc().tagtext()
    with tag("html"):
        with tag("head"):
            with tag("title"):
                text("Report")
            with tag("style"):
                doc.asis(CSS)
        with tag("body"):
            with tag("h1"):
                text("Report")
            with tag("table", klass="grid", id="report", style="width: 100%; margin: 0"):
                with tag("thead"), tag("tr"):
                    for h in ("#", "Name", "Note", "Status") + (("Score",) if scores else ()):
                        with tag("th"):
                            text(h)
                with tag("tbody"):
                    for i, name, note, status, score in data:
                        with tag("tr", ("data-id", str(i))):
                            with tag("td"):
                                text(str(i))
                            with tag("td"), tag("a", href=f"/items/{i}"):
                                text(name)
                            with tag("td", klass="note"):
                                text(note)
                            with tag("td"), tag("span", klass=f"badge {status}"):
                                text(status)
                            if scores:
                                with tag("td"):
                                    text(str(score))
            with tag("script"):
                doc.asis(JS)
    return doc.getvalue()


# --- dominate --------------------------------------------------------------

def dominate_page(data, scores=False):
    from dominate import tags as t
    from dominate.util import raw

    page = t.html(
        t.head(t.title("Report"), t.style(raw(CSS))),
        t.body(
            t.h1("Report"),
            t.table(
                t.thead(t.tr(t.th("#"), t.th("Name"), t.th("Note"), t.th("Status"),
                             *([t.th("Score")] if scores else []))),
                t.tbody([
                    t.tr(
                        t.td(str(i)),
                        t.td(t.a(name, href=f"/items/{i}")),
                        t.td(note, cls="note"),
                        t.td(t.span(status, cls=f"badge {status}")),
                        *([t.td(str(score))] if scores else []),
                        data_id=str(i),
                    )
                    for i, name, note, status, score in data
                ]),
                cls="grid", id="report", style="width: 100%; margin: 0",
            ),
            t.script(raw(JS)),
        ),
    )
    return page.render(pretty=False)


LIBRARIES = {
    "f-string": fstring_page,
    "wevra": wevra_page,
    "jinja2": jinja_page,
    "yattag": yattag_page,
    "dominate": dominate_page,
}


# --- measurement -----------------------------------------------------------

def best_time(fn, repeats, *args):
    """The fastest of `repeats` runs: on a shared machine the other runs only
    add what the machine was doing meanwhile."""
    times = []
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return min(times)


def check_equal(n, scores):
    data = rows(n)
    expected = fstring_page(data, scores)
    for name, fn in LIBRARIES.items():
        got = fn(data, scores)
        if got != expected:
            at = next((k for k, (a, b) in enumerate(zip(got, expected)) if a != b),
                      min(len(got), len(expected)))
            raise SystemExit(f"{name} differs from the baseline at {at}: "
                             f"{got[at - 40:at + 40]!r} vs {expected[at - 40:at + 40]!r}")


def isolated(call):
    """Runs `call` (an expression over this module) in a fresh interpreter and
    returns its value: each measurement starts from the same clean heap, so
    no library pays for the allocator state another one left behind."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path[:0] = {[here] + sys.path!r}; import bench; print(repr(bench.{call}))"
    return eval(subprocess.check_output([sys.executable, "-P", "-c", code]))


def page_time(name, n, repeats, scores=False):
    data = rows(n)
    fn = LIBRARIES[name]
    fn(data, scores)
    return best_time(fn, repeats, data, scores)


SIZES = (1000, 20000, 100000, 300000)
# The pure-Python builders take seconds a page beyond these sizes (dominate
# half a minute at 300,000 rows), too long for a run of several rounds.
LARGEST = {"yattag": 100000, "dominate": 20000}


def measured(name, n):
    return n <= LARGEST.get(name, n)


def page_repeats(name, n, repeats):
    """Runs per interpreter: fewer for the large pages and the slow builders,
    so that the whole bench stays within minutes.  Each figure is still the
    best over all the rounds."""
    reps = {1000: repeats, 20000: repeats, 100000: max(2, repeats // 3), 300000: max(1, repeats // 5)}[n]
    return reps if n == 1000 or name not in LARGEST else max(1, reps // 3)


def section_pages(repeats, scores=False, processes=5):
    what = "the table page with a float score per row" if scores else "the table page"
    print(f"({'a2' if scores else 'a'}) build + render {what} "
          f"(best ms, ratio to the f-string baseline, us per row)")
    print(f"    {'library':10}" + "".join(f"{f'{n:,} rows':>24}" for n in SIZES) + f"{'per row 300k/1k':>17}")
    # Round after round, every library and size once each, so that whatever
    # the machine was doing meanwhile falls on all of them alike.
    best = {}
    for _ in range(processes):
        for name in LIBRARIES:
            for n in SIZES:
                if measured(name, n):
                    t = isolated(f"page_time({name!r}, {n}, {page_repeats(name, n, repeats)}, {scores})")
                    best[name, n] = min(best.get((name, n), t), t)
    for name in LIBRARIES:
        cells = [f"{best[name, n] * 1e3:9.2f} {best[name, n] / best['f-string', n]:5.2f}x "
                 f"{best[name, n] / n * 1e6:6.2f}" if measured(name, n) else "—" for n in SIZES]
        growth = (f"{best[name, 300000] / 300 / best[name, 1000]:.2f}x"
                  if measured(name, 300000) else "—")
        print(f"    {name:10}" + "".join(f"{c:>24}" for c in cells) + f"{growth:>17}")
    print("    — not measured: " + ", ".join(f"{name} beyond {n:,} rows" for name, n in LARGEST.items())
          + " (too slow a page there for repeated rounds)")


def render_only(n, repeats):
    doc = w.Html(w.Body(wevra_table(rows(n))))
    html = w.render(doc)
    size = len(html.encode())
    # For scale: one plain copy of as many bytes (bytes of a bytearray).
    buffer = bytearray(html.encode())
    return size, best_time(w.render, repeats, doc), best_time(bytes, repeats, buffer)


def section_render_only(repeats, processes=5):
    # Rendered again and again, as a server does: the best of `repeats`
    # renderings in a row, in each of several fresh interpreters.
    best = {}
    for _ in range(processes):
        for n in SIZES:
            r = isolated(f"render_only({n}, {repeats})")
            best[n] = min(best.get(n, r), r, key=lambda r: r[1])
    print(f"(b) render only, a prebuilt tree rendered again and again (best of {repeats}; "
          f"throughput relative to 20,000 rows; a plain copy of as many bytes for scale)")
    print(f"    {'rows':>9} {'MB':>8} {'ms':>9} {'GB/s':>7} {'vs 20k':>7} {'copy ms':>9} {'copy GB/s':>10}")
    rate = {n: size / t / 1e9 for n, (size, t, _) in best.items()}
    for n in SIZES:
        size, t, copy = best[n]
        print(f"    {n:>9,} {size / 1e6:8.2f} {t * 1e3:9.2f} {rate[n]:7.2f} {rate[n] / rate[20000]:6.2f}x "
              f"{copy * 1e3:9.2f} {size / copy / 1e9:10.2f}")


def wrapping(repeats):
    table = wevra_table(rows(20000))

    def wrap(k):
        node = table
        for _ in range(k):
            node = w.Div(node)
        return node

    def wrap_render(k):
        return w.render(wrap(k))

    return (best_time(wrap, repeats, 1), best_time(wrap, repeats, 20),
            best_time(wrap_render, repeats, 1), best_time(wrap_render, repeats, 20))


def section_wrapping(repeats):
    t1, t20, r1, r20 = isolated(f"wrapping({repeats})")
    print(f"(c) wrapping a finished 20,000-row table: wrap only {t1 * 1e6:.1f} us (1) vs "
          f"{t20 * 1e6:.1f} us (20); wrap + render {r1 * 1e3:.2f} ms (1) vs {r20 * 1e3:.2f} ms "
          f"(20) = {r20 / r1:.3f}x")


def import_time(module, runs):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    times = [float(subprocess.check_output([sys.executable, "-P", "-c", code], env=os.environ))
             for _ in range(runs)]
    return statistics.median(times)


def section_import(runs):
    tw, tj = import_time("wevra._core", runs), import_time("jinja2", runs)
    print(f"(d) import time (median of {runs} fresh interpreters): wevra._core {tw * 1e3:.2f} ms, "
          f"jinja2 {tj * 1e3:.2f} ms ({tw / tj:.2f}x)")


def peak_memory(fn, data):
    """Growth of the peak resident memory while `fn` builds and renders the
    page, in a fresh interpreter: what the system counts, whoever allocates
    (wevra's document model maps memory of its own, which tracemalloc does
    not see).  The peak starts again from the memory resident now."""
    fn(rows(10))
    gc.collect()
    reset_peak()
    base = resident()
    page = fn(data)
    peak = peak_resident() - base
    del page
    return peak


def node_memory(n):
    """Bytes per row of resident memory that the finished, unrendered tree
    of the n-row page holds."""
    data = rows(n)
    wevra_page(rows(10))
    base = settled()
    doc = wevra_doc(data)
    held = settled() - base
    del doc
    return held / n


def resident_after(name, n, seconds=10):
    """Resident memory after an n-row page is built, rendered and freed, and
    then after `seconds` of 1,000-row pages, relative to before the large
    page."""
    fn = LIBRARIES[name]
    data, small = rows(n), rows(1000)
    fn(small)
    base = settled()
    fn(data)
    after_large = settled() - base
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        fn(small)
    return after_large, settled() - base


def section_memory():
    print("(e) peak memory while building + rendering the page (growth of the peak resident memory of a "
          "fresh interpreter; ratio to the f-string baseline)")
    for n in (20000, 300000):
        peaks = {name: isolated(f"peak_memory(bench.LIBRARIES[{name!r}], bench.rows({n}))")
                 for name in LIBRARIES if measured(name, n)}
        base = peaks["f-string"]
        cells = ", ".join(f"{name} {b / 1e6:.1f} MB ({b / base:.2f}x)" for name, b in peaks.items())
        print(f"    {n:>7,} rows: {cells}")
    held = [isolated(f"node_memory({n})") for n in (20000, 300000)]
    print(f"    wevra's finished tree, unrendered: {held[0]:.0f} bytes a row at 20,000 rows, "
          f"{held[1]:.0f} at 300,000")
    after = {name: isolated(f"resident_after({name!r}, 300000)") for name in ("wevra", "f-string")}
    print("    resident memory, relative to before a 300,000-row page: after it is built and freed / "
          "after 10 s of 1,000-row pages: "
          + ", ".join(f"{name} {a / 2**20:+.1f} / {b / 2**20:+.1f} MiB" for name, (a, b) in after.items()))


def page_faults(name, n, calls):
    """Minor page faults per call in steady state: the mean over `calls` calls
    after a warm-up one.  wevra: (build, render); the f-string baseline: (page,)."""
    data = rows(n)
    counts = []
    for k in range(calls + 1):
        gc.collect()
        marks = [faults()]
        if name == "wevra":
            doc = wevra_doc(data)
            marks.append(faults())
            html = w.render(doc)
        else:
            html = fstring_page(data)
        marks.append(faults())
        doc = html = None
        if k:
            counts.append([b - a for a, b in zip(marks, marks[1:])])
    return [sum(c) / calls for c in zip(*counts)]


def section_page_faults(calls):
    print(f"(f) minor page faults per call in steady state (mean of {calls} after a warm-up; "
          f"per row in parentheses)")
    print(f"    {'rows':>9} {'f-string page':>20} {'wevra build':>20} {'wevra render':>20} {'wevra page':>20}")
    for n in SIZES:
        (page,) = isolated(f"page_faults('f-string', {n}, {calls})")
        build, render = isolated(f"page_faults('wevra', {n}, {calls})")
        cells = "".join(f"{f'{c:.0f} ({c / n:.2f})':>21}" for c in (page, build, render, build + render))
        print(f"    {n:>9,}{cells}")


def build_once(n):
    """The n-row table built once, in a fresh interpreter (rendering apart):
    the seconds it took and the resident memory the finished tree holds.
    Only the first build, so that its memory comes fresh from the system at
    any size, as it does for a program whose tables keep growing."""
    data = rows(n)
    wevra_table(rows(10))
    base = settled()
    t0 = time.perf_counter()
    table = wevra_table(data)
    took = time.perf_counter() - t0
    held = settled() - base
    del table
    return took, held


def available_memory():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))


def section_large_model(processes, target=4 << 30):
    print(f"(g) build only, a table built until the module's memory holds about {target >> 30} GiB, "
          f"against 300,000 rows (the first build in a fresh interpreter, best of {processes}, range "
          f"in parentheses; the resident memory the finished tree holds)")
    # The rows' data, the tree and the margin of the system.
    if available_memory() < 2.5 * target:
        print(f"    skipped: needs {2.5 * target / 2**30:.0f} GiB of available memory")
        return
    small, large = 300_000, None
    times = {}
    for _ in range(processes):
        took, held = isolated(f"build_once({small})")
        times.setdefault(small, []).append((took, held))
        if large is None:
            # As many rows as the memory a row holds at 300,000 fills.
            large = int(round(target / (held / small), -4))
        times.setdefault(large, []).append(isolated(f"build_once({large})"))
    per_row = {n: sorted(took / n * 1e6 for took, _ in runs) for n, runs in times.items()}
    for n, runs in times.items():
        held = max(h for _, h in runs)
        us = per_row[n]
        ratio = f"; {us[0] / per_row[small][0]:.2f}x the cost of a row at {small:,}" if n == large else ""
        print(f"    {n:>9,} rows: {us[0]:.3f} us a row ({us[0]:.3f}-{us[-1]:.3f}), "
              f"{held / 2**20:,.0f} MiB held, {held / n:.0f} bytes a row{ratio}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats, processes = (5, 3) if args.quick else (15, 5)
    check_equal(50, False)
    check_equal(50, True)
    print(f"Python {sys.version.split()[0]}; all outputs equal byte for byte\n")
    section_pages(repeats, processes=processes)
    section_pages(repeats, scores=True, processes=processes)
    section_render_only(repeats, processes)
    section_wrapping(repeats)
    section_import(10 if args.quick else 30)
    section_memory()
    section_page_faults(3 if args.quick else 5)
    if not args.quick:  # a few minutes: gigabytes of rows in every round
        section_large_model(processes)


if __name__ == "__main__":
    main()
