"""The smoke test of an installed wheel: .ci/wheels runs it with the python of
a fresh venv that holds the wheel and nothing else, from a scratch directory.

Fails (a traceback, non-zero exit) unless the extension comes from the venv,
the version is the distribution's, the package's data files are there, and
monitored calls, the HTML page and ``zel-sdk instrument`` (which starts a
process through the package's sitecustomize) all work.
"""

import importlib.metadata
import os
import subprocess
import sys

import zel_sdk
import zel_sdk.native as native

print("python", sys.version.split()[0], "at", sys.prefix)
print("extension", native.__file__)
assert native.__file__.startswith(os.path.join(sys.prefix, "")), "extension from outside the venv"
assert zel_sdk.__version__ == importlib.metadata.version("zel_sdk"), zel_sdk.__version__
folder = os.path.dirname(zel_sdk.__file__)
for name in ("py.typed", "native.pyi"):
    assert os.path.isfile(os.path.join(folder, name)), "no %s in the installed package" % name


@zel_sdk.monitored("smoke.work")
def work(n):
    if n % 10 == 0:
        raise ValueError(n)
    return n


for i in range(1000):
    try:
        work(i)
    except ValueError:
        pass
records = [record for record in zel_sdk.collect() if record.function_id == "smoke.work"]
assert sum(record.calls for record in records) == 1000, records
assert sum(count for record in records for name, count in record.exceptions if name == "ValueError") == 100, records

# The HTML page is put together from the package's page files.
subprocess.run([sys.executable, "-m", "zel_sdk", "demo", "--orders", "20", "-o", "page.html"], check=True)
with open("page.html", encoding="utf-8") as page:
    html = page.read()
assert html.startswith("<!DOCTYPE html>") and "<style" in html and "<script" in html, html[:200]

# Every Python process of an instrumented program is set up at start-up.
with open("shop.py", "w") as module:
    module.write("def work(n):\n    return n * 2\n")
with open("app.py", "w") as program:
    program.write(
        "import shop, zel_sdk\n"
        "for i in range(100):\n"
        "    shop.work(i)\n"
        "print(sum(r.calls for r in zel_sdk.collect() if r.function_id == 'shop.work'))\n"
    )
script = os.path.join(os.path.dirname(sys.executable), "zel-sdk")
output = subprocess.run(
    [script, "instrument", "--include", "shop:work", "--", sys.executable, "app.py"],
    check=True,
    stdout=subprocess.PIPE,
    universal_newlines=True,
).stdout
assert output.strip() == "100", output
print("smoke test passed")
