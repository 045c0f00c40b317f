#pragma once
// A virtual medium's image read straight from its bytes (the layout VirtualTapeDrive.h
// gives), so that records the drive encrypted show as stored: for each tape file its
// records, each with whether it is encrypted and its first bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scsi/VirtualTapeExec.h"

namespace vh {
namespace test {

struct ImageRecord {
    bool encrypted = false;
    std::string head;  // the first bytes as stored (at most 31)
};

inline std::vector<std::vector<ImageRecord>> ImageFiles(const std::string& path) {
    std::vector<std::vector<ImageRecord>> files(1);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    uint8_t h[vh::scsi::kEntryHeader];
    for (off_t at = 0; ::pread(fd, h, sizeof h, at) == ssize_t(sizeof h);) {
        const uint32_t length = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
        if (h[0] == vh::scsi::kEntryFilemark) {
            files.emplace_back();
        } else {
            ImageRecord r;
            r.encrypted = (h[1] & vh::scsi::kEntryEncrypted) != 0;
            char head[32] = {0};
            const ssize_t n = ::pread(fd, head, sizeof head - 1, at + off_t(vh::scsi::kEntryHeader));
            r.head.assign(head, n > 0 ? size_t(n) : 0);
            files.back().push_back(r);
        }
        at += off_t(vh::scsi::kEntryHeader + vh::scsi::kEntryTrailer + length);
    }
    ::close(fd);
    if (files.back().empty()) files.pop_back();
    return files;
}

}  // namespace test
}  // namespace vh
