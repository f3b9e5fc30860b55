"""The module over the life of an interpreter, and of the next one.

The classes, names and kept memory of the module live as long as the
interpreter, whatever module objects come and go, and as long as any object
that can run the module's code, at the interpreter's end too; then they go,
so that an interpreter started again in the same process (a program that
embeds Python may finalize it and start it again many times) gets its own.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

ROUND = r"""
import time
import wevra
from wevra import Div, Rule, Script, Span, Style, On, Table, Td, Tr, render
{leak}
# A page, then small ones for some spans: the interpreter ends with blocks
# kept in both ages.
rows = render(Table([Tr(Td(j), Td(Span(str(j)).cls("n"))) for j in range(20_000)]))
assert rows.count("<tr>") == 20_000
end = time.perf_counter() + 0.2
while time.perf_counter() < end:
    render(Div("x").cls("c"))
page = Div("Hi ", Span("<you>")).cls("greeting").id("main").data("n", "1")
assert render(page) == '<div class="greeting" id="main" data-n="1">Hi <span>&lt;you&gt;</span></div>'
assert render(Style(Rule("p").color("red"))) == "<style>p {{\n  color: red;\n}}\n</style>"
assert render(Script(On.click("#b", "go()"))) == (
    "<script>document.addEventListener('click', function(e) {{\n"
    "    if (e.target.matches('#b')) {{ go() }}\n}});\n</script>")
"""

# References no one ever drops, as native code that leaks them leaves: an
# element, a class and the module stay alive after their interpreter ends.
LEAK = """
import ctypes
for kept in (Div("x").cls("c"), wevra.Rule, wevra._core):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
"""


def test_classes_live_as_long_as_the_interpreter(run_python):
    """Dropping every module object keeps the classes; a module imported
    again uses them.  Once the exit functions have run, as when finalizing
    starts, a module object's functions still keep everything they need,
    with the first module object and every class gone from view."""
    out = run_python("""
        import atexit, gc, sys, weakref
        import wevra._core as first
        element = weakref.ref(first.Element)
        del first, sys.modules["wevra"], sys.modules["wevra._core"]
        gc.collect()
        import wevra._core as second
        assert element() is second.Element

        del sys.modules["wevra._core"]
        import wevra._core as third
        atexit._run_exitfuncs()
        for name in third.__all__:
            if isinstance(getattr(third, name), type):
                delattr(third, name)
        del second, sys.modules["wevra"], sys.modules["wevra._core"]
        gc.collect()
        print(element() is None, third.render(third.Div(third.Span("x")).cls("c")))
    """)
    assert (out.stdout, out.returncode) == ('False <div class="c"><span>x</span></div>\n', 0), \
        out.stderr


def test_rendering_while_the_interpreter_ends(run_python):
    """An object freed while the interpreter is finalized, after every
    module is cleared (the builtins go last), may still run the module's
    code through what it holds."""
    out = run_python("""
        import builtins, os, sys
        from wevra import Div, On, Script, Span, render

        class Report:
            def __init__(self):
                self.write, self.modules = os.write, sys.modules
                self.render, self.div, self.script, self.on = render, Div, Script, On
                self.page = Div(Span("x")).id("p")

            def __del__(self):
                html = self.render(self.div(self.page).cls("late"))
                html += self.render(self.script(self.on.click("#b", "go()")))
                self.write(1, f"{len(self.modules)} {html}".encode())

        builtins.report = Report()
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ('0 <div class="late"><div id="p"><span>x</span></div></div>'
                          "<script>document.addEventListener('click', function(e) {\n"
                          "    if (e.target.matches('#b')) { go() }\n});\n</script>")


def test_an_import_after_the_exit_functions_have_run(run_python):
    """Once the exit functions have run (early in finalization), an import
    gets the same classes while something still holds them."""
    out = run_python("""
        import atexit, sys
        import wevra._core as first
        page = first.Div(first.Span("x")).cls("c")
        atexit._run_exitfuncs()
        del sys.modules["wevra"], sys.modules["wevra._core"]
        import wevra._core as w
        print(w.Element is first.Element, w.render(w.Div(page, w.B("y"))))
    """)
    assert (out.stdout, out.returncode) == (
        'True <div><div class="c"><span>x</span></div><b>y</b></div>\n', 0), out.stderr[-3000:]


def test_an_import_from_a_finalizer_while_the_classes_are_collected(run_python):
    """A collection that ends the module and its classes runs a finalizer
    that imports the module: the import works, and goes on working after."""
    out = run_python("""
        import atexit, gc, sys
        import wevra._core as first
        atexit._run_exitfuncs()
        del sys.modules["wevra"], sys.modules["wevra._core"]

        class Late:
            def __del__(self):
                import wevra._core as w
                html = w.render(w.Div(w.Span("y")).cls("c"))
                results.append((w, html, w.Element is self.element))

        results, late = [], Late()
        late.cycle, late.element = [late, first], first.Element
        del first, late
        gc.collect()
        w, html, same = results[0]
        gc.collect()
        print(same, html, w.render(w.Fragment(w.B("z"), w.Div("y").cls("c"))))
    """)
    assert (out.stdout, out.returncode) == (
        'False <div class="c"><span>y</span></div> <b>z</b><div class="c">y</div>\n', 0), \
        out.stderr[-3000:]


# Ways a program keeps the owner (the first module object) alive after the
# collector found it unreachable and cleared its weak references, once the
# exit functions have run: `old` is that module object.
REVIVED = {
    "revived by a finalizer": """
        class Reviver:
            def __del__(self):
                revived.append(self.module)

        revived, reviver = [], Reviver()
        reviver.module, reviver.cycle = sys.modules.pop("wevra._core"), reviver
        del sys.modules["wevra"], wevra, reviver
        gc.collect()
        old = revived.pop()
    """,
    "kept by the collector's debugging": """
        gc.set_debug(gc.DEBUG_SAVEALL)
        del sys.modules["wevra"], sys.modules["wevra._core"], wevra
        gc.collect()
        gc.set_debug(0)
        old = next(m for m in gc.garbage if type(m) is type(sys) and m.__name__ == "wevra._core")
        gc.garbage.clear()
    """,
}

OUT_OF_DATE = ("this wevra._core module object is out of date: a later import made the "
               "module's classes anew; import wevra._core again")


@pytest.mark.parametrize("kept", REVIVED.values(), ids=list(REVIVED))
def test_a_module_object_whose_owner_was_replaced(run_python, kept):
    """The next import makes the classes anew.  The old module object's
    functions, and the static methods of its On, make objects of the new
    classes while they live and raise RuntimeError once there are none;
    making an object of one of its own classes raises; a later import
    works."""
    out = run_python("""
        import atexit, gc, json, sys, weakref
        import wevra._core
        atexit._run_exitfuncs()
    """ + kept + """
        import wevra._core as new
        assert new.Element is not old.Element

        class Page:
            def __wevra_render__(self):
                return old.Div("p")

        calls = {
            "Div": lambda: old.Div("c"),
            "Custom": lambda: old.Custom("x-y", "c"),
            "On.click": lambda: old.On.click("#b", "go()"),
            "render": lambda: old.render(Page()),
            "Fragment": lambda: old.Fragment("c"),
            "Rule": lambda: old.Rule("p"),
        }

        def made(call, classes):
            try:
                result = call()
            except RuntimeError as e:
                return str(e)
            if type(result) is str:
                return result
            return type(result).__name__ + " of the new classes" * (type(result) in classes)

        classes = {c for c in vars(new).values() if isinstance(c, type)}
        while_new = {name: made(call, classes) for name, call in calls.items()}
        element = weakref.ref(new.Element)
        del new, classes, sys.modules["wevra"], sys.modules["wevra._core"]
        atexit._run_exitfuncs()
        gc.collect()
        assert element() is None, "the new classes still live"
        after = {name: made(call, ()) for name, call in calls.items()}
        import wevra._core as w
        print(json.dumps(while_new), json.dumps(after),
              w.render(w.Div(w.Span("x")).cls("c")), sep="\\n")
    """)
    assert out.returncode == 0, out.stderr[-3000:]
    while_new, after, html = out.stdout.splitlines()
    assert json.loads(while_new) == {
        "Div": "Element of the new classes", "Custom": "Element of the new classes",
        "On.click": "EventHandler of the new classes", "render": "<div>p</div>",
        "Fragment": OUT_OF_DATE, "Rule": OUT_OF_DATE}
    assert json.loads(after) == dict.fromkeys(json.loads(while_new), OUT_OF_DATE)
    assert html == '<div class="c"><span>x</span></div>'


# Calls through the old module object whose children end the new owner and
# its classes in the middle of the call, from Python code of their own: a
# str child's __str__, or a `__wevra_render__` that render calls.  What the
# call reads after that (the class of the element, the protocol name of the
# next child or result) is gone.
MID_CALL = {
    "a str child": "old.Div(Ending())",
    "a protocol child after it": "old.Div([Ending(), Page()])",
    "render's protocol result": "old.render(EndingPage())",
}


@pytest.mark.parametrize("call", MID_CALL.values(), ids=list(MID_CALL))
def test_the_owner_ending_in_a_call_through_an_old_module_object(run_python, call):
    """The call raises RuntimeError after the child's code has run, and
    reads nothing that is gone; a later import works."""
    out = run_python("""
        import atexit, gc, sys, weakref
        import wevra._core
        atexit._run_exitfuncs()
    """ + REVIVED["revived by a finalizer"] + """
        import wevra._core as new
        ended = []

        def end_the_classes():
            global new
            element = weakref.ref(new.Element)
            del new, sys.modules["wevra"], sys.modules["wevra._core"]
            gc.collect()
            ended.append(element() is None)

        class Ending(str):
            def __str__(self):
                end_the_classes()
                return "x"

        class Page:
            def __wevra_render__(self):
                return "p"

        class EndingPage:
            def __wevra_render__(self):
                end_the_classes()
                return Page()

        try:
            CALL
        except RuntimeError as e:
            print(ended, e)
        import wevra._core as w
        print(w.render(w.Div(w.Span("x"))))
    """.replace("CALL", call))
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == [
        f"[True] {OUT_OF_DATE}", "<div><span>x</span></div>"], out.stderr[-3000:]


# What the module registers with the interpreter, counted after each
# program: its exit functions, and the module's callbacks in gc.callbacks.
REGISTERED = """
        print(atexit._ncallbacks(),
              sum(getattr(c, "__name__", "") == "look_at_kept_memory" for c in gc.callbacks))
"""
KEEPS_MEMORY = not sysconfig.get_config_var("Py_GIL_DISABLED")  # has a collector's callback

REGISTRATIONS = {
    # The exit functions ran, so none is left; each owner after them ends
    # as soon as nothing holds it.
    "owners made after the exit functions ran": ("""
        import atexit, gc, sys, weakref
        import wevra._core
        atexit._run_exitfuncs()
        for _ in range(50):
            element = weakref.ref(wevra._core.Element)
            del sys.modules["wevra"], sys.modules["wevra._core"], wevra
            gc.collect()
            assert element() is None, "an owner made after the exit functions is held"
            import wevra._core
        assert wevra._core.render(wevra._core.Div("x")) == "<div>x</div>"
    """, 0, int(KEEPS_MEMORY)),
    "owners each followed by the exit functions": ("""
        import atexit, gc, sys
        for _ in range(50):
            import wevra._core
            atexit._run_exitfuncs()
            del sys.modules["wevra"], sys.modules["wevra._core"], wevra
            gc.collect()
    """, 0, int(KEEPS_MEMORY)),
    "imports failing after the exit function was registered": pytest.param("""
        import atexit, gc, sys

        class NoGc:
            def find_spec(self, name, path=None, target=None):
                if name == "gc":
                    raise ImportError("no gc now")

        del sys.modules["gc"]
        sys.meta_path.insert(0, NoGc())
        for _ in range(3):
            try:
                import wevra._core
            except ImportError:
                pass
            else:
                raise SystemExit("the import did not fail")
        del sys.meta_path[0]
        import wevra._core
    """, 1, 1, marks=pytest.mark.skipif(not KEEPS_MEMORY, reason="imports no gc")),
    "gc.callbacks not a list": ("""
        import atexit, gc
        gc.callbacks = ()
        import wevra._core
        assert wevra._core.render(wevra._core.Div("x")) == "<div>x</div>"
    """, 1, 0),
}


@pytest.mark.parametrize("code, exit_functions, callbacks", REGISTRATIONS.values(),
                         ids=list(REGISTRATIONS))
def test_one_registration_per_interpreter(run_python, code, exit_functions, callbacks):
    """One exit function and one collector's callback per interpreter, at
    most, however many owners it sees and imports fail."""
    out = run_python(code + REGISTERED)
    assert (out.stdout, out.returncode) == (f"{exit_functions} {callbacks}\n", 0), \
        out.stderr[-3000:]


# A step of the registration that a thread other than the main one takes
# slowly, through `slowly` (the import lock, which a fork takes, is free
# meanwhile): atexit.register, or the look-up of gc.callbacks after it.
SLOW_STEPS = {
    "atexit.register": """
        atexit.register = slowly(atexit.register)
    """,
    "gc.callbacks": pytest.param("""
        callbacks = gc.callbacks
        del gc.callbacks
        gc.__getattr__ = slowly(lambda name: callbacks)
    """, marks=pytest.mark.skipif(not KEEPS_MEMORY, reason="no collector's callback")),
}


@pytest.mark.parametrize("slow", SLOW_STEPS.values(), ids=list(SLOW_STEPS))
def test_a_fork_while_another_thread_registers(run_python, slow):
    """The main thread forks while another thread's import is in the middle
    of the registration: the child, where that thread does not go on,
    registers what is missing when it executes the module, and nothing
    twice."""
    out = run_python("""
        import atexit, gc, importlib, importlib.util, os, sys, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads
        arrived, go_on = threading.Event(), threading.Event()

        def slowly(step):
            def call(*args):
                if threading.current_thread() is not threading.main_thread():
                    arrived.set()
                    go_on.wait(60)
                return step(*args)
            return call

        def registered():
            return atexit._ncallbacks(), sum(
                getattr(c, "__name__", "") == "look_at_kept_memory" for c in gc.callbacks)
    """ + slow + """
        importer = threading.Thread(target=importlib.import_module, args=["wevra._core"])
        importer.start()
        assert arrived.wait(60)
        pid = os.fork()
        if pid == 0:
            spec = sys.modules["wevra._core"].__spec__
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            assert module.render(module.Div("x")) == "<div>x</div>"
            print("child", *registered(), flush=True)
            os._exit(0)
        go_on.set()
        importer.join()
        print("parent", *registered(), os.waitpid(pid, 0)[1])
    """, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    kept = int(KEEPS_MEMORY)
    assert out.stdout.splitlines() == [f"child 1 {kept}", f"parent 1 {kept} 0"], out.stderr[-3000:]


SPAN_REFUSED = "WEVRA_KEPT_SPAN_MS must be an integer from 1 to 3600000 (milliseconds), not {!r}"


@pytest.mark.parametrize("value, refused", [
    *((bad, True) for bad in ["0", "-1", "3600001", "9300000000000", "12ms", " 5", "1e3"]),
    ("3600000", False), ("", False)])
def test_the_kept_span_from_the_environment(run_python, value, refused):
    """A value that is not a whole number of milliseconds from 1 to an hour
    fails the import, which reads it again next time; the value of the
    first import that succeeds holds for every owner after it (an empty
    one counts as unset)."""
    out = run_python("""
        import atexit, gc, os, sys, weakref
        os.environ["WEVRA_KEPT_SPAN_MS"] = sys.argv[1]
        try:
            import wevra._core
        except ValueError as e:
            print(e)
            os.environ["WEVRA_KEPT_SPAN_MS"] = "20"
            import wevra._core
        os.environ["WEVRA_KEPT_SPAN_MS"] = "0"
        atexit._run_exitfuncs()
        element = weakref.ref(wevra._core.Element)
        del sys.modules["wevra"], sys.modules["wevra._core"], wevra
        gc.collect()
        assert element() is None
        import wevra._core as w
        print(w.render(w.Div("x")))
    """, value)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == [SPAN_REFUSED.format(value)] * refused + ["<div>x</div>"]


# An import of the module that runs Python code of the program's own while
# the module's first execution is under way: a finder on sys.meta_path, which
# the interpreter asks about every module imported then.
IMPORT_HOOKS = {
    # The first execution fails; a cycle keeps its module object, unreachable,
    # until the collection inside the next import.
    "a collection inside the import after a failed one": """
        import gc, sys

        class Failing:
            def find_spec(self, name, path=None, target=None):
                if "wevra._core" in sys.modules:
                    kept = [sys.modules["wevra._core"]]
                    kept.append(kept)
                    raise ImportError(f"no {name} now")

        sys.meta_path.insert(0, Failing())
        try:
            import wevra._core
        except ImportError:
            pass
        else:
            raise SystemExit("the first execution did not fail")
        del sys.meta_path[0]

        class Finder:
            def find_spec(self, name, path=None, target=None):
                if "wevra._core" in sys.modules:
                    gc.collect()
    """,
    "another module object executed inside the import": """
        import importlib.util, sys

        class Finder:
            inner = None

            def find_spec(self, name, path=None, target=None):
                if Finder.inner is None and "wevra._core" in sys.modules:
                    spec = sys.modules["wevra._core"].__spec__
                    Finder.inner = importlib.util.module_from_spec(spec)
                    spec.loader.exec_module(Finder.inner)
    """,
}


@pytest.mark.parametrize("hook", IMPORT_HOOKS.values(), ids=list(IMPORT_HOOKS))
def test_import_running_python_code_of_the_program(run_python, hook):
    """Neither a module object collected nor one executed meanwhile, from
    code the import runs, keeps the next import from working."""
    out = run_python(hook + """
        sys.meta_path.insert(0, Finder())
        import wevra._core as w
        del sys.meta_path[0]
        inner = getattr(Finder, "inner", None) or w
        assert inner.Element is w.Element
        print(w.render(inner.Div(w.Span("x")).cls("c")))
    """, timeout=120)
    assert (out.stdout, out.returncode) == ('<div class="c"><span>x</span></div>\n', 0), \
        out.stderr[-3000:]


@pytest.fixture(scope="module")
def embedding(tmp_path_factory):
    """The program, built against this interpreter's library."""
    config = sys.executable + "-config"
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler or not os.path.exists(config):
        pytest.skip(f"needs a C compiler and {os.path.basename(config)}")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # not the sanitizer's
    flags = [subprocess.run([config, what, "--embed"], capture_output=True, text=True, env=env)
             for what in ("--cflags", "--ldflags")]
    if any(f.returncode for f in flags):
        pytest.skip(f"{os.path.basename(config)} has no --embed flags")
    cflags, ldflags = (f.stdout.split() for f in flags)
    dirs = [f[2:] for f in ldflags if f.startswith("-L")]
    libs = [f[2:] for f in ldflags if re.match(r"-lpython", f)]
    if not any(os.path.exists(os.path.join(d, f"lib{lib}{ext}"))
               for d in dirs for lib in libs for ext in (".so", ".a")):
        pytest.skip(f"no embedding library ({', '.join(libs)}) in {', '.join(dirs)}")
    program = tmp_path_factory.mktemp("embedding") / "embedding"
    build = subprocess.run([compiler, os.path.join(HERE, "embedding.c"), "-o", str(program),
                            *cflags, *ldflags], capture_output=True, text=True, env=env)
    assert build.returncode == 0, build.stderr
    return program


@pytest.mark.parametrize("leak", ["", LEAK], ids=["freed", "leaked"])
def test_each_interpreter_started_again_renders_right(embedding, leak):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "WEVRA_KEPT_SPAN_MS": "20"}
    run = subprocess.run([str(embedding), "3", ROUND.format(leak=leak)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert (run.returncode, run.stdout) == (0, "round 1 done\nround 2 done\nround 3 done\n"), \
        run.stderr[-3000:]
