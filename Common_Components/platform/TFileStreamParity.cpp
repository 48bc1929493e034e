/*
 * Reads and writes files that end in a 4-byte checksum of their content, stored low byte first.
 * Opening for reading or verifying checks the whole file against that trailer unless noChecksum is
 * set, and a mismatch leaves the stream invalid. In the two write modes, data is summed as it
 * arrives, gathered in a cache, and followed by the trailer in Close. A failed write makes the
 * stream invalid for good, so Close can neither add a trailer nor commit a new file after it.
 */
#include "platform/TFileStreamParity.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include "platform/CAtomicFile.h"

// A plain sum over every byte of a file: the fuzz targets have no branch to
// learn in it, and its coverage counting cost them most of their time.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
uint32_t TFileStreamParity::Checksum(const void* data, size_t length, uint32_t start)
{
    // A byte taken as signed is the byte with its top bit flipped, less 128:
    // the sum is that of the flipped bytes less 128 for each byte. Eight
    // bytes at a time go into four 16-bit lanes (two bytes a lane a word, so
    // 128 words fit before the lanes are added up).
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The 128 per byte is taken off in advance, modulo 2^32. For the bytes FF 02 from a start of
    // 0: -256 + 127 + 130 = 1, which is -1 + 2.
    uint32_t s = start - static_cast<uint32_t>(length) * 128u;
    const uint64_t kFlip = 0x8080808080808080ull;
    const uint64_t kLanes = 0x00FF00FF00FF00FFull;
    while (length >= 8) {
        // A lane then reaches at most 128 * 2 * 255 = 65280, which fits in 16 bits; one more word
        // could carry into the next lane.
        const size_t words = std::min<size_t>(length / 8, 128);
        uint64_t lanes = 0;
        for (size_t i = 0; i < words; ++i, p += 8) {
            uint64_t w;
            memcpy(&w, p, sizeof(w));
            w ^= kFlip;
            lanes += (w & kLanes) + ((w >> 8) & kLanes);
        }
        length -= words * 8;
        s += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    }
    // The last 0 to 7 bytes are added singly, with the same flipped top bit.
    for (; length > 0; --length)
        s += static_cast<uint32_t>(*p++ ^ 0x80u);
    return s;
}

TFileStreamParity::TFileStreamParity(const AnsiString& path, int mode_, bool noChecksum_)
    : sum(0), mode(mode_), noChecksum(noChecksum_), valid(false), caching(false), cached(0), lengthAtOpen(0),
      closed(false), closeResult(false)
{
    if (path.IsEmpty())
        return;
    switch (mode) {
    case modeRead:
        file.reset(new CFile(path.std_str(), CFile::modeRead));
        break;
    case modeWriteExisting:
        file.reset(new CFile(path.std_str(), CFile::modeWrite));
        caching = true;
        break;
    case modeVerify:
        file.reset(new CFile(path.std_str(), CFile::modeReadWrite));
        break;
    case modeCreate: {
        std::unique_ptr<CAtomicFile> replacement(new CAtomicFile());
        // If the replacement cannot be created, file stays null and the stream is left invalid
        // below.
        if (replacement->Create(path.std_str()))
            file = std::move(replacement);
        caching = true;
        break;
    }
    default:
        return;
    }
    if (!file || !file->IsOpen()) {
        file.reset();
        return;
    }
    valid = true;
    if (mode == modeRead || mode == modeVerify) {
        // Taken before Verify, which drops the file on a mismatch.
        lengthAtOpen = static_cast<uint32_t>(file->GetLength());
        if (!noChecksum)
            Verify();
    }
}

// Sums everything but the last 4 bytes and compares the result with them. The cache serves as read
// buffer, which is free because the modes that verify do not cache writes. A file shorter than 4
// bytes fails.
void TFileStreamParity::Verify()
{
    unsigned long long length = file->GetLength();
    bool ok = length >= 4;
    unsigned long long left = ok ? length - 4 : 0;
    while (ok && left > 0) {
        unsigned piece = left < kVerifyPiece ? static_cast<unsigned>(left) : kVerifyPiece;
        int n = file->Read(cache, piece);
        if (n <= 0) {
            ok = false;  // the file ended before its trailer
            break;
        }
        sum = Checksum(cache, static_cast<size_t>(n), sum);
        left -= static_cast<unsigned>(n);
    }
    unsigned char trailer[4];
    if (ok)
        ok = file->Read(trailer, 4) == 4;
    if (ok) {
        // Built byte by byte, so the result does not depend on the machine's byte order: 01 02 00
        // 00 gives 513.
        uint32_t stored = static_cast<uint32_t>(trailer[0]) | (static_cast<uint32_t>(trailer[1]) << 8) |
                          (static_cast<uint32_t>(trailer[2]) << 16) | (static_cast<uint32_t>(trailer[3]) << 24);
        ok = stored == sum;
    }
    // The check has read to the end, so the caller needs the position back at the start; if that
    // fails, the file counts as invalid too.
    if (ok && file->SeekToBegin() == 0)
        return;
    file.reset();
    valid = false;
}

TFileStreamParity::~TFileStreamParity()
{
    Close();
}

void TFileStreamParity::Fail()
{
    valid = false;
    // Dropping the cached bytes keeps a later flush from writing them after a gap.
    cached = 0;
}

bool TFileStreamParity::WriteOut(const void* data, unsigned length)
{
    if (file->Write(data, length))
        return true;
    Fail();
    return false;
}

bool TFileStreamParity::FlushCache()
{
    if (!valid || !file)
        return false;
    if (cached == 0)
        return true;
    unsigned n = cached;
    cached = 0;
    return WriteOut(cache, n);
}

unsigned TFileStreamParity::Write(const void* buffer, unsigned length)
{
    if (!valid || !file || (buffer == nullptr && length != 0))
        return 0;
    // Summed before caching, so the sum covers cached bytes as well, and how the data is split
    // into calls does not change it.
    if (!noChecksum)
        sum = Checksum(buffer, length, sum);
    if (!caching)
        return WriteOut(buffer, length) ? length : 0;
    // A block larger than the cache is written directly, but only after the cached bytes that
    // precede it.
    if (length > kCacheSize) {
        if (!FlushCache() || !WriteOut(buffer, length))
            return 0;
        return length;
    }
    // Flushes when the new bytes would fill the cache exactly or overflow it. If the cache held
    // 100 bytes, 90 cached and 10 new would write out the 90 and keep the 10. After a flush, any
    // length that gets here fits.
    if (cached + length >= kCacheSize && !FlushCache())
        return 0;
    memcpy(cache + cached, buffer, length);
    cached += length;
    return length;
}

int TFileStreamParity::Read(void* buffer, unsigned length)
{
    if (!valid || !file)
        return 0;
    // Reading does not stop at the trailer; GetFileLengthWithoutChecksumParity tells where the
    // content ends.
    return file->Read(buffer, length);
}

// The offset is unsigned, so a seek from the current position only moves forward. A result of 0
// can mean either a refused seek or the start of the file.
long long TFileStreamParity::Seek(unsigned offset, int origin)
{
    if (!valid || !file)
        return 0;
    unsigned from;
    switch (origin) {
    case 0:
        from = CFile::begin;
        break;
    case 1:
        from = CFile::current;
        break;
    case 2:
        from = CFile::end;
        break;
    default:
        return 0;
    }
    // Cached bytes belong before the new position.
    if (!FlushCache())
        return 0;
    return file->Seek(static_cast<long long>(offset), from);
}

long long TFileStreamParity::GetPosition() const
{
    if (!file)
        return 0;
    long long position = file->GetPosition();
    // Cached bytes count as written: file position 8192 with 100 bytes cached gives 8292. A
    // negative error value is passed on unchanged.
    return position < 0 ? position : position + cached;
}

unsigned long long TFileStreamParity::GetFileLength() const
{
    return file ? file->GetLength() : 0;
}

unsigned long long TFileStreamParity::GetFileLengthWithoutChecksumParity() const
{
    if (!file)
        return 0;
    unsigned long long length = file->GetLength();
    if (noChecksum)
        return length;
    return length >= 4 ? length - 4 : 0;
}

// Finishes the file once; later calls, including the destructor's, return the first result. A
// stream in create mode that is destroyed without Close is therefore still committed if its writes
// succeeded.
bool TFileStreamParity::Close()
{
    if (closed)
        return closeResult;
    closed = true;
    bool writing = mode == modeWriteExisting || mode == modeCreate;
    bool ok = true;
    if (writing) {
        ok = FlushCache();
        if (ok && !noChecksum) {
            unsigned char trailer[4] = {static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8),
                                        static_cast<unsigned char>(sum >> 16), static_cast<unsigned char>(sum >> 24)};
            // Goes past Write, which would add the trailer to the sum.
            ok = WriteOut(trailer, 4);
        }
    }
    if (file) {
        if (mode == modeCreate) {
            // The cast holds because create mode stores nothing but a CAtomicFile in file.
            CAtomicFile* replacement = static_cast<CAtomicFile*>(file.get());
            if (ok)
                ok = replacement->Commit();
            else
                replacement->Abandon();
        } else if (writing) {
            // The calls stand left of && so that they run even after an earlier failure.
            ok = file->Flush() && ok;
            ok = file->Close() == 0 && ok;
        }
        file.reset();
    } else {
        ok = false;
    }
    if (!ok)
        valid = false;
    closeResult = ok;
    return ok;
}

uint32_t GetParityFileLength(const AnsiString& name, const AnsiString& folder)
{
    // The parts are joined as they are, so the folder must bring its own trailing '/'.
    AnsiString path = folder + name;
    struct stat64 st;
    if (stat64(path.c_str(), &st) != 0)
        return 0;
    // Opened without the checksum test, so the content is not read; the length returned includes
    // any trailer.
    TFileStreamParity stream(path, TFileStreamParity::modeRead, true);
    return stream.IsValidFile() ? stream.GetLengthAtOpen() : 0;
}
