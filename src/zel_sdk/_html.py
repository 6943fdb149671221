"""The HTML form of a report: one page that holds its styles, script and data.

The page is ``_html_page.html`` with its style (``_html_page.css``), its
script (``_html_page.js``) and the run's data put in. Everything the page shows of the run, ids,
callers, flows and exception names included, travels as JSON inside a
``<script type="application/json">`` element, with ``<``, ``>``, ``&`` and
the two line separators JavaScript once refused written as ``\\u`` escapes,
so that no text of the run can end that element or be read as markup; the
script puts it on the page as text only. A content security policy allows
the page's own style and script (by their hashes) and nothing else: no
request leaves the page, and no script or handler that found its way into
the page could run.

What the page shows is made by ``zel_sdk.report`` from the text report's own
figures (``_page_data``); this module only puts it on the page.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
from typing import Any, List, Mapping, Optional, Tuple


__all__ = ["embed", "page"]

_HERE = os.path.dirname(os.path.abspath(__file__))
_MARKS = ("@policy@", "/*@style@*/", "/*@data@*/", "/*@script@*/")
# Characters written as \u escapes inside the data element: the markup ones,
# the line separators, and lone surrogates (which UTF-8 cannot encode).
_UNSAFE = re.compile("[<>&\u2028\u2029\ud800-\udfff]")

_template: Optional[Tuple[Optional[str], ...]] = None


def _read(name: str) -> str:
    with open(os.path.join(_HERE, name), encoding="utf-8") as source:
        return source.read()


def _parts() -> Tuple[Optional[str], ...]:
    """The page in pieces, None where the data goes."""
    global _template
    if _template is None:
        style, script = _read("_html_page.css"), _read("_html_page.js")
        for text in (style, script):
            if "</s" in text.lower() or "<!--" in text:
                raise RuntimeError("the page's style and script must not hold </s or <!--")
        policy = "default-src 'none'; style-src %s; script-src %s; base-uri 'none'; form-action 'none'" % (
            _digest(style), _digest(script))
        pieces: List[Optional[str]] = []
        rest = _read("_html_page.html")
        for mark, value in zip(_MARKS, (policy, style, None, script)):
            head, found, rest = rest.partition(mark)
            if not found:
                raise RuntimeError("the page template has no %s" % mark)
            pieces += [head, value]
        pieces.append(rest)
        _template = tuple(pieces)
    return _template


def _digest(text: str) -> str:
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii")


def _escape(match: "re.Match[str]") -> str:
    return "\\u%04x" % ord(match.group())


def embed(value: Any) -> str:
    """``value`` as JSON that can stand inside a ``<script>`` element."""
    return _UNSAFE.sub(_escape, json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":")))


def page(data: Mapping[str, Any]) -> str:
    """The HTML page that shows ``data`` (see ``zel_sdk.report.to_html``)."""
    parts = list(_parts())
    parts[parts.index(None)] = embed(data)
    return "".join(parts)  # type: ignore[arg-type]
