"""Element.style given an InlineStyle: a snapshot of its properties."""

import pytest

from wevra._core import Div, InlineStyle, Rule


def test_empty_inline_style_gives_empty_text():
    assert Div().style(InlineStyle()).__html__() == '<div style=""></div>'


def test_properties_joined_in_order_and_escaped_when_rendered():
    s = InlineStyle()
    s.prop("color", "red")
    s.prop("margin", "0")
    s.prop("color", "blue")  # replaced in place
    s.prop("content", '"<x>"')
    e = Div().style(s)
    assert e.__html__() == (
        '<div style="color: blue; margin: 0; content: &quot;&lt;x&gt;&quot;"></div>'
    )


def test_snapshot_and_replace_in_place():
    s = InlineStyle()
    s.prop("color", "red")
    e = Div().style("a: b").id("i").style(s)
    s.prop("margin", "0")
    assert e.__html__() == '<div style="color: red" id="i"></div>'
    # The InlineStyle itself is unchanged by being read, and can be used again.
    assert Div().style(s).__html__() == '<div style="color: red; margin: 0"></div>'
    assert e.style(InlineStyle()).__html__() == '<div style="" id="i"></div>'


@pytest.mark.parametrize("value", [Rule("p"), InlineStyle, [InlineStyle()]])
def test_other_builders_are_rejected(value):
    e = Div().style("keep")
    with pytest.raises(TypeError) as info:
        e.style(value)
    assert str(info.value) == "style() expects a str or InlineStyle"
    assert info.value.__context__ is None
    assert e.__html__() == '<div style="keep"></div>'
