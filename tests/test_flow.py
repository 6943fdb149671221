"""The current flow id, one per thread."""

import threading

import pytest

import zel_sdk.native as native

from helpers import References, Token, assert_no_leak, in_thread, in_threads

def test_new_thread_has_no_flow_id():
    assert in_thread(native.get_flow_id) is None


@pytest.mark.parametrize(
    "flow_id",
    ["flow", 42, 2**100, 1.5, (1, "two"), {"k": 1}, Token(), None],
    ids=["str", "int", "bigint", "float", "tuple", "dict", "instance", "None"],
)
def test_set_flow_id_keeps_the_very_object(flow_id):
    def set_and_get():
        returned = native.set_flow_id(flow_id)
        return returned, native.get_flow_id()

    returned, current = in_thread(set_and_get)
    assert returned is None
    assert current is flow_id


def test_flow_id_belongs_to_its_thread():
    mine = Token()
    native.set_flow_id(mine)

    def other_thread():
        before = native.get_flow_id()
        native.set_flow_id("other")
        return before, native.get_flow_id()

    assert in_thread(other_thread) == (None, "other")
    assert native.get_flow_id() is mine


def test_concurrent_threads_see_their_own_flow_ids():
    count = 8
    tokens = [Token() for _ in range(count)]
    barrier = threading.Barrier(count)
    wrong = []

    def work(token):
        native.set_flow_id(token)
        barrier.wait(timeout=60)
        for _ in range(2000):
            current = native.get_flow_id()
            if current is not token:
                wrong.append(current)
                break
        barrier.wait(timeout=60)
        native.set_flow_id(None)

    with References(*tokens) as refs:
        in_threads(work, [(token,) for token in tokens])
        assert wrong == []
        assert refs.gained() == [0] * count


def test_flow_id_references():
    first, second = Token(), Token()
    with References(first, second) as refs:
        native.set_flow_id(first)
        assert refs.gained() == [1, 0]
        assert_no_leak(native.get_flow_id, first)
        assert_no_leak(lambda: native.set_flow_id(first), first)
        assert refs.gained() == [1, 0]

        native.set_flow_id(second)
        assert refs.gained() == [0, 1]

        native.set_flow_id(None)
        assert native.get_flow_id() is None
        assert refs.gained() == [0, 0]


def test_flow_ids_are_per_module_object(fresh_module):
    mine = Token()
    native.set_flow_id(mine)
    assert fresh_module.get_flow_id() is None
    fresh_module.set_flow_id("fresh")
    try:
        assert fresh_module.get_flow_id() == "fresh"
        assert native.get_flow_id() is mine
    finally:
        fresh_module.set_flow_id(None)


def test_module_never_executed_has_no_flow_key(bare_module):
    native.set_flow_id(Token())
    token = Token()
    assert bare_module.get_flow_id() is None
    with References(token) as refs:
        with pytest.raises(RuntimeError, match=r"^TLS key not initialized$"):
            bare_module.set_flow_id(token)
        assert refs.gained() == [0]
    assert bare_module.get_flow_id() is None
