#pragma once
// The mover's test fixtures live in tests/support: TestMover in TestMover.h, the site
// fixture MoverSiteTest in MoverSiteTest.h.
#include "tests/support/MoverSiteTest.h"
#include "tests/support/TestMover.h"
