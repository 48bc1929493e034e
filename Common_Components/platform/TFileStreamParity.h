// File stream of the definition and data files: the payload followed by a
// 4-byte little-endian sum of all payload bytes taken as signed 8-bit
// values. Reading verifies the sum at open; writing appends it at the end.
// Files written in mode 0xFFFF replace the old file as a whole at Close.
// Paths are full paths as the program opens them.
#pragma once
#include <cstdint>
#include <memory>
#include "platform/AnsiString.h"
#include "platform/CFile.h"

class TFileStreamParity {
public:
    enum Mode {
        modeRead = 0,          // existing file, verified at open
        modeWriteExisting = 1, // existing file from its start, in place, cached
        modeVerify = 2,        // existing file read-write, verified, nothing appended
        modeCreate = 0xFFFF,   // new contents replacing the file at Close, cached
    };
    static const unsigned kCacheSize = 65536;
    static const unsigned kVerifyPiece = 32768;

    TFileStreamParity(const AnsiString& path, int mode, bool noChecksum);
    // Close().
    ~TFileStreamParity();
    TFileStreamParity(const TFileStreamParity&) = delete;
    TFileStreamParity& operator=(const TFileStreamParity&) = delete;

    // False for a stream that could not be opened or verified, and after a
    // failed write.
    bool IsValidFile() const { return valid; }
    // length when the bytes were taken; 0 on an invalid stream or when
    // writing them out failed (the stream is then invalid).
    unsigned Write(const void* buffer, unsigned length);
    // Bytes read, 0 at the end or on an invalid stream, -1 on error.
    int Read(void* buffer, unsigned length);
    // Origin 0 start, 1 current, 2 end; the new position, 0 when refused.
    long long Seek(unsigned offset, int origin);
    // The stream position, counting bytes still in the cache.
    long long GetPosition() const;
    unsigned long long GetFileLength() const;
    unsigned long long GetFileLengthWithoutChecksumParity() const;
    // Writes the cache out; false (the stream becomes invalid) on failure.
    bool FlushCache();
    // Finishes the file: cache, trailer (write modes with the checksum) and,
    // in mode 0xFFFF, the replacement of the old file. True when the file is
    // complete on storage; false when anything failed, and in mode 0xFFFF
    // the old file is then left as it was. Closing again gives the result of
    // the first close.
    bool Close();

    uint32_t GetSum() const { return sum; }
    uint32_t GetLengthAtOpen() const { return lengthAtOpen; }

    // The checksum of a byte block, continued from start.
    static uint32_t Checksum(const void* data, size_t length, uint32_t start = 0);

private:
    void Verify();
    bool WriteOut(const void* data, unsigned length);
    void Fail();

    uint32_t sum;
    int mode;
    bool noChecksum;
    bool valid;
    std::unique_ptr<CFile> file;
    bool caching;
    uint32_t cached;
    unsigned char cache[kCacheSize];
    uint32_t lengthAtOpen;
    bool closed;
    bool closeResult;
};

// Length, trailer included, of the file folder + name; 0 when missing.
uint32_t GetParityFileLength(const AnsiString& name, const AnsiString& folder);
