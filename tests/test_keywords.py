"""Keyword classes: namespaces of CSS and HTML keyword values as str constants."""

import collections
import keyword
import re

import pytest

import wevra._core as w

SPECIAL_NAMES = {"async", "move", "raise", "self", "static", "super"}
VALUE_RE = re.compile(r"[a-zABGIR0-9\- /]{1,40}")


def attribute_name(value):
    name = value.replace("-", "_").replace(" ", "_").replace("/", "")
    return name + "_" if name in SPECIAL_NAMES else name


def keyword_class_names():
    """The run of keyword class names in __all__, which ends just before render."""
    names = list(w.__all__)
    return names[names.index("AlignContent") : names.index("render")]


def members(cls):
    """The class's own attributes in definition order, without interpreter entries."""
    return [
        (k, v)
        for k, v in cls.__dict__.items()
        if not (k.startswith("__") and k.endswith("__"))
    ]


def split_groups():
    names = keyword_class_names()
    return names[:271], names[271:]


def test_all_holds_css_then_html_classes_in_byte_order():
    names = keyword_class_names()
    assert len(names) == 309
    css, html = split_groups()
    for group, first, last in ((css, "AlignContent", "WritingMode"), (html, "ARel", "VideoPreload")):
        assert group[0] == first and group[-1] == last
        assert group == sorted(group, key=str.encode)
    assert len(set(names)) == 309
    for name in names:
        assert getattr(w, name).__name__ == name
    # CSS classes are CamelCased property names; HTML ones are element + attribute.
    assert all(re.fullmatch(r"(?:[A-Z][a-z]*)+", n) for n in css)
    assert all(re.fullmatch(r"[A-Z][a-z]*(?:[A-Z][a-z]*)+", n) for n in html)


def test_table_figures():
    css, html = split_groups()
    rows = {n: [v for _, v in members(getattr(w, n))] for n in css + html}
    css_values = {v for n in css for v in rows[n]}
    html_values = {v for n in html for v in rows[n]}
    assert sum(len(vs) for vs in rows.values()) == 1860
    assert sum(len(rows[n]) for n in css) == 1240
    assert sum(len(rows[n]) for n in html) == 620
    assert (len(css_values | html_values), len(css_values), len(html_values)) == (692, 538, 168)
    assert len(css_values & html_values) == 14
    in_classes = collections.Counter(v for vs in rows.values() for v in set(vs))
    assert (in_classes["auto"], in_classes["none"]) == (104, 96)
    sizes = [len(vs) for vs in rows.values()]
    assert (min(sizes), max(sizes)) == (2, 64)
    assert max(len(rows[n]) for n in css) == 36
    assert sum(len(rows[n]) == 2 for n in css) == 68
    assert sum(len(rows[n]) == 2 for n in html) == 8
    assert all(len(set(vs)) == len(vs) for vs in rows.values())


def test_every_attribute_follows_the_name_rule_and_byte_order():
    seen = {}
    for cls_name in keyword_class_names():
        items = members(getattr(w, cls_name))
        names = [k for k, _ in items]
        assert names == sorted(names, key=str.encode), cls_name
        assert [v for _, v in items] == sorted((v for _, v in items), key=str.encode), cls_name
        for name, value in items:
            assert type(value) is str
            assert VALUE_RE.fullmatch(value), (cls_name, value)
            assert name == attribute_name(value), (cls_name, name, value)
            assert name.isidentifier() and not keyword.iskeyword(name)
            # One value, one name, across the whole table.
            assert seen.setdefault(name, value) == value


@pytest.mark.parametrize(
    "cls, attr, value",
    [
        ("Display", "inline_block", "inline-block"),
        ("Display", "ruby_text_container", "ruby-text-container"),
        ("AreaShape", "circle_state", "circle state"),
        ("FormEnctype", "textplain", "text/plain"),
        ("FormEnctype", "multipartform_data", "multipart/form-data"),
        ("ButtonEnctype", "applicationx_www_form_urlencoded", "application/x-www-form-urlencoded"),
        ("Continue", "_webkit_legacy", "-webkit-legacy"),
        ("LineClamp", "_webkit_legacy", "-webkit-legacy"),
        ("InputAutocomplete", "section_", "section-"),
        ("InputAutocomplete", "address_level1", "address-level1"),
        ("Position", "static_", "static"),
        ("ImgDecoding", "async_", "async"),
        ("Cursor", "move_", "move"),
        ("InitialLetter", "raise_", "raise"),
        ("PointerTimelineAxis", "self_", "self"),
        ("VerticalAlign", "super_", "super"),
        ("ColorInterpolationFilters", "linearRGB", "linearRGB"),
        ("ColorInterpolationFilters", "sRGB", "sRGB"),
        ("FontVariantEastAsian", "jis04", "jis04"),
        ("All", "revert_layer", "revert-layer"),
        ("InputType", "datetime_local", "datetime-local"),
        ("MetaHttpEquiv", "x_ua_compatible", "x-ua-compatible"),
        ("Clear", "none", "none"),
        ("Overlay", "none", "none"),
    ],
)
def test_attribute_values(cls, attr, value):
    got = getattr(getattr(w, cls), attr)
    assert got == value and type(got) is str


@pytest.mark.parametrize(
    "cls, attr",
    [
        ("Position", "static"),
        ("ImgDecoding", "async"),
        ("Cursor", "move"),
        ("AreaShape", "circle"),
        ("FormEnctype", "text/plain"),
        ("Display", "inherit"),
    ],
)
def test_names_not_present(cls, attr):
    assert not hasattr(getattr(w, cls), attr)


def test_letter_case_is_kept_and_orders_capitals_first():
    assert members(w.OlType) == [("A", "A"), ("I", "I"), ("a", "a"), ("i", "i")]


IMMUTABLETYPE = 1 << 8


def test_class_shape():
    for name in keyword_class_names():
        cls = getattr(w, name)
        assert type(cls) is type
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name
        assert cls.__doc__ is None
        assert not cls.__flags__ & IMMUTABLETYPE
        # Nothing of its own beyond the keyword values.
        assert {k for k in cls.__dict__ if k.startswith("__")} == {"__module__", "__doc__"}
        with pytest.raises(TypeError, match="cannot create"):
            cls()
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (cls,), {})


def test_class_statement_cannot_subclass():
    with pytest.raises(TypeError, match="not an acceptable base type"):

        class Sub(w.Display):
            pass


def test_attributes_can_be_rebound_deleted_and_added():
    # Touches only the last attribute, so restoring it keeps the definition order.
    cls = w.WrapThrough
    before = members(cls)
    assert before[-1] == ("wrap", "wrap")
    try:
        cls.wrap = "x"
        assert cls.wrap == "x"
        del cls.wrap
        assert not hasattr(cls, "wrap")
        cls.extra = "y"
        assert cls.extra == "y"
        del cls.extra
    finally:
        cls.wrap = "wrap"
    assert members(cls) == before
