"""Function-level performance monitoring with a native timing core."""

import pkgutil

# Run from a source checkout, this folder holds the Python sources but not the
# compiled extension; the installed copy of the package, where `native` is
# found, joins the package path.
__path__ = pkgutil.extend_path(__path__, __name__)

from .collection import collect
from .decorator import monitored
from .mode import RunningMode, get_mode, set_mode
from .records import CallSite, Record, merge

__all__ = ["CallSite", "Record", "RunningMode", "collect", "get_mode", "merge", "monitored", "set_mode"]
