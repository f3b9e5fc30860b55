"""Named property setters of InlineStyle, Rule and Frame.

Every setter is expanded from one table and differs from the others only in
its method name and the CSS name it writes, so the whole table is checked
for presence, order and CSS names, and the shared call behaviour is checked
on a sample of names from both ends and both halves of the table.
"""

import collections
import pathlib
import re
import types

import pytest

import wevra._core as w
from helpers import OtherStr, Outer

TABLE_FILE = pathlib.Path(__file__).resolve().parents[1] / "tables" / "css_properties.def"

CLASSES = ["InlineStyle", "Rule", "Frame"]

# The first and last rows of the table and of its second half, the one name
# with a trailing underscore, and a name that is a C++ keyword.
SAMPLE = ["accent_color", "float", "continue_", "zoom", "word_space_transform", "alignment_baseline"]


def css_name(method):
    """The CSS name a setter writes: one trailing underscore dropped, the rest hyphens."""
    if method.endswith("_"):
        method = method[:-1]
    return method.replace("_", "-")


def make(kind):
    return {"InlineStyle": w.InlineStyle, "Rule": lambda: w.Rule("p"), "Frame": lambda: w.Frame("from")}[kind]()


def rendered(kind, builder):
    """What the builder's property map turns into once it reaches the output."""
    if kind == "InlineStyle":
        return w.render(w.Div().style(builder))
    if kind == "Rule":
        return w.render(w.Style(builder))
    return w.render(w.Style(w.Keyframes("k", builder)))


def expected(kind, pairs):
    if kind == "InlineStyle":
        return '<div style="%s"></div>' % "; ".join(f"{k}: {v}" for k, v in pairs)
    body = "".join(f"  {k}: {v};\n" for k, v in pairs)
    if kind == "Rule":
        return f"<style>p {{\n{body}}}\n</style>"
    return f"<style>@keyframes k {{\nfrom {{\n{body}}}\n}}\n</style>"


def methods_of(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, types.MethodDescriptorType)]


def setters_of(cls):
    return [k for k, v in vars(cls).items()
            if isinstance(v, types.MethodDescriptorType) and v.__text_signature__ == "($self, v)"]


def table_rows():
    return re.findall(r'^WEVRA_CSS_PROPERTY\("([a-z_]+)"\)$', TABLE_FILE.read_text(), re.M)


# --- the table --------------------------------------------------------------


@pytest.mark.parametrize("kind", CLASSES)
def test_method_table(kind):
    cls = getattr(w, kind)
    setters = setters_of(cls)
    # Every row, in the table's byte order, then prop; nothing else.
    assert setters == table_rows()
    assert setters == sorted(setters, key=str.encode)
    assert methods_of(cls) == setters + ["prop"]
    for name in setters:
        m = getattr(cls, name)
        assert (m.__name__, m.__qualname__, m.__doc__) == (name, f"{kind}.{name}", None)


def first_half(n):
    return len(n) <= 14 or (len(n) == 15 and n <= "float_reference")


@pytest.mark.parametrize(
    "rows, count",
    [
        (lambda n: True, 741),
        (first_half, 371),
        (lambda n: not first_half(n), 370),
        (lambda n: len(n) <= 10, 154),
        (lambda n: len(n) in (11, 12) or (len(n) == 13 and n <= "shape_padding"), 143),
        (lambda n: (len(n) == 13 and n >= "stroke_origin") or len(n) == 14 or (len(n) == 15 and n <= "float_reference"), 74),
        (lambda n: (len(n) == 15 and n >= "footnote_policy") or len(n) in (16, 17) or (len(n) == 18 and n <= "border_right_style"), 124),
        (lambda n: (len(n) == 18 and n > "border_right_style") or len(n) >= 19, 246),
        (lambda n: len(n) <= 12 or (len(n) == 13 and n <= "shape_padding"), 297),
        (lambda n: (len(n) <= 12 or (len(n) == 13 and n <= "shape_padding")) and "-" in css_name(n), 224),
        (lambda n: n.endswith("_"), 1),
    ],
)
def test_table_figures(rows, count):
    assert sum(map(rows, setters_of(w.Rule))) == count


def test_table_lengths():
    lengths = collections.Counter(map(len, setters_of(w.Rule)))
    assert dict(sorted(lengths.items())) == {
        1: 4, 2: 4, 3: 4, 4: 11, 5: 11, 6: 15, 7: 12, 8: 11, 9: 33, 10: 49, 11: 49, 12: 60, 13: 45,
        14: 49, 15: 45, 16: 39, 17: 40, 18: 41, 19: 49, 20: 27, 21: 33, 22: 16, 23: 21, 24: 15,
        25: 21, 26: 13, 27: 7, 28: 3, 29: 3, 30: 2, 31: 1, 32: 2, 33: 3, 35: 1, 37: 1, 39: 1,
    }


@pytest.mark.parametrize(
    "method, css",
    [
        ("continue_", "continue"),
        ("d", "d"),
        ("float", "float"),
        ("z_index", "z-index"),
        ("grid_row_end", "grid-row-end"),
        ("background_position_x", "background-position-x"),
        ("timeline_trigger_activation_range_start", "timeline-trigger-activation-range-start"),
    ],
)
def test_css_names(method, css):
    # Pins the rule that the whole-table test below derives its names by.
    assert css_name(method) == css
    assert w.render(w.Style(getattr(w.Rule("p"), method)("v"))) == f"<style>p {{\n  {css}: v;\n}}\n</style>"


@pytest.mark.parametrize("kind", CLASSES)
def test_every_setter_writes_its_css_name(kind):
    # Called in reverse table order: entries follow the calls, not the table.
    names = list(reversed(setters_of(getattr(w, kind))))
    b = make(kind)
    for i, name in enumerate(names):
        assert getattr(b, name)(f"v{i}") is b
    assert rendered(kind, b) == expected(kind, [(css_name(n), f"v{i}") for i, n in enumerate(names)])


# --- call behaviour on a sample ---------------------------------------------

pair = pytest.mark.parametrize("kind, name", [(k, n) for k in CLASSES for n in SAMPLE])


@pair
@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda m: m(), TypeError, "{c}.{n}() missing 1 required positional argument: 'v'"),
        (lambda m: m(**{}), TypeError, "{c}.{n}() missing 1 required positional argument: 'v'"),
        (lambda m: m("a", "b"), TypeError, "{c}.{n}() takes 1 positional arguments but 2 were given"),
        (lambda m: m("a", "b", "c"), TypeError, "{c}.{n}() takes 1 positional arguments but 3 were given"),
        (lambda m: m(value="a"), TypeError, "{c}.{n}() got an unexpected keyword argument 'value'"),
        (lambda m: m(V="a"), TypeError, "{c}.{n}() got an unexpected keyword argument 'V'"),
        (lambda m: m(**{"\ud800x": "a"}), TypeError,
         "{c}.{n}() got an unexpected keyword argument '\ufffd\ufffd\ufffdx'"),
        (lambda m: m("a", v="b"), TypeError, "{c}.{n}() got multiple values for argument 'v'"),
        # Order of checks: surplus positionals, then keywords in call order,
        # then the missing argument; binding before any conversion.
        (lambda m: m("a", "b", x="c"), TypeError, "{c}.{n}() takes 1 positional arguments but 2 were given"),
        (lambda m: m("a", x="b", v="c"), TypeError, "{c}.{n}() got an unexpected keyword argument 'x'"),
        (lambda m: m("a", v="c", x="b"), TypeError, "{c}.{n}() got multiple values for argument 'v'"),
        (lambda m: m(x="a"), TypeError, "{c}.{n}() got an unexpected keyword argument 'x'"),
        (lambda m: m(5, x=1), TypeError, "{c}.{n}() got an unexpected keyword argument 'x'"),
        (lambda m: m(5), TypeError, "argument 'v': 'int' object is not an instance of 'str'"),
        (lambda m: m(None), TypeError, "argument 'v': 'None' is not an instance of 'str'"),
        (lambda m: m(b"x"), TypeError, "argument 'v': 'bytes' object is not an instance of 'str'"),
        (lambda m: m(True), TypeError, "argument 'v': 'bool' object is not an instance of 'str'"),
        (lambda m: m(1.5), TypeError, "argument 'v': 'float' object is not an instance of 'str'"),
        (lambda m: m(v=w.Rule("p")), TypeError, "argument 'v': 'Rule' object is not an instance of 'str'"),
        (lambda m: m(Outer.Inner()), TypeError, "argument 'v': 'Outer.Inner' object is not an instance of 'str'"),
        (lambda m: m("a\ud800b"), UnicodeEncodeError, None),
    ],
)
def test_failures(kind, name, call, exc, message):
    b = make(kind).prop("color", "red")
    before = rendered(kind, b)
    with pytest.raises(exc) as info:
        call(getattr(b, name))
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message.format(c=kind, n=name)
    else:
        assert not str(info.value).startswith("argument")
    if str(info.value).startswith("argument"):
        assert info.value.__cause__ is None and info.value.__suppress_context__
    # Unchanged and still usable.
    assert rendered(kind, b) == before
    assert getattr(b, name)("ok") is b
    assert rendered(kind, b) == expected(kind, [("color", "red"), (css_name(name), "ok")])


@pair
@pytest.mark.parametrize("value", ["", " x; y:z ", "a\x00b", "\U0001f600 'q'", OtherStr("mine")])
def test_value_stored_unchanged(kind, name, value):
    b = make(kind)
    assert getattr(b, name)(v=value) is b  # a keyword binds like a position
    # A str subclass gives its own characters; its __str__ is never consulted.
    assert rendered(kind, b) == expected(kind, [(css_name(name), str.__str__(value))])


@pair
def test_replace_keeps_first_position(kind, name):
    b = make(kind)
    getattr(b, name)("1").gap("2")
    getattr(b, name)("3")
    assert rendered(kind, b) == expected(kind, [(css_name(name), "3"), ("gap", "2")])


@pair
def test_prop_with_css_name_addresses_same_entry(kind, name):
    css = css_name(name)
    b = make(kind)
    getattr(b, name)("1").prop("gap", "g").prop(css, "2")
    assert rendered(kind, b) == expected(kind, [(css, "2"), ("gap", "g")])
    c = make(kind).prop(css, "1").prop("gap", "g")
    getattr(c, name)("2")
    assert rendered(kind, c) == expected(kind, [(css, "2"), ("gap", "g")])


@pytest.mark.parametrize("kind, name", [(k, n) for k in CLASSES for n in SAMPLE if css_name(n) != n])
def test_prop_with_method_name_is_separate_entry(kind, name):
    b = make(kind)
    getattr(b, name)("1").prop(name, "2")
    getattr(b, name)("3")
    assert rendered(kind, b) == expected(kind, [(css_name(name), "3"), (name, "2")])


def test_builders_copied_before_setters_change_them():
    r = w.Rule("p").display("flex")
    f = w.Frame("to").opacity("1")
    style = w.Style(r, w.Media("m", r), w.Keyframes("k", f))
    r.display("grid").margin_top("0")
    f.opacity("0")
    assert w.render(style) == (
        "<style>p {\n  display: flex;\n}\n@media (m) {\np {\n  display: flex;\n}\n}\n"
        "@keyframes k {\nto {\n  opacity: 1;\n}\n}\n</style>"
    )
