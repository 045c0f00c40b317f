#pragma once
// The whole-run host pieces and E2eSiteTest live in tests/support/E2eHost.h.
#include "tests/support/E2eHost.h"
