"""The sketch's waiting counts and whatever else reaches their list.

While nothing but the sketch holds its list, adds wait in a native array
and the flush (reading ``data``, the next add that needs the list, reading
an aggregation) moves them in. The list must stay out of every other hand
meanwhile: the collector can hand it out (``gc.get_referents``,
``gc.get_objects``), and code that changed it there (an item whose
``__index__`` empties the list, items that are no counts, a resize) made the
flush read freed memory, leave an error set, or drop counts. Each hostile
case runs in a child under the debug allocator (under the sanitizer run, with
the sanitizer's own allocator), where a read of freed memory crashes.
"""

import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest

from zel_sdk import native

CHILD = r"""
import gc, json, sys
from zel_sdk import native

class Emptying:
    # An item whose conversion to an int empties the list it is in.
    def __init__(self, owner):
        self.owner = owner
    def __index__(self):
        del self.owner[:]
        return 7

CHANGES = {{
    "item emptying the list": lambda l: l.__setitem__(0, Emptying(l)),
    "str item": lambda l: l.__setitem__(0, "x"),
    "None item": lambda l: l.__setitem__(0, None),
    "huge item": lambda l: l.__setitem__(0, 10**30),
    "float item": lambda l: l.__setitem__(0, 1.5),
    "insert at the front": lambda l: l.insert(0, 0),
    "append": lambda l: l.append(0),
    "cleared": lambda l: l.clear(),
    "item deleted": lambda l: l.__delitem__(0),
}}
change = CHANGES[{change!r}]

def reachable(obj, list_id):
    # Every list the collector hands out from obj, or by its identity.
    found = [o for o in gc.get_referents(obj) if type(o) is list]
    found += [o for o in gc.get_objects() if type(o) is list and id(o) == list_id]
    return list({{id(o): o for o in found}}.values())

if {through_record}:
    # The sketch of a record the native accounting filled.
    with native.Monitor("waiting.f"):
        pass
    table = native.take_aggregations()
    (record,) = table.values()
    sketch = record.sketch_data
else:
    sketch = native.SketchData(1.2)
sketch.add(1000)
before = sum(sketch.data)            # read: nothing waits, the list is handed out
list_id = id(sketch.data)
for _ in range(10):                  # the same bucket: these wait
    sketch.add(1000)
reached = reachable(sketch, list_id)
for l in reached:
    change(l)
if {through_record}:
    counts = native.read_aggregations(table)[0][6]
else:
    counts = sketch.data
out = {{"reached": len(reached), "expected": before + 10, "counted": sum(counts)}}
sketch.add(1000)
out["counted_after_one_more"] = sum(sketch.data)
print(json.dumps(out))
"""


def run_child(change, through_record, tmp_path):
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    if not os.environ.get("ZEL_SANITIZER"):
        env["PYTHONMALLOC"] = "debug"
    source = CHILD.format(change=change, through_record=through_record)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        cwd=str(tmp_path),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=300,
    )


CHANGES = [
    "item emptying the list",
    "str item",
    "None item",
    "huge item",
    "float item",
    "insert at the front",
    "append",
    "cleared",
    "item deleted",
]


@pytest.mark.parametrize("through_record", [False, True], ids=["sketch", "record"])
@pytest.mark.parametrize("change", CHANGES)
def test_no_count_waiting_is_lost_whatever_the_collector_hands_out(change, through_record, tmp_path):
    done = run_child(change, through_record, tmp_path)
    assert done.returncode == 0, "child failed (status %d): %s" % (done.returncode, done.stderr[-3000:])
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # An error left set by the flush would have surfaced at the next call.
    assert out["counted"] == out["expected"], out
    assert out["counted_after_one_more"] == out["expected"] + 1, out


def test_the_list_goes_back_to_the_collector_when_it_is_handed_out():
    sketch = native.SketchData(2.0)
    sketch.add(5)
    list_id = id(sketch.data)
    sketch.add(5)
    sketch.add(5)
    assert not [o for o in gc.get_referents(sketch) if type(o) is list]
    data = sketch.data
    assert id(data) == list_id and data == [3]
    assert gc.is_tracked(data)
    assert data in gc.get_referents(sketch)
    # A list handed out and held takes the adds itself.
    sketch.add(5)
    assert data == [4] and gc.is_tracked(data)
    # Dropped, it waits again; set anew, the waiting counts go with the old list.
    del data
    sketch.add(5)
    sketch.data = [1]
    assert sketch.data == [1]
