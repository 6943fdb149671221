"""The spellings renamed to ``get_*``/``set_*`` pairs: each still does what it did, warns at the line
that calls it, and stays out of ``__all__``."""

import sys

import pytest

import zel_sdk


def call_old(name, *args, **kwargs):
    """``zel_sdk.<name>(...)``'s result, and the warning it gave, which must point at the line here."""
    with pytest.warns(DeprecationWarning) as caught:
        result, line = getattr(zel_sdk, name)(*args, **kwargs), sys._getframe().f_lineno
    (warning,) = caught
    assert (warning.filename, warning.lineno) == (__file__, line)
    assert "zel_sdk.%s is deprecated" % name in str(warning.message)
    assert "zel_sdk.get_" in str(warning.message) and "zel_sdk.set_" in str(warning.message)
    return result


def test_key_limit_reads_and_sets_returning_the_one_before():
    assert call_old("key_limit") == 0
    assert call_old("key_limit", 3) == 0
    assert call_old("key_limit") == zel_sdk.get_key_limit() == zel_sdk.native.get_key_limit() == 3
    with pytest.raises(ValueError), pytest.warns(DeprecationWarning):
        zel_sdk.key_limit(-1)
    assert zel_sdk.get_key_limit() == 3


def test_request_flow_limits_read_and_set_returning_the_ones_before():
    assert call_old("request_flow_limits") == (1000, 64)
    assert call_old("request_flow_limits", max_length=40) == (1000, 64)
    assert call_old("request_flow_limits", max_flows=0) == (1000, 40)
    assert call_old("request_flow_limits") == zel_sdk.get_request_flow_limits() == (0, 40)
    with pytest.raises(ValueError), pytest.warns(DeprecationWarning):
        zel_sdk.request_flow_limits(max_flows=-1)
    assert zel_sdk.get_request_flow_limits() == (0, 40)


def test_old_spellings_are_not_in_all():
    star = {}
    exec("from zel_sdk import *", star)
    for old, new in [("key_limit", "set_key_limit"), ("request_flow_limits", "set_request_flow_limits")]:
        assert old not in zel_sdk.__all__ and old not in star
        assert new in zel_sdk.__all__ and new in star
    # Every name in __all__ is a setting read by get_* and set by set_*, or no setting at all.
    setters = {name[4:] for name in zel_sdk.__all__ if name.startswith("set_")}
    assert setters == {name[4:] for name in zel_sdk.__all__ if name.startswith("get_")}
