"""The ``python -m zel_sdk`` command line, run in real subprocesses."""

import json
import re
import os
import subprocess
import sys
import textwrap

import pytest

DEMO = "zel_sdk._demo."
NESTED = {DEMO + name for name in ("parse", "reserve", "price", "store")}

# A package that the programs below import, and that --include names.
SHOP = {
    "shop/__init__.py": "",
    "shop/orders.py": """
        import time
        from json import dumps  # imported, not defined here

        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)

        def handle(n):
            time.sleep(0.0002)
            return fib(n)

        alias = handle

        def lines():
            yield 1

        class Cart:
            def __init__(self):
                self.items = []

            def add(self, item):
                self.items.append(item)
                return len(self.items)

            @staticmethod
            def tax(amount):
                return amount // 5

            @classmethod
            def empty(cls):
                return cls()

            def __repr__(self):
                return "Cart(%d)" % len(self.items)
    """,
    "shop/dynamic.py": """
        globals()["made"] = lambda: 1
    """,
    "shop/never.py": """
        def unused():
            pass
    """,
    "shop/__main__.py": """
        import json, sys
        from shop import orders
        print("FACTS " + json.dumps({
            "argv": sys.argv, "path0": sys.path[0], "name": __name__,
            "spec": __spec__.name, "file": __file__, "package": __package__,
        }))
        orders.handle(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
    """,
    # Imports the shop only once it runs, so --include must catch the import.
    "app.py": """
        import json, os, pickle, sys

        class Point:
            def __init__(self, x):
                self.x = x

        def main():
            back = pickle.loads(pickle.dumps(Point(3)))
            print("FACTS " + json.dumps({
                "argv": sys.argv, "path0": sys.path[0], "name": __name__,
                "spec": __spec__ is None, "pickled": type(back) is Point and back.x == 3,
                "main": sys.modules["__main__"].Point is Point,
            }))
            from shop.orders import handle, Cart
            for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 2):
                handle(5)
            cart = Cart()
            cart.add("tea"), cart.add("milk")

        main()
    """,
    "everything.py": """
        from shop import orders
        orders.fib(4)
        orders.alias(3)
        orders.handle(2)
        cart = orders.Cart.empty()
        cart.add(1)
        repr(cart)
        orders.Cart.tax(10)
        list(orders.lines())
        orders.dumps([1])
    """,
    "pool.py": """
        import multiprocessing, sys
        from shop import orders

        class Task:
            def __init__(self, n):
                self.n = n

        def work(task):
            return orders.fib(task.n)

        if __name__ == "__main__":
            multiprocessing.set_start_method(sys.argv[1])
            pool = multiprocessing.Pool(2)
            print("RESULT", sum(pool.map(work, [Task(n) for n in range(12)])))
            pool.close()
            pool.join()
            orders.fib(7)
    """,
    "ending.py": """
        import sys
        from shop import orders
        orders.fib(3)
        how = sys.argv[1]
        if how == "status":
            sys.exit(3)
        if how == "message":
            sys.exit("stopped: no stock")
        if how == "none":
            sys.exit()
        if how == "raise":
            def deeper():
                raise LookupError("no such order")
            try:
                deeper()
            except LookupError as error:
                raise RuntimeError("order failed") from error
        if how == "interrupt":
            raise KeyboardInterrupt
    """,
    "late.py": """
        import atexit, threading, time
        from shop import orders

        def later():
            time.sleep(0.2)
            orders.handle(2)

        atexit.register(orders.handle, 3)
        threading.Thread(target=later).start()
        orders.handle(1)
    """,
    "forks.py": """
        import os, sys
        from shop import orders
        pid = os.fork()
        if pid == 0:
            orders.fib(5)
            sys.exit(0)
        os.waitpid(pid, 0)
        orders.fib(3)
    """,
    "lost.py": """
        from zel_sdk import native
        from shop import orders

        class Refused(str):
            def __hash__(self):
                raise RuntimeError("no hash")

        def refused():
            with native.Monitor(Refused("refused")):
                pass

        refused(), refused()
        orders.fib(2)
    """,
    "moving.py": """
        import io, os, sys
        from shop import orders
        os.chdir(sys.argv[1])
        sys.stdout = io.StringIO()  # the program's own capture
        orders.handle(2)
    """,
    # Its own functions are what a user wants measured, without editing it.
    "own.py": """
        import pickle, sys

        class Point:
            def __init__(self, x):
                self.x = x

            @staticmethod
            def origin():
                return Point(0)

        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)

        def lines():
            yield 1

        p = pickle.loads(pickle.dumps(Point(fib(6))))
        print("FIRSTLINE %d" % fib.__code__.co_firstlineno, p.x, Point.origin().x, list(lines()))
        sys.exit(4)
    """,
    # What a program and a module bind other than with a plain top-level def.
    "binds.py": """
        import pickle, sys
        from shop import filters

        if sys.version_info >= (3,):
            def in_if(n):
                return n + 1
        try:
            import no_such_module
        except ImportError:
            def in_try(n):
                return n * 2
        lam = lambda n: n - 1

        def work():
            return "first"

        def work():
            return "second"

        upper = filters.FILTERS["upper"]  # taken while shop.filters ran
        print("BINDS", in_if(1), in_try(2), lam(3), work(), work.__code__.co_firstlineno)
        print("PICKLED", pickle.loads(pickle.dumps(upper))("ok"), upper is filters.upper)
    """,
    "shop/filters.py": """
        def upper(text):
            return text.upper()

        FILTERS = {"upper": upper}
    """,
    "ownpkg/__init__.py": """
        def half(n):
            return n // 2

        TABLE = {"half": half}
    """,
    "ownpkg/__main__.py": """
        import sys
        import ownpkg

        def twice(n):
            return 2 * n

        print("ARGS", sys.argv[1:], twice(int(sys.argv[1])), ownpkg.TABLE["half"](4))
    """,
    "sub/nested.py": """
        import json, sys
        print("FACTS " + json.dumps({"argv": sys.argv, "path0": sys.path[0]}))
    """,
    # What the program sees of its own frames and namespace; the deepest
    # recursion it reaches under a low limit.
    "stack.py": """
        \"\"\"The program's own docstring.\"\"\"
        from __future__ import annotations

        import __future__, inspect, sys, threading, traceback

        def names():
            return [frame.name for frame in traceback.extract_stack()]

        def deepest(n=0):
            try:
                return deepest(n + 1)
            except RecursionError:
                return n

        sys.setrecursionlimit(80)
        found = deepest()
        sys.setrecursionlimit(1000)
        print("STACK", names(), found, sorted(name for name in globals() if name.startswith("__")))
        future = bool(sys._getframe().f_code.co_flags & __future__.annotations.compiler_flag)
        print("STACK", __doc__, future, __file__, type(__loader__).__name__, sys.argv,
              sys.path[0], getattr(sys, "orig_argv", [None])[1:], len(inspect.getsource(names)),
              sorted(thread.name for thread in threading.enumerate()))
    """,
    # Its calls of json are the program's; the package writes its shared
    # files and its report with json too.
    # A new interpreter collects every ZEL_SDK_INTERVAL and writes each time.
    "jsonwork.py": """
        import json, os, subprocess, sys

        def dump(n):
            return json.dumps({"n": n})

        pid = os.fork()
        for i in range(3):
            dump(i)
        if pid == 0:
            sys.exit(0)
        os.waitpid(pid, 0)
        subprocess.run([sys.executable, "-c", "import json, time; [json.dumps(i) for i in range(3)]; time.sleep(0.5)"])
    """,
}


def fib_calls(n):
    """How many calls ``fib(n)`` makes, itself included."""
    return 1 if n < 2 else 1 + fib_calls(n - 1) + fib_calls(n - 2)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("project")
    for name, text in SHOP.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def _environment(extra):
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "PYTHONIOENCODING", "PYTHONPATH")}
    env.update(extra or {})
    return env


@pytest.fixture
def run(project):
    """Run ``python -m zel_sdk ARGS`` in the project directory."""

    def run(*args, env=None, cwd=None):
        return subprocess.run(
            [sys.executable, "-m", "zel_sdk"] + list(args),
            cwd=str(cwd or project),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            encoding="utf-8",
            errors="replace",
            env=_environment(env),
            timeout=300,
        )

    return run


@pytest.fixture
def python(project):
    """Run ``python ARGS`` the same way, for comparison."""

    def python(*args):
        return subprocess.run(
            [sys.executable] + list(args), cwd=str(project), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            encoding="utf-8", env=_environment(None), timeout=300,
        )

    return python


def facts(result):
    return json.loads(next(line[6:] for line in result.stdout.splitlines() if line.startswith("FACTS ")))


def report_of(path):
    with open(str(path)) as source:
        return json.load(source)


def functions(document):
    return {item["function_id"]: item for item in document["functions"]}


def table_rows(text):
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("function "))
    rows = []
    for line in lines[start + 1 :]:
        if not line:
            break
        rows.append(line.split())
    return lines[start].split(), rows


# ----------------------------------------------------------------- demo


def test_demo_prints_one_row_per_function(run):
    result = run("demo", "--threads", "2", "--orders", "40")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("zel_sdk report: 5 functions")
    header, rows = table_rows(result.stdout)
    assert header[:4] == ["function", "calls", "total", "self"]
    assert sorted(row[0] for row in rows) == sorted(NESTED | {DEMO + "handle"})
    assert [row for row in rows if row[0] == DEMO + "handle"][0][1] == "80"
    assert "histogram: " in result.stdout


def test_demo_by_caller(run):
    result = run("demo", "--threads", "2", "--orders", "40", "--by", "caller")
    assert result.returncode == 0, result.stderr
    header, rows = table_rows(result.stdout)
    assert header[:4] == ["function", "caller", "flow", "calls"]
    # One row per function and worker flow, nested calls under their caller.
    assert {(row[0], row[2]) for row in rows if row[1] == DEMO + "handle"} == {
        (name, "worker-%d" % i) for name in NESTED for i in range(2)
    }


def test_demo_json(run):
    result = run("demo", "--json", "--threads", "3", "--orders", "50")
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    records = document["records"]
    assert [r["total_ns"] for r in records] == sorted((r["total_ns"] for r in records), reverse=True)
    handled = [r for r in records if r["function_id"] == DEMO + "handle"]
    assert sorted((r["flow_id"], r["calls"]) for r in handled) == [("worker-%d" % i, 50) for i in range(3)]
    assert all(r["caller"]["sites"][0]["name"] == "_worker" for r in handled)
    assert all(r["caller"] == {"function_id": DEMO + "handle", "sites": []} for r in records if r["function_id"] in NESTED)
    # Calls that raised are counted on the function and on its caller.
    errors = sum(r["errors"] for r in handled)
    assert errors > 0
    assert errors == sum(r["errors"] for r in records if r["function_id"] in NESTED)
    assert all(sum(r["histogram"]["counts"]) + r["histogram"]["zeros"] == r["calls"] for r in records)
    handle = functions(document)[DEMO + "handle"]
    assert handle["calls"] == 150
    inner = sum(r["total_ns"] for r in records if r["caller"]["function_id"] == DEMO + "handle")
    assert handle["self_ns"] == handle["total_ns"] - inner
    assert document["window"]["start"] <= document["window"]["end"]


@pytest.mark.parametrize(
    "args, code, expected",
    [
        (["--help"], 0, ["demo", "run", "usage: python -m zel_sdk"]),
        (["demo", "--help"], 0, ["--json", "--threads", "--orders", "--by", "--sort", "--top", "-o"]),
        (["run", "--help"], 0, ["--include", "-m module", "script.py [args ...]", "--by"]),
        ([], 2, ["usage:", "required"]),
        (["nonsense"], 2, ["invalid choice"]),
        (["run"], 2, ["give a script"]),
        (["run", "-m"], 2, ["-m needs a module name"]),
        (["run", "--by", "caller", "--sort", "self", "app.py"], 2, ["--sort self needs --by function"]),
        (["run", "--top", "0", "app.py"], 2, ["--top must be at least 1"]),
        (["run", "--by", "thread", "app.py"], 2, ["invalid choice"]),
        (["run", "missing.py"], 2, ["can't open file", "missing.py"]),
        (["run", "-m", "no_such_module"], 2, ["no module named 'no_such_module'"]),
        (["run", "-o", "/no/such/folder/out.json", "app.py"], 2, ["no directory /no/such/folder"]),
    ],
    ids=["help", "demo-help", "run-help", "no-command", "unknown-command", "no-program", "empty-m",
         "self-by-caller", "top-zero", "bad-by", "missing-script", "missing-module", "missing-folder"],
)
def test_usage(run, args, code, expected):
    result = run(*args)
    assert result.returncode == code, result.stderr
    for text in expected:
        assert text in result.stdout + result.stderr
    assert "FACTS" not in result.stdout  # the program never ran


# ----------------------------------------------------------------- running a program


def test_script_sees_what_the_interpreter_sets(run, python):
    for script in ("app.py", "sub/nested.py"):
        plain = python(script, "1", "--flag")
        monitored = run("run", script, "1", "--flag")
        assert monitored.returncode == plain.returncode == 0, monitored.stderr
        assert facts(monitored) == facts(plain)
    assert facts(plain)["path0"].endswith("sub")
    app = facts(run("run", "app.py"))
    assert app["pickled"] and app["main"] and app["name"] == "__main__" and app["spec"]


def test_module_sees_what_the_interpreter_sets(run, python):
    plain = python("-m", "shop", "4", "-x")
    monitored = run("run", "--include", "shop.orders:fib", "-m", "shop", "4", "-x")
    assert monitored.returncode == plain.returncode == 0, monitored.stderr
    assert facts(monitored) == facts(plain)
    _, rows = table_rows(monitored.stderr)
    assert rows == [row for row in rows if row[0] == "shop.orders.fib"] and rows[0][1] == "%d/1" % fib_calls(4)


@pytest.mark.parametrize(
    "how, includes",
    [
        (["stack.py"], []),
        (["stack.py"], ["--include", "__main__:names"]),
        (["-m", "stack"], []),
        (["-m", "stack"], ["--include", "stack:names"]),
        (["-m", "stack"], ["--include", "__main__:names"]),
    ],
    ids=["script", "script-own", "module", "module-own", "module-main"],
)
def test_the_programs_stack_depth_and_globals_are_pythons(run, python, tmp_path, how, includes):
    plain = python(*how)
    result = run("run", "-o", str(tmp_path / "stack.json"), *includes, *how)
    assert result.returncode == plain.returncode == 0, result.stderr
    stack = [line for line in result.stdout.splitlines() if line.startswith("STACK")]
    assert stack == [line for line in plain.stdout.splitlines() if line.startswith("STACK")]
    assert ("['<module>', 'names']" if how[0] == "stack.py" else "'_run_code', '<module>', 'names']") in stack[0]
    if includes:
        found = functions(report_of(tmp_path / "stack.json"))
        assert found["__main__.names"]["calls"] == 1


def test_the_interpreters_options_are_the_programs(project):
    (project / "flags.py").write_text(
        "import sys, warnings\nprint(sys.flags.optimize, sys.warnoptions, __debug__)\n"
        "warnings.warn('old', DeprecationWarning)\n"
    )

    def started(*arguments):
        return subprocess.run([sys.executable, "-O", "-W", "error::DeprecationWarning"] + list(arguments),
                              cwd=str(project), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env=_environment(None), timeout=300)

    plain = started("flags.py")
    result = started("-m", "zel_sdk", "run", "-o", "-", "flags.py")
    assert (result.returncode, plain.returncode) == (1, 1)
    assert result.stdout.startswith(plain.stdout) and plain.stdout == "1 ['error::DeprecationWarning'] False\n"
    assert result.stderr == plain.stderr  # the warning raised, with the program's traceback
    refused = subprocess.run([sys.executable, "-E", "-m", "zel_sdk", "run", "flags.py"], cwd=str(project),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert refused.returncode == 2 and "start it without -E" in refused.stderr


def test_the_packages_own_work_is_not_measured(run, tmp_path):
    out = tmp_path / "json.json"
    result = run("run", "-o", str(out), "--include", "json", "--include", "json.encoder", "--include",
                 "json.decoder", "jsonwork.py", env={"ZEL_SDK_INTERVAL": "0.05"})
    assert result.returncode == 0, result.stderr
    # The program's 3 calls in each of three processes, none of the
    # package's writes and reads of the shared files (json.dump, json.load)
    # or of its report.
    found = {name: item["calls"] for name, item in functions(report_of(out)).items()}
    assert found == {"json.dumps": 9, "json.encoder.JSONEncoder.encode": 9, "json.encoder.JSONEncoder.iterencode": 9}


def test_included_functions_of_a_module_imported_later(run, tmp_path):
    out = tmp_path / "report.json"
    result = run(
        "run", "-o", str(out), "--include", "shop.orders:handle", "--include", "shop.orders:Cart.add",
        "--include", "shop.orders:fib", "app.py", "3",
    )
    assert result.returncode == 0, result.stderr
    assert "zel_sdk report" not in result.stdout and "report written to %s" % out in result.stderr
    found = functions(report_of(out))
    assert set(found) == {"shop.orders.handle", "shop.orders.Cart.add", "shop.orders.fib"}
    assert found["shop.orders.handle"]["calls"] == 3
    assert found["shop.orders.Cart.add"]["calls"] == 2
    fib = found["shop.orders.fib"]
    assert (fib["calls"], fib["outermost_calls"]) == (3 * fib_calls(5), 3)
    # handle's own time leaves out its three fib calls.
    records = report_of(out)["records"]
    under_handle = sum(r["total_ns"] for r in records if r["caller"]["function_id"] == "shop.orders.handle")
    assert found["shop.orders.handle"]["self_ns"] == found["shop.orders.handle"]["total_ns"] - under_handle


def test_include_a_whole_module(run, tmp_path):
    out = tmp_path / "report.json"
    result = run("run", "-o", str(out), "--include", "shop.orders", "everything.py")
    assert result.returncode == 0, result.stderr
    found = functions(report_of(out))
    prefix = "shop.orders."
    assert set(found) == {
        prefix + name for name in ("fib", "handle", "lines", "Cart.__init__", "Cart.add", "Cart.tax", "Cart.empty")
    }
    assert found[prefix + "lines"]["calls"] == 1  # the generator, consumed once
    # alias is the same function as handle, so it has the same wrapper.
    assert found[prefix + "handle"]["calls"] == 2
    assert found[prefix + "fib"]["calls"] == fib_calls(4) + fib_calls(3) + fib_calls(2)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing_pool(run, python, method):
    plain = python("pool.py", method)
    result = run("run", "--include", "shop.orders:fib", "pool.py", method)
    assert result.returncode == plain.returncode == 0, result.stderr
    assert [line for line in result.stdout.splitlines() if line.startswith("RESULT")] == [
        line for line in plain.stdout.splitlines() if line.startswith("RESULT")
    ]
    # One report, the parent's, with the calls of its workers, forked or
    # started anew (and set up from the environment).
    assert result.stderr.count("zel_sdk report:") == 1
    _, rows = table_rows(result.stderr)
    calls, outermost = fib_calls(7) + sum(fib_calls(n) for n in range(12)), 1 + 12
    assert [row[:2] for row in rows] == [["shop.orders.fib", "%d/%d" % (calls, outermost)]]
    # This process and the workers that got tasks (one or both).
    assert re.search(r"; [23] processes \(process \d+ and those it started\)", result.stderr)


@pytest.mark.parametrize("where", [[], ["-o", "-"]], ids=["stderr", "stdout"])
def test_report_goes_to_stderr_unless_asked(run, python, where):
    plain = python("-m", "shop", "4", "-x")
    result = run("run", *where, "--include", "shop.orders:fib", "-m", "shop", "4", "-x")
    assert result.returncode == plain.returncode == 0, result.stderr
    report, program = (result.stdout, result.stderr) if where else (result.stderr, result.stdout)
    # The program's own stream is exactly its own.
    assert program == (plain.stderr if where else plain.stdout)
    assert report.count("zel_sdk report: 1 function") == 1


@pytest.mark.parametrize("own", [[], ["--include", "__main__"]], ids=["imported", "own"])
@pytest.mark.parametrize("how", ["normal", "status", "message", "none", "raise", "interrupt"])
def test_program_end_keeps_the_interpreters_status(run, python, how, own):
    plain = python("ending.py", how)
    result = run("run", "-o", "-", "--include", "shop.orders:fib", *own, "ending.py", how)
    assert result.returncode == plain.returncode, result.stderr
    # The traceback is the program's, without the frames that ran it.
    assert result.stderr == plain.stderr
    _, rows = table_rows(result.stdout)
    assert rows[0][:2] == ["shop.orders.fib", "%d/1" % fib_calls(3)]


def test_report_waits_for_threads_and_exit_functions(run, tmp_path):
    out = tmp_path / "report.json"
    result = run("run", "-o", str(out), "--include", "shop.orders:handle", "late.py")
    assert result.returncode == 0, result.stderr
    assert functions(report_of(out))["shop.orders.handle"]["calls"] == 3


def test_forked_child_writes_no_report_but_counts_in_the_parents(run):
    result = run("run", "--include", "shop.orders:fib", "forks.py")
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("zel_sdk report:") == 1
    assert "; 2 processes (process " in result.stderr
    _, rows = table_rows(result.stderr)
    assert rows[0][:2] == ["shop.orders.fib", "%d/2" % (fib_calls(3) + fib_calls(5))]


def test_lost_calls_of_the_run(run, tmp_path):
    result = run("run", "--include", "shop.orders:fib", "lost.py")
    assert result.returncode == 0, result.stderr
    assert "\nlost: 2 calls the native core could not file" in result.stderr
    out = tmp_path / "report.json"
    assert run("run", "-o", str(out), "lost.py").returncode == 0
    assert report_of(out)["lost_calls"] == 2


def test_report_file_and_stream_survive_the_program(run, project, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    script = str(project / "moving.py")
    result = run("run", "-o", "report.txt", "--include", "shop.orders:handle", script, str(elsewhere), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    text = (tmp_path / "report.txt").read_text(encoding="utf-8")
    assert text.startswith("zel_sdk report: 1 function, 1 call;") and "moving.py" in text
    assert not list(elsewhere.iterdir())
    # The program's own capture of sys.stdout does not swallow the report.
    result = run("run", "-o", "-", "--include", "shop.orders:handle", script, str(elsewhere), cwd=tmp_path)
    assert "zel_sdk report: 1 function" in result.stdout


def test_report_fits_the_terminal_and_its_encoding(run):
    result = run("run", "--include", "shop.orders", "everything.py", env={"COLUMNS": "64"})
    assert result.returncode == 0, result.stderr
    assert max(len(line) for line in result.stderr.splitlines()) <= 64
    result = run("run", "--include", "shop.orders", "everything.py", env={"PYTHONIOENCODING": "ascii"})
    assert result.returncode == 0, result.stderr
    result.stderr.encode("ascii")
    assert "us" in result.stderr and "?" not in result.stderr


def test_nothing_monitored(run):
    result = run("run", "sub/nested.py")
    assert result.returncode == 0, result.stderr
    assert "no monitored calls recorded" in result.stderr


@pytest.mark.parametrize(
    "target, message",
    [
        ("no_such.module", "no module named 'no_such.module' on the program's import path"),
        ("shop.nothere", "no module named 'shop.nothere'"),
        ("shop.orders:nope", "module shop.orders defines no nope"),
        ("shop.orders:Cart.nope", "class Cart of module shop.orders defines no nope"),
        ("json:nope", "json has no attribute nope"),
        ("json:JSONDecoder.nope", "json.JSONDecoder has no attribute nope"),
        ("json:loads.x", "json has no class loads"),
        ("shop.orders:", "expected a module (pkg.mod), a function (pkg.mod:func)"),
        ("shop..orders", "expected a module"),
        ("zel_sdk.report", "zel_sdk does not monitor its own modules"),
        ("__main__:nope", "the program defines no nope"),
        ("__main__:pickle", "the program binds pickle by no def, class or lambda statement"),
        ("__main__:Point.nope", "class Point of the program defines no nope"),
        ("__main__:fib.x", "the program's fib has no x"),
    ],
)
def test_include_that_names_nothing_is_refused(run, target, message):
    result = run("run", "--include", target, "own.py")
    assert result.returncode == 2
    assert "--include %s" % target in result.stderr or "--include %r" % target in result.stderr
    assert message in result.stderr
    assert "FIRSTLINE" not in result.stdout  # the program never ran


def test_include_the_programs_own_functions(run, python, tmp_path):
    out = tmp_path / "own.json"
    plain = python("own.py")
    result = run("run", "-o", str(out), "--include", "__main__", "own.py")
    assert result.returncode == plain.returncode == 4, result.stderr
    # The program sees its own code as it is: same lines, pickling from __main__.
    assert [line for line in result.stdout.splitlines() if line.startswith("FIRSTLINE")] == [
        line for line in plain.stdout.splitlines() if line.startswith("FIRSTLINE")
    ]
    found = functions(report_of(out))
    assert found["__main__.fib"]["calls"] == fib_calls(6)
    assert found["__main__.Point.__init__"]["calls"] == 2
    assert found["__main__.Point.origin"]["calls"] == 1
    assert found["__main__.lines"]["calls"] == 1
    assert "__main__.lines" not in result.stderr


@pytest.mark.parametrize(
    "targets",
    [
        ["__main__:in_if", "__main__:in_try", "__main__:lam", "__main__:work", "shop.filters:upper"],
        ["__main__", "shop.filters"],
    ],
    ids=["named", "modules"],
)
def test_include_what_the_program_and_a_module_bind(run, python, tmp_path, targets):
    out = tmp_path / "binds.json"
    plain = python("binds.py")
    result = run("run", "-o", str(out), *[arg for target in targets for arg in ("--include", target)], "binds.py")
    assert result.returncode == plain.returncode == 0, result.stderr
    assert "BINDS 2 4 2 second 18" in plain.stdout and "PICKLED OK True" in plain.stdout
    assert result.stdout.startswith(plain.stdout)
    found = {name: item["calls"] for name, item in functions(report_of(out)).items()}
    # The binding in effect is the one measured: the second work.
    assert found == dict.fromkeys(
        ["__main__.in_if", "__main__.in_try", "__main__.lam", "__main__.work", "shop.filters.upper"], 1
    )


def test_include_the_functions_of_a_module_run_with_m(run, tmp_path):
    out = tmp_path / "pkg.json"
    result = run(
        "run", "-o", str(out), "--include", "ownpkg.__main__:twice", "--include", "ownpkg:half",
        "-m", "ownpkg", "21",
    )
    assert result.returncode == 0, result.stderr
    assert "ARGS ['21'] 42 2" in result.stdout
    found = functions(report_of(out))
    assert found["__main__.twice"]["calls"] == 1
    # The package python -m imports before the program runs is decorated
    # too, so what it took of its own functions is monitored.
    assert found["ownpkg.half"]["calls"] == 1


def test_results_that_run_later_are_told_in_the_report_not_as_warnings(run, python, project, tmp_path):
    (project / "lazy.py").write_text(textwrap.dedent(
        """
        import warnings
        warnings.simplefilter("error")  # as test suites often do

        def make():
            return (x for x in [1, 2])

        def gen():
            yield 3

        print("RESULT", list(make()), list(gen()))
        """
    ))
    out = tmp_path / "lazy.json"
    plain = python("lazy.py")
    result = run("run", "-o", str(out), "--include", "__main__", "lazy.py")
    assert result.returncode == plain.returncode == 0, result.stderr
    assert result.stdout == plain.stdout == "RESULT [1, 2] [3]\n"
    assert "zel_sdk: monitored function '__main__.make' (make) returned a generator" in result.stderr
    assert "__main__.gen" not in result.stderr
    found = functions(report_of(out))
    assert (found["__main__.make"]["calls"], found["__main__.gen"]["calls"]) == (1, 1)


def test_include_problems_are_told(run, project):
    (project / "dynamic_user.py").write_text("import shop.dynamic, shop.orders\nshop.orders.fib(2)\n")
    result = run(
        "run", "--include", "shop.dynamic:missing", "--include", "shop.orders:lines",
        "--include", "shop.never", "--include", "shop.orders:fib", "dynamic_user.py",
    )
    assert result.returncode == 0, result.stderr
    errors = result.stderr
    assert "--include shop.dynamic:missing: shop.dynamic has no attribute missing" in errors
    assert "shop.orders:lines" not in errors  # a generator function is measured
    assert "--include shop.never: the program never imported shop.never" in errors
    _, rows = table_rows(result.stderr)
    assert [row[0] for row in rows] == ["shop.orders.fib"]
