/*
 * Prepares signed object streams and a scratch site, then runs them through the deduplicating or
 * the plain disk mover, or through bare system calls as a baseline. BuildDedupStream makes the
 * buffers up front; MakeDedupSite creates the site with one library of each kind; DedupBackup and
 * DedupRestore pick the mover and the media group by the same dedup flag. The archive file id that
 * DedupBackup returns is what DedupRestore needs, with the same flag. The site is process-wide
 * state, so only one can be open at a time, and failures end the program through Die.
 */
#include "bench/DedupBenchStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/evp.h>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "bench/BenchHost.h"
#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/SiteFolder.h"

namespace vhbench {

namespace {

constexpr size_t kTagData = 65536 - PIPE_LINE_TAG_HEADER_SIZE;  // 64 KiB tags, header included
constexpr uint32_t kDedupable = 0x1;
constexpr const char* kClient = "benchclient";

// Object `seed`'s bytes: a fast pattern, distinct for every seed.
void FillObject(uint64_t seed, size_t bytes, std::vector<char>& out) {
    out.resize(bytes);
    // The multiplier is odd, so different seeds give different starting states. The + 1 keeps seed
    // 0 away from state 0, which the shifts below could never leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < out.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Writes 8 bytes at a time, so the object size must be a multiple of 8 or the last copy
        // would run past the end.
        std::memcpy(out.data() + i, &x, 8);
    }
}

void PutHeader(std::vector<char>& buf, size_t at, uint32_t type, uint32_t size, uint32_t flags, uint32_t afId,
               uint64_t seq, size_t next) {
    // Fields are filled in host order and converted as a whole just before the copy. A next of 0
    // marks the last tag of a buffer.
    _PIPE_LINE_TAG_HEADER h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    h.buf_type = type;
    h.buf_size = size;
    h.flags = flags;
    h.afile_id = afId;
    h.seq_no = seq;
    h.next_offset = static_cast<uint32_t>(next);
    _PIPE_LINE_TAG_HEADER net;
    convertFromntohTagHeader(&net, &h);
    std::memcpy(buf.data() + at, &net, sizeof net);
}

// The pipeline buffer of one object, signed with SHA-256 (padded to the field).
std::shared_ptr<std::vector<char>> BuildObject(uint64_t seed, uint32_t afId, size_t objectBytes) {
    std::vector<char> data;
    FillObject(seed, objectBytes, data);
    // Rounded up: 16 tags of 64 KiB fall short of 1 MiB by the size of their 16 headers, so a
    // shorter 17th tag holds the rest.
    const size_t tags = (data.size() + kTagData - 1) / kTagData;
    // Exactly the data, one header per data tag, one more for the signature tag, and the signature
    // itself. DedupBackup finds the signature tag by counting back from the end, so no slack may
    // be added here.
    auto buf = std::make_shared<std::vector<char>>(data.size() + (tags + 1) * PIPE_LINE_TAG_HEADER_SIZE +
                                                   sizeof(SPlSignatureBuffer));
    size_t at = 0;
    for (size_t pos = 0; pos < data.size(); pos += kTagData) {
        const size_t n = std::min(kTagData, data.size() - pos);
        // The offset points just past this tag's data, where the next header starts; for the last
        // data tag that is the signature tag. Data tags carry archive file id 0, and only the
        // signature tag gets a real one.
        PutHeader(*buf, at, PL_DATA, static_cast<uint32_t>(n), kDedupable, 0, 0, at + PIPE_LINE_TAG_HEADER_SIZE + n);
        std::memcpy(buf->data() + at + PIPE_LINE_TAG_HEADER_SIZE, data.data() + pos, n);
        at += PIPE_LINE_TAG_HEADER_SIZE + n;
    }
    SPlSignatureBuffer sig;
    sig.TagHdrCount = static_cast<uint32_t>(tags);
    sig.DataSize = data.size();
    unsigned int len = 0;
    // The digest covers the object's bytes without the tag headers, so equal seeds and sizes give
    // equal signatures whatever the archive file.
    EVP_Digest(data.data(), data.size(), sig.Signature, &len, EVP_sha256(), nullptr);
    // Converted after the fields are set and before the copy, as the buffer holds the network
    // form.
    ConvertByteOrder(&sig);
    PutHeader(*buf, at, PL_FS_SIGNATURE, sizeof sig, 0, afId, 0, 0);
    std::memcpy(buf->data() + at + PIPE_LINE_TAG_HEADER_SIZE, &sig, sizeof sig);
    return buf;
}

}  // namespace

DedupStream BuildDedupStream(const std::vector<uint64_t>& seeds, uint32_t afId, size_t objectBytes) {
    DedupStream s;
    s.seeds = seeds;
    s.objectBytes = objectBytes;
    s.buffers.resize(seeds.size());
    // hardware_concurrency may return 0 when the count is unknown; one thread is the minimum.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Threads take seeds in strides: with 4 threads and 10 seeds, thread 1 builds objects
            // 1, 5 and 9. The vector already has its full size and no slot is shared, so no lock
            // is needed.
            for (size_t i = t; i < seeds.size(); i += threads) s.buffers[i] = BuildObject(seeds[i], afId, objectBytes);
        });
    }
    // The sums below read every buffer, and the threads hold references to locals, so all must be
    // joined first.
    for (auto& t : pool) t.join();
    for (const auto& b : s.buffers) s.streamBytes += b->size();
    s.dataBytes = seeds.size() * objectBytes;
    return s;
}

// Regenerates the object from its seed and hashes it as BuildObject does. The result is always 64
// bytes: the 32 of the SHA-256 digest followed by 32 zeros, so it must be handled as binary, not
// as a C string.
std::string DedupObjectSignature(uint64_t seed, size_t objectBytes) {
    std::vector<char> data;
    FillObject(seed, objectBytes, data);
    unsigned char sig[64] = {};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), sig, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

// ---- the site

void CloseDedupSite(DedupSite& s) {
    // Releases this object's own handle before the current site is closed.
    s.site.reset();
    vh::site::Site::CloseCurrent();
}

DedupSite MakeDedupSite(const std::string& dir, int64_t latencyMs) {
    DedupSite s;
    s.folder = dir + "/site";
    // The new site reuses the folder of the previous one, so whatever is open there is closed
    // before the tree is deleted.
    vh::site::Site::CloseCurrent();
    vhbench::RemoveTree(s.folder);
    // Creates a single level only, so dir itself must already exist.
    if (::mkdir(s.folder.c_str(), 0755) != 0) Die("cannot create %s: %s", s.folder.c_str(), std::strerror(errno));
    if (!vh::base::CreateSiteRegistry(s.folder)) Die("cannot write the settings of %s", s.folder.c_str());
    // The folder has to be set, both here and in the environment, before Site::Current() is asked
    // for the site.
    vh::SetCurrentSiteFolder(s.folder);
    ::setenv("VARNHOLD_SITE", s.folder.c_str(), 1);
    s.site = vh::site::Site::Current();
    if (!s.site) Die("cannot open the site in %s", s.folder.c_str());
    vh::site::DedupDiskLibrarySpec spec;
    spec.disk.name = "BenchDedupLib";
    spec.disk.mountPaths = {s.folder + "/dmp1"};
    spec.disk.blockSizeKB = static_cast<int>(kDedupBlockSize / 1024);
    spec.dedupBlockSize = kDedupObjectBytes;
    spec.engineId = kDedupEngineId;
    spec.digest = "SHA256";  // as BuildObject signs
    s.dedup = vh::site::AddDedupDiskLibrary(*s.site, spec);
    vh::site::DedupLatency lat;
    lat.fixedMs = latencyMs;
    // The latency is tied to the engine id, which must be the one given to the library above.
    vh::site::SetDedupLatency(*s.site, kDedupEngineId, lat);
    vh::site::DiskLibrarySpec plain;
    plain.name = "BenchDiskLib";
    plain.mountPaths = {s.folder + "/mp1"};
    plain.blockSizeKB = static_cast<int>(kDedupBlockSize / 1024);
    s.disk = s.site->AddDiskLibrary(plain);
    s.diskGroup = s.site->AddMediaGroup(s.disk.libraryId, "BenchMG");
    vh::site::JobSpec job;
    job.jobId = kDedupJobId;
    job.opType = 1;
    job.client = kClient;
    // The movers are started with this job id by DedupInitParams, and the archive files are
    // recorded under it.
    s.site->AddJob(job);
    return s;
}

DMInitParams DedupInitParams(const vh::site::MediaGroup& g, bool write, bool dedup) {
    DMInitParams p;
    p.mediaGroupId = g.mediaGroupId;
    p.copyId = g.copyId;
    // This id and the archive group id below are repeated in DedupRestore's open parameters; keep
    // them in step.
    p.quenfieldId = 2;
    p.archiveGroupId = 1;
    p.streamId = 7;
    p.jobId = kDedupJobId;
    p.writeMode = write;
    p.dedupDeviceParam = dedup ? 1 : 0;
    std::strncpy(p.varnholdClientName, kClient, sizeof(p.varnholdClientName) - 1);
    return p;
}

namespace {

// The caller owns the mover. The flag must agree with the media group and with dedupDeviceParam in
// the init parameters, which is why both callers derive all three from one value.
DataMoverBase* NewMover(bool dedup) {
    return dedup ? static_cast<DataMoverBase*>(new DataMoverSingleInstancer(true, false)) : new DataMoverBase;
}

}  // namespace

int64_t DedupBackup(DedupSite& s, const DedupStream& stream, bool dedup) {
    const vh::site::MediaGroup& g = dedup ? s.dedup.group : s.diskGroup;
    // Each backup takes a fresh id, so several backups can sit side by side in one site and be
    // restored separately. The file is recorded at the site before the mover creates it.
    const int64_t af = s.nextAf++;
    vh::site::ArchiveFileSpec spec;
    spec.id = af;
    spec.jobId = kDedupJobId;
    spec.clientName = kClient;
    s.site->AddArchiveFile(spec);
    std::unique_ptr<DataMoverBase> mover(NewMover(dedup));
    const DMInitParams p = DedupInitParams(g, true, dedup);
    if (mover->Init(p, nullptr) != 0) Die("backup Init: %s", mover->getErrorString());
    DMArchiveFileInit init;
    init.archFileId = static_cast<int32_t>(af);
    std::strncpy(init.clientName, kClient, sizeof(init.clientName) - 1);
    if (mover->Create(p, init, nullptr) != 0) Die("Create: %s", mover->getErrorString());
    // The archive file's id goes into the signature tags, which carry it.
    std::vector<char> buf;
    for (const auto& b : stream.buffers) {
        // The stream is const and serves many runs, so the id is patched into a copy. Reusing buf
        // avoids a new allocation for later objects of the same size.
        buf.assign(b->begin(), b->end());
        // The signature tag is the last thing BuildObject puts in a buffer: its header starts one
        // signature plus one header before the end.
        const size_t sigAt = buf.size() - sizeof(SPlSignatureBuffer) - PIPE_LINE_TAG_HEADER_SIZE;
        // The header is already in network order, so the id must be converted before it is patched
        // in.
        const uint32_t netAf = htonl(static_cast<uint32_t>(af));
        std::memcpy(buf.data() + sigAt + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), &netAf, 4);
        bool chunkClosed = false;
        unsigned long long written = 0;
        int flags = 0;
        if (mover->WritePipeLineBuffer(0, static_cast<int>(af), buf.data(), static_cast<int>(buf.size()), chunkClosed,
                                       written, flags, nullptr) != 0)
            Die("WritePipeLineBuffer: %s (error %d)", mover->getErrorString(), mover->getErrorCode());
    }
    if (mover->Close(static_cast<int>(af), nullptr) != 0) Die("Close: %s", mover->getErrorString());
    if (mover->Destroy(nullptr) != 0) Die("backup Destroy: %s", mover->getErrorString());
    return af;
}

uint64_t DedupRestore(DedupSite& s, int64_t af, bool dedup,
                      const std::function<void(DataMoverSingleInstancer&)>& beforeInit) {
    const vh::site::MediaGroup& g = dedup ? s.dedup.group : s.diskGroup;
    std::unique_ptr<DataMoverBase> mover(NewMover(dedup));
    // The cast is valid because NewMover returns a DataMoverSingleInstancer whenever dedup is
    // true; for the plain mover the callback is ignored.
    if (dedup && beforeInit) beforeInit(static_cast<DataMoverSingleInstancer&>(*mover));
    if (mover->Init(DedupInitParams(g, false, dedup), nullptr) != 0) Die("restore Init: %s", mover->getErrorString());
    DMOpenArchiveParams open;
    open.archFileId = static_cast<int32_t>(af);
    open.archiveGroupId = 1;
    open.copyId = g.copyId;
    open.quenfieldId = 2;
    if (mover->Open(open) != 0) Die("Open: %s", mover->getErrorString());
    std::vector<char> buf(PIPE_LINE_TAG_MAX_SIZE + 1024);
    uint64_t data = 0;
    for (;;) {
        DMReadParams hp;
        hp.readTagHeader = true;
        hp.physicalBytesToBeRead = PIPE_LINE_TAG_HEADER_SIZE;
        if (mover->Read(buf.data(), hp, false) != 0) Die("Read of a header: %s", mover->getErrorString());
        // A header read that succeeds with no bytes marks the end of the archive file.
        if (hp.physicalBytesRead == 0) break;
        _PIPE_LINE_TAG_HEADER net, h;
        std::memcpy(&net, buf.data(), sizeof net);
        if (convertFromntohTagHeader(&h, &net) != 0) Die("a tag came back without its mark");
        const uint32_t size = TagDataSize(h);
        // A tag without data has nothing to fetch, so the next read is for a header again.
        if (size == 0) continue;
        DMReadParams dp;
        dp.readTagHeader = false;
        // The physical size comes from TagDataSize and the logical size from the header's
        // buf_size; the read below must return exactly the physical size, so a short one is fatal
        // too.
        dp.physicalBytesToBeRead = static_cast<int32_t>(size);
        dp.logicalBytesToBeRead = static_cast<int32_t>(h.buf_size);
        if (mover->Read(buf.data() + PIPE_LINE_TAG_HEADER_SIZE, dp, false) != 0 ||
            dp.physicalBytesRead != static_cast<int32_t>(size))
            Die("Read of data: %s", mover->getErrorString());
        // Signature tags are read but not counted, so the total can be compared with the stream's
        // dataBytes, not with its streamBytes.
        if (h.buf_type == PL_DATA) data += size;
    }
    if (mover->Destroy(nullptr) != 0) Die("restore Destroy: %s", mover->getErrorString());
    return data;
}

// ---- the plain baselines

uint64_t PlainStreamWrite(const std::string& path, const DedupStream& stream) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot create %s: %s", path.c_str(), std::strerror(errno));
    uint64_t total = 0;
    for (const auto& b : stream.buffers) {
        size_t done = 0;
        // write may accept only part of a buffer; the loop continues from the first unwritten
        // byte.
        while (done < b->size()) {
            const ssize_t n = ::write(fd, b->data() + done, b->size() - done);
            if (n <= 0) Die("write %s: %s", path.c_str(), std::strerror(errno));
            done += static_cast<size_t>(n);
        }
        total += b->size();
    }
    // Without the sync the baseline would time a copy into the page cache rather than a write to
    // the disk.
    if (::fsync(fd) != 0) Die("fsync %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    return total;
}

uint64_t PlainFileRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("cannot open %s: %s", path.c_str(), std::strerror(errno));
    std::vector<char> buf(kDedupObjectBytes);
    uint64_t total = 0;
    for (;;) {
        // Short reads need no special care, since only the total counts and 0 means end of file.
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) Die("read %s: %s", path.c_str(), std::strerror(errno));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return total;
}

}  // namespace vhbench
