"""What the scrape being answered asks for.

``_protobuf.generate`` collects a registry with ``PROTOBUF_SCRAPE`` set, so
that zel_sdk's collector hands over native histograms in place of its
classic samples; any other collection sees it unset. A context variable, so
that scrapes in other threads (or tasks) at the same time see their own.
"""

from __future__ import annotations

import contextvars

__all__ = ["PROTOBUF_SCRAPE", "protobuf_scrape"]

#: True while a registry is collected for the protobuf exposition.
PROTOBUF_SCRAPE: "contextvars.ContextVar[bool]" = contextvars.ContextVar("zel_sdk_protobuf_scrape", default=False)


def protobuf_scrape() -> bool:
    """Whether the registry is being collected for the protobuf exposition."""
    return PROTOBUF_SCRAPE.get()
