"""Child conversion: what each kind of value becomes, in which order it is tested."""

import decimal
import enum

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import BadInt, BadStr, LookupFails, NotCallable, OtherInt, OtherStr, Renders
from wevra import Br, Custom, Div, Element, Fragment, Raw, Span, render


def test_values_become_text_children_in_order():
    assert render(Div(None, "a", 1, 2.5, True, ["b", None, ["c"]])) == "<div>a12.5Truebc</div>"
    assert render(Div(False, -0.0, float("inf"), 10**30)) == (
        "<div>False-0.0inf1000000000000000000000000000000</div>")


@pytest.mark.parametrize("value, name", [
    ((1, 2), "tuple"), (b"x", "bytes"), ({}, "dict"), (decimal.Decimal(1), "Decimal"),
    (3j, "complex"), (object(), "object"), (Div, "builtin_function_or_method"),
])
def test_rejected_values_name_their_type(value, name):
    with pytest.raises(TypeError, match=rf"^Cannot use {name} as a child element$"):
        Div("ok", value)


def test_child_element_is_a_copy():
    e = Span("x")
    d = Div(e, e)
    e.cls("y")
    assert render(d) == "<div><span>x</span><span>x</span></div>"
    assert render(e) == '<span class="y">x</span>'


def test_copies_stay_independent_through_several_levels():
    inner = Span("x")
    outer = Div(inner)
    page = Div(outer, outer)
    outer.id("o")
    inner.id("i")
    assert render(page) == "<div><div><span>x</span></div><div><span>x</span></div></div>"
    assert render(Div(outer)) == '<div><div id="o"><span>x</span></div></div>'


def test_str_subclass_uses_its_str():
    assert render(Div(OtherStr("a"))) == "<div>X</div>"


def test_failing_str_goes_to_unraisable_hook(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u))
    assert render(Div(BadStr("a"))) == "<div>&lt;unprintable BadStr object&gt;</div>"
    assert len(seen) == 1 and isinstance(seen[0].exc_value, ValueError)


@pytest.mark.parametrize("value, error", [(BadInt(1), KeyError), (10**4300, ValueError)],
                         ids=["failing __str__", "past the digits str() writes"])
def test_failing_str_of_a_number_is_raised(value, error):
    with pytest.raises(error):
        Div(value)


@pytest.mark.parametrize("result, child_html", [
    ("<b>", "&lt;b&gt;"),
    ([Span("a"), "b", None], "<span>a</span>b"),
    (None, ""),
    (Renders(Renders("deep")), "deep"),
    (Raw("<i>"), "<i>"),
])
def test_rendering_protocol_as_child(result, child_html):
    assert render(Div(Renders(result))) == f"<div>{child_html}</div>"


def test_protocol_lookup_errors_other_than_attribute_error_propagate():
    with pytest.raises(KeyError):
        Div(LookupFails())
    with pytest.raises(KeyError):
        render(LookupFails())


def test_protocol_call_errors_propagate():
    with pytest.raises(TypeError, match="not callable"):
        Div(NotCallable())


def test_list_growing_during_conversion_visits_only_original_items():
    items = []

    class Grow:
        def __wevra_render__(self):
            items.append("late")
            return "g"

    items.extend([Grow(), "a"])
    assert render(Div(items)) == "<div>ga</div>"
    assert len(items) == 3


def test_list_shrinking_during_conversion_stops_early():
    items = []

    class Shrink:
        def __wevra_render__(self):
            items.clear()
            return "s"

    items.extend([Shrink(), "a", "b"])
    assert render(Div(items)) == "<div>s</div>"


def test_fragments_flatten():
    assert render(Div(Fragment(Fragment("a"), "b"), Fragment())) == "<div>ab</div>"
    assert render(Fragment("a", Span("b"))) == "a<span>b</span>"
    assert Fragment().__html__() == "" and render(Fragment()) == ""


def test_fragment_child_is_unaffected_by_later_changes():
    inner = Span("x")
    frag = Fragment(inner)
    inner.id("late")
    assert render(Div(frag)) == "<div><span>x</span></div>"


def test_raw_is_written_verbatim():
    r = Raw(text="<i>")
    assert r.__html__() == "<i>" and r._repr_html_() == "<i>"
    assert render(Div(Raw("</div>"))) == "<div></div></div>"


@pytest.mark.parametrize("value", ["Raw", "str", "None"])
def test_render_rejects_non_documents(value):
    obj = {"Raw": Raw("x"), "str": "x", "None": None}[value]
    with pytest.raises(TypeError, match=rf"^Cannot render {value if value != 'None' else 'NoneType'}$"):
        render(obj)


def test_render_protocol_result_must_be_a_document():
    assert render(Renders(Div("a"))) == "<div>a</div>"
    with pytest.raises(TypeError, match="^Cannot render str$"):
        render(Renders("<b>"))


def test_text_edge_characters_round_trip():
    text = "a\x00b\U0001F600c"
    assert render(Div(text)) == f"<div>{text}</div>"
    assert render(Custom("x\x00y")) == "<x\x00y></x\x00y>"
    assert render(Div("\ud800")) == "<div>\ufffd\ufffd\ufffd</div>"
    assert render(Div("a&\U0001F600<")) == "<div>a&amp;\U0001F600&lt;</div>"


def test_lone_surrogate_in_tag_or_raw_is_refused():
    with pytest.raises(UnicodeEncodeError):
        Custom("\udc80")
    with pytest.raises(UnicodeEncodeError):
        Raw("\udc80")


def test_void_elements_keep_but_never_write_children():
    assert render(Br("x")) == "<br>"
    assert render(Custom("br")) == "<br></br>"


@pytest.mark.parametrize("tag", ["my-widget", "My Widget", ""])
def test_custom_tags_are_written_unchanged(tag):
    assert render(Custom(tag, "x")) == f"<{tag}>x</{tag}>"


def test_custom_reports_the_tag_before_children():
    with pytest.raises(TypeError, match="^argument 'tag': 'int' object is not an instance of 'str'$"):
        Custom(5, object())
    assert render(Custom(OtherStr("t"))) == "<t></t>"
    assert render(Custom(tag="my-widget")) == "<my-widget></my-widget>"


def test_each_call_makes_a_new_element():
    assert Div("a") is not Div("a")
    assert isinstance(Div(), Element)


FLOATS = [0.0, -0.0, 0.1, 1.5, 100.0, 1e15, 1e16, 9999999999999998.0, 2.0**60, 1e22, 0.0001,
          1e-05, 1e-07, -1.25e-10, 5e-324, 1.7976931348623157e308, float("inf"), -float("inf"),
          float("nan"),
          # Exponents of two digits and of three; texts of 15 and 16 bytes.
          1e99, 1e100, 1e-100, 0.1234567890123, 0.12345678901234]


@pytest.mark.parametrize("x", FLOATS, ids=repr)
def test_floats_are_written_as_str_writes_them(x):
    assert render(Div(x, [x])) == f"<div>{x}{x}</div>"


@given(st.floats())
def test_any_float_is_written_as_str_writes_it(x):
    assert render(Div(x)) == f"<div>{x}</div>"


# Integers on both sides of every power of ten up to 20 digits, of either
# sign (so texts of 15 and 16 bytes, kept inline and not, with a sign and
# without); on both sides of 2**30, where an int stops being one digit of
# the interpreter's; and at the ends of 64 bits, past which str() writes them.
INTS = [0, *(n for k in range(1, 21) for n in (10**k - 1, 10**k))]
INTS += [-n for n in INTS[1:]]
INTS += [2**30 - 1, 2**30, 1 - 2**30, -2**30, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64]


@pytest.mark.parametrize("n", INTS, ids=str)
def test_ints_are_written_as_str_writes_them(n):
    # First and last in a document, alone in an element, in a list, from
    # the rendering protocol.
    assert render(Fragment(n, Div(n), [n, Renders(n)])) == f"{n}<div>{n}</div>{n}{n}"


class Level(enum.IntEnum):
    LOW = 5


@pytest.mark.parametrize("value, text", [
    (True, "True"), (False, "False"), (Level.LOW, "5"), (type("I", (int,), {})(-7), "-7"),
    (OtherInt(7), "X"), (OtherInt(2**64), "X"),
])
def test_int_subclasses_are_written_as_their_str(value, text):
    assert render(Fragment(value, Div(value))) == f"{text}<div>{text}</div>"
