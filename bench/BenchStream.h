// A multiplexed backup's pipeline streams for the timing programs: each archive file's
// stream is laid out in one reused pipeline buffer, so that a run costs the host only the
// tags' headers and stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "DataMover2/DataWriterAPI.h"

namespace vhbench {

// One archive file's stream as the pipeline hands it over: a file header tag, then data
// tags of one size, `tagBytes` each with their header, until the archive file has its
// share of the bytes. The stream's pipeline buffer is filled from the pattern (not
// compressible) once; each buffer handed over then gets only its tags' headers and, in
// each tag's first and last 8 data bytes, the tag's sequence number, so the restore can
// tell every tag came back in its place.
class Stream {
public:
    Stream(uint32_t afileId, uint32_t tagBytes, uint64_t bytes, const std::vector<char>& pattern, size_t bufferBytes)
        : m_afileId(afileId), m_tagBytes(tagBytes), m_bytes(bytes),
          m_buffer(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(bufferBytes)) {}

    bool Done() const { return m_headerSent && m_sent >= m_bytes; }
    uint64_t SeqCount() const { return m_seq; }
    uint64_t PhysicalBytes() const { return m_physical; }

    // Lays out the next pipeline buffer of at most `max` bytes; returns its start and size.
    const char* Next(size_t max, size_t& used);

    // Checks a restored data tag: its sequence number and the stamps of its data.
    static bool Check(const char* tag, uint32_t afileId, uint64_t expectedSeq, uint32_t dataBytes);

private:
    static void setNextOffset(char* header, uint32_t offset);

    void writeTag(char* at, uint32_t type, size_t dataBytes);

    uint32_t m_afileId;
    uint32_t m_tagBytes;
    uint64_t m_bytes;
    std::vector<char> m_buffer;
    bool m_headerSent = false;
    uint64_t m_sent = 0;
    uint64_t m_physical = 0;
    uint64_t m_seq = 0;
};

// A multiplexed backup through one DataMoverBase: archive files firstAf, firstAf + 1, ...
// (recorded at the archive manager beforehand), one pipeline buffer of each in turn, as a
// multiplexing job sends them; Init, Create each, WritePipeLineBuffer, Close each, Destroy.
struct MuxBackupShape {
    uint64_t bytes;           // split evenly between the archive files
    uint32_t tagBytes;        // data tags, header included
    int afiles;
    uint32_t pipelineBytes;
    int firstAf;
    const char* client;
};
struct MuxBackupResult {
    uint64_t physicalBytes = 0;       // bytes sent (tags with their headers)
    std::vector<uint64_t> tagCounts;  // per archive file
};
MuxBackupResult BackUpMultiplexed(const DMInitParams& params, const MuxBackupShape& shape,
                                  const std::vector<char>& pattern);

// Restores archive file `open.archFileId` through a reading mover, checking every tag
// against its stream; dies on a wrong tag or count. Returns the bytes of its tags.
uint64_t RestoreChecked(const DMInitParams& params, const DMOpenArchiveParams& open, uint64_t expectedTags);

}  // namespace vhbench
