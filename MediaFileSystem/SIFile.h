#pragma once
// Readers of deduplicated chunk files.
//
// CBufferedFileReader: a read-only buffered view of one file reached through a file
// object of the file-system access library. Bytes are handed out from one buffer that is
// refilled in whole buffer-sized reads; a read that finds the buffer empty and wants at
// least a buffer's worth goes straight into the caller's memory; a seek inside the
// buffered window costs no file access. The buffer size is the caller's (64 KB by
// default) unless the setting "nBufFileRdrReadSizeKB" of the "Varnhold" section gives
// one for every reader of the process.
#include "platform/fs/FSInterface.h"
#include "platform/util/AutoMemory.h"
#include "platform/util/KoError.h"
#include "platform/util/KoFile.h"

#include <cstdint>

class CBufferedFileReader {
public:
    // With parameters the reader gets a file object of its own; without, only Close and
    // destruction are valid.
    explicit CBufferedFileReader(CFSInitParams* params);
    ~CBufferedFileReader();
    CBufferedFileReader(const CBufferedFileReader&) = delete;
    CBufferedFileReader& operator=(const CBufferedFileReader&) = delete;

    // Sizes the buffer (the setting overrides `size`) and empties the window.
    CKoError Init(unsigned int size);
    CKoError Open(const char* path, int flags, int mode);
    CKoError Close();
    // Up to `count` bytes at the current position; fewer (or none) at the end of the file.
    CKoError Read(void* buffer, unsigned int count, unsigned int* read);
    // whence 0 start, 1 current position, 2 end (the size taken at Open); offsets wrap
    // modulo 2^64, so a backward relative seek passes the two's complement.
    CKoError Seek(unsigned long long offset, int whence, CKoFile::offset* previous);
    CKoError Tell(unsigned long long& position);
    bool IsValid();
    CFileInterface* GetFileInterface() { return m_pFile; }

    unsigned int GetBufferSize() const { return m_uBufSize; }

private:
    CKoError FillInternalBuffer();

    unsigned int m_uBufSize;
    CAutoMemory<char> m_Buffer;
    unsigned int m_uValidBytes;
    unsigned int m_uReadPos;
    bool m_bRefillPending;
    unsigned int m_uPendingSkip;
    unsigned long long m_uBufFileOffset;
    unsigned long long m_uFileSize;
    CFileInterface* m_pFile;
    bool m_bEof;
    // The window describes bytes that went straight to a caller: the buffer does not
    // hold them, so a seek into the window must refill.
    bool m_bWindowNotBuffered;
};
