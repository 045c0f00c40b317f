#pragma once
// ChunkMedia, ChunkMover and ChunkLifeTest live in tests/support/ChunkLifeFixture.h.
#include "tests/support/ChunkLifeFixture.h"
