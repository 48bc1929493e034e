/*
 * Checks how CController installs OS and application images from a receive buffer, and how
 * archives are checked and unpacked. The fixture stands in for the receiving side: its hooks hand
 * the controller a byte vector and record releases, link deletions, reported codes and queued
 * events, which the tests compare after each call. Images and archives come from the builders in
 * firmware_test, and results are read back from the simulated board's files and flash devices. The
 * archive tests and the image block test call static or free functions and do not use the buffer.
 */
#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include "core/ArchiveExtraction.h"
#include "core/tests/FirmwareImageBuilders.h"
#include "platform/BoardPath.h"
#include "platform/tests/SimBoardFixture.h"

using namespace firmware_test;

namespace {

typedef std::vector<std::pair<uint16_t, uint16_t>> Events;

// The sorted names in a folder.
std::vector<std::string> DirectoryNames(const std::string& folder)
{
    // The order of a directory_iterator is unspecified, so the names are sorted before a test
    // compares them. With the error code a folder that cannot be opened gives an empty list
    // instead of an exception.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FirmwareInstall : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        mkdir(File("/NandDisk/App").c_str(), 0755);
        controller.reset(new CController(false));
        // The hook reads the member at the time of the call, so a test may assign buffer after
        // SetUp. An empty vector is passed on as nullptr explicitly, because data() of an empty
        // vector need not be null.
        controller->firmwareReceive.buffer = [this](uint32_t* length) -> const uint8_t* {
            *length = static_cast<uint32_t>(buffer.size());
            return buffer.empty() ? nullptr : buffer.data();
        };
        // Releasing empties the vector, so a test that installs again must fill buffer anew first.
        controller->firmwareReceive.release = [this] {
            buffer.clear();
            ++releases;
        };
        controller->onDeleteCommLinks = [this] { ++linksDeleted; };
        CController::s_reportControllerEvent = [this](uint8_t code) { reports.push_back(code); };
    }
    void TearDown() override
    {
        // This callback is static and captures the fixture, so it would outlive the test and point
        // to a destroyed object if it were not cleared here.
        CController::s_reportControllerEvent = nullptr;
        controller.reset();
        SimBoardTest::TearDown();
    }
    // Drains the controller's queue, so a second call returns just the events queued since the
    // first. That lets a loop compare each pass with exactly one restart.
    Events TakeEvents()
    {
        Events out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.emplace_back(e.type, e.sub);
        return out;
    }
    void StoreOldImage()
    {
        ASSERT_TRUE(WriteFileBytes(File("/NandDisk/App/Bloc.bin"), Pattern(600, 4)));
        // The stored image is made read-only, so replacing or deleting it is tested on a file
        // without write permission.
        chmod(File("/NandDisk/App/Bloc.bin").c_str(), 0444);
    }

    std::unique_ptr<CController> controller;
    Bytes buffer;
    int releases = 0;
    int linksDeleted = 0;
    std::vector<uint8_t> reports;
    // The one event expected after an installation attempt, whether it succeeded or failed.
    const Events restart{{CONTROLLER_EVENT_RESTART, 3}};
};

}  // namespace

TEST_F(FirmwareInstall, OsImageIsWrittenThroughTheFlashAndTheControllerRestarts)
{
    const Bytes dtb = Pattern(700, 3), kernel = Pattern(5000, 9);
    const Bytes os = OsImage(dtb, kernel);
    buffer = ImageBlock("L901", "5.1.0", os);
    StoreOldImage();

    // The image is passed as a pointer into buffer, behind the 44 bytes that ImageBlock puts
    // before its payload.
    EXPECT_TRUE(controller->UpdateOsImage(buffer.data() + kBlockPayloadAt));
    // The image is split over two devices: the flash header and the 700 bytes of device tree are
    // at the start of mtd6, the 5000 bytes of kernel at the start of mtd7.
    EXPECT_EQ(ReadBytes("/dev/mtd6", 0, sizeof(ICE_HDR) + dtb.size()),
              Bytes(os.begin(), os.begin() + sizeof(ICE_HDR) + dtb.size()));
    EXPECT_EQ(ReadBytes("/dev/mtd7", 0, kernel.size()), kernel);
    EXPECT_EQ(reports, std::vector<uint8_t>({43}));
    EXPECT_FALSE(PathExists(File("/NandDisk/App/Bloc.bin")));   // the old application goes with the old OS
    EXPECT_EQ(TakeEvents(), restart);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(linksDeleted, 1);
}

TEST_F(FirmwareInstall, OsImageOutsideTheBufferOrBeyondItsPartsIsNotWritten)
{
    // Taken once before the cases and compared after the last one, so a write by any of them
    // shows.
    const Bytes before6 = ReadBytes("/dev/mtd6", 0, 4096);
    const Bytes before7 = ReadBytes("/dev/mtd7", 0, 4096);
    Bytes longKernel = OsImage(Pattern(700, 3), Pattern(5000, 9));
    // The kernel properly starts at 700 and ends at 5700, which is dwLength. Starting at 5000 it
    // would end at 10000. The block is built around the changed image later, so its sum still
    // matches.
    PutLe32(longKernel.data() + offsetof(ICE_HDR, dwOffsetLinux), 5000);   // kernel runs past the image
    Bytes longImage = OsImage(Pattern(700, 3), Pattern(5000, 9));
    PutLe32(longImage.data() + offsetof(ICE_HDR, dwLength), 1u << 20);   // more than the buffer holds
    struct Case {
        const char* what;
        Bytes block;
        long offset;   // of the image in the buffer; -1: none, -2: in another block
    };
    const Case cases[] = {
        {"no image", ImageBlock("L901", "5.1.0", OsImage(Pattern(700, 3), Pattern(5000, 9))), -1},
        {"outside the buffer", ImageBlock("L901", "5.1.0", OsImage(Pattern(700, 3), Pattern(5000, 9))), -2},
        {"header only partly inside", Pattern(300, 1), 0},
        {"a part beyond the image", ImageBlock("L901", "5.1.0", longKernel), kBlockPayloadAt},
        {"image beyond the buffer", ImageBlock("L901", "5.1.0", longImage), kBlockPayloadAt},
    };
    for (const Case& c : cases) {
        StoreOldImage();
        reports.clear();
        releases = 0;
        buffer = c.block;
        // A copy with the same bytes at another address, so in the case that uses it the pointer
        // lies outside the buffer although its content is well formed.
        const Bytes other = c.block;
        const uint8_t* image = c.offset == -1   ? nullptr
                               : c.offset == -2 ? other.data() + kBlockPayloadAt
                                                : buffer.data() + c.offset;
        EXPECT_FALSE(controller->UpdateOsImage(image)) << c.what;
        EXPECT_EQ(reports, std::vector<uint8_t>({44})) << c.what;
        EXPECT_EQ(TakeEvents(), restart) << c.what;
        // The buffer is given back after a refusal too.
        EXPECT_EQ(releases, 1) << c.what;
        // Unlike after a successful OS update, the old application stays when nothing was written.
        EXPECT_TRUE(PathExists(File("/NandDisk/App/Bloc.bin"))) << c.what;
    }
    EXPECT_EQ(ReadBytes("/dev/mtd6", 0, 4096), before6);
    EXPECT_EQ(ReadBytes("/dev/mtd7", 0, 4096), before7);
}

TEST_F(FirmwareInstall, ApplicationImageIsStoredOnlyWhenWhole)
{
    const Bytes image = StoredImage("OS", "9.99.99", Pattern(200, 1), Pattern(900, 2));
    buffer = image;
    // The 240 extra bytes must not reach the stored file, which is compared with image alone. The
    // length to store is therefore not the buffer's size.
    buffer.resize(image.size() + 240, 0);   // spare bytes behind the file
    StoreOldImage();
    EXPECT_TRUE(controller->UpdateApplication());
    EXPECT_EQ(ReadFileBytes(File("/NandDisk/App/Bloc.bin")), image);
    EXPECT_EQ(reports, std::vector<uint8_t>({39}));
    EXPECT_EQ(TakeEvents(), restart);
    EXPECT_EQ(releases, 1);

    // No buffer, or a header that claims more than the buffer holds: the
    // stored image stays, the failure is reported and the controller,
    // without its host links, starts again.
    Bytes claimsMore = image;
    // Claims one byte more than the buffer will hold, the smallest possible excess.
    PutLe32(claimsMore.data() + 8, static_cast<uint32_t>(image.size() + 1));
    for (const Bytes& b : {Bytes(), claimsMore}) {
        reports.clear();
        buffer = b;
        EXPECT_FALSE(controller->UpdateApplication());
        EXPECT_EQ(ReadFileBytes(File("/NandDisk/App/Bloc.bin")), image);
        EXPECT_EQ(reports, std::vector<uint8_t>({40}));
        EXPECT_EQ(TakeEvents(), restart);
    }
    // One successful call and two failed ones; the counter is not reset in between, so the links
    // are deleted on each attempt.
    EXPECT_EQ(linksDeleted, 3);
}

TEST_F(FirmwareInstall, StoredImageFileIsDeleted)
{
    // A missing file counts as success, so the call can be repeated.
    EXPECT_TRUE(CController::DeleteOsImageFile());   // nothing to remove
    StoreOldImage();
    EXPECT_TRUE(CController::DeleteOsImageFile());
    EXPECT_FALSE(PathExists(File("/NandDisk/App/Bloc.bin")));
}

TEST_F(FirmwareInstall, ArchivesAreUnpackedInsideTheirFolderOnly)
{
    mkdir(File("/work").c_str(), 0755);
    const Bytes content = Pattern(4000, 6);
    // Two entries; only the one asked for is unpacked.
    ASSERT_TRUE(WriteFileBytes(File("/work/Application"), content));
    ASSERT_TRUE(WriteFileBytes(File("/work/Index.DAT"), Pattern(10, 1)));
    std::string output;
    ASSERT_EQ(RunCommand({"7zr", "a", "-t7z", "--", File("/RamDisk/two.7z"), File("/work/Application"),
                          File("/work/Index.DAT")},
                         &output),
              0);
    // ExtractArchive takes board paths and maps them itself, while the checks go through File to
    // reach the same files on the host.
    EXPECT_TRUE(ExtractArchive("/RamDisk/two.7z", "/RamDisk/", "Application"));
    EXPECT_EQ(ReadFileBytes(File("/RamDisk/Application")), content);
    EXPECT_FALSE(PathExists(File("/RamDisk/Index.DAT")));
    // Without an entry name the whole archive is unpacked, here over the Application left by the
    // call before.
    EXPECT_TRUE(ExtractArchive("/RamDisk/two.7z", "/RamDisk/"));
    EXPECT_TRUE(PathExists(File("/RamDisk/Index.DAT")));

    // Without the tool nothing runs; an entry with an absolute path is refused.
    testing::internal::CaptureStdout();
    // The last argument names the tool to run; this path does not exist, so the call fails with
    // the message checked below.
    EXPECT_FALSE(ExtractArchive("/RamDisk/two.7z", "/SdDisk/", "", "/nonexistent/7zr"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CWebProtocol::InitWebSite *7zDec.exe not found*\r\n");
    EXPECT_FALSE(PathExists(File("/SdDisk/Application")));
    // The true adds -spf, which makes 7zr keep the file's absolute path as the entry name.
    const Bytes absolute = SevenZipArchive(File("/work"), "Image", content, true);
    ASSERT_TRUE(WriteFileBytes(File("/RamDisk/abs.7z"), absolute));
    EXPECT_FALSE(ArchiveEntriesStayInside("/RamDisk/abs.7z"));
    EXPECT_FALSE(ExtractArchive("/RamDisk/abs.7z", "/SdDisk/"));
    // The counterpart: an archive with plain relative names passes the same check.
    EXPECT_TRUE(ArchiveEntriesStayInside("/RamDisk/two.7z"));
}

// An archive holding anything but plain files and folders (a symbolic link,
// a pipe) is not unpacked at all: a link to a folder outside followed by a
// file named through it would write outside the folder.
TEST_F(FirmwareInstall, ArchivesHoldingLinksOrSpecialFilesAreNotUnpacked)
{
    const std::string outside = File("/NandDisk/Outside");
    mkdir(File("/work").c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    ASSERT_TRUE(WriteFileBytes(outside + "/Secret", Pattern(20, 3)));
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;   // fills the folder to pack
        std::vector<std::pair<std::string, std::string>> renames;
        const char* listed;                             // what the listing must show of it
    };
    const Case cases[] = {
        {"a link to a folder outside, then a file through it",
         [](const std::string& f) {
             // The target is relative to where the link is unpacked: from /SdDisk/Esc it leads to
             // /NandDisk/Outside, since both folders lie side by side under the board root.
             ASSERT_EQ(symlink("../NandDisk/Outside", (f + "/Esc").c_str()), 0);
             mkdir((f + "/x").c_str(), 0755);
             // Packed under x first and renamed to Esc/Planted inside the archive, so the entry's
             // path runs through the link.
             ASSERT_TRUE(WriteFileBytes(f + "/x/Planted", Pattern(30, 5)));
         },
         {{"x/Planted", "Esc/Planted"}},
         "lrwx"},
        {"a link with an absolute target",
         [&](const std::string& f) { ASSERT_EQ(symlink((outside + "/Secret").c_str(), (f + "/Application").c_str()), 0); },
         {},
         "lrwx"},
        {"a named pipe", [](const std::string& f) { ASSERT_EQ(mkfifo((f + "/Pipe").c_str(), 0644), 0); }, {}, "prw-"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = File("/work/case" + std::to_string(++n));
        mkdir(folder.c_str(), 0755);
        // An ordinary entry beside the special one. SdDisk staying empty then shows that the whole
        // archive is refused, not just the one entry.
        ASSERT_TRUE(WriteFileBytes(folder + "/Plain.txt", Pattern(10, 1)));
        c.make(folder);
        std::string listing;
        const Bytes archive = SevenZipArchiveOfFolder(folder, c.renames, &listing);
        ASSERT_FALSE(archive.empty()) << "7zr cannot make the archive";
        // Makes sure the archive really holds a link or pipe; had 7zr stored a link's target
        // instead, the refusals below would test nothing.
        ASSERT_NE(listing.find(c.listed), std::string::npos) << "7zr did not store the entry as it is:\n" << listing;
        ASSERT_TRUE(WriteFileBytes(File("/RamDisk/link.7z"), archive));

        EXPECT_FALSE(ArchiveEntriesStayInside("/RamDisk/link.7z"));
        EXPECT_FALSE(ExtractArchive("/RamDisk/link.7z", "/SdDisk/"));
        EXPECT_TRUE(std::filesystem::is_empty(File("/SdDisk"))) << "an entry was unpacked";
        // Secret was the sole file there, so a file planted through the link would appear as a
        // second name.
        EXPECT_EQ(DirectoryNames(outside), std::vector<std::string>({"Secret"}));
    }

    // A hard link is stored as a second plain file and unpacked as one.
    const std::string folder = File("/work/hard");
    mkdir(folder.c_str(), 0755);
    ASSERT_TRUE(WriteFileBytes(folder + "/One", Pattern(10, 1)));
    ASSERT_EQ(link((folder + "/One").c_str(), (folder + "/Two").c_str()), 0);
    std::string listing;
    ASSERT_TRUE(WriteFileBytes(File("/RamDisk/hard.7z"), SevenZipArchiveOfFolder(folder, {}, &listing)));
    EXPECT_TRUE(ExtractArchive("/RamDisk/hard.7z", "/SdDisk/"));
    struct stat st;
    // lstat does not follow links, so a symbolic link to a regular file would fail the check
    // below.
    ASSERT_EQ(lstat(File("/SdDisk/Two").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFileBytes(File("/SdDisk/Two")), Pattern(10, 1));
}

// A block that announces a second header but ends inside it is refused
// without a byte behind its end being read (the buffer is exactly the
// block, so the sanitizer sees any read past it).
TEST_F(FirmwareInstall, ImageBlockEndingInsideItsSecondHeaderIsRefused)
{
    // 76 is the 44 bytes of a block without a second header plus the 32 announced at offset 36, so
    // 75 is the largest size that is still too short.
    for (uint32_t size = kImageBlockMinimum; size < 76; ++size) {
        Bytes block(size, 0);
        PutLe32(block.data(), 32);
        memcpy(block.data() + 4, "L901", 4);
        PutLe32(block.data() + 36, 32);
        // Index 57 exists from size 58 on; for shorter blocks the write would itself run past the
        // vector.
        if (size > 57)
            block[57] = 'B';
        // The sum leaves out bytes 32 to 35, where it is stored. It is made correct for each size
        // so that a wrong sum is not the reason for the refusal.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < size; ++i)
            if (i < 32 || i >= 36)
                sum += block[i];
        PutLe32(block.data() + 32, sum);
        EXPECT_EQ(CController::CheckImageBlock(block.data(), size, "L901"), nullptr) << size;
    }
}
