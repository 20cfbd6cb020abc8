"""The step-through's HTML: a recorded trace (TRACE_FORMAT) put in a page
for lesson.js to draw, step by step.

    stepthrough_html(trace, title)   the container, to stand in a page of the site
    standalone_page(trace, title)    one page that opens from disk, with the
                                     script and the style inlined

The trace goes in the container as JSON, in a
<script type="application/json" class="stepthrough-data">, with every "<",
">" and "&" written as a JSON escape, so that nothing in the program's text
(such as "</script>") can end the script early. Without JavaScript the
container shows a note that the step-through needs it, and whatever static
picture it was given; the page's own pictures stay where they are.

Beyond the trace's agreed fields, the viewer reads these when present:
"address" on any variable (an arrow holding it then leads to that row),
"size" on a heap object (an arrow to any address inside it leads to its
box), "value" on a heap object without fields (such as new int(3)), and
"kind" and "value" on an element of new[] (such as new int[3]).
"""

from __future__ import annotations

import html
import json
import re
from pathlib import Path

ASSETS = Path(__file__).resolve().parent
NOTE = ("This step-through needs JavaScript, which is off in this browser. "
        "The pictures on the page show the same memory, drawn by hand.")
# What would end an inlined script or style, or start a comment the parser
# treats specially inside one.
ENDS_INLINE = {"script": re.compile(r"</script|<!--", re.I),
               "style": re.compile(r"</style|<!--", re.I)}


def trace_json(trace: dict) -> str:
    """The trace as JSON that is safe inside a <script> element."""
    text = json.dumps(trace, ensure_ascii=False, separators=(",", ":"))
    return (text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def stepthrough_html(trace: dict, title: str, fallback: str = "") -> str:
    """The step-through's container, for lesson.js to fill. `fallback` is
    HTML shown only without JavaScript (such as a static picture)."""
    static = f'<div class="stepthrough-static">{fallback}</div>' if fallback else ""
    return (f'<section class="stepthrough" aria-label="Step-through: {html.escape(title)}">'
            f'<p class="stepthrough-title">{html.escape(title)}</p>'
            f'<script type="application/json" class="stepthrough-data">'
            f'{trace_json(trace)}</script>'
            f'<noscript><p class="stepthrough-note">{html.escape(NOTE)}</p></noscript>'
            f'{static}</section>')


def inline(kind: str, name: str) -> str:
    """One of the site's own files, checked to be safe inside <kind>."""
    text = (ASSETS / name).read_text(encoding="utf-8")
    if ENDS_INLINE[kind].search(text):
        raise ValueError(f"{name} holds text that would end an inlined <{kind}> early")
    return text


def standalone_page(trace: dict, title: str) -> str:
    """One self-contained page with the step-through: nothing is fetched."""
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>
{inline("style", "lesson.css")}
</style>
</head>
<body>
<main class="stepthrough-page">
<h1>{html.escape(title)}</h1>
{stepthrough_html(trace, title)}
</main>
<script>
{inline("script", "lesson.js")}
</script>
</body>
</html>
"""
