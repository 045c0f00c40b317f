// SingleInstancer_FS: the chunk lock of compactions (SCmpctChnkLockCtx.h).
#include "MediaFileSystem/SingleInstancerFS.h"

#include "platform/base/EvDebug.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/KoFile.h"

SCmpctChnkLockCtx::SCmpctChnkLockCtx(CFSInitParams params, const std::string& chunkFolder, EvDebug* log)
    : m_sChunkFolder(chunkFolder), m_pLog(log), m_FSInitParams(std::move(params)) {}

SCmpctChnkLockCtx::~SCmpctChnkLockCtx() { Unlock(); }

std::string SCmpctChnkLockCtx::GetLockFilePath(bool useSfileIdx) const {
    return CKoPath::Append(m_sChunkFolder, useSfileIdx ? GetSfileIdxFileName() : std::string(GetLockFileName()));
}

int SCmpctChnkLockCtx::Unlock() { return 0; }

CKoError SingleInstancer_FS::LockChunkForCompaction(SCmpctChnkLockCtx*, EvDebug*, bool) {
    return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SIFS_ERR_NOT_AVAILABLE, "LockChunkForCompaction: not available");
}
