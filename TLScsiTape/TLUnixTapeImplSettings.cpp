// Drive settings, identity and resets: each passes one request to the drive and reports
// the library's failure through the map. Nothing here waits, retries or applies a
// setting again after a reset: what a reset does to the drive is the drive's business.
#include "TLScsiTape/TLUnixTapeImpl.h"

#include <cstdint>

#include "platform/scsi/TlTape.h"

// The per-drive lock is named by this text, so construction needs it from the start.
// It is taken exactly as the drive gives it: every process that opens the drive must
// name the lock alike.
bool TLUnixTapeImpl::GetDeviceSerialNumber(std::string& serialNumber) {
    return RunOperation("GetDeviceSerialNumber", false, [&] { serialNumber = m_pTape->getSerialNumber(); });
}

bool TLUnixTapeImpl::SetCompression(bool compress) {
    return RunOperation("SetCompression", false, [&] { m_pTape->setCompression(compress); });
}

bool TLUnixTapeImpl::SetBlockSize(unsigned long blockSize) {
    return RunOperation("SetBlockSize", false, [&] {
        // The library takes a 32-bit size; the base keeps the whole value, and only
        // once the drive has taken it.
        m_pTape->setBlockSize(static_cast<int>(static_cast<uint32_t>(blockSize)));
        TLBaseTapeImpl::SetBlockSize(blockSize);
    });
}

bool TLUnixTapeImpl::ResetDrive() {
    return RunOperation("ResetDrive", true, [&] { m_pTape->ResetDrive(); });
}

// Nothing calls this: a bus reset hits every other device on the bus as well.
bool TLUnixTapeImpl::ResetBus() {
    return RunOperation("ResetBus", true, [&] { m_pTape->ResetBus(); });
}
