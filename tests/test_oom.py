"""Running out of memory: each callable, with the interpreter's allocator made
to fail from its n-th allocation on, for every n until the call no longer
meets a failure.  Every attempt succeeds or raises (MemoryError, or the
call's own error); none crashes or returns without an exception set
(SystemError), and on a debug interpreter none leaks a reference.

Uses _testcapi's allocation hooks; skipped where the interpreter lacks them.
The module's own C++ allocations are not hooked: they fail as MemoryError
through one path, which the binding facility's guard covers.
"""

import gc
import sys

import pytest

from helpers import BadStr, Index, Renders
from wevra import (
    Custom, Div, Fragment, Frame, InlineStyle, Keyframes, Media, On, Raw, RawCss, RawJs, Rule,
    Script, Span, Style, render,
)

testcapi = pytest.importorskip("_testcapi")
if not hasattr(testcapi, "set_nomemory"):
    pytest.skip("no allocation hooks", allow_module_level=True)


# Everything the calls use is made before the allocator fails.
PROTO, BAD, INDEX, SPAN = Renders([Span("p"), "q"]), BadStr("b"), Index(5), Span("s").id("i")
STYLE = InlineStyle().prop("a", "b")
RULE, FRAME, HANDLER, RAWJS = Rule("p").prop("a", "b"), Frame("f").prop("o", "1"), \
    On.click("a", "b"), RawJs("x")
CHILDREN = ("a<", ["b", SPAN], 1, 2.5, True, PROTO, Raw("r"), Fragment("f"), None, BAD, "\ud800")

CALLS = {
    "factory": lambda: Div(*CHILDREN),
    "custom": lambda: Custom("t", *CHILDREN),
    "fragment": lambda: Fragment(*CHILDREN).__html__(),
    "render": lambda: render(Renders(Div(*CHILDREN))),
    "attributes": lambda: Div().id("a").cls("b", "c").data("d", "e").hidden().tabindex(INDEX)
    .draggable(False).style(STYLE).style("x").attr("k", "v").__html__(),
    "wrong_type": lambda: Div().id(5),
    "int_wrong_type": lambda: Div().tabindex("x"),
    "overflow": lambda: Div().tabindex(2**40),
    "surrogate": lambda: Div().title("\ud800"),
    "bad_child": lambda: Div("a", (1,)),
    "cannot_render": lambda: render(Renders("x")),
    "arguments": lambda: Div().data("a", value="b", name="c"),
    "unexpected": lambda: Rule("p").prop("a", "b", zz=1),
    "missing": lambda: Custom(),
    "surplus": lambda: Div().hidden(True, False),
    "css": lambda: render(Div(Style(RULE, Media("q", RULE), Keyframes("k", FRAME), RawCss("r")))),
    "css_errors": lambda: Media("q", FRAME),
    "builders": lambda: (InlineStyle().prop("a", "b"), Rule("p").prop("c", "d")),
    "script": lambda: render(Script(HANDLER, RAWJS, On.event("e", "s", "j"),
                                    On.document_ready("d")).src("s").defer().async_(False)),
    "script_errors": lambda: Script(HANDLER, "x"),
    "on_errors": lambda: On.click("a", None),
}


def attempt(call, start):
    """Runs `call` with allocations failing from the `start`-th on; True
    when it met no failure."""
    testcapi.set_nomemory(start)
    try:
        call()
    except MemoryError:
        return False
    except SystemError:
        raise
    except Exception:  # noqa: BLE001 - the call's own error, or one caused by the failure
        pass
    finally:
        testcapi.remove_mem_hooks()
    return True


def sweep(call):
    """Every failure point in turn, until the call has met none twenty times
    in a row (a failure may be met and handled without an error)."""
    start = clean = 0
    while clean < 20:
        clean = clean + 1 if attempt(call, start) else 0
        start += 1
        assert start < 5000


@pytest.mark.parametrize("name", CALLS)
def test_allocation_failures(name, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    call = CALLS[name]
    sweep(call)
    total = getattr(sys, "gettotalrefcount", None)
    if total is None:
        return
    # A leak on a failure path would grow the count on every sweep by more
    # than a sweep of a call that allocates nothing of the module's does
    # (that one keeps a reference or two, made by the hooks themselves).
    def growth(call):
        deltas = []
        for _ in range(3):
            gc.collect()
            before = total()
            sweep(call)
            gc.collect()
            deltas.append(total() - before)
        return deltas

    baseline, deltas = growth(lambda: [0.5]), growth(call)
    assert not all(d > b for d, b in zip(deltas, baseline)), (deltas, baseline)
