"""Real test suites, plain and under ``zel-sdk run --include``: the same outcomes.

For each project below, at the pinned version: its source distribution is
fetched with pip (``pip download --no-binary :all: --no-deps``), unpacked,
and installed with its test dependencies into a virtual environment of this
interpreter's, which also sees the zel_sdk that runs this script. Its test
suite then runs twice with pytest: plainly, and under ``python -m zel_sdk run``
with every module of the project named with ``--include``. The outcome of
each test (passed, failed, error, skipped, xfailed, xpassed) is read from
pytest's JUnit XML, and the two runs are compared test by test.

    python benchmarks/suites.py [--work DIR] [--project NAME ...]

Prints one line per project (tests, how many monitored functions the report
holds, the time of each run) and every test whose outcome differs; exits
with status 1 if any does. ``--work`` keeps the downloads and environments
between runs (default: a temporary directory, removed at the end).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple


class Project(NamedTuple):
    distribution: str  # as pip knows it
    version: str
    packages: Tuple[str, ...]  # the import packages whose modules are included
    tests: Tuple[str, ...]  # pytest's arguments, from the unpacked source
    requirements: Tuple[str, ...]  # what the suite needs, pinned


PROJECTS = {
    "attrs": Project(
        "attrs", "26.2.0", ("attr", "attrs"), ("tests",),
        ("pytest==9.2.0", "hypothesis==6.179.0", "cloudpickle==3.1.3", "pympler==1.1"),
    ),
    "python-dateutil": Project(
        "python-dateutil", "4.0.0", ("dateutil",), ("tests",),
        ("pytest==9.2.0", "pytest-cov==7.1.0", "hypothesis==6.179.0", "freezegun==1.5.5", "tzdata==2026.6",
         "attrs==26.2.0"),
    ),
    "pyparsing": Project(
        "pyparsing", "3.3.4", ("pyparsing",), ("tests",),
        ("pytest==9.2.0", "railroad-diagrams==3.0.1", "jinja2==3.1.6"),
    ),
}

# One run of a suite may take this long (seconds).
TIMEOUT = 1800


def pip(python: str, *arguments: str) -> None:
    done = subprocess.run(
        [python, "-m", "pip", "--disable-pip-version-check", "-q", *arguments], capture_output=True, text=True
    )
    if done.returncode != 0:
        raise SystemExit("pip %s failed:\n%s" % (" ".join(arguments), done.stderr))


def fetch(project: Project, work: str) -> str:
    """The unpacked source of ``project``, fresh (tests may write in it)."""
    downloads = os.path.join(work, "sdists")
    os.makedirs(downloads, exist_ok=True)
    wanted = "%s==%s" % (project.distribution, project.version)
    found = [name for name in os.listdir(downloads) if _is_sdist_of(name, project)]
    if not found:
        pip(sys.executable, "download", "--no-binary", ":all:", "--no-deps", "-d", downloads, wanted)
        found = [name for name in os.listdir(downloads) if _is_sdist_of(name, project)]
    if len(found) != 1:
        raise SystemExit("no single source distribution of %s in %s: %s" % (wanted, downloads, found))
    source = os.path.join(work, "source", "%s-%s" % (project.distribution, project.version))
    shutil.rmtree(source, ignore_errors=True)
    unpacked = tempfile.mkdtemp(dir=work)
    with tarfile.open(os.path.join(downloads, found[0])) as archive:
        if hasattr(tarfile, "data_filter"):
            archive.extractall(unpacked, filter="data")
        else:
            archive.extractall(unpacked)
    (top,) = os.listdir(unpacked)
    os.makedirs(os.path.dirname(source), exist_ok=True)
    os.rename(os.path.join(unpacked, top), source)
    os.rmdir(unpacked)
    return source


def _is_sdist_of(name: str, project: Project) -> bool:
    names = {project.distribution, project.distribution.replace("-", "_")}
    return name.lower() in {"%s-%s.tar.gz" % (n, project.version) for n in names}


def environment(project: Project, source: str, work: str) -> str:
    """The python of a virtual environment with ``project`` and its suite's
    requirements, which also sees this interpreter's zel_sdk."""
    import zel_sdk

    tag = "%s-%s-py%d%d" % (project.distribution, project.version, *sys.version_info[:2])
    home = os.path.join(work, "venv", tag)
    python = os.path.join(home, "bin", "python")
    if not os.path.exists(python):
        subprocess.run([sys.executable, "-m", "venv", home], check=True)
        pip(python, "install", *project.requirements, source)
        # The suite's requirements may have brought a wheel of the project:
        # the source is what is tested.
        pip(python, "install", "--force-reinstall", "--no-deps", source)
    expose(os.path.dirname(os.path.abspath(zel_sdk.__file__)), python)
    return python


def expose(package: str, python: str) -> None:
    """Lets the environment of ``python`` import ``package`` (a directory),
    and nothing else of the environment that has it: a folder holding only a
    link to it, on the environment's path after its own packages. Made anew
    on every run, so that a kept environment sees the zel_sdk running now."""
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()
    folder = os.path.join(os.path.dirname(os.path.dirname(python)), "under-test")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.symlink(package, os.path.join(folder, os.path.basename(package)))
    with open(os.path.join(site, "zel_sdk_under_test.pth"), "w") as pth:
        pth.write(folder + "\n")


def modules(python: str, packages: Sequence[str], cwd: str) -> List[str]:
    """Every module of ``packages`` as the environment finds them from ``cwd``."""
    script = (
        "import importlib.util, json, os, sys\n"
        "names = []\n"
        "for package in sys.argv[1:]:\n"
        "    spec = importlib.util.find_spec(package)\n"
        "    for root in spec.submodule_search_locations:\n"
        "        for folder, dirs, files in os.walk(root):\n"
        "            dirs[:] = sorted(d for d in dirs if os.path.exists(os.path.join(folder, d, '__init__.py')))\n"
        "            prefix = package if os.path.samefile(folder, root) else package + '.' + '.'.join(os.path.relpath(folder, root).split(os.sep))\n"
        "            for name in sorted(files):\n"
        "                if name.endswith('.py'):\n"
        "                    names.append(prefix if name == '__init__.py' else prefix + '.' + name[:-3])\n"
        "print(json.dumps(names))\n"
    )
    found = subprocess.run([python, "-c", script, *packages], check=True, capture_output=True, text=True, cwd=cwd)
    return json.loads(found.stdout)


class Outcomes(NamedTuple):
    by_test: Dict[str, str]
    seconds: float
    status: int
    output: str


def run_suite(command: List[str], source: str, junit: str) -> Outcomes:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONHASHSEED"] = "0"  # the same hypothesis examples and set orders in both runs
    started = time.perf_counter()
    done = subprocess.run(
        command + ["-p", "no:cacheprovider", "-q", "-o", "junit_family=xunit2", "--junitxml", junit],
        cwd=source, env=env, capture_output=True, text=True, timeout=TIMEOUT,
    )
    seconds = time.perf_counter() - started
    by_test: Dict[str, str] = {}
    if os.path.exists(junit):
        for case in ElementTree.parse(junit).iter("testcase"):
            name = "%s::%s" % (case.get("classname"), case.get("name"))
            kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
            outcome = "passed"
            if "error" in kinds:
                outcome = "error"
            elif "failure" in kinds:
                outcome = "failed"
            elif "skipped" in kinds:
                skipped = next(child for child in case if child.tag == "skipped")
                outcome = "xfailed" if skipped.get("type") == "pytest.xfail" else "skipped"
            # A test id can repeat (a teardown error after a pass): the worse one counts.
            if by_test.get(name) not in ("error", "failed"):
                by_test[name] = outcome
    return Outcomes(by_test, seconds, done.returncode, done.stdout + done.stderr)


def compare(name: str, project: Project, work: str) -> bool:
    source = fetch(project, work)
    python = environment(project, source, work)
    included = modules(python, project.packages, source)
    results = os.path.join(work, "results", "%s-py%d%d" % (name, *sys.version_info[:2]))
    os.makedirs(results, exist_ok=True)
    plain = run_suite([python, "-m", "pytest", *project.tests], source, os.path.join(results, "plain.xml"))
    source = fetch(project, work)  # as fresh as for the plain run
    report = os.path.join(results, "report.json")
    includes = [argument for module in included for argument in ("--include", module)]
    monitored = run_suite(
        [python, "-m", "zel_sdk", "run", "-o", report, *includes, "-m", "pytest", *project.tests],
        source, os.path.join(results, "monitored.xml"),
    )
    functions = 0
    if os.path.exists(report):
        with open(report) as text:
            functions = len({f["function_id"] for f in json.load(text)["functions"]})
    differ = sorted(
        (test, plain.by_test.get(test, "absent"), monitored.by_test.get(test, "absent"))
        for test in set(plain.by_test) | set(monitored.by_test)
        if plain.by_test.get(test) != monitored.by_test.get(test)
    )
    counts = {}
    for outcome in plain.by_test.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    print(
        "%-16s %-8s python %d.%d: %5d tests (%s), %d modules included, %d functions measured; "
        "plain %.1f s (status %d), monitored %.1f s (status %d): %s"
        % (name, project.version, *sys.version_info[:2], len(plain.by_test),
           ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())), len(included), functions,
           plain.seconds, plain.status, monitored.seconds, monitored.status,
           "not run" if plain.status not in (0, 1) else
           "identical" if not differ and plain.status == monitored.status else "DIFFERENT"),
        flush=True,
    )
    for test, before, after in differ:
        print("    %s: %s plain, %s monitored" % (test, before, after))
    if plain.status not in (0, 1) or monitored.status not in (0, 1):
        print("    a run did not finish its tests; their last lines:")
        for outcome in (plain, monitored):
            print("    | " + "\n    | ".join(outcome.output.splitlines()[-15:]))
        print("    (pytest's status %d plain, %d monitored)" % (plain.status, monitored.status))
    return not differ and plain.status == monitored.status and plain.status in (0, 1)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", help="where downloads, environments and results stay (default: a temporary one)")
    parser.add_argument("--project", action="append", choices=sorted(PROJECTS), help="only this project (repeatable)")
    args = parser.parse_args(argv)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="zel-suites-")
    try:
        same = [compare(name, PROJECTS[name], work) for name in (args.project or sorted(PROJECTS))]
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if all(same) else 1


if __name__ == "__main__":
    sys.exit(main())
