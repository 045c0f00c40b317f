#pragma once
// ReaderMidChunkTest lives in tests/support/ReaderFixture.h.
#include "tests/support/ReaderFixture.h"
