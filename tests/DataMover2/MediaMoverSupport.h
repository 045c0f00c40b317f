#pragma once
// MediaMover and MediaMoverTest live in tests/support/MediaMover.h.
#include "tests/support/MediaMover.h"
