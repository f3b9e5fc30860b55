"""Side-by-side benchmark of wevra against the builders users would pick instead.

Every library produces the same page, byte for byte (checked before timing):
a table of N rows with attributes, classes, escaped text and links, an inline
style, a style sheet and a script; and the same table with a float score
formatted in each row.  Run with tools/bench (Python 3.14).

    tools/bench            # all sections
    tools/bench --quick    # fewer repeats
"""

import argparse
import gc
import os
import statistics
import subprocess
import sys
import time
import tracemalloc

import wevra as w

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


def wevra_page(data, scores=False):
    return w.render(w.Html(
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
    ))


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


def section_pages(repeats, scores=False, processes=5):
    what = "the table page with a float score per row" if scores else "the table page"
    print(f"({'a2' if scores else 'a'}) build + render {what} (best ms; ratio to the f-string baseline)")
    print(f"    {'library':10} {'1,000 rows':>18} {'20,000 rows':>18} {'per row 1k/20k':>16}")
    # Round after round, every library and size once each, so that whatever
    # the machine was doing meanwhile falls on all of them alike.
    best = {}
    for _ in range(processes):
        for name in LIBRARIES:
            for n in (1000, 20000):
                reps = repeats if n == 1000 or name not in ("dominate", "yattag") else max(3, repeats // 3)
                t = isolated(f"page_time({name!r}, {n}, {reps}, {scores})")
                best[name, n] = min(best.get((name, n), t), t)
    for name in LIBRARIES:
        cells = []
        per_row = []
        for n in (1000, 20000):
            t = best[name, n]
            cells.append(f"{t * 1e3:9.2f} ({t / best['f-string', n]:5.2f}x)")
            per_row.append(t / n * 1e6)
        print(f"    {name:10} {cells[0]:>18} {cells[1]:>18} {per_row[0]:7.2f}/{per_row[1]:.2f} us")


def render_only(repeats):
    doc = w.Html(w.Body(wevra_table(rows(20000))))
    html = w.render(doc)
    size = len(html.encode())
    # For scale: one plain copy of as many bytes (bytes of a bytearray).
    buffer = bytearray(html.encode())
    return size, best_time(w.render, repeats, doc), best_time(bytes, repeats, buffer)


def section_render_only(repeats):
    size, t, copy = min((isolated(f"render_only({repeats})") for _ in range(5)), key=lambda r: r[1])
    mb = size / 1e6
    print(f"(b) render only, prebuilt 20,000-row tree: {mb:.2f} MB in {t * 1e3:.2f} ms "
          f"= {mb / t / 1e3:.2f} GB/s (a plain copy of {mb:.2f} MB: {copy * 1e3:.2f} ms "
          f"= {mb / copy / 1e3:.2f} GB/s)")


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
    """Peak of traced allocations while `fn` builds and renders the page.

    wevra's document model takes its memory from the interpreter's allocator,
    so tracemalloc sees it just as it sees the pure-Python libraries'."""
    fn(rows(10))
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    page = fn(data)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del page
    return peak


def section_memory():
    peaks = {name: isolated(f"peak_memory(bench.LIBRARIES[{name!r}], bench.rows(20000))") for name in LIBRARIES}
    base = peaks["f-string"]
    cells = ", ".join(f"{n} {b / 1e6:.1f} MB ({b / base:.2f}x)" for n, b in peaks.items())
    print(f"(e) peak memory while building the 20,000-row page: {cells}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats = 5 if args.quick else 15
    check_equal(50, False)
    check_equal(50, True)
    print(f"Python {sys.version.split()[0]}; all outputs equal byte for byte\n")
    section_pages(repeats)
    section_pages(repeats, scores=True)
    section_render_only(repeats)
    section_wrapping(repeats)
    section_import(10 if args.quick else 30)
    section_memory()


if __name__ == "__main__":
    main()
