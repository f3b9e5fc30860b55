"""Renderings one after another: documents from a few bytes to several
mebibytes, in any order, each checked against the model.

A rendering writes into a str of the length its document measured ahead:
each node keeps the length of its children's HTML, summed when it was made.
What it writes must not depend on the renderings before it, on where a
character outside ASCII falls, nor on changes made after a length was taken:
this machine renders documents of very different sizes in turn, with
characters outside ASCII at the first and last bytes of their pieces and
within the last bytes of the document, keeps some documents alive (their
memory is reused by the next) and drops others, gives kept documents as
children of new ones and then changes them, and renders through each entry
point and from inside the rendering protocol, which may change the document
it gives.

Long texts are runs of one character with a few others put in, so that a
document of several mebibytes costs a few string operations to make, and its
model output as few.
"""

import copy
import dataclasses

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, precondition, rule

from test_model import ELEMENTS, ElementNode, FragmentNode, ListNode, ProtocolNode, apply_op, \
    attribute_op, attrs_html, call_op, escape, node
import wevra
from wevra import A, Custom, Fragment, Raw, RawCss, RawJs, Script, Style, Td, Tr, render

KiB, MiB = 1 << 10, 1 << 20


def utf8_len(s):
    return len(s) if s.isascii() else len(s.encode("utf-8", "surrogatepass"))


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
    ops: list = dataclasses.field(default_factory=list)

    def build(self):
        e = Custom(self.tag.value(), *[c.build() for c in self.children])
        for method, args in self.ops:
            call_op(e, method, args)
        return e

    def html(self):
        t, attrs = self.tag.html(), {}
        for method, args in self.ops:
            apply_op(attrs, method, args)
        return f"<{t}{attrs_html(attrs)}>" + "".join(c.html() for c in self.children) + f"</{t}>"


# ---------------------------------------------------------------------------
# Drawing documents

# Lengths in bytes of output: from a few bytes (pieces kept inline, a whole
# document within the sixteen bytes the writer ends with piece by piece) to
# several mebibytes; about 64 KiB, the least rise and fall of memory in use
# that counts as a document for the memory kept for reuse.  The largest come
# most often, so that documents of very different sizes come in turn.
SIZES = [(0, 40), (200, 300), (4 * KiB - 64, 4 * KiB + 64), (64 * KiB - 64, 64 * KiB + 64),
         (MiB - 300, MiB + 300)] + [(2 * MiB, 6 * MiB)] * 3
FILLERS = {"text": ["a", "<", "&", "é"], "raw": ["a", "é"], "tag": ["t"], "css": ["a", "€"],
           "js": ["a", "😀"]}


def draw_run(data):
    kind = data.draw(st.sampled_from(["text", "text", "raw", "css", "js"]), label="kind")
    filler = data.draw(st.sampled_from(FILLERS[kind]), label="filler")
    low, high = data.draw(st.sampled_from(SIZES), label="size class")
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


def draw_document(data):
    """A document drawn with `data`: the model and the entry points that can
    render it."""
    shape = data.draw(st.sampled_from(["fragment", "fragment", "element", "element", "tag",
                                       "protocol", "sheet"]), label="shape")
    if shape == "sheet":
        kind = data.draw(st.sampled_from(["css", "js"]), label="kind")
        low, high = data.draw(st.sampled_from(SIZES), label="size class")
        children = [(kind, data.draw(st.sampled_from(FILLERS[kind])), data.draw(st.integers(low, high)))]
    else:
        children = [draw_run(data) for _ in range(data.draw(st.integers(1, 3)))]
        # A few small documents of the model among the runs.
        for small in data.draw(st.lists(node, max_size=2), label="small nodes"):
            children.insert(data.draw(st.integers(0, len(children))), small)

    # Where each run's text starts in the output, to put characters outside
    # ASCII at given offsets of the whole document; and what is written
    # after the last child.
    close = 0
    if shape == "tag":
        low, high = data.draw(st.sampled_from(SIZES), label="tag size")
        size = data.draw(st.integers(max(1, low), high))
        children.insert(0, ("tag", "t", size))
        start = 1  # after '<'
        close = 2 + size + 1  # '</', the tag, '>'
    elif shape == "element":
        factory = data.draw(st.sampled_from(["Div", "Span", "P", "Section"]))
        ops = data.draw(st.lists(attribute_op, max_size=2))
        tag = ELEMENTS[factory][0]
        start = utf8_len(ElementNode(factory, "", ops, []).html()) - len(f"</{tag}>")
        close = len(f"</{tag}>")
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
    end = pos + close

    # Characters outside ASCII at or near the first and last bytes of the
    # runs (where pieces meet), and within the last twenty bytes of the
    # document (which the writer writes piece by piece, where it copies
    # others sixteen bytes at a time, with scratch bytes past its position).
    ends = [begin + child[2] for child, begin in zip(children, starts) if isinstance(child, tuple)]
    anchors = sorted({b for b in starts if b is not None} | set(ends) | {end})
    marks = data.draw(st.lists(st.tuples(st.sampled_from(anchors), st.integers(-20, 4),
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
    model: object
    value: object  # what the model built
    entries: list
    html: str = None  # what the model writes, when not given

    def __post_init__(self):
        if self.html is None:
            self.html = self.model.html()

    def changeable(self):
        return isinstance(self.model, (ElementNode, LongTag))

    def change(self, ops):
        """Applies attribute operations to the element and its model."""
        for method, args in ops:
            call_op(self.value, method, args)
        self.model.ops = [*self.model.ops, *ops]
        self.html = self.model.html()


class RenderingSequences(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.kept = []

    def draw(self, data):
        doc, entries = draw_document(data)
        return Kept(doc, doc.build(), entries)

    def pick(self, data):
        return self.kept[data.draw(st.integers(0, len(self.kept) - 1), label="kept")]

    def keep(self, doc):
        self.kept = self.kept[-3:] + [doc]  # long documents add up: the oldest go

    @rule(data=st.data(), keep=st.booleans())
    def render_new(self, data, keep):
        doc = self.draw(data)
        entry = data.draw(st.sampled_from(doc.entries), label="entry")
        check(ENTRIES[entry](doc.value), doc.html)
        if keep:
            self.keep(doc)

    @precondition(lambda self: self.kept)
    @rule(data=st.data())
    def render_kept(self, data):
        doc = self.pick(data)
        entry = data.draw(st.sampled_from(doc.entries), label="entry")
        check(ENTRIES[entry](doc.value), doc.html)

    @precondition(lambda self: self.kept)
    @rule(data=st.data(), ops=st.lists(attribute_op, min_size=1, max_size=3))
    def give_as_children_then_change(self, data, ops):
        """Kept documents (one of them maybe more than once) become the
        children of a new element or fragment, which takes their lengths
        now; then an element among them, or the new one, is changed, which
        must reach that element alone."""
        parts = data.draw(st.lists(st.sampled_from(self.kept), min_size=1, max_size=3), label="parts")
        while len(parts) > 1 and sum(len(p.html) for p in parts) > 12 * MiB:
            parts.pop()  # a parent of a few mebibytes will do
        factory = data.draw(st.sampled_from(["Fragment", "Div", "Section"]), label="parent")
        models = [copy.deepcopy(p.model) for p in parts]  # as they are now
        model = FragmentNode(models) if factory == "Fragment" else ElementNode(factory, "", [], models)
        parent = Kept(model, getattr(wevra, factory)(*[p.value for p in parts]), ALL_ENTRIES)
        check(render(parent.value), parent.html)
        target = data.draw(st.sampled_from([p for p in [*parts, parent] if p.changeable()] or [None]),
                           label="changed")
        if target is not None:
            before = parent.html
            target.change(ops)
            entry = data.draw(st.sampled_from(target.entries), label="entry")
            check(ENTRIES[entry](target.value), target.html)
            if target is not parent:
                check(render(parent.value), before)
        if len(parent.html) < 8 * MiB and data.draw(st.booleans(), label="keep the parent"):
            self.keep(parent)

    @rule(data=st.data(), ops=st.lists(attribute_op, max_size=2))
    def render_inside_protocol(self, data, ops):
        """The object's own rendering renders another document first, then
        changes the document it gives, which is measured after."""
        inner = self.pick(data) if self.kept and data.draw(st.booleans()) else self.draw(data)
        outer = self.pick(data) if self.kept and data.draw(st.booleans()) else self.draw(data)

        class Nested:
            def __wevra_render__(self):
                check(render(inner.value), inner.html)
                if outer.changeable():
                    outer.change(ops)
                return outer.value

        check(render(Nested()), outer.html)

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
