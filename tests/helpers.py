"""Objects the tests give the module in place of ordinary values: text and
numbers whose str() differs from what they hold or fails, __index__ objects,
objects that misbehave in the rendering protocol, and objects that call back
into the module while it converts them; and the escaping that expected HTML
is written with."""

# ---------------------------------------------------------------------------
# str and int subclasses


class StrSub(str):
    """A str subclass that changes nothing."""


class OtherStr(str):
    """A str whose str() is other text: where the module takes its own
    characters, no X shows."""

    def __str__(self):
        return "X"


class BadStr(str):
    """A str whose str() fails."""

    def __str__(self):
        raise ValueError("no text")


class OtherInt(int):
    """An int whose str() is other text."""

    def __str__(self):
        return "X"


class BadInt(int):
    """An int whose str() fails."""

    def __str__(self):
        raise KeyError("no text")


class Outer:
    class Inner:
        """A type whose qualified name is not its name."""


# ---------------------------------------------------------------------------
# __index__


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


# ---------------------------------------------------------------------------
# The rendering protocol


class Renders:
    """Gives `result` to the rendering protocol, after running `action`
    when one is given."""

    def __init__(self, result=None, action=None):
        self.result = result
        self.action = action

    def __wevra_render__(self):
        if self.action:
            self.action()
        return self.result


class LookupFails:
    """Looking the protocol up raises something other than AttributeError."""

    def __getattr__(self, name):
        raise KeyError(name)


class NotCallable:
    __wevra_render__ = 5


class Itself:
    """Gives itself: a protocol chain without end."""

    def __wevra_render__(self):
        return self


def chain(wrap, depth, leaf="x"):
    """`leaf` wrapped `depth` times."""
    for _ in range(depth):
        leaf = wrap(leaf)
    return leaf


# ---------------------------------------------------------------------------
# Booleans that pass for NumPy's, and values that call back while converted


def numpy_bool_like(truth):
    """A class that passes for a NumPy boolean by its module and name; its
    truth is the function `truth` (none when it is None)."""
    attrs = {"__module__": "numpy"}
    if truth is not None:
        attrs["__bool__"] = truth
    return type("bool_", (), attrs)


class Reenter:
    """A value whose conversion (as __index__, or as the truth of a bool)
    runs `action` while the object being changed is held.  What the action
    raises is kept in `raised`, or let through when `swallow` is false."""

    def __init__(self, action, swallow=True):
        self.action = action
        self.swallow = swallow
        self.raised = None

    def run(self):
        if not self.swallow:
            self.action()
            return
        try:
            self.action()
        except Exception as exc:  # noqa: BLE001 - kept for the assertion
            self.raised = exc

    def __index__(self):
        self.run()
        return 1

    def __bool__(self):
        self.run()
        return True


def reentrant_bool(probe):
    """A NumPy-like boolean whose truth runs `probe` (a Reenter)."""
    return numpy_bool_like(lambda self: probe.__bool__())()


# ---------------------------------------------------------------------------
# Expected output


def escape(s):
    """Text as the module writes it in a text child or an attribute value:
    the two are escaped alike, and a single quote is left as it is."""
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
