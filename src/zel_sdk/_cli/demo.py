"""The workload of ``demo``: a small order-handling program, measured with ``monitored``.

Worker threads each handle a stream of orders under a flow id of their own.
Handling an order parses it, checks the stock, prices it and stores it;
malformed orders and orders of goods out of stock end in exceptions.
"""

import random
import threading
import time
from typing import Dict, Iterable, Iterator, List

from .. import native
from .._decorator import monitored
from .._hub import collect
from .._records import Record

#: The prefix of the functions' ids: the one the demo's reports have always
#: shown (and saved reports hold), kept whichever module the workload is in.
ID_PREFIX = "zel_sdk._demo."

PRICES = {"apple": 30, "bread": 220, "cheese": 540, "milk": 95, "tea": 310}


class OutOfStock(Exception):
    """No goods left for an order."""


Stock = Dict[str, int]


@monitored(ID_PREFIX + "parse")
def parse(payload: str) -> Stock:
    """``"apple:2,tea:1"`` as ``{"apple": 2, "tea": 1}``."""
    items: Stock = {}
    for part in payload.split(","):
        name, _, amount = part.partition(":")
        if name not in PRICES:
            raise ValueError("unknown item %r" % name)
        items[name] = items.get(name, 0) + int(amount)
    return items


@monitored(ID_PREFIX + "reserve")
def reserve(items: Stock, stock: Stock, lock: threading.Lock) -> None:
    with lock:
        if any(stock[name] < amount for name, amount in items.items()):
            raise OutOfStock(", ".join(sorted(items)))
        for name, amount in items.items():
            stock[name] -= amount


@monitored(ID_PREFIX + "price")
def price(items: Stock) -> int:
    total = sum(PRICES[name] * amount for name, amount in items.items())
    return total - total // 20 if total > 2000 else total


@monitored(ID_PREFIX + "store")
def store(ledger: List[int], total: int) -> None:
    time.sleep(0.0002)  # stands for a write to a database
    ledger.append(total)


@monitored(ID_PREFIX + "handle")
def handle(payload: str, stock: Stock, lock: threading.Lock, ledger: List[int]) -> None:
    items = parse(payload)
    reserve(items, stock, lock)
    store(ledger, price(items))


def _orders(rng: random.Random, count: int) -> Iterator[str]:
    names = sorted(PRICES)
    for _ in range(count):
        if rng.random() < 0.05:
            yield "apple:1,durian:2"
        else:
            picked = rng.sample(names, rng.randint(1, 3))
            yield ",".join("%s:%d" % (name, rng.randint(1, 4)) for name in picked)


def _worker(
    flow_id: str, orders: Iterable[str], stock: Stock, lock: threading.Lock, ledger: List[int]
) -> None:
    native.set_flow_id(flow_id)
    for payload in orders:
        try:
            handle(payload, stock, lock, ledger)
        except (ValueError, OutOfStock):
            pass


def run(threads: int = 3, orders: int = 200, seed: int = 1) -> List[Record]:
    """Run the workload and return ``collect()`` of what it measured."""
    stock = {name: threads * orders * 4 // 5 for name in PRICES}
    lock = threading.Lock()
    ledger: List[int] = []
    workers = [
        threading.Thread(
            target=_worker,
            args=("worker-%d" % i, list(_orders(random.Random(seed + i), orders)), stock, lock, ledger),
        )
        for i in range(threads)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return collect()
