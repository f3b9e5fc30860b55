"""The attribute methods of Element: table, conversions, check order, map rules."""

import types

import numpy as np
import pytest

from helpers import Index, IndexRaises, OtherInt, OtherStr, Reenter, numpy_bool_like, reentrant_bool
from wevra._core import Div, Element, Input, Td, Tr, render

# The methods in the order of Element's method table.  Families other than
# text are listed apart; attribute names follow from the method name.
ORDER = """
id cls style title hidden tabindex role draggable contenteditable data aria attr
href target rel download src alt width height loading type name value placeholder
required disabled autofocus checked min max pattern action method enctype html_for
rows cols multiple selected colspan rowspan scope content charset http_equiv media
hx_get hx_post hx_put hx_patch hx_delete hx_target hx_swap hx_trigger hx_confirm
hx_boost hx_push_url hx_select hx_select_oob hx_swap_oob hx_vals hx_include
hx_indicator hx_disable hx_encoding hx_ext hx_headers hx_on
""".split()
FLAG = set("hidden download required disabled autofocus checked multiple selected hx_disable".split())
TRUE_FALSE = {"draggable", "contenteditable", "hx_boost"}
INT32 = {"tabindex", "rows", "cols", "colspan", "rowspan"}
URL = {"hx_get", "hx_post", "hx_put", "hx_patch", "hx_delete"}
PAIRS = {"data": ("name", "value"), "aria": ("name", "value"), "attr": ("name", "value"),
         "hx_on": ("event", "js")}
TEXT = [m for m in ORDER if m not in FLAG | TRUE_FALSE | INT32 | PAIRS.keys() | {"cls", "style"}]


def attribute_name(method):
    if method == "html_for":
        return "for"
    if method.startswith("hx_") or method == "http_equiv":
        return method.replace("_", "-")
    return method


def params(method):
    if method == "cls":
        return ["*classes"]
    if method in PAIRS:
        return list(PAIRS[method])
    if method in FLAG | TRUE_FALSE:
        return ["value=True"]
    return ["url" if method in URL else "value"]


def call_and_expected(method):
    """A call of `method` (args, kwargs) and the start tag it gives a <div>."""
    name = attribute_name(method)
    if method in FLAG:
        return (True,), {"value": True}, f"<div {name}>"
    if method in TRUE_FALSE:
        return (False,), {"value": False}, f'<div {name}="false">'
    if method in INT32:
        return (-7,), {"value": -7}, f'<div {name}="-7">'
    if method in PAIRS:
        first, second = PAIRS[method]
        written = {"data": "data-k", "aria": "aria-k", "hx_on": "hx-on::k", "attr": "k"}[method]
        return ("k", "v&"), {first: "k", second: "v&"}, f'<div {written}="v&amp;">'
    if method == "cls":
        return ("a", "b"), None, '<div class="a b">'
    return ("x<y",), {params(method)[0]: "x<y"}, f'<div {name}="x&lt;y">'


def test_method_table_order():
    methods = [k for k, v in Element.__dict__.items() if isinstance(v, types.MethodDescriptorType)]
    assert methods == ["__html__", "_repr_html_", *ORDER]
    assert len(TEXT) == 46


@pytest.mark.parametrize("method", ORDER)
def test_each_method(method):
    descriptor = getattr(Element, method)
    assert descriptor.__text_signature__ == f"($self, {', '.join(params(method))})"
    assert descriptor.__doc__ is None
    args, kwargs, start = call_and_expected(method)
    e = Div()
    assert getattr(e, method)(*args) is e
    assert e.__html__() == start + "</div>"
    if kwargs is not None:
        e = Div()
        assert getattr(e, method)(**kwargs) is e
        assert render(e) == start + "</div>"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.id(), "Element.id() missing 1 required positional argument: 'value'"),
        (lambda e: e.hx_get(), "Element.hx_get() missing 1 required positional argument: 'url'"),
        (lambda e: e.data(), "Element.data() missing 2 required positional arguments: 'name' and 'value'"),
        (lambda e: e.hx_on(js="x"), "Element.hx_on() missing 1 required positional argument: 'event'"),
        (lambda e: e.id("a", "b"), "Element.id() takes 1 positional arguments but 2 were given"),
        (lambda e: e.hidden(True, False),
         "Element.hidden() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda e: e.attr("a", "b", "c"), "Element.attr() takes 2 positional arguments but 3 were given"),
        (lambda e: e.hx_get(value="x"), "Element.hx_get() got an unexpected keyword argument 'value'"),
        (lambda e: e.id("a", value="b"), "Element.id() got multiple values for argument 'value'"),
        (lambda e: e.cls(classes="a"), "Element.cls() got an unexpected keyword argument 'classes'"),
        (lambda e: e.cls("a", x=1), "Element.cls() got an unexpected keyword argument 'x'"),
        (lambda e: e.style(), "Element.style() missing 1 required positional argument: 'value'"),
    ],
)
def test_argument_binding_errors(call, message):
    e = Div().id("keep")
    with pytest.raises(TypeError) as info:
        call(e)
    assert str(info.value) == message
    assert e.__html__() == '<div id="keep"></div>'


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.id(5), TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
        (lambda e: e.title(None), TypeError, "argument 'value': 'None' is not an instance of 'str'"),
        (lambda e: e.hx_get(b"/x"), TypeError, "argument 'url': 'bytes' object is not an instance of 'str'"),
        (lambda e: e.id("\ud800"), UnicodeEncodeError, None),
        (lambda e: e.hidden(0), TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
        (lambda e: e.hidden(1), TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
        (lambda e: e.checked(None), TypeError, "argument 'value': 'None' is not an instance of 'bool'"),
        (lambda e: e.hx_disable("yes"), TypeError,
         "argument 'value': 'str' object is not an instance of 'bool'"),
        (lambda e: e.draggable(1), TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
        (lambda e: e.hidden(np.int64(1)), TypeError,
         "argument 'value': 'int64' object is not an instance of 'bool'"),
        (lambda e: e.tabindex("3"), TypeError,
         "argument 'value': 'str' object cannot be interpreted as an integer"),
        (lambda e: e.rows(3.0), TypeError,
         "argument 'value': 'float' object cannot be interpreted as an integer"),
        (lambda e: e.tabindex(2**31), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.colspan(-(2**31) - 1), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.tabindex(Index(2**31)), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.tabindex(2**63), OverflowError, "Python int too large to convert to C long"),
        (lambda e: e.tabindex(-(2**63) - 1), OverflowError, "Python int too large to convert to C long"),
        (lambda e: e.data(1, 2), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
        (lambda e: e.aria("x", 2), TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
        (lambda e: e.hx_on("click", None), TypeError, "argument 'js': 'None' is not an instance of 'str'"),
        (lambda e: e.attr(None, None), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
        (lambda e: e.cls("a", 1), TypeError, "argument 'classes': 'int' object is not an instance of 'str'"),
        (lambda e: e.cls("a", "\ud800"), UnicodeEncodeError, None),
        (lambda e: e.style(5), TypeError, "style() expects a str or InlineStyle"),
        (lambda e: e.style(None), TypeError, "style() expects a str or InlineStyle"),
        (lambda e: e.style(b"a: b"), TypeError, "style() expects a str or InlineStyle"),
        (lambda e: e.style("\ud800"), TypeError, "style() expects a str or InlineStyle"),
    ],
)
def test_conversion_errors_leave_element_unchanged(call, error, message):
    e = Div().id("keep").cls("c")
    with pytest.raises(error) as info:
        call(e)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        # Reworded or raised afresh: neither a cause nor a visible context.
        assert info.value.__cause__ is None
        assert info.value.__suppress_context__ or info.value.__context__ is None
    assert e.__html__() == '<div id="keep" class="c"></div>'


@pytest.mark.parametrize(
    "value, text",
    [(-1, "-1"), (0, "0"), (True, "1"), (False, "0"), (2147483647, "2147483647"),
     (-2147483648, "-2147483648"), (Index(42), "42"), (np.int32(5), "5"), (type("I", (int,), {})(9), "9"),
     (OtherInt(7), "7")],  # the number it holds, whatever its str()
)
def test_int32_values(value, text):
    assert Div().tabindex(value).__html__() == f'<div tabindex="{text}"></div>'


# Both sides of every power of ten in the range, of either sign, and of
# 2**30, where an int stops being one digit of the interpreter's.
INT32_EDGES = [0, *(n for k in range(1, 10) for n in (10**k - 1, 10**k, 1 - 10**k, -10**k)),
               2**30 - 1, 2**30, 1 - 2**30, -2**30]


@pytest.mark.parametrize("n", INT32_EDGES, ids=str)
def test_int32_values_of_every_length(n):
    # On the element rendered and on a child, whose length its parent holds.
    row = Tr(Td().colspan(n)).rowspan(n)
    assert render(row) == f'<tr rowspan="{n}"><td colspan="{n}"></td></tr>'


def test_index_errors_pass_unchanged():
    e = Div()
    with pytest.raises(ValueError, match="^nope$"):
        e.rowspan(IndexRaises(ValueError("nope")))
    with pytest.raises(TypeError, match="^argument 'value': 'object' object cannot be interpreted"):
        e.rowspan(object())
    assert e.__html__() == "<div></div>"


@pytest.mark.parametrize(
    "method, value, start",
    [
        ("hidden", np.True_, "<div hidden>"),
        ("hidden", np.False_, "<div>"),
        ("required", np.bool_(True), "<div required>"),
        ("draggable", np.False_, '<div draggable="false">'),
        ("hx_boost", np.True_, '<div hx-boost="true">'),
    ],
)
def test_numpy_booleans(method, value, start):
    assert getattr(Div(), method)(value).__html__() == start + "</div>"


def test_numpy_like_boolean_conversion():
    e = Div()
    assert e.multiple(numpy_bool_like(lambda self: False)()).__html__() == "<div></div>"
    with pytest.raises(TypeError) as info:
        e.hidden(numpy_bool_like(None)())
    assert str(info.value) == (
        "argument 'value': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"
    )

    def fails(self):
        raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        e.hidden(numpy_bool_like(fails)())
    assert e.__html__() == "<div></div>"


@pytest.mark.parametrize(
    "action, error, message",
    [
        (lambda e: e.id(5), RuntimeError, "Already borrowed"),  # busy comes before the wrong type
        (lambda e: e.cls("x"), RuntimeError, "Already borrowed"),
        (lambda e: e.style(None), RuntimeError, "Already borrowed"),
        (lambda e: e.tabindex(1), RuntimeError, "Already borrowed"),
        (lambda e: e.id(), TypeError, "Element.id() missing 1 required positional argument: 'value'"),
        (lambda e: e.__html__(), RuntimeError, "Already mutably borrowed"),
    ],
)
def test_reentry_while_converting(action, error, message):
    e = Div().id("a")
    probe = Reenter(lambda: action(e))
    assert e.tabindex(probe) is e
    assert type(probe.raised) is error and str(probe.raised) == message
    # The probe's own value was stored; the re-entrant call changed nothing.
    assert e.__html__() == '<div id="a" tabindex="1"></div>'


def test_reentry_through_numpy_boolean():
    e = Div()
    probe = Reenter(lambda: e.hidden())
    e.hidden(reentrant_bool(probe))
    assert type(probe.raised) is RuntimeError and str(probe.raised) == "Already borrowed"
    assert e.__html__() == "<div hidden></div>"


def test_failure_in_index_releases_the_element():
    e = Div()
    with pytest.raises(RuntimeError, match="stop"):
        e.cols(IndexRaises(RuntimeError("stop")))
    assert e.id("ok").__html__() == '<div id="ok"></div>'


@pytest.mark.parametrize(
    "build, html",
    [
        (lambda: Div().id("a").title("t").id("b"), '<div id="b" title="t"></div>'),
        (lambda: Input().hidden(False), "<input>"),
        (lambda: Input().hidden(False).id("x").hidden(), '<input hidden id="x">'),
        (lambda: Div().attr("hidden", "x").id("i").hidden(False), '<div id="i"></div>'),
        (lambda: Div().attr("hidden", "x").id("i").hidden(False).attr("hidden", "y"),
         '<div hidden="y" id="i"></div>'),
        (lambda: Div().attr("ID", "x").id("y"), '<div ID="x" id="y"></div>'),
        (lambda: Div().data("", "v").data("userId", "1"), '<div data-="v" data-userId="1"></div>'),
        (lambda: Div().attr("", "e").attr("a b", '"q"'), '<div ="e" a b="&quot;q&quot;"></div>'),
        (lambda: Div().hx_on("click", "go('x')").aria("label", ""),
         '<div hx-on::click="go(\'x\')" aria-label=""></div>'),
        (lambda: Div().contenteditable().draggable(False).contenteditable(False),
         '<div contenteditable="false" draggable="false"></div>'),
        (lambda: Div().style("a: b").id("i").style(""), '<div style="" id="i"></div>'),
        (lambda: Div().id(OtherStr("s")).href(OtherStr("h")), '<div id="s" href="h"></div>'),
        (lambda: Div().attr("data-k", "1").data("k", "2"), '<div data-k="2"></div>'),
    ],
)
def test_attribute_map_rules(build, html):
    assert build().__html__() == html


@pytest.mark.parametrize(
    "build, html",
    [
        (lambda e: e.cls("a").cls("b"), '<div class="a b"></div>'),
        (lambda e: e.cls("a", "b"), '<div class="a b"></div>'),
        (lambda e: e.cls("a").cls("a"), '<div class="a a"></div>'),
        (lambda e: e.cls("a b ", "c"), '<div class="a b  c"></div>'),
        (lambda e: e.cls("", "a", "", "b", ""), '<div class="a b"></div>'),
        (lambda e: e.cls(""), "<div></div>"),
        (lambda e: e.cls(), "<div></div>"),
        (lambda e: e.cls(OtherStr("s")), '<div class="s"></div>'),
        (lambda e: e.attr("class", "x").cls("y", "z"), '<div class="x y z"></div>'),
        (lambda e: e.attr("class", "").cls("y"), '<div class=" y"></div>'),
        (lambda e: e.attr("class", "x").cls(""), '<div class="x"></div>'),
        (lambda e: e.id("i").cls("a").title("t").cls("b"), '<div id="i" class="a b" title="t"></div>'),
        (lambda e: e.cls("a").attr("class", "r").cls("b"), '<div class="r b"></div>'),
        (lambda e: e.cls("<&>"), '<div class="&lt;&amp;&gt;"></div>'),
    ],
)
def test_cls_accumulation(build, html):
    e = Div()
    assert build(e) is e
    assert e.__html__() == html


def test_changes_after_copy_do_not_reach_the_copy():
    child = Div().id("a")
    parent = Div(child, child)
    child.id("b").cls("c")
    assert parent.__html__() == '<div><div id="a"></div><div id="a"></div></div>'
