#pragma once
// The virtual tape drive: a transport that answers command blocks as a stream device
// does, over files in one folder (device path "vtape:<folder>"):
//   medium.img    the medium: entries one after another, end of data where the file
//                 ends; an entry is an 8-byte header (kind 'R' record or 'F' file mark,
//                 flags, two zero bytes, payload length big-endian), the payload and the
//                 payload length once more, so the drive can step backward;
//   drive.state   the drive: medium present/loaded, position (entry number and byte
//                 offset), block size, compression, reservations and registrations,
//                 pending unit attentions per initiator, encryption modes, cleaning step,
//                 the slot its medium came from, the first byte of it the drive changed
//                 since (kept on disk before the change), and the copies into slots it is
//                 making (so that a whole copy a kill left before its rename is known as
//                 its own);
//   commands.log  every command that reached the drive: initiator, command block and
//                 data-out length, with the first 256 bytes of a parameter list (MODE
//                 SELECT, PERSISTENT RESERVE OUT; of a security page only its header,
//                 never a key), one line each, hexadecimal; never the data written.
// The three files are regular files, opened without following a link and without
// blocking, and owner-only; anything else under their names is refused.
// Every command holds an open-file-description lock on drive.state from start to end,
// so threads and processes with their own transport share one drive safely; waiting for
// the lock counts against the command's time limit on the controllable clock, though a
// command in progress elsewhere is given up to half a second of real time to end.
//
// Settings (through the site, platform/site/SiteTapeDrives.h, by drive folder):
//   vendor, model, revision, serial      INQUIRY texts (serial default: from the folder)
//   early_warning, physical_end          byte offsets in medium.img (default: none);
//                                        past early warning every WRITE and WRITE
//                                        FILEMARKS completes with sense 0/00/02 and EOM
//   early_warning_partial                bytes a WRITE that reaches early warning
//                                        puts on the medium when it carries more
//                                        (default: none, the whole transfer): of a
//                                        variable record its first bytes, as a record
//                                        of their own; of fixed blocks the whole
//                                        blocks they hold; the sense gives the residue
//   write_protect, worm                  1: the medium is write protected / WORM
//   medium_type, density                 MODE SENSE medium type and density code
//   min_block, max_block                 READ BLOCK LIMITS (default 1 and 8388608)
//   encrypt_c, decrypt_c                 encryption capabilities 0..3 (default 2)
//   cleaning                             1: the medium is a cleaning cartridge
//   cleaning_tur                         what TEST UNIT READY answers with a cleaning
//                                        cartridge, poll by poll: "k/asc/ascq,..." in
//                                        hexadecimal; the last one repeats
//   tape_alert_support, tape_alerts      0: no TapeAlert log page; flags set ("11,22")
//   position_unknown                     1: READ POSITION answers that the position is
//                                        unknown (BPU)
// Faults by operation code: see SiteTapeDrives.h.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scsi/ScsiTransport.h"

namespace vh {
namespace scsi {

class VirtualTapeDrive : public Transport {
public:
    static constexpr const char* kImageFile = "medium.img";
    static constexpr const char* kStateFile = "drive.state";
    static constexpr const char* kLogFile = "commands.log";
    // How many initiators the drive keeps in mind before it forgets idle ones.
    static constexpr size_t kKnownInitiators = 64;

    // Opens the drive in an existing folder; a fresh drive holds a blank medium, loaded.
    static std::shared_ptr<VirtualTapeDrive> Open(const std::string& folder, std::string& error);
    ~VirtualTapeDrive() override;

    Reply Execute(const Command& command) override;
    bool ResetDevice(const std::string& initiator, std::string& error) override;
    bool ResetBus(const std::string& initiator, std::string& error) override;
    int Lun() const override { return 0; }
    std::string Path() const override { return "vtape:" + m_folder; }
    // The folder as Open reached it, with its links and dots resolved: one drive is one
    // identity (and one serial number, one lock) however its folder is spelt.
    std::string Identity() const override;
    const std::string& Folder() const { return m_folder; }
    // Syncs of images and states the virtual drives of this process made (a written
    // file mark, an unload): what a power cut keeps.
    static uint64_t Syncs();

    // The operator's hand at the drive, for tests: take the cartridge out, or put one
    // in (a blank one when asked: the medium is emptied). A cartridge put in loads by
    // itself and every initiator the drive knows meets "medium may have changed" next.
    bool OperatorEject(std::string& error);
    bool OperatorInsert(bool blank, std::string& error);
    // For tests of single operations: forgets the unit attentions waiting for
    // `initiator` (as if it had taken them), without a command.
    bool DropAttentions(const std::string& initiator, std::string& error);
    // A library's hand: take the cartridge out and keep its bytes in `file` (replaced
    // whole, through a temporary file and a rename), leaving the drive empty; or put the
    // cartridge kept in `file` in (its bytes become the drive's medium, in place, so that
    // transports already open on the drive see it), loaded at its beginning.
    bool OperatorUnloadTo(const std::string& file, std::string& error);
    bool OperatorLoadFrom(const std::string& file, std::string& error);

    // A library robot's hand, which cannot put a cartridge into a drive that holds one
    // nor take out a cartridge that is not there. The drive remembers which slot the
    // cartridge it holds came from, so that libraries of two sites that share the drive
    // never load over, or put away, each other's medium: LoadMedium refuses while the
    // drive holds a medium of another slot, UnloadMedium while it holds another slot's
    // medium or none (`inUse` is set when the drive holds another slot's medium: its job
    // is still using it). Both first remove what a copy of the slot's medium that was cut
    // short (a process killed in the middle of it) left beside the slot.
    // The medium is whole in one place at every step: a load records the drive as holding
    // it only once its bytes are in, and on disk (the bytes synced, then the state); a
    // load of the medium the drive holds already keeps the drive's bytes (they are newer
    // than the slot's) when they begin with the slot's up to where the drive wrote from,
    // and otherwise, once the job that loaded them is gone, sets them aside (see below)
    // and loads the slot's medium anew. An unload, and another library's putting back of
    // a medium whose job is gone, puts the drive's bytes over the slot only when they are
    // that slot's medium, whole (its label is the one the slot holds and its entries run
    // whole to its end, or to a last entry cut where a kill stopped its write: the medium
    // as the kill left it), and begin with every byte of the slot's medium up to where the
    // drive wrote from since the load (all of them when it wrote nothing): never more by
    // less. It goes through a copy that replaces the slot by a rename; the drive records
    // itself empty before its bytes go.
    // A medium whose own slot cannot take it back (the slot's folder is gone with its
    // site, or a new site at that path keeps another medium under the slot's name) and
    // whose job is gone is set aside beside the drive, in a file of the drive's folder
    // whose name says whose it was ("set-aside-medium-of<slot path>"); `setAside`
    // receives that file's path, so that the library names it to its user.
    // A slot whose folder is missing while its site's records ("site.db" in the folder
    // above the slot's) are there is away for a while, not gone: its medium stays in the
    // drive (`inUse`, so that the other library waits) until the folder is back.
    bool LoadMedium(const std::string& file, std::string& error, bool& inUse, std::string* setAside = nullptr);
    // Looks beside the drive for media set aside from slot `file`. One that carries the
    // label of the medium the slot holds is that medium, moved out of the way: when it
    // is whole (or cut only in its last entry by a kill) and begins with every byte the
    // slot holds (the slot's medium gone on further), it goes back into the slot through
    // the drive (which must hold no medium then) and the file beside the drive goes; one
    // whose every byte the slot holds already (the same medium, or an older state of it)
    // goes too. One that is neither is refused before the drive takes it, so that the
    // drive stays free. `found` names the
    // file put back, or the one that could not be (false, with `error` saying why and
    // what to do; `busy` set when only the drive being in use kept it). Media of another
    // label (another site's at the same path) are left.
    bool PutBackSetAside(const std::string& file, std::string& found, std::string& error, bool* busy = nullptr);
    // Whether the drive holds a medium under slot `file`'s path whose label is not the
    // medium's that the slot holds (a site deleted and made again at the same path).
    bool HoldsAnotherMediumAt(const std::string& file);
    bool UnloadMedium(const std::string& file, std::string& error, bool& inUse);
    // (Copies a kill left whole, without their mark, are known from the drive's state and
    // removed by the drive's own loads and unloads once the slot holds the medium whole.)
    // Removes what copies of the slot `file`'s medium that were cut short left beside it
    // ("<file>.vtcopy-XXXXXX" that carry the mark of a copy in making), without the
    // drive: a copy still being made (its maker holds a lock on it) stays, and so does
    // every other file (a user's copies of the medium, of whatever name). A library calls
    // it for every slot of its own when a job starts, so that the copy of a medium that
    // is never loaded again goes too.
    static void RemoveCutCopiesOf(const std::string& file);
    // A library that takes the drive in empties it, unless it holds a medium of a slot
    // (another library's, that is: the drive serves both), which stays as it is; `kept`
    // then names that slot.
    bool EmptyForLibrary(std::string& error, std::string& kept);
    // The slot the drive's medium came from ("" : none, or one the operator put in);
    // `returned` (when given) receives the slot whose medium a library last put back
    // because the job that had it loaded was gone ("" none since).
    std::string MediumSlot(std::string* returned = nullptr);
    // The same, false with `error` when the drive cannot be asked (its state is held
    // beyond the time limit), so that a caller concludes nothing from an empty answer.
    // `jobGone` (when given) is set when the process whose library loaded the medium is
    // known and gone; `loader` (when given) receives that process's number (0 unknown).
    bool HeldMedium(std::string& slot, std::string& error, std::string* returned = nullptr,
                    bool* jobGone = nullptr, int64_t* loader = nullptr);

    // The drive's state, as kept in drive.state.
    struct State {
        bool present = true;
        bool loaded = true;
        int64_t block = 0;   // entry number of the position (records and file marks count)
        int64_t offset = 0;  // byte offset of that entry in medium.img
        uint32_t blockSize = 0;  // 0: variable
        bool compression = true;
        std::string reserver;    // SCSI-2 reservation holder
        int64_t reserverProcess = 0;  // the process that made it (0 unknown)
        uint64_t reserverStart = 0;   // and that process's start time (0 unknown)
        uint32_t prGeneration = 0;
        std::vector<std::pair<std::string, uint64_t>> prKeys;  // registrations in order
        std::string prHolder;
        int prType = 0;
        std::map<std::string, std::vector<std::pair<int, int>>> attention;  // known initiators
        int cleaningStep = 0;
        int encryptMode = 0, decryptMode = 0;
        uint32_t keyInstance = 0;
        std::string wrappedKey;  // the data key wrapped with the site key, hexadecimal
        std::string medium;      // the slot the cartridge came from; "" none or unknown
        int64_t mediumLoader = 0;          // the process whose library loaded it (0 unknown)
        uint64_t mediumLoaderStart = 0;    // and that process's start time
        std::string returned;  // the slot whose medium was last put back for a gone job
        // The file whose bytes the image holds while no state names a medium: the slot
        // whose medium a load is copying in (on disk before the first byte is; kept when
        // the load fails), or the slot or set-aside file an unload put the medium in
        // (on disk with the drive's empty state, before the image is emptied). Image
        // bytes that no state names and that file holds all of are its copy; "" none.
        std::string loading;
        // The first byte of the medium the drive changed (wrote, wrote a mark, erased
        // from) since it took the medium from its slot; -1 none. Up to there the drive's
        // medium must hold the slot's bytes before it may replace them.
        int64_t wroteFrom = -1;
        // Copies of the medium into a slot that the drive is making or made and a kill
        // kept from replacing the slot: their paths with their device and inode numbers.
        struct Copy {
            std::string path;
            uint64_t device = 0, inode = 0;
        };
        std::vector<Copy> copies;
    };

private:
    struct Exec;

    VirtualTapeDrive(std::string folder, int stateFd, int imageFd, int logFd);
    // Takes the drive, waiting at the most `timeoutMs` (see VirtualTapeDrive.cpp).
    bool lock(int64_t timeoutMs);
    void unlock();
    State loadState();
    // `durable`: synced before it returns (false when the sync failed).
    bool saveState(const State& state, bool durable = false);
    bool syncImage();
    void run(Exec& x);
    bool checkAccess(Exec& x);
    void postAttention(State& st, const std::string& except, int asc, int ascq);
    static void ForgetIdleInitiators(State& st);
    // Whether the drive's medium may replace what slot `file` holds (lock held): it is
    // whole and its label is the slot medium's. False with `why`.
    bool provenMediumOf(const std::string& file, std::string& why);
    // Whether the drive's medium (`image`) begins with every byte of the medium of slot
    // `file` (`slot`) up to where the drive first wrote since it took it from that slot
    // (`wroteFrom`; -1 nothing written: every byte of the slot). False with `why`.
    static bool KeepsEverySlotByte(int image, int slot, const std::string& file, int64_t wroteFrom,
                                   std::string& why);
    // OperatorUnloadTo / OperatorLoadFrom with the drive's lock already held.
    // `noReplace`: fails (errno EEXIST) rather than replace a file of the name `file`.
    bool unloadToLocked(const std::string& file, std::string& error, bool noReplace = false);
    // Removes the copies into slot `file` that the state records, made by a process that
    // is gone, and forgets them (lock held); called once the slot holds the medium whole.
    void removeStaleCopiesLocked(const std::string& file);
    // Moves the drive's medium out of the way into a new file of the drive's folder named
    // after slot `slot` (`aside`), leaving the drive empty (lock held).
    // A set-aside file of that name that holds the drive's bytes already is taken as it.
    bool setAsideLocked(const std::string& slot, std::string& aside, std::string& error,
                       const std::string& kind = std::string());
    // Removes what set-asides cut by a kill left beside the drive: copies in making whose
    // maker is gone, and whole copies the state records while the drive still holds the
    // medium they were made of (lock held).
    void removeStaleSetAsideCopiesLocked();
    // Records the drive empty (synced) and empties its image, once its medium is kept
    // whole in `kept` (lock held).
    bool emptyKeptLocked(const std::string& kept, std::string& error);
    // Empties the image of a drive recorded empty and, once that is on disk, stops
    // naming the file its bytes went to (lock held).
    void forgetKeptBytesLocked();
    // Removes the set-aside file `aside` whose medium its slot holds now, and syncs the
    // drive's folder, so that no power cut brings it back (lock held). False with `why`.
    bool removeSetAsideLocked(const std::string& aside, std::string& why);
    // Frees the drive of the medium of another slot (`st.medium`) whose job is gone, as a
    // load of a library does (lock held): the medium goes back into its own slot (the
    // drive remembers it put it back), or is set aside beside the drive when that slot is
    // gone for good (`setAside` receives where). False with `error` when the drive stays
    // held: `inUse` when its job runs, or its slot's folder is away for a while.
    bool freeOfGoneMediumLocked(const State& st, std::string& error, bool& inUse, std::string* setAside);
    // `byLibrary`: a library robot's load, remembered with the loading process.
    bool loadFromLocked(const std::string& file, int fd, std::string& error, bool byLibrary);

    // Medium (VirtualTapeMedium.cpp).
    void doRead(Exec& x);
    void doWrite(Exec& x);
    void doWriteFilemarks(Exec& x);
    void doSpace(Exec& x);
    void doErase(Exec& x);
    void doReadPosition(Exec& x);
    bool mayChangeMedium(Exec& x);
    // Pages (VirtualTapePages.cpp).
    void doInquiry(Exec& x);
    void doModeSense(Exec& x);
    void doModeSelect(Exec& x);
    void doLogSense(Exec& x);
    void doSecurityIn(Exec& x);
    void doSecurityOut(Exec& x);
    void doPersistentIn(Exec& x);
    void doPersistentOut(Exec& x);
    void doTestUnitReady(Exec& x);
    // Record payload encryption with the drive's key.
    bool dataKey(const State& st, std::vector<uint8_t>& key);
    void setDataKey(State& st, const std::vector<uint8_t>& key);

    std::string m_folder;
    std::string m_resolved;  // m_folder as Open reached it (absolute, no links)
    int m_stateFd, m_imageFd, m_logFd;
    std::mutex m_mutex;  // one command at a time through this transport
    // The key when the site cannot wrap it (no site): kept by this transport only.
    std::vector<uint8_t> m_memoryKey;
};

}  // namespace scsi
}  // namespace vh
