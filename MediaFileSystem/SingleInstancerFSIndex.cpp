// SingleInstancer_FS: the chunk metadata index and the container index of a chunk.
//
// The chunk metadata index maps the archive-file offset of every file header to where
// that header lies in the chunk metadata file; restores seek with it. The container
// index holds one entry per object stored in the chunk's containers; verification and
// database reconstruction walk it. Both are CIndexFile objects; this layer decides when
// they are opened or created, turns their errors into the store's small results
// (0 / 1 / -1 chunk bad / -2 other failure), and lists container sizes on cloud storage.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/RemoteFile.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/KoSleep.h"

namespace {

constexpr const char* kSection = "Varnhold";
constexpr const char* kSFileIdxName = "SFILE_CONTAINER";
// Shared by both indexes: the container index is the chunk directory plus SFILE_CONTAINER.idx,
// while the metadata index path is the metadata file's own path with this suffix added.
constexpr const char* kIdxSuffix = ".idx";
constexpr const char* kSrc = "MediaFileSystem/SingleInstancerFSIndex.cpp";
// Pause between two opens of the container index that failed for a reason that may pass
// (a share that is briefly unreachable, another process's lock).
constexpr unsigned long kSfileIdxRetryPauseMs = 5000;

// Opens of the container index a walk may try; read once per process from the settings
// (-1: not read yet).
std::atomic<int> g_sfileIdxOpenAttempts{-1};

// Reads the setting on first use and caches it for later walks. Threads may race here and both
// read the setting, but they agree on one number, because the loser of the exchange returns what
// the winner stored.
int SfileIdxOpenAttempts(_TlLogDef* log) {
    int count = g_sfileIdxOpenAttempts.load();
    if (count != -1) return count;
    int value = 0;
    TLPlatformInfo settings;
    // An absent setting gives two attempts.
    count = settings.getNumber(kSection, "AuxcopySfileIdxOpenAttemps", &value) ? value : 2;
    int expected = -1;
    // A failed exchange writes the value already stored into `expected`, which is what the last
    // return hands back; the log line is written by the winner alone.
    if (g_sfileIdxOpenAttempts.compare_exchange_strong(expected, count)) {
        TLlog(log, 1, "%s: SfileIdx open attemps = %d", "GetFirstSfileIdxEnt", count);
        return count;
    }
    return expected;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sizes.

CKoError SingleInstancer_FS::GetChunkMetadataIndexSize(unsigned long long& size) {
    // Cleared first, so a caller that ignores the error still reads 0 and not a stale size.
    size = 0;
    // An index that is not open counts as success with size 0, so the result alone does not tell a
    // missing index from an empty one.
    if (!m_fdChunkMetaDataIdx.IsValid()) return CKoError::Success();
    uint64_t bytes = 0;
    CKoError err = m_fdChunkMetaDataIdx.GetSize(bytes);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    size = bytes;
    return CKoError::Success();
}

// Follows the same contract as the metadata index size: 0 with success when the index is not open,
// 0 with an error when its size cannot be read.
CKoError SingleInstancer_FS::GetSfileContainerIndexSize(unsigned long long& size) {
    size = 0;
    if (!m_fdSFileIdx.IsValid()) return CKoError::Success();
    uint64_t bytes = 0;
    CKoError err = m_fdSFileIdx.GetSize(bytes);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    size = bytes;
    return CKoError::Success();
}

// ---------------------------------------------------------------------------------------
// The chunk metadata index.

int SingleInstancer_FS::AddChunkMetaDataIndexEntry(SChunkMetaDataIndexEntry& entry) {
    // m_MDIdxState drives this method: -1 means not created yet, 1 means open for adding, 2 means
    // the chunk goes without an index. The file is created by the first entry and not before, so a
    // chunk that adds no entry gets none from here.
    static const char* const kTag = "SingleInstancer_FS::AddChunkMetaDataIndexEntry";
    // A chunk whose index could not be created is written without one; restores of it
    // seek from the beginning of the chunk.
    if (m_MDIdxState == 2) return 0;
    if (m_MDIdxState == -1) {
        CKoError err;
        try {
            CImpersonator impersonator(m_loggedOnUser);
            // Set ahead of Create, so the flag stands even if Create fails or throws after
            // touching the folder.
            m_bChunkFolderNamesUnsynced = true;
            err = m_fdChunkMetaDataIdx.Create(m_sChunkMetaDataIdxFileName);
        } catch (const TlException& e) {
            // An exception without a positive errno is reported as EIO, so the error built here
            // never carries a zero code.
            err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, e.getErrno() > 0 ? e.getErrno() : EIO, "%s",
                                          e.getMessage());
        }
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot create index file [%s], error=%s", kTag, m_sChunkMetaDataIdxFileName.c_str(),
                  err.AsString().c_str());
            // Failing to create the index does not fail the write of the chunk: the state moves to
            // 2, the caller gets 0, and later calls return at the top without trying again.
            m_MDIdxState = 2;
            return 0;
        }
        m_MDIdxState = 1;
    }
    TlAssertCheck(m_MDIdxState == 1, "m_MDIdxState == 1", kSrc, __PRETTY_FUNCTION__, __LINE__);
    CKoError err = m_fdChunkMetaDataIdx.AddEntry(&entry);
    // Unlike a failed creation, a failed append is reported to the caller. The state stays 1, so a
    // further call would append to the same index again.
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot add entry into the chunk metadata index file, error=%s", kTag,
              err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return 0;
}

// Closes and deletes the metadata index and keeps the chunk without one from then on. Calling it
// again is harmless to the caller: the second call finds state 2 and returns 0.
int SingleInstancer_FS::DropChunkMetaDataIndex() {
    static const char* const kTag = "SingleInstancer_FS::DropChunkMetaDataIndex";
    if (m_MDIdxState == 2) return 0;
    const bool created = m_MDIdxState == 1;
    // Set before the close and delete, so AddChunkMetaDataIndexEntry stops adding entries even
    // when the removal below fails.
    m_MDIdxState = 2;
    // If no index was created here but a path is known, the code goes on, since a file of that
    // name may already lie in the folder.
    if (!created && m_sChunkMetaDataIdxFileName.empty()) return 0;
    // The close comes before the delete so that the file is not removed under an open handle. A
    // close error is logged and then overwritten by the result of Exists; it does not stop the
    // removal.
    CKoError err = m_fdChunkMetaDataIdx.Close();
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot close the metadata index file, error=%s", kTag, err.AsString().c_str());
    }
    bool exists = false;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        err = m_pFSInterface->Exists(m_sChunkMetaDataIdxFileName.c_str(), exists);
        // A file that is already gone counts as removed.
        if (!err.IsError() && exists) err = m_pFSInterface->Delete(m_sChunkMetaDataIdxFileName.c_str(), 0);
    } catch (const TlException& e) {
        err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, e.getErrno() > 0 ? e.getErrno() : EIO, "%s", e.getMessage());
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot remove the metadata index file [%s], error=%s", kTag,
              m_sChunkMetaDataIdxFileName.c_str(), err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    TLlog(m_pLogDef, 1, "%s: The chunk holds more than one archive file; its metadata index [%s] is not kept", kTag,
          m_sChunkMetaDataIdxFileName.c_str());
    return 0;
}

// Runs `body` with the user's identity held for its whole duration and turns a TlException into a
// result code. Errors that `body` returns as a number pass through unchanged.
int SingleInstancer_FS::RunUnderIdentity(const char* tag, bool classify, const std::string& path,
                                         const std::function<int()>& body) {
    bool impersonated = false;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        // Separates the two sources of an exception: still false means the identity switch itself
        // threw, true means `body` did.
        impersonated = true;
        return body();
    } catch (const TlException& e) {
        reportIdentityException(tag, e, !impersonated);
        // A failed identity switch says nothing about the chunk's data, so a classifying caller
        // gets -2 and the chunk is not declared bad.
        if (!impersonated) return classify ? -2 : -1;
        // `path` is a reference to the caller's string, so if `body` rebuilt that path before
        // throwing, the new path is the one classified.
        return classify ? ClassifyChunkFailure(path) : -1;
    }
}

// One lookup in the chunk metadata index of `index`'s layout, under the mount-path user's
// identity. The index is opened read-only on first use and stays open until the chunk is
// closed; `rebuildPath` first sets its path from the metadata file's (old chunks keep the
// path their open found). `next` finds the first entry whose key exceeds `key` (else the
// entry with exactly `key`). Results: 0 found, 1 (exact) or -2 (next) when there is none,
// and for a failure the chunk-bad classification when `classify`, else -1.
template <class Index, class Entry>
int SingleInstancer_FS::LookupChunkMetaDataIndex(Index& index, const char* tag, bool next, bool classify,
                                                 bool rebuildPath, unsigned long long key, Entry& entry) {
    return RunUnderIdentity(tag, classify, m_sChunkMetaDataIdxFileName, [&]() -> int {
        auto failed = [&](const CKoError& err) {
            // The order matters: ClassifyChunkFailure judges m_llLastMMError, so this error has to
            // be stored there first.
            ConvertAndSetLastMMError(err);
            return classify ? ClassifyChunkFailure(m_sChunkMetaDataIdxFileName) : -1;
        };
        if (!index.IsValid()) {
            // Done just before an open; once the index is valid, later lookups leave the path
            // alone.
            if (rebuildPath) m_sChunkMetaDataIdxFileName = m_sMetaDataFileName + kIdxSuffix;
            CKoError err = index.Open(m_sChunkMetaDataIdxFileName, 1);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Cannot open the chunk metadata index file [%s], error=%s", tag,
                      m_sChunkMetaDataIdxFileName.c_str(), err.AsString().c_str());
                return failed(err);
            }
        }
        int64_t position = -1;
        CKoError err = next ? index.SearchNextEntry(key, &entry, &position) : index.SearchEntry(key, &entry, &position);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s:%d Cannot search the index entry for offset [%llu], error=%s", tag, __LINE__, key,
                  err.AsString().c_str());
            return failed(err);
        }
        // No match is not an error: the search succeeds and position is -1. With keys 0 and 400,
        // an exact search for 300 gives 1, a next search for 0 finds 400, and a next search for
        // 400 gives -2.
        if (position == -1) return next ? -2 : 1;
        return 0;
    });
}

// Exact lookup in the current layout. Failures are classified, so -2 here means a failure that
// does not condemn the chunk, while a missing key is 1.
int SingleInstancer_FS::SearchChunkMetaDataIndex(unsigned long long key, SChunkMetaDataIndexEntry& entry) {
    return LookupChunkMetaDataIndex(m_fdChunkMetaDataIdx, "SingleInstancer_FS::SearchChunkMetaDataIndex", false, true,
                                    true, key, entry);
}

// Exact lookup in the older layout. It uses the path already set when the chunk was opened, and
// any failure is -1 with no chunk-bad judgement.
int SingleInstancer_FS::SearchChunkMetaDataIndex90(unsigned long long key, SChunkMetaDataIndexEntry90& entry) {
    return LookupChunkMetaDataIndex(m_fdChunkMetaDataIdx90, "SingleInstancer_FS::SearchChunkMetaDataIndex90", false,
                                    false, false, key, entry);
}

// Next-entry lookups do not classify, which keeps -2 free to mean that no later entry exists;
// failures are -1.
int SingleInstancer_FS::SearchNextChunkMetaDataIndex(unsigned long long key, SChunkMetaDataIndexEntry& entry) {
    return LookupChunkMetaDataIndex(m_fdChunkMetaDataIdx, "SingleInstancer_FS::GetNextEntry", true, false, true, key,
                                    entry);
}

// Same contract as the lookup above, but through the separate index object for the older entry
// layout. Here the path is rebuilt from the metadata file's name.
int SingleInstancer_FS::SearchNextChunkMetaDataIndex90(unsigned long long key, SChunkMetaDataIndexEntry90& entry) {
    return LookupChunkMetaDataIndex(m_fdChunkMetaDataIdx90, "SingleInstancer_FS::GetNextEntry", true, false, true, key,
                                    entry);
}

// Finds the first file header after `afileOffset` and hides the two entry layouts behind one
// position structure. `position` is written only when `found` becomes true. A return of 0 is not
// enough on its own: it also covers a chunk with no index, so callers must check `found`.
int SingleInstancer_FS::GetNextFileHdrOffset(unsigned long long afileOffset, bool& found,
                                             ChunkMetaDataIndexEntry& position) {
    found = false;
    if (!m_bTLSIDevice || !ChunkMetaDataIndexExists()) {
        TLlog(m_pLogDef, 1, "Chunk Meta Data Index file is not present. m_bTLSIDevice [%d].", m_bTLSIDevice ? 1 : 0);
        return 0;
    }
    // The index exists but its layout is unknown, so reading it with either entry type could yield
    // wrong offsets; this is a failure, not an absent index.
    if (m_MDIdxVersion == -1) {
        TLlog(m_pLogDef, 1, "Unable to find Chunk Meta Data Index file version.");
        return -1;
    }
    int rc;
    // Versions up to 2 use the older entry layout and higher ones the current layout: version 2
    // goes through m_fdChunkMetaDataIdx90, version 3 through m_fdChunkMetaDataIdx.
    if (m_MDIdxVersion <= 2) {
        SChunkMetaDataIndexEntry90 entry;
        rc = SearchNextChunkMetaDataIndex90(afileOffset, entry);
        if (rc == 0) {
            position.ullAFileOffset = entry.AFileOffset;
            position.ullMetaDataOffset = entry.MetaOffset;
            position.ullValue3 = entry.DataOffset;
        }
    } else {
        SChunkMetaDataIndexEntry entry;
        rc = SearchNextChunkMetaDataIndex(afileOffset, entry);
        if (rc == 0) {
            position.ullAFileOffset = entry.AFileOffset;
            position.ullMetaDataOffset = entry.MetaOffset;
            position.ullValue3 = entry.DataOffset;
        }
    }
    if (rc == 0) found = true;
    return rc;
}

// ---------------------------------------------------------------------------------------
// The container index.

int SingleInstancer_FS::ClassifyChunkFailure(const std::string& path) {
    // The check takes a non-const pointer, so it gets a copy and m_FileInitParams stays as it was.
    // The verdict rests on m_llLastMMError, which callers must have set for the current failure.
    CFSInitParams params = m_FileInitParams;
    return IsMarkChunkBadMMError(m_llLastMMError, &params, path, nullptr) ? -1 : -2;
}

// Makes a single attempt, with no recovery, pause or retry; GetFirstSfileContainerIndexEntry has
// those. Returns 0 when the index opened, otherwise -1 or -2.
int SingleInstancer_FS::TryOpeningSFileContainerIndex() {
    static const char* const kTag = "TryOpeningSFileIdx";
    m_sSFileIdxFileName = CKoPath::Append(m_sChunkDirName, kSFileIdxName) + kIdxSuffix;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        CKoError err = m_fdSFileIdx.TryOpen(m_sSFileIdxFileName.c_str());
        if (!err.IsError()) return 0;
        ConvertAndSetLastMMError(err);
        return ClassifyChunkFailure(m_sSFileIdxFileName);
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "%s: Caught exception: %s", kTag, e.getMessage());
        // An exception ends in -2 without classification, so trouble with the identity switch does
        // not mark the chunk bad.
        m_llLastMMError = MMS2BaseError::ConvertToMMError(e.getErrno() > 0 ? e.getErrno() : EIO);
        return -2;
    }
}

// True only for a regular file that Stat could read and found to be zero bytes long. A failed Stat
// gives false, so an unreachable share is not mistaken for a chunk without an index.
bool SingleInstancer_FS::SfileContainerIndexIsEmptyFile() {
    if (m_pFSInterface == nullptr) return false;
    struct stat st;
    CKoError err = m_pFSInterface->Stat(m_sSFileIdxFileName.c_str(), st);
    return !err.IsError() && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Opens the container index if needed and reads the first entry. The caller's *position is passed
// on unchanged, so it must hold the starting value, -1 for the beginning. Returns 0 for an entry,
// 1 for an empty or absent index, -1 for a bad chunk or -2 for another failure.
int SingleInstancer_FS::GetFirstSfileContainerIndexEntry(long* position, SSfileContainerIndexEntry& entry) {
    static const char* const kTag = "GetFirstSfileIdxEnt";
    const int attempts = SfileIdxOpenAttempts(m_pLogDef);
    // An index that is already open is reused, which skips recovery and retries altogether.
    if (!m_fdSFileIdx.IsValid()) {
        m_sSFileIdxFileName = CKoPath::Append(m_sChunkDirName, kSFileIdxName) + kIdxSuffix;
        int remaining = attempts;
        bool recoveryTried = false;
        int result = 0;
        // Recovers the index from an interrupted compaction, once; false (logged, the error
        // kept) when the recovery fails.
        auto recoverIndex = [&]() {
            // Set before the outcome is known, so recovery runs at most once per call however many
            // opens follow.
            recoveryTried = true;
            CFSInitParams params = m_FileInitParams;
            CKoError rec = RecoverCompactableFileByParams(params, m_sSFileIdxFileName.c_str(), COMPACT_FILE_TYPE_BOTH,
                                                          nullptr, false);
            if (!rec.IsError()) return true;
            ConvertAndSetLastMMError(rec);
            TLlog(m_pLogDef, 1, "%s: Cannot recover SfileIdx [%s], SysErr=%d, Err=[%d:%x]=%s", kTag,
                  m_sSFileIdxFileName.c_str(), 0, static_cast<int>(m_llLastMMError),
                  static_cast<unsigned int>(rec.GetErrorCode()), rec.AsString().c_str());
            return false;
        };
        // Recovery does not use up an attempt. With 2 attempts and an open that keeps failing with
        // -2, the first open fails and recovery restores the count to 2, the second fails and
        // pauses, and the third fails and returns: three opens, one pause.
        while (remaining != 0) {
            --remaining;
            // Clears the result of an earlier failed attempt, which would otherwise be returned
            // after a later open succeeds.
            result = 0;
            try {
                CImpersonator impersonator(m_loggedOnUser);
                CKoError err = m_fdSFileIdx.Open(m_sSFileIdxFileName, 1);
                if (!err.IsError()) break;
                ConvertAndSetLastMMError(err);
                TLlog(m_pLogDef, 1, "%s: Cannot open Sfile idx file [%s], SysErr=%d, Err=[%d:%x]=%s", kTag,
                      m_sSFileIdxFileName.c_str(), 0, static_cast<int>(m_llLastMMError),
                      static_cast<unsigned int>(err.GetErrorCode()), err.AsString().c_str());
                // The chunk lock creates SFILE_CONTAINER.idx empty when the chunk had none:
                // such a chunk has no container index, which is no damage to repair. But
                // the lock also makes it while a compaction of the index stands between
                // deleting the index and renaming its copy into place: the copy is looked
                // for first, and only an empty index that stays empty means no index.
                if (SfileContainerIndexIsEmptyFile()) {
                    if (!recoveryTried) {
                        if (!recoverIndex()) return ClassifyChunkFailure(m_sSFileIdxFileName);
                        // The index has content after recovery, so the file was empty because of
                        // the compaction; the attempt is given back and the open repeated at once.
                        if (!SfileContainerIndexIsEmptyFile()) {
                            ++remaining;
                            continue;
                        }
                    }
                    TLlog(m_pLogDef, 1, "%s: Sfile idx file [%s] is empty; the chunk has no container index", kTag,
                          m_sSFileIdxFileName.c_str());
                    // Gives the same answer as the end of a walk, position -1 and result 1, so a
                    // caller's loop simply sees no entries.
                    if (position != nullptr) *position = -1;
                    return 1;
                }
                if (!recoveryTried) {
                    ++remaining;
                    if (recoverIndex()) continue;
                    return ClassifyChunkFailure(m_sSFileIdxFileName);
                }
                result = ClassifyChunkFailure(m_sSFileIdxFileName);
                // A bad chunk will not improve by waiting, so this returns at once; only -2 goes
                // on to the pause and another attempt.
                if (result == -1) return -1;
            } catch (const TlException& e) {
                TLlog(m_pLogDef, 1, "%s: Caught exception: %s", kTag, e.getMessage());
                const int exErrno = e.getErrno() > 0 ? e.getErrno() : EIO;
                m_llLastMMError = MMS2BaseError::ConvertToMMError(exErrno);
                GetWindowsErrorString(static_cast<unsigned int>(exErrno));
                SetErrorString(m_sErrorMessage.c_str());
                // The classification here decides only whether the error is displayed. The result
                // is -2 either way, so an exception does not mark the chunk bad.
                if (ClassifyChunkFailure(m_sChunkDirName) == -1) {
                    DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, "Impersonation failure");
                }
                result = -2;
            }
            // Checked before the pause, so the last failed attempt returns without a useless wait.
            if (remaining <= 0) return result;
            TLlog(m_pLogDef, 1, "%s: Reattempting impersonation for %s", kTag, m_sChunkDirName.c_str());
            // The impersonator went out of scope with the try block, so the thread does not sleep
            // under the user's identity and the next attempt switches afresh.
            KOSLEEP(kSfileIdxRetryPauseMs);
        }
        if (result != 0) return result;
    }
    return GetNextSfileContainerIndexEntry(position, entry);
}

// Advances the walk by one entry, with *position as the cursor to pass back in unchanged. With a
// null position the search starts from -1 each time, so such a caller cannot move past the first
// entry.
int SingleInstancer_FS::GetNextSfileContainerIndexEntry(long* position, SSfileContainerIndexEntry& entry) {
    static const char* const kTag = "GetNextSfileIdxEntry";
    if (!m_fdSFileIdx.IsValid()) {
        // Position -2 marks an index that is not open, distinct from -1, which marks the end of
        // the entries.
        if (position != nullptr) *position = -2;
        return -1;
    }
    int64_t pos = position != nullptr ? *position : -1;
    CKoError err = m_fdSFileIdx.GetNextEntry(&pos, &entry);
    if (position != nullptr) *position = static_cast<long>(pos);
    // Reaching the end is a successful call that leaves the position at -1; it is reported as 1,
    // not as a failure.
    if (!err.IsError()) return pos == -1 ? 1 : 0;
    ConvertAndSetLastMMError(err);
    TLlog(m_pLogDef, 1, "%s:%d Cannot search index entry for pos. [%llu], SysErr=%d, Err=[%d:%x]=%s", kTag, __LINE__,
          static_cast<unsigned long long>(pos), 0, static_cast<int>(m_llLastMMError),
          static_cast<unsigned int>(err.GetErrorCode()), err.AsString().c_str());
    return ClassifyChunkFailure(m_sSFileIdxFileName);
}

int SingleInstancer_FS::AddSfileContainerIndexEntry(SSfileContainerIndexEntry& entry) {
    static const char* const kTag = "SingleInstancer_FS::AddSfileContainerIndexEntry";
    // An entry appended to a closed index would be lost (or written into whatever file the
    // object opens next): the object it records would have no index entry.
    if (!TlAssertCheck(m_fdSFileIdx.IsValid() == true, "m_fdSFileIdx.IsValid () == true", kSrc, __PRETTY_FUNCTION__,
                       __LINE__)) {
        TLlog(m_pLogDef, 1, "%s: The container index is not open; object [%llu] gets no entry", kTag,
              static_cast<unsigned long long>(entry.ObjectNumber));
        // Sets an error of its own, so the caller does not find the code of some earlier failure
        // behind the -1.
        ConvertAndSetLastMMError(
            FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The container index [%s] is not open", m_sSFileIdxFileName.c_str()));
        return -1;
    }
    // Overwrites whatever container number the caller supplied: the entry is tied to the container
    // currently being written, so m_uCurSFileNumber must still name the one that holds the object.
    entry.SFileNumber = m_uCurSFileNumber;
    CKoError err = m_fdSFileIdx.AddEntry(&entry);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot write to index file, error=%s", kTag, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Cloud storage.

int SingleInstancer_FS::SfileNumberFromListedName(const std::string& name) {
    // Turns a listed name into a container number; -1 means the name is not a container file and 0
    // that it has no usable number. The prefix may stand anywhere in the name, so a leading folder
    // does no harm, while SFILE_CONTAINER.idx lacks the final underscore and gives -1.
    static const char kPrefix[] = "SFILE_CONTAINER_";
    const size_t at = name.find(kPrefix);
    if (at == std::string::npos || name.find(".SIZE") != std::string::npos) return -1;
    // The name comes from the storage listing: a number too large for an int names no
    // container (it must not wrap onto another container's total).
    const char* digits = name.c_str() + at + sizeof(kPrefix) - 1;
    // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    // Parsing stops at the first character that is not a digit: SFILE_CONTAINER_12.x gives 12, and
    // a prefix with no digits after it gives 0.
    const long number = std::strtol(digits, nullptr, 10);
    // Both tests are needed: where long is wider than int, a value can fit in long without ERANGE
    // and still not fit in int.
    if (errno == ERANGE || number > INT_MAX || number < INT_MIN) return 0;
    return static_cast<int>(number);
}

// Adds up the listed file sizes per container number. `sizes` is not cleared, so a caller wanting
// fresh totals must pass an empty map. Returns 0 on success, 103 for storage that is not cloud,
// 105 when no remote file object could be made, or the listing's own error number.
int SingleInstancer_FS::GetSfileSizesCloud(std::map<int, unsigned long long>& sizes) {
    static const char* const kTag = "GetSfileSizesCloud";
    if (m_FileInitParams.iType != CFSInitParams::FS_TYPE_CLOUD) {
        TLlog(m_pLogDef, 1, "%s: Invalid m_FileInitParams.iType [%d].", kTag, m_FileInitParams.iType);
        return 103;
    }
    std::unique_ptr<TLBaseRemoteFile> remote(GetNewTLRemoteFile());
    if (!remote) {
        TLlog(m_pLogDef, 1, "%s: Unable to create pRemoteFile.", kTag);
        return 105;
    }
    std::vector<TLRemoteFileInfo> files;
    std::vector<std::string> names;
    if (!remote->GetFileList(m_sChunkDirName.c_str(), files, names, 1, 0)) {
        const CKoError last = remote->GetLastError();
        TLlog(m_pLogDef, 1, "%s: GetFileList failed for [%s]. Error [%s].", kTag, m_sChunkDirName.c_str(),
              last.AsString().c_str());
        return static_cast<int>(last.GetNumber());
    }
    for (const TLRemoteFileInfo& file : files) {
        const int number = SfileNumberFromListedName(file.sName);
        if (number == -1) {
            TLlog(m_pLogDef, 10, "%s: Skip chunkDirName [%s], File.sName [%s].", kTag, m_sChunkDirName.c_str(),
                  file.sName.c_str());
            continue;
        }
        // Covers names without digits as well as numbers too large for an int, so neither gets an
        // entry in the map.
        if (number == 0) {
            TLlog(m_pLogDef, 10, "%s: Skip chunkDirName [%s], File.sName [%s], nSfileNum [%d].", kTag,
                  m_sChunkDirName.c_str(), file.sName.c_str(), number);
            continue;
        }
        // A new container starts at 0, and files sharing a number are summed: two files of
        // container 3 with 100 and 50 bytes give sizes[3] = 150.
        unsigned long long& total = sizes[number];
        total += file.ullSize;
        TLlog(m_pLogDef, 10, "%s: Accept chunkDirName [%s], nSfileNum [%d], mSfileSizes [%llu].", kTag,
              m_sChunkDirName.c_str(), number, total);
    }
    return 0;
}

// Builds a remote file object from the chunk's storage settings. The caller owns the result and
// must check for null, which is returned when the password cannot be obtained, no root folder is
// found, or no instance could be made.
TLBaseRemoteFile* SingleInstancer_FS::GetNewTLRemoteFile() {
    std::string password;
    CKoError err = CFSInterface::GetDPassword(m_FileInitParams.user.sPassword, password);
    if (err.IsError()) {
        // Wiped on failure too, since the call may have filled part of the string before it gave
        // up.
        vh::fs::WipeSecret(password);
        return nullptr;
    }
    std::string root, other;
    TLBaseRemoteFile* remote = nullptr;
    // An empty root counts as a failure even if the call succeeds, so no instance is requested
    // without a folder to work in.
    if (TLBaseRemoteFile::GetRootFolderForRemoteHost(m_FileInitParams.host.sPath.c_str(), root, other) && !root.empty()) {
        remote = TLBaseRemoteFile::GetRemoteFileInstance(m_FileInitParams.iSubType,
                                                         m_FileInitParams.user.sUserName.c_str(), password.c_str(),
                                                         root.c_str(), m_FileInitParams.llJobId, -1);
    }
    // Placed after the instance is requested, because that call reads the password through
    // c_str(). The path where no root was found also passes here, so the local copy is cleared on
    // it as well.
    vh::fs::WipeSecret(password);
    return remote;
}
