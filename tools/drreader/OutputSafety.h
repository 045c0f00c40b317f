#pragma once
// Where the extracted stream may go, and the file that takes it: every rule about
// --out lives here.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tools/drreader/Options.h"

namespace vh {
namespace drreader {

// Why --out is refused before anything is read ("" when it may be written): its kind,
// a link in its last component, a folder that another user owns or that other users may
// write without the sticky bit (there, or on the way to it), a link on the way that
// another user may have planted, a folder the walk reads or a site's or a virtual
// drive's folder it lies in.
std::string OutputRefusalAtStart(const Options& o);

// The descriptor --out names when it names one this process holds open; -1 when none.
int NamedDescriptor(const std::string& out);

// The extracted stream under a temporary name beside its target, which it takes only
// through Keep: a failed extract leaves no file that could pass for the archive file.
// A target that is a FIFO or a character device is written to as it is, as a stream:
// it is never unlinked or renamed over.
class OutputFile {
public:
    explicit OutputFile(const Options& o) : m_options(o), m_target(o.out) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open();
    bool Write(const char* bytes, size_t n);
    // Completes the file and gives it the target's name; a stream is flushed.
    bool Keep();
    // The target is written to as a stream (what went out of it stays out).
    bool stream() const { return m_stream; }
    long long written() const { return m_written; }
    // The stream goes to a descriptor the caller opened (standard output among them):
    // the closing summary keeps off it.
    bool ToCallersDescriptor() const;

private:
    bool OpenDescriptor(int fd);
    bool OpenStream(int at, const struct stat& checked);
    bool CreateTemporary(bool replacing);
    std::string Refused(const std::string& refusal) const;
    bool Adopt(int fd, const std::string& name);
    static bool Failed(const char* what, const std::string& path);

    const Options& m_options;
    std::string m_target;    // as given
    int m_dir = -1;          // its folder
    std::string m_folder;    // its folder's path, for messages and the clean-up
    std::string m_name;      // its name in the folder
    std::string m_tempName;  // the temporary file's name in the folder
    std::string m_temp;      // its path
    bool m_replacing = false;
    struct stat m_replaced = {};  // the regular file the open found at the name
    struct stat m_tempFile = {};  // the temporary file as made: its name must still hold it at the rename
    FILE* m_file = nullptr;
    bool m_stream = false;
    bool m_descriptor = false;  // the stream goes to a descriptor the caller opened
    long long m_written = 0;
};

}  // namespace drreader
}  // namespace vh
