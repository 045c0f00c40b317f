#pragma once
// The drive models of the tape drive front end. They differ from the plain front end
// only in their file-mark type and size, their timeouts and a few operations: the
// cartridge WORM test of the drive family, the DLT WORM conversion and the DDS unload,
// which leaves alone the drives that must not be unloaded by command.
#include <string>

#include "TLScsiTape/TLScsiTapeDrive.h"

// The constructor arguments every model shares with the front end.
#define TL_TAPE_MODEL_CTOR_ARGS                                                                         \
    const std::string &devicePath, int implementationType, const std::string &ndmpHost,                 \
        const std::string &ndmpArg2, const std::string &ndmpArg3, const long long &jobId

class TLScsiTapeMammoth : public TLScsiTapeDrive {
public:
    TLScsiTapeMammoth(TL_TAPE_MODEL_CTOR_ARGS);
};

class TLScsiTapeMammoth2 : public TLScsiTapeDrive {
public:
    TLScsiTapeMammoth2(TL_TAPE_MODEL_CTOR_ARGS);
};

class TLScsiTapeExabyte : public TLScsiTapeDrive {
public:
    TLScsiTapeExabyte(TL_TAPE_MODEL_CTOR_ARGS);
};

class TLScsiTapeDLT : public TLScsiTapeDrive {
public:
    TLScsiTapeDLT(TL_TAPE_MODEL_CTOR_ARGS);
};

// Drives that must not be unloaded by command: (vendor, model) as the drive reports
// them, compared exactly; ended by a row of null strings.
struct TLScsiTapeSkipUnload {
    const char* vendor;
    const char* model;
};
extern const TLScsiTapeSkipUnload skip_unload_set[];

class TLScsiTapeDDS : public TLScsiTapeDrive {
public:
    TLScsiTapeDDS(TL_TAPE_MODEL_CTOR_ARGS);
    // No unload for the drives of skip_unload_set; the option word's skip bit is not
    // looked at here.
    int unload() override;
};

class TLScsiTapeAIT2 : public TLScsiTapeDrive {
public:
    TLScsiTapeAIT2(TL_TAPE_MODEL_CTOR_ARGS);
    bool isMediaWorm(int& status) override;
};

class TLScsiTapeSTK9840 : public TLScsiTapeDrive {
public:
    TLScsiTapeSTK9840(TL_TAPE_MODEL_CTOR_ARGS);
    bool isMediaWorm(int& status) override;
};

class TLScsiTapeUltrium : public TLScsiTapeDrive {
public:
    TLScsiTapeUltrium(TL_TAPE_MODEL_CTOR_ARGS);
    bool isMediaWorm(int& status) override;
};

class TLScsiTapeIBM3590 : public TLScsiTapeDrive {
public:
    TLScsiTapeIBM3590(TL_TAPE_MODEL_CTOR_ARGS);
    bool isMediaWorm(int& status) override;
};

class TLScsiTapeDTF : public TLScsiTapeDrive {
public:
    TLScsiTapeDTF(TL_TAPE_MODEL_CTOR_ARGS);
};

class TLScsiTapeSDLT : public TLScsiTapeDrive {
public:
    TLScsiTapeSDLT(TL_TAPE_MODEL_CTOR_ARGS);
    bool isMediaWorm(int& status) override;
    bool convertToWormCartridge() override;
};

class TLScsiTape3570 : public TLScsiTapeDrive {
public:
    TLScsiTape3570(TL_TAPE_MODEL_CTOR_ARGS);
};
