"""Render a small example page with wevra."""

import sys

from wevra import (A, Body, Div, H1, Head, Html, Li, Meta, P, Span, Title, Ul,
                   Fragment, Raw, render)


def page(items):
    return Html(
        Head(Meta(), Title("wevra example")),
        Body(
            H1("Hello from wevra"),
            P("Text is escaped: <b> & \"quotes\" stay text."),
            Ul([Li(A(name), " ", Span(str(n))) for n, name in enumerate(items, 1)]),
            Fragment(Div("inside a fragment"), Raw("<!-- raw HTML -->")),
        ),
    )


if __name__ == "__main__":
    html = "<!DOCTYPE html>" + render(page(["alpha", "beta", "gamma"]))
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w", encoding="utf-8") as f:
            f.write(html)
    else:
        print(html)
