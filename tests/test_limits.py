"""Nesting bounds: deep or cyclic input ends in RecursionError, never a crash."""

import pytest

from wevra import Div, Fragment, render


def test_self_containing_list():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        Div(loop)


def test_protocol_returning_itself():
    class Me:
        def __wevra_render__(self):
            return self

    with pytest.raises(RecursionError):
        Div(Me())
    with pytest.raises(RecursionError):
        render(Me())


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
