"""Renderings one after another: documents from a few bytes to several
mebibytes, in any order, each checked against the model.

What a rendering writes must not depend on the renderings before it, nor
on where in its buffers a character falls: this machine renders documents of
very different sizes in turn, with characters outside ASCII near the sizes
at which buffers are made or grown, keeps some documents alive (their
memory is reused by the next) and drops others, and renders through each
entry point and from inside the rendering protocol.

Long texts are runs of one character with a few others put in, so that a
document of several mebibytes costs a few string operations to make, and its
model output as few.
"""

import dataclasses

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, precondition, rule

from test_model import ELEMENTS, ElementNode, FragmentNode, ListNode, ProtocolNode, attribute_op, \
    escape, node
from wevra import A, Custom, Fragment, Raw, RawCss, RawJs, Script, Style, Td, Tr, render

KiB, MiB = 1 << 10, 1 << 20
# Renderings once sized their first buffer from the length of the last one,
# at most this much; a longer first write after a long document then ran
# past the buffer's end.
CAP = 4 * MiB


def utf8_len(s):
    return len(s) if s.isascii() else len(s.encode("utf-8", "surrogatepass"))


def growth(start, limit=24 * MiB):
    """The sizes a buffer that starts at `start` takes in turn: doubling up
    to a mebibyte, then a quarter more each time."""
    size = start
    while size <= limit:
        yield size
        size = size * 2 if size < MiB else size + size // 4


# ---------------------------------------------------------------------------
# Model nodes for long texts

# Wrapped around a run of each kind, as the rendering writes it.
WRAP = {"text": ("", ""), "raw": ("", ""), "tag": ("", ""),
        "css": ("<style>", "</style>"), "js": ("<script>", "</script>")}

# Characters put into runs: the first and last of two, three and four bytes
# in UTF-8, and lone surrogates (which a text child writes as three U+FFFD,
# and no other kind accepts).
WIDE = ["\x80", "é", "\u07ff", "\u0800", "€", "\uffff", "\U00010000", "😀"]
SURROGATES = ["\ud800", "\udfff"]


def as_written(kind, s):
    if kind == "text":
        return escape(s.replace("\ud800", "\ufffd" * 3).replace("\udfff", "\ufffd" * 3))
    return s


@dataclasses.dataclass
class Run:
    """The text `filler * n + c` for each (n, c) of `parts`, as a child of
    the given kind: a text, Raw, a style sheet of RawCss or a script of
    RawJs."""
    kind: str
    filler: str
    parts: tuple

    def value(self):
        return "".join(self.filler * n + c for n, c in self.parts)

    def build(self):
        v = self.value()
        return {"text": lambda: v, "raw": lambda: Raw(v), "css": lambda: Style(RawCss(v)),
                "js": lambda: Script(RawJs(v))}[self.kind]()

    def html(self):
        fill = as_written(self.kind, self.filler)
        before, after = WRAP[self.kind]
        return before + "".join(fill * n + as_written(self.kind, c) for n, c in self.parts) + after

    def __repr__(self):  # the text itself may be mebibytes long
        return f"Run({self.kind!r}, {self.filler!r}, {self.parts!r})"


@dataclasses.dataclass
class LongTag:
    """A custom element whose tag is a run."""
    tag: Run
    children: list

    def build(self):
        return Custom(self.tag.value(), *[c.build() for c in self.children])

    def html(self):
        t = self.tag.html()
        return f"<{t}>" + "".join(c.html() for c in self.children) + f"</{t}>"


# ---------------------------------------------------------------------------
# Drawing documents

# Lengths in bytes of output, around each size a buffer passes on its way up
# and above the largest first buffer; the last two are most often the first
# thing written, so that a long rendering is often followed by a long first
# write.
SIZES = [(0, 40), (200, 300), (4 * KiB - 64, 4 * KiB + 64), (64 * KiB - 64, 64 * KiB + 64),
         (CAP - 300, CAP + 300), (CAP + 1, CAP + 2 * MiB)]
FIRST_SIZES = SIZES + [(CAP + 1, CAP + 2 * MiB)] * 3
FILLERS = {"text": ["a", "<", "&", "é"], "raw": ["a", "é"], "tag": ["t"], "css": ["a", "€"],
           "js": ["a", "😀"]}


def draw_run_spec(data, first):
    kind = data.draw(st.sampled_from(["text", "text", "raw", "css", "js"]), label="kind")
    filler = data.draw(st.sampled_from(FILLERS[kind]), label="filler")
    low, high = data.draw(st.sampled_from(FIRST_SIZES if first else SIZES), label="size class")
    return kind, filler, data.draw(st.integers(low, high), label="size")


def make_run(kind, filler, size, marks, split):
    """Runs of about `size` bytes of output with each (offset, char) of
    `marks` starting at or just before that offset of the run's output; a
    split one puts each character in a child of its own."""
    width = utf8_len(as_written(kind, filler))
    parts, pos = [], 0
    for offset, c in sorted(marks):
        n = max(0, (offset - pos) // width)
        parts.append((n, c))
        pos += n * width + utf8_len(as_written(kind, c))
    parts.append((max(0, (size - pos) // width), ""))
    if not split:
        return [Run(kind, filler, tuple(parts))]
    runs = []
    for n, c in parts:
        runs.append(Run(kind, filler, ((n, ""),)))
        if c:
            runs.append(Run(kind, filler, ((0, c),)))
    return runs


def draw_document(data, last):
    """A document drawn with `data`; `last` is the length of the rendering
    before it.  Returns the model and the entry points that can render it."""
    shape = data.draw(st.sampled_from(["fragment", "fragment", "element", "tag", "protocol",
                                       "sheet"]), label="shape")
    if shape == "sheet":
        kind = data.draw(st.sampled_from(["css", "js"]), label="kind")
        low, high = data.draw(st.sampled_from(SIZES), label="size class")
        children = [(kind, data.draw(st.sampled_from(FILLERS[kind])), data.draw(st.integers(low, high)))]
    else:
        children = [draw_run_spec(data, i == 0) for i in range(data.draw(st.integers(1, 3)))]
        # A few small documents of the model among the runs.
        for small in data.draw(st.lists(node, max_size=2), label="small nodes"):
            children.insert(data.draw(st.integers(0, len(children))), small)

    # Where each run's text starts in the output, to put characters outside
    # ASCII at given offsets of the whole document.
    if shape == "tag":
        low, high = data.draw(st.sampled_from(SIZES[:-1]) | st.just((CAP + 1, CAP + MiB)),
                              label="tag size")
        children.insert(0, ("tag", "t", data.draw(st.integers(max(1, low), high))))
        start = 1  # after '<'
    elif shape == "element":
        factory = data.draw(st.sampled_from(["Div", "Span", "P", "Section"]))
        ops = data.draw(st.lists(attribute_op, max_size=2))
        tag = ELEMENTS[factory][0]
        start = utf8_len(ElementNode(factory, "", ops, []).html()) - len(f"</{tag}>")
    else:
        start = 0
    starts, pos = [], start
    for child in children:
        if isinstance(child, tuple):
            kind, _, size = child
            starts.append(pos + len(WRAP[kind][0]))
            pos += size + len(WRAP[kind][0]) + len(WRAP[kind][1])
            if kind == "tag":
                pos += 1  # '>'
        else:
            starts.append(None)
            pos += utf8_len(child.html())
    total = pos

    # Offsets where a growing buffer grows (text the model keeps grows so),
    # and where one sized from the last rendering's length would.
    hinted = min(last + 256, CAP)
    boundaries = sorted({*growth(256), *growth(MiB), CAP, last + 256, *growth(hinted)})
    near = [b for b in boundaries if b < total + 8] or [0]
    marks = data.draw(st.lists(st.tuples(st.sampled_from(near), st.integers(-4, 4),
                                         st.sampled_from(WIDE + SURROGATES)), max_size=3),
                      label="characters outside ASCII")
    split = data.draw(st.booleans(), label="split")

    built = []
    for child, begin in zip(children, starts):
        if not isinstance(child, tuple):
            built.append(child)
            continue
        kind, filler, size = child
        own = [(b + d - begin, c) for b, d, c in marks
               if begin <= b + d < begin + size and (kind == "text" or c not in SURROGATES)]
        built.extend(make_run(kind, filler, size, own, split and kind in ("text", "raw")))

    if shape == "sheet":
        return built[0], ALL_ENTRIES  # a style sheet or script on its own
    if shape == "tag":
        return LongTag(built[0], built[1:]), ALL_ENTRIES
    if shape == "element":
        return ElementNode(factory, "", ops, built), ALL_ENTRIES
    nesting = data.draw(st.sampled_from(["flat", "list", "fragment"]), label="nesting")
    if nesting == "list":
        built = [ListNode(built)]
    elif nesting == "fragment":
        built = [FragmentNode(built)]
    doc = FragmentNode(built)
    if shape == "protocol":
        return ProtocolNode(doc), ["render"]
    return doc, ALL_ENTRIES


ENTRIES = {"render": render, "__html__": lambda x: x.__html__(),
           "_repr_html_": lambda x: x._repr_html_()}
ALL_ENTRIES = sorted(ENTRIES)


def check(got, expected):
    """As `got == expected`, telling only where two long texts part."""
    if got == expected:
        return
    i = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
             min(len(got), len(expected)))
    raise AssertionError(f"{len(got)} characters where the model has {len(expected)}; they part "
                         f"at {i}: {got[max(0, i - 20):i + 20]!r} vs "
                         f"{expected[max(0, i - 20):i + 20]!r}")


@dataclasses.dataclass
class Kept:
    value: object  # what the model built
    html: str
    entries: list


class RenderingSequences(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.kept = []
        self.last = 0  # bytes the last rendering wrote, as far as this machine knows

    def rendered(self, got, expected):
        check(got, expected)
        self.last = utf8_len(expected)

    def draw(self, data):
        doc, entries = draw_document(data, self.last)
        return Kept(doc.build(), doc.html(), entries)

    def pick(self, data):
        return self.kept[data.draw(st.integers(0, len(self.kept) - 1), label="kept")]

    @rule(data=st.data(), keep=st.booleans())
    def render_new(self, data, keep):
        doc = self.draw(data)
        entry = data.draw(st.sampled_from(doc.entries), label="entry")
        self.rendered(ENTRIES[entry](doc.value), doc.html)
        if keep:
            self.kept = self.kept[-3:] + [doc]  # long documents add up: the oldest go

    @precondition(lambda self: self.kept)
    @rule(data=st.data())
    def render_kept(self, data):
        doc = self.pick(data)
        entry = data.draw(st.sampled_from(doc.entries), label="entry")
        self.rendered(ENTRIES[entry](doc.value), doc.html)

    @rule(data=st.data())
    def render_inside_protocol(self, data):
        """The object's own rendering renders another document first, so the
        length the outer one starts from is the inner one's."""
        inner = self.pick(data) if self.kept and data.draw(st.booleans()) else self.draw(data)
        outer = self.pick(data) if self.kept and data.draw(st.booleans()) else self.draw(data)
        machine = self

        class Nested:
            def __wevra_render__(self):
                machine.rendered(render(inner.value), inner.html)
                return outer.value

        self.rendered(render(Nested()), outer.html)

    @precondition(lambda self: self.kept)
    @rule(data=st.data())
    def drop(self, data):
        del self.kept[data.draw(st.integers(0, len(self.kept) - 1), label="dropped")]


# Each step writes up to tens of mebibytes: a tenth of the examples of the
# profile in force (never fewer than four) keeps the run to seconds.
RenderingSequences.TestCase.settings = settings(
    max_examples=max(4, settings.default.max_examples // 10), stateful_step_count=12,
    suppress_health_check=[HealthCheck.too_slow])
test_rendering_sequences = RenderingSequences.TestCase


# ---------------------------------------------------------------------------
# The memory of freed documents is kept for the next ones, as much as the
# last documents took, and all of it given back when they shrink.  A large
# document (its nodes well past what is kept at the least), small ones after
# it until what is kept goes back, then the large one again: each must come
# out whole, on memory reused, given back and taken anew.

def table(n, word):
    rows = [Tr(Td(f"{word}{i}"), Td(A("<a&b>").href(f"/x/{i}")).cls("c"), Td(i)).data("i", str(i))
            for i in range(n)]
    html = "".join(f'<tr data-i="{i}"><td>{word}{i}</td><td class="c"><a href="/x/{i}">'
                   f"&lt;a&amp;b&gt;</a></td><td>{i}</td></tr>" for i in range(n))
    return Fragment(rows), html


def test_documents_large_small_and_large_again():
    for n, word in [(80_000, "a"), (2_000, "b"), (3_000, "c"), (1_000, "d"), (80_000, "é"),
                    (500, "f")]:
        doc, html = table(n, word)
        assert render(doc) == html
        del doc
