"""Outermost calls: a call that starts while a call of the same function is
under way in its thread (however far down, through unmonitored frames and
callbacks) is nested, and the report's totals add up the others, so a
function reached again is counted once; the records keep every call, and
the export every call's own duration."""

import asyncio
import gc
import json
import threading
import time

import pytest

import zel_sdk
from zel_sdk import Monitor, collect, multiprocess
from zel_sdk.report import from_json, render, summarize, to_json

from helpers import unique_str

DEPTH = 6


def through(call, depth=5):
    """``call()`` below ``depth`` unmonitored frames: more than the keys show."""
    return through(call, depth - 1) if depth else call()


def by_id(summaries):
    return {summary.function_id: summary for summary in summaries}


def decorated(fid):
    @zel_sdk.monitored(fid)
    def walk(n):
        time.sleep(0.0005)
        return through(lambda: walk(n - 1)) if n else 0

    return lambda: walk(DEPTH)


def with_monitor(fid):
    def walk(n):
        with Monitor(fid):
            time.sleep(0.0005)
            if n:
                through(lambda: walk(n - 1))

    return lambda: walk(DEPTH)


def coroutine(fid):
    @zel_sdk.monitored(fid)
    async def walk(n):
        await asyncio.sleep(0.0005)
        if n:
            await relay(n - 1)

    async def relay(n):  # an unmonitored coroutine between the two
        await walk(n)

    return lambda: asyncio.run(walk(DEPTH))


def generator(fid):
    @zel_sdk.monitored(fid)
    def walk(n):
        time.sleep(0.0005)
        yield n
        if n:
            yield from relay(n - 1)

    def relay(n):
        for item in walk(n):
            yield item

    return lambda: list(walk(DEPTH))


def async_generator(fid):
    @zel_sdk.monitored(fid)
    async def walk(n):
        await asyncio.sleep(0.0005)
        yield n
        if n:
            async for item in relay(n - 1):
                yield item

    async def relay(n):
        async for item in walk(n):
            yield item

    async def drain():
        return [item async for item in walk(DEPTH)]

    return lambda: asyncio.run(drain())


WAYS = [decorated, with_monitor, coroutine, generator, async_generator]


@pytest.mark.parametrize("way", WAYS, ids=lambda way: way.__name__)
def test_a_function_reached_again_through_other_frames_is_counted_once(way):
    fid = unique_str("outermost")
    run = way(fid)
    started = time.perf_counter_ns()
    for _ in range(3):
        run()
    elapsed = time.perf_counter_ns() - started
    records = [r for r in collect() if r.function_id == fid]
    summary = by_id(summarize(records))[fid]
    assert summary.calls == 3 * (DEPTH + 1)
    assert summary.outermost_calls == 3
    # Counted once per nesting level, the total would be about DEPTH / 2
    # times the run's time.
    assert 0 < summary.total_ns <= elapsed
    assert sum(r.nested_calls for r in records) == 3 * DEPTH
    # The records keep every call: what the export sums.
    assert sum(r.calls for r in records) == summary.calls
    assert sum(r.total_ns for r in records) > 2 * summary.total_ns
    assert summary.histogram.count == 3
    assert summary.quantile(0.5) <= elapsed


def test_calls_in_other_threads_are_outermost_and_the_report_says_totals_exceed_the_window():
    fid = unique_str("threads")
    start = threading.Barrier(4)

    @zel_sdk.monitored(fid)
    def busy(n):
        if n:
            return busy(n - 1)
        time.sleep(0.2)

    def worker():
        start.wait()
        busy(3)

    window_start = time.time()
    threads = [threading.Thread(target=worker) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    window = (window_start, time.time())
    records = collect()
    summary = by_id(summarize(records))[fid]
    assert (summary.calls, summary.outermost_calls) == (16, 4)
    assert summary.total_ns > (window[1] - window[0]) * 1e9
    text = render(records, window=window, width=0)
    assert "%s totals more than the window" % fid in text
    assert "more than the window" not in render(records, window=(window[0], window[0] + 100), width=0)


def test_concurrent_tasks_under_one_monitor_each_are_outermost():
    """A ``with Monitor`` in a coroutine suspends inside its block: other
    tasks' calls meanwhile are not nested in it (as requests handled at once
    by one event loop are not)."""
    fid = unique_str("request")

    async def handle():
        with Monitor(fid):
            await asyncio.sleep(0.01)

    async def serve():
        await asyncio.gather(*(handle() for _ in range(5)))

    asyncio.run(serve())
    summary = by_id(summarize(collect()))[fid]
    assert (summary.calls, summary.outermost_calls) == (5, 5)


@pytest.mark.parametrize("ending", ["dropped", "other thread"])
def test_a_monitor_left_unexited_or_exited_elsewhere_leaves_later_calls_outermost(ending):
    fid = unique_str("left")
    monitor = Monitor(fid)
    monitor.__enter__()
    if ending == "dropped":
        del monitor
        gc.collect()
    else:
        exiting = threading.Thread(target=monitor.__exit__, args=(None, None, None))
        exiting.start()
        exiting.join()
    with Monitor(fid):
        pass
    summary = by_id(summarize(collect()))[fid]
    assert summary.outermost_calls == summary.calls


def test_many_threads_and_ids_keep_their_counts_apart():
    """Threads come and go (their tables serve the next ones), each with
    more ids under way at once than a table first holds."""
    fids = [unique_str("many") for _ in range(40)]
    functions = []
    for fid in fids:
        functions.append(zel_sdk.monitored(fid)(lambda k, fid=fid: inner(k)))

    def inner(k):
        if k < len(functions):
            functions[k](k + 1)
            functions[k](len(functions))  # a second, sibling call: outermost too

    for _ in range(10):
        thread = threading.Thread(target=inner, args=(0,))
        thread.start()
        thread.join()
    summaries = by_id(summarize(collect()))
    for fid in fids:
        assert summaries[fid].outermost_calls == summaries[fid].calls


def test_a_fork_mid_call_counts_the_childs_calls_from_there(run_python):
    result = run_python(
        """
import os, sys
import zel_sdk
from zel_sdk.report import summarize

@zel_sdk.monitored("fork.walk")
def walk(n):
    if n == 2:
        pid = os.fork()
        if pid == 0:
            walk(0)  # nested in the two calls under way
            s = {x.function_id: x for x in summarize(zel_sdk.collect())}["fork.walk"]
            print(s.calls, s.outermost_calls, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
    return walk(n - 1) if n else 0

walk(3)
walk(0)
s = {x.function_id: x for x in summarize(zel_sdk.collect())}["fork.walk"]
print(s.calls, s.outermost_calls)
"""
    )
    assert result.returncode == 0, result.stderr
    # The child: its own nested call only (it counts from the fork on).
    assert result.stdout.split("\n")[:2] == ["1 0", "5 2"]


def test_the_json_form_keeps_the_outermost_figures_and_reads_older_documents():
    fid = unique_str("json")
    decorated(fid)()
    records = [r for r in collect() if r.function_id == fid]
    back = from_json(to_json(records))
    assert sorted(back, key=lambda r: r.calls) == sorted(records, key=lambda r: r.calls)
    before = by_id(summarize(records))[fid]
    assert by_id(summarize(back))[fid] == before

    # A document written before: a direct recursive call is nested.
    document = json.loads(to_json(records))
    for item in document["records"]:
        for name in ("outermost_calls", "outermost_ns", "outermost_squared_ns", "outermost_histogram"):
            del item[name]
        item["caller"] = {"function_id": fid, "sites": []} if item["calls"] > 1 else item["caller"]
    old = by_id(summarize(from_json(document)))[fid]
    assert (old.calls, old.outermost_calls) == (DEPTH + 1, 1)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda item: item.update(outermost_calls=item["calls"] + 1), "outermost_calls: is"),
        (lambda item: item.update(outermost_ns=item["total_ns"] + 1), "outermost_ns: is"),
        (lambda item: item.pop("outermost_ns"), "outermost_ns: missing"),
        (lambda item: item["outermost_histogram"]["counts"].append(1), "outermost_histogram.counts"),
        (lambda item: item["outermost_histogram"].update(zeros=5), "outermost_histogram.counts"),
    ],
)
def test_hostile_outermost_figures_are_refused(change, message):
    fid = unique_str("hostile")
    decorated(fid)()
    document = json.loads(to_json([r for r in collect() if r.function_id == fid]))
    change(document["records"][0])
    with pytest.raises(ValueError, match=message):
        from_json(document)


def test_the_shared_directory_keeps_the_nested_figures_and_reads_older_files(tmp_path):
    fid = unique_str("shared")
    decorated(fid)()
    records = [r for r in collect() if r.function_id == fid]
    totals = multiprocess.Totals()
    totals.add(records)
    document = {"format": 1, "records": json.loads(json.dumps(totals.encoded()))}
    assert sorted(multiprocess._decoded(document), key=lambda r: r.calls) == sorted(records, key=lambda r: r.calls)
    for item in document["records"]:
        del item[10:]  # a file written before
    assert sum(r.nested_calls for r in multiprocess._decoded(document)) == 0


def test_a_nested_coroutine_awaited_by_its_own_function_is_nested():
    """Await recursion: the inner coroutine's steps run inside the outer's."""
    fid = unique_str("await")

    @zel_sdk.monitored(fid)
    async def descend(n):
        await asyncio.sleep(0)
        return (await descend(n - 1)) + 1 if n else 0

    assert asyncio.run(descend(4)) == 4
    summary = by_id(summarize(collect()))[fid]
    assert (summary.calls, summary.outermost_calls) == (5, 1)
