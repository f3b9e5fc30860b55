"""Import, registration order, __all__ and the shape of the classes."""

import ctypes
import gc
import importlib
import importlib.util
import json
import sys

import pytest

import wevra
import wevra._core as core

FACTORIES = (
    "Html Head Title Base Link Meta Body Article Section Nav Aside H1 H2 H3 H4 H5 H6 Hgroup "
    "Header Footer Address P Hr Pre Blockquote Ol Ul Menu Li Dl Dt Dd Figure Figcaption Main "
    "Search Div A Em Strong Small S Cite Q Dfn Abbr Ruby Rt Rp Data Time Code Var Samp Kbd Sub "
    "Sup I B U Mark Bdi Bdo Span Br Wbr Ins Del Picture Source Img Iframe Embed Object Video "
    "Audio Track Map Area Table Caption Colgroup Col Tbody Thead Tfoot Tr Td Th Form Label Input "
    "Button Select Datalist Optgroup Option Textarea Output Progress Meter Fieldset Legend "
    "Details Summary Dialog Noscript Template Slot Canvas"
).split()
VOID = {"Base", "Link", "Meta", "Hr", "Br", "Wbr", "Source", "Img", "Embed", "Track", "Area",
        "Col", "Input"}


def test_all_lists_every_name_once_in_registration_order():
    names = core.__all__
    assert type(names) is list
    assert len(names) == len(set(names))
    assert names[:5] == ["Element", "Fragment", "Raw", "HxSwap", "Custom"]
    assert names[5:115] == FACTORIES
    assert names[-1] == "render"
    for name in names:
        assert getattr(core, name) is not None


def test_package_reexports_the_module():
    assert wevra.__all__ == core.__all__
    assert wevra.Div is core.Div and wevra.render is core.render


def test_module_docstring_and_function_modules():
    assert core.__doc__.startswith("Top-level module definition")
    assert core.render.__module__ == core.__name__ == "wevra._core"
    assert core.Div.__module__ == core.__name__
    assert core.Element.__module__ == "builtins"


def test_reimport_shares_type_objects_and_makes_new_functions():
    first = sys.modules.pop("wevra._core")
    try:
        second = importlib.import_module("wevra._core")
        assert second is not first
        assert second.Element is first.Element and second.HxSwap is first.HxSwap
        assert second.Div is not first.Div
        assert second.__all__ == first.__all__ and second.__all__ is not first.__all__
    finally:
        sys.modules["wevra._core"] = first


def ml_flags(function):
    """The flags of a built-in function's method definition (m_ml, right
    after the object's header; ml_flags after ml_name and ml_meth)."""
    ml = ctypes.c_void_p.from_address(id(function) + object.__basicsize__).value
    return ctypes.c_int.from_address(ml + 2 * ctypes.sizeof(ctypes.c_void_p)).value


def test_module_functions_are_static_and_hold_the_module_they_fill():
    """Each function is METH_FASTCALL | METH_KEYWORDS | METH_STATIC, so
    Python shows no `__self__`; it holds the module object it was added to,
    whether or not that one made the classes."""
    spec = core.__spec__
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    for module in (core, second):
        functions = [f for f in map(module.__dict__.get, module.__all__) if not isinstance(f, type)]
        assert [f.__name__ for f in functions] == ["Custom", *FACTORIES, "render"]
        for f in functions:
            assert (f.__self__, hex(ml_flags(f))) == (None, "0xa2"), f.__name__
            assert any(r is module for r in gc.get_referents(f)), f.__name__


@pytest.mark.parametrize("name", ["Element", "Fragment", "Raw", "HxSwap"])
def test_class_shape(name):
    cls = getattr(core, name)
    assert cls.__module__ == "builtins" and cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    cls.extra = 1  # an ordinary mutable type
    del cls.extra


@pytest.mark.parametrize("name", ["Element", "HxSwap"])
def test_classes_without_constructor_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(core, name)()


def test_docstrings_and_text_signatures():
    assert core.Element.__doc__ == (
        "Wrap a core `Element` for Python exposure with chainable attribute setters")
    assert core.Element.__text_signature__ is None
    assert core.Fragment.__doc__ == "Render children without a wrapper element"
    assert core.Fragment.__text_signature__ == "(*args)"
    assert core.Raw.__doc__ == "Inject unescaped HTML verbatim"
    assert core.Raw.__text_signature__ == "(text)"
    assert core.HxSwap.__doc__ == "HTMX swap strategy constants"
    assert core.Custom.__text_signature__ == "(tag, *args)"
    assert core.Custom.__doc__ == "Create an element with an arbitrary tag name"
    assert core.render.__text_signature__ == "(obj)"
    assert core.render.__doc__ == (
        "Render a Python object (i.e. `Element`, `Fragment`, `Style`, `Script`, or any object "
        "with\n`__wevra_render__`) to an HTML string")
    for cls in (core.Element, core.Fragment, core.Raw):
        for meth in ("__html__", "_repr_html_"):
            assert getattr(cls, meth).__text_signature__ == "($self)"
            assert getattr(cls, meth).__doc__ is None


@pytest.mark.parametrize("name", FACTORIES)
def test_factory(name):
    factory = getattr(core, name)
    assert factory.__name__ == name
    assert factory.__text_signature__ == "(*args)" and factory.__doc__ is None
    tag = name.lower()
    expected = f"<{tag}>" if name in VOID else f"<{tag}>x</{tag}>"
    assert core.render(factory("x")) == expected


def test_option_factory_has_no_internal_name():
    assert not hasattr(core, "HtmlOption")
    with pytest.raises(TypeError, match=r"^Option\(\) got an unexpected keyword argument 'value'$"):
        core.Option(value="1")


def test_hxswap_constants():
    names = ["innerHTML", "outerHTML", "beforebegin", "afterbegin", "beforeend", "afterend",
             "delete", "none"]
    attrs = [k for k in vars(core.HxSwap) if not k.startswith("__")]
    assert attrs == names
    for n in names:
        assert type(getattr(core.HxSwap, n)) is str and getattr(core.HxSwap, n) == n


def test_instances_have_default_identity_semantics():
    a, b = core.Div(), core.Div()
    assert a != b and a == a and hash(a) == hash(a) and bool(core.Div())
    with pytest.raises(AttributeError):
        a.anything = 1
    assert type(a) is core.Element and isinstance(core.Custom("x"), core.Element)


SUBINTERPRETER = "module wevra._core does not support loading in subinterpreters"


@pytest.mark.parametrize("config", [
    "_interpreters.new_config('isolated')",              # own GIL and allocator
    "_interpreters.new_config('isolated', gil='shared')",  # own allocator
    "_interpreters.new_config('legacy')",                # shares everything but its types
])
@pytest.mark.parametrize("main_first", [False, True])
def test_subinterpreters_cannot_load_the_module(run_python, config, main_first):
    """Everything the module keeps for the process belongs to the main
    interpreter: a subinterpreter cannot import it, whether it tries first
    or after the main interpreter, and the main one keeps working."""
    out = run_python(f"""
        import _interpreters
        if {main_first}:
            import wevra._core
        sub = _interpreters.create({config})
        _interpreters.exec(sub, '''if True:
            try:
                import wevra._core as w
                w.render(w.Div(w.Div()))
                print("imported")
            except ImportError as e:
                print(e)
        ''')
        _interpreters.destroy(sub)

        from helpers import Renders
        from wevra import Div, HxSwap, render

        print(render(Div(Renders("p"))))
        for i in range(50):
            setattr(HxSwap, f"a{{i}}", i)
        # Classes made later must not be taken for the module's in the
        # interpreter's method cache.
        for i in range(500):
            cls = type(f"C{{i}}", (), {{"id": lambda self: "own"}})
            assert cls().id() == "own"
        print(render(Div().id("ok")))
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == f'{SUBINTERPRETER}\n<div>p</div>\n<div id="ok"></div>\n'


UNMADE = """
    import json, sys
    import wevra
    from wevra import *

    def outcome(call):
        try:
            call()
            return "ok"
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    name = sys.argv[1]
    cls = getattr(wevra, name)
    cls.__new__ = staticmethod(lambda cls: object.__new__(cls))
    x = cls()
    uses = {
        "render": lambda: render(x),
        "child": lambda: Div(x),
        "html": lambda: x.__html__(),
        "setter": lambda: x.id("a") if name == "Element" else x.src("a") if name == "Script"
                          else x.color("red"),
        "prop": lambda: x.prop("a", "b"),
        "style_attribute": lambda: Div().style(x),
        "style": lambda: Style(x),
        "media": lambda: Media("q", x),
        "keyframes": lambda: Keyframes("k", x),
        "script": lambda: Script(x),
    }
    results = {use: outcome(call) for use, call in uses.items()}
    del x, uses  # freeing what was never made
    print(json.dumps(results))
"""


# A debug interpreter checks that a class without a constructor keeps none,
# so it stops the process as soon as such a class is given a __new__.
NO_CONSTRUCTOR = pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                                    reason="the debug interpreter refuses __new__ on these")


@pytest.mark.parametrize("name", [
    pytest.param("Element", marks=NO_CONSTRUCTOR), "Fragment", "Raw", "InlineStyle", "Rule",
    "Frame", "Style", "Media", "Keyframes", "RawCss", "Script",
    pytest.param("EventHandler", marks=NO_CONSTRUCTOR), "RawJs"])
def test_objects_never_made_by_a_constructor(run_python, name):
    """The classes are writable, so Python code can make an instance without
    its constructor.  Such an object has no value: every use that would read
    it raises, and freeing it frees nothing."""
    out = run_python(UNMADE, name)
    assert out.returncode == 0, out.stderr[-2000:]
    uses = json.loads(out.stdout)
    unmade = f"ValueError: uninitialized {name} object"
    if name in ("Element", "Fragment", "Style", "Script"):
        assert uses["render"] == f"TypeError: Cannot render {name}"
    if name in ("Element", "Fragment", "Raw", "Style", "Script"):
        assert uses["child"] == f"TypeError: Cannot use {name} as a child element"
        assert uses["html"] == unmade
    if name in ("Element", "InlineStyle", "Rule", "Frame", "Script"):
        assert uses["setter"] == unmade
    if name in ("InlineStyle", "Rule", "Frame"):
        assert uses["prop"] == unmade
    if name in ("Rule", "Media", "Keyframes", "RawCss"):
        assert uses["style"] == "TypeError: Style() accepts Rule, Media, Keyframes, or RawCss"
    if name in ("EventHandler", "RawJs"):
        assert uses["script"] == "TypeError: Script() accepts EventHandler or RawJs"
    expected = {"InlineStyle": "style_attribute", "Rule": "media", "Frame": "keyframes"}
    if name in expected:
        assert uses[expected[name]] == unmade
