"""Memory kept for reuse follows the documents a process renders.

Freed blocks are kept for the next documents, as many as the last large
ones took.  After a large document, a bounded amount of small work must
bring the memory back: a server renders an export now and then and
thousands of small partial responses in between, and small documents alone
(far below what a large one takes) must not keep the large one's memory for
ever.  Measured in a fresh interpreter, with tracemalloc, which sees every
block the module holds, kept or in use, on every build.
"""

import pytest

WORKLOADS = {
    "one element": "render(Div('x').cls('c'))",
    "a fragment of five spans": "render(Fragment(*[Span(f's{i}') for i in range(5)]))",
    "an htmx partial": "render(table(3 + i % 6))",
    "a 40-row table": "render(table(40))",
    "a 150-row table": "render(table(150))",
    "a 150-row table, built and dropped": "table(150)",
}


@pytest.mark.parametrize("small", WORKLOADS.values(), ids=list(WORKLOADS))
def test_memory_comes_back_after_a_large_document(run_python, small):
    out = run_python(f"""
        import gc, tracemalloc
        from wevra import A, Div, Fragment, Span, Table, Tbody, Td, Tr, render

        def table(rows):
            return Table(Tbody([
                Tr(Td(j), Td(A(f"item-{{j}}").href(f"/items/{{j}}")),
                   Td(f"Note <{{j % 7}}> & more").cls("note"),
                   Td(Span("ok").cls("badge", "ok"))).data("id", str(j))
                for j in range(rows)])).cls("grid")

        tracemalloc.start()
        for i in range(3):
            {small}
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        render(table(100_000))
        gc.collect()
        large = tracemalloc.get_traced_memory()[0] - start
        for i in range(20_000 if "table" not in {small!r} else 600):
            {small}
        gc.collect()
        after = tracemalloc.get_traced_memory()[0] - start
        print(large >> 20, after >> 20)
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    large, after = map(int, out.stdout.split())
    assert large > 32 and after <= 32, (large, after)  # MiB
