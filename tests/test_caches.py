"""Reuse of keys and callers tuples by identity, under many distinct objects.

A call whose function id, flow id and caller (a marked caller's id, or four
calling code objects) are the very objects of a recent call may reuse that
call's key tuple, and a walk that meets the very same four calling code
objects may reuse their callers tuple. The reuse must never file a call under
the key of another call, and a key's hash may be remembered only where no
code of the user's computes it.

The module keeps a few dozen recent entries. Each case here makes several
hundred calls under one key shape that differ in one element only, so that
entries share places and replace one another.
"""

import pytest

from zel_sdk import native

from helpers import EqualFlow, Token, drain, fresh_functions, long_key, single, unique_str

COUNT = 300

# A short key: the leaf is called from a caller marked with ``cid``.
MARKED_CALLER_SOURCE = """
def leaf(fid):
    with Monitor(fid):
        pass

def caller(cid, fid):
    Monitor(cid)
    leaf(fid)
"""

# A long key: four unmarked callers above the leaf, c1 the nearest. Each c<k>
# calls chain[k - 1], so that one level can be swapped for another function.
CHAIN_SOURCE = """
def leaf(fid, chain):
    with Monitor(fid):
        pass

def c1(fid, chain):
    chain[0](fid, chain)

def c2(fid, chain):
    chain[1](fid, chain)

def c3(fid, chain):
    chain[2](fid, chain)

def c4(fid, chain):
    chain[3](fid, chain)
"""


def short_call(parts, caller):
    """A call under the short key of ``parts``; ``caller``'s code is marked
    with the caller id."""
    fid, cid, flow = parts["function id"], parts["caller id"], parts["flow id"]

    def call():
        native.set_flow_id(flow)
        caller(cid, fid)

    return call, (fid, cid, flow)


def long_call(parts, chain):
    """A call under the long key of ``parts`` and the callers ``chain[1:5]``."""
    fid, flow = parts["function id"], parts["flow id"]

    def call():
        native.set_flow_id(flow)
        chain[4](fid, chain)

    return call, long_key(fid, flow, [fn.__code__ for fn in chain[1:]])


def marked_caller():
    return fresh_functions(MARKED_CALLER_SOURCE)["caller"]


def base_chain(filename=None):
    ns = fresh_functions(CHAIN_SOURCE, filename=filename)
    return [ns[name] for name in ("leaf", "c1", "c2", "c3", "c4")]


def variant(element, equal, i):
    """The ``i``-th object for ``element``, a new object each time: unequal
    to the others, or (``equal``) equal to them."""
    if element == "flow id":
        return EqualFlow("same") if equal else Token(i)
    prefix = "fid" if element == "function id" else "caller"
    return "".join([prefix, "-same"]) if equal else unique_str(prefix)


def calls_differing_in(shape, element, equal):
    """``COUNT`` calls under keys of ``shape`` that differ in ``element`` only:
    an id, or (an int) the caller that many levels up, 1 being the nearest.

    Callers at one level are other code objects, described alike when
    ``equal`` (the same source and file name), else in files of their own.
    """
    parts = {"function id": unique_str("fid"), "caller id": unique_str("caller"), "flow id": Token("flow")}
    caller, chain = marked_caller(), base_chain()
    calls = []
    for i in range(COUNT):
        if isinstance(element, int):
            chain = list(chain)
            chain[element] = base_chain(filename="<same-callers>" if equal else None)[element]
        else:
            parts[element] = variant(element, equal, i)
            if element == "caller id":
                caller = marked_caller()  # a code keeps the first id it is marked with
        calls.append(short_call(parts, caller) if shape == "short" else long_call(parts, chain))
    return calls


CASES = [
    pytest.param("short", "function id", id="short-function-id"),
    pytest.param("short", "flow id", id="short-flow-id"),
    pytest.param("short", "caller id", id="short-caller-id"),
    pytest.param("long", "function id", id="long-function-id"),
    pytest.param("long", "flow id", id="long-flow-id"),
    pytest.param("long", 1, id="long-caller-1"),
    pytest.param("long", 2, id="long-caller-2"),
    pytest.param("long", 3, id="long-caller-3"),
    pytest.param("long", 4, id="long-caller-4"),
]


def run_twice(calls):
    """Every call, then every call again in the other order; the calls made per key."""
    for call, _ in calls + calls[::-1]:
        call()
    native.set_flow_id(None)
    return {key: aggregation.total_calls for key, aggregation in drain().items()}


@pytest.mark.parametrize("shape, element", CASES)
def test_distinct_objects_get_records_of_their_own(shape, element):
    calls = calls_differing_in(shape, element, equal=False)
    assert run_twice(calls) == {key: 2 for _, key in calls}


@pytest.mark.parametrize("shape, element", CASES)
def test_equal_objects_share_one_record(shape, element):
    calls = calls_differing_in(shape, element, equal=True)
    assert run_twice(calls) == {calls[0][1]: 2 * COUNT}


def counted(kind):
    """A key element of ``kind`` (object, or a subclass of str or int) that
    counts how often its hash is asked for."""
    base = {"object": object, "str": str, "int": int}[kind]

    class Counted(base):
        asked = 0

        def __hash__(self):
            Counted.asked += 1
            return base.__hash__(self)

    return {"object": Counted, "str": lambda: Counted("counted"), "int": lambda: Counted(7)}[kind]()


def placed(shape, element, value):
    """One call under a key of ``shape`` with ``value`` as ``element``; the
    other elements are of the types whose hash may be remembered."""
    parts = {"function id": unique_str("fid"), "caller id": unique_str("caller"), "flow id": None}
    parts[element] = value
    return short_call(parts, marked_caller()) if shape == "short" else long_call(parts, base_chain())


HASH_CASES = [
    pytest.param(shape, element, kind, id="%s-%s-%s" % (shape, element.replace(" ", "-"), kind))
    for shape in ("short", "long")
    for element in ("function id", "flow id", "caller id")
    for kind in ("object", "str", "int")
    # A caller id is only ever a str (a code is marked with str ids alone),
    # and a long key has no caller id.
    if element != "caller id" or (shape == "short" and kind == "str")
]


@pytest.mark.parametrize("shape, element, kind", HASH_CASES)
def test_hash_of_a_users_element_is_not_remembered(shape, element, kind):
    # Only the interpreter's own hashes (of exact str, int, bool and None)
    # are kept with a key; any other is asked for when the call's objects
    # are first filed after each swap, which empties the key cache. A call of
    # the very same objects after that reaches the record the key cache keeps
    # for them, with no hash asked for: the element's own hash is asked once
    # per collection, on every interpreter.
    value = counted(kind)
    call, key = placed(shape, element, value)
    for _ in range(3):
        asked = []
        for _ in range(50):
            before = value.asked
            call()
            asked.append(value.asked - before)
        native.set_flow_id(None)
        found, aggregation = single(drain())
        assert found == key
        assert aggregation.total_calls == 50
        assert asked[0] >= 1 and not any(asked[1:]), asked
