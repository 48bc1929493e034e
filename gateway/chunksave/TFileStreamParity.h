// The upload program's checksummed file stream. Mode 0 reads an existing
// file and, unless noChecksum, verifies its trailing 32-bit little-endian
// sum of the payload bytes taken as signed 8-bit values. Mode 0xFFFF writes
// a new file through a 64 KiB cache (permissions 0644) that replaces the
// old one as a whole at Close, with the sum appended unless noChecksum.
// The layer's CFile failures are caught here: callers see results only.
#pragma once
#include <cstdint>
#include <memory>
#include "chunksave/AnsiString.h"
#include "chunksave/CFile.h"

class CAtomicFile;

namespace chunksave {

class TFileStreamParity {
public:
    static const unsigned kCacheSize = 65536;
    static const int kFilePermissions = 0644;

    TFileStreamParity(const AnsiString& path, int mode, bool noChecksum);
    // Close().
    ~TFileStreamParity();
    TFileStreamParity(const TFileStreamParity&) = delete;
    TFileStreamParity& operator=(const TFileStreamParity&) = delete;

    // False for a stream that could not be opened or verified, and after a
    // failed write.
    bool IsValidFile() const { return m_valid; }
    // length when the bytes were taken, 0 when refused or lost.
    unsigned Write(const void* buffer, unsigned length);
    // Bytes read, 0 at the end or on failure.
    int Read(void* buffer, unsigned length);
    // Origin 0 start, 1 current, 2 end; the new position, 0 when refused.
    long long Seek(unsigned offset, int origin);
    unsigned long long GetFileLengthWithoutChecksumParity() const;
    // Writes out and, for a write stream, replaces the file. True when the
    // file is complete on storage; closing again gives the first result.
    bool Close();
    // Drops a write stream: the old file stays as it was.
    void Abandon();

    static bool FileExists(const AnsiString& path);

private:
    bool FlushCache();
    void Verify();

    int m_mode;
    bool m_noChecksum;
    bool m_valid;
    bool m_closed;
    bool m_closeResult;
    uint32_t m_sum;
    unsigned long long m_length;
    std::unique_ptr<CFile> m_reader;
    std::unique_ptr<CAtomicFile> m_writer;
    std::unique_ptr<unsigned char[]> m_cache;
    unsigned m_cached;
};

}  // namespace chunksave
