"""The HTML writer: escaping, attribute order, void elements; lengths
measured ahead of the writing, and characters outside ASCII where the writer
changes its ways."""

import pytest

from helpers import Reenter, Renders, escape
from wevra import (
    Br, Custom, Div, Fragment, Input, Li, P, Raw, RawCss, RawJs, Script, Span, Style, Td, Tr, Ul,
    render,
)


@pytest.mark.parametrize("text, html", [
    ("plain", "plain"),
    ("a & b < c > d \" e ' f", "a &amp; b &lt; c &gt; d &quot; e ' f"),
    ("&amp;", "&amp;amp;"),
    ("\n\t\x01", "\n\t\x01"),
    ("é\U0001F600<", "é\U0001F600&lt;"),
    ("", ""),
])
def test_text_escaping(text, html):
    assert render(P(text)) == f"<p>{html}</p>"


def test_attribute_values_are_escaped_names_are_not():
    e = Div().attr("a<b", "x\"y'&").attr("", "v")
    assert render(e) == "<div a<b=\"x&quot;y'&amp;\" =\"v\"></div>"


def test_text_elements_and_raw_mixed():
    e = Div("x < y", Br(), Raw("<i>")).id("a&b").hidden().disabled(False).attr("z", "1")
    assert render(e) == '<div id="a&amp;b" hidden z="1">x &lt; y<br><i></div>'


def test_empty_and_void_elements():
    assert render(P()) == "<p></p>"
    assert render(Br()) == "<br>" and render(Br(Span("x"))) == "<br>"
    assert render(Custom("")) == "<></>"


def test_false_flag_keeps_its_place_and_writes_nothing():
    e = Input().hidden(False).id("x")
    assert render(e) == '<input id="x">'
    e.hidden()
    assert render(e) == '<input hidden id="x">'


def test_many_attributes_keep_insertion_order_and_replace_in_place():
    e = Div()
    names = [f"a{i}" for i in range(40)]
    for n in names:
        e.attr(n, n)
    for n in names[::3]:
        e.attr(n, "new")
    e.attr("ID", "1").id("2")
    expected = "".join(f' {n}="{"new" if i % 3 == 0 else n}"' for i, n in enumerate(names))
    assert render(e) == f'<div{expected} ID="1" id="2"></div>'


def test_html_methods_match_render():
    e = Div("a", Span("b")).cls("c")
    assert e.__html__() == e._repr_html_() == render(e) == '<div class="c">a<span>b</span></div>'


def test_changing_a_shared_element_with_many_attributes():
    e = Div("x")
    for i in range(20):
        e.attr(f"a{i}", str(i))
    page = Div(e)
    e.attr("a5", "changed").attr("new", "1")
    assert render(page) == "<div><div" + "".join(f' a{i}="{i}"' for i in range(20)) + ">x</div></div>"
    assert ' a5="changed"' in render(e) and render(e).endswith(' new="1">x</div>')
    e.attr("a19", "again")
    assert render(e).count("a19") == 1


@pytest.mark.parametrize("piece", ["é", "😀", "ab", "€x", "<&>"])
def test_long_documents_of_any_characters(piece):
    text = piece * 20011  # the output grows several times, never to a round length
    html = render(Div(text, Span(text).cls(piece), [text]))
    body = escape(text)
    assert html == f'<div>{body}<span class="{escape(piece)}">{body}</span>{body}</div>'


@pytest.mark.parametrize("n", [0, 1, 7, 8, 15, 16, 17, 40])
@pytest.mark.parametrize("special", ["", "&", '"<'])
def test_lengths_around_the_short_text_limit(n, special):
    """Short names and texts are copied sixteen bytes at a time: tags,
    attribute names and values, and text children of each length around
    that must come out exactly, escaped or not."""
    word = ("abcdefghijklmnopqrstuvwxyz0123456789ABCD" * 2)[:n]
    value = word + special
    escaped = escape(value)
    e = Custom(word or "t", value, Span(value).attr(word or "n", value).hidden(), Raw(value))
    e.attr("x" + word, value).cls(value, value)
    tag = word or "t"
    classes = f' class="{escaped} {escaped}"' if value else ""  # an empty class adds nothing
    assert render(Fragment(e, e)) == 2 * (
        f'<{tag} x{word}="{escaped}"{classes}>{escaped}'
        f'<span {word or "n"}="{escaped}" hidden>{escaped}</span>{value}</{tag}>')


@pytest.mark.parametrize("sizes", [[120000, 30, 120000], [30, 120000, 30, 2500000, 30]])
@pytest.mark.parametrize("late", ["", "é"])
def test_documents_of_changing_length(sizes, late):
    """Longer and shorter documents one after another, and a character
    outside ASCII far into the text, come out whole."""
    for n in sizes:
        text = "a" * n + late
        assert render(Div(text, Span(late))) == f"<div>{text}<span>{late}</span></div>"


# ---------------------------------------------------------------------------
# Every element and fragment keeps the length of its children's HTML, summed
# when it is made; the start tag of the element rendered is measured from
# its attributes then; and the rendering writes into a str of exactly that
# length.  A change that reached a node after its length went into a
# parent's would leave the parent a stale length, and the writing would end
# short of the str's end or run past it.  Each case below changes elements
# in a way that must not reach the documents that hold them (in characters
# of two to four bytes, so that lengths in bytes and in characters differ),
# and gives each document with the HTML it writes.

LONG = "é" * 20  # not kept inline


def changed_after_it_became_a_child():
    e, script = Span("x"), Script(RawJs("s"))
    parent = Div(e, [e], script)
    e.id(LONG).cls("€")
    script.src(LONG)
    parent.cls("😀")  # its own start tag: measured when it is rendered
    return [(parent, '<div class="😀"><span>x</span><span>x</span><script>s</script></div>'),
            (e, f'<span id="{LONG}" class="€">x</span>')]


def copies_changed_again():
    """Changed while shared (so copied), changed again, grown past its room
    for attributes, given as a child between the changes."""
    e = Span("x")
    first = Fragment(e)
    e.id("é")
    second = Fragment(e)
    for i in range(20):
        e.attr(f"a{i}", "€" * i)
    third = Div(e, e)
    e.cls(LONG)
    attrs = ' id="é"' + "".join(f' a{i}="{"€" * i}"' for i in range(20))
    return [(first, "<span>x</span>"), (second, '<span id="é">x</span>'),
            (third, f"<div><span{attrs}>x</span><span{attrs}>x</span></div>"),
            (e, f'<span{attrs} class="{LONG}">x</span>')]


def shared_by_several_parents():
    e = Li("é")
    parents = [Ul(e), Fragment(e, e), Div([e, Fragment(e)])]
    e.attr("😀", "😀" * 8)
    li = "<li>é</li>"
    return [(Fragment(*parents), f"<ul>{li}</ul>{li}{li}<div>{li}{li}</div>"),
            (e, f'<li 😀="{"😀" * 8}">é</li>')]


def changed_during_conversion():
    """By the rendering protocol while a parent collects its children (an
    element collected already, and one inside a fragment collected already),
    and by __index__ while a setter holds the parent."""
    a, b, c = Span("a"), Span("b"), Td("c")

    def change():
        a.attr("x", LONG)
        b.cls("€")

    doc = Div(a, Fragment(b), Renders("p", change), a, b)
    row = Tr(c)
    row.rowspan(Reenter(lambda: c.id("😀")))
    return [(doc, f'<div><span>a</span><span>b</span>p<span x="{LONG}">a</span>'
                  '<span class="€">b</span></div>'),
            (row, '<tr rowspan="1"><td>c</td></tr>'), (c, '<td id="😀">c</td>')]


def same_element_given_twice():
    e = Span("é" * 7).attr("€", "€")
    span = '<span €="€">ééééééé</span>'
    return [(Div(e, e, [e, [e]], Fragment(e, e)), f"<div>{span * 6}</div>")]


def fragment_reused():
    s = Span("é")
    f = Fragment(s, "t")
    doc = Div(f, f, [f])
    many = Fragment(f, Fragment(f, f))
    for _ in range(8):
        many = Fragment(many, many)
    s.id(LONG)
    return [(doc, "<div>" + "<span>é</span>t" * 3 + "</div>"), (many, "<span>é</span>t" * 768)]


CHANGES = [changed_after_it_became_a_child, copies_changed_again, shared_by_several_parents,
           changed_during_conversion, same_element_given_twice, fragment_reused]
ENTRY_POINTS = {
    "render": render,
    "__html__": lambda doc: doc.__html__(),
    "_repr_html_": lambda doc: doc._repr_html_(),
    # The same document rendered inside its own rendering first.
    "protocol": lambda doc: render(Renders(doc, lambda: render(doc))),
    # A child again: its length goes into a new parent's now.
    "child": lambda doc: render(Fragment(doc)),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("case", CHANGES, ids=lambda f: f.__name__)
def test_changes_that_must_not_reach_a_parent(case, entry):
    for doc, html in case():
        assert ENTRY_POINTS[entry](doc) == html


def test_changes_from_inside_the_rendering_protocol():
    """The document a protocol method gives is measured after the method ran:
    what it changed on that document shows, what it changed on a child of
    it does not."""
    a = Span("a")
    doc = Div(a, "t")

    def change():
        assert render(doc) == "<div><span>a</span>t</div>"
        a.id(LONG)
        doc.cls("€" * 9)

    assert render(Renders(doc, change)) == f'<div class="{"€" * 9}"><span>a</span>t</div>'
    assert render(Div(Renders(doc, lambda: doc.id("😀")))) == (
        f'<div><div class="{"€" * 9}" id="😀"><span>a</span>t</div></div>')
    assert render(a) == f'<span id="{LONG}">a</span>'


# ---------------------------------------------------------------------------
# Characters outside ASCII where the writer changes its ways: the str is
# made for ASCII and decoded once when a byte is not; short pieces are copied
# sixteen bytes at a time, with scratch bytes past the position, but in the
# last bytes of a document piece by piece; and a result of 32 MiB or more
# has its pages asked for at once.

# A piece of each kind holding `s`: what makes it, and the HTML it writes.
ELEMENT_PIECES = {
    "tag": (lambda s: Custom(s), lambda s: f"<{s}></{s}>"),
    "tag of an element of one text": (lambda s: Custom(s, "c"), lambda s: f"<{s}>c</{s}>"),
    "attribute name": (lambda s: Span().attr(s, "v"), lambda s: f'<span {s}="v"></span>'),
    "attribute value": (lambda s: Span("c").attr("v", s), lambda s: f'<span v="{escape(s)}">c</span>'),
}
PIECES = {
    "text": (lambda s: s, escape),
    "escaped text": (lambda s: f"<{s}&", lambda s: f"&lt;{escape(s)}&amp;"),
    "raw": (Raw, lambda s: s),
    "style": (lambda s: Style(RawCss(s)), lambda s: f"<style>{s}</style>"),
    "script": (lambda s: Script(RawJs(s)).src(s), lambda s: f'<script src="{escape(s)}">{s}</script>'),
    **ELEMENT_PIECES,
}


def around_16(wide):
    """Texts that start and end with `wide`: one character, 15 and 16 bytes
    (kept inline and not), and longer."""
    n = len(wide.encode())
    return [wide, wide + "a" * (15 - 2 * n) + wide, wide + "a" * (16 - 2 * n) + wide, wide * 10]


@pytest.mark.parametrize("kind", PIECES)
def test_characters_outside_ascii_at_the_ends_of_a_document(kind):
    """A piece with a character of two, three or four bytes as its first and
    last, with 0 to 19 bytes of ASCII after it: first and last in a
    document, and at each distance from its end within the last sixteen
    bytes and beyond, inside an element and not."""
    make, html = PIECES[kind]
    for wide in ["é", "€", "😀"]:
        for s in around_16(wide):
            for after in range(20):
                tail = "z" * after
                docs = [(Fragment(make(s), tail), html(s) + tail),
                        (Div(make(s), tail), f"<div>{html(s)}{tail}</div>")]
                if kind in ELEMENT_PIECES and not after:
                    docs.append((make(s), html(s)))
                for doc, expected in docs:
                    for entry, write in ENTRY_POINTS.items():
                        assert (entry, write(doc)) == (entry, expected)


MiB = 1 << 20


@pytest.mark.parametrize("wide", ["a", "é"], ids=["ASCII", "two-byte"])
def test_results_about_32_mib(wide):
    """Documents from a byte short of 32 MiB to a byte past it, in turn and
    with a small one between, their first and last character `wide`, each
    through another entry point.  They share one large text."""
    head = wide + "b" * (32 * MiB - 100)
    body = Fragment(head)
    written = len(head.encode())
    for size, entry in [(32 * MiB, "render"), (32 * MiB - 1, "__html__"), (None, "render"),
                        (32 * MiB + 1, "_repr_html_"), (32 * MiB, "child")]:
        if size is None:
            assert ENTRY_POINTS[entry](Fragment(wide * 3)) == wide * 3
            continue
        tail = "c" * (size - written - len(wide.encode())) + wide
        got = ENTRY_POINTS[entry](Fragment(body, tail))
        # As got == head + tail, without another 32 MiB made for it.
        assert (len(got), got.startswith(head), got.endswith(tail)) == (
            len(head) + len(tail), True, True), (size, entry)
