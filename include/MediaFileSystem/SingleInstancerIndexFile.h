/*
 * Keeps a sorted table of CRC-protected records in one file and finds them by binary search. Open
 * and Create settle the layout, the lock and the entry count. The entry methods then turn a
 * position into a byte offset with CalculateOffset, set m_Pos with Seek and go through Read or
 * Write, which work on cached pages. Added entries and the header reach the file when a page is
 * evicted or when Flush or Close runs, so a writer learns only then whether its data was stored.
 * m_Hdr.TotalEntries decides where the next entry goes and which range a search halves.
 */
#pragma once
// Index files of a deduplicated chunk.
//
// A chunk keeps two index files beside its metadata file and container files:
//   - the chunk metadata index ("CHNKIDX"): archive-file offset of every file header ->
//     offset in the chunk metadata file where its records begin (80-byte entries; files
//     of versions 1 and 2 use the older 32-byte entries);
//   - the container index ("SFILIDX"): object number -> where the object's new data lies
//     in the container files and which primary record describes it (56-byte entries).
//
// File layout: a 128-byte header, then fixed-size entries sorted by a 64-bit key; every
// integer big-endian; the header and every entry carry a CRC-32 (CKoCRC32) of the bytes
// in front of it as stored. Entries follow the header directly (unaligned layout,
// BlockSize 0) or sit in 512-byte blocks after a header block (aligned layout,
// BlockSize 512, P = floor(512 / R) entries per block, the rest of a block zero).
//
// CIndexFile is one such file held open. All access goes through a write-back cache of
// 32 KB pages (least recently used evicted first; 32 pages by default). In change-file
// mode nothing is evicted and every Flush first writes the changed pages into a journal
// "<index>.change" (CRC-protected, flushed), then into the index, then deletes the
// journal; an open finds a leftover journal and replays a complete one, or deletes a
// partial one. The container index is locked against other processes (a read lock for a
// read-only open, a write lock otherwise); objects of one process share the lock.
//
// An object is used by one thread at a time; it has no lock of its own.
#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/fs/DataServerFile.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/HPStoreOnceFile.h"
#include "platform/fs/RecordLocks.h"
#include "platform/fs/SorrelFS.h"
#include "platform/util/KoCRC.h"
#include "platform/util/KoError.h"
#include "platform/util/KoSleep.h"

#include <boost/dynamic_bitset.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// Signatures of the two index kinds, eight bytes each with the NUL.
inline constexpr char g_szChunkIndexHdrMagic[8] = "CHNKIDX";
inline constexpr char g_szSFileIndexHdrMagic[8] = "SFILIDX";

// Size of one page of the index page cache, the unit of reads, writes and journal records.
constexpr uint32_t IDX_PAGE_SIZE = 32768;
// Also the offset of entry 0 in the unaligned layout. Open turns away an aligned file whose block
// size is smaller than this, because the header has to fit in the block in front of the entries.
constexpr uint32_t IDX_HEADER_SIZE = 128;

// Media-manager error numbers used by the index files.
constexpr uint32_t IDX_ERR_DAMAGED = 0x4b4;           // 1204: damaged or inconsistent index data
constexpr uint32_t IDX_ERR_VERSION = 127;             // index version not supported
// Kept apart from IDX_ERR_DAMAGED because CheckAndApplyChangeFile acts on it: a journal that is
// too short or fails its CRC is deleted and the open goes on, while another read failure ends the
// open and leaves the journal in place.
constexpr uint32_t IDX_ERR_PARTIAL_JOURNAL = 0x757a;  // 30074: partially written change file
constexpr uint32_t IDX_ERR_NO_FILE_OBJECT = 40012;

// ---------------------------------------------------------------------------------------
// On-disk records. In memory they hold host order; ConvertToNBO/ConvertToHBO swap the
// integer fields into a target record (which may be the record itself). The CRC and the
// uninterpreted bytes are neither swapped nor copied.

struct SIndexFileHeader {
    char Magic[8];
    uint32_t Version;
    uint32_t Reserved;
    // Raised by AddEntryInternal for an entry whose filler flag is set. Open sets it to 0 for an
    // aligned file, whatever the stored header says.
    uint64_t FillerEntries;
    // The stored count is only as recent as the last header written, so Open checks it against the
    // file: an aligned file's count is worked out from the file size, and an unaligned file's
    // count must agree with the size unless it is 0.
    uint64_t TotalEntries;
    // 0 selects the unaligned layout. For an existing file the stored value counts, not the option
    // given to Open.
    uint32_t BlockSize;
    uint32_t EngineId;
    char Padding[84];
    uint32_t Crc;

    SIndexFileHeader() {
        // Clears the padding as well, so that equal field values give equal stored bytes and an
        // equal CRC.
        std::memset(this, 0, sizeof(*this));
        Version = 2;
    }
};
static_assert(sizeof(SIndexFileHeader) == 128, "index header is 128 bytes");
static_assert(offsetof(SIndexFileHeader, BlockSize) == 32 && offsetof(SIndexFileHeader, Crc) == 124,
              "index header layout");

// Chunk metadata index entry (versions 3 and 4), 80 bytes; key AFileOffset at byte 0.
struct SChunkMetaDataIndexEntry {
    uint64_t AFileOffset;
    uint64_t MetaOffset;
    uint64_t DataOffset;
    uint64_t Reserved1;
    uint64_t Reserved2;
    uint32_t Reserved3;
    uint32_t Filler;
    char Spare[28];
    uint32_t Crc;

    // Both the place of Crc and the number of bytes EntryCrc covers, so the two must move together
    // when the layout changes.
    static constexpr unsigned kCrcOffset = 76;

    SChunkMetaDataIndexEntry() { std::memset(this, 0, sizeof(*this)); }
    uint64_t Key() const { return AFileOffset; }
    uint32_t FillerFlag() const { return Filler; }
    // The fields are converted one by one, so t may be this same record, which is how WriteEntry
    // and GetEntry use it. With a separate target, Spare and Crc keep whatever the target held
    // before.
    void ConvertToNBO(SChunkMetaDataIndexEntry* t) const {
        t->AFileOffset = TlHostToNet64(AFileOffset);
        t->MetaOffset = TlHostToNet64(MetaOffset);
        t->DataOffset = TlHostToNet64(DataOffset);
        t->Reserved1 = TlHostToNet64(Reserved1);
        t->Reserved2 = TlHostToNet64(Reserved2);
        t->Reserved3 = TlHostToNet32(Reserved3);
        t->Filler = TlHostToNet32(Filler);
    }
    // Swapping bytes is its own inverse, so one routine serves both directions; on a big-endian
    // host both leave the values unchanged.
    void ConvertToHBO(SChunkMetaDataIndexEntry* t) const { ConvertToNBO(t); }
};
static_assert(sizeof(SChunkMetaDataIndexEntry) == 80, "chunk metadata entry is 80 bytes");
static_assert(offsetof(SChunkMetaDataIndexEntry, Filler) == 44 && offsetof(SChunkMetaDataIndexEntry, Crc) == 76,
              "chunk metadata entry layout");

// Chunk metadata index entry of versions 1 and 2, 32 bytes; key AFileOffset at byte 0.
struct SChunkMetaDataIndexEntry90 {
    uint64_t AFileOffset;
    uint64_t MetaOffset;
    uint64_t DataOffset;
    uint32_t Crc;
    uint32_t Reserved;

    // The CRC covers the three 64-bit fields; Reserved lies behind it and is not part of the
    // check.
    static constexpr unsigned kCrcOffset = 24;

    SChunkMetaDataIndexEntry90() { std::memset(this, 0, sizeof(*this)); }
    uint64_t Key() const { return AFileOffset; }
    // These entries have no filler field, so GetNextEntry skips none of them and FillerEntries is
    // not raised for them.
    uint32_t FillerFlag() const { return 0; }
    void ConvertToNBO(SChunkMetaDataIndexEntry90* t) const {
        t->AFileOffset = TlHostToNet64(AFileOffset);
        t->MetaOffset = TlHostToNet64(MetaOffset);
        t->DataOffset = TlHostToNet64(DataOffset);
        t->Reserved = TlHostToNet32(Reserved);
    }
    void ConvertToHBO(SChunkMetaDataIndexEntry90* t) const { ConvertToNBO(t); }
};
static_assert(sizeof(SChunkMetaDataIndexEntry90) == 32, "old chunk metadata entry is 32 bytes");

// Container index entry, 56 bytes; key ObjectNumber at byte 8. The CRC covers bytes 0 to
// 47; Filler lies behind it.
struct SSfileContainerIndexEntry {
    uint64_t AFileOffset;
    uint64_t ObjectNumber;
    uint64_t SFileOffset;
    uint64_t StoredSize;
    uint64_t PrimaryId;
    uint32_t SFileNumber;
    uint32_t Flags;
    uint32_t Crc;
    uint32_t Filler;

    static constexpr unsigned kCrcOffset = 48;

    SSfileContainerIndexEntry() { std::memset(this, 0, sizeof(*this)); }
    uint64_t Key() const { return ObjectNumber; }
    // A nonzero value makes GetNextEntry step over the entry. SearchEntry and SearchNextEntry do
    // not look at it and can return a filler.
    uint32_t FillerFlag() const { return Filler; }
    void ConvertToNBO(SSfileContainerIndexEntry* t) const {
        t->AFileOffset = TlHostToNet64(AFileOffset);
        t->ObjectNumber = TlHostToNet64(ObjectNumber);
        t->SFileOffset = TlHostToNet64(SFileOffset);
        t->StoredSize = TlHostToNet64(StoredSize);
        t->PrimaryId = TlHostToNet64(PrimaryId);
        t->SFileNumber = TlHostToNet32(SFileNumber);
        t->Flags = TlHostToNet32(Flags);
        t->Filler = TlHostToNet32(Filler);
    }
    void ConvertToHBO(SSfileContainerIndexEntry* t) const { ConvertToNBO(t); }
};
static_assert(sizeof(SSfileContainerIndexEntry) == 56, "container entry is 56 bytes");
static_assert(offsetof(SSfileContainerIndexEntry, Crc) == 48 && offsetof(SSfileContainerIndexEntry, Filler) == 52,
              "container entry layout");

// One node of the search cache: the key and position of the entry a search visits there.
struct SCachedKey {
    uint64_t Key = 0;
    // Compared with the position the search computes at this node. A difference means that the
    // search range changed while the cache was kept, and SearchEntry then fails instead of
    // following a wrong key.
    int64_t Index = 0;
};

// ---------------------------------------------------------------------------------------

#define IDX_SOURCE_PATH "include/MediaFileSystem/SingleInstancerIndexFile"
#define IDX_LOC FXCodeLocation(IDX_SOURCE_PATH, __PRETTY_FUNCTION__, __LINE__)
// Yields the result of the check, so it can stand alone as a statement or serve as a condition, as
// in the gap fill of Write.
#define IDX_ASSERT(expr) TlAssertCheck(static_cast<bool>(expr), #expr, IDX_SOURCE_PATH, __PRETTY_FUNCTION__, __LINE__)
// Log lines of an operation: "<tag>:<line> <text>".
#define IDX_LOG(tag, fmt, ...) m_pLog->debug("%s:%d " fmt, tag, __LINE__, ##__VA_ARGS__)

// The template arguments fix the entry size and the signature that ReadHeader insists on, so each
// index kind is a type of its own. An object serves one file at a time: Open and Create first
// close a file that is still open, and entries are added and read between one of these calls and
// Close. The entry methods share one position, m_Pos, so a read or write that relies on it has to
// follow its Seek directly.
template <class IndexRecord, const char (*IndexHdrMagic)[8]>
class CIndexFile {
public:
    using Record = IndexRecord;

    // Settings of one Open or Create; a true field switches its feature on, a false one
    // changes nothing.
    struct Options {
        bool bChangeFile = false;
        bool bCachedSearch = true;
        bool bAligned = false;
        Options() {}
        Options(bool change, bool cached, bool aligned) : bChangeFile(change), bCachedSearch(cached), bAligned(aligned) {}
    };

    // One cached page.
    struct Page {
        // Page n holds the bytes of the file from n * 32768 on; in the aligned layout with
        // 512-byte blocks that is 64 whole blocks.
        uint64_t PageNo = 0;
        // 0 or 1. ReadPage expects 0, so that a reload does not overwrite unsaved bytes; WritePage
        // expects 1 and clears it once all bytes are written.
        uint32_t Modified = 0;
        // Number of valid bytes from the start of the page, less than IDX_PAGE_SIZE when the file
        // ends inside the page. Bytes of Data behind it can be left over from the page that used
        // this buffer before.
        uint32_t Size = 0;
        // The page's own place in m_Lru, which lets RemoveLru unlink it without a search. It may
        // be used only while Linked is true.
        typename std::list<Page*>::iterator LruPos;
        bool Linked = false;
        char Data[IDX_PAGE_SIZE];
        Page() { std::memset(Data, 0, sizeof(Data)); }
    };

    // With null params no file objects are made, and Open and Create then return
    // IDX_ERR_NO_FILE_OBJECT. With a null log the object uses its own m_Log. A log passed in is
    // kept as a plain pointer and is still used by the Close in the destructor, so it has to
    // outlive the object.
    CIndexFile(EvDebug* log, CFSInitParams* params);
    ~CIndexFile();
    CIndexFile(const CIndexFile&) = delete;
    CIndexFile& operator=(const CIndexFile&) = delete;

    // Open, create, close.
    CKoError Open(const std::string& path, int mode) { return Open(path, mode, Options(false, true, true)); }
    // Mode 1 is read-only, mode 2 reads and writes. The mode also picks a read or a write lock,
    // decides whether a journal is written into the index or only held in the cache, and makes
    // Close flush in mode 2 only.
    CKoError Open(const std::string& path, int mode, const Options& options);
    CKoError Create(const std::string& path) { return Create(path, Options(false, true, true)); }
    CKoError Create(const std::string& path, const Options& options);
    CKoError Close();
    CKoError TryOpen(const char* path);
    static CKoError GetFileVersion(CFileInterface* file, const char* magic, int& version);

    // Entries.
    CKoError AddEntry(IndexRecord* entry);
    CKoError GetEntry(int64_t position, IndexRecord* entry);
    CKoError GetEntry(IndexRecord* entry);
    CKoError SearchEntry(uint64_t key, IndexRecord* entry, int64_t* position);
    CKoError SearchEntry(uint64_t key, IndexRecord* entry, int64_t* position, int64_t& low, int64_t& high);
    CKoError SearchNextEntry(uint64_t key, IndexRecord* entry, int64_t* position);
    CKoError GetFirstEntry(int64_t* position, IndexRecord* entry);
    CKoError GetNextEntry(int64_t* position, IndexRecord* entry);
    CKoError GetSize(uint64_t& size);
    // Counts filler entries and entries still waiting in the cache, so it can be ahead of the
    // count stored in the file.
    uint64_t EntryCount() const { return m_Hdr.TotalEntries; }
    bool IsValid() const { return m_pFp != nullptr && m_pFp->IsValid(); }
    int GetDownloadedMB() const { return m_pFp != nullptr ? m_pFp->GetDownloadedMB() : 0; }
    int GetUploadedMB() const { return m_pFp != nullptr ? m_pFp->GetUploadedMB() : 0; }
    void ResetDownloadedMB() { if (m_pFp != nullptr) m_pFp->ResetDownloadedMB(); }
    void ResetUploadedMB() { if (m_pFp != nullptr) m_pFp->ResetUploadedMB(); }

    // Flush and journal.
    CKoError Flush();

    // Header, lock, small accessors.
    CKoError LockFile();
    CKoError UnlockFile();
    CKoError ReadHeader();
    CKoError WriteHeader();
    void InitOptions(const Options& options);
    void SetVersion(unsigned int version) { m_Version = version; }
    // Create copies this id into the header, so it has to be set before Create. Open replaces it
    // with the id found in the file.
    void SetEngineId(unsigned int id) { m_EngineId = id; }
    unsigned int GetEngineId() const { return m_EngineId; }
    bool IsOpen() const { return m_bOpen; }
    // 0 for an empty file, but also when the last entry has key 0; EntryCount tells the two apart.
    uint64_t GetLastKey() const { return m_LastKey; }
    int64_t CalculateOffset(int64_t index) const;
    int64_t CalculatePosition(uint64_t offset) const;

    // Page cache.
    CKoError Seek(int64_t offset, int whence);
    CKoError Read(char* buffer, unsigned int length);
    CKoError Write(const char* buffer, unsigned int length);

    // Read-only views for tests and tools.
    const SIndexFileHeader& Header() const { return m_Hdr; }
    unsigned int GetVersion() const { return m_Version; }
    bool IsChangeFileMode() const { return m_bChangeFile; }
    uint32_t MaxPages() const { return m_MaxPages; }
    size_t CachedPages() const { return m_Pages.size(); }
    uint64_t LogicalSize() const { return m_Size; }
    bool IsDirty() const { return m_bDirty; }
    const std::string& ChangeFileName() const { return m_ChangeFileName; }

private:
    CKoError GetFreePage(std::unique_ptr<Page>* out);
    CKoError ReadPage(Page* page);
    CKoError WritePage(Page* page);
    void InsertLru(Page* page);
    void RemoveLru(Page* page);
    CKoError EvictPage(std::unique_ptr<Page>* out);
    void DropPages();

    int WriteChangeFile();
    CKoError ApplyChanges();
    CKoError ReadChangeFile();
    CKoError CheckAndApplyChangeFile(bool* applied);

    CKoError AddEntryInternal(IndexRecord* entry);
    CKoError WriteEntry(IndexRecord* entry);
    void ClearSearchCache();

    void Classify();
    // Only the container index is locked, and not on a cloud file system or a data server of
    // subtype 1. It relies on the flags set by Classify, so Classify must have run for the current
    // file.
    bool LockRuleApplies() const { return m_bIsSFileIdx && !m_bCloudFS && !m_bDataServerSub1; }
    static bool SameMagic(const char* a, const char* b) { return std::memcmp(a, b, 8) == 0; }
    // Expects the header in disk byte order, because the CRC is defined over the stored bytes. 124
    // is the offset of Crc, so the field does not enter its own checksum.
    static uint32_t HeaderCrc(const SIndexFileHeader& h) {
        CKoCRC32 crc;
        crc.UpdateCRC32(reinterpret_cast<const unsigned char*>(&h), 124);
        return crc.GetCRC32();
    }
    static uint32_t EntryCrc(const IndexRecord& r) {
        CKoCRC32 crc;
        crc.UpdateCRC32(reinterpret_cast<const unsigned char*>(&r), IndexRecord::kCrcOffset);
        return crc.GetCRC32();
    }
    // Bytes of the valid entries per aligned block (0 when the block size is unusable).
    int64_t EntriesPerBlock() const { return m_Hdr.BlockSize / m_RecSize; }

    const char* m_pMagic;
    std::unique_ptr<CFileInterface> m_pFp;
    std::unique_ptr<CFSInterface> m_pFs;
    std::string m_FileName;
    std::string m_ChangeFileName;
    // End of the data as this object sees it, including cached bytes not yet in the file and bytes
    // a loaded journal adds. It can therefore be larger than the size of the file.
    uint64_t m_Size = 0;
    int m_Mode = 0;
    int m_CacheNodes = 0;
    // True while no node is marked valid. It saves AddEntry from resetting the bit set again for
    // each of a long run of added entries.
    bool m_bCacheCleared = false;
    // One bit per slot of m_CachedKeys. Only these bits are cleared to empty the search cache; the
    // old keys stay in their slots and are ignored.
    boost::dynamic_bitset<> m_ValidNodes;
    std::vector<SCachedKey> m_CachedKeys;
    EvDebug* m_pLog;
    EvDebug m_Log;
    bool m_bOpen = false;
    // Set by Write for the whole object, while Page::Modified marks single pages. It stays set
    // when evictions have already written the changed pages, since the header with the new count
    // is still due.
    bool m_bDirty = false;
    uint32_t m_Version = 0;
    uint32_t m_RecSize;
    SIndexFileHeader m_Hdr;
    // Key of the entry at position TotalEntries - 1. AddEntry needs it to keep the file sorted
    // without reading that entry back each time.
    uint64_t m_LastKey = 0;
    // Logical byte position for the next Read or Write. It is separate from the position of the
    // file object, which ReadPage and WritePage set to the start of a page.
    uint64_t m_Pos = 0;
    bool m_bCachedSearch = true;
    uint32_t m_EngineId = 0;
    std::list<Page*> m_Lru;
    // Owns the pages, while m_Lru only points to them, so a page must leave the list before it
    // leaves the map. The order by page number makes the journal and ApplyChanges go through the
    // file from front to back.
    std::map<uint64_t, std::unique_ptr<Page>> m_Pages;
    uint32_t m_MaxPages = 32;
    bool m_bChangeFile = false;
    std::unique_ptr<CSorrelLock> m_pSorrelLock;
    TlCriticalSection* m_pcs = nullptr;

    // Classification of the file system of the current open.
    bool m_bIsSFileIdx = false;
    bool m_bCloudFS = false;
    bool m_bDataServerSub1 = false;
    bool m_bSorrelPath = false;
    bool m_bLocked = false;  // this object holds the record lock or data-server lock
};

using CChunkMetaDataIndexFile = CIndexFile<SChunkMetaDataIndexEntry, &g_szChunkIndexHdrMagic>;
using CChunkMetaDataIndexFile90 = CIndexFile<SChunkMetaDataIndexEntry90, &g_szChunkIndexHdrMagic>;
using CSfileContainerIndexFile = CIndexFile<SSfileContainerIndexEntry, &g_szSFileIndexHdrMagic>;


// =======================================================================================
// Implementation.

#define IDX_TMPL template <class IndexRecord, const char (*IndexHdrMagic)[8]>
#define IDX_CLS CIndexFile<IndexRecord, IndexHdrMagic>

// ---------------------------------------------------------------------------------------
// Object, offsets.

IDX_TMPL
IDX_CLS::CIndexFile(EvDebug* log, CFSInitParams* params)
    : m_pMagic(*IndexHdrMagic), m_pLog(log != nullptr ? log : &m_Log), m_RecSize(sizeof(IndexRecord)) {
    if (params != nullptr) {
        m_pFp.reset(CFileInterface::GetFileInterfaceInstance(*params));
        m_pFs.reset(CFSInterface::GetFSInterfaceInstance(*params));
    }
}

// Close runs here as a last resort and its result is lost. A writer that has to know whether its
// entries were stored calls Flush or Close itself.
IDX_TMPL
IDX_CLS::~CIndexFile() {
    Close();
    m_pSorrelLock.reset();
    DropPages();
}

// Turns an entry position into its byte offset. Unaligned, entry 10 of 56 bytes lies at 128 + 10 *
// 56 = 688. Aligned with 512-byte blocks, 9 such entries fit in a block, so entry 10 is the second
// one of the second entry block: 512 * (1 + 1) + 1 * 56 = 1080. The 1 added to the block number
// skips the header block. Position TotalEntries gives the place of the next entry to add.
IDX_TMPL
int64_t IDX_CLS::CalculateOffset(int64_t index) const {
    const int64_t r = m_RecSize;
    if (m_Hdr.BlockSize == 0) return IDX_HEADER_SIZE + index * r;
    const int64_t bs = m_Hdr.BlockSize;
    const int64_t p = EntriesPerBlock();
    if (p <= 0) return -1;
    return bs * (1 + index / p) + (index % p) * r;
}

// The inverse of CalculateOffset, also for offsets inside an entry. With 80-byte entries, offset
// 1104 becomes 1104 - 512 = 592 behind the header block, which is block 1 and byte 80 in it, so
// the position is 6 * 1 + 1 = 7. The offset must not lie in front of the first entry, as the
// subtraction is unsigned.
IDX_TMPL
int64_t IDX_CLS::CalculatePosition(uint64_t offset) const {
    const uint64_t r = m_RecSize;
    if (m_Hdr.BlockSize == 0) return static_cast<int64_t>((offset - IDX_HEADER_SIZE) / r);
    const uint64_t bs = m_Hdr.BlockSize;
    const uint64_t p = static_cast<uint64_t>(EntriesPerBlock());
    if (p == 0) return -1;
    const uint64_t o = offset - bs;
    // An offset in the unused tail of a block belongs to no entry: it counts as the
    // block's last entry, so that a file cut short inside the next block's first entry
    // does not count that entry.
    return static_cast<int64_t>(p * (o / bs) + std::min<uint64_t>((o % bs) / r, p - 1));
}

// Only switches features on. Nothing switches them off again, so change-file mode, once set, also
// holds for the files this object opens later.
IDX_TMPL
void IDX_CLS::InitOptions(const Options& options) {
    if (options.bChangeFile) {
        m_bChangeFile = true;
        // No eviction in this mode: an evicted page would go into the index before the journal
        // holds it, and a crash could then leave a half-changed index with nothing to replay.
        m_MaxPages = 4294967295u;
    }
    if (options.bCachedSearch) m_bCachedSearch = true;
    // Decides the layout of a file being created. In Open this value lasts only until ReadHeader
    // overwrites m_Hdr with the stored header.
    if (options.bAligned) m_Hdr.BlockSize = 512;
}

// Works out from the signature, the file system type and the path which lock rules and open flags
// hold. It uses m_FileName, so Open and Create set the name first.
IDX_TMPL
void IDX_CLS::Classify() {
    m_bIsSFileIdx = SameMagic(m_pMagic, g_szSFileIndexHdrMagic);
    const int type = m_pFs ? m_pFs->GetType() : 0;
    m_bCloudFS = type == CFSInitParams::FS_TYPE_CLOUD;
    m_bDataServerSub1 = type == CFSInitParams::FS_TYPE_DATASERVER && m_pFs->GetInitParams().iSubType == 1;
    m_bSorrelPath = CSorrelFS::IsSorrelPath(m_FileName);
}

// ---------------------------------------------------------------------------------------
// Page cache.

IDX_TMPL
CKoError IDX_CLS::Seek(int64_t offset, int whence) {
    // Moves m_Pos only and does not touch the file; an offset past the end shows up as an error in
    // Read or as a gap to fill in Write.
    if (whence == 0) {
        m_Pos = static_cast<uint64_t>(offset);
    } else if (whence == 1) {
        m_Pos += static_cast<uint64_t>(offset);
    } else {
        // The end is taken from the entry count, not from m_Size, so offset 0 means the place of
        // the next entry. In the aligned layout the two differ when the last block is full: 9
        // entries of 56 bytes end at 1016, but the next one starts at 1024.
        IDX_ASSERT(CalculateOffset (m_Hdr.TotalEntries) == static_cast<int64_t>(m_Size));
        m_Pos = static_cast<uint64_t>(CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries)) + offset);
    }
    return CKoError::Success();
}

// The back of the list is the page used last and the front the next to evict. Read and Write call
// RemoveLru and then InsertLru to move a page they use to the back.
IDX_TMPL
void IDX_CLS::InsertLru(Page* page) {
    page->LruPos = m_Lru.insert(m_Lru.end(), page);
    page->Linked = true;
}

// Does nothing for a page that is not in the list, since its stored iterator must not be passed to
// erase then.
IDX_TMPL
void IDX_CLS::RemoveLru(Page* page) {
    if (!page->Linked) return;
    m_Lru.erase(page->LruPos);
    page->LruPos = m_Lru.end();
    page->Linked = false;
}

// Discards the cache without writing, so unsaved changes are lost. Close flushes a writable file
// first; the failure paths drop the pages on purpose, so that they do not show up in the next
// file.
IDX_TMPL
void IDX_CLS::DropPages() {
    m_Lru.clear();
    m_Pages.clear();
}

// Hands out a page buffer owned by the caller and not yet in the map or the list. A reused buffer
// still carries the number, size and bytes of its former page, so the caller sets PageNo, Size and
// Modified before using it.
IDX_TMPL
CKoError IDX_CLS::GetFreePage(std::unique_ptr<Page>* out) {
    if (m_Pages.size() < m_MaxPages) {
        out->reset(new (std::nothrow) Page());
        if (!*out) return FXErrorUtil::ErrorErrNo(IDX_LOC, ENOMEM, "Cannot allocate an index page");
        return CKoError::Success();
    }
    CKoError err = EvictPage(out);
    if (err.IsError()) {
        IDX_LOG("GetFreePage", "Failed to evict page. Error [%s]", err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    return CKoError::Success();
}

// Frees the buffer of the page unused for longest, writing it first if it was changed. A read-only
// object takes the first unchanged page instead, and if there is none it goes over the page limit
// with a new buffer rather than lose journal data.
IDX_TMPL
CKoError IDX_CLS::EvictPage(std::unique_ptr<Page>* out) {
    IDX_ASSERT(m_Lru.size () != 0);
    Page* victim = nullptr;
    if (m_Mode == 1) {
        // Modified pages of a read-only object (loaded from a journal) cannot go to the
        // file, so they stay.
        for (Page* p : m_Lru) {
            if (p->Modified == 0) {
                victim = p;
                break;
            }
        }
    } else if (!m_Lru.empty()) {
        victim = m_Lru.front();
    }
    if (victim == nullptr) {
        out->reset(new (std::nothrow) Page());
        if (!*out) return FXErrorUtil::ErrorErrNo(IDX_LOC, ENOMEM, "Cannot allocate an index page");
        return CKoError::Success();
    }
    // The page leaves the cache only after this write succeeded. On an error it stays in the map,
    // still marked as changed, and its bytes are not lost.
    if (victim->Modified != 0) {
        CKoError err = WritePage(victim);
        if (err.IsError()) {
            IDX_LOG("EvictPage", "Failed to evict page [%lu], Error [%s]", static_cast<unsigned long>(victim->PageNo),
                    err.AsString().c_str());
            return err.Push(IDX_LOC);
        }
    }
    // Unlink first: the map entry owns the page, and the list must not keep a pointer to a buffer
    // that is about to get another page number.
    RemoveLru(victim);
    auto it = m_Pages.find(victim->PageNo);
    *out = std::move(it->second);
    m_Pages.erase(it);
    return CKoError::Success();
}

// Loads a page by its PageNo. A read that stops at the end of the file is no error: the count read
// becomes Size, and Read decides later whether the bytes it wants lie within it.
IDX_TMPL
CKoError IDX_CLS::ReadPage(Page* page) {
    IDX_ASSERT(page->Modified == 0);
    const uint64_t offset = page->PageNo * IDX_PAGE_SIZE;
    CKoError err = m_pFp->Seek(static_cast<int64_t>(offset), 0);
    if (err.IsError()) {
        IDX_LOG("ReadPage", "Unable to seek to offset [0x%llx]. Error [%s]", static_cast<unsigned long long>(offset),
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    unsigned int got = 0;
    err = m_pFp->Read(page->Data, IDX_PAGE_SIZE, got);
    if (err.IsError()) {
        IDX_LOG("ReadPage", "Unable to read bytes. Page [%lu], Error [%s]", static_cast<unsigned long>(page->PageNo),
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    page->Size = got;
    return CKoError::Success();
}

// Writes only the valid bytes, so the file is not padded to a multiple of the page size, from
// which Open would derive a wrong entry count. Modified is cleared only after a full write, so a
// failed page is tried again at the next flush.
IDX_TMPL
CKoError IDX_CLS::WritePage(Page* page) {
    IDX_ASSERT(page->Modified == 1);
    const uint64_t offset = page->PageNo * IDX_PAGE_SIZE;
    CKoError err = m_pFp->Seek(static_cast<int64_t>(offset), 0);
    if (err.IsError()) {
        IDX_LOG("WritePage", "Unable to seek to offset [0x%llx]. Error [%s]", static_cast<unsigned long long>(offset),
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    unsigned int written = 0;
    err = m_pFp->Write(page->Data, page->Size, written);
    if (err.IsError() || written != page->Size) {
        if (!err.IsError()) err = FXErrorUtil::ErrorWin32(IDX_LOC, 0x306, "Partial bytes written");
        IDX_LOG("WritePage", "Failed to write [%d] bytes for page [%lu]. Written [%d]. Error [%s]",
                static_cast<int>(page->Size), static_cast<unsigned long>(page->PageNo), static_cast<int>(written),
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    page->Modified = 0;
    return CKoError::Success();
}

// Copies from cached pages, loading missing ones, and moves m_Pos along. An unaligned entry can
// cross a page end: entry 582 of 56 bytes starts at 32720, so 48 bytes come from page 0 and 8 from
// page 1. On an error m_Pos may already have moved and the buffer may be partly filled.
IDX_TMPL
CKoError IDX_CLS::Read(char* buffer, unsigned int length) {
    TlCriticalSectionLock guard(m_pcs);
    while (length > 0) {
        const uint64_t pageNo = m_Pos / IDX_PAGE_SIZE;
        Page* page = nullptr;
        auto it = m_Pages.find(pageNo);
        if (it != m_Pages.end()) {
            page = it->second.get();
            RemoveLru(page);
            InsertLru(page);
        } else {
            std::unique_ptr<Page> fresh;
            CKoError err = GetFreePage(&fresh);
            if (err.IsError()) {
                IDX_LOG("Read", "Failed to evict page. Error [%s]", err.AsString().c_str());
                return err.Push(IDX_LOC);
            }
            fresh->PageNo = pageNo;
            fresh->Size = 0;
            fresh->Modified = 0;
            err = ReadPage(fresh.get());
            if (err.IsError()) {
                IDX_LOG("Read", "ReadPage failed.");
                return err.Push(IDX_LOC);
            }
            page = fresh.get();
            InsertLru(page);
            // The page enters the map only once it is loaded. If the read fails, the buffer is
            // freed with its owner and no empty page stays behind to be taken for file data.
            m_Pages[pageNo] = std::move(fresh);
        }
        const uint64_t offset = m_Pos - pageNo * IDX_PAGE_SIZE;
        // The position lies behind the valid bytes, so the file is shorter than the caller
        // expects. This is an error and not a short read, because callers here ask for whole
        // headers and entries.
        if (offset >= page->Size) {
            IDX_LOG("Read", "Unable to read bytes.");
            return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
        }
        const unsigned int n = static_cast<unsigned int>(std::min<uint64_t>(length, page->Size - offset));
        std::memcpy(buffer, page->Data + offset, n);
        m_Pos += n;
        buffer += n;
        length -= n;
    }
    return CKoError::Success();
}

// Puts bytes into cached pages and marks them as changed; the file itself is touched here only if
// a page has to be evicted or loaded. A position behind the end leaves a gap, which is filled with
// zeros.
IDX_TMPL
CKoError IDX_CLS::Write(const char* buffer, unsigned int length) {
    TlCriticalSectionLock guard(m_pcs);
    // Gap fill: a write past the end first extends the last page with zeros.
    if (m_Pos > m_Size) {
        auto it = m_Pages.find(m_Size / IDX_PAGE_SIZE);
        if (it != m_Pages.end() && it->second->Size <= IDX_PAGE_SIZE - 1) {
            Page* page = it->second.get();
            if (IDX_ASSERT((page->Size + IDX_PAGE_SIZE * page->PageNo) == m_Size)) {
                // Fills up to the new position, but not past this page. With 56-byte entries in
                // 512-byte blocks, entry 9 is written at 1024 while the data ends at 1016: min(8,
                // 32768 - 1016) = 8 zeros. When block 63 is full the data ends at 32760 and the 8
                // zeros complete page 0, so a page in front of the last one is not left short.
                const uint64_t k = std::min<uint64_t>(m_Pos - m_Size, IDX_PAGE_SIZE - (m_Size % IDX_PAGE_SIZE));
                std::memset(page->Data + page->Size, 0, k);
                page->Size += static_cast<uint32_t>(k);
                m_Size += k;
                // The zeros are not in the file yet: the page must be written.
                page->Modified = 1;
            }
        }
    }
    uint64_t pageNo = m_Pos / IDX_PAGE_SIZE;
    while (length > 0) {
        Page* page = nullptr;
        auto it = m_Pages.find(pageNo);
        if (it != m_Pages.end()) {
            page = it->second.get();
            RemoveLru(page);
            InsertLru(page);
        } else {
            std::unique_ptr<Page> fresh;
            CKoError err = GetFreePage(&fresh);
            if (err.IsError()) {
                IDX_LOG("Write", "Failed to evict page. Error [%s]", err.AsString().c_str());
                return err.Push(IDX_LOC);
            }
            fresh->PageNo = pageNo;
            fresh->Size = 0;
            fresh->Modified = 0;
            // Only a page that begins inside the existing data has anything to load. A page at or
            // behind the end starts empty.
            if (pageNo * IDX_PAGE_SIZE < m_Size) {
                err = ReadPage(fresh.get());
                if (err.IsError()) {
                    IDX_LOG("Write", "ReadPage failed.");
                    return err.Push(IDX_LOC);
                }
            }
            page = fresh.get();
            InsertLru(page);
            m_Pages[pageNo] = std::move(fresh);
        }
        const uint64_t offset = m_Pos - pageNo * IDX_PAGE_SIZE;
        // Covers a gap inside the page that is being written. The zeros are needed even for a
        // buffer that looks new, because a reused one still holds bytes of another page behind
        // Size.
        if (page->Size < offset) std::memset(page->Data + page->Size, 0, offset - page->Size);
        const unsigned int n = static_cast<unsigned int>(std::min<uint64_t>(length, IDX_PAGE_SIZE - offset));
        std::memcpy(page->Data + offset, buffer, n);
        m_Pos += n;
        buffer += n;
        length -= n;
        // Overwriting bytes in the middle, as WriteHeader does in page 0, must not shorten the
        // page, so Size only grows here.
        page->Size = static_cast<uint32_t>(std::max<uint64_t>(page->Size, offset + n));
        m_Size = std::max(m_Size, m_Pos);
        page->Modified = 1;
        ++pageNo;
    }
    m_bDirty = true;
    return CKoError::Success();
}

// ---------------------------------------------------------------------------------------
// Flush and the change-file journal.
//
// Journal "<index>.change", big-endian: CRC-32 of every byte from offset 4 on (4 bytes),
// version 2 (4), number of records (4), then per changed page its number (8), its byte
// count n (4) and its first n bytes. Version-1 journals (read only) carry 4096-byte
// blocks: block number (4), byte count (4), bytes.

IDX_TMPL
CKoError IDX_CLS::Flush() {
    TlCriticalSectionLock guard(m_pcs);
    // m_bDirty is cleared only at the end of a flush that succeeded, so after a failure the next
    // call tries again instead of returning here.
    if (!m_bDirty) return CKoError::Success();
    const auto start = std::chrono::steady_clock::now();
    // The header goes into page 0 of the cache before the journal is written, so that the new
    // entry count and the new entries are in the same journal and are replayed together.
    CKoError err = WriteHeader();
    if (err.IsError()) {
        IDX_LOG("Flush", "Unable to write header, error=%s", err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    // The journal has to be complete and flushed before the first index page is changed. From then
    // on a crash during ApplyChanges can be repaired by replaying it at the next open.
    if (m_bChangeFile && WriteChangeFile() != 0) {
        IDX_LOG("Flush", "Failed to generate change file.");
        return FXErrorUtil::ErrorWin32(IDX_LOC, 0x306, "WriteChangeFile failed.");
    }
    err = ApplyChanges();
    if (err.IsError()) {
        IDX_LOG("Flush", "Failed to apply changes.");
        return err.Push(IDX_LOC);
    }
    if (m_bChangeFile) {
        // Deleted only after ApplyChanges has flushed the index. If the process stops just before
        // this, the next open writes the same pages once more, which changes nothing.
        err = m_pFs->Delete(m_ChangeFileName.c_str(), 0);
        if (err.IsError()) {
            IDX_LOG("Flush", "Failed to delete file [%s]. Error [%s]", m_ChangeFileName.c_str(), err.AsString().c_str());
            return err.Push(IDX_LOC);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m_pLog->debug("Flush time [%f Sec], Change [%d], Aligned [%d]", secs, m_bChangeFile ? 1 : 0,
                  m_Hdr.BlockSize != 0 ? 1 : 0);
    m_bDirty = false;
    return CKoError::Success();
}

// Saves the changed pages to the journal and returns 0, or -1 after logging the line that failed.
// Pages keep their Modified mark, since ApplyChanges still has to find them. A journal with one
// full page and one of 1000 bytes takes 12 + (12 + 32768) + (12 + 1000) = 33804 bytes.
IDX_TMPL
int IDX_CLS::WriteChangeFile() {
    uint32_t modified = 0;
    for (const auto& kv : m_Pages) {
        if (kv.second->Modified != 0) ++modified;
    }
    if (modified == 0) return 0;

    std::unique_ptr<CFileInterface> journal(CFileInterface::GetFileInterfaceInstance(m_pFs->GetInitParams()));
    CKoError err;
    int failLine = 0;
    CKoCRC32 crc;
    // Writes all of `n` bytes; the bytes after the CRC placeholder also go into the CRC.
    auto put = [&](const void* data, unsigned int n, bool addToCrc, int line) -> bool {
        unsigned int written = 0;
        err = journal->Write(data, n, written);
        if (!err.IsError() && written != n) err = FXErrorUtil::ErrorWin32(IDX_LOC, 0x306, "Partial bytes written");
        if (err.IsError()) {
            failLine = line;
            return false;
        }
        if (addToCrc) crc.UpdateCRC32(static_cast<const unsigned char*>(data), n);
        return true;
    };

    bool ok = true;
    for (int attempt = 1;; ++attempt) {
        // Journals, like the index, are readable and writable by their owner only.
        err = journal->Open(m_ChangeFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600, 0);
        if (!err.IsError()) break;
        // Only EINVAL is tried again, after a pause, for five attempts in all. Another error, or
        // the fifth failure, ends the loop with the error kept for the log line.
        if (!FXErrorUtil::IsErrNo(err, EINVAL) || attempt >= 5) {
            failLine = __LINE__;
            ok = false;
            break;
        }
        KOSLEEP_InTeRnAl(1000, __FILE__, __LINE__);
    }
    if (ok) {
        unsigned char word[12];
        // The CRC field starts as zero and gets its value last. A journal cut off before that does
        // not match its CRC, and ReadChangeFile then reports it as partly written.
        TlStoreBE32(word, 0);
        TlStoreBE32(word + 4, 2);
        TlStoreBE32(word + 8, modified);
        ok = put(word, 4, false, __LINE__) && put(word + 4, 8, true, __LINE__);
        // The map goes by ascending page number, so a page shorter than IDX_PAGE_SIZE can only be
        // expected as the last record, which ReadChangeFile checks.
        for (auto it = m_Pages.begin(); ok && it != m_Pages.end(); ++it) {
            const Page* page = it->second.get();
            if (page->Modified == 0) continue;
            TlStoreBE64(word, page->PageNo);
            TlStoreBE32(word + 8, page->Size);
            ok = put(word, 12, true, __LINE__) && put(page->Data, page->Size, true, __LINE__);
        }
    }
    if (ok) {
        // Back to the placeholder: only now, with all records written, is the CRC known.
        err = journal->Seek(0, 0);
        if (err.IsError()) {
            failLine = __LINE__;
            ok = false;
        }
    }
    if (ok) {
        unsigned char word[4];
        TlStoreBE32(word, crc.GetCRC32());
        ok = put(word, 4, false, __LINE__);
    }
    if (ok) {
        // Without this flush the index could be changed on disk before the journal is, and the
        // journal would be of no use after a crash.
        err = journal->Flush();
        if (err.IsError()) {
            failLine = __LINE__;
            ok = false;
        }
    }
    if (!ok) {
        IDX_LOG("WriteChangeFile", "Failed to write to the change file [%s]. Line [%d], errno [%d], Error [%s]",
                m_ChangeFileName.c_str(), failLine, errno, err.AsString().c_str());
        journal->Close();
        return -1;
    }
    journal->Close();
    return 0;
}

// Writes the changed pages into the index in file order, then flushes the file once. It stops at
// the first failure, with the pages not yet written still marked as changed. Used by Flush and for
// replaying a journal.
IDX_TMPL
CKoError IDX_CLS::ApplyChanges() {
    unsigned int written = 0;
    for (auto& kv : m_Pages) {
        Page* page = kv.second.get();
        if (page->Modified == 0) continue;
        CKoError err = WritePage(page);
        if (err.IsError()) {
            IDX_LOG("ApplyChanges", ": Failed to write to page %lu. Error [%s]", static_cast<unsigned long>(page->PageNo),
                    err.AsString().c_str());
            return err.Push(IDX_LOC);
        }
        ++written;
    }
    if (written > 0) {
        CKoError err = m_pFp->Flush();
        if (err.IsError()) {
            IDX_LOG("ApplyChanges", "Failed to flush file. Error [%s]", err.AsString().c_str());
            return err.Push(IDX_LOC);
        }
    }
    return CKoError::Success();
}

// Loads a journal into the page cache in two passes: the first checks the CRC over the whole file,
// the second takes in the records, so no record is used from a journal that was cut short. Nothing
// is written to the index here; the pages are marked as changed, for ApplyChanges to write or for
// a read-only object to keep. On failure the cache is dropped, including pages loaded earlier.
IDX_TMPL
CKoError IDX_CLS::ReadChangeFile() {
    std::unique_ptr<CFileInterface> journal(CFileInterface::GetFileInterfaceInstance(m_pFs->GetInitParams()));
    CKoError err;
    int failLine = 0;
    // Reads exactly n bytes; a short read is a failure of its own.
    auto get = [&](void* data, unsigned int n, int line) -> bool {
        unsigned int got = 0;
        err = journal->Read(data, n, got);
        if (!err.IsError() && got != n) {
            err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED, "Change file ends inside a record");
        }
        if (err.IsError()) {
            failLine = line;
            return false;
        }
        return true;
    };
    auto fail = [&]() -> CKoError {
        DropPages();
        IDX_LOG("ReadChangeFile", "Failed to read the change file [%s]. Line [%d], error [%d], Err [%s]",
                m_ChangeFileName.c_str(), failLine, errno, err.AsString().c_str());
        journal->Close();
        return err.Push(IDX_LOC);
    };

    err = journal->Open(m_ChangeFileName.c_str(), O_RDONLY | O_LARGEFILE, 0400, 0);
    if (err.IsError()) {
        failLine = __LINE__;
        return fail();
    }
    unsigned char word[12];
    unsigned int got = 0;
    err = journal->Read(word, 4, got);
    if (err.IsError()) {
        failLine = __LINE__;
        return fail();
    }
    // Too short even for the CRC field, as when the writer stopped right after creating the file.
    if (got < 4) {
        err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_PARTIAL_JOURNAL);
        failLine = __LINE__;
        return fail();
    }
    const uint32_t storedCrc = TlLoadBE32(word);
    {
        CKoCRC32 crc;
        uint64_t rest = 0;
        std::vector<unsigned char> chunk(4096);
        for (;;) {
            err = journal->Read(chunk.data(), 4096, got);
            if (err.IsError()) {
                failLine = __LINE__;
                return fail();
            }
            if (got == 0) break;
            crc.UpdateCRC32(chunk.data(), got);
            rest += got;
        }
        // Nothing behind the CRC field, or bytes that do not match it, means that the journal was
        // not finished. The index was not yet changed by that flush, so the caller can delete the
        // journal without losing the old state.
        if (rest == 0 || crc.GetCRC32() != storedCrc) {
            err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_PARTIAL_JOURNAL);
            failLine = __LINE__;
            return fail();
        }
    }
    // Back to the version word behind the CRC, for the second pass.
    err = journal->Seek(4, 0);
    if (err.IsError()) {
        failLine = __LINE__;
        return fail();
    }
    if (!get(word, 8, __LINE__)) return fail();
    const uint32_t version = TlLoadBE32(word);
    const uint32_t records = TlLoadBE32(word + 4);
    if (version != 1 && version != 2) {
        IDX_LOG("ReadChangeFile", ": Can't handle change file of version [%d].", static_cast<int>(version));
        err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED, "Change file of version %u", version);
        failLine = __LINE__;
        return fail();
    }
    // Page numbers beyond this mark a damaged journal (an index file of 2^55 bytes).
    const uint64_t kMaxPageNo = 1ull << 40;
    for (uint32_t i = 0; i < records; ++i) {
        Page* page = nullptr;
        if (version == 2) {
            if (!get(word, 12, __LINE__)) return fail();
            const uint64_t pageNo = TlLoadBE64(word);
            const uint32_t n = TlLoadBE32(word + 8);
            // Sizes come from the file: a record must fit in its page.
            if (n > IDX_PAGE_SIZE || pageNo > kMaxPageNo) {
                err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED, "Change file record of page %llu with %u bytes",
                                           static_cast<unsigned long long>(pageNo), n);
                failLine = __LINE__;
                return fail();
            }
            // Allocated directly and not through GetFreePage, which could evict a page and so
            // write to the index while the journal is still being read.
            std::unique_ptr<Page> fresh(new (std::nothrow) Page());
            if (!fresh) {
                err = FXErrorUtil::ErrorErrNo(IDX_LOC, ENOMEM, "Cannot allocate an index page");
                failLine = __LINE__;
                return fail();
            }
            fresh->PageNo = pageNo;
            fresh->Size = n;
            fresh->Modified = 1;
            if (n > 0 && !get(fresh->Data, n, __LINE__)) return fail();
            if (i + 1 < records) IDX_ASSERT(fresh->Size == IDX_PAGE_SIZE);
            // Open has usually cached page 0 by reading the header. A version 2 record holds all
            // valid bytes of its page, so it replaces the cached page instead of being merged into
            // it.
            auto it = m_Pages.find(pageNo);
            if (it != m_Pages.end()) {
                RemoveLru(it->second.get());
                m_Pages.erase(it);
            }
            page = fresh.get();
            InsertLru(page);
            m_Pages[pageNo] = std::move(fresh);
        } else {
            if (!get(word, 8, __LINE__)) return fail();
            const uint32_t block = TlLoadBE32(word);
            const uint32_t n = TlLoadBE32(word + 4);
            // Eight 4096-byte blocks make one page. Block 19 belongs to page 2 and starts there at
            // 3 * 4096 = 12288, so it can hold up to 32768 - 12288 = 20480 bytes before the check
            // below refuses it.
            const uint64_t pageNo = block / 8;
            const uint32_t offset = (block % 8) * 4096;
            if (n > IDX_PAGE_SIZE - offset) {
                err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED, "Change file record of block %u with %u bytes", block,
                                           n);
                failLine = __LINE__;
                return fail();
            }
            // A version 1 record covers only part of a page, so the rest has to come from the
            // index file, unless an earlier record or the header read has already brought the page
            // into the cache.
            auto it = m_Pages.find(pageNo);
            if (it == m_Pages.end()) {
                std::unique_ptr<Page> fresh(new (std::nothrow) Page());
                if (!fresh) {
                    err = FXErrorUtil::ErrorErrNo(IDX_LOC, ENOMEM, "Cannot allocate an index page");
                    failLine = __LINE__;
                    return fail();
                }
                fresh->PageNo = pageNo;
                err = ReadPage(fresh.get());
                if (err.IsError()) {
                    IDX_LOG("ReadChangeFile", "ReadPage failed.");
                    failLine = __LINE__;
                    return fail();
                }
                page = fresh.get();
                InsertLru(page);
                m_Pages[pageNo] = std::move(fresh);
            } else {
                page = it->second.get();
            }
            // The block may start behind the end of what the file had; the space between is set to
            // zero.
            if (page->Size < offset) std::memset(page->Data + page->Size, 0, offset - page->Size);
            if (n > 0 && !get(page->Data + offset, n, __LINE__)) return fail();
            page->Modified = 1;
            page->Size = std::max<uint32_t>(page->Size, offset + n);
        }
        // Lets the data grow by what the journal adds. Open relies on this when it works out the
        // entry count of a read-only file whose journal is not written back.
        m_Size = std::max<uint64_t>(m_Size, page->PageNo * IDX_PAGE_SIZE + page->Size);
    }
    journal->Close();
    return CKoError::Success();
}

// Looks for a leftover journal and deals with it by state: a complete one is replayed, a partly
// written one is deleted, and one that cannot be read for another reason makes the open fail and
// stays on disk. No journal is a success. The flag applied tells Open that the cached header may
// have changed and must be read again.
IDX_TMPL
CKoError IDX_CLS::CheckAndApplyChangeFile(bool* applied) {
    *applied = false;
    CKoError err;
    int failLine = 0;
    auto fail = [&]() -> CKoError {
        IDX_LOG("ChkApplyChngFil", "Failed to check and apply the change file [%s]. Line [%d], Err [%s]",
                m_ChangeFileName.c_str(), failLine, err.AsString().c_str());
        return err.Push(IDX_LOC);
    };
    bool exists = false;
    err = m_pFs->Exists(m_ChangeFileName.c_str(), exists);
    if (err.IsError()) {
        IDX_LOG("ChkApplyChngFil", "Cannot check if change file [%s] is accessible. Error [%s]", m_ChangeFileName.c_str(),
                err.AsString().c_str());
        failLine = __LINE__;
        return fail();
    }
    if (!exists) return CKoError::Success();
    IDX_LOG("ChkApplyChngFil", "Change file [%s] found. Going to try and replay the file", m_ChangeFileName.c_str());
    err = ReadChangeFile();
    bool remove = false;
    if (!err.IsError()) {
        // A writable object brings the index up to date and may then delete the journal. A
        // read-only object cannot write the pages, so they stay in its cache and the journal stays
        // for a later open in mode 2.
        if (m_Mode == 2) {
            err = ApplyChanges();
            if (err.IsError()) {
                IDX_LOG("ChkApplyChngFil", "Failed to apply the change file. Error [%s]", err.AsString().c_str());
                failLine = __LINE__;
                return fail();
            }
            IDX_LOG("ChkApplyChngFil", "Applied changes in the change file.");
            *applied = true;
            remove = true;
        } else {
            *applied = true;
        }
    } else if (FXErrorUtil::IsMM(err, IDX_ERR_PARTIAL_JOURNAL)) {
        IDX_LOG("ChkApplyChngFil", "Found partially written change file. Deleting it.");
        remove = true;
    } else {
        IDX_LOG("ChkApplyChngFil", "Unable to read the change file. Skipping it.");
        failLine = __LINE__;
        return fail();
    }
    if (remove) {
        // Reached after the index was written and flushed, or for an unfinished journal, so no
        // change that is still needed goes away with the file.
        err = m_pFs->Delete(m_ChangeFileName.c_str(), 0);
        if (err.IsError()) {
            IDX_LOG("ChkApplyChngFil", "Failed to delete the change file [%s]. Error [%s]", m_ChangeFileName.c_str(),
                    err.AsString().c_str());
            failLine = __LINE__;
            return fail();
        }
    }
    return CKoError::Success();
}

// ---------------------------------------------------------------------------------------
// Header, version probe and lock.

IDX_TMPL
CKoError IDX_CLS::ReadHeader() {
    // Leaves m_Hdr in disk byte order, since the CRC is taken over the stored bytes; Open converts
    // it afterwards. Code that runs between the two has to convert the fields it looks at.
    CKoError err = Seek(0, 0);
    if (err.IsError()) {
        IDX_LOG("ReadHeader", "Cannot seek to beginning of the file [%s], error=%s", m_FileName.c_str(),
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    err = Read(reinterpret_cast<char*>(&m_Hdr), IDX_HEADER_SIZE);
    if (err.IsError()) {
        IDX_LOG("ReadHeader", "Cannot read the data file index header, error=%s", err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    const uint32_t computed = HeaderCrc(m_Hdr);
    if (!SameMagic(m_Hdr.Magic, m_pMagic)) {
        IDX_LOG("ReadHeader", "Invalid data index file. Got signature [%.8s]", m_Hdr.Magic);
        return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
    }
    const uint32_t version = TlNetToHost32(m_Hdr.Version);
    const uint32_t stored = TlNetToHost32(m_Hdr.Crc);
    // Versions above 2 must have a matching CRC. Version 2 is checked only if the stored CRC is
    // not 0, and lower versions are not checked at all.
    if ((version > 2 || (version == 2 && m_Hdr.Crc != 0)) && stored != computed) {
        IDX_LOG("ReadHeader", "Invalid data index file. Got signature [%.8s]. Crc Expected [%08x], Got [%08x]", m_Hdr.Magic,
                computed, stored);
        return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
    }
    return CKoError::Success();
}

// Builds the stored form of the header and puts it at offset 0 of the cache through Write, so it
// reaches the file with page 0. It moves m_Pos to 128, so the next entry needs a Seek of its own,
// as AddEntryInternal does.
IDX_TMPL
CKoError IDX_CLS::WriteHeader() {
    CKoError err = Seek(0, 0);
    if (err.IsError()) {
        IDX_LOG("CIndexFile::WriteHeader", "Cannot seek to beginning of the file, error=%s", err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    // A copy is converted, because m_Hdr has to stay in host order: its count and block size are
    // used for every offset calculation.
    SIndexFileHeader disk = m_Hdr;
    disk.Version = TlHostToNet32(m_Hdr.Version);
    disk.Reserved = TlHostToNet32(m_Hdr.Reserved);
    disk.TotalEntries = TlHostToNet64(m_Hdr.TotalEntries);
    disk.FillerEntries = TlHostToNet64(m_Hdr.FillerEntries);
    disk.EngineId = TlHostToNet32(m_Hdr.EngineId);
    disk.BlockSize = TlHostToNet32(m_Hdr.BlockSize);
    // Has to come after all the conversions above, as the CRC covers the fields in their stored
    // byte order.
    disk.Crc = TlHostToNet32(HeaderCrc(disk));
    err = Write(reinterpret_cast<const char*>(&disk), IDX_HEADER_SIZE);
    m_Hdr.Crc = disk.Crc;
    if (err.IsError()) {
        IDX_LOG("CIndexFile::WriteHeader", "Cannot write the header, error=%s", err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    return CKoError::Success();
}

// Reads the version from a file the caller has opened and placed at its beginning, without needing
// an index object. That lets a caller choose between the classes for 80-byte and 32-byte entries
// before opening. The version is set only on success. A stored CRC of 0 counts as no CRC here,
// whatever the version.
IDX_TMPL
CKoError IDX_CLS::GetFileVersion(CFileInterface* file, const char* magic, int& version) {
    EvDebug log;
    const char* tag = "CIndexFile::GetFileVersion";
    if (file == nullptr) return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_NO_FILE_OBJECT);
    SIndexFileHeader hdr;
    unsigned int got = 0;
    CKoError err = file->Read(&hdr, IDX_HEADER_SIZE, got);
    if (err.IsError()) {
        log.debug("%s:%d Cannot read the data file index header, error=%s", tag, __LINE__, err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    if (got < IDX_HEADER_SIZE) {
        log.debug("%s:%d Did not read enough data for the index entry, Read [%u], Expected [%u]", tag, __LINE__, got,
                  IDX_HEADER_SIZE);
        return FXErrorUtil::ErrorWin32(IDX_LOC, 774, "Did not read enough data for the index entry, Read [%u], Expected [%u]",
                                       got, IDX_HEADER_SIZE);
    }
    if (hdr.Crc != 0) {
        const uint32_t computed = HeaderCrc(hdr);
        const uint32_t stored = TlNetToHost32(hdr.Crc);
        if (computed != stored) {
            log.debug("%s:%d CRC failure while reading header. Expected [%08x], Got [%08x]", tag, __LINE__, computed, stored);
            return FXErrorUtil::ErrorWin32(IDX_LOC, 774, "CRC failure");
        }
    }
    if (magic == nullptr || !SameMagic(hdr.Magic, magic)) {
        log.debug("%s:%d Invalid data index file. Got signature [%.8s]", tag, __LINE__, hdr.Magic);
        return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
    }
    version = static_cast<int>(TlNetToHost32(hdr.Version));
    return CKoError::Success();
}

// Tells whether the file can be opened for reading at this moment. It takes no lock and reads no
// header, so success says nothing about the content.
IDX_TMPL
CKoError IDX_CLS::TryOpen(const char* path) {
    // A file object of its own, so that a file this object holds open stays open.
    std::unique_ptr<CFileInterface> probe(
        CFileInterface::GetFileInterfaceInstance(m_pFp ? m_pFp->GetInitParams() : CFSInitParams()));
    CKoError err = probe->Open(path, O_RDONLY | O_LARGEFILE, 0400, 0);
    if (err.IsError()) return err.Push(IDX_LOC);
    probe->Close();
    return CKoError::Success();
}

// Takes the lock in the way the file system needs: a CSorrelLock made from the path, a lock of the
// data server, or a record lock on the open descriptor. Mode 1 asks for a read lock in the last
// two cases. m_bLocked is set only on success, and the cleanup paths go by it.
IDX_TMPL
CKoError IDX_CLS::LockFile() {
    const bool readLock = m_Mode == 1;
    if (m_bSorrelPath) {
        m_pSorrelLock.reset(new CSorrelLock(m_pFp->GetInitParams(), m_FileName, m_pLog));
        // This lock works from the path and not from an open file, which is why Open can take it
        // before the file is opened and Close can release it after the file is closed.
        const int rc = m_pSorrelLock->TryLock();
        if (rc != 0) {
            m_pSorrelLock.reset();
            return FXErrorUtil::ErrorWin32(IDX_LOC, 13, "Unable to aquire the Lock to File [%s]. iRet [%d]",
                                           m_FileName.c_str(), rc);
        }
        m_bLocked = true;
        return CKoError::Success();
    }
    if (CDataServerFile* ds = dynamic_cast<CDataServerFile*>(m_pFp.get())) {
        CKoError err = ds->Lock(readLock);
        if (err.IsError()) return err.Push(IDX_LOC);
        m_bLocked = true;
        return CKoError::Success();
    }
    // The record lock needs the descriptor, so the file must be open by now.
    const int fd = m_pFp->GetFD();
    if (fd == -1) return FXErrorUtil::ErrorWin32(IDX_LOC, 87);
    pid_t holder = 0;
    // Bytes 0 to 1023, shared by the objects of this process (RecordLocks.h).
    const int rc = CFSRecordLocks::Lock(fd, !readLock, 0, 1024, &holder);
    if (rc != 0) {
        IDX_LOG("LockFile", "Unable to Lock the index file:[%s][%d], errorno=%d Error:%s LockedPid=%d", m_FileName.c_str(), fd,
                rc, std::strerror(rc), static_cast<int>(holder));
        return FXErrorUtil::ErrorWin32(IDX_LOC, 13, "Unable to aquire the Lock to File [%s] ErrorNo:%d LockedPID:%d",
                                       m_FileName.c_str(), rc, static_cast<int>(holder));
    }
    m_bLocked = true;
    return CKoError::Success();
}

// Releases what LockFile took. The data-server and record locks need the file still open, so the
// callers release them before closing it. m_bLocked is cleared even if the release fails, so that
// it is not tried twice.
IDX_TMPL
CKoError IDX_CLS::UnlockFile() {
    if (m_pSorrelLock) {
        m_pSorrelLock->Unlock();
        m_pSorrelLock.reset();
        m_bLocked = false;
        return CKoError::Success();
    }
    if (CDataServerFile* ds = dynamic_cast<CDataServerFile*>(m_pFp.get())) {
        m_bLocked = false;
        CKoError err = ds->Unlock();
        if (err.IsError()) return err.Push(IDX_LOC);
        return CKoError::Success();
    }
    const int fd = m_pFp->GetFD();
    if (fd == -1) return FXErrorUtil::ErrorWin32(IDX_LOC, 87);
    if (!m_bLocked) return CKoError::Success();
    m_bLocked = false;
    // Has to name the same kind of lock and the same byte range as LockFile, so m_Mode must not
    // change between the two calls.
    const int rc = CFSRecordLocks::Unlock(fd, m_Mode != 1, 0, 1024);
    if (rc != 0) {
        IDX_LOG("UnlockFile", "Unable to Unlock the index file:[%s][%d], errorno=%d Error:%s ", m_FileName.c_str(), fd, rc,
                std::strerror(rc));
        return FXErrorUtil::ErrorWin32(IDX_LOC, 774, "Unable to UnLock File [%s][%d] ErrorNo:%d ", m_FileName.c_str(), fd,
                                       rc);
    }
    return CKoError::Success();
}

// ---------------------------------------------------------------------------------------
// Open, create, close.

IDX_TMPL
CKoError IDX_CLS::Open(const std::string& path, int mode, const Options& options) {
    const char* tag = "CIndexFile::Open";
    // Flushes and closes the file held so far, but its error is not passed on. A caller that needs
    // the result calls Close before opening the next file.
    if (m_bOpen) Close();
    if (!m_pFp || !m_pFs) return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_NO_FILE_OBJECT);
    const bool isChunkIdx = SameMagic(m_pMagic, g_szChunkIndexHdrMagic);
    m_FileName = path;
    m_ChangeFileName = path + ".change";
    m_Mode = mode;
    InitOptions(options);
    Classify();
    DropPages();
    m_Size = 0;
    m_Pos = 0;
    m_bDirty = false;

    CKoError err;
    int failLine = 0;
    auto fail = [&]() -> CKoError {
        // Order matters: a lock tied to the open file is released before the file is closed, a
        // lock made from the path after it, so that another holder gets in only when this object
        // is done with the file.
        if (m_bLocked && !m_bSorrelPath) UnlockFile();
        if (m_pFp->IsValid()) m_pFp->Close();
        if (m_bLocked && m_bSorrelPath) UnlockFile();
        DropPages();
        m_Size = 0;
        m_Pos = 0;
        m_pLog->debug("Failed to open file [%s]. Line [%d], Error [%s]", m_FileName.c_str(), failLine,
                      err.AsString().c_str());
        return err.Push(IDX_LOC);
    };

    if (LockRuleApplies() && m_bSorrelPath) {
        // This lock is taken before the file is opened, so that nothing is read, the header
        // included, while another holder may be changing it.
        err = LockFile();
        if (err.IsError()) {
            IDX_LOG(tag, "Unable Lock index file [%s], error=%s", m_FileName.c_str(), err.AsString().c_str());
            failLine = __LINE__;
            return fail();
        }
    }
    int flags = (mode == 1 ? O_RDONLY : O_RDWR) | O_LARGEFILE;
    // Asked for only with the chunk metadata index, opened read-only on a cloud file system.
    if (isChunkIdx && mode == 1 && m_bCloudFS) flags |= FSOPEN_CLOUD_READ_META;
    if (CHPStoreOnceFile* appliance = dynamic_cast<CHPStoreOnceFile*>(m_pFp.get())) {
        err = appliance->Open(m_FileName.c_str(), flags, 0400, 0, mode == 2);
    } else {
        err = m_pFp->Open(m_FileName.c_str(), flags, 0400, 0);
    }
    if (err.IsError()) {
        IDX_LOG(tag, "Cannot open index file [%s], error=%s", m_FileName.c_str(), err.AsString().c_str());
        failLine = __LINE__;
        return fail();
    }
    if (LockRuleApplies() && !m_bSorrelPath) {
        err = LockFile();
        if (err.IsError()) {
            IDX_LOG(tag, "Unable Lock index file [%s], error=%s", m_FileName.c_str(), err.AsString().c_str());
            // The file is not left open behind a refused lock.
            m_pFp->Close();
            return err.Push(IDX_LOC);
        }
    }

    // A bad header is not yet a failure: it can come from a flush that was cut off while writing
    // page 0, and the journal may still repair it. The error is kept until the journal has been
    // looked for.
    CKoError hdrErr = ReadHeader();
    if (!m_bCloudFS) {
        const uint32_t version = TlNetToHost32(m_Hdr.Version);
        // The journal is looked for if the header is unreadable or the layout is not the aligned
        // one of version 4. An aligned version 4 file with a good header skips the check.
        if (hdrErr.IsError() || version <= 3 || (version == 4 && m_Hdr.BlockSize == 0)) {
            bool applied = false;
            err = CheckAndApplyChangeFile(&applied);
            if (err.IsError()) {
                failLine = __LINE__;
                return fail();
            }
            // The replay may have replaced page 0, so signature, CRC and count are read again from
            // the cache, and the new result overrides the first one.
            if (applied) hdrErr = ReadHeader();
        }
    }
    if (hdrErr.IsError()) {
        IDX_LOG(tag, "Invalid header in the index file. Error [%s]", hdrErr.AsString().c_str());
        err = hdrErr;
        failLine = __LINE__;
        return fail();
    }
    // From here on m_Hdr is in host order. The conversion may run only once per header read, as a
    // second one would swap the fields back.
    m_Hdr.Version = TlNetToHost32(m_Hdr.Version);
    m_Hdr.TotalEntries = TlNetToHost64(m_Hdr.TotalEntries);
    m_Hdr.FillerEntries = TlNetToHost64(m_Hdr.FillerEntries);
    m_Hdr.Reserved = TlNetToHost32(m_Hdr.Reserved);
    m_Hdr.BlockSize = TlNetToHost32(m_Hdr.BlockSize);
    m_Hdr.EngineId = TlNetToHost32(m_Hdr.EngineId);
    m_Hdr.Crc = TlNetToHost32(m_Hdr.Crc);
    m_Version = m_Hdr.Version;
    m_EngineId = m_Hdr.EngineId;

    if (m_Version == 0) {
        IDX_LOG(tag, "Cannot open index file [%s] with version [%d] on linux", m_FileName.c_str(), 0);
        err = FXErrorUtil::ErrorWin32(IDX_LOC, 774, "Cannot open previous version index file in linux");
        failLine = __LINE__;
        return fail();
    }
    if (m_Version > 4) {
        IDX_LOG(tag, "Incompatible version [%d] detected.", static_cast<int>(m_Version));
        err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_VERSION);
        failLine = __LINE__;
        return fail();
    }
    // An aligned layout needs room for the header and at least one entry per block.
    if (m_Hdr.BlockSize != 0 && (m_Hdr.BlockSize < IDX_HEADER_SIZE || m_Hdr.BlockSize < m_RecSize)) {
        IDX_LOG(tag, "Invalid block size [%u] in index file [%s]", m_Hdr.BlockSize, m_FileName.c_str());
        err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
        failLine = __LINE__;
        return fail();
    }
    // An unaligned container index, or one of version 3 or lower, is written through the journal
    // even if the caller did not ask for it.
    if (m_bIsSFileIdx && (m_Version <= 3 || m_Hdr.BlockSize == 0)) {
        m_bChangeFile = true;
        m_MaxPages = 4294967295u;
    }

    const uint64_t journalEnd = m_Size;  // bytes a journal loaded into the cache reaches
    uint64_t fileSize = 0;
    err = m_pFp->GetSize(fileSize);
    if (err.IsError()) {
        IDX_LOG(tag, "Cannot get the size of the file [%s], error=%s", m_FileName.c_str(), err.AsString().c_str());
        err = FXErrorUtil::ErrorWin32(IDX_LOC, 774, "Cannot get the index file size");
        failLine = __LINE__;
        return fail();
    }
    // A read-only open that loaded a journal sees the file as the journal makes it.
    m_Size = std::max(fileSize, journalEnd);

    const uint64_t r = m_RecSize;
    if (m_Hdr.BlockSize != 0) {
        // The count follows from the place of the last whole entry. With 80-byte entries a size of
        // 1184 gives CalculatePosition(1104) + 1 = 8. A file cut off at 1050, inside the first
        // entry of the next block, gives CalculatePosition(970) + 1 = 6, so the broken entry is
        // left out and the next AddEntry writes over it. Less than the header block and one entry
        // means an empty index.
        m_Hdr.TotalEntries =
            m_Size < m_Hdr.BlockSize + r ? 0 : static_cast<uint64_t>(CalculatePosition(m_Size - r) + 1);
        m_Hdr.FillerEntries = 0;
    } else {
        // Without blocks the entries fill the file exactly, so a remainder means a file cut off
        // inside an entry, which this layout does not accept.
        if (m_Size < IDX_HEADER_SIZE || (m_Size - IDX_HEADER_SIZE) % r != 0) {
            IDX_LOG(tag, "The size of the index file [%s] [%llu] is not in multiples of [%u]", m_FileName.c_str(),
                    static_cast<unsigned long long>(m_Size), m_RecSize);
            err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
            failLine = __LINE__;
            return fail();
        }
        const uint64_t bySize = (m_Size - IDX_HEADER_SIZE) / r;
        // A stored count of 0 is replaced by the count from the size: 128 + 3 * 80 = 368 bytes
        // gives 3 entries. Any other stored count has to agree with the size.
        if (m_Hdr.TotalEntries == 0) m_Hdr.TotalEntries = bySize;
        if (bySize != m_Hdr.TotalEntries) {
            IDX_LOG(tag, "Total number of entries does not match in file [%s]. Expected [%lu], Found [%llu]",
                    m_FileName.c_str(), static_cast<unsigned long>(m_Hdr.TotalEntries),
                    static_cast<unsigned long long>(bySize));
            err = FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
            failLine = __LINE__;
            return fail();
        }
    }

    m_LastKey = 0;
    if (m_Hdr.TotalEntries > 0) {
        IndexRecord last;
        const int64_t at = static_cast<int64_t>(m_Hdr.TotalEntries - 1);
        // Reading the last entry gives AddEntry the key to continue from and also checks that
        // entry's CRC, so a damaged end of the file is found at open and not at the first search.
        err = GetEntry(at, &last);
        if (err.IsError()) {
            IDX_LOG(tag, "Cannot get entry at index [%llu], error=%s", static_cast<unsigned long long>(at),
                    err.AsString().c_str());
            failLine = __LINE__;
            return fail();
        }
        m_LastKey = last.Key();
    }
    // Cached nodes belong to the file opened before; with another file their keys would send a
    // search the wrong way.
    if (!m_bCacheCleared) ClearSearchCache();
    m_bOpen = true;
    return CKoError::Success();
}

// Makes an empty index with a header and leaves it open in mode 2. The layout comes from the
// options, and the engine id from an earlier SetEngineId. A file that exists loses its content,
// but if the lock rule applies only after the lock was granted.
IDX_TMPL
CKoError IDX_CLS::Create(const std::string& path, const Options& options) {
    const char* tag = "CIndexFile::Create";
    if (m_bOpen) Close();
    if (!m_pFp || !m_pFs) return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_NO_FILE_OBJECT);
    m_FileName = path;
    m_ChangeFileName = path + ".change";
    m_Mode = 2;
    InitOptions(options);
    Classify();
    DropPages();
    m_Size = 0;
    m_Pos = 0;
    m_bDirty = false;

    CKoError err;
    int failLine = 0;
    auto fail = [&]() -> CKoError {
        if (m_bLocked && !m_bSorrelPath) UnlockFile();
        if (m_pFp->IsValid()) m_pFp->Close();
        if (m_bLocked && m_bSorrelPath) UnlockFile();
        DropPages();
        m_Size = 0;
        m_Pos = 0;
        m_pLog->debug("Failed to create file [%s]. Line [%d], Error [%s]", m_FileName.c_str(), failLine,
                      err.AsString().c_str());
        return err.Push(IDX_LOC);
    };

    // Index files are readable and writable by their owner only. A locked index is
    // emptied only once its lock is held, so that a create refused by another holder
    // leaves that holder's file as it is.
    const bool lockFirst = LockRuleApplies();
    // Without a lock to wait for, the open itself may empty the file; otherwise SetSize(0) does it
    // below.
    const int flags = O_RDWR | O_CREAT | O_LARGEFILE | (lockFirst ? 0 : O_TRUNC);
    if (CHPStoreOnceFile* appliance = dynamic_cast<CHPStoreOnceFile*>(m_pFp.get())) {
        err = appliance->Open(m_FileName.c_str(), flags, 0600, 0, true);
    } else {
        err = m_pFp->Open(m_FileName.c_str(), flags, 0600, 0);
    }
    if (err.IsError()) {
        failLine = __LINE__;
        return fail();
    }
    if (lockFirst) {
        err = LockFile();
        if (err.IsError()) {
            IDX_LOG(tag, "Unable to Lock index file [%s], error=%s", m_FileName.c_str(), err.AsString().c_str());
            failLine = __LINE__;
            return fail();
        }
        err = m_pFp->SetSize(0);
        if (err.IsError()) {
            failLine = __LINE__;
            return fail();
        }
    }
    // The version follows the layout: 4 for aligned files, 2 for unaligned ones. Open later uses
    // both to decide whether to look for a journal.
    m_Version = m_Hdr.BlockSize != 0 ? 4 : 2;
    std::memcpy(m_Hdr.Magic, m_pMagic, 8);
    m_Hdr.Version = m_Version;
    m_Hdr.TotalEntries = 0;
    m_Hdr.FillerEntries = 0;
    m_Hdr.EngineId = m_EngineId;
    // This fills page 0 of the cache and marks the object as dirty, so even an index without
    // entries gets its header into the file at Close.
    err = WriteHeader();
    if (err.IsError()) {
        failLine = __LINE__;
        return fail();
    }
    m_bOpen = true;
    m_LastKey = 0;
    return CKoError::Success();
}

// Goes through all steps even if one fails, so that neither the lock nor the file stays held, and
// returns the first error met. Closing an object that is not open is a success.
IDX_TMPL
CKoError IDX_CLS::Close() {
    const char* tag = "CIndexFile::Close";
    if (!m_bOpen) return CKoError::Success();
    IDX_ASSERT(m_pFp->IsValid () == true);
    Classify();
    CKoError result;
    if (m_Mode == 2) {
        // Done while the lock is still held, so that another process does not see the file half
        // written.
        CKoError err = Flush();
        if (err.IsError()) {
            IDX_LOG(tag, "Unable to flush the file. error [%s]", err.AsString().c_str());
            result = err;
        }
    }
    if (m_bLocked && !m_bSorrelPath) {
        CKoError err = UnlockFile();
        if (err.IsError()) {
            IDX_LOG(tag, "Unable to unlock the file. error [%s]", err.AsString().c_str());
            if (!result.IsError()) result = err;
        }
    }
    CKoError closeErr = m_pFp->Close();
    if (m_bLocked && m_bSorrelPath) {
        CKoError err = UnlockFile();
        if (err.IsError()) {
            IDX_LOG(tag, "Unable to unlock the file. error [%s]", err.AsString().c_str());
            if (!result.IsError()) result = err;
        }
    }
    if (closeErr.IsError()) {
        IDX_LOG(tag, "Unable to close the index file, error=%s", closeErr.AsString().c_str());
        if (!result.IsError()) result = closeErr;
    }
    DropPages();
    m_bOpen = false;
    m_Size = 0;
    m_Pos = 0;
    if (result.IsError()) return result.Push(IDX_LOC);
    return CKoError::Success();
}

// ---------------------------------------------------------------------------------------
// Entries and search.

IDX_TMPL
void IDX_CLS::ClearSearchCache() {
    // Only the valid bits go; the slots are filled again by the next searches.
    m_ValidNodes.reset();
    m_bCacheCleared = true;
}

// Appends an entry, which must have a larger key than the last one, since the binary search
// depends on the order. There is no inserting or sorting: a smaller or equal key is refused and
// the file stays as it was.
IDX_TMPL
CKoError IDX_CLS::AddEntry(IndexRecord* entry) {
    TlCriticalSectionLock guard(m_pcs);
    const uint64_t key = entry->Key();
    // A last key of 0 switches the check off, so that an empty index takes any first key, 0
    // included.
    if (m_LastKey != 0 && key <= m_LastKey) {
        IDX_LOG("CIndexFile::AddEntry", "Unable to add entry to index file [%s] as it is not sorted. Last [%lu], Current [%lu]",
                m_FileName.c_str(), static_cast<unsigned long>(m_LastKey), static_cast<unsigned long>(key));
        return FXErrorUtil::ErrorWin32(IDX_LOC, 0x306, "Key is not sorted");
    }
    // A new entry moves the middle positions of the search. With 3 entries the first probe is (0 +
    // 2) / 2 = 1, with 5 it is (0 + 4) / 2 = 2, so a node cached for the old count would hold the
    // key of a wrong position.
    if (!m_bCacheCleared) ClearSearchCache();
    CKoError err = AddEntryInternal(entry);
    if (err.IsError()) return err.Push(IDX_LOC);
    return CKoError::Success();
}

IDX_TMPL
CKoError IDX_CLS::AddEntryInternal(IndexRecord* entry) {
    IDX_ASSERT(!m_pcs || (m_pcs->locked () == true));
    // The place comes from the count and not from the end of the data, which makes an aligned file
    // go on in the next block when one is full; Write fills the bytes in between with zeros.
    Seek(CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries)), 0);
    CKoError err = WriteEntry(entry);
    if (err.IsError()) {
        IDX_LOG("AddEntryInternal", "Cannot add entry into the index file [%s], error=%s", m_FileName.c_str(),
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    // Count and last key change only after the write succeeded. After a failure the next entry
    // goes to the same place.
    ++m_Hdr.TotalEntries;
    if (entry->FillerFlag() != 0) ++m_Hdr.FillerEntries;
    m_LastKey = entry->Key();
    return CKoError::Success();
}

// Stores the entry at m_Pos. It is converted in place, because the CRC has to cover the big-endian
// bytes, and Crc is set last.
IDX_TMPL
CKoError IDX_CLS::WriteEntry(IndexRecord* entry) {
    IDX_ASSERT(m_RecSize == sizeof (IndexRecord));
    entry->ConvertToNBO(entry);
    const uint32_t crc = EntryCrc(*entry);
    entry->Crc = TlHostToNet32(crc);
    CKoError err = Write(reinterpret_cast<const char*>(entry), m_RecSize);
    if (err.IsError()) {
        IDX_LOG("CIndexFile::WriteEntry", "Cannot write to index file, error=%s", err.AsString().c_str());
    }
    // Done before the error is looked at, so the caller gets its fields back in host order either
    // way; AddEntryInternal reads the key from the record afterwards. Crc keeps its stored byte
    // order.
    entry->ConvertToHBO(entry);
    if (err.IsError()) return err.Push(IDX_LOC);
    return CKoError::Success();
}

// Reads the entry at a position, counted from 0. The caller keeps the position below TotalEntries;
// it is not compared with the count here.
IDX_TMPL
CKoError IDX_CLS::GetEntry(int64_t position, IndexRecord* entry) {
    TlCriticalSectionLock guard(m_pcs);
    Seek(CalculateOffset(position), 0);
    CKoError err = GetEntry(entry);
    if (err.IsError()) {
        IDX_LOG("CIndexFile::GetEntry", "Cannot read entry from index [%lu] of file [%s], error=%s",
                static_cast<unsigned long>(position), m_FileName.c_str(), err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    return CKoError::Success();
}

// Reads the entry at m_Pos and checks it. Repeated calls do not skip the unused end of an aligned
// block, so stepping through a file goes by position. If the CRC does not match, the record is
// left in disk byte order and must not be used.
IDX_TMPL
CKoError IDX_CLS::GetEntry(IndexRecord* entry) {
    IDX_ASSERT(m_RecSize == sizeof (IndexRecord));
    CKoError err = Read(reinterpret_cast<char*>(entry), m_RecSize);
    if (err.IsError()) {
        IDX_LOG("CIndexFile::GetEntry", "Cannot read [%d] bytes. Read [%u], error=%s", static_cast<int>(m_RecSize), 0u,
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    const uint32_t computed = EntryCrc(*entry);
    const uint32_t stored = TlNetToHost32(entry->Crc);
    if (computed != stored) {
        IDX_LOG("CIndexFile::GetEntry", "CRC mismatch, Expected [0x%08X], Got [0x%08X]", stored, computed);
        return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
    }
    entry->ConvertToHBO(entry);
    return CKoError::Success();
}

// Searches the whole index. A missing key is no error: the result is a success with position -1,
// and the record may then hold some other entry that was read on the way.
IDX_TMPL
CKoError IDX_CLS::SearchEntry(uint64_t key, IndexRecord* entry, int64_t* position) {
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(m_Hdr.TotalEntries) - 1;
    return SearchEntry(key, entry, position, low, high);
}

// Binary search that also hands back the final range. If the key is missing, low ends at the first
// entry with a larger key, or at TotalEntries. With keys 10, 20, 30 and key 15 it probes position
// 1 (20), then 0 (10), and ends with low = 1. The cached nodes hold for the full range 0 to
// TotalEntries - 1, so low and high must start with these values while the search cache is on.
IDX_TMPL
CKoError IDX_CLS::SearchEntry(uint64_t key, IndexRecord* entry, int64_t* position, int64_t& low, int64_t& high) {
    if (m_bCachedSearch && m_CachedKeys.empty()) {
        // Nodes 1 to 255 are the first eight levels of the search. A million entries need up to 20
        // probes; once the nodes are filled, at most 12 of them read an entry.
        m_CacheNodes = 1 << 8;
        m_CachedKeys.assign(static_cast<size_t>(m_CacheNodes), SCachedKey());
        m_ValidNodes.resize(static_cast<size_t>(m_CacheNodes));
        m_ValidNodes.reset();
    }
    *position = -1;
    int node = 1;
    while (low <= high) {
        const int64_t mid = (low + high) / 2;
        const bool cacheable = m_bCachedSearch && node < m_CacheNodes;
        const bool usable = cacheable && m_ValidNodes.test(static_cast<size_t>(node));
        uint64_t k = 0;
        // A cached key is enough to choose a side. If it equals the key sought, the entry is read
        // all the same, because the caller wants the whole record and not just its position.
        if (usable && m_CachedKeys[static_cast<size_t>(node)].Key != key) {
            k = m_CachedKeys[static_cast<size_t>(node)].Key;
        } else {
            CKoError err = GetEntry(mid, entry);
            if (err.IsError()) {
                IDX_LOG("CIndexFile::SearchEntry", "Cannot read entry at index [%ld], error=%s", static_cast<long>(mid),
                        err.AsString().c_str());
                return err.Push(IDX_LOC);
            }
            k = entry->Key();
        }
        if (cacheable) {
            SCachedKey& slot = m_CachedKeys[static_cast<size_t>(node)];
            if (!m_ValidNodes.test(static_cast<size_t>(node))) {
                m_ValidNodes.set(static_cast<size_t>(node));
                slot.Key = k;
                slot.Index = mid;
                m_bCacheCleared = false;
            } else if (slot.Index != mid || slot.Key != k) {
                IDX_LOG("CIndexFile::SearchEntry", "Internal error. Cached value incorrect. Cached [%ld], Got [%ld]",
                        static_cast<long>(slot.Index), static_cast<long>(mid));
                return FXErrorUtil::ErrorWin32(IDX_LOC, 0x306, "Internal error");
            }
        }
        if (k == key) {
            *position = mid;
            break;
        }
        const bool lower = key < k;
        if (lower) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
        // Nodes are numbered like a binary heap: the lower half of node n is 2n, the upper half 2n
        // + 1. Going lower and then higher from the root leads to nodes 1, 2 and 5. Once the
        // number reaches 256 it stays there, and the rest of the search goes uncached.
        if (cacheable) node = lower ? 2 * node : 2 * node + 1;
    }
    return CKoError::Success();
}

// Finds the first entry with a key larger than the given one, whether or not that key exists. With
// keys 10, 20, 30, key 20 gives position 2, key 15 gives position 1, and key 30 gives -1 with
// success, as nothing follows it. Filler entries are not skipped.
IDX_TMPL
CKoError IDX_CLS::SearchNextEntry(uint64_t key, IndexRecord* entry, int64_t* position) {
    *position = -1;
    IndexRecord scratch;
    int64_t found = -1;
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(m_Hdr.TotalEntries) - 1;
    CKoError err = SearchEntry(key, &scratch, &found, low, high);
    if (err.IsError()) return err.Push(IDX_LOC);
    // After a hit low is not the answer, as it need not have moved to the hit; the next position
    // is. After a miss low already points at the first larger key.
    const int64_t candidate = found >= 0 ? found + 1 : low;
    if (candidate < 0 || candidate >= static_cast<int64_t>(m_Hdr.TotalEntries)) return CKoError::Success();
    *position = candidate;
    err = GetEntry(candidate, entry);
    if (err.IsError()) {
        IDX_LOG("CIndexFile::SearchNextEntry", "Cannot read entry at index [%ld], error=%s", static_cast<long>(candidate),
                err.AsString().c_str());
        return err.Push(IDX_LOC);
    }
    // In a sorted file this cannot happen, so a key that is not larger means damaged data. The
    // position is already set at this point, so the caller goes by the returned error.
    if (entry->Key() <= key) {
        IDX_LOG("CIndexFile::SearchNextEntry", "Next entry offset [%lu] at index [%ld] is lesser than the key [%lu] ",
                static_cast<unsigned long>(entry->Key()), static_cast<long>(candidate), static_cast<unsigned long>(key));
        return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
    }
    return CKoError::Success();
}

// GetNextEntry adds 1 before it reads, so -1 makes it begin at entry 0.
IDX_TMPL
CKoError IDX_CLS::GetFirstEntry(int64_t* position, IndexRecord* entry) {
    *position = -1;
    return GetNextEntry(position, entry);
}

// Steps to the next entry that is not a filler, starting behind the given position. The end is
// reported as success with position -1, so a loop has to test the position; calling again with
// that -1 starts over at the first entry. At the end the record may hold a filler that was
// skipped.
IDX_TMPL
CKoError IDX_CLS::GetNextEntry(int64_t* position, IndexRecord* entry) {
    for (;;) {
        *position += 1;
        if (*position >= static_cast<int64_t>(m_Hdr.TotalEntries) || *position < 0) {
            *position = -1;
            return CKoError::Success();
        }
        CKoError err = GetEntry(*position, entry);
        if (err.IsError()) {
            IDX_LOG("CIndexFile::GetNextEntry", "Cannot read entry at index [%ld]. File [%s], error=%s",
                    static_cast<long>(*position), m_FileName.c_str(), err.AsString().c_str());
            return err.Push(IDX_LOC);
        }
        if (entry->FillerFlag() == 0) return CKoError::Success();
    }
}

// Works out the size from the entry count and compares it with the data the object knows of,
// cached bytes included. With 10 aligned entries of 56 bytes the last one is at position 9, offset
// 1024, so the size is 1080. On a mismatch the computed size is still handed back along with the
// error.
IDX_TMPL
CKoError IDX_CLS::GetSize(uint64_t& size) {
    if (!m_pFp || !m_pFp->IsValid()) return FXErrorUtil::ErrorWin32(IDX_LOC, 0x306, "File not open");
    TlCriticalSectionLock guard(m_pcs);
    uint64_t computed;
    if (m_Hdr.BlockSize == 0) {
        computed = IDX_HEADER_SIZE + m_Hdr.TotalEntries * m_RecSize;
    } else if (m_Hdr.TotalEntries == 0) {
        // An aligned index without entries ends behind the 128-byte header; the rest of the header
        // block comes into being only when the first entry is written at offset 512.
        computed = IDX_HEADER_SIZE;
    } else {
        computed = static_cast<uint64_t>(CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries - 1))) + m_RecSize;
    }
    size = computed;
    if (computed != m_Size) {
        m_pLog->debug("%s:%d Error: Computed size [%lu] does not match actual size [%llu]", __PRETTY_FUNCTION__, __LINE__,
                      static_cast<unsigned long>(computed), static_cast<unsigned long long>(m_Size));
        return FXErrorUtil::ErrorMM(IDX_LOC, IDX_ERR_DAMAGED);
    }
    return CKoError::Success();
}

#undef IDX_TMPL
#undef IDX_CLS
