#include "platform/am/ArchiveManagerDS.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/am/ArMgrMsgHandler.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;
using vh::site::SiteDbError;

namespace {

// Committed chunk that the next getNewChunkId answers for appending; 0 none.
std::atomic<int64_t> g_appendNextChunkTo{0};

void copyText(char* dst, size_t size, const std::string& src) {
    std::snprintf(dst, size, "%s", src.c_str());
}

// End of what is committed of an archive file in a copy: the start of its next part.
void committedEnd(SiteDb& db, int64_t afileId, int64_t copyId, int64_t excludeChunk, int64_t& phys, int64_t& logi) {
    DbRow r;
    db.QueryOne("SELECT COALESCE(MAX(physical_offset + physical_size), 0),"
                " COALESCE(MAX(logical_offset + logical_size), 0) FROM chunk_afiles"
                " WHERE afile_id = ? AND copy_id = ? AND chunk_id <> ?",
                {afileId, copyId, excludeChunk}, r);
    phys = r.i(0);
    logi = r.i(1);
}

// Fills a chunk lookup reply for a committed chunk: the chunk, every archive file's
// part in it, and the media, drive and library facts of its volume.
bool fillChunkReply(SiteDb& db, int64_t chunkId, GetChunkRetDS_t* ret) {
    DbRow c;
    if (!db.QueryOne("SELECT id, volume_id, file_marker, hdr_version, physical_size, logical_size, copy_id,"
                     " quenfield_id, flags, afile_id FROM chunks WHERE id = ?",
                     {chunkId}, c))
        return false;
    ret->chunkId = c.i(0);
    ret->volumeId = c.i(1);
    ret->fileMarker = c.i(2);
    ret->chunkHdrVersion = c.i(3);
    ret->totalPhysicalSize = c.i(4);
    ret->totalLogicalSize = c.i(5);
    ret->errorCode = 0;
    ret->errorString.clear();
    // Of the chunk's own flags the reply carries whether it was written with CRC-32
    // checking; bit 0 of the reply is the cloud-laptop mark, which no chunk here has.
    ret->flags = static_cast<uint64_t>(c.i(8)) & kChunkReplyFlagCrc32;
    ret->chunkArchFileId = c.i(9);
    DbRow key;
    ret->hwEncKey =
        db.QueryOne("SELECT wrapped_key FROM chunk_drive_keys WHERE chunk_id = ?", {chunkId}, key) ? key.s(0) : "";
    ret->afiles.clear();
    for (const DbRow& a : db.Query("SELECT afile_id, seq_no, physical_offset, logical_offset, physical_size,"
                                   " logical_size FROM chunk_afiles WHERE chunk_id = ? ORDER BY afile_id",
                                   {chunkId})) {
        MMChunkArchFileMsg_t m;
        m.archFileId = a.i(0);
        m.chunkSeqNumber = a.i(1);
        m.physicalOffset = a.i(2);
        m.logicalOffset = a.i(3);
        m.physicalSize = a.i(4);
        m.logicalSize = a.i(5);
        m.physicalReadStartOffset = a.i(2);
        m.logicalReadStartOffset = a.i(3);
        ret->afiles.push_back(m);
    }
    ret->mediaInfo = REL100MMMediaInfoForDM();
    ret->driveInfo = MMDriveInfoForDM();
    ret->libInfo = MMLibInfoForDM();
    DbRow v;
    if (db.QueryOne("SELECT v.mount_path_id, v.id, COALESCE(mp.type, 0), v.media_type, v.block_size_kb,"
                    " COALESCE(mp.path, ''), v.library_id, COALESCE(mp.attributes, 0), COALESCE(l.alias, '')"
                    " FROM volumes v LEFT JOIN mount_paths mp ON mp.id = v.mount_path_id"
                    " LEFT JOIN libraries l ON l.id = v.library_id WHERE v.id = ?",
                    {ret->volumeId}, v)) {
        REL100MMMediaInfoForDM& mi = ret->mediaInfo;
        mi.mountPathId = static_cast<int32_t>(v.i(0));
        mi.volumeId = static_cast<int32_t>(v.i(1));
        mi.mountPathType = static_cast<int32_t>(v.i(2));
        mi.mediaType = static_cast<int32_t>(v.i(3));
        mi.blockSize = static_cast<int32_t>(v.i(4) * 1024);
        mi.mountPathAttributes = static_cast<uint32_t>(v.i(7));
        copyText(mi.mountPath, sizeof(mi.mountPath), v.s(5));
        copyText(mi.mediaInfo, sizeof(mi.mediaInfo), ",MEDIAQUENFIELDID=" + std::to_string(c.i(7)) + ",");
        ret->libInfo.libraryId = static_cast<int32_t>(v.i(6));
        copyText(ret->libInfo.libAliasName, sizeof(ret->libInfo.libAliasName), v.s(8));
        DbRow d;
        if (db.QueryOne("SELECT id, drive_pool_id, media_type, path FROM drives WHERE library_id = ?"
                        " ORDER BY id LIMIT 1",
                        {v.i(6)}, d)) {
            ret->driveInfo.driveId = static_cast<int32_t>(d.i(0));
            ret->driveInfo.drivePoolId = static_cast<int32_t>(d.i(1));
            ret->driveInfo.driveType = static_cast<int32_t>(d.i(2));
            copyText(ret->driveInfo.drivePath, sizeof(ret->driveInfo.drivePath), d.s(3));
        }
    }
    return true;
}

}  // namespace

ArchiveManagerDS::ArchiveManagerDS(int jobId) : m_jobId(jobId) {}

ArchiveManagerDS::~ArchiveManagerDS() { delete m_msgHandler; }

ArMgrMsgHandler* ArchiveManagerDS::getMsgHandler() {
    if (m_msgHandler == nullptr) m_msgHandler = new ArMgrMsgHandler();
    return m_msgHandler;
}

int ArchiveManagerDS::fail(int code, const std::string& text) {
    m_lastError = code;
    m_lastErrorText = text;
    return code;
}

int ArchiveManagerDS::GetLastError(int& errorNumber, char* text, int size) const {
    errorNumber = m_lastError;
    if (text != nullptr && size > 0) std::snprintf(text, static_cast<size_t>(size), "%s", m_lastErrorText.c_str());
    return 0;
}

// Every call: an injected fault first, then the site; a missing site or a failing
// database becomes an error number, never an exception.
#define AM_BEGIN(opName)                                                                  \
    const char* const op = opName;                                                        \
    if (int injected = vh::site::Fault(op)) return fail(injected, std::string(op) + ": injected failure"); \
    std::shared_ptr<Site> site = Site::Current();                                         \
    if (!site) return fail(vh::site::kMMErrNoSite, std::string(op) + ": no site");        \
    SiteDb& db = site->db();                                                              \
    try {
#define AM_END                                                                            \
    }                                                                                     \
    catch (const SiteDbError& e) {                                                        \
        return fail(e.full() ? vh::site::kMMErrSiteDiskFull : vh::site::kMMErrSiteFailure, \
                    std::string(op) + ": " + e.what());                                   \
    }

int ArchiveManagerDS::getAfileInfo(GetAfileInfoArgs_t* args, GetAfileInfoRet_t* ret) {
    if (args == nullptr || ret == nullptr) return fail(vh::site::kAMErrBadArgs, "getAfileInfo: no arguments");
    AM_BEGIN("am.getAfileInfo")
    vh::site::ArchiveFileRecord rec = site->ArchiveFile(args->archFileId);
    if (!rec.known) {
        // The backup job registered the archive file before the mover was asked to
        // write it; a site that was not told about it registers it on first ask.
        vh::site::ArchiveFileSpec spec;
        spec.id = args->archFileId;
        spec.archGroupId = args->archGroupId;
        spec.quenfieldId = args->quenfieldId;
        spec.jobId = args->jobId != 0 ? args->jobId : m_jobId;
        spec.name = "AF_" + std::to_string(args->archFileId);
        spec.clientName = args->hostName;
        site->AddArchiveFile(spec);
        rec.spec = spec;
    }
    const vh::site::ArchiveFileSpec& a = rec.spec;
    ret->afileName = a.name;
    ret->nasObjName = a.nasName.empty() ? "N/A" : a.nasName;
    ret->nasObjNameVersion = a.nasVersion;
    ret->appId = a.appId;
    ret->fileType = a.fileType;
    ret->backupTime = a.backupTime;
    ret->createJobId = a.jobId;
    ret->backupLevel = a.backupLevel;
    ret->afileFlags = a.flags;
    ret->clientId = a.clientId;
    ret->keyKind = a.keyKind;
    ret->encryptionType = a.encType;
    ret->needPassPhrase = 0;
    ret->dataKey = a.dataKey;
    ret->privateKey = a.privateKey;
    ret->clientName = a.clientName;
    (void)db;
    return 0;
    AM_END
}

int ArchiveManagerDS::createAfile(int64_t quenfieldId, int64_t archGroupId, int64_t archFileId, int64_t copyId) {
    AM_BEGIN("am.createAfile")
    SiteDb::Tx tx(db);
    DbRow r;
    if (!db.QueryOne("SELECT 1 FROM archive_files WHERE id = ?", {archFileId}, r))
        db.Exec("INSERT INTO archive_files (id, arch_group_id, quenfield_id, job_id, name) VALUES (?, ?, ?, ?, ?)",
                {archFileId, archGroupId, quenfieldId, m_jobId, "AF_" + std::to_string(archFileId)});
    db.Exec("INSERT OR IGNORE INTO afile_copies (afile_id, copy_id) VALUES (?, ?)", {archFileId, copyId});
    tx.Commit();
    return 0;
    AM_END
}

int ArchiveManagerDS::getNewChunkId(GetNewChunkIdArgsDS_t* args, GetNewChunkIdRetDS_t* ret) {
    if (args == nullptr || ret == nullptr) return fail(vh::site::kAMErrBadArgs, "getNewChunkId: no arguments");
    AM_BEGIN("am.getNewChunkId")
    SiteDb::Tx tx(db);
    const int64_t appendTo = g_appendNextChunkTo.exchange(0);
    if (appendTo > 0) {
        DbRow c;
        if (!db.QueryOne("SELECT physical_size, logical_size FROM chunks WHERE id = ? AND phase = 2", {appendTo}, c))
            return fail(vh::site::kAMErrNotFound, "getNewChunkId: no committed chunk " + std::to_string(appendTo));
        db.Exec("UPDATE chunks SET phase = 0 WHERE id = ?", {appendTo});
        db.Exec("INSERT OR IGNORE INTO afile_copies (afile_id, copy_id) VALUES (?, ?)",
                {args->archFileId, args->copyId});
        int64_t phys = 0, logi = 0;
        committedEnd(db, args->archFileId, args->copyId, appendTo, phys, logi);
        tx.Commit();
        *ret = GetNewChunkIdRetDS_t();
        ret->chunkId = appendTo;
        ret->volumeId = args->volumeId;
        ret->appendIndicator = 0;
        ret->physicalOffset = phys;
        ret->logicalOffset = logi;
        ret->chunkPhysicalSize = c.i(0);
        ret->chunkLogicalSize = c.i(1);
        ret->chunkUncompSize = c.i(1);
        return 0;
    }
    db.Exec("INSERT INTO chunks (copy_id, quenfield_id, volume_id, job_id, afile_id) VALUES (?, ?, ?, ?, ?)",
            {args->copyId, args->quenfieldId, args->volumeId, args->jobId, args->archFileId});
    int64_t chunkId = db.LastInsertId();
    Site::RefuseIdPastLimit("chunks", chunkId);  // the transaction, not committed, takes the row back
    db.Exec("INSERT OR IGNORE INTO afile_copies (afile_id, copy_id) VALUES (?, ?)", {args->archFileId, args->copyId});
    int64_t phys = 0, logi = 0;
    committedEnd(db, args->archFileId, args->copyId, chunkId, phys, logi);
    // The chunk's opening is on disk before its first byte reaches the volume: a power
    // cut then leaves no chunk file the site's records do not know. Later chunks of the
    // stream are opened by the commit of the one before them (closeChunk), which syncs.
    tx.CommitDurable();
    *ret = GetNewChunkIdRetDS_t();
    ret->chunkId = chunkId;
    ret->volumeId = args->volumeId;
    ret->appendIndicator = 1;  // always a new chunk
    ret->physicalOffset = phys;
    ret->logicalOffset = logi;
    return 0;
    AM_END
}

int ArchiveManagerDS::setVolumeIdForChunk(SetVolumeIdForChunkArgsDS_t* args) {
    if (args == nullptr) return fail(vh::site::kAMErrBadArgs, "setVolumeIdForChunk: no arguments");
    AM_BEGIN("am.setVolumeIdForChunk")
    DbRow c;
    if (!db.QueryOne("SELECT volume_id FROM chunks WHERE id = ?", {args->chunkId}, c))
        return fail(vh::site::kAMErrNotFound, "setVolumeIdForChunk: unknown chunk " + std::to_string(args->chunkId));
    // A chunk opened on one volume (by the commit of the chunk before it) and begun on
    // another: the new volume is on disk before the chunk's first byte, so that a power
    // cut leaves no chunk file on a volume whose records do not name it. The same volume
    // again, the usual case, changes nothing and syncs nothing.
    if (c.isNull(0) || c.i(0) != args->volumeId) {
        db.Exec("UPDATE chunks SET volume_id = ? WHERE id = ?", {args->volumeId, args->chunkId});
        db.Flush();
    }
    return 0;
    AM_END
}

int ArchiveManagerDS::getCloseChunkInfo(CloseChunkArgsDS_t* args, CloseChunkInfoRetDS_t* ret) {
    if (args == nullptr || ret == nullptr || (args->numArchFiles > 0 && args->archFiles == nullptr))
        return fail(vh::site::kAMErrBadArgs, "getCloseChunkInfo: bad arguments");
    AM_BEGIN("am.getCloseChunkInfo")
    SiteDb::Tx tx(db);
    DbRow c;
    if (!db.QueryOne("SELECT phase FROM chunks WHERE id = ?", {args->chunkId}, c))
        return fail(vh::site::kAMErrNotFound, "getCloseChunkInfo: unknown chunk " + std::to_string(args->chunkId));
    ret->afiles.clear();
    for (uint64_t k = 0; k < args->numArchFiles; ++k) {
        const CloseChunkArchFile110Msg_t& el = args->archFiles[k];
        ChunkAfileOffsetEl_t out;
        out.archFileId = el.ArchFileId;
        committedEnd(db, el.ArchFileId, args->copyId, args->chunkId, out.physicalOffset, out.logicalOffset);
        // The archive file ends in this chunk when the copy then holds all that the
        // closed source copy holds.
        DbRow src;
        if (db.QueryOne("SELECT MAX(tot_physical) FROM afile_copies WHERE afile_id = ? AND copy_id <> ? AND closed = 1",
                        {el.ArchFileId, args->copyId}, src) &&
            !src.isNull(0) && out.physicalOffset + el.physicalSize >= src.i(0))
            out.closeState = 1;
        ret->afiles.push_back(out);
    }
    db.Exec("UPDATE chunks SET phase = 1 WHERE id = ? AND phase = 0", {args->chunkId});
    tx.Commit();
    return 0;
    AM_END
}

int ArchiveManagerDS::closeChunk(CloseChunkArgsDS_t* args, CloseChunkRetDS_t* ret) {
    if (args == nullptr || ret == nullptr || (args->numArchFiles > 0 && args->archFiles == nullptr))
        return fail(vh::site::kAMErrBadArgs, "closeChunk: bad arguments");
    AM_BEGIN("am.closeChunk")
    SiteDb::Tx tx(db);
    DbRow c;
    if (!db.QueryOne("SELECT phase, job_id, afile_id FROM chunks WHERE id = ?", {args->chunkId}, c))
        return fail(vh::site::kAMErrNotFound, "closeChunk: unknown chunk " + std::to_string(args->chunkId));
    if (c.i(0) == 2) return fail(vh::site::kAMErrBadArgs, "closeChunk: chunk already committed");
    int64_t phys = 0, logi = 0;
    for (uint64_t k = 0; k < args->numArchFiles; ++k) {
        const CloseChunkArchFile110Msg_t& el = args->archFiles[k];
        db.Exec("INSERT OR REPLACE INTO chunk_afiles (chunk_id, afile_id, copy_id, seq_no, physical_offset,"
                " logical_offset, physical_size, logical_size, uncomp_size, flags, is_last, job_id)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {args->chunkId, el.ArchFileId, args->copyId, el.chunkSeqNumber, el.PhysicalOffset, el.logicalOffset,
                 el.physicalSize, el.logicalSize, el.uncompSize, el.flags, el.isLastChunk != 0, el.JobId});
        db.Exec("INSERT OR IGNORE INTO afile_copies (afile_id, copy_id) VALUES (?, ?)", {el.ArchFileId, args->copyId});
    }
    // The chunk holds every part recorded for it, those of an earlier close included when
    // it was appended to.
    DbRow sizes;
    db.QueryOne("SELECT COALESCE(SUM(physical_size), 0), COALESCE(SUM(logical_size), 0) FROM chunk_afiles"
                " WHERE chunk_id = ?",
                {args->chunkId}, sizes);
    phys = sizes.i(0);
    logi = sizes.i(1);
    db.Exec("UPDATE chunks SET quenfield_id = ?, copy_id = ?, volume_id = ?, file_marker = ?, hdr_version = ?,"
            " write_time = ?, flags = ?, drive_pool_id = ?, physical_size = ?, logical_size = ?, phase = 2"
            " WHERE id = ?",
            {args->quenfieldId, args->copyId, args->volumeId, args->fileMarker, args->chunkHdrVersion,
             args->chunkWriteTime, args->flags, args->drivePoolId, phys, logi, args->chunkId});
    // The drive key of an encrypted chunk stays with its record, as the mover gave it
    // (wrapped); a chunk appended to keeps the key it was written under.
    if (args->hwEncKey != nullptr && args->hwEncKey[0] != '\0') {
        db.Exec("INSERT OR REPLACE INTO chunk_drive_keys (chunk_id, wrapped_key, client_name) VALUES (?, ?, ?)",
                {args->chunkId, std::string(args->hwEncKey),
                 std::string(args->hwEncClientName != nullptr ? args->hwEncClientName : "")});
    }
    // A chunk map trailer written under drive encryption makes the volume one whose
    // trailers need the drive key to be read back (the append check and the restore's
    // positioning hand it to the drive).
    if ((args->flags & CLOSECHUNK_FLAG_ENCRYPTED_TRAILERS) != 0)
        db.Exec("UPDATE volumes SET hw_encrypted_trailers = 1 WHERE id = ?", {args->volumeId});
    db.Exec("INSERT INTO chunks (copy_id, quenfield_id, volume_id, job_id, afile_id) VALUES (?, ?, ?, ?, ?)",
            {args->copyId, args->quenfieldId, args->volumeId, c.i(1), c.i(2)});
    ret->nextChunkId = db.LastInsertId();
    // No next chunk id: the commit fails whole, and the job with it, saying why.
    Site::RefuseIdPastLimit("chunks", ret->nextChunkId);
    // A committed chunk is one the job may count on after a power cut. Everything it
    // names on the volume is durable by now (the step lets a test see the order).
    vh::fs::ReachPoint("am-chunk-commit");
    tx.CommitDurable();
    return 0;
    AM_END
}

int ArchiveManagerDS::closeAfile(CloseAfileArgsDS_t* args, void* /*ret*/) {
    if (args == nullptr) return fail(vh::site::kAMErrBadArgs, "closeAfile: no arguments");
    AM_BEGIN("am.closeAfile")
    db.Exec("INSERT INTO afile_copies (afile_id, copy_id, closed, last_chunk, tot_physical, tot_logical, used_indexing)"
            " VALUES (?, ?, 1, ?, ?, ?, ?) ON CONFLICT(afile_id, copy_id) DO UPDATE SET closed = 1,"
            " last_chunk = excluded.last_chunk, tot_physical = excluded.tot_physical,"
            " tot_logical = excluded.tot_logical, used_indexing = excluded.used_indexing",
            {args->archFileId, args->copyId, args->LastChunkCreated, args->totPhysicalSize, args->totLogicalSize,
             args->UsedIndexing});
    // The close is on disk before the caller hears of it, with every record before it.
    db.Flush();
    return 0;
    AM_END
}

int ArchiveManagerDS::getNextChunk(GetNextChunkArgsDS_t* args, GetChunkRetDS_t* ret) {
    if (args == nullptr || ret == nullptr || args->archFileIds == nullptr || args->numArchFiles < 1)
        return fail(vh::site::kAMErrBadArgs, "getNextChunk: bad arguments");
    AM_BEGIN("am.getNextChunk")
    const int64_t afileId = args->archFileIds[0];
    // The archive file's committed chunks in the order of its offsets.
    std::vector<DbRow> rows = db.Query(
        "SELECT a.chunk_id FROM chunk_afiles a JOIN chunks c ON c.id = a.chunk_id WHERE a.afile_id = ?"
        " AND a.copy_id = ? AND c.phase = 2 ORDER BY a.physical_offset, a.chunk_id",
        {afileId, args->copyId});
    size_t next = 0;
    if (args->curChunkId > 0) {
        next = rows.size();
        for (size_t k = 0; k < rows.size(); ++k)
            if (rows[k].i(0) == args->curChunkId) {
                next = k + 1;
                break;
            }
    }
    if (rows.empty() && args->curChunkId <= 0) {
        // No chunk at all: an archive file that a job created in the copy (and closed
        // without data, or has not committed any yet) is at its end at once; one the copy
        // has no record of is not known here.
        DbRow known;
        if (!db.QueryOne("SELECT 1 FROM afile_copies WHERE afile_id = ? AND copy_id = ?", {afileId, args->copyId},
                         known)) {
            ret->errorCode = vh::site::kAMErrNotFound;
            ret->errorString = "unknown archive file";
            return fail(vh::site::kAMErrNotFound, "getNextChunk: archive file " + std::to_string(afileId) +
                                                      " has no record in copy " + std::to_string(args->copyId));
        }
    }
    if (next >= rows.size()) {
        ret->errorCode = 0;
        m_lastError = vh::site::kAMErrNoMoreChunks;
        m_lastErrorText = "no more chunks";
        return AMDS_NO_MORE_CHUNKS;
    }
    if (!fillChunkReply(db, rows[next].i(0), ret)) return fail(vh::site::kAMErrNotFound, "getNextChunk: chunk vanished");
    return 0;
    AM_END
}

int ArchiveManagerDS::getChunk(GetChunkArgsDS_t* args, GetChunkRetDS_t* ret) {
    if (args == nullptr || ret == nullptr || args->archFileIds == nullptr || args->numArchFiles < 1)
        return fail(vh::site::kAMErrBadArgs, "getChunk: bad arguments");
    AM_BEGIN("am.getChunk")
    const int64_t afileId = args->archFileIds[0];
    const bool logical = args->logicalOffsetFlag != 0;
    const int64_t offset = logical ? args->logicalOffset : args->physicalOffset;
    const char* sql = logical
        ? "SELECT a.chunk_id FROM chunk_afiles a JOIN chunks c ON c.id = a.chunk_id WHERE a.afile_id = ?"
          " AND a.copy_id = ? AND c.phase = 2 AND a.logical_offset <= ? AND ? < a.logical_offset + a.logical_size"
          " ORDER BY a.logical_offset LIMIT 1"
        : "SELECT a.chunk_id FROM chunk_afiles a JOIN chunks c ON c.id = a.chunk_id WHERE a.afile_id = ?"
          " AND a.copy_id = ? AND c.phase = 2 AND a.physical_offset <= ? AND ? < a.physical_offset + a.physical_size"
          " ORDER BY a.physical_offset LIMIT 1";
    DbRow r;
    if (!db.QueryOne(sql, {afileId, args->copyId, offset, offset}, r)) {
        ret->errorCode = 0;
        return fail(vh::site::kAMErrNotFound, "getChunk: no chunk of archive file " + std::to_string(afileId) +
                                                  " holds offset " + std::to_string(offset));
    }
    if (!fillChunkReply(db, r.i(0), ret)) return fail(vh::site::kAMErrNotFound, "getChunk: chunk vanished");
    return 0;
    AM_END
}

int ArchiveManagerDS::getVolumeIdForChunk(int64_t chunkId, int64_t& volumeId) {
    AM_BEGIN("am.getVolumeIdForChunk")
    DbRow r;
    if (!db.QueryOne("SELECT volume_id FROM chunks WHERE id = ?", {chunkId}, r))
        return fail(vh::site::kAMErrNotFound, "getVolumeIdForChunk: unknown chunk " + std::to_string(chunkId));
    volumeId = r.i(0);
    return 0;
    AM_END
}

int ArchiveManagerDS::getAgingRule(GetAgingRuleArgsDS_t* args, GetAgingRuleRetDS_t* ret) {
    if (args == nullptr || ret == nullptr) return fail(vh::site::kAMErrBadArgs, "getAgingRule: no arguments");
    AM_BEGIN("am.getAgingRule")
    DbRow r;
    if (!db.QueryOne("SELECT retention_days, retention_cycles FROM copies WHERE id = ?", {args->copyId}, r))
        return fail(vh::site::kAMErrNotFound, "getAgingRule: unknown copy " + std::to_string(args->copyId));
    ret->retentionDays = static_cast<int32_t>(r.i(0));
    ret->extendedRetentionDays = static_cast<int32_t>(r.i(1));
    return 0;
    AM_END
}

void ArchiveManagerDS::AppendNextChunkTo(int64_t chunkId) { g_appendNextChunkTo.store(chunkId); }

std::string ArchiveManagerDS::getNetworkPassword() {
    if (vh::site::Fault("am.getNetworkPassword") != 0) return std::string();
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return std::string();
    try {
        std::string pw;
        if (site->GetMeta("network_password", pw)) return pw;
    } catch (const SiteDbError&) {
    }
    return std::string();
}
