// The upload program's own string, file and time layer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include "chunksave/AnsiString.h"
#include "chunksave/CFile.h"
#include "chunksave/FileFunctions.h"
#include "chunksave/TFileStreamParity.h"
#include "chunksave/TimeFunctions.h"
#include "platform/tests/TempFolder.h"

using chunksave::AnsiString;
using chunksave::CFile;
using chunksave::CString;

namespace {

// Passes the length explicitly, so zero bytes inside the string survive and a comparison covers
// them too.
std::string S(const CString& s)
{
    return std::string(static_cast<const char*>(s), static_cast<size_t>(s.GetLength()));
}

TEST(ChunkSaveStringTest, AnsiStringOperationsOfTheUploadCode)
{
    AnsiString abc("abc");
    // Pos counts from 1, which leaves 0 free to mean absent: "b" in "abc" is at 2. The empty text
    // is found at 1.
    EXPECT_EQ(2, abc.Pos("b"));
    EXPECT_EQ(0, abc.Pos("x"));
    EXPECT_EQ(1, abc.Pos(""));
    // SubString counts from 0, unlike Pos. A count past the end is cut, a negative start acts as
    // 0, and a start past the end or a negative count gives an empty string.
    EXPECT_EQ("bc", S(abc.SubString(1, 5)));
    EXPECT_EQ("", S(abc.SubString(5, 1)));
    EXPECT_EQ("ab", S(abc.SubString(-3, 2)));
    EXPECT_EQ("", S(abc.SubString(1, -1)));
    EXPECT_STREQ("", AnsiString().c_str());
    EXPECT_EQ(0, AnsiString().Length());

    AnsiString quotes("\"\"a\"");
    EXPECT_EQ(3, quotes.Remove('"'));
    EXPECT_EQ("a", S(quotes));
    // TrimLeft keeps what follows the first such character and leaves further ones alone, so "{{x"
    // becomes "{x". When the character is absent nothing remains, as "abc" shows.
    AnsiString brace("{{x");
    brace.TrimLeft('{');
    EXPECT_EQ("{x", S(brace));
    AnsiString none("abc");
    none.TrimLeft('{');
    EXPECT_EQ("", S(none));

    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE(abc != "abcd");
    EXPECT_TRUE(abc != "ab");
    EXPECT_EQ("abc-7x", S(abc + AnsiString::IntToStr(-7) + 'x'));
    AnsiString grown(abc);
    grown += AnsiString("de");
    grown += 'f';
    EXPECT_EQ("abcdef", S(grown));
    EXPECT_EQ("abc", S(abc));  // copies are independent

    // Four bytes hold three characters and the terminator. The expected string takes its fourth
    // byte from the literal's own zero, so the terminator is compared as well.
    char field[4];
    AnsiString("abcdef").CopyToCharArray(field, 4, true);
    EXPECT_EQ(std::string("abc", 4), std::string(field, 4));
    // LastDelimiter counts from 0 and reports absence as -1, so its result cannot be mixed with
    // one from Pos.
    EXPECT_EQ(3, AnsiString("a/b/c").LastDelimiter('/'));
    EXPECT_EQ(-1, AnsiString("abc").LastDelimiter('/'));
    // Insert positions count from 1: 2 puts the text before the second character. Position 0 means
    // the front, and one past the end appends.
    EXPECT_EQ("xab", S(AnsiString("ab").Insert("x", 0)));
    EXPECT_EQ("axb", S(AnsiString("ab").Insert("x", 2)));
    EXPECT_EQ("abx", S(AnsiString("ab").Insert("x", 9)));
    AnsiString padded(" \tab \n");
    // Trim changes the object itself besides returning the result, hence the second check.
    EXPECT_EQ("ab", S(padded.Trim()));
    EXPECT_EQ("ab", S(padded));
}

TEST(ChunkSaveStringTest, CStringTable)
{
    CString ab("a,b");
    // Parts count from 0, and an index past the last part gives an empty string. A text without
    // the delimiter is returned whole for index 3 too.
    EXPECT_EQ("b", S(ab.Part(',', 1)));
    EXPECT_EQ("", S(ab.Part(',', 5)));
    EXPECT_EQ("ab", S(CString("ab").Part(',', 3)));
    EXPECT_EQ(3, CString("a,,b").PartCount(','));
    EXPECT_EQ(0, CString("").PartCount(','));
    // The parts of "a,,b" begin at 0, 2 and 3, the middle one being empty. Index 3 does not exist
    // and gives 0, the same as the first part, so 0 alone does not prove that a part is there.
    EXPECT_EQ(3, CString("a,,b").PartBegin(',', 2));
    EXPECT_EQ(0, CString("a,,b").PartBegin(',', 3));
    EXPECT_EQ(0, CString("a,,b").PartBegin(',', 0));

    // Comparing with null gives 0, the same result as for equal strings.
    EXPECT_EQ(0, CString("abc").Compare(nullptr));
    EXPECT_LT(CString("ab").Compare("abc"), 0);
    EXPECT_GT(CString("abd").Compare("abc"), 0);
    EXPECT_EQ(0, CString("AbC").CompareNoCase("aBc"));
    EXPECT_EQ('\0', CString("ab").GetAt(2));
    EXPECT_EQ('\0', CString("ab")[-1]);

    CString r("aXbXXc");
    EXPECT_EQ(3, r.Replace('X', '-'));
    EXPECT_EQ("a-b--c", S(r));
    // The replacement contains the searched text. A count of 2 shows that inserted text is not
    // searched again, which would otherwise never end.
    CString t("one two one");
    EXPECT_EQ(2, t.Replace("one", "oneone"));
    EXPECT_EQ("oneone two oneone", S(t));
    EXPECT_EQ(-1, t.Replace(nullptr, "x"));

    CString d("abcdef");
    // Delete returns the new length, not the number removed: 6 - 2 = 4. A count past the end is
    // cut, leaving just "a".
    EXPECT_EQ(4, d.Delete(1, 2));
    EXPECT_EQ("adef", S(d));
    EXPECT_EQ(1, d.Delete(1, 99));
    EXPECT_EQ(4, CString("abc").Insert(10, 'x'));
    EXPECT_EQ(2, CString("abcb").Find('c'));
    EXPECT_EQ(3, CString("abcb").Find('b', 2));
    EXPECT_EQ(2, CString("abcabc").Find("ca"));
    EXPECT_EQ(-1, CString("abc").Find(static_cast<const char*>(nullptr)));
    EXPECT_EQ(3, CString("abcb").ReverseFind('b'));

    CString trim("x.y.z");
    trim.TrimRight('.');  // cut before the character preceding the last dot
    EXPECT_EQ("x.", S(trim));
    // The last dot is at 1, so the cut falls at 0 and nothing is left.
    CString early("a.b");
    early.TrimRight('.');
    EXPECT_EQ("", S(early));
    CString white(" \t\r ab \v\f");
    white.Trim();
    EXPECT_EQ("ab", S(white));

    EXPECT_EQ("cba", [] { CString s("abc"); s.MakeReverse(); return S(s); }());
    EXPECT_EQ("-42", S(CString(-42)));
    EXPECT_EQ("4294967295", S(CString(4294967295UL)));
    char text[66];
    EXPECT_STREQ("ff", chunksave::_itoa(255, text, 16));
    // In base 16 a negative number prints as its 32-bit pattern; in base 10 the next check expects
    // a minus sign.
    EXPECT_STREQ("ffffffff", chunksave::_itoa(-1, text, 16));
    EXPECT_STREQ("-35", chunksave::_ltoa(-35, text, 10));
    EXPECT_STREQ("z", chunksave::_ultoa(35, text, 36));
    EXPECT_EQ("xxx", S(CString('x', 3)));
    CString f;
    f.Format("%02d:%s", 7, "ok");
    EXPECT_EQ("07:ok", S(f));
    EXPECT_EQ("bc", S(CString("abc").Right(2)));
    EXPECT_EQ("abc", S(CString("abc").Right(7)));
    EXPECT_EQ("ab", S(CString("abc").Left(2)));

    CString mem;
    // The length comes from the argument, not from the first zero byte, so the embedded zero
    // counts and the later append lands behind the "c".
    mem.CopyMem("ab\0c", 4);
    EXPECT_EQ(4, mem.GetLength());
    mem.AppendMem("de", 2);
    EXPECT_EQ(std::string("ab\0cde", 6), S(mem));
    mem.SetLength(2);
    EXPECT_EQ("ab", S(mem));
    EXPECT_GE(mem.GetAllocSize(), 3u);
    // strcpy writes ten characters and a terminator, so the buffer must have room for 11 bytes.
    // ReleaseBuffer without an argument takes the length from the terminator; with 4 it cuts
    // there.
    char* buffer = mem.GetBuffer(10);
    strcpy(buffer, "0123456789");
    mem.ReleaseBuffer();
    EXPECT_EQ("0123456789", S(mem));
    mem.ReleaseBuffer(4);
    EXPECT_EQ("0123", S(mem));

    testing::internal::CaptureStdout();
    CString e("a b");
    e.Escape();
    e.UnEscape();
    EXPECT_EQ(
        "CString::Escape() is not yet implemented. String was not changed!\n"
        "CString::UnEscape() is not yet implemented. String was not changed!\n",
        testing::internal::GetCapturedStdout());
    EXPECT_EQ("a b", S(e));
}

TEST(ChunkSaveFileTest, CFileThrowsItsErrorNumber)
{
    TempFolder folder;
    std::string path = folder / "f.bin";
    testing::internal::CaptureStderr();
    // The constructor reports failure by throwing errno as a plain int, so the handler catches int
    // and not an exception class.
    try {
        CFile missing(path.c_str(), CFile::modeRead);
        ADD_FAILURE() << "opened a missing file";
    } catch (int error) {
        EXPECT_EQ(ENOENT, error);
    }
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("open Errno:2 (" + path + ")"));

    {
        CFile file(path.c_str(), CFile::modeCreate | CFile::modeReadWrite);
        file.Write("hello world", 11);
        EXPECT_EQ(11u, file.GetLength());
        EXPECT_EQ(6, file.Seek(6, CFile::begin));
        // Zero-filled, so the five bytes read from offset 6 are already terminated for the text
        // comparison. The read of 0 bytes afterwards leaves the position at 6 + 5 = 11.
        char buffer[8] = {};
        EXPECT_EQ(5u, file.Read(buffer, sizeof buffer));
        EXPECT_STREQ("world", buffer);
        EXPECT_EQ(0u, file.Read(buffer, 0));
        EXPECT_EQ(11, file.GetPosition());
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    {
        // Create with no-truncate keeps the contents; plain create truncates.
        CFile keep(path.c_str(), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite);
        EXPECT_EQ(11u, keep.GetLength());
        // Opened while keep still has the same file open. The write fails with EBADF because of
        // this descriptor's own mode, not the file's permissions.
        CFile reader(path.c_str(), CFile::modeRead);
        try {
            reader.Write("x", 1);
            ADD_FAILURE() << "wrote through a read-only file";
        } catch (int error) {
            EXPECT_EQ(EBADF, error);
        }
    }
    { CFile truncate(path.c_str(), CFile::modeCreate | CFile::modeWrite); }
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0, st.st_size);

    // A name of 300 characters is longer than common file systems allow. Open reports this by
    // returning 0, where the constructor would throw.
    CFile longPath;
    EXPECT_EQ(0, longPath.Open(std::string(300, 'a').c_str(), CFile::modeRead));
}

TEST(ChunkSaveFileTest, PathHelpers)
{
    TempFolder folder;
    // The result has no trailing slash, and a name without any slash comes back unchanged.
    EXPECT_EQ("/RamDisk/HTML", std::string(chunksave::ExtractFilePath("/RamDisk/HTML/x").c_str()));
    EXPECT_EQ("name", std::string(chunksave::ExtractFilePath("name").c_str()));
    EXPECT_TRUE(chunksave::DirectoryExists(folder.Path().c_str()));
    EXPECT_FALSE(chunksave::FileExists((folder / "none").c_str()));
    EXPECT_EQ(nullptr, chunksave::OpenCFile("", true));
    std::unique_ptr<CFile> file(chunksave::OpenCFile((folder / "c").c_str(), true));
    ASSERT_NE(nullptr, file);
    unsigned written = 0;
    EXPECT_EQ(1, chunksave::WriteFile(file->m_hFile, "xyz", 3, &written));
    EXPECT_EQ(3u, written);
    EXPECT_TRUE(chunksave::FileExists((folder / "c").c_str()));
    // Only folders that already exist are asked for here; creating a missing one ends the process,
    // as the next test expects.
    EXPECT_TRUE(chunksave::ForceDirectories(folder.Path().c_str()));
    EXPECT_TRUE(chunksave::ForceDirectories("/"));
}

TEST(ChunkSaveFileTest, UnprovidedFunctionsEndTheProcess)
{
    TempFolder folder;
    std::string missing = folder / "new/sub";
    // EXPECT_EXIT runs each call in a child process, so the exit with status 1 does not end the
    // test program.
    EXPECT_EXIT(chunksave::ForceDirectories(missing.c_str()), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(chunksave::RenameFile("a", "b"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(chunksave::FileTimeToSystemTime(nullptr, nullptr), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(chunksave::undefined_functions("Now"), testing::ExitedWithCode(1), "");
}

TEST(ChunkSaveFileTest, StreamReplacesWholeFilesAndVerifiesTheSum)
{
    TempFolder folder;
    std::string path = folder / "s.dat";
    TempFolder::WriteBytes(path, "old contents");
    {
        chunksave::TFileStreamParity stream(path.c_str(), 0xFFFF, false);
        ASSERT_TRUE(stream.IsValidFile());
        // As a signed char each byte is -16, so the sum comes out negative and shows whether bytes
        // are added signed or unsigned.
        std::string big(200000, '\xF0');
        EXPECT_EQ(big.size(), stream.Write(big.data(), static_cast<unsigned>(big.size())));
        EXPECT_EQ("old contents", TempFolder::ReadBytes(path));  // until the close
    }
    std::string stored = TempFolder::ReadBytes(path);
    ASSERT_EQ(200004u, stored.size());
    // 200000 * -16 is -3200000, which is 4291767296 or 0xFFCF2C00 as 32 bits. The four bytes after
    // the data must therefore be 00 2C CF FF, lowest first. The casts to unsigned char below keep
    // high bytes from spreading their sign.
    uint32_t sum = static_cast<uint32_t>(200000 * -16);
    EXPECT_EQ(sum, static_cast<uint32_t>(static_cast<unsigned char>(stored[200000])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(stored[200001])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(stored[200002])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(stored[200003])) << 24);
    {
        chunksave::TFileStreamParity reader(path.c_str(), 0, false);
        ASSERT_TRUE(reader.IsValidFile());
        EXPECT_EQ(200000u, reader.GetFileLengthWithoutChecksumParity());
    }
    // Changing one byte from -16 to 0 raises the data's sum by 16 while the stored sum stays. The
    // file is then refused with false as the last argument and accepted with true.
    stored[5] = 0;
    TempFolder::WriteBytes(path, stored);
    EXPECT_FALSE(chunksave::TFileStreamParity(path.c_str(), 0, false).IsValidFile());
    EXPECT_TRUE(chunksave::TFileStreamParity(path.c_str(), 0, true).IsValidFile());

    // An abandoned write leaves the old file and no temporary file.
    {
        chunksave::TFileStreamParity stream(path.c_str(), 0xFFFF, true);
        stream.Write("new", 3);
        stream.Abandon();
    }
    EXPECT_EQ(stored, TempFolder::ReadBytes(path));
    // A count of 1 means that only s.dat is left in the folder.
    EXPECT_EQ(1u, folder.Count());
    // A missing parent folder shows up through IsValidFile, not as a thrown error number as with
    // CFile.
    EXPECT_FALSE(chunksave::TFileStreamParity((folder / "no/such").c_str(), 0xFFFF, true).IsValidFile());
}

}  // namespace
