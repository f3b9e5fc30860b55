"""Render a small example page with wevra."""

import sys

from wevra import (A, Body, Display, Div, H1, Head, Html, InlineStyle, Li, Media, Meta, On,
                   P, Raw, Rule, Script, Span, Style, Title, Ul, render)


def page(items):
    return Html(
        Head(
            Meta().charset("utf-8"),
            Title("wevra example"),
            Style(
                Rule("body").font_family("sans-serif").margin("2rem"),
                Rule(".done").text_decoration("line-through"),
                Media("max-width: 600px", Rule("ul").padding("0")),
            ),
        ),
        Body(
            H1("Hello from wevra"),
            P("Text is escaped: <b> & \"quotes\" stay text.").cls("note"),
            Ul([
                Li(A(name).href(f"/items/{n}"), " ", Span(str(n)).cls("count"))
                .cls("done" if n % 2 else "")
                .data("id", str(n))
                for n, name in enumerate(items, 1)
            ]).id("items"),
            Div("A box").style(InlineStyle().display(Display.inline_block).padding("1em")),
            Div("Load more").hx_get("/more").hx_swap("beforeend").hx_target("#items"),
            Raw("<!-- raw HTML is written as it is -->"),
            Script(On.click("#items li", "e.target.classList.toggle('done');")),
        ),
    )


if __name__ == "__main__":
    html = "<!DOCTYPE html>" + render(page(["alpha", "beta", "gamma"]))
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w", encoding="utf-8") as f:
            f.write(html)
    else:
        print(html)
