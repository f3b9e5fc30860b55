"""Re-entry and depth: Python code run in the middle of a call (the rendering
protocol, a child's __str__, __index__, the truth of a NumPy-like boolean)
that calls back into the objects being built or changed, mutates the lists
being converted, or nests past the depth bound.  Each ends in a clear result
or error, never a crash.

The scenarios are plain functions so that tests/test_refleaks.py can run
them again, many times, on the debug interpreter.
"""

import sys

import pytest

from helpers import Reenter, Renders, chain, reentrant_bool
from wevra import Div, Fragment, InlineStyle, Raw, Script, Span, Style, Rule, RawJs, render

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def raised(probe):
    """The type and message of what a Reenter's action raised."""
    return type(probe.raised), str(probe.raised)


# ---------------------------------------------------------------------------
# The rendering protocol and __str__ calling back while children are converted

@scenario
def protocol_changes_siblings_before_and_after():
    """A sibling already converted stays as copied; one not reached yet is
    taken as it is when its turn comes."""
    before, after = Span("a"), Span("b")
    changer = Renders("p", lambda: (before.id("late"), after.id("late")))
    assert render(Div(before, changer, after)) == (
        '<div><span>a</span>p<span id="late">b</span></div>')


@scenario
def protocol_renders_and_rebuilds_its_siblings():
    a = Span("a")
    inner = []
    d = Div(a, Renders(None, lambda: inner.append(render(Div(a, Fragment(a))))), a)
    assert inner == ["<div><span>a</span><span>a</span></div>"]
    assert render(d) == "<div><span>a</span><span>a</span></div>"


@scenario
def str_of_child_changes_the_next_sibling():
    later = Span("b")

    class Text(str):
        def __str__(self):
            later.cls("c")
            return "t"

    assert render(Div(Text("x"), later)) == '<div>t<span class="c">b</span></div>'


@scenario
def style_and_script_changed_by_protocol_are_taken_as_they_are_then():
    script = Script(RawJs("x"))
    d = Div(script, Renders(None, lambda: script.src("s")), script)
    assert render(d) == '<div><script>x</script><script src="s">x</script></div>'
    sheet = Style(Rule("p").prop("a", "b"))
    assert render(Div(Renders(sheet), sheet)) == "<div>" + render(sheet) * 2 + "</div>"


# ---------------------------------------------------------------------------
# Lists mutated while they are converted

@scenario
def later_item_replaced_during_conversion():
    items = []
    items.extend([Renders("s", lambda: items.__setitem__(1, Span("new"))), "old"])
    assert render(Div(items)) == "<div>s<span>new</span></div>"


@scenario
def item_replaced_by_the_list_itself():
    items = []
    items.extend([Renders("s", lambda: items.__setitem__(1, items)), "old"])
    with pytest.raises(RecursionError):
        Div(items)
    items.clear()  # break the cycle


@scenario
def inner_list_dropped_by_its_outer_list():
    """The inner list stays alive while its items are converted, though the
    only list that held it is emptied by one of them."""
    outer = []
    outer.append([Renders("d", outer.clear), "x", Span("y"), ["z"]])
    assert render(Div(outer)) == "<div>dx<span>y</span>z</div>"
    assert outer == []


@scenario
def item_removes_itself_and_the_rest():
    items = []

    def drop():
        del items[:]

    items.extend([Renders("first", drop), Renders("never")])
    assert render(Div(items, "after")) == "<div>firstafter</div>"


@scenario
def protocol_result_list_mutated_by_its_items():
    result = []
    result.extend([Renders("a", lambda: result.insert(0, "front")), "b", "c"])
    # Each insertion shifts the same item to the next index, and the
    # original length bounds the walk.
    assert render(Div(Renders(result))) == "<div>aaa</div>"


@scenario
def list_subclass_is_read_as_a_list():
    class Odd(list):
        def __len__(self):
            return 0

        def __iter__(self):
            return iter(["never"])

        def __getitem__(self, i):
            return "never"

    assert render(Div(Odd(["a", "b"]))) == "<div>ab</div>"


# ---------------------------------------------------------------------------
# Busy objects: Python code running while an element or script is held for
# writing, inside the conversion of a setter's argument

BUSY_ELEMENT = [
    (lambda e: Div(e), TypeError, "Cannot use Element as a child element"),
    (lambda e: Fragment(["x", e]), TypeError, "Cannot use Element as a child element"),
    (lambda e: render(e), TypeError, "Cannot render Element"),
    (lambda e: render(Renders(e)), TypeError, "Cannot render Element"),
    (lambda e: e.style(InlineStyle()), RuntimeError, "Already borrowed"),
    (lambda e: e.hidden(), RuntimeError, "Already borrowed"),
    (lambda e: e._repr_html_(), RuntimeError, "Already mutably borrowed"),
    (lambda e: e.tabindex(Reenter(lambda: None)), RuntimeError, "Already borrowed"),
]


def _busy_element(setter, action, error, message):
    e = Div("a")
    probe = Reenter(lambda: action(e))
    assert setter(e, probe) is e
    assert raised(probe) == (error, message)
    # The outer call completed and the element is free again.
    assert e.id("i") is e and render(Div(e)).endswith(' id="i">a</div></div>')


for _i, (_action, _error, _message) in enumerate(BUSY_ELEMENT):
    SCENARIOS[f"busy_element_index_{_i}"] = (
        lambda a=_action, x=_error, m=_message:
        _busy_element(lambda e, p: e.tabindex(p), a, x, m))
    SCENARIOS[f"busy_element_flag_{_i}"] = (
        lambda a=_action, x=_error, m=_message:
        _busy_element(lambda e, p: e.hidden(reentrant_bool(p)), a, x, m))


@scenario
def busy_element_copied_elsewhere_before():
    """A copy taken before the element became busy is an ordinary element."""
    e = Div("a")
    holder = Fragment(e)
    out = []
    e.rows(Reenter(lambda: out.append(render(Div(holder, Span("s"))))))
    assert out == ["<div><div>a</div><span>s</span></div>"]
    assert render(e) == '<div rows="1">a</div>'


@scenario
def error_escaping_the_callback_releases_the_element():
    e = Div()

    class Index:
        def __index__(self):
            return e.id("x")  # raises "Already borrowed" out of __index__

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        e.colspan(Index())
    assert render(e.id("free")) == '<div id="free"></div>'


@scenario
def busy_script_inside_a_child_list():
    s = Script(RawJs("x"))
    probe = Reenter(lambda: Div([s]))
    s.async_(reentrant_bool(probe))
    assert raised(probe) == (TypeError, "Cannot use Script as a child element")
    assert render(Div([s])) == "<div><script async>x</script></div>"


# ---------------------------------------------------------------------------
# Depth: the bound is 1000 levels of elements and fragments in a document,
# and 1000 levels of lists and protocol results in one conversion

MESSAGE = r"^maximum nesting depth \(1000\) exceeded$"


@scenario
def bound_is_exact_for_every_kind_of_level():
    for wrap in (lambda x: [x], Renders):
        assert render(Div(chain(wrap, 1000))) == "<div>x</div>"
        with pytest.raises(RecursionError, match=MESSAGE):
            Div(chain(wrap, 1001))
    assert render(chain(Renders, 1000, Div())) == "<div></div>"
    with pytest.raises(RecursionError, match=MESSAGE):
        render(chain(Renders, 1001, Div()))
    for wrap in (Div, Fragment):
        deepest = chain(wrap, 1000)
        assert render(deepest).count("x") == 1
        with pytest.raises(RecursionError, match=MESSAGE):
            wrap(deepest)


@scenario
def levels_of_different_kinds_add_up():
    """Elements and fragments count together in the document; lists and
    protocol results count together within one conversion."""
    document = chain(lambda x: Fragment(Div(x)), 500)
    assert render(document).count("x") == 1
    with pytest.raises(RecursionError, match=MESSAGE):
        Div(document)
    value = chain(lambda x: [Renders(x)], 500)
    assert render(Div(value)) == "<div>x</div>"
    with pytest.raises(RecursionError, match=MESSAGE):
        Div([value])


@scenario
def leaves_do_not_add_levels():
    deepest = chain(Div, 999, Fragment(Raw("<r>"), Style(), Script(), "t"))
    assert render(deepest).count("<style></style><script></script>t") == 1


@scenario
def recursion_through_python_code_ends_in_recursion_error():
    class Nest:
        def __wevra_render__(self):
            return Div(Nest())

    with pytest.raises(RecursionError):
        Div(Nest())
    with pytest.raises(RecursionError):
        render(Nest())


def test_str_recursing_without_end_becomes_a_placeholder(monkeypatch):
    """__str__ of a child that renders a new child of its own class runs into
    the interpreter's recursion limit; the innermost child becomes the
    placeholder text, and everything above it renders."""
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)

    class S(str):
        def __str__(self):
            return render(Div(S("x")))

    # Close to the current depth, so the nesting (and the text escaped
    # again at every level) stays small.
    depth, frame = 0, sys._getframe()
    while frame:
        depth, frame = depth + 1, frame.f_back
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 60)
    try:
        out = render(Div(S("a")))
    finally:
        sys.setrecursionlimit(limit)
    assert out.startswith("<div>&lt;div&gt;") and "unprintable S object" in out


@pytest.mark.parametrize("name", SCENARIOS)
def test_scenario(name):
    SCENARIOS[name]()


def test_protocol_works_after_running_out_of_memory_on_first_use(run_python):
    """A conversion that runs out of memory at its first step leaves the
    protocol working for the next one."""
    testcapi = pytest.importorskip("_testcapi")
    code = """
        import _testcapi
        import wevra._core as w
        from helpers import Renders

        p = Renders("x")
        _testcapi.set_nomemory(0)
        try:
            w.Div(p)
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        print(w.render(w.Div(p)))
    """
    assert testcapi.set_nomemory
    out = run_python(code)
    assert (out.stdout, out.returncode) == ("<div>x</div>\n", 0), out.stderr


def test_small_thread_stacks_end_in_recursion_error_not_a_crash(run_python):
    """The depth bound is not a stack budget: a thread with a small stack
    renders the deepest documents and converts deep lists or protocol
    chains to the bound, or fails with RecursionError; it never overflows."""
    out = run_python("""
        import threading
        from helpers import Renders, chain
        from wevra import Div, Fragment, render

        deep_div, deep_fragment = chain(Div, 1000), chain(Fragment, 1000)
        deep_list, deep_protocol = chain(lambda x: [x], 1000), chain(Renders, 1000)
        results = []

        def run():
            results.append(render(deep_div).count("<div>"))
            results.append(render(deep_fragment))
            for value in (deep_list, deep_protocol):
                try:
                    results.append(render(Div(value)))
                except RecursionError:
                    results.append("RecursionError")

        threading.stack_size(128 * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        print(results)
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    results = eval(out.stdout)  # noqa: S307 - our own output
    assert results[:2] == [1000, "x"]
    assert all(r in ("<div>x</div>", "RecursionError") for r in results[2:])
