"""The Python examples of the pages in docs/ run as written."""

import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[1] / "docs"


def examples():
    found = []
    for page in sorted(DOCS.glob("*.md")):
        blocks = re.findall(r"```python\n(.*?)```", page.read_text(encoding="utf-8"), re.S)
        found += [pytest.param(source, id="%s-%d" % (page.stem, index)) for index, source in enumerate(blocks)]
    return found


@pytest.mark.parametrize("source", examples())
def test_example_runs(run_python, source):
    for module in ("prometheus_client", "opentelemetry.sdk"):
        if module in source:
            pytest.importorskip(module)
    result = run_python(source)
    assert result.returncode == 0, result.stderr
