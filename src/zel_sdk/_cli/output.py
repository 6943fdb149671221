"""Where and how a command writes its report (the table, the JSON form, the
HTML page; to a file, the terminal or the program's stdout), and a report
saved as JSON read back for ``report``."""

from __future__ import annotations

import json
import os
import sys
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

from .. import report
from .._records import Record
from . import UsageError
from . import warn as _warn

__all__ = ["FORMATS", "Output", "read_saved"]


#: Forms of a report: the table, the JSON document, the HTML page.
FORMATS = ("text", "json", "html")
_EXTENSIONS = {".json": "json", ".html": "html", ".htm": "html"}


class Output:
    """Where and how a report is written, from the report options.

    ``form`` is one of ``FORMATS``, or None for the one that ``path``'s
    extension names (the table when it names none)."""

    def __init__(self, by: str, sort: str, top: Optional[int], form: Optional[str], path: Optional[str]) -> None:
        if sort == "self" and by == "caller":
            raise UsageError("--sort self needs --by function or --by flow: self time is per function")
        if top is not None and top < 1:
            raise UsageError("--top must be at least 1")
        self.by, self.sort, self.top = by, sort, top
        self.path = None
        #: The report goes to the program's stdout only when asked (``-o -``):
        #: by default it is the terminal's, on stderr.
        self.to_stdout = path == "-"
        if path is not None and not self.to_stdout:
            # The program may change directory; the file is named from here.
            self.path = os.path.abspath(path)
            folder = os.path.dirname(self.path)
            if not os.path.isdir(folder):
                raise UsageError("-o %s: no directory %s" % (path, folder))
            if os.path.isdir(self.path):
                raise UsageError("-o %s: is a directory" % (path,))
        if form is None and self.path is not None:
            form = _EXTENSIONS.get(os.path.splitext(self.path)[1].lower())
        self.form = form or "text"

    def write(self, records: List[Record], window: Sequence[float], lost_calls: int, argv: Sequence[str],
              stream: Optional[TextIO] = None, processes: int = 1,
              process: Optional[Dict[str, Any]] = None) -> None:
        """The report of ``records``: to the file, or else to ``stream``.
        ``process`` is that of a saved report (this one by default)."""
        if stream is None:
            stream = sys.stdout
        if self.form == "json":
            text = report.to_json(records, window=window, lost_calls=lost_calls, argv=argv, processes=processes)
        elif self.form == "html":
            text = report.to_html(records, sort=self.sort, window=window, lost_calls=lost_calls, argv=argv,
                                  processes=processes, process=process)
        else:
            to_file = self.path is not None
            text = report.render(records, by=self.by, sort=self.sort, top=self.top, width=0 if to_file else None,
                                 ascii=False if to_file else report.ascii_only(stream), window=window,
                                 lost_calls=lost_calls, argv=argv, processes=processes, process=process)
        if self.path is not None:
            with open(self.path, "w", encoding="utf-8") as out:
                out.write(text + "\n")
            _warn("report written to %s" % (self.path,))
            return
        # A stream that cannot show a character gets a question mark, not an error.
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="replace")
        stream.write(text + "\n")
        stream.flush()


def read_saved(path: str) -> Tuple[List[Record], Tuple[float, float], int, Dict[str, Any]]:
    """The records, window, lost calls and process of a report saved as JSON."""
    try:
        with open(path, encoding="utf-8") as source:
            document = json.load(source)
    except OSError as error:
        raise UsageError("%s: %s" % (path, error.strerror or error)) from None
    except ValueError as error:
        raise UsageError("%s: not JSON: %s" % (path, error)) from None
    try:
        records = report.from_json(document)
        window = (float(document["window"]["start"]), float(document["window"]["end"]))
        lost_calls = document.get("lost_calls", 0)
        process = document["process"]
        if not (isinstance(lost_calls, int) and not isinstance(lost_calls, bool) and lost_calls >= 0):
            raise ValueError("lost_calls is not a count")
        if not (isinstance(process.get("pid"), int) and isinstance(process.get("host"), str)
                and isinstance(process.get("python"), str) and isinstance(process.get("argv"), list)
                and all(isinstance(arg, str) for arg in process["argv"])):
            raise ValueError("process is not a pid, host, argv and python")
        processes = process.get("processes", 1)
        if not (isinstance(processes, int) and not isinstance(processes, bool) and processes >= 1):
            raise ValueError("processes is not a count of at least 1")
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise UsageError("%s: not a zel_sdk JSON report: %s" % (path, error)) from None
    return records, window, lost_calls, process
