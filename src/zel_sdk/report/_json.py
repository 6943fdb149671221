"""The report as JSON for programs: ``to_json`` and ``from_json``.

``to_json`` writes every record and the per-function summaries in the
schema of ``SCHEMA_VERSION``, which ``from_json`` reads back into records.
"""

from __future__ import annotations

import json
import math
import re
from typing import Any, Dict, Iterable, List, Mapping, NoReturn, Optional, Sequence, Union

from .._histogram import Histogram
from .._records import OVERFLOW, CallSite, Record
from ._shared import QUANTILES, as_text, finite, run_of
from ._summary import Summary, summarize

__all__ = ["SCHEMA_VERSION", "as_dict", "from_json", "to_json"]

#: Version of the JSON form; it changes when a field changes meaning or type.
SCHEMA_VERSION = 1


def _text(value: Any) -> str:
    """An id as the JSON form keeps it: a string as it is (control
    characters and all, which JSON escapes), anything else as its ``str()``."""
    if isinstance(value, str):
        return str.__str__(value)
    try:
        return str.__str__(str(value))
    except Exception:
        return as_text(value)


# A lone surrogate (an id decoded from bytes that were not UTF-8) cannot be
# encoded as UTF-8: it is written as its escape, which JSON reads back as it.
_SURROGATE = re.compile("[\ud800-\udfff]")


def _escape_surrogates(text: str) -> str:
    return _SURROGATE.sub(lambda match: "\\u%04x" % ord(match.group()), text)


def _histogram_dict(histogram: Histogram) -> Dict[str, Any]:
    return {
        "bin_width": float(histogram.bin_width),
        "offset": int(histogram.offset),
        "counts": [int(count) for count in histogram.counts],
        "zeros": int(histogram.zeros),
    }


def _statistics(item: Union[Record, Summary]) -> Dict[str, Any]:
    result: Dict[str, Any] = {"mean_ns": float(item.mean_ns), "std_ns": float(item.std_ns)}
    for name, q in QUANTILES:
        result[name + "_ns"] = float(finite(item.quantile(q)))
    result["errors"] = int(item.errors)
    result["exceptions"] = {_text(name): int(count) for name, count in item.exceptions}
    return result


def as_dict(record: Record) -> Dict[str, Any]:
    """One record in the JSON form (see the README's schema)."""
    caller = record.caller
    overflow = caller is OVERFLOW
    monitored = _text(caller) if isinstance(caller, str) else None
    sites = [
        {"name": _text(site.name), "filename": _text(site.filename), "line": int(site.firstlineno)}
        for site in (caller if isinstance(caller, tuple) else ())
    ]
    result: Dict[str, Any] = {
        "function_id": _text(record.function_id),
        "caller": {"function_id": monitored, "sites": sites},
        "flow_id": None if record.flow_id is None or overflow else _text(record.flow_id),
        "overflow": overflow,
        "calls": int(record.calls),
        "total_ns": int(record.total_ns),
        "squared_ns": float(record.squared_ns),
        "outermost_calls": int(record.outermost_calls),
        "outermost_ns": int(record.outermost_ns),
        "outermost_squared_ns": float(record.outermost_squared_ns),
    }
    result.update(_statistics(record))
    result["histogram"] = _histogram_dict(record.histogram)
    result["outermost_histogram"] = _histogram_dict(record.outermost_histogram)
    return result


def _summary_dict(summary: Summary) -> Dict[str, Any]:
    result: Dict[str, Any] = {
        "function_id": _text(summary.function_id),
        "calls": int(summary.calls),
        "outermost_calls": int(summary.outermost_calls),
        "total_ns": int(summary.total_ns),
        "self_ns": int(summary.self_ns),
    }
    result.update(_statistics(summary))
    return result


def to_json(
    records: Iterable[Record],
    *,
    window: Optional[Sequence[float]] = None,
    lost_calls: int = 0,
    argv: Optional[Sequence[str]] = None,
    indent: Optional[int] = 2,
    processes: int = 1,
) -> str:
    """The records as a JSON document of schema ``SCHEMA_VERSION``: the
    window, the process, ``lost_calls`` when not zero, one summary per
    function and every record, each list the largest total first.
    ``window``, ``lost_calls``, ``argv`` and ``processes`` are as for
    ``render``."""
    (start, end), process, lost_calls = run_of(window, lost_calls, argv, processes)
    records = list(records)
    document: Dict[str, Any] = {
        "schema_version": SCHEMA_VERSION,
        "window": {"start": start, "end": end},
        "process": process,
    }
    if lost_calls:
        document["lost_calls"] = lost_calls
    functions = sorted(summarize(records), key=lambda s: (-s.total_ns, as_text(s.function_id)))
    document["functions"] = [_summary_dict(s) for s in functions]
    ordered = sorted(records, key=lambda r: -r.total_ns)
    document["records"] = [as_dict(r) for r in ordered]
    return _escape_surrogates(json.dumps(document, indent=indent, ensure_ascii=False, allow_nan=False))


def from_json(text: Union[str, bytes, Mapping[str, Any]]) -> List[Record]:
    """The records of a document written by ``to_json`` (or its parsed form).

    Ids come back as the strings they were written as; ``merge`` adds up
    records read from several documents. The document is checked as it is
    read: a field of the wrong type or out of range, a missing one, or
    fields that disagree (bucket counts and zeros that do not add up to the
    calls, say) raise ``ValueError`` naming the record's index and the field.
    The figures derived from the others (``mean_ns``, ``p50_ns``...) are not
    read; where present, they are checked for their type.
    """
    document = json.loads(text) if isinstance(text, (str, bytes)) else text
    if not isinstance(document, Mapping):
        raise ValueError("a report document is a JSON object, not %s" % _shown(document))
    version = document.get("schema_version")
    if version != SCHEMA_VERSION:
        raise ValueError("unsupported report schema version %r (this is %d)" % (version, SCHEMA_VERSION))
    if "records" not in document:
        raise ValueError("the report document has no records")
    items = document["records"]
    if not isinstance(items, list):
        raise ValueError("the report document's records are an array, not %s" % _shown(items))
    return [_read_record(_Fields(item, index)) for index, item in enumerate(items)]


def _read_record(item: _Fields) -> Record:
    function_id = item.text("function_id")
    written = item.fields("caller")
    monitored = written.text("function_id", null=True)
    sites = written.array("sites")
    caller: Any = tuple(
        CallSite(site.text("name"), site.text("filename"), site.count("line"))
        for site in (written.element("sites", position, value) for position, value in enumerate(sites))
    )
    if monitored is not None:
        if caller:
            item.fail("caller", "names a monitored caller and call sites; a record has one or the other")
        caller = monitored
    flow_id: Any = item.text("flow_id", null=True)
    if item.flag("overflow"):
        if monitored is not None or caller or flow_id is not None:
            item.fail("overflow", "an overflow record has no caller and no flow id")
        caller = flow_id = OVERFLOW
    calls = item.count("calls")
    total_ns = item.count("total_ns")
    squared_ns = item.number("squared_ns")
    if not calls and (total_ns or squared_ns):
        item.fail("total_ns", "a record without calls has no time")
    exceptions = item.fields("exceptions")
    counted = {name: exceptions.count(name) for name in exceptions.names()}
    errors = sum(counted.values())
    if errors > calls:
        item.fail("exceptions", "add up to %d calls, more than the record's %d" % (errors, calls))
    if "errors" in item.item and item.count("errors") != errors:
        item.fail("errors", "is %r, the exceptions add up to %d" % (item.item["errors"], errors))
    for derived in _DERIVED:
        if derived in item.item:
            item.number(derived)
    histogram = _read_histogram(item.fields("histogram"), calls)
    record = Record(
        function_id=function_id,
        caller=caller,
        flow_id=flow_id,
        calls=calls,
        total_ns=total_ns,
        squared_ns=squared_ns,
        exceptions=tuple(sorted(counted.items())),
        histogram=histogram,
    )
    present = [name for name in _OUTERMOST if name in item.item]
    if not present:
        # Written before the outermost calls were told apart: a direct
        # recursive call (the caller is the function itself) is nested, as
        # the report then read it.
        if isinstance(caller, str) and caller == function_id:
            return record._replace(
                nested_calls=calls, nested_ns=total_ns, nested_squared_ns=squared_ns, nested_histogram=histogram
            )
        return record
    if len(present) != len(_OUTERMOST):
        item.fail(next(n for n in _OUTERMOST if n not in present), "missing (the other outermost figures are there)")
    outermost = item.count("outermost_calls")
    if outermost > calls:
        item.fail("outermost_calls", "is %d, more than the record's %d calls" % (outermost, calls))
    outermost_ns = item.count("outermost_ns")
    if outermost_ns > total_ns:
        item.fail("outermost_ns", "is %d, more than the record's total_ns %d" % (outermost_ns, total_ns))
    outermost_squared = item.number("outermost_squared_ns")
    if outermost_squared > squared_ns * (1 + 1e-9):
        item.fail("outermost_squared_ns", "is more than the record's squared_ns")
    if not outermost and (outermost_ns or outermost_squared):
        item.fail("outermost_ns", "no outermost calls have no time")
    written = item.fields("outermost_histogram")
    outer = _read_histogram(written, outermost)
    if outer.bin_width != histogram.bin_width:
        written.fail("bin_width", "must be the histogram's %s" % _shown(histogram.bin_width))
    nested = _difference(histogram, outer)
    if nested is None:
        written.fail("counts", "holds more calls in a bucket than the histogram")
    return record._replace(
        nested_calls=calls - outermost,
        nested_ns=total_ns - outermost_ns,
        nested_squared_ns=max(squared_ns - outermost_squared, 0.0),
        nested_histogram=nested,
    )


#: The outermost figures of a record: all or none (a document written before).
_OUTERMOST = ("outermost_calls", "outermost_ns", "outermost_squared_ns", "outermost_histogram")


def _read_histogram(written: _Fields, calls: int) -> Histogram:
    bin_width = written.number("bin_width")
    if not bin_width > 1:
        written.fail("bin_width", "must be above 1, not %s" % _shown(bin_width))
    offset = written.integer("offset")
    counts = tuple(
        written.element("counts", position, value, count=True) for position, value in enumerate(written.array("counts"))
    )
    zeros = written.count("zeros")
    # The buckets' bounds, bin_width ** index, are read as floats: keep them
    # well inside the range of a float.
    log_width = math.log(bin_width)
    if offset * log_width < -_LOG_BOUND or (offset + len(counts)) * log_width > _LOG_BOUND:
        written.fail("offset", "%d puts the buckets beyond the range of durations" % offset)
    if sum(counts) + zeros != calls:
        written.fail("counts", "the buckets and zeros hold %d calls, the record has %d" % (sum(counts) + zeros, calls))
    return Histogram(bin_width, offset, counts, zeros)


def _difference(whole: Histogram, part: Histogram) -> Optional[Histogram]:
    """``whole`` less ``part`` bucket by bucket (None where ``part`` has more)."""
    counts = list(whole.counts)
    for position, count in enumerate(part.counts, part.offset - whole.offset):
        if not count:
            continue
        if not 0 <= position < len(counts) or counts[position] < count:
            return None
        counts[position] -= count
    if part.zeros > whole.zeros:
        return None
    start = whole.offset
    while counts and not counts[-1]:
        counts.pop()
    while counts and not counts[0]:
        counts.pop(0)
        start += 1
    return Histogram(whole.bin_width, start if counts else 0, tuple(counts), whole.zeros - part.zeros)


#: Figures of a record that ``from_json`` derives rather than reads.
_DERIVED = ("mean_ns", "std_ns") + tuple(name + "_ns" for name, _ in QUANTILES)
# The largest |log(bound)| of a bucket bound: 1e-300 to 1e300.
_LOG_BOUND = 300 * math.log(10)


def _shown(value: Any) -> str:
    """A JSON value as an error message names it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        text = repr(value)
        return text if len(text) <= 40 else text[:37] + "..."
    if isinstance(value, str):
        return "the string %r" % (value if len(value) <= 40 else value[:37] + "...",)
    if isinstance(value, Mapping):
        return "an object"
    if isinstance(value, list):
        return "an array"
    return "a %s" % type(value).__name__


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class _Fields:
    """One object of a document, read field by field; every failure names the
    record's index and the field's path in it."""

    __slots__ = ("item", "index", "path")

    def __init__(self, item: Any, index: int, path: str = "") -> None:
        self.item, self.index, self.path = item, index, path
        if not isinstance(item, Mapping):
            raise ValueError("report record %d%s: must be an object, not %s" % (
                index, ", " + path if path else "", _shown(item)))

    def fail(self, name: str, problem: str) -> NoReturn:
        raise ValueError("report record %d, %s%s: %s" % (self.index, self.path, name, problem))

    def get(self, name: str) -> Any:
        if name not in self.item:
            self.fail(name, "missing")
        return self.item[name]

    def names(self) -> List[str]:
        names = list(self.item)
        for name in names:
            if not isinstance(name, str):
                self.fail(repr(name), "names must be strings")
        return names

    def text(self, name: str, null: bool = False) -> Optional[str]:
        value = self.get(name)
        if isinstance(value, str) or (null and value is None):
            return value
        self.fail(name, "must be a string%s, not %s" % (" or null" if null else "", _shown(value)))

    def integer(self, name: str) -> int:
        value = self.get(name)
        if not _is_int(value):
            self.fail(name, "must be an int, not %s" % _shown(value))
        return value  # type: ignore[no-any-return]

    def count(self, name: str) -> int:
        value = self.get(name)
        if not _is_int(value) or value < 0:
            self.fail(name, "must be an int >= 0, not %s" % _shown(value))
        return value  # type: ignore[no-any-return]

    def number(self, name: str) -> float:
        value = self.get(name)
        if not isinstance(value, (int, float)) or isinstance(value, bool) or not 0 <= value < math.inf:
            self.fail(name, "must be a number >= 0, not %s" % _shown(value))
        return value

    def flag(self, name: str) -> bool:
        value = self.get(name)
        if not isinstance(value, bool):
            self.fail(name, "must be true or false, not %s" % _shown(value))
        return value

    def fields(self, name: str) -> _Fields:
        value = self.get(name)
        if not isinstance(value, Mapping):
            self.fail(name, "must be an object, not %s" % _shown(value))
        return _Fields(value, self.index, self.path + name + ".")

    def array(self, name: str) -> List[Any]:
        value = self.get(name)
        if not isinstance(value, list):
            self.fail(name, "must be an array, not %s" % _shown(value))
        return value

    def element(self, name: str, position: int, value: Any, count: bool = False) -> Any:
        """Item ``position`` of array ``name``: an object, or with ``count`` an int >= 0."""
        if count:
            if not _is_int(value) or value < 0:
                self.fail("%s[%d]" % (name, position), "must be an int >= 0, not %s" % _shown(value))
            return value
        if not isinstance(value, Mapping):
            self.fail("%s[%d]" % (name, position), "must be an object, not %s" % _shown(value))
        return _Fields(value, self.index, "%s%s[%d]." % (self.path, name, position))
