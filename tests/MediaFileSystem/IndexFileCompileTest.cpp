/*
 * Instantiates the index template explicitly for three entry types, so all non-template members
 * must compile; the test just succeeds.
 */
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include <gtest/gtest.h>
template class CIndexFile<SChunkMetaDataIndexEntry, &g_szChunkIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry90, &g_szChunkIndexHdrMagic>;
template class CIndexFile<SSfileContainerIndexEntry, &g_szSFileIndexHdrMagic>;
TEST(IndexCompile, Builds) { SUCCEED(); }
