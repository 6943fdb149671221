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

What the page shows (``page_data``) is made of the text report's own
figures: the per-function summaries (outermost totals, self time,
quantiles) and the labels of callers and flows.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

from .._records import Record
from ._shared import (
    QUANTILES,
    SORT_KEYS,
    TIMES,
    Row,
    as_text,
    caller_label,
    check_sort,
    flow_label,
    over_window,
    run_of,
    when,
)
from ._summary import plain, summarize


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


def _page_ns(value: float) -> Union[int, float]:
    """A duration for the page: whole numbers as ints, the rest exact, so
    that the page rounds it as the table does."""
    return int(value) if value == int(value) else float(value)


def _page_histogram(row: Row) -> List[Any]:
    """``[bin_width, offset, counts, zeros]``."""
    histogram = row.histogram
    return [float(histogram.bin_width), int(histogram.offset), [int(c) for c in histogram.counts], int(histogram.zeros)]


def page_data(
    records: Iterable[Record],
    window: Sequence[float],
    process: Mapping[str, Any],
    lost_calls: int,
    sort: str = "total",
) -> Dict[str, Any]:
    """What the HTML page shows, as the plain values its script reads.

    ``functions`` has one row per function, the largest total first:
    ``[id, calls, outermost calls, total, self, mean, [p50, p90, p99],
    [[exception, count], ...], [bin_width, offset, counts, zeros]]``;
    ``edges`` one row per function and caller, ``[function, caller, calls,
    total]``, the caller a function's index when it is one of them and its
    label otherwise; ``flows`` one row per function and flow, ``[function,
    flow, calls, outermost calls, total, mean, [p50, p90, p99], errors]``.
    """
    records = list(records)
    summaries = summarize(records)
    rows = [Row(s, as_text(s.function_id), None, None) for s in summaries]
    order = sorted(range(len(rows)), key=lambda i: (-rows[i].total, rows[i].function))
    rows = [rows[i] for i in order]
    index = {summaries[i].function_id: position for position, i in enumerate(order)}

    edges: Dict[Tuple[int, Union[int, str]], List[int]] = {}
    for record in records:
        callee = index[plain(record.function_id)]
        caller = record.caller
        known = index.get(plain(caller)) if isinstance(caller, str) else None
        key = (callee, known if known is not None else caller_label(caller))
        edge = edges.get(key)
        if edge is None:
            edge = edges[key] = [0, 0]
        edge[0] += record.calls
        edge[1] += record.total_ns

    flow_rows = [(index[s.function_id], Row(s, as_text(s.function_id), None, flow_label(s.flow_id)))
                 for s in summarize(records, by_flow=True)]
    flow_rows.sort(key=lambda item: (item[0], -item[1].total, item[1].flow or ""))
    flows = [[function, row.flow, row.calls, row.outermost, row.total, _page_ns(row.mean),
              [_page_ns(q) for q in row.quantiles], row.errors] for function, row in flow_rows]

    start, end = window
    return {
        "version": 1,
        "run": {
            "window": when(start, end),
            "start": start,
            "end": end,
            "pid": process.get("pid"),
            "host": process.get("host"),
            "argv": list(process.get("argv") or ()),
            "python": process.get("python"),
            "processes": process.get("processes", 1),
            "lost_calls": lost_calls,
            "records": len(records),
            "times": TIMES["function"],
            "over_window": over_window(rows, start, end),
        },
        "sort": sort if sort in SORT_KEYS else "total",
        "quantiles": [name for name, _ in QUANTILES],
        "functions": [
            [row.function, row.calls, row.outermost, row.total, row.self_ns, _page_ns(row.mean),
             [_page_ns(q) for q in row.quantiles], [[as_text(name), count] for name, count in row.exceptions],
             _page_histogram(row)]
            for row in rows
        ],
        "edges": [[callee, caller, calls, total] for (callee, caller), (calls, total) in edges.items()],
        "flows": flows,
    }


def to_html(
    records: Iterable[Record],
    *,
    sort: str = "total",
    window: Optional[Sequence[float]] = None,
    lost_calls: int = 0,
    argv: Optional[Sequence[str]] = None,
    processes: int = 1,
    process: Optional[Mapping[str, Any]] = None,
) -> str:
    """The records as one HTML page that needs nothing else to open: its
    styles, script and data are inside it, and it makes no request.

    The page shows the run's header, the per-function table (sortable by
    any column, filterable by name; ``sort`` is the column it opens with)
    and, for the function chosen, its latency histogram, callers, callees,
    flows and exceptions. The other options are as for ``render``.
    """
    check_sort(sort)
    run = run_of(window, lost_calls, argv, processes, process)
    return page(page_data(records, run.window, run.process, run.lost_calls, sort))
