// Where the tape media objects put each archive file and how they find their place
// again: the append position of the first archive file of a mount (the media manager's
// file count, WORM media, the cached mark confirmed against the last chunk map trailer),
// the positioning of a restore, and the search for a chunk after a stray file mark.
//
// Positions are counted in file marks from the beginning of the tape. Whenever the
// cached mark is not used the tape is rewound before it is spaced forward, so a tape
// left inside a file or after another mark is never overshot or written inside data.
#include <cstring>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {
// A missing job context gives job id 0, so the markFull calls in CreateSpecific need no check of
// their own.
int64_t JobIdOf(const _JobContext* ctx) { return ctx != nullptr ? ctx->jobId : 0; }
}  // namespace

// Edits the caller's block in place before parsing it, so the raw bytes at the three patched
// offsets are lost. The offsets count from the volume's block size and not from the number of
// bytes read: with a block size of 65536 they are 65531, 65533 and 65535. The buffer must
// therefore hold at least one full volume block.
bool TapeMediaFs::parseTrailerBlock(char* block, ChunkMapTrailerInfo& info) {
    const unsigned long bs = m_ulVolBlockSize;
    // The block size is unsigned, so a smaller value would make bs - 5 wrap round or reach the
    // very first byte. From 6 upwards the lowest offset written is 1.
    if (bs < 6) return false;
    // The last value ends in the '0' filler: cut it there, and end the text.
    block[bs - 5] = ' ';
    block[bs - 3] = '\n';
    block[bs - 1] = '\0';
    return GetMediaInfoFromChunkMapTrailer(block, info) == 0;
}

// Has side effects beyond the answer: a detected type is passed to the volume info and
// m_bWormLoaded is set, which later makes CreateSpecific skip the append proof. A false answer
// does not clear that flag; CreateSpecific clears it before the first positioning of a mount. The
// drive pointer must be valid whenever detection is on.
bool TapeMediaFs::wormMediumLoaded() {
    MMDriveInfoForDM* details = static_cast<MMDriveInfoForDM*>(m_pDriveDetails);
    // With the policy option off, detection is unconditional. With it on, the drive's details must
    // carry the detect flag, and missing details count as no detection.
    const bool detect =
        !m_policy.wormDetectionOption || (details != nullptr && (details->detailOptions & TAPEFS_DRIVE_DETECT_WORM) != 0);
    int wormType = 0;
    // The drive is not asked at all when detection is off. A query that succeeds but reports type
    // 0 still means the medium is not WORM.
    if (!detect || !m_pScsiTapeDrive->isMediaWorm(wormType) || wormType == 0) return false;
    if (m_pVolInfo != nullptr) m_pVolInfo->setMediaWorm(wormType);
    m_bWormLoaded = true;
    return true;
}

// Lets the drive run to the end of data and compares the marks it met with c, the count the append
// was planned for. An equal count changes no member, a higher one is adopted as the new append
// position, and a lower one is refused. Both failures return -1 with the error left on the drive
// for the caller to take.
int TapeMediaFs::forwardToWormEndOfData(long long c) {
    int actual = 0;
    if (m_pScsiTapeDrive->ForwardToEODForWorm(static_cast<int>(c), actual) != 0) return -1;
    if (actual < c) {
        // Fewer marks than the media manager counted: the tape does not hold what was
        // written to it; appending would put data where the catalogue has none.
        m_pScsiTapeDrive->SetErrorCode(773, "The WORM medium holds fewer file marks than were written to it.");
        return -1;
    }
    // Extra marks on a WORM medium cannot be written over, so the append point moves behind them.
    // With c = 5 and actual = 7, m_llFileNumber becomes 7, m_llNumFiles becomes 8 and
    // m_nFilesIncrement becomes 3, the distance from the old count 5 to the new m_llNumFiles.
    if (actual != c) {
        m_nFilesIncrement = static_cast<int>(actual - c + 1);
        m_llFileNumber = actual;
        m_llNumFiles = actual + 1;
        TLlog(m_pLogDef, 1,
              "Wrote Extra File Mark or Found new FM on the WORM tape after EOD on volume %d.Now there are %d FMs. "
              "FM Increment Count= %d",
              m_nVolId, actual, m_nFilesIncrement);
    }
    return 0;
}

// Spaces to the append position after mark c (from the beginning of the tape, or to
// the end of data of a WORM medium). On failure the drive keeps the error.
// The medium's label is read on the way: -2 when it is not the one the site wrote (the
// refusal recorded, no drive error).
int TapeMediaFs::forwardForAppend(long long c) {
    if (m_pScsiTapeDrive->rewind() != 0) return -1;
    if (checkMediumLabel() != 0) return -2;
    // A WORM medium is positioned by its own end of data and not by counting to c, and this route
    // has no retry loop. The question comes after the label check, so a refused medium is not
    // spaced forward.
    if (wormMediumLoaded()) return forwardToWormEndOfData(c);
    for (int tries = 1;; ++tries) {
        // The rewind belongs to every try. The label check has moved the head before the first
        // one, and a failed spacing may have stopped anywhere, so counting c marks is right only
        // from the beginning of the tape.
        if (m_pScsiTapeDrive->rewind() == 0 && m_pScsiTapeDrive->forwardFileMark(static_cast<unsigned long>(c)) == 0)
            return 0;
        std::string text;
        const int err = MMS2BaseError::TLScsiTapeErrorConvertToMMError(
            static_cast<unsigned long>(m_pScsiTapeDrive->getLastError(text)));
        // Another try is worth making only for errors that DriveFailedToRead accepts. Any other
        // error ends the loop at once, and the last permitted try returns without logging a retry.
        if (tries == kAppendDriveTries || !DriveFailedToRead(err)) return -1;
        TLlog(m_pLogDef, 1, "Encountered the error %s while forwarding to file mark %d (try %d of %d)", text.c_str(),
              static_cast<int>(c), tries, kAppendDriveTries);
    }
}

// Decides whether OpenSpecific and LocateChunk may space backwards or must go round by a rewind.
// The position starts at -1, so a drive that reports success without filling it in still counts as
// not knowing.
bool TapeMediaFs::driveKnowsBlockPosition() {
    int position = -1;
    return m_pScsiTapeDrive->ReadTapePosition(position) == 0 && position >= 0;
}

// Positions the tape only for the first archive file of a mount, which it recognises by
// m_llFileNumber being -1. For later files the head is expected to stand at the append point
// already, and only the per-file state, the optional position check and the chunk record remain.
// In the first case the order is fixed: get the mark count, validate the medium, position, prove
// the append point, then start the write position.
int TapeMediaFs::CreateSpecific(const MediaFSArchiveFileId_t* id) {
    m_bEndOfFile = false;
    m_bFirstBlockPending = true;
    m_fileFirstBlock.clear();
    m_fileRecords = 0;
    m_bChunkHeaderPending = false;
    if (m_llFileNumber == -1) {
        m_bWormLoaded = false;
        if (!m_policy.ndmp) m_bEndOfMedia = false;
        if (m_pVolInfo != nullptr) m_pVolInfo->setVolumeId(m_nVolId);
        if (CheckForDataBeingOverWritten() == -1) {
            TLlog(m_pLogDef, 1, "Check for Data Being Over Written failed ");
            return -1;
        }
        // The mount reservation is asked first, and -1 stands for having none. Only a negative
        // count falls back to the volume info; a count of 0 does not, and fails in the check
        // below.
        long long n = m_pReserveMount != nullptr ? m_pReserveMount->getNumFilesOnVolume() : -1;
        if (n < 0 && m_pVolInfo != nullptr) {
            m_pVolInfo->setVolumeId(m_nVolId);
            n = m_pVolInfo->getNumFiles();
        }
        // File 0 holds the label, as LocateChunk also assumes, so the earliest possible append
        // point is behind mark 1. A lower count would mean writing over the label, and the create
        // is refused before the drive is touched.
        if (n < 1) {
            m_sErrorMessage = "Failed to determine the last write position on the media to continue the backup";
            MediaFSSetLastError(TAPEFS_ERR_NO_FILE_COUNT);
            TLlog(m_pLogDef, 1, "Failed to get the filemark number from the volume table of the volume = %d ", m_nVolId);
            closeDeviceHandle();
            return -1;
        }
        if (m_policy.ndmp)
            TLlog(m_pLogDef, 1, "Starting FM (Re-got) = %d", static_cast<int>(n));
        else
            TLlog(m_pLogDef, 1, "Starting FM = %d. Hardware compression [%d]", static_cast<int>(n),
                  GetHardwareComp() ? 1 : 0);
        // Set before the medium is validated, because IsMediaAndPositionValid compares the cached
        // mark with m_llFileNumber. With 12 marks on the volume the new file starts behind mark
        // 12, and m_llNumFiles is 13.
        m_llFileNumber = n;
        m_llNumFiles = n + 1;
        // The key state and key must be in place before OpenAndPrepareNtTapeFileSystem, since the
        // check of the chunk map trailer that it leads to reads both to decide whether an
        // encrypted trailer can be read.
        if (m_policy.driveEncryption && id != nullptr) {
            setFlagForTrailerValidation(id->keyState);
            if (id->keyState == 1) setHardwareEncryptionKey(id->key);
        }
        if (OpenAndPrepareNtTapeFileSystem() != 0) {
            TLlog(m_pLogDef, 1, "Could not open and prepare the Tape volId=%d", m_nVolId);
            return -1;
        }
        // From here on the drive is used without further checks, in this method and in
        // forwardForAppend.
        if (m_pScsiTapeDrive == nullptr) {
            MediaFSSetLastError(TLScsiTapeDrive::kErrNoDevice);
            return -1;
        }
        // Applies the compression setting, on or off, and reports a failure without failing the
        // create. The argument is a format string that receives the return code and then the error
        // text, so each caller's line must hold %d followed by %s. The lambda runs once before the
        // tape is positioned and once after.
        auto compression = [&](const char* line) {
            const int rc = m_pScsiTapeDrive->setCompression(GetHardwareComp());
            if (rc == 0) return;
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1, line, rc, m_driveErrorText.c_str());
            m_sErrorMessage = m_driveErrorText;
            if (GetHardwareComp())
                errorString(1, "Error in setting tape drive compression for the tape drive path=%s - Tape VolId= %d ",
                            GetPath(), m_nVolId);
            else
                errorString(1, "Error in resetting tape drive compression for the tape drive path=%s - Tape VolId=%d ",
                            GetPath(), m_nVolId);
            recordError(err, false);
            DisplayError(static_cast<unsigned long>(err), 0,
                         "Failed to set Tape Drive Compression. This will not affect the backup");
        };
        compression("Encounted the error %d (%s) while setting compression on the drive");

        MMDriveInfoForDM* details = static_cast<MMDriveInfoForDM*>(m_pDriveDetails);
        // Feeds the log line below and nothing else. The decision itself is taken in
        // wormMediumLoaded, which works out the same condition again, so a change to one has to be
        // made in both.
        const bool detectWorm = !m_policy.wormDetectionOption ||
                                (details != nullptr && (details->detailOptions & TAPEFS_DRIVE_DETECT_WORM) != 0);
        if (!detectWorm)
            TLlog(m_pLogDef, 1, "Skipping WORM MEDIA Detection as per user selection for this Varnhold...");
        const long long c = m_llFileNumber;
        // The cached mark is trusted only if it equals the count and was not dropped during
        // validation: IsMediaAndPositionValid sets it to -1 when the trailer check fails, which
        // leads here into a full seek. With a count of 12, a cached 12 that passed the trailer
        // check needs no seek, while a cached 11 does. A count of 1 means there is no archive file
        // yet whose trailer could confirm anything.
        const bool cachedPath = !(c == 1 || m_llWriteCachedFileMarker == -1 || m_llWriteCachedFileMarker != c);
        if (!cachedPath) {
            TLlog(m_pLogDef, 1,
                  m_policy.ndmp ? "Forwarding to fileMarker=%d on the Tape volId=%d"
                                : "Forwarding by fileMarker=%d on the Tape volId=%d",
                  static_cast<int>(c), m_nVolId);
            const int forwarded = forwardForAppend(c);
            // The refusal of the label has already been recorded and the drive holds no error, so
            // the drive error report below would have nothing to show.
            if (forwarded == -2) {
                TLlog(m_pLogDef, 1, "Could not open and prepare the Tape volId=%d", m_nVolId);
                return -1;
            }
            if (forwarded != 0) {
                // Taken first because it also fills m_driveErrorText, which the messages below
                // print, and because the code decides whether the drive or the medium is to blame.
                const int err = takeDriveError();
                TLlog(m_pLogDef, 1, "Encountered the error %s while forwarding the tape ", m_driveErrorText.c_str());
                m_sErrorMessage = m_driveErrorText;
                recordError(err, false);
                DisplayError(static_cast<unsigned long>(err), 0, "Failed to set the tape position");
                accountError(err, 0);
                TLlog(m_pLogDef, 1, "%s %d Could not position to the fileMarker=%d on the Tape volId=%d ",
                      m_policy.ndmp ? "ndmpTape.cpp" : "nttape.cpp", __LINE__, static_cast<int>(c), m_nVolId);
                if (DriveFailedToRead(err)) {
                    // The drive failed on the way each time it tried: that says nothing
                    // of the medium, which takes appends again once the drive passes.
                    m_sErrorMessage = "Volume " + std::to_string(m_nVolId) + ": the tape could not be moved to file "
                                      "mark " + std::to_string(c) + " (" + m_driveErrorText + ", tried " +
                                      std::to_string(kAppendDriveTries) +
                                      " times). Nothing is written, and the volume is not marked full";
                    errorString(1, "%s", m_sErrorMessage.c_str());
                } else if (m_pVolInfo != nullptr) {
                    // An error that is not a drive read failure is held against the medium: its
                    // counted append position cannot be reached, so the volume is closed to
                    // further appends.
                    m_pVolInfo->markFull(err, JobIdOf(m_pJobContext));
                    TLlog(m_pLogDef, 1, "Marking the Tape as Full as it could not position the tape file marker");
                }
                return -1;
            }
            // Two switches apply: the policy enables the check as a whole, and m_endOfDataCheck
            // below 1 skips it with a log line. It runs only after a seek, not on the cached path.
            // A successful check leaves the head behind the same mark as before.
            if (m_policy.endOfDataCheck) {
                if (m_endOfDataCheck < 1) {
                    TLlog(m_pLogDef, 1, "Skipping the check of end of tape after seek ");
                } else {
                    TLlog(m_pLogDef, 1,
                          "We have positioned at filemarker [%d].. going to ensure that this is the last filemarker on "
                          "the tape",
                          static_cast<int>(m_llFileNumber));
                    bool another = false;
                    if (IsCurrentPositionEndOfValidData(another)) {
                        TLlog(m_pLogDef, 1, "Validated the filemarker position ");
                    } else {
                        TLlog(m_pLogDef, 1, "FAILED TO VALIDATE THE POSITION ON THE TAPE.. FAILING THE JOB ");
                        if (m_pVolInfo != nullptr) {
                            // Tells the two kinds of failure apart for the media manager. A
                            // further mark means the count and the tape disagree, while anything
                            // else means the drive could not complete the check.
                            if (another) {
                                m_pVolInfo->markFull(TAPEFS_FULL_FILEMARK_MISMATCH, JobIdOf(m_pJobContext));
                                TLlog(m_pLogDef, 1, "Marking the Tape Full as filemarker mismatch occurred ");
                            } else {
                                m_pVolInfo->markFull(TAPEFS_FULL_VALIDATION_FAILED, JobIdOf(m_pJobContext));
                                TLlog(m_pLogDef, 1,
                                      "Marking the Tape Full as validation of the position on the tape failed with "
                                      "hardware error ");
                            }
                        }
                        return -1;
                    }
                }
            }
        } else {
            // The cached branch follows a WORM tape's end of data too; a failure leaves the
            // position as confirmed.
            if (!m_policy.ndmp && wormMediumLoaded()) forwardToWormEndOfData(c);
            TLlog(m_pLogDef, 1, "Using cached filemark =%ld. No seek is done", static_cast<long>(m_llWriteCachedFileMarker));
        }
        // Whichever way the append point was found, what lies before it must be this
        // site's and nothing may lie after it (a WORM medium cannot be written over).
        // A write retry finds the same append point again, with this object's own file
        // after it: it was proven when the mount first created.
        if (m_policy.appendProof && !m_bWormLoaded && m_appendProvenVolId != m_nVolId &&
            proveAppendPoint(m_llFileNumber, cachedPath) != 0) {
            TLlog(m_pLogDef, 1, "Could not open and prepare the Tape volId=%d", m_nVolId);
            return -1;
        }
        compression("Encountered the error %d %s while setting the compression on the drive ");
        startWritePosition();
    }
    // From this point the steps run for every archive file, not only for the first one of the
    // mount.
    if (m_policy.crcCleaningOption && !checkTapePosition("The Tape Position obtained before creating chunk= %d "))
        return -1;
    if (recordChunkOpening(id) != 0) return -1;
    m_bEndOfFile = false;
    TLlog(m_pLogDef, 1, "Ready to write to the filemarker=%d on the Tape volId=%d", static_cast<int>(m_llFileNumber),
          m_nVolId);
    return 0;
}

// Prepares a mount in one of two ways. For reading, the medium is loaded, rewound, given its block
// size and checked by label, so it ends near the beginning of the tape. For writing, nothing is
// loaded or rewound here, because the head may already stand at the cached append point;
// IsMediaAndPositionValid decides whether that holds. Callers treat a result other than 0 as
// failure.
int TapeMediaFs::OpenAndPrepareNtTapeFileSystem() {
    TLlog(m_pLogDef, 1, "Write Cached_filemark =%ld. Read Cached Filemarker [%d] Current_filemark = %ld",
          static_cast<long>(m_llWriteCachedFileMarker), static_cast<int>(m_llReadCachedFileMarker),
          static_cast<long>(m_llFileNumber));
    if (!m_bWriteMode) {
        // Reading moves the head away from the append point, so a cached write mark would no
        // longer describe where the tape stands.
        m_llWriteCachedFileMarker = -1;
        verifyMediaUsingOML();
        TLlog(m_pLogDef, 1, "Loading and rewinding media to beginning for VolId=%d", m_nVolId);
        // The conditions are tried in order: a missing drive or a failed load goes straight to the
        // error branch, and the rewind is not attempted.
        if (m_pScsiTapeDrive == nullptr || m_pScsiTapeDrive->load() != 0 || m_pScsiTapeDrive->rewind() != 0) {
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1, "Encountered the error %s while loading the tape ", m_driveErrorText.c_str());
            m_sErrorMessage = m_driveErrorText;
            recordError(err, false);
            DisplayError(static_cast<unsigned long>(err), 0, "Failed to create file");
            errorString(1, "Error loading tape media path=%s - Tape VolId=%d ", GetPath(), m_nVolId);
            return -1;
        }
        if (m_policy.ndmp)
            TLlog(m_pLogDef, 1, "Setting the block size %d for the volume %d ", static_cast<int>(m_ulVolBlockSize),
                  m_nVolId);
        else
            TLlog(m_pLogDef, 1, "Setting the block size for the volume %d to [%d]", m_nVolId,
                  static_cast<int>(m_ulVolBlockSize));
        // Unlike the other drive calls here, which return 0 for success, SetBlockSize is tested
        // for a true result. A false one is not an error and leaves m_bFixedBlockSizeSet as it
        // was.
        if (m_pScsiTapeDrive->SetBlockSize(m_ulVolBlockSize)) m_bFixedBlockSizeSet = true;
        // The tape stands at its beginning: the label says whether it is the medium the
        // site wrote.
        return checkMediumLabel();
    }
    // Only -1 counts as a failed validation. A stale cached mark alone does not end up here, since
    // IsMediaAndPositionValid falls back to the media label first.
    if (IsMediaAndPositionValid() == -1) {
        m_llWriteCachedFileMarker = -1;
        if (m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);
        TLlog(m_pLogDef, 1, "Could not verify the media. Failing the backup..");
        m_sErrorMessage = "Failed to verify the media for backup";
        MediaFSSetLastError(TAPEFS_ERR_VERIFY_MEDIA);
        DisplayError(TAPEFS_ERR_VERIFY_MEDIA, 0, "Could not verify the media for backup");
        return -1;
    }
    return 0;
}

// Looks for the cheapest sufficient proof that the right medium is loaded. When the cached write
// mark agrees with the count, the last chunk map trailer can prove medium and position together
// without a rewind. In all other cases, and when that proof fails, verifyMediaUsingOML decides. A
// failed trailer check costs the cached mark but does not by itself fail the backup.
int TapeMediaFs::IsMediaAndPositionValid() {
    const long long c = m_llFileNumber;
    // Below mark 2 no archive file lies before the append point, so there is no trailer to read.
    if (c < 2 || m_llWriteCachedFileMarker == -1 || m_llWriteCachedFileMarker != c) return verifyMediaUsingOML();
    if (m_policy.driveEncryption) {
        // A trailer written with hardware encryption is unreadable until the drive has the key, so
        // the key must be set before the trailer check below.
        if (m_pReserveMount != nullptr && m_pReserveMount->doesVolumeHaveHardwareEncryptedTrailers() &&
            m_trailerValidationFlag == 1) {
            TlcBucket key = m_hardwareEncryptionKey;
            if (!key.isEmpty()) {
                TLlog(m_pLogDef, 1, "Going to decrypt the chunk map trailer.");
                if (enableHardwareEncryption(key.getSize(), key.getData()) != 1) {
                    const char* text =
                        "Failed to set hardware encryption Key on hardware device while validating  encrypted chunk map "
                        "trailer.";
                    DisplayError(TAPEFS_ERR_TRAILER_KEY, 0, text);
                    MediaFSSetLastError(TAPEFS_ERR_TRAILER_KEY);
                    TLlog(m_pLogDef, 1, "%s", text);
                    // Clearing the flag makes the trailer uncheckable in the test below, so a key
                    // the drive did not take leads to the rewind and the label check and not to an
                    // immediate failure.
                    m_trailerValidationFlag = 0;
                }
            }
        }
    }
    // Without the drive encryption policy the trailer can be tried in every case. With it, only
    // states 1 and 2 allow the attempt; any other state goes directly to the label.
    const bool checkable = !m_policy.driveEncryption || m_trailerValidationFlag == 1 || m_trailerValidationFlag == 2;
    if (!checkable || verifyMediaUsingChunkMapTrailer() != 0) {
        // Setting the cached mark to -1 is what makes CreateSpecific seek from the beginning
        // afterwards. The rewind must come before the label check, because the trailer check may
        // have left the head between any of the last files.
        m_llWriteCachedFileMarker = -1;
        m_llFileNumber = c;
        if (m_pScsiTapeDrive == nullptr || m_pScsiTapeDrive->rewind() != 0) return -1;
        return verifyMediaUsingOML();
    }
    TLlog(m_pLogDef, 1, "DataMover will use cached filemarker since it is validated ");
    return 0;
}

// Expects the head right behind mark c, steps back to the last file, reads one block of it and
// returns behind mark c. With c = 12, spacing back over marks 12 and 11 stops in front of mark 11,
// one mark forward reaches the start of file 11, and the trailer there must name file mark 11.
// After a failure the head position is undefined, and the caller has to rewind.
int TapeMediaFs::verifyMediaUsingChunkMapTrailer() {
    const long long c = m_llFileNumber;
    ChunkMapTrailerInfo info;
    if (m_pScsiTapeDrive == nullptr) return -1;
    TLlog(m_pLogDef, 1, "Trying to rewind two  filemarks behind the current position");
    if (m_pScsiTapeDrive->backwardFileMark(2) != 0) {
        takeDriveError();
        TLlog(m_pLogDef, 1, "Encountered the error %s while rewinding the tape by two file marks ",
              m_driveErrorText.c_str());
        TLlog(m_pLogDef, 1,
              " Did not find any valid position before 2 filemarks from the cached file mark position. So going to "
              "rewind to the beginning of the tape");
        return -1;
    }
    TLlog(m_pLogDef, 1, "Trying to seek to one filemark after the current position to read Chunk map");
    if (m_pScsiTapeDrive->forwardFileMark(1) != 0) {
        recordError(takeDriveError(), false);
        TLlog(m_pLogDef, 1, "%d Encountered the error %s while forwarding the tape by one file mark ", __LINE__,
              m_driveErrorText.c_str());
        TLlog(m_pLogDef, 1,
              " Did not find any filemark after the cached file mark position. So going to rewind to the beginning of "
              "tape");
        return -1;
    }
    TLlog(m_pLogDef, 1, "Setting the block size %d for the volume %d ", static_cast<int>(m_ulVolBlockSize), m_nVolId);
    if (m_pScsiTapeDrive->SetBlockSize(m_ulVolBlockSize)) m_bFixedBlockSizeSet = true;
    // The additional zero byte keeps the text terminated even when a full block is read.
    std::vector<char> block(m_ulVolBlockSize + 1, 0);
    m_bEndOfFile = false;
    const long got = ReadFromMedia(block.data(), static_cast<long>(m_ulVolBlockSize));
    m_bEndOfFile = false;
    // ReadFromMedia may change the file number when it meets a mark. The read is only a probe, so
    // the append position is put back whatever its outcome.
    m_llFileNumber = c;
    // A trailer fills one whole volume block. A shorter read, an error or a file mark means
    // something else lies here, and the block is not parsed.
    if (got < static_cast<long>(m_ulVolBlockSize)) {
        if (m_policy.ndmp)
            errorString(1, "Could not read OML on tape media path=%s - Tape VolId=%d ", GetPath(), m_nVolId);
        else
            errorString(1, "Could not read Data for Chunk Map Trailer for tape media path=%s - Tape VolId=%d ",
                        GetPath(), m_nVolId);
        return -1;
    }
    bool parsed;
    if (m_policy.ndmp) {
        block[m_ulVolBlockSize - 1] = '\0';
        parsed = GetMediaInfoFromChunkMapTrailer(block.data(), info) == 0;
    } else {
        parsed = parseTrailerBlock(block.data(), info);
    }
    if (!parsed) {
        TLlog(m_pLogDef, 1,
              m_policy.ndmp ? "Did not get Media info while verifying using Chunk map. So going to rewind to the beginning "
                              "of tape"
                            : "Could not get Media info while verifying using Chunk map. So going to rewind to the "
                              "beginning of tape");
        return -1;
    }
    const MMOmlParams* oml = static_cast<const MMOmlParams*>(m_pOmlParams);
    const std::string want = oml != nullptr ? oml->uniqueMediaId : std::string();
    // The unique media id, compared over at most 300 characters, and the volume id must both
    // match. Either one alone would accept a trailer that belongs to another medium or another
    // volume.
    const bool sameMedium =
        std::strncmp(info.uniqueMediaIdString, want.c_str(), 300) == 0 && info.VolumeId == m_nVolId;
    // The trailer's file is the last one before the append point, so its recorded number must be
    // one less than the count. A trailer that names a different mark shows that the head is not
    // where the cached mark says.
    if (!sameMedium || info.FileMarkNumber != c - 1) {
        TLlog(m_pLogDef, 1,
              "Filemark and or media did not match while verifying using Chunk map. So going to rewind to the "
              "beginning of tape");
        return -1;
    }
    TLlog(m_pLogDef, 1, "Successfully validated filemark and media using Chunk map.");
    TLlog(m_pLogDef, 1, "Trying to seek to one filemark after validation using Chunk map");
    // The cached path in CreateSpecific does not move the tape again, so the head has to be taken
    // past mark c here. Without this step the next file would be written over what follows the
    // trailer block.
    if (m_pScsiTapeDrive->forwardFileMark(1) != 0) {
        recordError(takeDriveError(), false);
        TLlog(m_pLogDef, 1, "%d Encountered the error %s while forwarding the tape by one file mark ", __LINE__,
              m_driveErrorText.c_str());
        TLlog(m_pLogDef, 1, " Did not find any filemark after chunk map trailerSo going to rewind to the beginning of tape");
        return -1;
    }
    return 0;
}

// Moves the head to the start of file t, counted from 1, which lies right behind mark t - 1. The
// first open of a mount prepares the medium or confirms the cached read mark; later opens space
// relative to m_llFileNumber. Forward moves are direct, backward ones overshoot by one mark and
// come forward again, and a target below 2 is just a rewind.
int TapeMediaFs::OpenSpecific(const MediaFSArchiveFileId_t* id) {
    m_bChunkHeaderPending = false;
    if (id == nullptr) return -1;
    const long long t = id->fileMark;
    const bool standalone = m_nMode == MEDIAFS_MODE_STANDALONE;
    // A negative file number means nothing has been positioned on this mount yet. It becomes 0,
    // the beginning of the tape, which is where preparing the medium for reading leaves the head.
    if (m_llFileNumber < 0) {
        m_bEndOfFile = false;
        m_llFileNumber = 0;
        if (m_llReadCachedFileMarker < 1) {
            if (OpenAndPrepareNtTapeFileSystem() != 0) {
                errorString(1, "Could not load the Tape VolId=%d", m_nVolId);
                if (!standalone && m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);
                return -1;
            }
        } else {
            if (m_policy.driveEncryption) {
                m_trailerValidationFlag = id->keyState;
                if (m_pReserveMount != nullptr && m_pReserveMount->doesVolumeHaveHardwareEncryptedTrailers() &&
                    m_trailerValidationFlag == 1) {
                    TlcBucket key = id->key;
                    if (!key.isEmpty()) {
                        TLlog(m_pLogDef, 1, "Going to decrypt the chunk map trailer.");
                        // Here 0 is the failure value, while IsMediaAndPositionValid accepts
                        // nothing but 1. A failure is not fatal: with the flag at 0, the position
                        // check still runs and can fall back to a rewind.
                        if (enableHardwareEncryption(key.getSize(), key.getData()) == 0) {
                            const char* text =
                                "Failed to set hardware encryption Key on hardware device while validating  Encrypted "
                                "chunk map trailer.";
                            DisplayError(TAPEFS_ERR_TRAILER_KEY, 0, text);
                            TLlog(m_pLogDef, 1, "%s", text);
                            m_trailerValidationFlag = 0;
                        } else {
                            m_trailerValidationFlag = 1;
                        }
                    }
                }
            }
            // An unconfirmed read mark costs time and not the restore. The medium is prepared from
            // the beginning, the cached mark is dropped and the file number goes back to 0 to
            // match the rewound tape.
            if (VerifyPositionOnTapeForRestore() == -1) {
                TLlog(m_pLogDef, 1,
                      m_policy.ndmp ? "Could not validate the read cached filemarker location for restore Will continue "
                                      "by rewinding the tape completely "
                                    : "Failed to validate the read cached filemarker location for restore Will continue "
                                      "by rewinding the tape completely ");
                if (OpenAndPrepareNtTapeFileSystem() != 0) {
                    errorString(1, "Could not initialize the volume VolId=%d for restore", m_nVolId);
                    if (!standalone && m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);
                    return -1;
                }
                m_llReadCachedFileMarker = -1;
                m_llFileNumber = 0;
            }
        }
    }
    if (m_pScsiTapeDrive == nullptr) {
        MediaFSSetLastError(TLScsiTapeDrive::kErrNoDevice);
        return -1;
    }
    const long long c = m_llFileNumber;
    bool moved;
    if (t < 2) {
        moved = m_pScsiTapeDrive->rewind() == 0;
        if (!moved) {
            errorString(1, "Error rewinding tape volid = %d", m_nVolId);
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1, "Encountered the error %s while rewinding the tape", m_driveErrorText.c_str());
            m_sErrorMessage = m_driveErrorText;
            DisplayError(static_cast<unsigned long>(err), 0, "Failed to rewind the tape");
            recordError(err, false);
        }
    } else if (c + 1 < t) {
        TLlog(m_pLogDef, 1,
              m_policy.ndmp ? "Forwarding to fileMarker=%d on the Tape volId=%d"
                            : "Forwarding by fileMarker=%d on the Tape volId=%d",
              static_cast<int>(t - 1 - c), m_nVolId);
        moved = m_pScsiTapeDrive->forwardFileMark(static_cast<unsigned long>(t - 1 - c)) == 0;
        if (!moved) errorString(1, "Error seeking the filemarker = %ld on tape volid = %d", static_cast<long>(t - 1), m_nVolId);
    } else if (!driveKnowsBlockPosition()) {
        // Spacing back over file marks lands right only where the drive counts the marks
        // behind the head. Some targets also count a mark lying right in front of it (the
        // head stopped after a file's last block) and the move ends a file late; a drive
        // that cannot tell its block position cannot show which way it counted. The
        // target is reached from the beginning of the tape instead.
        TLlog(m_pLogDef, 1,
              "The drive does not report its block position. Rewinding and forwarding by fileMarker=%d on the Tape "
              "volId=%d",
              static_cast<int>(t - 1), m_nVolId);
        // Counting from the beginning makes c irrelevant, so t - 1 marks are crossed however many
        // the head had passed. This branch has t of at least 2, so at least one mark is spaced.
        moved = m_pScsiTapeDrive->rewind() == 0 &&
                m_pScsiTapeDrive->forwardFileMark(static_cast<unsigned long>(t - 1)) == 0;
        if (!moved) errorString(1, "Error seeking the filemarker = %ld on tape volid = %d", static_cast<long>(t - 1), m_nVolId);
    } else {
        TLlog(m_pLogDef, 1, "Moving back by %ld on the Tape volId=%d", static_cast<long>(c + 2 - t), m_nVolId);
        // Spacing back stops in front of the last mark crossed, so one more mark is taken than the
        // distance. With c = 7 and t = 5, four marks back (7, 6, 5 and 4) stop before mark 4. With
        // c = 4 and t = 5, one mark back and one forward returns to the start of the same file.
        moved = m_pScsiTapeDrive->backwardFileMark(static_cast<unsigned long>(c + 2 - t)) == 0;
        if (!moved) {
            errorString(1, "Error moving back to filemarker = %d on tape volid = %d", static_cast<int>(t - 1), m_nVolId);
        } else {
            // Brings the head from the near side of mark t - 1 to the far side, where the file's
            // first block lies.
            moved = m_pScsiTapeDrive->forwardFileMark(1) == 0;
            if (!moved) errorString(1, "Error seeking the filemarker [1] on tape volid = %d", m_nVolId);
        }
    }
    if (moved) {
        m_bEndOfFile = false;
        expectChunkAt(id, t);
        TLlog(m_pLogDef, 1, "Ready to read from tape volId=%d", m_nVolId);
        // Under the ndmp policy the cached read mark keeps its earlier value, and that earlier
        // value is what setFileMarker receives below.
        if (!m_policy.ndmp) m_llReadCachedFileMarker = t;
        if (!standalone && m_pVolInfo != nullptr) {
            int64_t used = 0;
            // Storing the mark is only a help for a later restore, so a failure is logged and the
            // open still succeeds.
            if (m_pVolInfo->setFileMarker(m_llReadCachedFileMarker, 2, used) != 0)
                TLlog(m_pLogDef, 1, "%s %d Failed to set the cached filemarker to [%d] of type restore ",
                      m_policy.ndmp ? "ndmpTape.cpp" : "nttape.cpp", __LINE__, static_cast<int>(m_llReadCachedFileMarker));
        }
        return 0;
    }
    const int err = takeDriveError();
    recordError(err, false);
    TLlog(m_pLogDef, 1, "Encountered the error %s while seeking to a filemark on the tape ", m_driveErrorText.c_str());
    m_sErrorMessage = m_driveErrorText;
    DisplayError(static_cast<unsigned long>(err), 0, "Failed to set the tape position");
    errorString(1, "Could not position to the fileMarker=%ld on the Tape VolId=%d", static_cast<long>(t - 1 - c), m_nVolId);
    // In standalone mode the media manager's side is left alone: no error is accounted and no
    // cached mark is reset.
    if (!standalone) {
        accountError(err, 1);
        if (m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);
    }
    recordError(err, false);
    // Error 773 is the end of data. Reaching it on the way to a file that the catalogue places
    // further on points to the medium and not to the drive, so the open ends in a refusal that
    // names the missing mark.
    if (err == 773 && !standalone)
        return refuseMedium("Volume " + std::to_string(m_nVolId) + ": the medium ends before file mark " +
                            std::to_string(t - 1) + ", where this site wrote the file it opens: a wrong or moved "
                            "medium is loaded");
    return -1;
}

// Reads forward until a chunk map trailer names the wanted chunk, then moves back to the start of
// that chunk's file. Returns 1 with the head there and m_llFileNumber set to match, otherwise 0
// with the old file number kept. The search is bounded by a limit on file marks and another on
// empty reads, so it ends even on a tape that yields no trailer.
int TapeMediaFs::LocateChunk(long long chunkId) {
    if (!m_policy.locateChunk) {
        // The base would answer true without moving the tape, and the mover would read the
        // same header again without end: this object answers that the chunk is not found.
        return 0;
    }
    // With a file number of 9 the open went to file 8, the head now stands in file 9, and the
    // chunk is expected in file 7.
    const long long keep = m_llFileNumber;
    // The header read met the closing mark of the file the open went to and passed it,
    // so the head stands in the file after it. The chunk is taken to lie in the file
    // before the one the open went to (its mark was counted one too many): two files
    // back from here.
    const long long chunkFile = keep - 2;
    ChunkMapTrailerInfo info;
    if (m_pScsiTapeDrive == nullptr || m_ulVolBlockSize == 0) {
        errorString(1, "Could not allocate buffer while locating and verifying chunk on tape media path=%s - Tape VolId=%d ",
                    GetPath(), m_nVolId);
        return 0;
    }
    std::vector<char> block(m_ulVolBlockSize + 1, 0);
    // The count of marks starts at 1 for the one the header read passed before this method was
    // called. Empty reads are added up over the whole search and not reset after a good block.
    int marks = 1, emptyReads = 0;
    bool found = false;
    for (;;) {
        m_bEndOfFile = false;
        TLlog(m_pLogDef, 1, "Setting the block size for the volume %d to [%d] ", m_nVolId, static_cast<int>(m_ulVolBlockSize));
        if (m_pScsiTapeDrive->SetBlockSize(m_ulVolBlockSize)) m_bFixedBlockSizeSet = true;
        unsigned long got = 0;
        if (m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(block.data()), m_ulVolBlockSize, got) != 0) {
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1, "Encountered the error %s while reading from the tape ", m_driveErrorText.c_str());
            // Error 786 reports a file mark, and the read that met it has moved past it. The
            // search goes on in the next file, and the mark is counted because the way back
            // depends on it.
            if (err == 786 && marks < kLocateMaxFileMarks) {
                TLlog(m_pLogDef, 1, "File Marker Detected. Error %s while reading data", m_driveErrorText.c_str());
                ++marks;
                continue;
            }
            // Running out of permitted marks is reported as 773, the end-of-data code, and so is
            // running out of empty reads. Another drive error simply ends the search.
            if (err == 786) MediaFSSetLastError(773);
            break;
        }
        if (got == 0) {
            if (++emptyReads > kLocateMaxEmptyReads) {
                MediaFSSetLastError(773);
                break;
            }
            TLlog(m_pLogDef, 1, "Continue locating chunk as we got empty buffer after FM");
            continue;
        }
        // A block that does not parse as a trailer ends the search at once. A valid trailer of
        // another chunk does not: the loop then reads the next block.
        if (!parseTrailerBlock(block.data(), info)) {
            TLlog(m_pLogDef, 1, "Could not get Media info from CMT locating and verifying chunk. ");
            break;
        }
        if (info.ChunkId == chunkId) {
            TLlog(m_pLogDef, 1,
                  "Found Chunk ID match inside CMT and position validate. Will rewind back to chunk header ");
            found = true;
            break;
        }
    }
    if (found && !driveKnowsBlockPosition()) {
        // As for a restore that moves back: a drive that cannot tell its block position
        // cannot show whether it counted a mark lying right in front of the head (the
        // trailer's last block was just read) when spacing back, and may land a file
        // late. The chunk is reached from the beginning of the tape instead.
        if (chunkFile < 1) {
            TLlog(m_pLogDef, 1, " Could not locate the chunk: its file (%d) would be the label's or lie before it",
                  static_cast<int>(chunkFile));
            found = false;
        } else {
            TLlog(m_pLogDef, 1,
                  "The drive does not report its block position. Rewinding and forwarding by fileMarker=%d to locate "
                  "chunk",
                  static_cast<int>(chunkFile));
            // Must land on the same spot as the backward route below: chunkFile marks from the
            // beginning of the tape end at the start of the chunk's file.
            if (m_pScsiTapeDrive->rewind() != 0 ||
                m_pScsiTapeDrive->forwardFileMark(static_cast<unsigned long>(chunkFile)) != 0) {
                takeDriveError();
                TLlog(m_pLogDef, 1, "Encountered the error %s while rewinding and forwarding", m_driveErrorText.c_str());
                TLlog(m_pLogDef, 1, " Could not locate the chunk upon file marker mismatch ");
                found = false;
            }
        }
    } else if (found) {
        TLlog(m_pLogDef, 1, "Trying to rewind back by %d filemarks from the current position", marks + 2);
        // With file number 9, a trailer found before another mark is met leaves marks at 1. Three
        // marks back (9, 8 and 7) stop before mark 7, and one forward reaches file 7, which is
        // chunkFile. Each further mark met in the loop adds one to the way back, so the target
        // stays the same.
        if (m_pScsiTapeDrive->backwardFileMark(static_cast<unsigned long>(marks + 2)) != 0) {
            takeDriveError();
            TLlog(m_pLogDef, 1, "Encountered the error %s while rewind back", m_driveErrorText.c_str());
            TLlog(m_pLogDef, 1, " Could not locate the chunk upon file marker mismatch ");
            found = false;
        } else {
            TLlog(m_pLogDef, 1, "trying to seek by one filemark to locate chunk");
            if (m_pScsiTapeDrive->forwardFileMark(1) != 0) {
                takeDriveError();
                TLlog(m_pLogDef, 1, "Encountered the error %s while forward by 1 filemark", m_driveErrorText.c_str());
                TLlog(m_pLogDef, 1, " Could not locate the chunk as could not forward by file mark");
                found = false;
            }
        }
    }
    // The loop cleared the end-of-file flag before its reads. After a failed search it is set
    // again, so the object does not look as if it had data ready at the chunk.
    if (!found) m_bEndOfFile = true;
    if (found) m_bChunkRelocated = true;
    // A found chunk's file is where the head now stands; the next open on this mount
    // spaces from there.
    m_llFileNumber = found ? chunkFile : keep;
    return found ? 1 : 0;
}

// Proves that the head stands behind the last mark by trying to pass one more. Success disproves
// it and sets anotherFileMark; error 773 is the wanted outcome. When false comes back with
// anotherFileMark unset, the check itself could not be carried out. On false the head is not put
// back, so the caller must not write from there.
bool TapeMediaFs::IsCurrentPositionEndOfValidData(bool& anotherFileMark) {
    anotherFileMark = false;
    if (m_pScsiTapeDrive == nullptr) return false;
    TLlog(m_pLogDef, 1, "Trying to seek to one filemark after the file mark");
    if (m_pScsiTapeDrive->forwardFileMark(1) == 0) {
        TLlog(m_pLogDef, 1, " Found another Filemark after the cached file mark position. Going to rewind the tape");
        anotherFileMark = true;
        return false;
    }
    const int err = takeDriveError();
    TLlog(m_pLogDef, 1, "Encountered the error %s while forwarding the tape by one file mark ", m_driveErrorText.c_str());
    // Any error but end of data says nothing about what follows the mark, so the position stays
    // unproven even though no further mark was found.
    if (err != 773) {
        m_sErrorMessage = m_driveErrorText;
        TLlog(m_pLogDef, 1,
              " Did not find any filemark after the cached file mark position. But the error code is not End of data. "
              "So going to rewind the tape");
        return false;
    }
    TLlog(m_pLogDef, 1, "Moving backwards on the tape by one file mark ");
    // The failed probe leaves the head at the end of data and not necessarily right behind the
    // mark. Crossing the last mark backwards and then forwards again puts it exactly there: with
    // 12 marks, back over mark 12 and once more past it.
    if (m_pScsiTapeDrive->backwardFileMark(1) != 0) {
        takeDriveError();
        TLlog(m_pLogDef, 1, "Encountered the error %s while moving back by one filemark on the tape ",
              m_driveErrorText.c_str());
        m_sErrorMessage = m_driveErrorText;
        TLlog(m_pLogDef, 1, "Failed to move backwards on the tape by one file mark ");
        return false;
    }
    TLlog(m_pLogDef, 1, "Fowarding by one filemark on the tape ");
    if (m_pScsiTapeDrive->forwardFileMark(1) != 0) {
        takeDriveError();
        TLlog(m_pLogDef, 1, "Encountered the error %s while forwarding the tape by 1 file mark", m_driveErrorText.c_str());
        m_sErrorMessage = m_driveErrorText;
        TLlog(m_pLogDef, 1, "Failed to forward by one filemark on the tape ");
        return false;
    }
    TLlog(m_pLogDef, 1, "Succeeded in moving to one file mark on the tape ");
    TLlog(m_pLogDef, 1,
          "Now Datamover is positioned on the right filemark and can use the cached filmark valuewithout rewinding the "
          "tape ");
    return true;
}

// Gives up the position on the tape when its mark could not be stored, so that the head does not
// stay at a place the database does not know. A failed rewind is only logged, and the caller gets
// no result. The cached marks in this object are not changed here.
void TapeMediaFs::ResetFileMarkerOnMedia() {
    TLlog(m_pLogDef, 1, "Updation of filemarker to database has failed.. rewinding the tape");
    if (m_pScsiTapeDrive == nullptr || m_pScsiTapeDrive->rewind() != 0) {
        errorString(1, "Error rewinding tape volid = %d", m_nVolId);
        takeDriveError();
        TLlog(m_pLogDef, 1, "Encountered the error %s while rewinding the tape(char *)", m_driveErrorText.c_str());
    }
}
