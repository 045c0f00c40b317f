/*
 * Serves one file's bytes through a sliding window described by three numbers: where it starts in
 * the file, how many bytes it covers and how many are consumed. Start plus consumed is the
 * reader's position, and the file object is expected to stand right behind the window. A seek
 * outside the window moves the file object and leaves a refill pending, which the next read
 * carries out. Failed file calls mark the file object's place as unknown, and PlaceFile derives it
 * again from the window before the next file read. Once Hold has taken its copy, reads, seeks and
 * position queries use that copy and leave the window alone.
 */
#include "MediaFileSystem/SIFile.h"

#include "platform/base/EvDebug.h"
#include "platform/base/TLPlatformInfo.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <sys/stat.h>

// A macro, so that the function name and line recorded with an error are those of the failing
// step.
#define SIFILE_LOC FXCodeLocation("../MediaFileSystem/SIFile", __PRETTY_FUNCTION__, __LINE__)

CBufferedFileReader::CBufferedFileReader(CFSInitParams* params)
    : m_uBufSize(0),
      m_Buffer(true),
      m_uValidBytes(0),
      m_uReadPos(0),
      m_bRefillPending(true),
      m_uPendingSkip(0),
      m_uBufFileOffset(0),
      m_uFileSize(0),
      m_pFile(nullptr),
      m_bEof(false),
      m_bWindowNotBuffered(false),
      m_bFilePosUnknown(false) {
    // Init does not check the allocation; FillInternalBuffer tests the pointer and reports ENOMEM
    // at the first fill.
    Init(65536);
    if (params != nullptr) m_pFile = CFileInterface::GetFileInterfaceInstance(*params);
}

CBufferedFileReader::~CBufferedFileReader() {
    Close();
    delete m_pFile;
    m_pFile = nullptr;
    m_Buffer.Release();
}

CKoError CBufferedFileReader::Init(unsigned int size) {
    TLPlatformInfo settings;
    unsigned int kb = 0;
    // The signed comparison refuses 0 and values above 2147483647, such as a stored -1, and the
    // caller's size then stands. A setting of 256 gives 262144 bytes.
    if (settings.getNumber("Varnhold", "nBufFileRdrReadSizeKB", &kb) && static_cast<int>(kb) >= 1) {
        size = kb * 1024u;
    }
    m_Buffer.Allocate(size);
    m_uBufSize = size;
    m_uReadPos = 0;
    m_uBufFileOffset = 0;
    m_uValidBytes = 0;
    // A pending refill with nothing to skip means "empty window at offset 0". The file object
    // itself is not moved here, so Init belongs before Open, not in the middle of reading.
    m_bRefillPending = true;
    m_uPendingSkip = 0;
    m_bWindowNotBuffered = false;
    m_bFilePosUnknown = false;
    return CKoError::Success();
}

// An open refused with EACCES gets one more attempt, after the owner's read bit has been added to
// the file's mode. Whichever open came last decides the result at the common check below.
CKoError CBufferedFileReader::Open(const char* path, int flags, int mode) {
    if (m_pFile == nullptr) return FXErrorUtil::ErrorErrNo(SIFILE_LOC, EBADF, "No file object");
    CKoError err = m_pFile->Open(path, flags, mode, 0);
    if (FXErrorUtil::IsErrNo(err, EACCES)) {
        EvDebug log;
        // Stat and Chmod below act on the path directly and not through the file object, so any
        // other type gets the first error back.
        if (m_pFile->GetInitParams().iType != 0) return err.Push(SIFILE_LOC);
        struct stat st;
        CKoError statErr = CKoFile::Stat(path, &st);
        if (statErr.IsError()) {
            log.debug("Failed to open file [%s], stat fails with error=%s", path, statErr.AsString().c_str());
            return statErr.Push(SIFILE_LOC);
        }
        // With the bit already set, the chmod would change nothing and the refusal has another
        // cause, so the first error is returned. A file of mode 0240 passes on and becomes 0640.
        if ((st.st_mode & 0400) != 0) {
            log.debug("Failed to open file [%s], file has read permissions for the user.", path);
            return err.Push(SIFILE_LOC);
        }
        log.debug("[DEBUG] Failed to open file [%s], Trying to give read access permissions", path);
        // Only the owner's read bit is added: the file's other permissions stay as they are.
        CKoError chmodErr = CKoFile::Chmod(path, (st.st_mode & 07777) | 0400);
        if (chmodErr.IsError()) {
            log.debug("[DEBUG] Cannot change access permission for file [%s], error=%s", path, chmodErr.AsString().c_str());
            return chmodErr.Push(SIFILE_LOC);
        }
        log.debug("[DEBUG] Successfully changed access permission for file [%s], error=%s", path,
                  chmodErr.AsString().c_str());
        err = m_pFile->Open(path, flags, mode, 0);
    }
    if (err.IsError()) return err.Push(SIFILE_LOC);
    // A copy held from the previous file must go, or Read would go on serving it instead of the
    // file just opened.
    Release();
    uint64_t size = 0;
    err = m_pFile->GetSize(size);
    if (err.IsError()) return err.Push(SIFILE_LOC);
    // Taken once per open: the base for seeks from the end and the cap for Hold. Read does not
    // consult it and finds the end by a file read that returns nothing.
    m_uFileSize = size;
    m_uReadPos = 0;
    m_uBufFileOffset = 0;
    m_uValidBytes = 0;
    m_bRefillPending = true;
    m_uPendingSkip = 0;
    m_bWindowNotBuffered = false;
    m_bFilePosUnknown = false;
    return CKoError::Success();
}

void CBufferedFileReader::Release() {
    m_bHeld = false;
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    std::vector<char>().swap(m_Held);
    m_ullHeldPos = 0;
}

// The copy is built in a local vector and swapped in as the last step, so a failure on the way
// leaves what Read serves unchanged.
CKoError CBufferedFileReader::Hold(unsigned long long limit) {
    if (m_pFile == nullptr || !m_pFile->IsValid()) return FXErrorUtil::ErrorErrNo(SIFILE_LOC, EBADF, "No file open");
    unsigned long long position = 0;
    Tell(position);
    std::vector<char> held;
    try {
        // Capped by the file size, so a huge limit costs no more than the file: limit 1000000 on a
        // 300-byte file allocates 300 bytes.
        held.resize(static_cast<size_t>(std::min<unsigned long long>(limit, m_uFileSize)));
    } catch (const std::bad_alloc&) {
        return FXErrorUtil::ErrorErrNo(SIFILE_LOC, ENOMEM, "Cannot hold %llu bytes of the file in memory", limit);
    }
    // The whole copy is read in one pass from the start; a file that grew since Open
    // gives no more than its size then, a file that shrank gives what it still has.
    CKoError err = m_pFile->Seek(0, 0);
    size_t got = 0;
    while (!err.IsError() && got < held.size()) {
        // Pieces of at most 1 MiB keep the length within the unsigned int that Read takes. A copy
        // of 2.5 MiB asks for 1, 1 and 0.5 MiB when no read falls short.
        const size_t want = std::min<size_t>(held.size() - got, 1u << 20);
        unsigned int n = 0;
        err = m_pFile->Read(held.data() + got, static_cast<unsigned int>(want), n);
        if (!err.IsError() && n == 0) break;
        got += n;
    }
    // The file object stands elsewhere now; were the copy not taken, the next fill puts
    // it back.
    m_bFilePosUnknown = true;
    if (err.IsError()) return err.Push(SIFILE_LOC);
    // Without this cut, the zero bytes that resize put behind the data actually read would be
    // served as file content.
    held.resize(got);
    m_Held.swap(held);
    m_bHeld = true;
    // The position may lie behind the end of a short copy; Read then returns no bytes.
    m_ullHeldPos = position;
    return CKoError::Success();
}

CKoError CBufferedFileReader::Close() {
    Release();
    if (m_pFile != nullptr && m_pFile->IsValid()) {
        CKoError err = m_pFile->Close();
        if (err.IsError()) return err.Push(SIFILE_LOC);
    }
    return CKoError::Success();
}

bool CBufferedFileReader::IsValid() { return m_pFile != nullptr && m_pFile->IsValid(); }

// With a window at 65536 holding 65536 bytes the file object goes to 131072. The flag is cleared
// only after the seek succeeded, so a failure here is tried again at the next call.
CKoError CBufferedFileReader::PlaceFile() {
    if (!m_bFilePosUnknown) return CKoError::Success();
    // The file reads on where the window goes on: at its start while a refill is
    // pending, else right behind it.
    const unsigned long long at = m_bRefillPending ? m_uBufFileOffset : m_uBufFileOffset + m_uValidBytes;
    CKoError err = m_pFile->Seek(static_cast<int64_t>(at), 0);
    if (err.IsError()) return err.Push(SIFILE_LOC);
    m_bFilePosUnknown = false;
    return CKoError::Success();
}

CKoError CBufferedFileReader::FillInternalBuffer() {
    char* buf = m_Buffer.Ptr();
    if (buf == nullptr || m_uBufSize == 0) {
        return FXErrorUtil::ErrorErrNo(SIFILE_LOC, ENOMEM, "Failed to allocate internal data buffer of size %u", m_uBufSize);
    }
    m_bEof = false;
    // Must run before the refill flag is cleared below, because PlaceFile chooses the target by
    // that flag.
    CKoError err = PlaceFile();
    if (err.IsError()) return err;
    unsigned int n = 0;
    err = m_pFile->Read(buf, m_uBufSize, n);
    if (err.IsError()) {
        m_bFilePosUnknown = true;
        return err.Push(SIFILE_LOC);
    }
    if (n == 0) m_bEof = true;
    if (m_bRefillPending) {
        m_bRefillPending = false;
        // The seek target lies at or behind the data found. Trimming the skip keeps the read
        // position within the valid bytes, so the unsigned subtraction in Read cannot wrap.
        // Example: a 70000-byte file, a 65536-byte buffer and a seek to 80000 give window start
        // 65536 and skip 14464; the fill returns 4464 bytes, the skip becomes 4464 and the
        // position 70000.
        if (n <= m_uPendingSkip) {
            m_bEof = true;
            m_uPendingSkip = n;
        }
        m_uReadPos = m_uPendingSkip;
    } else {
        // The window moves on by what the previous window held: a whole buffer normally,
        // less after a fill that met the end of the file, so that positions stay true.
        m_uBufFileOffset += m_uValidBytes;
        m_uReadPos = 0;
    }
    m_uValidBytes = n;
    m_bWindowNotBuffered = false;
    return CKoError::Success();
}

// Empties the window first, then either reads straight into the caller's memory or refills, until
// the count is met or the file gives nothing. Reaching the end is success with a smaller count.
CKoError CBufferedFileReader::Read(void* buffer, unsigned int count, unsigned int* read) {
    if (read != nullptr) *read = 0;
    if (m_pFile == nullptr) return FXErrorUtil::ErrorErrNo(SIFILE_LOC, EBADF, "No file object");
    if (m_bHeld) {
        const unsigned long long size = m_Held.size();
        // Testing the position first keeps the subtraction from wrapping when a seek went behind
        // the end of the copy.
        const unsigned long long n =
            m_ullHeldPos >= size ? 0 : std::min<unsigned long long>(count, size - m_ullHeldPos);
        if (n != 0) std::memcpy(buffer, m_Held.data() + m_ullHeldPos, static_cast<size_t>(n));
        m_ullHeldPos += n;
        if (read != nullptr) *read = static_cast<unsigned int>(n);
        return CKoError::Success();
    }
    // The end-of-file flag this fill may set is not looked at here: the loop asks the file again,
    // and only a read of nothing ends it.
    if (m_bRefillPending) {
        CKoError err = FillInternalBuffer();
        if (err.IsError()) return err.Push(SIFILE_LOC);
    }
    char* out = static_cast<char*>(buffer);
    while (count != 0) {
        const unsigned int avail = m_uValidBytes - m_uReadPos;
        if (avail != 0) {
            const unsigned int n = count < avail ? count : avail;
            std::memcpy(out, m_Buffer.Ptr() + m_uReadPos, n);
            m_uReadPos += n;
            out += n;
            count -= n;
            if (read != nullptr) *read += n;
            continue;
        }
        // Reached only with the window used up, so the file's next bytes are the caller's next
        // bytes. With a 65536-byte buffer and 200000 bytes wanted, 196608 go direct and the
        // remaining 3392 come through the buffer. A zero buffer size skips the division and gets
        // its error from FillInternalBuffer.
        if (count >= m_uBufSize && m_uBufSize != 0) {
            const unsigned int direct = (count / m_uBufSize) * m_uBufSize;
            unsigned int got = 0;
            CKoError err = PlaceFile();
            if (err.IsError()) return err;
            err = m_pFile->Read(out, direct, got);
            if (err.IsError()) {
                // The window still ends where this read began: what the failed read
                // transferred does not count.
                m_bFilePosUnknown = true;
                return err.Push(SIFILE_LOC);
            }
            if (got == 0) return CKoError::Success();
            out += got;
            count -= got;
            // The window now stands for the last buffer's worth of that read, fully
            // consumed; its bytes are not in the buffer. Counted in 64 bits: after short
            // reads the window and this read together can hold less than a buffer, and
            // the sum must not wrap at 4 GiB (modulo 2^64 the position comes out true).
            m_uBufFileOffset = m_uBufFileOffset + m_uValidBytes + static_cast<unsigned long long>(got) - m_uBufSize;
            // Continuing that example from a window at 0 with 65536 bytes: the start becomes
            // 196608 and the position 262144, which is 65536 + 196608.
            m_uValidBytes = m_uBufSize;
            m_uReadPos = m_uBufSize;
            // Makes a later seek back into this range refill instead of handing out the buffer's
            // older bytes.
            m_bWindowNotBuffered = true;
            if (read != nullptr) *read += got;
            continue;
        }
        CKoError err = FillInternalBuffer();
        if (err.IsError()) return err.Push(SIFILE_LOC);
        if (m_bEof) return CKoError::Success();
    }
    return CKoError::Success();
}

CKoError CBufferedFileReader::Tell(unsigned long long& position) {
    if (m_bHeld) {
        position = m_ullHeldPos;
        return CKoError::Success();
    }
    // While a refill is pending the seek target is window start plus skip, as nothing has been
    // read there yet.
    position = m_bRefillPending ? m_uBufFileOffset + m_uPendingSkip : m_uBufFileOffset + m_uReadPos;
    return CKoError::Success();
}

CKoError CBufferedFileReader::Seek(unsigned long long offset, int whence, CKoFile::offset* previous) {
    unsigned long long cur = 0;
    Tell(cur);
    unsigned long long target;
    switch (whence) {
        case 0: target = offset; break;
        // Unsigned wrap makes backward moves work: at 100, an offset of 2^64 - 10 gives 90.
        case 1: target = cur + offset; break;
        case 2: target = m_uFileSize + offset; break;
        default: target = 0; break;
    }
    if (m_bHeld) {
        // The end of the copy replaces the file size, which can be larger than what Hold took.
        if (whence == 2) target = m_Held.size() + offset;
        m_ullHeldPos = target;
        if (previous != nullptr) *previous = static_cast<CKoFile::offset>(cur);
        return CKoError::Success();
    }
    // The end of the window is excluded: a target there goes through the file seek below.
    if (!m_bRefillPending && !m_bWindowNotBuffered && target >= m_uBufFileOffset &&
        target < m_uBufFileOffset + m_uValidBytes) {
        m_uReadPos = static_cast<unsigned int>(target - m_uBufFileOffset);
    } else {
        if (m_pFile == nullptr) return FXErrorUtil::ErrorErrNo(SIFILE_LOC, EBADF, "No file object");
        const unsigned long long size = m_uBufSize != 0 ? m_uBufSize : 1;
        // Windows opened by a seek start at a multiple of the buffer size: with 65536 bytes,
        // target 100000 gives start 65536 and skip 34464. The skip is below the buffer size and so
        // fits its 32-bit field.
        const unsigned long long windowStart = target - target % size;
        CKoError err = m_pFile->Seek(static_cast<int64_t>(windowStart), 0);
        if (err.IsError()) {
            // The window stays as it was; the file object is put back at the next fill.
            m_bFilePosUnknown = true;
            return err.Push(SIFILE_LOC);
        }
        // The window changes only after the file seek succeeded, so after a failure Tell still
        // gives the old position.
        m_uBufFileOffset = windowStart;
        m_bRefillPending = true;
        m_uPendingSkip = static_cast<unsigned int>(target - windowStart);
        m_uReadPos = 0;
        m_uValidBytes = 0;
        m_bWindowNotBuffered = false;
        m_bFilePosUnknown = false;
    }
    if (previous != nullptr) *previous = static_cast<CKoFile::offset>(cur);
    return CKoError::Success();
}
