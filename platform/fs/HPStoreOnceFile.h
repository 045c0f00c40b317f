#pragma once
// File object of the backup appliance: a file object with an open of its own that is
// told whether the file is opened for writing. The stand-in reaches the appliance as a
// local path; mount paths below a configured prefix (SetAppliancePathPrefix) get this
// class from CFileInterface::GetFileInterfaceInstance.
#include "platform/fs/FSInterface.h"

#include <string>

class CHPStoreOnceFile : public CFileInterface {
public:
    explicit CHPStoreOnceFile(const CFSInitParams& params) : CFileInterface(params) {}

    // The appliance's open: as CFileInterface::Open, `readWrite` true for a writer.
    CKoError Open(const char* path, int flags, int mode, int option, bool readWrite);
    using CFileInterface::Open;

    // True between an Open with `readWrite` and the close.
    bool IsOpenForWrite() const { return m_bReadWrite; }
    CKoError Close() override;

    // Configuration of the stand-in: mount paths (CFSInitParams::host.sPath) that begin
    // with `prefix` lie on the appliance; an empty prefix (the default) means none do.
    static void SetAppliancePathPrefix(const std::string& prefix);
    static bool IsAppliancePath(const std::string& mountPath);

private:
    bool m_bReadWrite = false;
};
