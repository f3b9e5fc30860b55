"""Reference leaks: every public callable, on its success path and on each of
its error paths, run many times with no growth of the interpreter's total
reference count, of its allocated blocks, or of the blocks of the module's
own memory in use (its objects and document model, which the interpreter's
allocators never see).

Needs a debug build of Python (sys.gettotalrefcount) and the module as the
project's test builds make it (the count of its blocks is exported for
ctypes there); tools/refleaks builds it for python3.14-dbg and runs this.
Elsewhere it is skipped.

Each test runs one group of calls: a warm-up (interned names, lazily made
type objects and the interpreter's caches settle there), then several rounds
of many repetitions each.  A group leaks when every round grows a count, the
rule CPython's own leak hunter uses; a leak of one reference per call grows
each round by at least the number of repetitions, while caches settle during
the warm-up.  A leaking group is then measured call by call to name the
culprit.
"""

import array
import ctypes
import gc
import importlib
import sys
import sysconfig

import pytest

import wevra
import wevra._core as w
from helpers import (
    BadInt, BadStr, Index, IndexRaises, Itself, LookupFails, NotCallable, OtherStr, Reenter,
    Renders, StrSub, chain, numpy_bool_like, reentrant_bool,
)
from wevra import (
    A, Br, Custom, Div, Element, EventHandler, Fragment, Frame, HxSwap, InlineStyle, Input,
    Keyframes, Media, On, Raw, RawCss, RawJs, Rule, Script, Span, Style, render,
)

gettotalrefcount = getattr(sys, "gettotalrefcount", None)
pytestmark = pytest.mark.skipif(gettotalrefcount is None,
                                reason="needs a debug build of Python (sys.gettotalrefcount)")



def _module_blocks_in_use():
    """The export of the project's test builds, or None."""
    try:
        count = ctypes.PyDLL(w.__file__).wevra_blocks_in_use
    except AttributeError:
        return None
    count.argtypes, count.restype = [], ctypes.c_size_t
    return count


module_blocks_in_use = _module_blocks_in_use()
# A free-threaded build keeps no memory of its own: its blocks come from the
# C library.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.fixture(autouse=True)
def _counts_at_hand():
    if module_blocks_in_use is None and not FREE_THREADED:
        pytest.fail("this build of wevra._core does not export wevra_blocks_in_use: "
                    "build it as tools/refleaks does (cmake.define.WEVRA_TESTING=ON)")


WARMUP = 3
ROUNDS = 4
REPEAT = 20
# What each round counts, before and after.
COUNTS = {
    "references": lambda: gettotalrefcount(),
    "interpreter blocks": sys.getallocatedblocks,
}
if module_blocks_in_use is not None:
    COUNTS["module blocks"] = module_blocks_in_use


def _run(calls, times):
    for _ in range(times):
        for call in calls:
            call()


def growth(calls):
    """{count: its delta in each round}, after a warm-up."""
    deltas = {name: array.array("q", bytes(8 * ROUNDS)) for name in COUNTS}
    _run(calls, WARMUP)
    for i in range(ROUNDS):
        gc.collect()
        before = {name: count() for name, count in COUNTS.items()}
        _run(calls, REPEAT)
        gc.collect()
        for name, count in COUNTS.items():
            deltas[name][i] = count() - before[name]
    return {name: list(d) for name, d in deltas.items()}


def leaks(deltas):
    """The counts that grew in every round."""
    return {name: d for name, d in deltas.items() if all(x > 0 for x in d)}


def assert_no_leaks(cases):
    grown = leaks(growth([call for _, call in cases]))
    if not grown:
        return
    culprits = []
    for name, call in cases:
        if alone := leaks(growth([call])):
            culprits.append(f"{name}: {alone}")
    assert not culprits, "leaks:\n" + "\n".join(culprits)
    pytest.fail(f"the group leaks, no single call does: {grown}")


# ---------------------------------------------------------------------------
# Calls: each case is (name, thunk); the thunk makes one call and checks that
# it succeeded or raised the exception its path raises.

def ok(fn):
    return fn


def fails(exc, fn):
    def call():
        try:
            fn()
        except exc:
            return
        raise AssertionError(f"{fn} did not raise {exc.__name__}")
    return call


def cases_of(**named):
    return list(named.items())


class CallFails:
    def __wevra_render__(self):
        raise ValueError("render failed")


class IndexChained:
    def __index__(self):
        raise TypeError("t") from KeyError("k")


class IndexNotInt:
    def __index__(self):
        return "3"


def _no_truth(self):
    raise ZeroDivisionError("no truth")


NP_TRUE = numpy_bool_like(lambda self: True)()
NP_FALSE = numpy_bool_like(lambda self: False)()
NP_NO_BOOL = numpy_bool_like(None)()
NP_RAISES = numpy_bool_like(_no_truth)()


DEEPEST_DIV = chain(Div, 1000)
DEEPEST_FRAGMENT = chain(Fragment, 1000)
DEEP_LIST = chain(lambda x: [x], 1001)
CYCLE = []
CYCLE.append(CYCLE)
PROTOCOL_CHAIN = chain(Renders, 1001)

SURROGATE = "a\ud800b"
# Longer than a short string keeps in place (15 bytes): each takes a block of
# its own, which a model left undestroyed would keep in use.
LONG_SELECTOR = "main > nav.sidebar li > a:hover"
LONG_TEXT = "/* a text past the inline buffer */"
RULE = Rule("p").prop("color", "red")
FRAME = Frame("from").prop("opacity", "0")
STYLE = Style(RULE, Media("print", RULE), Keyframes("fade", FRAME), RawCss("b{}"))
HANDLER = On.click("#a", "go()")
LONG_RULE = Rule(LONG_SELECTOR).prop("color", "red")
LONG_HANDLER = On.event(LONG_TEXT, LONG_SELECTOR, LONG_TEXT)
SCRIPT = Script(HANDLER, RawJs("x();"), On.document_ready("y()")).src("s.js").defer()
CHILDREN = ("t<&>\"'", StrSub("s"), OtherStr("l"), None, 1, 2.5, True, 10**30, ["a", ["b", None]],
            Span("x").id("i"), Br(), Fragment("f", Span("g")), Raw("<i>"), STYLE, SCRIPT,
            Renders("p"), Renders([Span("q"), "r"]), Renders(None), SURROGATE)


def factories():
    return [getattr(w, name) for name in w.__all__
            if type(getattr(w, name)).__name__ == "builtin_function_or_method"
            and name not in ("Custom", "render")]


# ---------------------------------------------------------------------------
# Module functions

def test_element_factories(silenced_unraisable):
    cases = []
    for f in factories():
        cases += cases_of(**{
            f"{f.__name__}()": ok(lambda f=f: f()),
            f"{f.__name__}(children)": ok(lambda f=f: f(*CHILDREN)),
            f"{f.__name__}(bad child)": fails(TypeError, lambda f=f: f("a", (1,))),
            f"{f.__name__}(keyword)": fails(TypeError, lambda f=f: f(x=1)),
        })
    assert_no_leaks(cases)


@pytest.fixture
def silenced_unraisable(monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)


def test_child_conversion_paths(silenced_unraisable):
    assert_no_leaks(cases_of(
        failing_str=ok(lambda: Div(BadStr("s"))),
        failing_str_of_int=fails(KeyError, lambda: Div(BadInt(1))),
        rejected_values=fails(TypeError, lambda: Div("a", b"x")),
        rejected_after_list=fails(TypeError, lambda: Div(["a", [Span(), {}]])),
        protocol_lookup_fails=fails(KeyError, lambda: Div(LookupFails())),
        protocol_call_fails=fails(ValueError, lambda: Div(CallFails())),
        protocol_not_callable=fails(TypeError, lambda: Div(NotCallable())),
        protocol_returns_bad=fails(TypeError, lambda: Div(Renders(object()))),
        protocol_itself=fails(RecursionError, lambda: Div(Itself())),
        protocol_chain=fails(RecursionError, lambda: Div(PROTOCOL_CHAIN)),
        deep_list=fails(RecursionError, lambda: Div(DEEP_LIST)),
        cyclic_list=fails(RecursionError, lambda: Div(CYCLE)),
        deepest_element=fails(RecursionError, lambda: Div(DEEPEST_DIV)),
        deepest_fragment=fails(RecursionError, lambda: Fragment(DEEPEST_FRAGMENT)),
        deepest_in_fragment=fails(RecursionError, lambda: Fragment(DEEPEST_DIV)),
        module_classes=fails(TypeError, lambda: Div(RawJs("x"))),
        handler=fails(TypeError, lambda: Div(HANDLER)),
        rule=fails(TypeError, lambda: Div(RULE)),
    ))


def test_custom():
    assert_no_leaks(cases_of(
        ok=ok(lambda: Custom("my-tag", *CHILDREN)),
        keyword=ok(lambda: Custom(tag="x")),
        missing=fails(TypeError, lambda: Custom()),
        wrong_tag=fails(TypeError, lambda: Custom(5)),
        surrogate_tag=fails(UnicodeEncodeError, lambda: Custom(SURROGATE)),
        bad_child=fails(TypeError, lambda: Custom("x", ())),
        unexpected=fails(TypeError, lambda: Custom("x", y=1)),
        doubled=fails(TypeError, lambda: Custom("x", tag="y")),
    ))


def test_render():
    assert_no_leaks(cases_of(
        element=ok(lambda: render(Div(*CHILDREN[:-1]))),
        keyword=ok(lambda: render(obj=Br())),
        fragment=ok(lambda: render(Fragment("a", Span("b")))),
        style=ok(lambda: render(STYLE)),
        script=ok(lambda: render(SCRIPT)),
        protocol=ok(lambda: render(Renders(Renders(Div())))),
        text=fails(TypeError, lambda: render("x")),
        raw=fails(TypeError, lambda: render(Raw("x"))),
        none=fails(TypeError, lambda: render(None)),
        protocol_text=fails(TypeError, lambda: render(Renders("x"))),
        lookup_fails=fails(KeyError, lambda: render(LookupFails())),
        call_fails=fails(ValueError, lambda: render(CallFails())),
        itself=fails(RecursionError, lambda: render(Itself())),
        chain=fails(RecursionError, lambda: render(PROTOCOL_CHAIN)),
        missing=fails(TypeError, lambda: render()),
        surplus=fails(TypeError, lambda: render(Div(), Div())),
        unexpected=fails(TypeError, lambda: render(x=Div())),
        doubled=fails(TypeError, lambda: render(Div(), obj=Div())),
    ))


def test_classes_without_constructor():
    assert_no_leaks(cases_of(**{
        cls.__name__: fails(TypeError, lambda cls=cls: cls())
        for cls in (Element, HxSwap, On, EventHandler, w.AlignContent)
    }))


def test_reimport():
    """A new module object each import, and none kept.  The import system's
    own caches grow now and then, so this compares a short and a long run:
    a module kept alive would lose hundreds of references per import (one
    per name), the difference allows less than one."""
    saved = sys.modules["wevra._core"]

    def reimport(times):
        gc.collect()
        before = gettotalrefcount()
        for _ in range(times):
            del sys.modules["wevra._core"]
            try:
                importlib.import_module("wevra._core")
            finally:
                sys.modules["wevra._core"] = saved
                wevra._core = saved
        gc.collect()
        return gettotalrefcount() - before

    reimport(10)
    short, long = reimport(50), reimport(250)
    assert long - short < 200, (short, long)


# ---------------------------------------------------------------------------
# Element

def element_methods():
    """(name, family) of every attribute method, the family told by the text
    signature and, for one text parameter, by whether a str is accepted."""
    out = []
    for name, member in vars(Element).items():
        sig = getattr(member, "__text_signature__", None)
        if not sig or name in ("__html__", "_repr_html_"):
            continue
        if sig == "($self, *classes)":
            family = "cls"
        elif "=True" in sig:
            family = "flag"
        elif sig.count(",") == 2:
            family = "pair"
        elif name == "style":
            family = "style"
        else:
            try:
                getattr(Div(), name)("x")
                family = "text"
            except TypeError:
                family = "int"
        out.append((name, family))
    return out


def element_cases(name, family):
    m = lambda *a, **k: getattr(Div(), name)(*a, **k)  # noqa: E731
    common = {
        "surplus": fails(TypeError, lambda: m("a", "b", "c")),
        "unexpected": fails(TypeError, lambda: m(nope=1)),
    }
    if family == "cls":
        return {
            "ok": ok(lambda: m("a", "", StrSub("b"))),
            "none": ok(lambda: m()),
            "wrong": fails(TypeError, lambda: m("a", 1)),
            "surrogate": fails(UnicodeEncodeError, lambda: m("a", SURROGATE)),
            "unexpected": fails(TypeError, lambda: m(classes="a")),
        }
    if family == "flag":
        return common | {
            "ok": ok(lambda: m()),
            "false": ok(lambda: m(False)),
            "keyword": ok(lambda: m(value=True)),
            "numpy_like": ok(lambda: m(NP_TRUE)),
            "numpy_like_false": ok(lambda: m(NP_FALSE)),
            "int": fails(TypeError, lambda: m(1)),
            "none": fails(TypeError, lambda: m(None)),
            "no_bool": fails(TypeError, lambda: m(NP_NO_BOOL)),
            "bool_raises": fails(ZeroDivisionError, lambda: m(NP_RAISES)),
            "doubled": fails(TypeError, lambda: m(True, value=True)),
        }
    if family == "pair":
        return common | {
            "ok": ok(lambda: m("n", "v")),
            "first_wrong": fails(TypeError, lambda: m(1, "v")),
            "second_wrong": fails(TypeError, lambda: m("n", None)),
            "surrogate": fails(UnicodeEncodeError, lambda: m("n", SURROGATE)),
            "missing": fails(TypeError, lambda: m("n")),
        }
    if family == "int":
        return common | {
            "ok": ok(lambda: m(-5)),
            "bool": ok(lambda: m(True)),
            "index": ok(lambda: m(Index(7))),
            "str": fails(TypeError, lambda: m("3")),
            "float": fails(TypeError, lambda: m(3.0)),
            "int32_overflow": fails(OverflowError, lambda: m(2**31)),
            "int64_overflow": fails(OverflowError, lambda: m(2**63)),
            "index_raises": fails(ZeroDivisionError, lambda: m(IndexRaises(ZeroDivisionError()))),
            "index_type_error": fails(TypeError, lambda: m(IndexRaises(TypeError("t")))),
            "index_chained": fails(TypeError, lambda: m(IndexChained())),
            "index_not_int": fails(TypeError, lambda: m(IndexNotInt())),
            "index_huge": fails(OverflowError, lambda: m(Index(2**40))),
            "missing": fails(TypeError, lambda: m()),
        }
    base = common | {
        "ok": ok(lambda: m("v<&>\"'")),
        "subclass": ok(lambda: m(StrSub("s"))),
        "keyword": ok(lambda: m(**{_param(name): "k"})),
        "missing": fails(TypeError, lambda: m()),
        "doubled": fails(TypeError, lambda: m("a", **{_param(name): "b"})),
    }
    if family == "style":
        return base | {
            "inline": ok(lambda: m(InlineStyle().prop("a", "b").prop("c", "d"))),
            "none": fails(TypeError, lambda: m(None)),
            "rule": fails(TypeError, lambda: m(RULE)),
            "surrogate": fails(TypeError, lambda: m(SURROGATE)),
        }
    return base | {
        "none": fails(TypeError, lambda: m(None)),
        "int": fails(TypeError, lambda: m(5)),
        "surrogate": fails(UnicodeEncodeError, lambda: m(SURROGATE)),
    }


def _param(method):
    sig = getattr(Element, method).__text_signature__
    return sig.split(", ")[1].rstrip(")")


def test_element_attribute_methods():
    methods = element_methods()
    assert {family for _, family in methods} == {"cls", "flag", "pair", "int", "text", "style"}
    cases = []
    for name, family in methods:
        cases += [(f"{name}:{path}", call) for path, call in element_cases(name, family).items()]
    assert_no_leaks(cases)


def test_element_html():
    e = Div(*CHILDREN[:-1]).id("x").hidden()
    assert_no_leaks(cases_of(
        html=ok(lambda: e.__html__()),
        repr_html=ok(lambda: e._repr_html_()),
        surplus=fails(TypeError, lambda: e.__html__(1)),
    ))


# ---------------------------------------------------------------------------
# Busy objects: Python code run while an object is held for writing

def busy_element_cases():
    def inside(action, swallow=True):
        def call():
            e = Div("a")
            probe = Reenter(lambda: action(e), swallow)
            e.tabindex(probe)
        return call

    def inside_flag(action, swallow=True):
        def call():
            e = Div("a")
            e.hidden(reentrant_bool(Reenter(lambda: action(e), swallow)))
        return call

    actions = {
        "setter": lambda e: e.id("x"),
        "setter_wrong_type": lambda e: e.id(5),
        "cls": lambda e: e.cls("x"),
        "html": lambda e: e.__html__(),
        "render": lambda e: render(e),
        "as_child": lambda e: Div(e),
        "in_fragment": lambda e: Fragment(["x", e]),
        "nested_index": lambda e: e.tabindex(Index(2)),
        "other_element": lambda e: Div(Span("y").id("z")),
    }
    cases = []
    for name, action in actions.items():
        cases.append((f"index:{name}", ok(inside(action))))
        cases.append((f"flag:{name}", ok(inside_flag(action))))
    cases.append(("index:raises_out", fails(RuntimeError, inside(lambda e: e.id("x"), False))))
    cases.append(("flag:raises_out", fails(RuntimeError, inside_flag(lambda e: e.__html__(), False))))
    cases.append(("index:child_out", fails(TypeError, inside(lambda e: Div(e), False))))
    return cases


def test_busy_element():
    assert_no_leaks(busy_element_cases())


def test_busy_script():
    def inside(action, swallow=True):
        def call():
            s = Script(HANDLER)
            s.defer(reentrant_bool(Reenter(lambda: action(s), swallow)))
        return call

    assert_no_leaks(cases_of(
        setter=ok(inside(lambda s: s.src("x"))),
        html=ok(inside(lambda s: s.__html__())),
        render=ok(inside(lambda s: render(s))),
        as_child=ok(inside(lambda s: Div(s))),
        raises_out=fails(RuntimeError, inside(lambda s: s.async_(), False)),
        render_out=fails(TypeError, inside(lambda s: render(s), False)),
    ))


# ---------------------------------------------------------------------------
# Fragment and Raw

def test_fragment_and_raw(silenced_unraisable):
    f = Fragment(*CHILDREN)
    r = Raw("<b>&</b>")
    assert_no_leaks(cases_of(
        fragment=ok(lambda: Fragment(*CHILDREN)),
        empty=ok(lambda: Fragment()),
        fragment_html=ok(lambda: f.__html__()),
        fragment_repr=ok(lambda: f._repr_html_()),
        fragment_keyword=fails(TypeError, lambda: Fragment(x=1)),
        fragment_bad_child=fails(TypeError, lambda: Fragment("a", {})),
        fragment_failing_str=ok(lambda: Fragment(BadStr("x"))),
        raw=ok(lambda: Raw("<i>")),
        raw_keyword=ok(lambda: Raw(text=StrSub("<i>"))),
        raw_long=ok(lambda: Raw(LONG_TEXT)),
        raw_html=ok(lambda: r.__html__()),
        raw_repr=ok(lambda: r._repr_html_()),
        raw_missing=fails(TypeError, lambda: Raw()),
        raw_wrong=fails(TypeError, lambda: Raw(5)),
        raw_surrogate=fails(UnicodeEncodeError, lambda: Raw(SURROGATE)),
        raw_unexpected=fails(TypeError, lambda: Raw("a", b=1)),
    ))


# ---------------------------------------------------------------------------
# CSS

def builder_setter_cases(cls, make):
    """prop and every property setter the class has."""
    cases = [
        (f"{cls.__name__}.prop", ok(lambda: make().prop("color", "red").prop("color", "blue"))),
        (f"{cls.__name__}.prop:keyword", ok(lambda: make().prop(value="v", name="n"))),
        (f"{cls.__name__}.prop:long", ok(lambda: make().prop(LONG_SELECTOR, LONG_TEXT))),
        (f"{cls.__name__}.prop:missing", fails(TypeError, lambda: make().prop("n"))),
        (f"{cls.__name__}.prop:surplus", fails(TypeError, lambda: make().prop("n", "v", "w"))),
        (f"{cls.__name__}.prop:name", fails(TypeError, lambda: make().prop(1, "v"))),
        (f"{cls.__name__}.prop:value", fails(TypeError, lambda: make().prop("n", None))),
        (f"{cls.__name__}.prop:surrogate",
         fails(UnicodeEncodeError, lambda: make().prop("n", SURROGATE))),
        (f"{cls.__name__}.prop:unexpected", fails(TypeError, lambda: make().prop("n", "v", x=1))),
    ]
    setters = [name for name, member in vars(cls).items()
               if getattr(member, "__text_signature__", None) == "($self, v)"]
    # The setters share one body; their error paths are sampled.
    for i, name in enumerate(setters):
        cases.append((f"{cls.__name__}.{name}", ok(lambda n=name: getattr(make(), n)("v"))))
        if i % 50 == 0:
            cases += [
                (f"{cls.__name__}.{name}:wrong", fails(TypeError, lambda n=name: getattr(make(), n)(1))),
                (f"{cls.__name__}.{name}:missing", fails(TypeError, lambda n=name: getattr(make(), n)())),
                (f"{cls.__name__}.{name}:surrogate",
                 fails(UnicodeEncodeError, lambda n=name: getattr(make(), n)(SURROGATE))),
            ]
    return cases


@pytest.mark.parametrize("cls, make", [
    (InlineStyle, InlineStyle), (Rule, lambda: Rule("p")), (Frame, lambda: Frame("50%")),
])
def test_css_builders(cls, make):
    cases = builder_setter_cases(cls, make)
    if cls is InlineStyle:
        cases += cases_of(
            new=ok(lambda: InlineStyle()),
            surplus=fails(TypeError, lambda: InlineStyle("x")),
            unexpected=fails(TypeError, lambda: InlineStyle(x=1)),
        )
    else:
        cases += cases_of(
            new=ok(lambda: cls("sel")),
            keyword=ok(lambda: cls(selector=StrSub("s"))),
            long=ok(lambda: cls(LONG_SELECTOR)),
            missing=fails(TypeError, lambda: cls()),
            wrong=fails(TypeError, lambda: cls(None)),
            surrogate=fails(UnicodeEncodeError, lambda: cls(SURROGATE)),
            surplus=fails(TypeError, lambda: cls("a", "b")),
        )
    assert_no_leaks(cases)


def test_style_sheet_containers():
    assert_no_leaks(cases_of(
        style=ok(lambda: Style(RULE, Media("m", RULE, RULE), Keyframes("k", FRAME), RawCss("x"))),
        style_empty=ok(lambda: Style()),
        style_html=ok(lambda: STYLE.__html__()),
        style_repr=ok(lambda: STYLE._repr_html_()),
        style_as_child=ok(lambda: Div(STYLE)),
        style_bad_item=fails(TypeError, lambda: Style(RULE, FRAME)),
        style_text_item=fails(TypeError, lambda: Style("p {}")),
        style_keyword=fails(TypeError, lambda: Style(x=RULE)),
        style_long=ok(lambda: Style(LONG_RULE, Media(LONG_TEXT, LONG_RULE),
                                    Keyframes(LONG_TEXT, FRAME), RawCss(LONG_TEXT))),
        media=ok(lambda: Media(query="print")),
        media_long=ok(lambda: Media(LONG_TEXT, LONG_RULE)),
        media_bad_item=fails(TypeError, lambda: Media("print", RULE, FRAME)),
        media_query=fails(TypeError, lambda: Media(None, RULE)),
        media_surrogate=fails(UnicodeEncodeError, lambda: Media(SURROGATE)),
        media_missing=fails(TypeError, lambda: Media()),
        keyframes=ok(lambda: Keyframes("k", FRAME, FRAME)),
        keyframes_long=ok(lambda: Keyframes(LONG_TEXT, Frame(LONG_SELECTOR))),
        keyframes_bad_item=fails(TypeError, lambda: Keyframes("k", RULE)),
        keyframes_name=fails(TypeError, lambda: Keyframes(1)),
        raw_css=ok(lambda: RawCss(text="a{}")),
        raw_css_long=ok(lambda: RawCss(LONG_TEXT)),
        raw_css_wrong=fails(TypeError, lambda: RawCss(b"a")),
        raw_css_missing=fails(TypeError, lambda: RawCss()),
    ))


# ---------------------------------------------------------------------------
# Scripts

def test_script_classes():
    s = SCRIPT
    cases = cases_of(
        script=ok(lambda: Script(HANDLER, RawJs("x"), HANDLER)),
        script_empty=ok(lambda: Script()),
        script_long=ok(lambda: Script(LONG_HANDLER, RawJs(LONG_TEXT))),
        script_html=ok(lambda: s.__html__()),
        script_repr=ok(lambda: s._repr_html_()),
        script_bad_item=fails(TypeError, lambda: Script(HANDLER, "x")),
        script_keyword=fails(TypeError, lambda: Script(x=HANDLER)),
        raw_js=ok(lambda: RawJs(text="x")),
        raw_js_long=ok(lambda: RawJs(LONG_TEXT)),
        raw_js_wrong=fails(TypeError, lambda: RawJs(None)),
        raw_js_surrogate=fails(UnicodeEncodeError, lambda: RawJs(SURROGATE)),
    )
    for name in ("src", "type", "crossorigin", "integrity"):
        cases += [
            (f"{name}", ok(lambda n=name: getattr(Script(), n)("v").__html__())),
            (f"{name}:wrong", fails(TypeError, lambda n=name: getattr(Script(), n)(1))),
            (f"{name}:surrogate",
             fails(UnicodeEncodeError, lambda n=name: getattr(Script(), n)(SURROGATE))),
            (f"{name}:missing", fails(TypeError, lambda n=name: getattr(Script(), n)())),
            (f"{name}:unexpected", fails(TypeError, lambda n=name: getattr(Script(), n)(x=1))),
        ]
    for name in ("defer", "async_"):
        cases += [
            (f"{name}", ok(lambda n=name: getattr(Script(), n)())),
            (f"{name}:numpy_like", ok(lambda n=name: getattr(Script(), n)(NP_FALSE))),
            (f"{name}:int", fails(TypeError, lambda n=name: getattr(Script(), n)(1))),
            (f"{name}:no_bool", fails(TypeError, lambda n=name: getattr(Script(), n)(NP_NO_BOOL))),
            (f"{name}:raises", fails(ZeroDivisionError, lambda n=name: getattr(Script(), n)(NP_RAISES))),
            (f"{name}:surplus", fails(TypeError, lambda n=name: getattr(Script(), n)(True, True))),
        ]
    # The class's dict holds staticmethod wrappers, which have no signature:
    # the functions themselves are read through the class.
    on_methods = [name for name, member in vars(On).items() if isinstance(member, staticmethod)]
    assert {"document_ready", "click", "event"} <= set(on_methods)
    for name in on_methods:
        method = getattr(On, name)
        nparams = method.__text_signature__.count(",") + 1
        cases += [
            (f"On.{name}", ok(lambda m=method, n=nparams: m(*["x'<"] * n))),
            (f"On.{name}:long", ok(lambda m=method, n=nparams: m(*[LONG_SELECTOR] * n))),
            (f"On.{name}:wrong_last",
             fails(TypeError, lambda m=method, n=nparams: m(*["x"] * (n - 1), 5))),
            (f"On.{name}:surrogate",
             fails(UnicodeEncodeError, lambda m=method, n=nparams: m(*[SURROGATE] * n))),
            (f"On.{name}:missing", fails(TypeError, lambda m=method: m())),
            (f"On.{name}:surplus", fails(TypeError, lambda m=method, n=nparams: m(*["x"] * (n + 1)))),
        ]
    assert_no_leaks(cases)


# ---------------------------------------------------------------------------
# Re-entry and depth scenarios (tests/test_reentry.py)

def test_reentry_scenarios():
    from test_reentry import SCENARIOS

    assert_no_leaks(list(SCENARIOS.items()))
