/*
 * Reads or writes a file whose last four bytes can hold a checksum of the rest. A read stream is
 * verified in full by the constructor before the caller gets any data. A write stream gathers
 * bytes in the cache while m_sum grows, and Close flushes the cache, appends the sum and commits.
 * m_valid gates each transfer: once it is false, Read, Write and Seek return 0. Close and Abandon
 * both set m_closed, so whichever comes first decides the result.
 */
#include "chunksave/TFileStreamParity.h"

#include <unistd.h>
#include <cstring>
#include "platform/CAtomicFile.h"
#include "platform/TFileStreamParity.h"

namespace chunksave {

TFileStreamParity::TFileStreamParity(const AnsiString& path, int mode, bool noChecksum)
    : m_mode(mode), m_noChecksum(noChecksum), m_valid(false), m_closed(false), m_closeResult(false), m_sum(0),
      m_length(0), m_cached(0)
{
    if (path.Length() == 0)
        return;
    if (mode == 0) {
        try {
            m_reader.reset(new CFile(path.c_str(), CFile::modeRead));
            m_length = m_reader->GetLength();
            // Set before Verify runs, which clears it again when the check fails.
            m_valid = true;
        } catch (int) {
            m_reader.reset();
            return;
        }
        if (!noChecksum)
            Verify();
    } else if (mode == 0xFFFF) {
        // The nothrow form gives null when memory is short; m_valid then stays false and Create is
        // not called.
        m_cache.reset(new (std::nothrow) unsigned char[kCacheSize]);
        m_writer.reset(new CAtomicFile());
        m_valid = m_cache && m_writer->Create(path.c_str(), kFilePermissions);
        if (!m_valid)
            m_writer.reset();
    }
}

TFileStreamParity::~TFileStreamParity()
{
    Close();
}

void TFileStreamParity::Verify()
{
    // A file shorter than its trailer fails. One of exactly four bytes has an empty payload and
    // passes only if the stored sum is 0.
    bool ok = m_length >= 4;
    try {
        unsigned char piece[32768];
        unsigned long long left = ok ? m_length - 4 : 0;
        while (ok && left > 0) {
            // The payload is summed in pieces so that its size does not matter to memory: a
            // 70000-byte file has 69996 payload bytes, read as 32768, 32768 and 4460.
            unsigned want = left < sizeof piece ? static_cast<unsigned>(left) : static_cast<unsigned>(sizeof piece);
            unsigned n = m_reader->Read(piece, want);
            if (n == 0)
                ok = false;
            m_sum = ::TFileStreamParity::Checksum(piece, n, m_sum);
            left -= n;
        }
        unsigned char trailer[4];
        if (ok)
            ok = m_reader->Read(trailer, 4) == 4;
        if (ok) {
            // Assembled byte by byte, so the result does not depend on the processor's byte order:
            // 01 02 00 00 gives 513.
            uint32_t stored = static_cast<uint32_t>(trailer[0]) | (static_cast<uint32_t>(trailer[1]) << 8) |
                              (static_cast<uint32_t>(trailer[2]) << 16) | (static_cast<uint32_t>(trailer[3]) << 24);
            ok = stored == m_sum;
        }
        if (ok)
            m_reader->SeekToBegin();
    } catch (int) {
        ok = false;
    }
    if (!ok) {
        m_reader.reset();
        m_valid = false;
    }
}

bool TFileStreamParity::FlushCache()
{
    if (!m_valid || !m_writer)
        return false;
    // A failed write makes the stream invalid for good: later writes are refused and Close
    // abandons the file instead of committing it.
    if (m_cached > 0 && !m_writer->Write(m_cache.get(), m_cached))
        m_valid = false;
    m_cached = 0;
    return m_valid;
}

unsigned TFileStreamParity::Write(const void* buffer, unsigned length)
{
    if (!m_valid || !m_writer || (buffer == nullptr && length != 0))
        return 0;
    if (!m_noChecksum)
        m_sum = ::TFileStreamParity::Checksum(buffer, length, m_sum);
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    unsigned left = length;
    while (left > 0) {
        // Take what still fits: with 65000 bytes cached, a 1000-byte write copies 536, flushes,
        // then copies the other 464.
        unsigned n = kCacheSize - m_cached < left ? kCacheSize - m_cached : left;
        memcpy(m_cache.get() + m_cached, p, n);
        m_cached += n;
        p += n;
        left -= n;
        // Flushing as soon as the cache is full keeps m_cached below kCacheSize at the top of the
        // loop, so n is never 0 there.
        if (m_cached == kCacheSize && !FlushCache())
            return 0;
    }
    return length;
}

int TFileStreamParity::Read(void* buffer, unsigned length)
{
    if (!m_valid || !m_reader)
        return 0;
    try {
        return static_cast<int>(m_reader->Read(buffer, length));
    } catch (int) {
        return 0;
    }
}

long long TFileStreamParity::Seek(unsigned offset, int origin)
{
    if (!m_valid || origin < 0 || origin > 2)
        return 0;
    if (m_reader) {
        try {
            return m_reader->Seek(offset, static_cast<unsigned>(origin));
        } catch (int) {
            return 0;
        }
    }
    // The cached bytes belong at the old position and must be written before it moves.
    if (!FlushCache())
        return 0;
    long long position = m_writer->Seek(static_cast<long long>(offset), origin == 0 ? ::CFile::begin
                                                                         : origin == 1 ? ::CFile::current
                                                                                       : ::CFile::end);
    return position < 0 ? 0 : position;
}

unsigned long long TFileStreamParity::GetFileLengthWithoutChecksumParity() const
{
    // m_length is set only when a file is opened for reading, so a write stream reports 0 here.
    if (m_noChecksum)
        return m_length;
    return m_length >= 4 ? m_length - 4 : 0;
}

bool TFileStreamParity::Close()
{
    if (m_closed)
        return m_closeResult;
    m_closed = true;
    m_reader.reset();
    // Without a writer this is a read stream, or a write stream whose file could not be created;
    // the mode test makes the latter false.
    if (!m_writer)
        return m_closeResult = m_valid && m_mode == 0;
    // The cache goes out first so that the trailer follows the last payload byte.
    bool ok = FlushCache();
    if (ok && !m_noChecksum) {
        unsigned char trailer[4] = {static_cast<unsigned char>(m_sum), static_cast<unsigned char>(m_sum >> 8),
                                    static_cast<unsigned char>(m_sum >> 16), static_cast<unsigned char>(m_sum >> 24)};
        ok = m_writer->Write(trailer, 4);
    }
    if (ok)
        ok = m_writer->Commit();
    else
        m_writer->Abandon();
    m_writer.reset();
    m_valid = false;
    return m_closeResult = ok;
}

void TFileStreamParity::Abandon()
{
    if (m_closed)
        return;
    // Marks the stream closed so that the destructor's Close returns at once and commits nothing.
    m_closed = true;
    if (m_writer)
        m_writer->Abandon();
    m_writer.reset();
    m_reader.reset();
    m_valid = false;
    m_closeResult = false;
}

bool TFileStreamParity::FileExists(const AnsiString& path)
{
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace chunksave
