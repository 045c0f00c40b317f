/*
 * Adapts the common tape drive class to single drive families. Each constructor runs the base
 * constructor first and then overwrites the timeouts for moving the tape, and for some families
 * the mark type and size, so later operations of the base class pick up the family's values. The
 * DDS class also replaces unload, leaving the command out for listed models. The WORM classes
 * answer isMediaWorm by passing it to the implementation's test for their cartridge type, and one
 * of them can also convert a cartridge.
 */
#include "TLScsiTape/TLScsiTapeDriveModels.h"

#include "platform/base/TlException.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"

// These names must match the parameters that TL_TAPE_MODEL_CTOR_ARGS declares, because each
// constructor expands both macros together.
#define TL_TAPE_MODEL_CTOR_PASS devicePath, implementationType, ndmpHost, ndmpArg2, ndmpArg3, jobId

namespace {
// The timeouts the older drive families need for moving the tape and unloading it.
void SetMoveTimeOuts(TLScsiTapeDrive& drive, unsigned long seconds, bool withLoad) {
    drive.setRewindTimeOut(seconds);
    // Without withLoad the load timeout keeps the value the base constructor gave it; the families
    // set to 300 rely on that.
    if (withLoad) drive.setLoadTimeOut(seconds);
    drive.setUnloadTimeOut(seconds);
    drive.setSeekTimeOut(seconds);
}
}  // namespace

TLScsiTapeMammoth::TLScsiTapeMammoth(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {
    m_markType = 3;
    m_markSize = 1024;
    SetMoveTimeOuts(*this, 600, true);
}

TLScsiTapeMammoth2::TLScsiTapeMammoth2(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {
    m_markType = 3;
    // The only difference from TLScsiTapeMammoth: 33 * 1024 bytes in place of 1024.
    m_markSize = 33792;
    SetMoveTimeOuts(*this, 600, true);
}

TLScsiTapeExabyte::TLScsiTapeExabyte(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {
    m_markType = 0;
    // 3 * 1024 * 1024.
    m_markSize = 3145728;
    SetMoveTimeOuts(*this, 600, true);
}

// Sets no mark type or size, so the base class's values stay in force, as for the other families
// set to 300.
TLScsiTapeDLT::TLScsiTapeDLT(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {
    SetMoveTimeOuts(*this, 300, false);
}

TLScsiTapeDTF::TLScsiTapeDTF(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {
    SetMoveTimeOuts(*this, 300, false);
}

TLScsiTape3570::TLScsiTape3570(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {
    SetMoveTimeOuts(*this, 300, false);
}

// ---------------------------------------------------------------- DDS

const TLScsiTapeSkipUnload skip_unload_set[] = {
    {"SONY", "TSL-11000"},
    {"SONY", "TSL-9000"},
    {"HP", "C5713A"},
    {"HP", "C5683A"},
    {"HP", "C1557A"},
    {"HP", "C1553A"},
    {"HP", "C1537A"},
    {"HP", "C1533A"},
    {"ARCHIVE", "Python 06241-XXX"},
    {"HP", "DAT72X6"},
    {"MATSHITA", "DAT    241T7-XXX"},
    {"SEAGATE", "DAT    DAT72-400"},
    {nullptr, nullptr},
};

TLScsiTapeDDS::TLScsiTapeDDS(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {
    SetMoveTimeOuts(*this, 300, false);
}

// A drive found in skip_unload_set gets no unload command, and the call still returns success. A
// drive that cannot be identified is not skipped, so the command is sent to it.
int TLScsiTapeDDS::unload() {
    static const char* const kAccess = "TLScsiTapeDDS::unload(): can't access the device.";
    LogEventMessage(3, "call TLScsiTapeDDS::unload().");
    m_lastError = 0;
    try {
        if (!isValid()) {
            SetErrorCode(kErrNoDevice, kAccess);
            LogEventMessage(1, m_lastErrorText);
        } else {
            std::string vendor, model;
            try {
                // Only a TlTapePT can name its vendor and model. For another kind of handle, or
                // none, the cast gives null and both strings stay empty.
                if (auto* pt = dynamic_cast<TlTapePT*>(m_pTapeImpl->GetUxTape())) {
                    model = pt->getModel();
                    vendor = pt->getVendor();
                }
            } catch (const TlScsiException&) {
                SetErrorCode(kErrNoDevice, kAccess);
                LogEventMessage(1, m_lastErrorText);
            }
            bool skip = false;
            if (!vendor.empty() && !model.empty()) {
                // The row of null pointers ends the table and must stay last. Vendor and model
                // must both match exactly, inner blanks and case included: "HP" with "C1537A" is
                // skipped, "HP" with "c1537a" is not.
                for (const TLScsiTapeSkipUnload* row = skip_unload_set; row->vendor && row->model; ++row) {
                    if (vendor == row->vendor && model == row->model) {
                        skip = true;
                        break;
                    }
                }
            }
            if (!skip && !m_pTapeImpl->DoUnload(unloadTimeOut())) CopyImplError();
        }
    } catch (...) {
        SetErrorCode(kErrCaughtException, "TLScsiTapeSTKDDS::unload() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
    }
    // Dropped on each path, after a skipped or failed unload too: what was known about file marks
    // may no longer fit the tape.
    m_bFileMarkKnown = false;
    return ConvertToTLScsiTapeDriveError();
}

// ---------------------------------------------------------------- WORM tests
// The call lines of the WORM operations end without a full stop.

#define TL_WORM_TEST(cls, implTest)                                                                 \
    cls::cls(TL_TAPE_MODEL_CTOR_ARGS) : TLScsiTapeDrive(TL_TAPE_MODEL_CTOR_PASS) {                  \
        SetMoveTimeOuts(*this, 300, false);                                                         \
    }                                                                                               \
    bool cls::isMediaWorm(int& status) {                                                            \
        LogEventMessage(3, "call TLScsiTapeDrive::isMediaWorm()");                                  \
        bool answer = false;                                                                        \
        Wrapped("isMediaWorm", false, true, [&] { return answer = m_pTapeImpl->implTest(status); }); \
        return answer;                                                                              \
    }

// Each line expands to a constructor with the 300 timeouts and an isMediaWorm() that calls the
// named test. The answer is captured by reference and starts as false, so false can also mean that
// the test did not get to give an answer.
TL_WORM_TEST(TLScsiTapeAIT2, isAITWormCartridge)
TL_WORM_TEST(TLScsiTapeSTK9840, isSTKVolSafeWormCartridge)
TL_WORM_TEST(TLScsiTapeUltrium, isLTOWormCartridge)
TL_WORM_TEST(TLScsiTapeIBM3590, is3592WormCartridge)
TL_WORM_TEST(TLScsiTapeSDLT, isDLTWormCartridge)
#undef TL_WORM_TEST

bool TLScsiTapeSDLT::convertToWormCartridge() {
    LogEventMessage(3, "call TLScsiTapeDrive::convertToWormCartridge()");
    // The lambda's assignment both keeps the result for the caller and hands it to Wrapped as the
    // success of the call. If the conversion throws before returning, the answer stays false.
    bool answer = false;
    Wrapped("convertToWormCartridge", false, true,
            [&] { return answer = m_pTapeImpl->convertToWormCartridge(m_mediaType); });
    return answer;
}
