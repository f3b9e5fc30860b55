"""Style sheets: the builders' constructors and prop, the containers, and
the CSS text they render to."""

import pytest

import wevra._core as w
from helpers import OtherStr, Outer, Renders
from wevra._core import Frame, InlineStyle, Keyframes, Media, RawCss, Rule, Style

CLASSES = ["Style", "Media", "Keyframes", "RawCss", "Rule", "InlineStyle", "Frame"]


def css(*items):
    """The CSS text a Style holding `items` writes between its tags."""
    html = w.render(Style(*items))
    assert html.startswith("<style>") and html.endswith("</style>")
    return html[len("<style>"):-len("</style>")]


# --- the CSS text -------------------------------------------------------------


@pytest.mark.parametrize(
    "items, text",
    [
        (lambda: [], ""),
        (lambda: [Rule("p")], "p {\n}\n"),
        (lambda: [Rule("")], " {\n}\n"),
        (lambda: [Rule("body").prop("margin", "0").prop("display", "block")],
         "body {\n  margin: 0;\n  display: block;\n}\n"),
        # Replacing keeps the first position; keys compare exactly.
        (lambda: [Rule("p").prop("display", "block").prop("margin", "0").prop("display", "none")],
         "p {\n  display: none;\n  margin: 0;\n}\n"),
        (lambda: [Rule("p").prop("color", "a").prop("Color", "b").prop("color ", "c").prop("x_y", "d").prop("x-y", "e")],
         "p {\n  color: a;\n  Color: b;\n  color : c;\n  x_y: d;\n  x-y: e;\n}\n"),
        (lambda: [Rule("p").prop("", "")], "p {\n  : ;\n}\n"),
        # Nothing is escaped or checked.
        (lambda: [Rule('a[href="x"] > b').prop("content", "'}' ; \"q\" {<&>}")],
         'a[href="x"] > b {\n  content: \'}\' ; "q" {<&>};\n}\n'),
        (lambda: [Media("print", Rule("body").prop("display", "none"))],
         "@media (print) {\nbody {\n  display: none;\n}\n}\n"),
        (lambda: [Media("print")], "@media (print) {\n}\n"),
        (lambda: [Media("(min-width: 1px)", Rule("a"), Rule("b"))],
         "@media ((min-width: 1px)) {\na {\n}\nb {\n}\n}\n"),
        (lambda: [Keyframes("fade", Frame("from").prop("opacity", "0"), Frame("to").prop("opacity", "1"))],
         "@keyframes fade {\nfrom {\n  opacity: 0;\n}\nto {\n  opacity: 1;\n}\n}\n"),
        (lambda: [Keyframes("fade")], "@keyframes fade {\n}\n"),
        (lambda: [Keyframes("")], "@keyframes  {\n}\n"),
        # Raw text is written as it is, with nothing before or after it.
        (lambda: [RawCss("a{b:c}")], "a{b:c}"),
        (lambda: [RawCss("x"), RawCss(""), Rule("p"), RawCss("y")], "xp {\n}\ny"),
        # Items keep argument order; the same builder given twice is written twice.
        (lambda: (lambda r: [r, Media("m", r), r])(Rule("p").prop("a", "1")),
         "p {\n  a: 1;\n}\n@media (m) {\np {\n  a: 1;\n}\n}\np {\n  a: 1;\n}\n"),
        # Text outside ASCII and an embedded NUL are kept whole.
        (lambda: [Rule("\u00e9").prop("\u2603", "a\x00b\U0001f600")], "\u00e9 {\n  \u2603: a\x00b\U0001f600;\n}\n"),
    ],
)
def test_stylesheet_text(items, text):
    assert css(*items()) == text


def test_many_properties_keep_order_and_replace_in_place():
    # Enough entries that lookups go through the map's index.
    r = Rule("p")
    for i in range(100):
        r.prop(f"k{i}", "x")
    for i in range(0, 100, 7):
        r.prop(f"k{i}", "y")
    lines = css(r).splitlines()[1:-1]
    assert lines == [f"  k{i}: {'y' if i % 7 == 0 else 'x'};" for i in range(100)]


def test_style_output_is_the_same_everywhere():
    s = Style(Rule("p").prop("a", "b"), RawCss("<&\"'>"))
    text = "<style>p {\n  a: b;\n}\n<&\"'></style>"
    assert s.__html__() == s._repr_html_() == w.render(s) == w.render(obj=s) == text
    # As a child a Style becomes raw markup, never escaped.
    assert w.render(w.Div("<", s, w.Span())) == f"<div>&lt;{text}<span></span></div>"
    assert w.render(w.Fragment([s, None, s])) == text * 2
    assert Style().__html__() == w.render(Style()) == "<style></style>"


def test_style_from_render_protocol():
    page = Renders(Style(RawCss("x")))
    assert w.render(page) == "<style>x</style>"
    assert w.render(w.Div(page)) == "<div><style>x</style></div>"


# --- copies ---------------------------------------------------------------------


def test_containers_copy_builders_when_made():
    r = Rule("p").prop("a", "1")
    f = Frame("from").prop("a", "1")
    style, media, frames = Style(r), Media("m", r), Keyframes("k", f)
    nested = Style(media, frames)
    div = w.Div(nested)
    r.prop("a", "2").prop("b", "3")
    f.prop("a", "2")
    assert w.render(style) == "<style>p {\n  a: 1;\n}\n</style>"
    assert css(media, frames) == "@media (m) {\np {\n  a: 1;\n}\n}\n@keyframes k {\nfrom {\n  a: 1;\n}\n}\n"
    assert w.render(div) == "<div>" + w.render(nested) + "</div>"
    # A container made later sees the builder as it is then.
    assert css(r) == "p {\n  a: 2;\n  b: 3;\n}\n"


# --- prop -------------------------------------------------------------------------


def make(kind):
    return {"InlineStyle": InlineStyle, "Rule": lambda: Rule("p"), "Frame": lambda: Frame("p")}[kind]()


def shown(kind, b):
    """The builder's entries, read through the one container that takes it."""
    if kind == "InlineStyle":
        return w.render(w.Div().style(b))
    if kind == "Rule":
        return css(b)
    return css(Keyframes("k", b))


BUILDERS = pytest.mark.parametrize("kind", ["InlineStyle", "Rule", "Frame"])


def expected(kind, pairs):
    if kind == "InlineStyle":
        return '<div style="%s"></div>' % "; ".join(f"{k}: {v}" for k, v in pairs)
    body = "p {\n" + "".join(f"  {k}: {v};\n" for k, v in pairs) + "}\n"
    return body if kind == "Rule" else "@keyframes k {\n" + body + "}\n"


@BUILDERS
def test_prop_stores_text_as_given(kind):
    b = make(kind)
    assert b.prop("background_color", "red") is b
    # Keyword arguments bind like positions; a str subclass gives its own characters.
    assert b.prop(value=OtherStr("mine"), name="z").prop("background_color", "blue") is b
    assert b.prop("background-color", "") is b
    assert shown(kind, b) == expected(kind, [("background_color", "blue"), ("z", "mine"), ("background-color", "")])


@BUILDERS
@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, TypeError, "{}.prop() missing 2 required positional arguments: 'name' and 'value'"),
        (("a",), {}, TypeError, "{}.prop() missing 1 required positional argument: 'value'"),
        (("a", "b", "c"), {}, TypeError, "{}.prop() takes 2 positional arguments but 3 were given"),
        (("a",), {"name": "b"}, TypeError, "{}.prop() got multiple values for argument 'name'"),
        (("a", "b"), {"x": 1}, TypeError, "{}.prop() got an unexpected keyword argument 'x'"),
        ((1, "x"), {}, TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
        (("x", None), {}, TypeError, "argument 'value': 'None' is not an instance of 'str'"),
        ((None, 1), {}, TypeError, "argument 'name': 'None' is not an instance of 'str'"),
        (("x", Rule("p")), {}, TypeError, "argument 'value': 'Rule' object is not an instance of 'str'"),
        (("\ud800", "x"), {}, UnicodeEncodeError, None),
        (("x", "\udfff"), {}, UnicodeEncodeError, None),
    ],
)
def test_prop_failures_leave_builder_unchanged(kind, args, kwargs, exc, message):
    b = make(kind).prop("a", "1")
    before = shown(kind, b)
    with pytest.raises(exc) as info:
        b.prop(*args, **kwargs)
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message.format(kind)
    if str(info.value).startswith("argument '"):
        assert info.value.__cause__ is None and info.value.__suppress_context__
    assert shown(kind, b) == before


@pytest.mark.parametrize(
    "props, text",
    [
        ([], ""),
        ([("color", "red")], "color: red"),
        ([("color", "red"), ("margin", "0"), ("color", "blue")], "color: blue; margin: 0"),
        ([("", ""), ("a", "")], ": ; a: "),
    ],
)
def test_inline_style_text(props, text):
    s = InlineStyle()
    for name, value in props:
        s.prop(name, value)
    div = w.Div().style(s)
    s.prop("late", "x")  # a snapshot: later changes do not reach the element
    assert w.render(div) == w.render(w.Div().attr("style", text))


# --- constructors and their messages ------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: InlineStyle(1), TypeError, "InlineStyle.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: InlineStyle(x=1), TypeError, "InlineStyle.__new__() got an unexpected keyword argument 'x'"),
        (lambda: Rule(), TypeError, "Rule.__new__() missing 1 required positional argument: 'selector'"),
        (lambda: Rule("a", "b"), TypeError, "Rule.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: Rule("a", selector="b"), TypeError, "Rule.__new__() got multiple values for argument 'selector'"),
        (lambda: Rule(sel="a"), TypeError, "Rule.__new__() got an unexpected keyword argument 'sel'"),
        (lambda: Rule(1), TypeError, "argument 'selector': 'int' object is not an instance of 'str'"),
        (lambda: Frame(), TypeError, "Frame.__new__() missing 1 required positional argument: 'selector'"),
        (lambda: Frame(None), TypeError, "argument 'selector': 'None' is not an instance of 'str'"),
        (lambda: Frame(Outer.Inner()), TypeError, "argument 'selector': 'Outer.Inner' object is not an instance of 'str'"),
        (lambda: Rule("\ud800"), UnicodeEncodeError, None),
        (lambda: Style(x=1), TypeError, "Style.__new__() got an unexpected keyword argument 'x'"),
        (lambda: Style(Rule("p"), x=1), TypeError, "Style.__new__() got an unexpected keyword argument 'x'"),
        (lambda: Media(), TypeError, "Media.__new__() missing 1 required positional argument: 'query'"),
        (lambda: Media(query="a", x=1), TypeError, "Media.__new__() got an unexpected keyword argument 'x'"),
        (lambda: Media("a", query="b"), TypeError, "Media.__new__() got multiple values for argument 'query'"),
        # The query is converted before any item is looked at.
        (lambda: Media(1, None), TypeError, "argument 'query': 'int' object is not an instance of 'str'"),
        (lambda: Media("\udc80", None), UnicodeEncodeError, None),
        (lambda: Media("p", Frame("from")), TypeError, "'Frame' object is not an instance of 'Rule'"),
        (lambda: Media("p", Rule("a"), None), TypeError, "'None' is not an instance of 'Rule'"),
        (lambda: Media("p", "a"), TypeError, "'str' object is not an instance of 'Rule'"),
        (lambda: Media("p", Outer.Inner()), TypeError, "'Outer.Inner' object is not an instance of 'Rule'"),
        (lambda: Keyframes(), TypeError, "Keyframes.__new__() missing 1 required positional argument: 'name'"),
        (lambda: Keyframes(None), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
        (lambda: Keyframes("k", Rule("body")), TypeError, "'Rule' object is not an instance of 'Frame'"),
        (lambda: Keyframes("k", Frame("a"), None), TypeError, "'None' is not an instance of 'Frame'"),
        (lambda: RawCss(), TypeError, "RawCss.__new__() missing 1 required positional argument: 'text'"),
        (lambda: RawCss("a", "b"), TypeError, "RawCss.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: RawCss(b"a"), TypeError, "argument 'text': 'bytes' object is not an instance of 'str'"),
        (lambda: RawCss("\ud800"), UnicodeEncodeError, None),
    ],
)
def test_constructor_failures(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message
    if str(info.value).startswith("argument '"):
        assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize(
    "item",
    [lambda: "p", lambda: None, lambda: 1, lambda: Frame("from"), lambda: InlineStyle(), lambda: Style(),
     lambda: w.Div(), lambda: w.Raw("x"), lambda: [Rule("p")]],
)
def test_style_rejects_other_items(item):
    with pytest.raises(TypeError) as info:
        Style(Rule("a"), RawCss("b"), item())
    assert str(info.value) == "Style() accepts Rule, Media, Keyframes, or RawCss"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_constructors_accept_keywords_and_any_text():
    assert css(Rule(selector="h1"), Media(query=""), Keyframes(name="k"), RawCss(text="t")) == (
        "h1 {\n}\n@media () {\n}\n@keyframes k {\n}\nt"
    )
    assert css(Rule(OtherStr("own"))) == "own {\n}\n"


# --- what the module shows of the classes ----------------------------------------


def test_registration_order():
    names = w.__all__
    at = names.index("Style")
    assert names[at:at + 7] == CLASSES
    assert names.index("Canvas") == at - 1


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("Style", "(*args)", "Top-level `<style>` container accepting `Rule`, `Media`, `Keyframes`, or `RawCss` items"),
        ("Media", "(query, *args)", "`@media` query wrapping one or more `Rule` items"),
        ("Keyframes", "(name, *args)", "`@keyframes` animation definition with a name and `Frame` steps"),
        ("RawCss", "(text)", "Raw CSS text injected verbatim into a `<style>` block"),
        ("Rule", "(selector)", "CSS rule builder: selector + accumulated property:value pairs"),
        ("InlineStyle", "()", "Inline style builder: accumulate CSS properties for a `style` attribute"),
        ("Frame", "(selector)", "Keyframe step builder: selector (i.e. `from`, `50%`) + accumulated properties"),
    ],
)
def test_class_surface(name, signature, doc):
    cls = getattr(w, name)
    assert cls.__module__ == "builtins" and cls.__qualname__ == name
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    methods = [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__new")]
    if name == "Style":
        assert methods == ["__html__", "_repr_html_"]
        assert [getattr(cls, m).__text_signature__ for m in methods] == ["($self)", "($self)"]
        assert cls.__html__.__doc__ is None
    elif name in ("Rule", "InlineStyle", "Frame"):
        assert methods[-1] == "prop"
        assert cls.prop.__text_signature__ == "($self, name, value)" and cls.prop.__doc__ is None
    else:
        assert methods == []


@pytest.mark.parametrize(
    "make_obj, name",
    [(lambda: Rule("p"), "Rule"), (lambda: Frame("p"), "Frame"), (InlineStyle, "InlineStyle"),
     (lambda: Media("m"), "Media"), (lambda: Keyframes("k"), "Keyframes"), (lambda: RawCss("x"), "RawCss")],
)
def test_only_style_renders(make_obj, name):
    with pytest.raises(TypeError, match=f"^Cannot render {name}$"):
        w.render(make_obj())
    with pytest.raises(TypeError, match=f"^Cannot use {name} as a child element$"):
        w.Div(make_obj())
