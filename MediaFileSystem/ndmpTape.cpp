#include "MediaFileSystem/ndmpTape.h"

// What the NDMP object does otherwise than the directly attached drive: one reservation
// try, no write retries, no drive encryption or trailer keys, no chunk search, no CRC
// cleaning option or position checking, WORM detection always on, soft errors only for
// CRC and hardware errors, logical end of tape left to the mover, and the append mark
// confirmed to be the last one on the tape.
const TapeFsPolicy ndmp_fs_tape::kPolicy = {
    "ndmp_fs_tape",
    /*ndmp=*/true,
    /*persistentReserveTries=*/1,
    /*writeRetry=*/false,
    /*driveEncryption=*/false,
    /*locateChunk=*/false,
    /*crcCleaningOption=*/false,
    /*wormDetectionOption=*/false,
    /*fullAccounting=*/false,
    /*markFullAtLogicalEnd=*/false,
    /*endOfDataCheck=*/true,
    /*appendProof=*/false,
};

ndmp_fs_tape::ndmp_fs_tape(_JobContext* jobContext, int mediaType, const char* devicePath, const char* ndmpHost,
                           const char* ndmpText2, const char* ndmpText3)
    : TapeMediaFs(jobContext, mediaType, devicePath, kPolicy, ndmpHost, ndmpText2, ndmpText3) {}
