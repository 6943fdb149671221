"""The current flow id, one per thread."""

import sys
import threading

import pytest

import zel_sdk.native as native


class Token:
    pass


def in_thread(function, *args):
    """Run ``function(*args)`` on a new thread, wait for it and return its result."""
    outcome = {}

    def target():
        try:
            outcome["value"] = function(*args)
        except BaseException as exc:  # handed to the calling thread
            outcome["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.fixture
def clean_flow():
    yield
    native.set_flow_id(None)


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


def test_flow_id_belongs_to_its_thread(clean_flow):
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
    before = [sys.getrefcount(token) for token in tokens]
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

    threads = [threading.Thread(target=work, args=(token,)) for token in tokens]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []
    assert [sys.getrefcount(token) for token in tokens] == before


def test_flow_id_references(clean_flow):
    first, second = Token(), Token()
    first_count, second_count = sys.getrefcount(first), sys.getrefcount(second)

    native.set_flow_id(first)
    assert sys.getrefcount(first) == first_count + 1
    for _ in range(1000):
        native.get_flow_id()
    assert sys.getrefcount(first) == first_count + 1

    native.set_flow_id(first)
    assert sys.getrefcount(first) == first_count + 1

    native.set_flow_id(second)
    assert sys.getrefcount(first) == first_count
    assert sys.getrefcount(second) == second_count + 1

    native.set_flow_id(None)
    assert native.get_flow_id() is None
    assert sys.getrefcount(second) == second_count


def test_flow_ids_are_per_module_object(fresh_module, clean_flow):
    mine = Token()
    native.set_flow_id(mine)
    assert fresh_module.get_flow_id() is None
    fresh_module.set_flow_id("fresh")
    try:
        assert fresh_module.get_flow_id() == "fresh"
        assert native.get_flow_id() is mine
    finally:
        fresh_module.set_flow_id(None)


def test_module_never_executed_has_no_flow_key(bare_module, clean_flow):
    native.set_flow_id(Token())
    token = Token()
    count = sys.getrefcount(token)
    assert bare_module.get_flow_id() is None
    with pytest.raises(RuntimeError, match=r"^TLS key not initialized$"):
        bare_module.set_flow_id(token)
    assert sys.getrefcount(token) == count
    assert bare_module.get_flow_id() is None
