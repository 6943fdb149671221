"""Function-level performance monitoring with a native timing core."""
