"""The HTML writer: escaping, attribute order, void elements."""

import pytest

from wevra import Br, Custom, Div, Fragment, Input, P, Raw, Span, render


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
    def esc(s):
        return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

    body = esc(text)
    assert html == f'<div>{body}<span class="{esc(piece)}">{body}</span>{body}</div>'


@pytest.mark.parametrize("n", [0, 1, 7, 8, 15, 16, 17, 40])
@pytest.mark.parametrize("special", ["", "&", '"<'])
def test_lengths_around_the_short_text_limit(n, special):
    """Short names and texts are copied sixteen bytes at a time: tags,
    attribute names and values, and text children of each length around
    that must come out exactly, escaped or not."""
    word = ("abcdefghijklmnopqrstuvwxyz0123456789ABCD" * 2)[:n]
    value = word + special
    esc = value.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")
    e = Custom(word or "t", value, Span(value).attr(word or "n", value).hidden(), Raw(value))
    e.attr("x" + word, value).cls(value, value)
    tag = word or "t"
    classes = f' class="{esc} {esc}"' if value else ""  # an empty class adds nothing
    assert render(Fragment(e, e)) == 2 * (
        f'<{tag} x{word}="{esc}"{classes}>{esc}'
        f'<span {word or "n"}="{esc}" hidden>{esc}</span>{value}</{tag}>')


@pytest.mark.parametrize("sizes", [[120000, 30, 120000], [30, 120000, 30, 2500000, 30]])
@pytest.mark.parametrize("late", ["", "é"])
def test_documents_of_changing_length(sizes, late):
    """Longer and shorter documents one after another, and a character
    outside ASCII far into the text, come out whole."""
    for n in sizes:
        text = "a" * n + late
        assert render(Div(text, Span(late))) == f"<div>{text}<span>{late}</span></div>"


# Documents whose first write alone is longer than any first buffer a
# rendering takes on its own (4 MiB): the text of a fragment, a tag, Raw
# text, text that escaping makes that long, and a style sheet or script
# inside a fragment, which is written whole.
FIRST_WRITES = {
    "text": ('Fragment(big)', 'big'),
    "tag": ('Custom(big)', 'f"<{big}></{big}>"'),
    "raw": ('Fragment(Raw(big))', 'big'),
    "escaped": ('Fragment("<" * (2 << 20))', '"&lt;" * (2 << 20)'),
    "style": ('Fragment(Style(RawCss(big)))', 'f"<style>{big}</style>"'),
    "script": ('Fragment(Script(RawJs(big)))', 'f"<script>{big}</script>"'),
}
ENTRY_POINTS = {
    "render": "render(doc)",
    "__html__": "doc.__html__()",
    "_repr_html_": "doc._repr_html_()",
    # The previous length is set by a rendering inside the same call.
    "protocol": "render(RendersItself(doc))",
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("first", FIRST_WRITES)
def test_long_first_write_after_a_long_document(run_python, first, entry):
    """After a document longer than the largest first buffer, another whose
    first write is longer still than that buffer comes out whole: the
    same document again, and after a different, longer one."""
    doc, expected = FIRST_WRITES[first]
    out = run_python(f"""
        from wevra import Custom, Div, Fragment, Raw, RawCss, RawJs, Script, Style, render

        class RendersItself:
            def __init__(self, doc):
                self.doc = doc

            def __wevra_render__(self):
                assert render(self.doc) == expected
                return self.doc

        big = "a" * (5 << 20)
        doc, expected = {doc}, {expected}
        results = [{ENTRY_POINTS[entry]} == expected for _ in range(2)]
        render(Div("b" * (9 << 20)))
        results.append({ENTRY_POINTS[entry]} == expected)
        print(results)
    """)
    assert (out.stdout, out.returncode) == ("[True, True, True]\n", 0), out.stderr[-2000:]
