"""Reports of collected records: a table for people and JSON for programs.

    records = zel_sdk.collect()
    print(zel_sdk.report.render(records, window=(started, time.time())))
    with open("calls.json", "w") as out:
        out.write(zel_sdk.report.to_json(records, window=(started, time.time())))

``render`` prints one row per function by default (``by="caller"`` gives one
row per record, ``by="flow"`` one per function and flow id); ``to_json``
writes every record and the per-function summaries in the documented schema
(``SCHEMA_VERSION``), which ``from_json`` reads back into records, checking
the document as it reads it; ``to_html`` makes one self-contained page to
open in a browser. The table is made in ``_table``, the JSON form in
``_json``, the page in ``_html`` (from ``_html_page.html``, ``.css`` and
``.js`` beside it), the summaries in ``_summary``; what they share is in
``_shared``. This module is their public face.
"""

from ._html import to_html
from ._json import SCHEMA_VERSION, as_dict, from_json, to_json
from ._shared import BY, QUANTILES, SORT_KEYS  # noqa: F401 (QUANTILES: the quantiles shown)
from ._summary import Summary, summarize
from ._table import ASCII_BARS, BARS, ascii_only, duration, render, sparkline  # noqa: F401

__all__ = [
    "BY",
    "SCHEMA_VERSION",
    "SORT_KEYS",
    "Summary",
    "as_dict",
    "ascii_only",
    "duration",
    "from_json",
    "render",
    "to_html",
    "sparkline",
    "summarize",
    "to_json",
]
