#pragma once
// The tape media object of a drive given with NDMP information: the tape media of
// nttape.h with the NDMP policy. With a host name the drive factory builds no drive
// object; every operation that needs the drive then fails with 40012.
#include "MediaFileSystem/nttape.h"

class ndmp_fs_tape : public TapeMediaFs {
public:
    static const TapeFsPolicy kPolicy;
    ndmp_fs_tape(_JobContext* jobContext, int mediaType, const char* devicePath, const char* ndmpHost,
                 const char* ndmpText2, const char* ndmpText3);
};
