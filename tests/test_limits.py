"""Bounds: deep or cyclic input ends in RecursionError, sizes past what a
node records (32 bits) in OverflowError, and memory the system refuses in
MemoryError; never a crash or a cut."""

import os
import sys
from pathlib import Path

import pytest

from helpers import Itself
from wevra import Div, Fragment, render

# What the tests of limits on the address space run in their processes
# lives beside the benchmarks, which run the same; the processes have this
# import path.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))


def test_self_containing_list():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        Div(loop)


def test_protocol_returning_itself():
    with pytest.raises(RecursionError):
        Div(Itself())
    with pytest.raises(RecursionError):
        render(Itself())


@pytest.mark.parametrize("wrap", [Div, Fragment])
def test_nesting_past_the_bound(wrap):
    node = Div("leaf")
    depth = 1
    with pytest.raises(RecursionError):
        while True:
            node = wrap(node)
            depth += 1
    assert depth >= 1000
    assert render(node).count("leaf") == 1


def test_deep_lists_within_the_bound_are_fine():
    nested = "x"
    for _ in range(900):
        nested = [nested]
    assert render(Div(nested)) == "<div>x</div>"


def test_deep_protocol_chain_within_the_bound_is_fine():
    class Step:
        def __init__(self, n):
            self.n = n

        def __wevra_render__(self):
            return Step(self.n - 1) if self.n else "end"

    assert render(Div(Step(900))) == "<div>end</div>"


def test_freeing_the_deepest_documents_takes_no_stack(run_python):
    """The last references to documents as deep as the bound allows go while
    the native stack is all but used up: freeing must not recurse per level."""
    out = run_python("""
        import sys
        from wevra import Div, Fragment, Span

        def deepest(wrap):
            e = Span("x")
            for _ in range(999):
                e = wrap(e)
            return e

        holder = [deepest(Div), deepest(Fragment)]
        freed = False
        sys.setrecursionlimit(10**6)  # so that the native stack runs out first

        class Deeper:
            def __repr__(self):
                global freed
                try:
                    return repr(Deeper())
                except RecursionError:
                    if holder:
                        holder.clear()
                        freed = True
                    raise

        try:
            repr(Deeper())
        except RecursionError:
            pass
        print("freed" if freed else "not freed")
    """)
    assert (out.stdout, out.returncode) == ("freed\n", 0), out.stderr[-2000:]


# ---------------------------------------------------------------------------
# Sizes past 32 bits.  Each needs gigabytes, so each runs only where the
# memory is there, in a process of its own.

GiB = 1 << 30


def available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def needs_memory(gib, what):
    return pytest.mark.skipif(available_memory() < gib * GiB,
                              reason=f"needs {gib} GiB of available memory ({what})")


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="the debug interpreter takes half a minute to make a 4 GiB string")
@needs_memory(12, "a 4 GiB tag, and its copy should it be made")
@pytest.mark.parametrize("extra", [0, 3])
def test_tag_longer_than_32_bits(run_python, extra):
    """Refused before it is copied, not cut to its low 32 bits (which would
    write '<ttt>x</ttt>', or '<>x</>' for exactly 2**32 characters)."""
    out = run_python(f"""
        import resource
        from wevra import Custom, render

        tag = "t" * (2**32 + {extra})
        try:
            e = Custom(tag, "x")
        except OverflowError as error:
            print(error)
        else:
            print("made", render(e)[:20])
        # Only the tag itself was ever held (ru_maxrss is in KiB).
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss < (4 << 20) + (1 << 20))
    """)
    assert (out.stdout, out.returncode) == ("tag is too long\nTrue\n", 0), out.stderr[-2000:]


@needs_memory(160, "a list of 2**32 children, 32 GiB, and the 64 GiB they take when collected")
def test_more_children_than_32_bits(run_python):
    out = run_python("""
        from wevra import Div, Fragment, Span

        children = [Span("x")] * 2**32
        for make in (Div, Fragment):
            try:
                make(children)
            except OverflowError as error:
                print(error)
            else:
                print("made")
    """)
    assert (out.stdout, out.returncode) == ("too many children\n" * 2, 0), out.stderr[-2000:]


@needs_memory(192, "2**32 owners of one element: a 32 GiB list, twice 64 GiB of children")
def test_owners_past_32_bits(run_python):
    """An element with 2**32 owners and more stays shared: a change copies it
    rather than reaching the other owners, and dropping some owners never
    frees it under the rest."""
    out = run_python("""
        from wevra import Fragment, Span, render

        e = Span("x")
        many = Fragment([e] * (2**32 - 1))  # with `e` itself, 2**32 owners
        one = Fragment(e)
        e.cls("changed")
        print(render(one), render(e))
        del e
        print(render(one), render(Fragment([one] * 2)))
        del many
        print(render(one))
    """)
    assert (out.stdout, out.returncode) == (
        '<span>x</span> <span class="changed">x</span>\n'
        "<span>x</span> <span>x</span><span>x</span>\n"
        "<span>x</span>\n", 0), out.stderr[-2000:]


def test_document_longer_than_any_buffer():
    """A subtree given twice doubles a document's length at each level: one
    that no buffer could hold raises MemoryError before anything is made,
    wherever it is rendered from."""
    doc = Div("x" * 1000)
    for _ in range(31):  # 2**31 copies: some two terabytes of HTML
        doc = Fragment(doc, doc)
    for render_it in (render, lambda d: d.__html__(), lambda d: render(Div(d))):
        with pytest.raises(MemoryError):
            render_it(doc)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer reserves more address space than any limit leaves")
def test_memory_the_system_refuses(run_python):
    """With the address space limited, documents that need more memory than
    is left raise MemoryError, one large block or many small ones; what the
    module holds stays sound, and it goes on working."""
    out = run_python("""
        import resource
        from wevra import Div, Span, render

        text = "x" * (256 << 20)
        small = render(Div(Span("a")).cls("b"))
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (128 << 20), resource.RLIM_INFINITY))
        failures = []
        # One large block; then texts of a kilobyte, small blocks of the
        # module's own for each few bytes of the interpreter's.
        for make in (lambda: Div(text), lambda: [Div(text[:1000]) for _ in range(1_000_000)]):
            try:
                make()
            except MemoryError:
                failures.append("MemoryError")
        assert render(Div(Span("a")).cls("b")) == small
        print(failures)
    """)
    assert (out.returncode, out.stdout) == (0, "['MemoryError', 'MemoryError']\n"), out.stderr


SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
def test_a_chunk_needs_only_its_own_address_space(run_python):
    """With the address space limited, the module's memory runs out only
    when less than one chunk (32 MiB) of it is left: a chunk is mapped where
    it fits as it is, not cut from a mapping twice its size."""
    out = run_python("""
        import resource
        from wevra import Div

        def mapped():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        held = [None] * 8_000_000  # the interpreter's memory, all made now
        Div("x")
        limit = mapped() + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            for i in range(len(held)):
                held[i] = Div("x")
        except MemoryError:
            print((limit - mapped()) >> 20)
    """)
    assert out.returncode == 0, out.stderr[-3000:]
    assert 0 <= int(out.stdout) < 32, out.stdout


@pytest.mark.skipif(SANITIZED, reason="the sanitizer build puts a red zone after every block")
@pytest.mark.parametrize("make", [
    "Div(t)", "Raw(t)", "RawCss(t)", "RawJs(t)", "Rule(t)", "Rule('p').color(t)",
    "InlineStyle().color(t)", "Media(t)", "Keyframes(t)", "On.click(t, 'go()')", "On.click('#b', t)",
])
def test_a_text_the_size_of_a_block_takes_that_block(run_python, make):
    """Texts are kept at their exact length, in the document and in the
    style and script models alike: ten texts of 3 MiB, the size of a large
    block, take 30 MiB of address space, not a block of the next size each."""
    out = run_python(f"""
        import ctypes
        import wevra._core
        from wevra import Div, InlineStyle, Keyframes, Media, On, Raw, RawCss, RawJs, Rule

        core = ctypes.PyDLL(wevra._core.__file__)
        core.wevra_mapped_bytes.restype = ctypes.c_size_t
        t = "x"
        small = {make}  # the module's memory and its tables are there
        t = "x" * (3 << 20)
        before = core.wevra_mapped_bytes()
        held = [{make} for _ in range(10)]
        print((core.wevra_mapped_bytes() - before) >> 20)
    """)
    assert (out.stdout, out.returncode) == ("30\n", 0), out.stderr[-3000:]


# A process with its address space limited: `limit_at(extra)` sets the limit
# at what is mapped now and `extra` more bytes; `left()` is what is left of
# it, in MiB.
ADDRESS_SPACE = """
import gc, mmap, time
from wevra import Div, Span, render
from measure import limit_address_space, mapped, run_out_of_memory

def limit_at(extra):
    global LIMIT
    LIMIT = limit_address_space(extra)

def left():
    return (LIMIT - mapped()) >> 20
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
def test_kept_large_blocks_yield_what_a_refused_mapping_needs(run_python):
    """Large blocks kept for reuse hold address space as blocks in use do:
    when the system refuses a mapping, the oldest go back until it fits,
    and the rest stay kept for reuse."""
    out = run_python(ADDRESS_SPACE + """
Div("x")
limit_at(400 << 20)
held = [Div("a" * (3 << 20)) for _ in range(120)]
del held  # 360 MiB kept for reuse
text = "b" * (7 << 20)
ballast = mmap.mmap(-1, (left() - 4) << 20)  # the text's copy fits only in what is kept
big = Div(text)
print(left() < 32)
""")
    assert (out.stdout, out.returncode) == ("True\n", 0), out.stderr[-3000:]


# Documents of every kind that renders, around a text of 16 MiB (`t`, or
# `accented`, a mebibyte of it not ASCII).
RENDERED = {
    "element": "Div(t)",
    "fragment": "Fragment(t, Span('x'))",
    "style sheet": "Style(RawCss(t))",
    "script": "Script(RawJs(t))",
    "raw HTML": "Raw(t)",
    "element, not ASCII": "Div(accented)",
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
@pytest.mark.parametrize("document", RENDERED.values(), ids=list(RENDERED))
def test_kept_memory_yields_to_a_rendering_the_system_refuses(run_python, document):
    """The str of a rendering is the interpreter's memory: when the system
    refuses it, what the module keeps makes room for all of it, as for a
    mapping of its own, and the rendering goes on.  Whatever renders, and
    with 1 MiB of slack only, so that room for less than the whole str
    would not do."""
    out = run_python(ADDRESS_SPACE + f"""
from wevra import Fragment, Raw, RawCss, RawJs, Script, Style
t = "x" * (16 << 20)
accented = t.replace("x", "\\u00e9", 1 << 20)
doc = {document}
held = [Div("a" * (3 << 20)) for _ in range(30)]
del held  # 90 MiB kept for reuse
limit_at(100 << 20)
ballast = mmap.mmap(-1, (left() - 1) << 20)  # the str fits only in what is kept
print(len(doc.__html__()) >= 15 << 20)
""")
    assert (out.stdout, out.returncode) == ("True\n", 0), out.stderr[-3000:]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
def test_room_for_part_of_a_rendering_is_worth_asking_again(run_python):
    """What the module keeps may hold less than the whole str of a rendering:
    with what is left under the limit (or free in the interpreter's own
    heap) it fits, and the rendering goes on."""
    out = run_python(ADDRESS_SPACE + """
doc = Div("x" * (16 << 20))
held = [Div("a" * (3 << 20)) for _ in range(3)]
del held  # 9 MiB kept for reuse
limit_at(100 << 20)
ballast = mmap.mmap(-1, (left() - 9) << 20)  # 9 MiB left: 18 with what is kept
print(len(doc.__html__()) >= 16 << 20)
""")
    assert (out.stdout, out.returncode) == ("True\n", 0), out.stderr[-3000:]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
def test_a_rendering_that_nothing_kept_can_meet_is_a_memory_error_of_the_module(run_python):
    """When what is kept makes some room but not enough, the rendering raises
    MemoryError as a mapping of the module's own would: the work the program
    then drops and collects gives its address space back at once."""
    out = run_python(ADDRESS_SPACE + """
doc = Div("x" * (64 << 20))
work = [Div("b" * (3 << 20)) for _ in range(10)]
held = [Div("a" * (3 << 20)) for _ in range(3)]
del held  # 9 MiB kept for reuse
limit_at(32 << 20)
try:
    doc.__html__()
except MemoryError:
    room = left()
    del work
    gc.collect()
    print(left() - room >= 30)
""")
    assert (out.stdout, out.returncode) == ("True\n", 0), out.stderr[-3000:]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
def test_kept_chunks_yield_to_a_refused_mapping(run_python):
    """What a large page leaves kept makes room for a large block the system
    refuses, and the chunk that stays takes the next blocks: memory runs out
    only when the address space does, wherever the system puts the block.
    Ten fresh processes, ten placements."""
    code = ADDRESS_SPACE + """
render(Div([Span(i) for i in range(300_000)]))
gc.collect()
text = "b" * (7 << 20)
limit_at(64 << 20)
ballast = mmap.mmap(-1, (left() - 4) << 20)
big = Div(text)
print(type(big).__name__)
"""
    for _ in range(10):
        out = run_python(code)
        assert (out.stdout, out.returncode) == ("Element\n", 0), out.stderr[-3000:]


# Work that runs the module's memory out, one piece at a time: small blocks,
# blocks of 2 MiB in runs of their own, large blocks each a mapping.
DROPPED_WORK = {
    "fragments of spans": "fragment",
    "handlers of 2 MiB": "lambda: On.click('#b', HANDLER)",
    "texts of 3 MiB": "lambda: Div(TEXT)",
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
@pytest.mark.parametrize("make", DROPPED_WORK.values(), ids=list(DROPPED_WORK))
def test_work_dropped_after_a_memory_error_leaves_its_address_space(run_python, make):
    """With a limit just past two chunks, work made until the module's memory
    runs out is dropped and collected: when gc.collect() returns, with no
    call of the module since, the rest of the process has the address space
    back (all but what the module held before), and the interpreter's own
    memory fits in it.  The program goes on."""
    out = run_python(ADDRESS_SPACE + f"""
from wevra import On
from measure import fragment
HANDLER, TEXT = "x" * (2 << 20), "x" * (3 << 20)
page = lambda: Div([Span(i) for i in range(20_000)])
render(page())
gc.collect()
limit_at(65 << 20)
run_out_of_memory({make})
room = left()
interpreters = bytearray(40 << 20)
print(room >= 60, len(render(page())) > 0)
""")
    assert (out.stdout, out.returncode) == ("True True\n", 0), out.stderr[-3000:]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer maps memory of its own at every call")
def test_every_unmap_refused_at_the_mapping_limit_comes_back(run_python, monkeypatch):
    """At the process's limit of mappings the system will not unmap a block
    in the middle of one of its own (it merges neighbouring mappings, and a
    hole would need one more).  Blocks kept for reuse and dropped there,
    every other one of 600 side by side, still give their memory back at
    the limit; once the process is below it, every byte of their address
    space comes back too, however many unmaps were refused, and the module
    holds no more than before them."""
    monkeypatch.setenv("WEVRA_KEPT_SPAN_MS", "50")
    out = run_python("""
import ctypes, mmap, os, time
import wevra._core
from wevra import Div, render

core = ctypes.PyDLL(wevra._core.__file__)
leftover_bytes, mapped_bytes = core.wevra_leftover_bytes, core.wevra_mapped_bytes
leftover_bytes.restype = mapped_bytes.restype = ctypes.c_size_t
with open("/proc/sys/vm/max_map_count") as f:
    max_count = int(f.read())
if max_count > 2_000_000:
    print(f"skip: vm.max_map_count is {max_count}, too many mappings to make here")
    raise SystemExit
# At the limit, the interpreter is refused any memory it asks of the system
# anew: what the test needs then is made now.
STATUS, BUFFER = os.open("/proc/self/status", os.O_RDONLY), bytearray(1 << 14)
fill = [None] * max_count
small = Div("x")

def status(key):
    os.preadv(STATUS, [BUFFER], 0)
    at = BUFFER.find(key.encode() + b":")
    return int(BUFFER[at:BUFFER.find(b"kB", at)].split()[1]) << 10

def until(done):  # looks, in spans of 50 ms, until done() or a deadline
    deadline = time.monotonic() + 60
    while not done() and time.monotonic() < deadline:
        render(small)
    return done()

Div("x" * (3 << 20))  # made and dropped: the table of kept blocks is there
mapped_before = mapped_bytes()
text = "x" * 2_200_000  # a block of its own, 2.5 MiB of address space
texts = [Div(text) for _ in range(600)]
try:
    for i in range(len(fill)):  # mappings that cannot merge, to the limit
        fill[i] = mmap.mmap(-1, 4096, prot=mmap.PROT_READ if i % 2 else mmap.PROT_WRITE)
    print("skip: the mapping limit was not reached")
    raise SystemExit
except (OSError, MemoryError):
    pass
rss = status("VmRSS")
del texts[::2]
resident_back = until(lambda: rss - status("VmRSS") >= 300 * len(text) * 0.95)
refused = leftover_bytes()
del fill, texts
# All of it is due a span after it is dropped, and what is due goes back
# whole: the module then holds no more than before the blocks.
every_byte_back = until(lambda: leftover_bytes() == 0 and mapped_bytes() <= mapped_before)
print(resident_back, refused >= 257 * len(text), every_byte_back)
""")
    assert out.returncode == 0, out.stderr[-3000:]
    if out.stdout.startswith("skip: "):
        pytest.skip(out.stdout[6:].strip())
    assert out.stdout == "True True True\n"
