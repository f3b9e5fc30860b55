import re

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import wevra._core as w
from wevra._core import Div, EventHandler, On, Raw, RawJs, Script, render

FIXED_EVENTS = ["click", "submit", "change", "input", "keydown", "keyup",
                "mouseover", "mouseout", "focus", "blur"]


def delegated(event, selector, js):
    return (f"document.addEventListener('{event}', function(e) {{\n"
            f"    if (e.target.matches('{selector}')) {{ {js} }}\n"
            "});\n")


def ready(js):
    return f"document.addEventListener('DOMContentLoaded', function() {{ {js} }});\n"


# ---------------------------------------------------------------------------
# JavaScript output

@pytest.mark.parametrize("items, body", [
    ((), ""),
    ((RawJs("a"), RawJs("b")), "ab"),
    ((On.click("#save", "save()"),), delegated("click", "#save", "save()")),
    ((RawJs("x"), On.click("b", "y")), "x" + delegated("click", "b", "y")),
    ((RawJs("x\n"), On.document_ready("go()")), "x\n" + ready("go()")),
    ((On.document_ready("go()"),), ready("go()")),
    # The ready test looks at the event only, and exactly.
    ((On.event("DOMContentLoaded", "#never", "go()"),), ready("go()")),
    ((On.event("domcontentloaded", "#s", "go()"),), delegated("domcontentloaded", "#s", "go()")),
    ((On.event("DOMContentLoaded ", "", ""),), delegated("DOMContentLoaded ", "", "")),
    ((On.event("", "", ""),),
     "document.addEventListener('', function(e) {\n    if (e.target.matches('')) {  }\n});\n"),
    # Code is written verbatim: no escaping, no re-indenting.
    ((On.click("p", "a('</script>');\nb()"), RawJs("</script>'\\")),
     delegated("click", "p", "a('</script>');\nb()") + "</script>'\\"),
])
def test_script_body(items, body):
    s = Script(*items)
    assert render(s) == s.__html__() == s._repr_html_() == f"<script>{body}</script>"


@pytest.mark.parametrize("event", FIXED_EVENTS)
def test_fixed_event_methods(event):
    handler = getattr(On, event)("#b", "go()")
    assert type(handler) is EventHandler
    assert render(Script(handler)) == f"<script>{delegated(event, '#b', 'go()')}</script>"


def test_items_are_copied_and_reusable():
    h, r = On.click("a", "f()"), RawJs("g();")
    first = Script(h, r, h)
    second = Script(r)
    assert render(first) == ("<script>" + delegated("click", "a", "f()") + "g();"
                             + delegated("click", "a", "f()") + "</script>")
    assert render(second) == "<script>g();</script>"


# ---------------------------------------------------------------------------
# Event names and selectors are string-literal data

@pytest.mark.parametrize("text, literal", [
    ("a[title='x']", "a[title=\\'x\\']"),
    ("#a\\:b", "#a\\\\:b"),
    ("</script><!--", "\\x3C/script>\\x3C!--"),
    ("a\nb\rc", "a\\nb\\rc"),
    ("x\u2028y\u2029", "x\\u2028y\\u2029"),
    # An HTML parser reads NUL in a script as U+FFFD; \0 before a digit is an
    # octal escape, an error in strict code.
    ("a\0b\x001", "a\\x00b\\x001"),
    # Neighbours of U+2028 in UTF-8 and other characters pass unchanged.
    ("\u2027\u202a\u20ac\u2030é\"\t`${x}", "\u2027\u202a\u20ac\u2030é\"\t`${x}"),
])
def test_selector_and_event_are_escaped(text, literal):
    assert render(Script(On.click(text, "f()"))) == \
        f"<script>{delegated('click', literal, 'f()')}</script>"
    assert render(Script(On.event(text, "s", "f()"))) == \
        f"<script>{delegated(literal, 's', 'f()')}</script>"


LITERAL = r"((?:[^'\\]|\\.)*)"
LISTENER = re.compile(
    r"<script>document\.addEventListener\('" + LITERAL + r"', function\(e\) \{\n"
    r"    if \(e\.target\.matches\('" + LITERAL + r"'\)\) \{ js \}\n\}\);\n</script>",
    re.DOTALL)


def js_unquote(body):
    """Reads the body of a single-quoted JavaScript string literal."""
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            assert c not in "'\n\r\u2028\u2029<\0"
            out.append(c)
            i += 1
        elif body[i + 1] == "x":
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        elif body[i + 1] == "u":
            out.append(chr(int(body[i + 2:i + 6], 16)))
            i += 6
        else:
            out.append({"n": "\n", "r": "\r"}.get(body[i + 1], body[i + 1]))
            i += 2
    return "".join(out)


@given(st.text(), st.text())
def test_escaped_literals_read_back_as_given(event, selector):
    assume(event != "DOMContentLoaded")
    m = LISTENER.fullmatch(render(Script(On.event(event, selector, "js"))))
    assert m and js_unquote(m[1]) == event and js_unquote(m[2]) == selector


# ---------------------------------------------------------------------------
# Attributes of the script element

@pytest.mark.parametrize("build, start", [
    (lambda s: s.src('a"b\'&<>'), '<script src="a&quot;b\'&amp;&lt;&gt;">'),
    (lambda s: s.src("a").type("module").src(url="b"), '<script src="b" type="module">'),
    (lambda s: s.defer(False).src("a").defer(), '<script defer src="a">'),
    (lambda s: s.defer(value=True).async_(), "<script defer async>"),
    (lambda s: s.async_(np.False_).defer(np.True_), "<script defer>"),
    (lambda s: s.async_().async_(False), "<script>"),
    (lambda s: s.crossorigin("anonymous").integrity(value="sha384-x"),
     '<script crossorigin="anonymous" integrity="sha384-x">'),
    (lambda s: s.type(""), '<script type="">'),
])
def test_attribute_setters(build, start):
    s = Script(RawJs("x"))
    assert build(s) is s
    assert render(s) == start + "x</script>"


# ---------------------------------------------------------------------------
# Errors

H = On.click("a", "b")
NOT_AN_ITEM = "Script() accepts EventHandler or RawJs"


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Script("x"), TypeError, NOT_AN_ITEM),
    (lambda: Script(None), TypeError, NOT_AN_ITEM),
    (lambda: Script([H]), TypeError, NOT_AN_ITEM),
    (lambda: Script(Raw("x")), TypeError, NOT_AN_ITEM),
    (lambda: Script(Script()), TypeError, NOT_AN_ITEM),
    (lambda: Script(H, RawJs("x"), 1), TypeError, NOT_AN_ITEM),
    (lambda: Script(H, x=1), TypeError, "Script.__new__() got an unexpected keyword argument 'x'"),
    (lambda: RawJs(), TypeError, "RawJs.__new__() missing 1 required positional argument: 'text'"),
    (lambda: RawJs(b"x"), TypeError, "argument 'text': 'bytes' object is not an instance of 'str'"),
    (lambda: RawJs("\ud800"), UnicodeEncodeError, None),
    (lambda: On.click(), TypeError,
     "On.click() missing 2 required positional arguments: 'selector' and 'js'"),
    (lambda: On.event(), TypeError,
     "On.event() missing 3 required positional arguments: 'name', 'selector', and 'js'"),
    (lambda: On.blur("a", "b", "c"), TypeError,
     "On.blur() takes 2 positional arguments but 3 were given"),
    (lambda: On.document_ready("a", js="b"), TypeError,
     "On.document_ready() got multiple values for argument 'js'"),
    (lambda: On.keyup("a", "b", name="c"), TypeError,
     "On.keyup() got an unexpected keyword argument 'name'"),
    # Arguments are converted in parameter order, whatever order they came in.
    (lambda: On.event(js=1, selector=2, name=3), TypeError,
     "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda: On.submit("a", None), TypeError, "argument 'js': 'None' is not an instance of 'str'"),
    (lambda: On.document_ready(js=["x"]), TypeError,
     "argument 'js': 'list' object is not an instance of 'str'"),
    (lambda: On.focus("\udfff", "x"), UnicodeEncodeError, None),
    (lambda: On(), TypeError, "cannot create 'builtins.On' instances"),
    (lambda: EventHandler(), TypeError, "cannot create 'builtins.EventHandler' instances"),
    (lambda: render(RawJs("x")), TypeError, "Cannot render RawJs"),
    (lambda: render(H), TypeError, "Cannot render EventHandler"),
    (lambda: Div(RawJs("x")), TypeError, "Cannot use RawJs as a child element"),
    (lambda: Div(H), TypeError, "Cannot use EventHandler as a child element"),
])
def test_constructor_and_factory_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.src(), TypeError, "Script.src() missing 1 required positional argument: 'url'"),
    (lambda s: s.src(1), TypeError, "argument 'url': 'int' object is not an instance of 'str'"),
    (lambda s: s.src(value="x"), TypeError, "Script.src() got an unexpected keyword argument 'value'"),
    (lambda s: s.type("a", "b"), TypeError, "Script.type() takes 1 positional arguments but 2 were given"),
    (lambda s: s.integrity("a", value="b"), TypeError,
     "Script.integrity() got multiple values for argument 'value'"),
    (lambda s: s.crossorigin("\ud800"), UnicodeEncodeError, None),
    (lambda s: s.defer(1), TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
    (lambda s: s.async_(None), TypeError, "argument 'value': 'None' is not an instance of 'bool'"),
    (lambda s: s.defer(True, True), TypeError,
     "Script.defer() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda s: s.__html__(1), TypeError, None),
])
def test_setter_errors_change_nothing(call, exc, message):
    s = Script(H).src("a").defer(False)
    before = render(s)
    with pytest.raises(exc) as info:
        call(s)
    if message is not None:
        assert str(info.value) == message
    assert render(s) == before


def test_script_child_is_rendered_when_given():
    s = Script(RawJs("x"))
    d = Div(s, [s])
    s.type("module")
    assert render(d) == "<div><script>x</script><script>x</script></div>"
    assert render(s) == '<script type="module">x</script>'


def test_busy_script():
    """A flag value's truth test runs while the setter holds the script."""
    s = Script(RawJs("x"))
    seen = []

    def probe(call):
        try:
            seen.append(call())
        except Exception as e:
            seen.append((type(e), str(e)))

    class Truth:
        def __bool__(self):
            probe(s.__html__)
            probe(s._repr_html_)
            probe(lambda: s.src("y"))
            probe(lambda: s.src())       # argument count is checked first,
            probe(lambda: s.src(1))      # the busy object before the type
            probe(lambda: render(s))
            probe(lambda: Div(s))
            return True

    Truth.__module__, Truth.__name__ = "numpy", "bool_"
    assert s.defer(Truth()) is s
    assert seen == [
        (RuntimeError, "Already mutably borrowed"),
        (RuntimeError, "Already mutably borrowed"),
        (RuntimeError, "Already borrowed"),
        (TypeError, "Script.src() missing 1 required positional argument: 'url'"),
        (RuntimeError, "Already borrowed"),
        (TypeError, "Cannot render Script"),
        (TypeError, "Cannot use Script as a child element"),
    ]
    assert render(s) == "<script defer>x</script>"


# ---------------------------------------------------------------------------
# Classes, signatures and docstrings

@pytest.mark.parametrize("obj, signature, doc", [
    (Script, "(*args)", "Top-level `<script>` container accepting `EventHandler` or `Raw` JS items"),
    (RawJs, "(text)", "Raw JavaScript text injected verbatim into a `<script>` block"),
    (On, None, "Factory with static methods for common DOM event handlers"),
    (EventHandler, None, "Wrap a core `EventHandler` for Python exposure"),
    (Script.__html__, "($self)", None),
    (Script._repr_html_, "($self)", None),
    (Script.src, "($self, url)", "Set the `src` attribute"),
    (Script.defer, "($self, value=True)", "Set the `defer` attribute"),
    (Script.type, "($self, value)", "Set the `type` attribute"),
    (Script.crossorigin, "($self, value)", "Set the `crossorigin` attribute"),
    (Script.integrity, "($self, value)",
     "Set the `integrity` attribute for subresource integrity checks"),
    (On.document_ready, "(js)", "Fire JS when the document is ready (`DOMContentLoaded`)"),
    (On.event, "(name, selector, js)", "Fire JS on any named event matching `selector`"),
    *[(getattr(On, e), "(selector, js)", f"Fire JS on `{e}` events matching `selector`")
      for e in FIXED_EVENTS],
])
def test_signatures_and_docs(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


def test_class_layout():
    assert Script.async_.__text_signature__ == "($self, value=True)"
    assert "`async`" in Script.async_.__doc__ and "\n" not in Script.async_.__doc__
    assert [n for n in vars(Script) if not n.startswith("__") or n == "__html__"] == [
        "__html__", "_repr_html_", "src", "defer", "async_", "type", "crossorigin", "integrity"]
    on = [n for n, v in vars(On).items() if isinstance(v, staticmethod)]
    assert on == ["document_ready", *FIXED_EVENTS, "event"]
    i = w.__all__.index("Script")
    assert w.__all__[i:i + 4] == ["Script", "On", "EventHandler", "RawJs"]
    for cls in (Script, On, EventHandler, RawJs):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
