/*
 * Runs the production commands against a simulated board: installing a part's files on the SD
 * card, timing storage, writing an IP profile, boot loader or OS image to flash, and rebooting.
 * The helpers build the input in layers, with a flash image inside a named block inside a file
 * with a checksum trailer. The tests call StartAte first, send requests through Ask, then compare
 * the reply with the board's files and /dev/mtd contents. The last payload byte of request 0x6160
 * picks the step; 0x0004 answers a step that was done and 0x0003 a refusal.
 */
#include <sys/stat.h>
#include <filesystem>
#include "devices/tests/AteFixture.h"

namespace {

void PutU32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// A checksummed file: the payload and the sum of its bytes taken as signed.
Bytes WithTrailer(const Bytes& payload)
{
    Bytes file = payload;
    int32_t sum = 0;
    // Each byte counts from -128 to 127, so the payload 01 FF sums to 0 and not to 256.
    for (uint8_t b : payload)
        sum += static_cast<int8_t>(b);
    file.resize(payload.size() + 4);
    PutU32(file.data() + payload.size(), static_cast<uint32_t>(sum));
    return file;
}

// A named image block (header of 44 bytes) around a payload.
Bytes ImageBlock(const char* kind, const char* version, const Bytes& payload)
{
    // The block starts zeroed, so the gap behind a short version and bytes 36 to 39 add nothing to
    // the sum. A version of more than 24 characters would run into the sum field at 32.
    Bytes block(44 + payload.size());
    PutU32(block.data(), 32);
    memcpy(block.data() + 4, kind, 4);
    memcpy(block.data() + 8, version, strlen(version));
    PutU32(block.data() + 40, static_cast<uint32_t>(payload.size()));
    memcpy(block.data() + 44, payload.data(), payload.size());
    uint32_t sum = 0;
    // The sum leaves out its own four bytes and, unlike the file trailer, adds the bytes as
    // unsigned.
    for (size_t i = 0; i < block.size(); ++i)
        if (i < 32 || i >= 36)
            sum += block[i];
    PutU32(block.data() + 32, sum);
    return block;
}

// An image behind its 512-byte flash header: a boot loader, or an OS image
// with device tree and kernel parts.
Bytes FlashImage(const char* sign, uint32_t length, uint32_t dtb, uint32_t kernelLength, uint8_t fill)
{
    Bytes image(sizeof(ICE_HDR) + length, fill);
    ICE_HDR h;
    memset(&h, 0, sizeof(h));
    memcpy(h.IceSign, sign, 4);
    h.dwLength = length;
    h.dwLengthDtb = dtb;
    // The kernel part starts where the device tree ends, so both fit only while dtb + kernelLength
    // stays within length.
    h.dwOffsetLinux = dtb;
    h.dwLengthLinux = kernelLength;
    memcpy(image.data(), &h, sizeof(h));
    return image;
}

// An IP profile record of 1452 bytes with its marks and sum.
Bytes IpProfile(int sumError)
{
    Bytes p(1452, 0);
    PutU32(p.data() + 4, 0x14922169u);
    PutU32(p.data() + 1448, 0x14922169u);
    PutU32(p.data() + 8, 1452);
    for (int i = 31; i < 94; ++i)
        p[i] = static_cast<uint8_t>(i);
    uint16_t sum = 0;
    // Covers the start mark, the size and the filled range, but neither the sum itself nor the end
    // mark: 304 + 177 + 3906 = 4387 = 0x1123, stored low byte first as 23 11.
    for (int i = 0; i < 1446; ++i)
        sum = static_cast<uint16_t>(sum + p[i]);
    // An error here spoils this one field while marks and size stay right, so a refusal can only
    // come from the checksum.
    sum = static_cast<uint16_t>(sum + sumError);
    p[1446] = static_cast<uint8_t>(sum);
    p[1447] = static_cast<uint8_t>(sum >> 8);
    return p;
}

}  // namespace

class AteProduction : public AteTest {
protected:
    void SetUp() override
    {
        AteTest::SetUp();
        std::filesystem::create_directories(File("/SdDisk"));
    }
};

TEST_F(AteProduction, PartNumberIsReportedAndItsFilesInstalled)
{
    StartAte();
    EXPECT_EQ(Ask(0x6167, {}).command, 0x0003);
    WriteFileBytes("/SdDisk/ABC123.PN", {1});
    WriteFileBytes("/SdDisk/IpProfil.IPP", {2});
    AteReply part = Ask(0x6167, {});
    ASSERT_EQ(part.command, 0x6168);
    Bytes expected{'A', 'B', 'C', '1', '2', '3'};
    expected.resize(16, 0);
    EXPECT_EQ(part.payload, expected);

    std::filesystem::create_directories(File("/SdDisk/XYZ999"));
    WriteFileBytes("/SdDisk/XYZ999/XYZ999.PN", {3});
    WriteFileBytes("/SdDisk/XYZ999/IpProfil.IPP", {4, 4});
    WriteFileBytes("/SdDisk/XYZ999/notes.txt", {5});
    // Installing replaces the part in the card's root: the old .PN file goes, the profile {2} is
    // overwritten by {4, 4}, and files of other kinds stay behind in the folder.
    EXPECT_EQ(Ask(0x6165, {'X', 'Y', 'Z', '9', '9', '9'}).payload, Bytes{0});
    EXPECT_FALSE(std::filesystem::exists(File("/SdDisk/ABC123.PN")));
    EXPECT_FALSE(std::filesystem::exists(File("/SdDisk/notes.txt")));
    EXPECT_EQ(ReadBytes("/SdDisk/IpProfil.IPP", 0, 2), (Bytes{4, 4}));
    struct stat st;
    ASSERT_EQ(stat(File("/SdDisk/XYZ999.PN").c_str(), &st), 0);
    // None of the write bits for owner, group and others may be set on the installed .PN file.
    EXPECT_EQ(st.st_mode & 0222, 0u);

    // A well-formed name without a folder is answered with status 1, whereas an escaping or empty
    // name gets the refusal 0x0003.
    EXPECT_EQ(Ask(0x6165, {'N', 'O', 'N', 'E'}).payload, Bytes{1});
    // A name that leaves the SD card is refused.
    EXPECT_EQ(Ask(0x6165, {'.', '.', '/', 'R', 'a', 'm'}).command, 0x0003);
    EXPECT_EQ(Ask(0x6165, {}).command, 0x0003);
}

TEST_F(AteProduction, StorageSpeedOnTheRamDisk)
{
    StartAte();
    AteReply r = Ask(0x6155, {7, 3, 1, 0, 0, 4});
    ASSERT_EQ(r.command, 0x6156);
    ASSERT_EQ(r.payload.size(), 6u);
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 3), (Bytes{7, 3, 1}));
    // The time comes high byte first: 01 2C would be 300 ms.
    const uint16_t ms = static_cast<uint16_t>((r.payload[4] << 8) | r.payload[5]);
    // The time depends on the machine and may round to 0, so the test ties byte 3 to it instead of
    // expecting a fixed value.
    EXPECT_EQ(r.payload[3], ms != 0 ? 2 : 0);
    EXPECT_FALSE(std::filesystem::exists(File("/RamDisk/Test.Bin")));
    EXPECT_FALSE(std::filesystem::exists(File("/RamDisk/Test.Bin1")));
    // No SD card, or an unknown medium: no time.
    EXPECT_EQ(Ask(0x6155, {0, 1, 1, 0, 0, 1}).payload, (Bytes{0, 1, 1, 0, 0, 0}));
    EXPECT_EQ(Ask(0x6155, {0, 9, 1, 0, 0, 1}).payload, (Bytes{0, 9, 1, 0, 0, 0}));
}

TEST_F(AteProduction, CustomerIpProfileIsCheckedBeforeItIsWritten)
{
    StartAte();
    const Bytes sectorBefore = ReadBytes("/dev/mtd5", 0, 1452);
    // The trailer is computed over the spoiled profile and is therefore right; the refusal has to
    // come from the check of the profile itself.
    WriteFileBytes("/SdDisk/IpProfil.IPP", WithTrailer(IpProfile(1)));
    // Capturing starts before the request because the reason is printed while it is handled.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x10}).command, 0x0003);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Invalid file IpProfil.IPP:Reason ValidityStart = 1 ValidityStop = 1 Size = 1 Checksum = 0"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadBytes("/dev/mtd5", 0, 1452), sectorBefore);

    const Bytes profile = IpProfile(0);
    WriteFileBytes("/SdDisk/IpProfil.IPP", WithTrailer(profile));
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x10}).command, 0x0004);
    EXPECT_EQ(ReadBytes("/dev/mtd5", 0, 1452), profile);
    for (uint8_t source : {4, 5}) {
        AteReply v = Ask(0x603C, {source});
        ASSERT_EQ(v.command, 0x603D);
        // The reply gives the profile's sum high byte first (11 23), then the 20 bytes from offset
        // 31, which hold 31 to 50.
        Bytes expected{0, 0, profile[1447], profile[1446]};
        expected.insert(expected.end(), profile.begin() + 31, profile.begin() + 51);
        EXPECT_EQ(v.payload, expected) << int(source);
    }
    EXPECT_EQ(Ask(0x603C, {6}).command, 0x0003);
}

TEST_F(AteProduction, RebootStepAloneTouchesNoFlash)
{
    StartAte();
    std::vector<Bytes> before;
    for (int n = 0; n < 8; ++n)
        before.push_back(ReadBytes("/dev/mtd" + std::to_string(n), 0, 4096));
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x20}).command, 0x0004);
    // The answer does not wait for the reboot, so the counter is polled for about 2 s. Flash is
    // compared only afterwards, to catch writes made on the way to the reboot.
    for (int i = 0; i < 2000 && reboots_ == 0; ++i)
        Sleep(1);
    EXPECT_EQ(reboots_, 1u);
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(ReadBytes("/dev/mtd" + std::to_string(n), 0, 4096), before[n]) << n;
}

TEST_F(AteProduction, BootLoaderIsProgrammedAndRecorded)
{
    StartAte();
    EXPECT_EQ(Ask(0x603C, {2}).command, 0x0003);
    const Bytes boot = FlashImage("BOOT", 1000, 0, 0, 0x11);
    WriteFileBytes("/SdDisk/B5DE012.QCE", WithTrailer(ImageBlock("BOOT", "3.21", boot)));
    AteReply v = Ask(0x603C, {2});
    ASSERT_EQ(v.command, 0x603D);
    // Version "3.21" is reported as the bytes 03 21 and recorded in the board data as the four
    // characters "0321", without a terminator.
    EXPECT_EQ(Bytes(v.payload.begin(), v.payload.begin() + 4), (Bytes{0, 0, 0x03, 0x21}));

    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x40}).command, 0x0004);
    EXPECT_EQ(ReadBytes("/dev/mtd0", 0, boot.size()), boot);
    PCB_DATA pcb = FlashPcb();
    EXPECT_EQ(memcmp(pcb.BootVersion, "0321", 4), 0);
    // Recording the version changes the board data, so its checksum has to be renewed in the same
    // step.
    EXPECT_EQ(pcb.EEpromCksm, PcbDataChecksum(pcb));
    EXPECT_NE(pcb.BootLoaderChksm, 0u);

    // A header naming more than the file holds is refused before the flash.
    Bytes longer = FlashImage("BOOT", 1000, 0, 0, 0x22);
    // The header still claims 1000 bytes behind its 512, but 600 remain in all. Block sum and
    // trailer are made after the cut and match, which leaves the length check to refuse the file.
    longer.resize(600);
    WriteFileBytes("/SdDisk/B5DE012.QCE", WithTrailer(ImageBlock("BOOT", "3.22", longer)));
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x40}).command, 0x0003);
    EXPECT_EQ(ReadBytes("/dev/mtd0", 0, boot.size()), boot);
}

TEST_F(AteProduction, OsImageIsProgrammedAndTheWatchdogEnabledAgain)
{
    StartAte();
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x02}).command, 0x0003);
    const Bytes os = FlashImage("MAST", 3000, 1000, 2000, 0x33);
    WriteFileBytes("/SdDisk/Q5DE0042.QCE", WithTrailer(ImageBlock("L901", "4.2", os)));
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x02}).command, 0x0004);
    // The flash header is not written here: mtd7 starts directly with the 2000 bytes of fill.
    EXPECT_EQ(ReadBytes("/dev/mtd7", 0, 2000), Bytes(2000, 0x33));
    // The answer can leave before the watchdog is enabled again.
    for (int i = 0; i < 2000 && !watchdog->Enabled(); ++i)
        usleep(1000);
    EXPECT_TRUE(watchdog->Enabled());

    // Parts beyond the file: nothing is written.
    Bytes broken = FlashImage("MAST", 3000, 1000, 5000, 0x44);
    // The parts need 1000 + 5000 bytes where the image has 3000. The new fill 0x44 would show up
    // in mtd7 if anything were written.
    WriteFileBytes("/SdDisk/Q5DE0042.QCE", WithTrailer(ImageBlock("L901", "4.2", broken)));
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x02}).command, 0x0003);
    EXPECT_EQ(ReadBytes("/dev/mtd7", 0, 2000), Bytes(2000, 0x33));
}
