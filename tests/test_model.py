"""Property tests: random documents built through the API render exactly as
a small, independent model of the rendering rules says, and escaped text
reads back through an HTML parser as it was given.

The model below is written from the rules, not from the code: a document is
a tree of model nodes, each of which can build its value through the API
(anew on every call) and say what that value writes.
"""

import dataclasses
import string

import html5lib
import pytest
from hypothesis import given, strategies as st

import wevra._core as w
from helpers import Renders, StrSub, escape
from wevra import (
    Custom, Div, Fragment, Frame, InlineStyle, Keyframes, Media, On, Raw, RawCss, RawJs, Rule,
    Script, Span, Style, render,
)

# ---------------------------------------------------------------------------
# Text

SPECIAL = st.sampled_from(list("&<>\"'"))
NON_BMP = st.characters(min_codepoint=0x10000, max_codepoint=0x10FFFF, codec="utf-8")
SURROGATE = st.integers(0xD800, 0xDFFF).map(chr)
ENCODABLE = st.one_of(SPECIAL, NON_BMP, st.characters(codec="utf-8"),
                      st.sampled_from("\u2028\u2029\\\n\r\t\0"))

# Text that UTF-8 can encode: every argument of the API.
text = st.text(ENCODABLE, max_size=10)
# Text of a child, which may hold lone surrogates.
child_text = st.text(st.one_of(ENCODABLE, SURROGATE), max_size=10)
# Names: short, and sometimes empty.
name = st.text(st.one_of(st.sampled_from(string.ascii_letters + "-_:"), ENCODABLE), max_size=6)


def lossy(s):
    """A child's text as written: each lone surrogate is three U+FFFD."""
    return "".join("\ufffd" * 3 if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)


def js_literal(s):
    """Event names and selectors, written inside '...' in a listener."""
    table = {"\\": "\\\\", "'": "\\'", "\n": "\\n", "\r": "\\r", "<": "\\x3C",
             "\0": "\\x00", "\u2028": "\\u2028", "\u2029": "\\u2029"}
    return "".join(table.get(c, c) for c in s)


# ---------------------------------------------------------------------------
# Attributes: the operations of Element and what each leaves in the map.
# A dict keeps first-insertion order and replaces in place, as the map does.

TEXT_METHODS = {
    "id": "id", "title": "title", "role": "role", "href": "href", "src": "src", "alt": "alt",
    "type": "type", "name": "name", "value": "value", "placeholder": "placeholder",
    "html_for": "for", "http_equiv": "http-equiv", "hx_get": "hx-get", "hx_post": "hx-post",
    "hx_swap": "hx-swap", "hx_push_url": "hx-push-url", "hx_select_oob": "hx-select-oob",
    "hx_vals": "hx-vals", "content": "content", "media": "media",
}
FLAG_METHODS = {"hidden": "hidden", "download": "download", "required": "required",
                "disabled": "disabled", "checked": "checked", "hx_disable": "hx-disable"}
TRUE_FALSE_METHODS = {"draggable": "draggable", "contenteditable": "contenteditable",
                      "hx_boost": "hx-boost"}
INT_METHODS = ["tabindex", "rows", "cols", "colspan", "rowspan"]
PREFIXES = {"data": "data-", "aria": "aria-", "hx_on": "hx-on::"}

INT32 = st.integers(-2**31, 2**31 - 1)

attribute_op = st.one_of(
    st.tuples(st.sampled_from(sorted(TEXT_METHODS)), st.tuples(text)),
    st.tuples(st.sampled_from(sorted(FLAG_METHODS) + sorted(TRUE_FALSE_METHODS)),
              st.one_of(st.just(()), st.tuples(st.booleans()))),
    st.tuples(st.sampled_from(INT_METHODS), st.tuples(INT32)),
    st.tuples(st.sampled_from(sorted(PREFIXES) + ["attr"]), st.tuples(name, text)),
    st.tuples(st.just("cls"), st.lists(st.one_of(st.just(""), text), max_size=3).map(tuple)),
    st.tuples(st.just("style"), st.tuples(text)),
    st.tuples(st.just("style"), st.tuples(st.lists(st.tuples(name, text), max_size=3))),
)


def apply_op(attrs, method, args):
    if method in TEXT_METHODS:
        attrs[TEXT_METHODS[method]] = args[0]
    elif method in FLAG_METHODS:
        attrs[FLAG_METHODS[method]] = args[0] if args else True
    elif method in TRUE_FALSE_METHODS:
        attrs[TRUE_FALSE_METHODS[method]] = "true" if (args[0] if args else True) else "false"
    elif method in INT_METHODS:
        attrs[method] = str(args[0])
    elif method in PREFIXES:
        attrs[PREFIXES[method] + args[0]] = args[1]
    elif method == "attr":
        attrs[args[0]] = args[1]
    elif method == "cls":
        for c in args:
            if c:
                old = attrs.get("class")
                attrs["class"] = f"{old} {c}" if isinstance(old, str) else c
    elif method == "style":
        value = args[0]
        attrs["style"] = value if isinstance(value, str) else "; ".join(
            f"{k}: {v}" for k, v in dict(value).items())


def call_op(obj, method, args):
    if method == "style" and not isinstance(args[0], str):
        style = InlineStyle()
        for k, v in args[0]:
            style.prop(k, v)
        args = (style,)
    assert getattr(obj, method)(*args) is obj


def attrs_html(attrs):
    return "".join(f' {k}="{escape(v)}"' if isinstance(v, str) else (f" {k}" if v else "")
                   for k, v in attrs.items())


# ---------------------------------------------------------------------------
# Model nodes

@dataclasses.dataclass
class TextNode:
    value: object  # str, a str subclass, int, float, bool or None

    def build(self):
        return self.value

    def html(self):
        if self.value is None:
            return ""
        return escape(lossy(str(self.value)))


@dataclasses.dataclass
class RawNode:
    text: str

    def build(self):
        return Raw(self.text)

    def html(self):
        return self.text


ELEMENTS = {"Div": ("div", False), "Span": ("span", False), "P": ("p", False),
            "A": ("a", False), "Li": ("li", False), "Section": ("section", False),
            "Td": ("td", False), "Button": ("button", False), "Br": ("br", True),
            "Img": ("img", True), "Input": ("input", True), "Hr": ("hr", True),
            "Meta": ("meta", True)}


@dataclasses.dataclass
class ElementNode:
    factory: str  # a name of ELEMENTS, or None for Custom
    tag: str
    ops: list
    children: list

    def build(self):
        kids = [c.build() for c in self.children]
        e = getattr(w, self.factory)(*kids) if self.factory else Custom(self.tag, *kids)
        for method, args in self.ops:
            call_op(e, method, args)
        return e

    def html(self):
        attrs = {}
        for method, args in self.ops:
            apply_op(attrs, method, args)
        tag, void = ELEMENTS[self.factory] if self.factory else (self.tag, False)
        start = f"<{tag}{attrs_html(attrs)}>"
        if void:
            return start
        return start + "".join(c.html() for c in self.children) + f"</{tag}>"


@dataclasses.dataclass
class FragmentNode:
    children: list

    def build(self):
        return Fragment(*[c.build() for c in self.children])

    def html(self):
        return "".join(c.html() for c in self.children)


@dataclasses.dataclass
class ListNode:
    children: list

    def build(self):
        return [c.build() for c in self.children]

    def html(self):
        return "".join(c.html() for c in self.children)


@dataclasses.dataclass
class ProtocolNode:
    child: object

    def build(self):
        return Renders(self.child.build())

    def html(self):
        return self.child.html()


# Style sheets

def properties_css(props):
    return "".join(f"  {k}: {v};\n" for k, v in dict(props).items())


@dataclasses.dataclass
class RuleNode:
    selector: str
    props: list
    frame: bool = False

    def build(self):
        r = (Frame if self.frame else Rule)(self.selector)
        for k, v in self.props:
            r.prop(k, v)
        return r

    def css(self):
        return f"{self.selector} {{\n{properties_css(self.props)}}}\n"


@dataclasses.dataclass
class MediaNode:
    query: str
    rules: list

    def build(self):
        return Media(self.query, *[r.build() for r in self.rules])

    def css(self):
        return f"@media ({self.query}) {{\n" + "".join(r.css() for r in self.rules) + "}\n"


@dataclasses.dataclass
class KeyframesNode:
    name: str
    frames: list

    def build(self):
        return Keyframes(self.name, *[f.build() for f in self.frames])

    def css(self):
        return f"@keyframes {self.name} {{\n" + "".join(f.css() for f in self.frames) + "}\n"


@dataclasses.dataclass
class RawCssNode:
    text: str

    def build(self):
        return RawCss(self.text)

    def css(self):
        return self.text


@dataclasses.dataclass
class StyleNode:
    items: list

    def build(self):
        return Style(*[i.build() for i in self.items])

    def html(self):
        return "<style>" + "".join(i.css() for i in self.items) + "</style>"


# Scripts

FIXED_EVENTS = ["click", "submit", "change", "input", "keydown", "keyup", "mouseover",
                "mouseout", "focus", "blur"]


@dataclasses.dataclass
class HandlerNode:
    method: str  # a fixed event, "event" or "document_ready"
    args: tuple

    def build(self):
        return getattr(On, self.method)(*self.args)

    def js(self):
        if self.method == "document_ready":
            event, selector, code = "DOMContentLoaded", "", self.args[0]
        elif self.method == "event":
            event, selector, code = self.args
        else:
            event, (selector, code) = self.method, self.args
        if event == "DOMContentLoaded":
            return f"document.addEventListener('DOMContentLoaded', function() {{ {code} }});\n"
        return (f"document.addEventListener('{js_literal(event)}', function(e) {{\n"
                f"    if (e.target.matches('{js_literal(selector)}')) {{ {code} }}\n}});\n")


@dataclasses.dataclass
class RawJsNode:
    text: str

    def build(self):
        return RawJs(self.text)

    def js(self):
        return self.text


SCRIPT_TEXT_SETTERS = {"src": "src", "type": "type", "crossorigin": "crossorigin",
                       "integrity": "integrity"}
SCRIPT_FLAG_SETTERS = {"defer": "defer", "async_": "async"}


@dataclasses.dataclass
class ScriptNode:
    items: list
    ops: list

    def build(self):
        s = Script(*[i.build() for i in self.items])
        for method, args in self.ops:
            assert getattr(s, method)(*args) is s
        return s

    def html(self):
        attrs = {}
        for method, args in self.ops:
            if method in SCRIPT_TEXT_SETTERS:
                attrs[SCRIPT_TEXT_SETTERS[method]] = args[0]
            else:
                attrs[SCRIPT_FLAG_SETTERS[method]] = args[0] if args else True
        return f"<script{attrs_html(attrs)}>" + "".join(i.js() for i in self.items) + "</script>"


# ---------------------------------------------------------------------------
# Strategies

properties = st.lists(st.tuples(name, text), max_size=4)
rule = st.builds(RuleNode, text, properties)
frame = st.builds(RuleNode, st.sampled_from(["from", "to", "50%"]) | text, properties,
                  st.just(True))
css_item = st.one_of(
    rule,
    st.builds(MediaNode, text, st.lists(rule, max_size=3)),
    st.builds(KeyframesNode, text, st.lists(frame, max_size=3)),
    st.builds(RawCssNode, text),
)
style = st.builds(StyleNode, st.lists(css_item, max_size=4))

handler = st.one_of(
    st.builds(HandlerNode, st.sampled_from(FIXED_EVENTS), st.tuples(text, text)),
    st.builds(HandlerNode, st.just("event"),
              st.tuples(st.just("DOMContentLoaded") | text, text, text)),
    st.builds(HandlerNode, st.just("document_ready"), st.tuples(text)),
)
script_op = st.one_of(
    st.tuples(st.sampled_from(sorted(SCRIPT_TEXT_SETTERS)), st.tuples(text)),
    st.tuples(st.sampled_from(sorted(SCRIPT_FLAG_SETTERS)),
              st.just(()) | st.tuples(st.booleans())),
)
script = st.builds(ScriptNode, st.lists(handler | st.builds(RawJsNode, text), max_size=4),
                   st.lists(script_op, max_size=4))

leaf = st.one_of(
    st.builds(TextNode, child_text),
    st.builds(TextNode, child_text.map(StrSub)),
    st.builds(TextNode, st.one_of(st.none(), st.booleans(), st.integers(), st.floats())),
    st.builds(RawNode, text),
    style,
    script,
)


def element(children):
    return st.one_of(
        st.builds(ElementNode, st.sampled_from(sorted(ELEMENTS)), st.just(""),
                  st.lists(attribute_op, max_size=4), children),
        st.builds(ElementNode, st.none(), name, st.lists(attribute_op, max_size=2), children),
    )


node = st.recursive(
    leaf,
    lambda inner: st.one_of(
        element(st.lists(inner, max_size=4)),
        st.builds(FragmentNode, st.lists(inner, max_size=4)),
        st.builds(ListNode, st.lists(inner, max_size=4)),
        st.builds(ProtocolNode, inner),
    ),
    max_leaves=16,
)
document = element(st.lists(node, max_size=5))


# ---------------------------------------------------------------------------
# Documents against the model

@given(document)
def test_documents_render_as_the_model(doc):
    e = doc.build()
    expected = doc.html()
    assert render(e) == expected
    assert e.__html__() == expected


@given(st.lists(node, max_size=5))
def test_fragments_and_protocol_results_render_as_the_model(children):
    expected = "".join(c.html() for c in children)
    assert render(Fragment(*[c.build() for c in children])) == expected
    assert render(Renders(Fragment([c.build() for c in children]))) == expected


@given(style)
def test_style_sheets_render_as_the_model(sheet):
    s = sheet.build()
    assert render(s) == s.__html__() == sheet.html()
    assert render(Div(s)) == f"<div>{sheet.html()}</div>"


@given(script)
def test_scripts_render_as_the_model(block):
    s = block.build()
    assert render(s) == s.__html__() == block.html()


@given(document, st.lists(attribute_op, min_size=1, max_size=3))
def test_children_are_copies(doc, later_ops):
    """Changing an element after it was given as a child reaches neither the
    parent nor a fragment that holds it."""
    child = doc.build()
    parent, frag = Div(child, [child]), Fragment(child)
    before = doc.html()
    for method, args in later_ops:
        call_op(child, method, args)
    assert render(parent) == f"<div>{before}{before}</div>"
    assert render(frag) == before


@given(document, st.sampled_from(sorted(TEXT_METHODS) + ["cls"]), text, SURROGATE)
def test_text_arguments_with_lone_surrogates_are_refused(doc, method, prefix, bad):
    e = doc.build()
    before = render(e)
    with pytest.raises(UnicodeEncodeError):
        getattr(e, method)(prefix + bad)
    with pytest.raises(UnicodeEncodeError):
        e.attr(prefix + bad, "v")
    assert render(e) == before


# ---------------------------------------------------------------------------
# Round trip through an HTML parser.  The parser itself turns "\r" into "\n"
# and drops or replaces NUL, so those two are left out; everything else,
# the four special characters and the apostrophe included, must come back.

parsed_char = st.one_of(SPECIAL, NON_BMP, st.characters(codec="utf-8", exclude_characters="\r\x00"))
parsed_text = st.text(parsed_char, max_size=20)


def parse(html):
    fragment = html5lib.parseFragment(html, treebuilder="etree", namespaceHTMLElements=False)
    assert len(fragment) == 1
    return fragment[0]


@given(parsed_text, parsed_text, parsed_text, parsed_text)
def test_escaped_text_and_attributes_read_back(before, inner, value, data):
    div = parse(render(Div(before, Span(inner).title(value)).data("x", data)))
    assert div.tag == "div" and div.attrib == {"data-x": data}
    assert (div.text or "") == before
    (span,) = div
    assert span.tag == "span" and span.attrib == {"title": value}
    assert (span.text or "") == inner


@given(st.lists(st.one_of(parsed_text, parsed_text.map(StrSub),
                         st.text(st.one_of(parsed_char, SURROGATE), max_size=8)), max_size=4))
def test_text_children_read_back(parts):
    div = parse(render(Div(*parts)))
    assert (div.text or "") == "".join(lossy(p) for p in parts)
