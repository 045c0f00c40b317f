#pragma once
// The tape drive front end. The media file systems reach a drive through it; it owns
// one tape implementation object (TLBaseTapeImpl) per open drive and forwards drive
// operations to it after checking that it is usable.
#include "TLScsiTape/TLBaseTapeImpl.h"

class TLScsiTapeDrive {
public:
    // Process-wide tape option word, read without a lock.
    enum : unsigned long long {
        kFlagTapeAlertsOff = 0x100,   // TapeAlert reading off
        kFlagSyncFileMarks = 0x1000,  // synchronous file marks allowed
        kFlagSkipUnloads = 0x10000,
    };
    static unsigned long long m_giFlag;

    // Operations of Clear_PR, numbered as the PERSISTENT RESERVE OUT service actions.
    enum _PR_CLS_OP : unsigned char { PR_CLS_RELEASE = 2, PR_CLS_CLEAR = 3, PR_CLS_PREEMPT = 4 };

    // The test before every forwarded call: an implementation object exists and is valid.
    bool isValid() { return m_pTapeImpl != nullptr && m_pTapeImpl->IsValid(); }

protected:
    TLBaseTapeImpl* m_pTapeImpl = nullptr;
};
