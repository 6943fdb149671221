// The module zel_sdk.native: its definition and entry point.
#pragma once

#include "common.hpp"

ZEL_MODINIT_FUNC PyInit_native(void);
