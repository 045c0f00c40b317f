#pragma once
// The media file system of deduplicated disk stores.
//
// Only the static services that the rest of the library needs already stand here: the size
// of a volume folder as the space its files take (sparse and compressed files count with
// their allocated blocks), and the per-entry callback of that walk. The media object itself
// (chunk folders, metadata and container files, index files) grows in this class: it then
// overrides the media primitives of media_fs and gains its constructor. Until then the
// class stays abstract and nobody makes one.
#include "MediaFileSystem/varnholdFS.h"
#include "platform/util/KoError.h"

class CFSInterface;

// What the volume size walk hands to its callback: the file-system object that answers
// the status of each file, and the running total in bytes.
struct SSizeWalkContext {
    CFSInterface* pFS = nullptr;
    long long* pllSize = nullptr;
};

class SingleInstancer_FS : public media_fs {
public:
    // `*size` = the space taken by every file under `path`, down to three levels, through
    // the file-system object `fs`. On a failure `*size` holds what was counted before it and
    // the walk's error comes back with this function's location added.
    static CKoError GetSizeOfVolumeDirectory(CFSInterface* fs, const char* path, long long* size);

    // Walk callback of GetSizeOfVolumeDirectory; `context` is an SSizeWalkContext. "." and
    // ".." and folders add nothing. A file adds the smaller of its length and its allocated
    // space (512-byte blocks), or its length when it reports no blocks. A file whose status
    // cannot be read ends the walk with that error.
    static CKoError GetSizeWalkerStatic(const char* parent, const char* name, bool isFolder, void* context);

    // The space a file with this length and these allocated 512-byte blocks is counted with.
    static long long AllocatedSize(long long length, long long blocks);
};
