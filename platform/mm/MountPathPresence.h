#pragma once
// Whether a disk mount path is there as the site left it: the media manager's look at a
// mount path before a job writes to it, and again at one it marked offline.
#include <string>

namespace vh {
namespace site {
class Site;
}
namespace mm {

// Mount paths the disk media marked offline because their folder could not be reached
// (an unmounted disk, a folder renamed away; they mark the volume they could not reach
// full for it too) are looked at again: one whose folder and every volume
// folder of it are back is set online, and its volumes that were marked full only for
// being out of reach get their room back. Called as each job reaches the media manager,
// so that a mount path missing for one job is not lost to every later one.
void LookAgainAtOfflineMountPaths(vh::site::Site& site);

// "" when the disk volume `volumeId` on `mountPath` (a local folder: mount-path type 0;
// other kinds are not looked at here) may be written: its volume folder,
// which the site made with the library, is there, and the mount path's folder (held
// without following a link, Site::OpenMountPathFolder) is no other site's and holds no
// volume folder of another site. Otherwise why not, naming the mount path. A volume folder is
// never made anew: a folder missing from its mount path means the mount path is not the
// disk the site wrote to (a disk not mounted, leaving the folder beneath it), and a new
// volume folder there would hide the site's backups from it, or sit on another site's
// disk. A volume folder that is older than the site's records is refused as well
// (VolumeAgeRefusal).
std::string VolumeFolderRefusal(vh::site::Site& site, const std::string& mountPath, int mountPathType, int volumeId);

// "" when the disk or deduplicated volume `volumeId` on `mountPath` (a local folder;
// others are not looked at here) is not older than the site's records: its volume folder
// holds, whole, the last chunk the records hold committed on it for a job the host holds
// finished (vh::site::AskHostAboutJob), found past any number of chunks of jobs that did
// not finish; or the records hold none. Whole is the chunk map trailer, and the chunk at
// the length committed: a chunk file "CHUNK_<id>" of its header and data in whole blocks
// of the volume; in a chunk folder "CHUNK_<id>" the metadata file at the length the
// deduplication store recorded. Otherwise why not, naming the volume folder, the chunk
// and what to do. An older copy of the disk put in its place (a restored image, the
// wrong disk of two, a copy taken while a chunk was written) lacks what was written
// after it was taken: a backup written onto it would be lost once the right disk is
// back, so it takes no writes (VolumeFolderRefusal says so for a mount for writing)
// while what it holds is read as before. It runs at every mount: a query of the records
// per job passed by, and a stat of one chunk and one trailer, never a listing. A volume
// folder that is missing, or cannot be looked into, is left to the other looks.
std::string VolumeAgeRefusal(vh::site::Site& site, const std::string& mountPath, int mountPathType, int volumeId);

// "" when the volume folder of `volumeId` on `mountPath` (as above) holds an entry named
// for the last chunk the records hold committed on the volume, of any job, and, on the
// deduplicated library, the folder of the last chunk opened after it in which the store
// placed objects; or the records hold none. Otherwise why not. The disk of a volume that
// filled under a deduplicated backup holds what the stopped job opened and committed
// there; an older copy of it does not, while the last finished backup's chunk may be on
// it whole. Prune frees such chunks, so this alone does not refuse a mount; it is asked
// before the room of a volume marked full is taken for the volume's, and before records
// are dropped of chunks a disk lacks. At most the 8 newest chunks opened after the last
// committed one are looked at (a volume marked full takes no new chunk).
std::string VolumeLastChunkRefusal(vh::site::Site& site, const std::string& mountPath, int mountPathType, int volumeId);

// "" when the volume folder of disk volume `volumeId` on `mountPath` (a local folder;
// others are not looked at here) takes a new file: a probe file is made there through the
// file-system access library and removed. Otherwise why not, naming the mount path and
// the operating system's cause (a disk remounted read-only, a folder whose permissions
// refuse the job). A mount path that refuses writes is passed over as one whose volume
// folder is missing is, and looked at again by the next mount; nothing is marked for it.
std::string VolumeFolderWriteRefusal(const std::string& mountPath, int mountPathType, int volumeId);

// "" when the folders of the disk volume `volumeId` on `mountPath` (a local folder, as
// above) that are there, its mount path's TL_MAGNETIC and its own V_<id>, may be read
// and written: each belongs to the user who runs or to root and no other user may write
// it, and neither is a link (the site makes them itself). Otherwise why not, naming the
// folder: another user who owns or may write one could move the volume's chunks aside,
// put their own in their place, or read what a backup wrote. A folder that is missing is
// left to the other looks.
std::string VolumeFolderTrustRefusal(const std::string& mountPath, int mountPathType, int volumeId);

}  // namespace mm
}  // namespace vh
