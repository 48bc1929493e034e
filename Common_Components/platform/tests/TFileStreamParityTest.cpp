/*
 * Checks a file stream that appends a four-byte checksum to what is written and verifies it when a
 * file is opened for reading. The checksum is tested alone first, then whole files are written
 * with WriteStream or a stream object and compared byte for byte with what is on disk. Payload
 * supplies large contents and Trailer the expected last four bytes. Other tests cover the write
 * cache, seeking and writing in place. The replacement tests use CFile's write fault to show that
 * a new file takes the place of the old one only when it was written completely.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include "platform/CFile.h"
#include "platform/TFileStreamParity.h"
#include "platform/tests/TempFolder.h"

namespace {

// Lays out the sum with its low byte first, whatever the byte order of the machine: 33 becomes 21
// 00 00 00 in hex.
std::string Trailer(uint32_t sum)
{
    std::string t(4, '\0');
    for (int i = 0; i < 4; ++i)
        t[i] = static_cast<char>(sum >> (8 * i));
    return t;
}

// Writes a checksummed file through the stream; the result of Close.
bool WriteStream(const std::string& path, const std::string& payload, bool noChecksum = false)
{
    std::unique_ptr<TFileStreamParity> s(new TFileStreamParity(path.c_str(), TFileStreamParity::modeCreate, noChecksum));
    if (!s->IsValidFile())
        return false;
    if (s->Write(payload.data(), static_cast<unsigned>(payload.size())) != payload.size())
        return false;
    // Success is known only here, since Write may have left the data in the cache and the trailer
    // is still to come.
    return s->Close();
}

// Gives the same bytes on every run. i * 37 alone would repeat every 256 bytes; the i / 251 term
// shifts the pattern, so blocks that are swapped or written twice show up in a comparison.
std::string Payload(size_t n)
{
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<char>((i * 37 + i / 251) & 0xFF);
    return p;
}

class FileStreamTest : public ::testing::Test {
protected:
    // The write fault is static state of CFile. It is reset here because a failed ASSERT leaves a
    // test early and the next one would inherit the fault.
    void TearDown() override { CFile::SetWriteFaultAfter(-1); }
    TempFolder dir;
};

}  // namespace

TEST(FileStreamChecksum, SignedByteSum)
{
    // Bytes count as signed values and the sum wraps at 32 bits. 01 and FF give 1 - 1 = 0, a
    // single 80 gives -128, stored as 0xFFFFFF80, and 10 20 F0 01 give 16 + 32 - 16 + 1 = 33.
    struct Case {
        std::string bytes;
        uint32_t sum;
    };
    const Case cases[] = {
        {std::string("\x01\xFF", 2), 0},
        {std::string("\x80", 1), 0xFFFFFF80u},
        {std::string(), 0},
        {std::string("\x10\x20\xF0\x01", 4), 33},
        {std::string("\x7F\x7F", 2), 254},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TFileStreamParity::Checksum(c.bytes.data(), c.bytes.size()), c.sum);
}

// The sum over any length and start (the word-wise part and the bytes after
// it), against the sum taken byte by byte; all 0x80 and all 0x7F bytes are
// the largest sums a lane can take.
TEST(FileStreamChecksum, AnyLengthAndStartMatchTheByteSum)
{
    std::vector<uint8_t> bytes(5000);
    uint32_t seed = 12345;
    // A fixed seed makes the bytes the same on every run, so a failing length and start can be
    // repeated.
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    // The highest byte read is at 7 + 2999 - 1 = 3005, so 3008 bytes are enough for each start and
    // length.
    std::vector<uint8_t> low(3008, 0x80), high(3008, 0x7F);
    for (const std::vector<uint8_t>* v : {&bytes, &low, &high})
        for (size_t from : {0u, 1u, 7u})
            for (size_t n : {0u, 1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 2999u}) {
                // 77 is also passed as the third argument of Checksum, the sum to start from,
                // which lets a sum be carried on from one piece to the next.
                uint32_t expected = 77;
                for (size_t i = from; i < from + n; ++i)
                    expected += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>((*v)[i])));
                ASSERT_EQ(TFileStreamParity::Checksum(v->data() + from, n, 77), expected) << from << " " << n;
            }
}

TEST_F(FileStreamTest, WrittenFileCarriesLittleEndianTrailer)
{
    std::string path = dir / "Doors.DAT";
    ASSERT_TRUE(WriteStream(path, std::string("\x10\x20\xF0\x01", 4)));
    EXPECT_EQ(TempFolder::ReadBytes(path), std::string("\x10\x20\xF0\x01\x21\x00\x00\x00", 8));

    ASSERT_TRUE(WriteStream(path, std::string("\x80", 1)));
    EXPECT_EQ(TempFolder::ReadBytes(path), std::string("\x80\x80\xFF\xFF\xFF", 5));

    // An empty payload still gets a trailer, so the file is four zero bytes long and not empty.
    ASSERT_TRUE(WriteStream(path, ""));
    EXPECT_EQ(TempFolder::ReadBytes(path), std::string(4, '\0'));
    EXPECT_EQ(dir.Count(), 1u);  // no temporary file left behind
}

TEST_F(FileStreamTest, ReadVerifiesAndRefusesDamage)
{
    std::string path = dir / "Cards.DAT";
    ASSERT_TRUE(WriteStream(path, "abcdef"));
    for (int mode : {TFileStreamParity::modeRead, TFileStreamParity::modeVerify}) {
        TFileStreamParity s(path.c_str(), mode, false);
        ASSERT_TRUE(s.IsValidFile()) << mode;
        // Opening has already read the file to verify it, so the position must be back at the
        // start for the first Read.
        EXPECT_EQ(s.GetPosition(), 0);
        EXPECT_EQ(s.GetFileLength(), 10u);
        EXPECT_EQ(s.GetFileLengthWithoutChecksumParity(), 6u);
        EXPECT_EQ(s.GetLengthAtOpen(), 10u);
        EXPECT_EQ(s.GetSum(), TFileStreamParity::Checksum("abcdef", 6));
        char b[7] = {};
        EXPECT_EQ(s.Read(b, 6), 6);
        EXPECT_STREQ(b, "abcdef");
        EXPECT_EQ(s.Seek(2, 0), 2);
        EXPECT_EQ(s.Seek(1, 1), 3);
        // The end used by Seek includes the trailer: 10, not the payload length 6.
        EXPECT_EQ(s.Seek(0, 2), 10);
        EXPECT_EQ(s.Seek(0, 3), 0);  // unknown origin: no move
        EXPECT_EQ(s.GetPosition(), 10);
    }
    const std::string good = TempFolder::ReadBytes(path);
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // Flipping this bit changes a payload byte's signed value by 4, so the sum no longer
        // matches. In the last four bytes it changes the stored sum instead, so damage at each
        // position of the file is covered.
        bad[i] = static_cast<char>(bad[i] ^ 0x04);
        TempFolder::WriteBytes(path, bad);
        EXPECT_FALSE(TFileStreamParity(path.c_str(), TFileStreamParity::modeRead, false).IsValidFile()) << i;
        EXPECT_FALSE(TFileStreamParity(path.c_str(), TFileStreamParity::modeVerify, false).IsValidFile()) << i;
    }
    TempFolder::WriteBytes(path, good.substr(0, 8));  // torn: trailer cut off
    EXPECT_FALSE(TFileStreamParity(path.c_str(), TFileStreamParity::modeRead, false).IsValidFile());
}

TEST_F(FileStreamTest, InvalidStreamsAnswerZero)
{
    std::string shortFile = dir / "short";
    TempFolder::WriteBytes(shortFile, "abc");
    std::string zeroFile = dir / "zero";
    TempFolder::WriteBytes(zeroFile, std::string(4, '\0'));
    // Four zero bytes are a valid file: the payload is empty, its sum is 0 and the trailer says 0.
    EXPECT_TRUE(TFileStreamParity(zeroFile.c_str(), 0, false).IsValidFile());  // empty payload

    struct Case {
        std::string path;
        int mode;
    };
    // The reasons differ: a file shorter than its trailer, missing files in three modes, an empty
    // path, modes 3 and -1 on a file that is itself valid, and a folder that does not exist.
    const Case cases[] = {
        {shortFile, 0}, {dir / "missing", 0}, {dir / "missing", 1}, {dir / "missing", 2},
        {"", 0xFFFF},   {zeroFile, 3},        {zeroFile, -1},       {dir / "nofolder/x", 0xFFFF},
    };
    for (const Case& c : cases) {
        TFileStreamParity s(c.path.c_str(), c.mode, false);
        EXPECT_FALSE(s.IsValidFile()) << c.path << " mode " << c.mode;
        char b[4];
        EXPECT_EQ(s.Write("x", 1), 0u);
        EXPECT_EQ(s.Read(b, 4), 0);
        EXPECT_EQ(s.Seek(0, 0), 0);
        EXPECT_EQ(s.GetPosition(), 0);
        EXPECT_EQ(s.GetFileLength(), 0u);
        EXPECT_EQ(s.GetFileLengthWithoutChecksumParity(), 0u);
        EXPECT_FALSE(s.Close());
    }
    // The refused opens must not have changed the good file or created one of the missing ones.
    EXPECT_EQ(TempFolder::ReadBytes(zeroFile), std::string(4, '\0'));
    EXPECT_EQ(dir.Count(), 2u);
}

TEST_F(FileStreamTest, NoChecksumIsAPlainFile)
{
    std::string path = dir / "plain";
    ASSERT_TRUE(WriteStream(path, "abc", true));
    EXPECT_EQ(TempFolder::ReadBytes(path), "abc");
    TFileStreamParity s(path.c_str(), TFileStreamParity::modeRead, true);
    ASSERT_TRUE(s.IsValidFile());
    EXPECT_EQ(s.GetFileLengthWithoutChecksumParity(), 3u);
    EXPECT_EQ(s.GetFileLength(), 3u);
    // The same three bytes are refused when a checksum is expected, as they can't even hold a
    // trailer.
    EXPECT_FALSE(TFileStreamParity(path.c_str(), TFileStreamParity::modeRead, false).IsValidFile());
}

TEST_F(FileStreamTest, CacheKeepsOrderAcrossLargeWrites)
{
    std::string path = dir / "big";
    const std::string head = Payload(100);
    const std::string body = Payload(70000);
    const std::string exact = Payload(65536);
    {
        TFileStreamParity s(path.c_str(), TFileStreamParity::modeCreate, false);
        ASSERT_TRUE(s.IsValidFile());
        EXPECT_EQ(s.Write(head.data(), 100), 100u);
        EXPECT_EQ(s.GetFileLength(), 0u);  // still in the cache
        EXPECT_EQ(s.GetPosition(), 100);
        // The 100 cached bytes must reach the file before this block, or the order would be wrong.
        // Afterwards the file length is 100 + 70000. GetPosition counts cached bytes as well, so
        // it can be ahead of GetFileLength.
        EXPECT_EQ(s.Write(body.data(), 70000), 70000u);
        EXPECT_EQ(s.GetFileLength(), 70100u);
        EXPECT_EQ(s.Write(exact.data(), 65536), 65536u);
        EXPECT_EQ(s.Write("z", 1), 1u);
        EXPECT_EQ(s.GetPosition(), 70100 + 65536 + 1);
    }  // the destructor finishes the file
    std::string all = head + body + exact + "z";
    EXPECT_EQ(TempFolder::ReadBytes(path), all + Trailer(TFileStreamParity::Checksum(all.data(), all.size())));

    TFileStreamParity r(path.c_str(), TFileStreamParity::modeRead, false);  // verified in 32 KiB pieces
    ASSERT_TRUE(r.IsValidFile());
    EXPECT_EQ(r.GetFileLengthWithoutChecksumParity(), all.size());
}

TEST_F(FileStreamTest, SeekWritesOutTheCacheFirst)
{
    std::string path = dir / "seek";
    {
        TFileStreamParity s(path.c_str(), TFileStreamParity::modeCreate, true);
        s.Write("abc", 3);
        // The cached "abc" has to go to the file before the position moves. X then replaces only
        // the first letter.
        EXPECT_EQ(s.Seek(0, 0), 0);
        s.Write("X", 1);
    }
    EXPECT_EQ(TempFolder::ReadBytes(path), "Xbc");
}

TEST_F(FileStreamTest, ModeOneWritesInPlace)
{
    std::string path = dir / "inplace";
    TempFolder::WriteBytes(path, "ABCDEFGHIJ");
    {
        TFileStreamParity s(path.c_str(), TFileStreamParity::modeWriteExisting, false);
        ASSERT_TRUE(s.IsValidFile());
        EXPECT_EQ(s.Write("xy", 2), 2u);
        EXPECT_TRUE(s.Close());
    }
    // This mode neither truncates nor replaces the file. Two payload bytes and the four-byte
    // trailer cover the first six of ten bytes, and GHIJ stays behind them.
    EXPECT_EQ(TempFolder::ReadBytes(path), "xy" + Trailer(TFileStreamParity::Checksum("xy", 2)) + "GHIJ");
}

TEST_F(FileStreamTest, ReplacementIsWholeAndKeepsPermissions)
{
    std::string path = dir / "Relays.DAT";
    ASSERT_TRUE(WriteStream(path, "old"));
    // An unusual mode is set on the old file so that the check below can tell whether the
    // replacement took it over or got the default.
    chmod(path.c_str(), 0640);
    const std::string before = TempFolder::ReadBytes(path);
    {
        TFileStreamParity w(path.c_str(), TFileStreamParity::modeCreate, false);
        ASSERT_TRUE(w.IsValidFile());
        const std::string big = Payload(200000);
        EXPECT_EQ(w.Write(big.data(), 200000), 200000u);
        // A reader meanwhile still sees the whole old file.
        TFileStreamParity r(path.c_str(), TFileStreamParity::modeRead, false);
        EXPECT_TRUE(r.IsValidFile());
        EXPECT_EQ(TempFolder::ReadBytes(path), before);
        EXPECT_TRUE(w.Close());
        EXPECT_TRUE(w.Close());  // again: the first result
    }
    EXPECT_EQ(TFileStreamParity(path.c_str(), 0, false).GetFileLengthWithoutChecksumParity(), 200000u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.Count(), 1u);
}

TEST_F(FileStreamTest, FailedWriteIsReportedAndOldFileSurvives)
{
    std::string path = dir / "Inputs.DAT";
    ASSERT_TRUE(WriteStream(path, "previous definition"));
    const std::string before = TempFolder::ReadBytes(path);
    const std::string big = Payload(100000);

    // The disk fills half way through the payload.
    CFile::SetWriteFaultAfter(30000);
    {
        TFileStreamParity w(path.c_str(), TFileStreamParity::modeCreate, false);
        ASSERT_TRUE(w.IsValidFile());
        // Write reports 0 and not the part that did fit. From then on the stream is invalid,
        // refuses more data, and Close fails.
        EXPECT_EQ(w.Write(big.data(), 100000), 0u);
        EXPECT_FALSE(w.IsValidFile());
        EXPECT_EQ(w.Write("x", 1), 0u);
        EXPECT_FALSE(w.Close());
    }
    EXPECT_EQ(TempFolder::ReadBytes(path), before);
    EXPECT_EQ(dir.Count(), 1u);

    // The cached payload fits, but the trailer does not.
    CFile::SetWriteFaultAfter(1000);
    {
        TFileStreamParity w(path.c_str(), TFileStreamParity::modeCreate, false);
        // All 1000 bytes are accepted because they only go to the cache. The fault is met in
        // Close, when the four trailer bytes go past the limit, so a caller that checks only Write
        // would miss it.
        EXPECT_EQ(w.Write(big.data(), 1000), 1000u);
        EXPECT_FALSE(w.Close());
    }
    EXPECT_EQ(TempFolder::ReadBytes(path), before);

    // A failure noticed only by the destructor also leaves the old file.
    CFile::SetWriteFaultAfter(10);
    {
        TFileStreamParity w(path.c_str(), TFileStreamParity::modeCreate, false);
        EXPECT_EQ(w.Write(big.data(), 500), 500u);
    }
    CFile::SetWriteFaultAfter(-1);
    EXPECT_EQ(TempFolder::ReadBytes(path), before);
    EXPECT_TRUE(TFileStreamParity(path.c_str(), 0, false).IsValidFile());
    EXPECT_EQ(dir.Count(), 1u);
}

TEST_F(FileStreamTest, ParityFileLength)
{
    ASSERT_TRUE(WriteStream(dir / "Eight.DAT", "abcd"));
    // The folder is given with its closing slash; with an empty folder the name can be a full
    // path. The length includes the trailer, 4 + 4 = 8, and a missing file gives 0.
    EXPECT_EQ(GetParityFileLength("Eight.DAT", (dir.Path() + "/").c_str()), 8u);
    EXPECT_EQ(GetParityFileLength((dir / "Eight.DAT").c_str(), ""), 8u);
    EXPECT_EQ(GetParityFileLength("Missing.DAT", (dir.Path() + "/").c_str()), 0u);
    TempFolder::WriteBytes(dir / "Damaged.DAT", "xyz");  // not verified: the plain length
    EXPECT_EQ(GetParityFileLength("Damaged.DAT", (dir.Path() + "/").c_str()), 3u);
}
