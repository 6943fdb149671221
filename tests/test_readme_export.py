"""The README's export examples run as written."""

import re
import socket
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"


def export_examples():
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Export") : text.index("\n## ", text.index("## Export") + 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize("index", range(len(export_examples())))
def test_export_example_runs(run_python, index):
    source = export_examples()[index]
    needs = "prometheus_client" if "zel_sdk.prometheus" in source else "opentelemetry.sdk"
    pytest.importorskip(needs)
    if "metric_producers" in source:
        otel = pytest.importorskip("zel_sdk.otel")
        if not otel.HAS_METRIC_PRODUCERS:
            pytest.skip("this OpenTelemetry SDK's readers take no metric producers")
    # The example's port may be taken on a test machine: the same code on a free one.
    result = run_python(source.replace("8000", str(free_port())))
    assert result.returncode == 0, result.stderr
    assert "shop.checkout" in result.stdout
