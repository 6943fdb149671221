"""The HTML report: its data and markup read in Python, the page driven in
headless Chromium, and the command line that writes it."""

import base64
import json
import os
import re
import subprocess
import sys
import time

import pytest

from zel_sdk import CallSite, Record, collect, monitored
from zel_sdk._histogram import Histogram
from zel_sdk.report import duration, from_json, render, summarize, to_html, to_json
from zel_sdk.report._html import embed
from zel_sdk.report._shared import when as _when

WINDOW = (1_700_000_000.25, 1_700_000_003.75)
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SANITIZER_SETTINGS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "ZEL_SANITIZER")
DATA = re.compile(r'<script type="application/json" id="data">(.*?)</script>', re.S)

HOSTILE = [
    '<img src=x onerror="window.__zel_pwned=1;alert(1)">',
    "</script><script>window.__zel_pwned=2;alert(2)</script>",
    '"><svg onload="window.__zel_pwned=3;alert(3)">',
    "<!--<script>window.__zel_pwned=4</script>-->",
    "&lt;b&gt; &amp; javascript:alert(5)",
]


def embedded(page):
    """The data the page's script reads."""
    return json.loads(DATA.search(page).group(1))


def record(function_id, offset=60, counts=(3, 1), caller="t.caller", flow="flow-1", exceptions=(), total=None):
    calls = sum(counts)
    total = total if total is not None else int(calls * 1.2 ** (offset + len(counts) / 2))
    return Record(function_id, caller, flow, calls, total, float(total) ** 2 / calls, exceptions,
                  Histogram(offset=offset, counts=tuple(counts)))


def many(records, functions):
    """``records`` records over ``functions`` functions, most called by the one before."""
    def name(f):
        return "pkg%d.module:function_%05d" % (f % 7, f)

    return [
        record(name(k % functions), offset=40 + k % 50, counts=tuple(1 + (k * j) % 9 for j in range(12)),
               flow="flow-%d" % (k % 5),
               caller=name((k - 1) % functions) if k % 3 else (CallSite("main", "/srv/app.py", 10),))
        for k in range(records)
    ]


@pytest.fixture(scope="module")
def program():
    """Records of real monitored calls: nesting, direct and mutual recursion,
    a call filed under plain frames, exceptions, two flows."""
    from zel_sdk import native

    @monitored("t.fib")
    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    @monitored("t.leaf")
    def leaf(n):
        if n < 0:
            raise KeyError(n)
        return sum(range(n))

    @monitored("t.ping")
    def ping(n):
        return leaf(50) + (pong(n - 1) if n else 0)

    @monitored("t.pong")
    def pong(n):
        return ping(n - 1) if n else leaf(10)

    @monitored("t.outer")
    def outer(bad):
        fib(8)
        ping(5)
        try:
            leaf(-1 if bad else 5)
        except KeyError:
            pass
        return leaf(1000)

    def plain_layer(depth):
        return plain_layer(depth - 1) if depth else leaf(5)

    @monitored("t.far")
    def far():
        return plain_layer(5)

    collect()
    for flow in ("north", "south"):
        native.set_flow_id(flow)
        for k in range(6):
            outer(k % 3 == 0)
    native.set_flow_id(None)
    far()
    time.sleep(0.001)
    records = collect()
    yield records


# ----------------------------------------------------------------- the page, read in Python


@pytest.mark.parametrize("name", HOSTILE + ["line\u2028separator\u2029", "</SCRIPT >", "plain"])
def test_names_cannot_end_the_data_element(name):
    records = [
        record(name, caller=name, flow=name, exceptions=((name, 1),)),
        record("t.called", caller=name, flow=name),
    ]
    page = to_html(records, window=WINDOW, argv=[name, "--flag"])
    blob = DATA.search(page).group(1)
    assert not set("<>&\u2028\u2029") & set(blob)
    # The page's own two script elements are the only ones.
    assert len(re.findall(r"</script", page, re.I)) == 2
    assert len(re.findall(r"<script", page, re.I)) == 2
    data = json.loads(blob)
    shown = name.replace("\u2028", "?").replace("\u2029", "?")  # not printable: the text report's "?"
    assert {row[0] for row in data["functions"]} == {shown, "t.called"}
    assert data["run"]["argv"] == [shown, "--flag"]
    assert {edge[1] for edge in data["edges"]} == {0 if data["functions"][0][0] == shown else 1}
    assert {flow[1] for flow in data["flows"]} == {shown}
    page.encode("utf-8")


@pytest.mark.parametrize("value", ["a\udcffb", "\ud800", "<\u2028>&", {"k": ["</script>"]}])
def test_embedded_json_reads_back(value):
    text = embed(value)
    assert not set("<>&\u2028\u2029") & set(text)
    text.encode("utf-8")
    assert json.loads(text) == value


def test_page_names_nothing_outside_itself():
    page = to_html(many(50, 20), window=WINDOW)
    script = re.findall(r"<script>(.*?)</script>", page, re.S)[0]
    markup = re.sub(r"<script\b.*?</script>", "", page, flags=re.S)
    assert not re.search(r"\b(src|href|action|srcset|poster|data)\s*=", markup, re.I)
    assert not re.search(r"<(link|img|iframe|object|embed|base)\b|@import|url\(", markup, re.I)
    assert not re.search(r"fetch|XMLHttpRequest|WebSocket|EventSource|sendBeacon|import\(|\.src\b|innerHTML|"
                         r"outerHTML|insertAdjacentHTML|document\.write|eval\(|Function\(", script)
    # The only address in the page is the SVG namespace, which is a name, not a request.
    assert set(re.findall(r"\w+://[^\s\"')]+", page)) == {"http://www.w3.org/2000/svg"}
    policy = re.search(r'http-equiv="Content-Security-Policy" content="([^"]+)"', page).group(1)
    assert policy.startswith("default-src 'none';") and "unsafe" not in policy


def test_size_grows_with_the_records():
    sizes = {n: len(to_html(many(n, n // 2), window=WINDOW).encode("utf-8")) for n in (1_000, 10_000)}
    per_record = {n: size / n for n, size in sizes.items()}
    assert per_record[10_000] < 1.2 * per_record[1_000]
    assert per_record[10_000] < 400


def test_callers_that_are_no_function_of_the_table_are_labels():
    from zel_sdk.native import OVERFLOW

    records = [
        record("t.work", caller=(CallSite("main", "/srv/app.py", 10), CallSite("<module>", "/srv/run.py", 1))),
        record("t.work", caller=OVERFLOW, flow=OVERFLOW),
        record("t.work", caller="t.still_running"),  # a monitored caller with no record of its own
        record("t.work", caller="t.work", counts=(2,)),
        record("t.work", caller="t.work", counts=(1,), flow="flow-2"),
    ]
    data = embedded(to_html(records, window=WINDOW))
    assert sorted(map(tuple, data["edges"]), key=str) == sorted(
        [(0, "main (app.py:10)", 4, records[0].total_ns), (0, "(over key limit)", 4, records[1].total_ns),
         (0, "t.still_running", 4, records[2].total_ns), (0, 0, 3, records[3].total_ns + records[4].total_ns)],
        key=str)
    assert sorted(flow[1] for flow in data["flows"]) == ["(over key limit)", "flow-1", "flow-2"]


def test_empty_and_bad_options():
    assert embedded(to_html([], window=WINDOW))["functions"] == []
    with pytest.raises(ValueError, match="sort must be"):
        to_html([], sort="name")
    with pytest.raises(ValueError, match="lost_calls"):
        to_html([], lost_calls=-1)


# ----------------------------------------------------------------- in the browser


@pytest.fixture(scope="module")
def browser():
    """One headless Chromium for the module, driven through Debian's chromedriver."""
    problems = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        problems.append("the selenium package")
    if problems:
        message = "missing %s (apt-get install chromium chromium-driver; pip install '.[test]')" % ", ".join(problems)
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    # The driver and the browser are given; selenium must never fetch either.
    saved = os.environ.get("SE_MANAGER_PATH")
    os.environ["SE_MANAGER_PATH"] = "/bin/false"
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--no-first-run", "--disable-extensions",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no code of ours: under the sanitizer run it gets none of
    # the runtimes preloaded into the tests' interpreter.
    environment = {name: value for name, value in os.environ.items() if name not in SANITIZER_SETTINGS}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=environment), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        if saved is None:
            del os.environ["SE_MANAGER_PATH"]
        else:
            os.environ["SE_MANAGER_PATH"] = saved


@pytest.fixture
def load(browser, tmp_path):
    """Write the page of ``records`` and open it; the console must stay free of errors."""
    browser.get_log("browser")

    def load(records, fragment="", **options):
        options.setdefault("window", WINDOW)
        path = tmp_path / "report.html"
        path.write_text(to_html(records, **options), encoding="utf-8")
        browser.get(path.as_uri() + fragment)
        wait(browser, "return document.documentElement.dataset.ready === '1'")
        return browser

    yield load
    errors = [entry for entry in browser.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
    assert errors == []


def wait(browser, script, *args):
    deadline = time.monotonic() + 10
    while True:
        value = browser.execute_script(script, *args)
        if value or time.monotonic() > deadline:
            assert value, script
            return value
        time.sleep(0.02)


def rows(browser):
    """The function table's rows in the document: index and cell texts."""
    return browser.execute_script("""
        return Array.from(document.querySelectorAll('#rows tr[data-index]'),
            tr => [Number(tr.dataset.index), Array.from(tr.cells, td => td.textContent)]);""")


def small_table(browser, table_id):
    return browser.execute_script("""
        return Array.from(document.querySelectorAll('#' + arguments[0] + ' tbody tr'),
            tr => Array.from(tr.cells, td => td.textContent));""", table_id)


def click(browser, selector, index=0):
    browser.execute_script("document.querySelectorAll(arguments[0])[arguments[1]].click()", selector, index)


def expected_rows(records):
    """The table's rows as the text report computes them, the largest total first."""
    result = []
    for s in sorted(summarize(records), key=lambda s: (-s.total_ns, s.function_id)):
        calls = str(s.calls) if s.calls == s.outermost_calls else "%d/%d" % (s.calls, s.outermost_calls)
        result.append([s.function_id, calls, duration(s.total_ns), duration(s.self_ns), duration(s.mean_ns)]
                      + [duration(s.quantile(q)) for q in (0.5, 0.9, 0.99)]
                      + [str(s.errors) if s.errors else "-"])
    return result


def test_page_shows_the_run_and_every_function(load, program):
    browser = load(program, argv=["app.py", "--port", "8080"], lost_calls=3)
    assert [cells for _, cells in rows(browser)] == expected_rows(program)
    header = browser.execute_script("""
        return Array.from(document.querySelectorAll('#run dt'), dt => [dt.textContent, dt.nextElementSibling.textContent]);""")
    header = dict(header)
    assert header["window"] == _when(*WINDOW)
    assert header["command"] == "app.py --port 8080"
    assert header["lost calls"].startswith("3 calls")
    assert header["process"].startswith("pid %d on " % os.getpid())
    assert browser.title == "zel_sdk report: app.py --port 8080"
    # Nothing was fetched: the page is all there is.
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0
    # The largest function is chosen to begin with.
    assert browser.find_element("id", "name").text == expected_rows(program)[0][0]


def test_sorting_by_every_column(load, program):
    browser = load(program)
    summaries = {s.function_id: s for s in summarize(program)}
    names = [cells[0] for _, cells in rows(browser)]
    keys = {
        "function": lambda s: s.function_id,
        "calls": lambda s: s.calls,
        "total": lambda s: s.total_ns,
        "self": lambda s: s.self_ns,
        "mean": lambda s: s.mean_ns,
        "p50": lambda s: s.quantile(0.5),
        "p90": lambda s: s.quantile(0.9),
        "p99": lambda s: s.quantile(0.99),
        "errors": lambda s: s.errors,
    }
    for column, (title, key) in enumerate(keys.items()):
        for descending in ((False, True) if title == "function" else (True, False)):
            click(browser, "#columns th", column)
            shown = [cells[0] for _, cells in rows(browser)]
            sign = -1 if descending else 1
            assert shown == sorted(names, key=lambda n: (sign * key(summaries[n]) if title != "function" else n,
                                                         n), reverse=title == "function" and descending), title
            heading = browser.execute_script(
                "return document.querySelectorAll('#columns th')[arguments[0]].getAttribute('aria-sort')", column)
            assert heading == ("descending" if descending else "ascending")


def test_filter_by_name(load, program):
    browser = load(program)
    box = browser.find_element("id", "filter")
    box.send_keys("T.P")
    wait(browser, "return document.querySelectorAll('#rows tr[data-index]').length === 2")
    assert sorted(cells[0] for _, cells in rows(browser)) == ["t.ping", "t.pong"]
    assert browser.find_element("id", "shown").text == "2 of 6 functions"
    box.send_keys("o")  # "t.po"
    wait(browser, "return document.querySelectorAll('#rows tr[data-index]').length === 1")
    box.send_keys("\n")  # Enter chooses the first function shown
    wait(browser, "return document.getElementById('name').textContent === 't.pong'")
    box.clear()
    box.send_keys("nothing like it")
    wait(browser, "return document.querySelectorAll('#rows tr[data-index]').length === 0")
    box.clear()
    box.send_keys(" ")
    wait(browser, "return document.querySelectorAll('#rows tr[data-index]').length === 6")


def test_a_chosen_function_shows_its_chart_callers_and_callees(load, program):
    browser = load(program)
    by_name = {cells[0]: index for index, cells in rows(browser)}
    summaries = {s.function_id: s for s in summarize(program)}
    click(browser, "#rows tr[data-index='%d'] td:nth-child(3)" % by_name["t.leaf"])
    wait(browser, "return document.getElementById('name').textContent === 't.leaf'")
    leaf = summaries["t.leaf"]
    # One bar per bucket with calls, on a log axis of whole decades, and the quantiles marked.
    bars = browser.execute_script("return document.querySelectorAll('#chart rect.bar').length")
    assert bars == sum(1 for c in leaf.histogram.counts if c)
    ticks = browser.execute_script("return Array.from(document.querySelectorAll('#chart text'), t => t.textContent)")
    assert "1µs" in ticks or "10µs" in ticks
    marks = browser.execute_script(
        "return Array.from(document.querySelectorAll('#chart text.quantile-label'), t => t.textContent).join(' ')")
    for name, q in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99)):
        assert name in marks and duration(leaf.quantile(q)) in marks
    # Its callers: three monitored functions and the plain frames of t.far's call.
    callers = {cells[0]: int(cells[1].replace(",", "")) for cells in small_table(browser, "callers")}
    expected = {}
    for r in program:
        if r.function_id == "t.leaf":
            label = r.caller if isinstance(r.caller, str) else "%s (%s:%d)" % (
                r.caller[0].name, os.path.basename(r.caller[0].filename), r.caller[0].firstlineno)
            expected[label] = expected.get(label, 0) + r.calls
    assert callers == expected
    assert set(callers) >= {"t.outer", "t.ping", "t.pong"} and any(k.startswith("plain_layer (") for k in callers)
    exceptions = small_table(browser, "exceptions")
    assert [cells[:2] for cells in exceptions] == [["KeyError", str(dict(leaf.exceptions)["KeyError"])]]
    flows = {cells[0]: cells[1] for cells in small_table(browser, "flows")}
    assert set(flows) == {"north", "south", "-"}

    # Up to a caller, down to one of its callees, and back.
    click(browser, "#callers a", [cells[0] for cells in small_table(browser, "callers")
                                  if cells[0].startswith("t.")].index("t.ping"))
    wait(browser, "return document.getElementById('name').textContent === 't.ping'")
    callees = [cells[0] for cells in small_table(browser, "callees")]
    assert set(callees) == {"t.leaf", "t.pong", "(its own code: self time)"}
    assert browser.execute_script("return location.hash") == "#f=%d" % by_name["t.ping"]
    assert browser.execute_script("return document.querySelector('#rows tr.chosen').dataset.index") == str(
        by_name["t.ping"])
    browser.back()
    wait(browser, "return document.getElementById('name').textContent === 't.leaf'")


def test_many_functions_scroll_and_choose(load):
    records = many(3_000, 1_500)
    browser = load(records, fragment="#f=1400")
    # The function named in the address is chosen and scrolled into view.
    assert browser.find_element("id", "name").text == embedded(to_html(records, window=WINDOW))["functions"][1400][0]
    assert browser.execute_script("""
        const row = document.querySelector('#rows tr.chosen'), box = document.getElementById('scroll');
        const a = row.getBoundingClientRect(), b = box.getBoundingClientRect();
        return row.dataset.index === '1400' && a.top >= b.top && a.bottom <= b.bottom;""")
    # Scrolled to the end, the last rows of the order are there, in order.
    click(browser, "#columns th", 1)  # by calls, the largest first
    browser.execute_script("const box = document.getElementById('scroll'); box.scrollTop = box.scrollHeight;")
    wait(browser, "return document.querySelectorAll('#rows tr.pad')[1].firstChild.style.height === '0px'")
    shown = rows(browser)
    calls = [int(cells[1].split("/")[0]) for _, cells in shown]
    assert calls == sorted(calls, reverse=True)
    assert calls[-1] == min(s.calls for s in summarize(records))
    assert len(shown) < 200
    # Every row drawn sits where the spacers say it does: no gap, no overlap.
    assert browser.execute_script("""
        const rows = Array.from(document.querySelectorAll('#rows tr'), tr => tr.getBoundingClientRect());
        return rows.every((r, k) => k === 0 || Math.abs(r.top - rows[k - 1].bottom) < 0.01);""")
    assert browser.execute_script("""
        const box = document.getElementById('scroll'), rows = document.querySelectorAll('#rows tr[data-index]');
        return Math.abs(rows[rows.length - 1].getBoundingClientRect().bottom - box.getBoundingClientRect().bottom) < 20;""")


def test_hostile_names_run_nothing(load, browser):
    from selenium.common.exceptions import NoAlertPresentException

    records = [record(name, caller=HOSTILE[k - 1], flow=name, exceptions=((name, 1),), total=10_000 * (k + 1))
               for k, name in enumerate(HOSTILE)]
    load(records, argv=HOSTILE[:2])
    names = sorted(HOSTILE, key=lambda n: -10_000 * (HOSTILE.index(n) + 1))
    for position in range(len(HOSTILE)):
        click(browser, "#rows tr[data-index] td:nth-child(2)", position)
        wait(browser, "return document.getElementById('name').textContent === arguments[0]", names[position])
        assert small_table(browser, "exceptions")[0][0] == names[position]
        assert small_table(browser, "flows")[0][0] == names[position]
        caller = HOSTILE[HOSTILE.index(names[position]) - 1]
        assert small_table(browser, "callers")[0][0] == caller
    assert [cells[0] for _, cells in rows(browser)] == names
    assert browser.title == "zel_sdk report: " + " ".join(HOSTILE[:2])
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text
    assert browser.execute_script("return typeof window.__zel_pwned") == "undefined"
    # No element came from a name: two scripts, one drawing, no image.
    assert browser.execute_script("""return [document.scripts.length, document.querySelectorAll('svg').length,
        document.querySelectorAll('img, iframe, object, embed').length]""") == [2, 1, 0]


def test_screenshot_is_not_blank(load, browser, program, tmp_path):
    load(program)
    png = browser.get_screenshot_as_png()
    (tmp_path / "report.png").write_bytes(png)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    # The pixels, decoded by the browser on a blank page of its own.
    browser.get("about:blank")
    stats = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const image = new Image();
        image.onerror = () => done(null);
        image.onload = () => {
          const canvas = document.createElement('canvas');
          canvas.width = image.width; canvas.height = image.height;
          const context = canvas.getContext('2d');
          context.drawImage(image, 0, 0);
          const pixels = context.getImageData(0, 0, image.width, image.height).data;
          let sum = 0, squares = 0, bars = 0;
          const colours = new Set();
          for (let i = 0; i < pixels.length; i += 4) {
            const grey = (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
            sum += grey; squares += grey * grey;
            colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
            // The histogram's bars (#5b8fd0).
            if (Math.abs(pixels[i] - 91) < 8 && Math.abs(pixels[i + 1] - 143) < 8 && Math.abs(pixels[i + 2] - 208) < 8) bars++;
          }
          const n = pixels.length / 4, mean = sum / n;
          done({width: image.width, height: image.height, variance: squares / n - mean * mean,
                colours: colours.size, bars: bars});
        };
        image.src = 'data:image/png;base64,' + arguments[0];""", base64.b64encode(png).decode("ascii"))
    assert stats is not None
    assert stats["width"] >= 1000 and stats["height"] >= 600
    assert stats["variance"] > 100
    assert stats["colours"] > 50
    assert stats["bars"] > 200


# ----------------------------------------------------------------- the command line


def zel(*args, cwd):
    environment = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "PYTHONIOENCODING", "PYTHONPATH")}
    return subprocess.run([sys.executable, "-m", "zel_sdk"] + list(args), cwd=str(cwd), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, encoding="utf-8", env=environment, timeout=300)


APP = """
import zel_sdk

@zel_sdk.monitored("app.work")
def work(n):
    return sum(range(n))

for n in range(20):
    work(n)
"""


@pytest.mark.parametrize(
    "args, target",
    [
        (["demo", "--orders", "20", "-o", "out.html"], "out.html"),
        (["demo", "--orders", "20", "-o", "OUT.HTM"], "OUT.HTM"),
        (["demo", "--orders", "20", "--format", "html", "-o", "out.json"], "out.json"),
        (["demo", "--orders", "20", "--format", "html"], None),
        (["run", "-o", "out.html", "app.py", "x"], "out.html"),
        (["run", "--format", "html", "--sort", "calls", "-o", "-", "app.py", "x"], None),
    ],
    ids=["extension", "extension-case", "format-over-extension", "stdout", "run", "run-stdout"],
)
def test_commands_write_the_page(tmp_path, args, target):
    (tmp_path / "app.py").write_text(APP)
    result = zel(*args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    page = (tmp_path / target).read_text(encoding="utf-8") if target else result.stdout
    assert page.startswith("<!DOCTYPE html>")
    data = embedded(page)
    if args[0] == "run":
        assert [row[0] for row in data["functions"]] == ["app.work"]
        assert data["functions"][0][1] == 20 and data["run"]["argv"] == ["app.py", "x"]
        assert data["sort"] == ("calls" if "--sort" in args else "total")
    else:
        assert len(data["functions"]) == 5 and data["run"]["argv"][:3] == ["python", "-m", "zel_sdk"]


def test_report_renders_a_saved_run(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    assert zel("run", "-o", "saved.json", "app.py", cwd=tmp_path).returncode == 0
    document = json.loads((tmp_path / "saved.json").read_text())
    document["process"].update(pid=4242, host="elsewhere", processes=3)
    document["lost_calls"] = 7
    (tmp_path / "saved.json").write_text(json.dumps(document))
    records = from_json(document)
    window = (document["window"]["start"], document["window"]["end"])

    text = zel("report", "saved.json", cwd=tmp_path)
    assert text.returncode == 0, text.stderr
    assert text.stdout.startswith(
        "zel_sdk report: 1 function, 20 calls; 3 processes (process 4242 and those it started) on elsewhere: app.py\n")
    assert "lost: 7 calls" in text.stdout
    expected = render(records, window=window, lost_calls=7, process=document["process"], width=0, ascii=False)
    assert zel("report", "saved.json", "-o", "saved.txt", cwd=tmp_path).returncode == 0
    assert (tmp_path / "saved.txt").read_text(encoding="utf-8") == expected + "\n"

    assert zel("report", "saved.json", "-o", "saved.html", "--sort", "p99", cwd=tmp_path).returncode == 0
    data = embedded((tmp_path / "saved.html").read_text(encoding="utf-8"))
    assert (data["run"]["pid"], data["run"]["host"], data["run"]["processes"], data["run"]["lost_calls"]) == (
        4242, "elsewhere", 3, 7)
    assert (data["run"]["start"], data["run"]["end"], data["sort"]) == (window[0], window[1], "p99")
    assert data["functions"] == embedded(to_html(records, window=window, process=document["process"]))["functions"]


@pytest.mark.parametrize(
    "content, args, message",
    [
        (None, [], "missing.json: No such file or directory"),
        ("<html>", [], "not JSON"),
        ('{"schema_version": 99}', [], "unsupported report schema version 99"),
        ('{"schema_version": 1, "records": []}', [], "not a zel_sdk JSON report"),
        ('{"schema_version": 1, "records": [], "window": {"start": 0, "end": 1}, "process": {"pid": "1"}}', [],
         "process is not"),
        ('{"schema_version": 1, "records": [], "window": {"start": 0, "end": 1}, "process": {"pid": 1, '
         '"host": "h", "argv": [], "python": "3", "processes": 0}}', [], "processes is not"),
        ("{}", ["-o", "again.json"], "the JSON form already"),
        ("{}", ["--format", "json"], "invalid choice"),
    ],
    ids=["missing", "not-json", "schema", "no-window", "bad-process", "no-processes", "json-again", "json-format"],
)
def test_report_refuses(tmp_path, content, args, message):
    name = "missing.json" if content is None else "saved.json"
    if content is not None:
        (tmp_path / name).write_text(content)
    result = zel("report", name, *args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr


def test_json_and_html_at_once_is_refused(tmp_path):
    result = zel("demo", "--json", "--format", "html", cwd=tmp_path)
    assert result.returncode == 2 and "--json and --format html" in result.stderr
