/*
 * Writes each flash area of the simulated board through CBoardFlash, reads it back and compares
 * the bytes, then tries the sizes and arguments that must be refused. The calls return 0 on
 * success and otherwise an errno value or kFailed. OsImage builds the images, whose headers tell
 * the write routines how much to store. The tests at the end turn to the clock chip, reached both
 * over the I2C bus and through /dev/rtc0, with a time source that moves only when the test moves
 * it.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/rtc.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include "platform/BoardDevice.h"
#include "platform/BoardFlash.h"
#include "platform/BoardServices.h"
#include "platform/I2cClock.h"
#include "platform/SpiFlashRequest.h"
#include "platform/sim/SimI2cBus.h"
#include "platform/tests/SimBoardFixture.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// An OS image: header, device tree from payload offset 0, kernel further on.
std::vector<uint8_t> OsImage(const char* sign, uint32_t dtbLength, uint32_t linuxOffset, uint32_t linuxLength)
{
    std::vector<uint8_t> image(sizeof(ICE_HDR) + linuxOffset + linuxLength);
    // The i / 509 term shifts the pattern slowly. Without it the bytes would repeat every 256, and
    // a 512-byte block stored in the wrong place would look right.
    for (size_t i = sizeof(ICE_HDR); i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13 + i / 509);
    ICE_HDR header;
    memset(&header, 0, sizeof(header));
    memcpy(header.IceSign, sign, 4);
    // The length covers the payload without the header, for example 4096 + 20000 = 24096.
    header.dwLength = linuxOffset + linuxLength;
    header.dwOffsetDtb = 0;
    header.dwLengthDtb = dtbLength;
    header.dwOffsetLinux = linuxOffset;
    header.dwLengthLinux = linuxLength;
    memcpy(image.data(), &header, sizeof(header));
    return image;
}

// A time in seconds that stands still until the test changes it, so register values can be
// compared exactly.
struct FrozenClock {
    int64_t now = 1000000;
};
}  // namespace

class BoardFlashTest : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        CaptureStdout();   // the flash routines print their progress
    }
    void TearDown() override
    {
        // The capture has to be ended for each test, because the test framework allows only one at
        // a time.
        GetCapturedStdout();
        SimBoardTest::TearDown();
    }
    CBoardFlash flash;
};

TEST_F(BoardFlashTest, OsImageIsStoredAndReadBackWithItsSize)
{
    std::vector<uint8_t> image = OsImage("MAST", 3000, 4096, 20000);
    ASSERT_EQ(flash.WriteOsImage(image.data()), 0u);
    uint32_t size = 0;
    ASSERT_EQ(flash.GetOsImageSize(&size), 0u);
    // The size includes the header: 512 + 4096 + 20000 = 24608.
    EXPECT_EQ(size, image.size());
    std::vector<uint8_t> back(size, 0);
    ASSERT_EQ(flash.ReadOsImage(back.data(), size), 0u);
    // Header and device tree are compared first and the kernel after them. The gap between payload
    // offsets 3000 and 4096 belongs to neither and is left out.
    EXPECT_EQ(memcmp(back.data(), image.data(), 512 + 3000), 0);
    EXPECT_EQ(memcmp(back.data() + 512 + 4096, image.data() + 512 + 4096, 20000), 0);
    // Asking for one byte more than the stored image is an error, while a null buffer counts as
    // nothing to do and succeeds.
    EXPECT_EQ(flash.ReadOsImage(back.data(), size + 1), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(flash.ReadOsImage(nullptr, size), 0u);

    // A kernel said to lie beyond the image's length is not written.
    std::vector<uint8_t> bad = OsImage("MAST", 3000, 4096, 20000);
    ICE_HDR* header = reinterpret_cast<ICE_HDR*>(bad.data());
    // Adding the length 20000 to this offset passes the largest signed 32-bit value, so a signed
    // sum would turn negative and seem to fit.
    header->dwOffsetLinux = 0x7FFFFFF0;
    EXPECT_EQ(flash.WriteOsImage(bad.data()), static_cast<uint32_t>(EINVAL));
    // The offset is put back so that the empty device tree is the only reason left for the
    // refusal.
    header->dwOffsetLinux = 4096;
    header->dwLengthDtb = 0;
    EXPECT_EQ(flash.WriteOsImage(bad.data()), static_cast<uint32_t>(EINVAL));
}

TEST_F(BoardFlashTest, OsImageSizeOfAnUnknownSignLeavesTheSize)
{
    std::vector<uint8_t> image = OsImage("ABCD", 100, 200, 300);
    // Writing accepts a sign it does not know. Only the later question for the size depends on the
    // sign, and on failure it leaves the caller's variable alone.
    ASSERT_EQ(flash.WriteOsImage(image.data()), 0u);
    uint32_t size = 1234;
    EXPECT_EQ(flash.GetOsImageSize(&size), CBoardFlash::kFailed);
    EXPECT_EQ(size, 1234u);
    image = OsImage("VEPD", 100, 200, 300);
    ASSERT_EQ(flash.WriteOsImage(image.data()), 0u);
    EXPECT_EQ(flash.GetOsImageSize(&size), 0u);
    // 512 for the header, 200 up to the kernel and 300 for the kernel.
    EXPECT_EQ(size, 1012u);
}

TEST_F(BoardFlashTest, BootLoaderWriteKeepsItsLimit)
{
    std::vector<uint8_t> image = OsImage("BOOT", 0, 0, 70000);
    ASSERT_EQ(flash.WriteBootLoader(image.data()), 0u);
    std::vector<uint8_t> back(image.size());
    ASSERT_EQ(flash.ReadBootLoader(back.data(), static_cast<uint32_t>(back.size())), 0u);
    EXPECT_EQ(back, image);
    EXPECT_EQ(flash.ReadBootLoader(nullptr, 100), 0u);

    ICE_HDR* header = reinterpret_cast<ICE_HDR*>(image.data());
    // Only the header field is raised, to one past the limit, which shows that the limit is
    // checked against that field.
    header->dwLength = kBootLoaderMaxLength + 1;
    EXPECT_EQ(flash.WriteBootLoader(image.data()), static_cast<uint32_t>(EINVAL));
}

TEST_F(BoardFlashTest, SectorsAndBoardDataRoundTripAndLockRefusesTheBlock)
{
    // The two sectors get different fill values and are both written before either is read, so an
    // overlap between them would show.
    std::vector<uint8_t> sector(kIpSectorSize, 0x3C), profile(kIpProfileSectorSize, 0xC3);
    ASSERT_EQ(flash.WriteIpSector(sector.data()), 0u);
    ASSERT_EQ(flash.WriteIpProfileSector(profile.data()), 0u);
    std::vector<uint8_t> back(kIpSectorSize);
    ASSERT_EQ(flash.ReadIpSector(back.data()), 0u);
    EXPECT_EQ(back, sector);
    back.assign(kIpProfileSectorSize, 0);
    ASSERT_EQ(flash.ReadIpProfileSector(back.data()), 0u);
    EXPECT_EQ(back, profile);

    PCB_DATA pcb;
    ASSERT_EQ(flash.ReadPcbData(&pcb), 0u);
    pcb.Options1 = 0x55;
    // The checksum covers the changed option, so it has to be computed after the change and before
    // the write.
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    ASSERT_EQ(flash.WritePcbData(&pcb), 0u);
    PCB_DATA stored;
    ASSERT_EQ(flash.ReadPcbData(&stored), 0u);
    EXPECT_EQ(memcmp(&stored, &pcb, sizeof(pcb)), 0);
    // The lock comes after the round trip because board data can no longer be written once it is
    // set.
    ASSERT_TRUE(LockPCBData());
    EXPECT_EQ(flash.WritePcbData(&pcb), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(flash.WriteIpSector(nullptr), static_cast<uint32_t>(EINVAL));

    ASSERT_EQ(flash.SetAppStarted(), 0u);
    EXPECT_EQ(Window().misc.AppStarted, 1u);
}

TEST_F(BoardFlashTest, SpiFlashRoundTripAndMissingDevice)
{
    // The write call takes no length and stores a fixed kSpiFlashWriteSize bytes, so the 100 bytes
    // beyond that are not expected back.
    std::vector<uint8_t> boot(kSpiFlashWriteSize + 100);
    for (size_t i = 0; i < boot.size(); ++i)
        boot[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ASSERT_EQ(flash.WriteSpiFlash(boot.data()), 0u);
    std::vector<uint8_t> back(kSpiFlashWriteSize);
    ASSERT_EQ(flash.ReadSpiFlash(back.data(), kSpiFlashWriteSize), 0u);
    EXPECT_EQ(memcmp(back.data(), boot.data(), kSpiFlashWriteSize), 0);
    EXPECT_EQ(flash.ReadSpiFlash(nullptr, 16), 0u);
    EXPECT_EQ(flash.ReadSpiFlash(back.data(), kSimSpiFlashSize + 1), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(flash.WriteSpiFlash(nullptr), static_cast<uint32_t>(EINVAL));

    // Both the model and its backing file are removed, so that opening the path fails with ENOENT.
    UnregisterSimDevice("/dev/SPF0");
    ASSERT_EQ(unlink(File("/dev/SPF0").c_str()), 0);
    EXPECT_EQ(flash.ReadSpiFlash(back.data(), 16), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(flash.WriteSpiFlash(boot.data()), static_cast<uint32_t>(ENOENT));
}

TEST_F(BoardFlashTest, AppBlockFileReplacesAReadOnlyFileAndReadsExactly)
{
    std::vector<uint8_t> back(600);
    EXPECT_EQ(flash.ReadAppBlockFile(back.data(), 16), CBoardFlash::kFailed);   // no folder yet

    std::vector<uint8_t> first = OsImage("MAST", 0, 0, 88);   // 600 bytes with the header
    ICE_HDR* header = reinterpret_cast<ICE_HDR*>(first.data());
    header->dwLength = 600;   // the file length counts from the header's first byte
    ASSERT_EQ(flash.WriteAppBlockFile(first.data()), 0u);
    // The write permission is taken away to show that the next write still replaces the file and
    // that the new file is read-only again.
    ASSERT_EQ(chmod(File("/NandDisk/App/Bloc.bin").c_str(), 0444), 0);

    std::vector<uint8_t> second = OsImage("MAST", 0, 0, 200);
    // The image holds 512 + 200 = 712 bytes, but the header claims 700, and the file must have
    // exactly the claimed size.
    reinterpret_cast<ICE_HDR*>(second.data())->dwLength = 700;
    ASSERT_EQ(flash.WriteAppBlockFile(second.data()), 0u);
    struct stat info;
    ASSERT_EQ(stat(File("/NandDisk/App/Bloc.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    EXPECT_EQ(info.st_size, 700);

    back.assign(700, 0);
    ASSERT_EQ(flash.ReadAppBlockFile(back.data(), 700), 0u);
    EXPECT_EQ(memcmp(back.data(), second.data(), 700), 0);
    back.resize(701);
    // One byte more than the file holds makes the read fail instead of giving a shorter result.
    EXPECT_EQ(flash.ReadAppBlockFile(back.data(), 701), CBoardFlash::kFailed);
    EXPECT_EQ(flash.WriteAppBlockFile(nullptr), CBoardFlash::kFailed);
}

TEST_F(SimBoardTest, ClockChipRegistersAreBcdAndCountWithTheirTimeSource)
{
    auto bus = std::dynamic_pointer_cast<SimI2cBus>(FindSimDevice("/dev/i2c-1"));
    ASSERT_TRUE(bus);
    FrozenClock clock;
    bus->Chip().SetTimeSource([&clock] { return clock.now; });
    struct tm time = {};
    // In struct tm the years count from 1900 and the months from 0, so 124 is 2024 and 2 is March.
    time.tm_year = 124;   // 2024-03-09 23:59:58, a Saturday
    time.tm_mon = 2;
    time.tm_mday = 9;
    time.tm_hour = 23;
    time.tm_min = 59;
    time.tm_sec = 58;
    ASSERT_TRUE(bus->Chip().SetTime(time));

    CI2cClock chip;
    ASSERT_TRUE(chip.IsOpen());
    ASSERT_TRUE(chip.WriteControl(0x10));
    uint8_t regs[8];
    ASSERT_TRUE(chip.ReadAllRegisters(regs));
    // The order is seconds, minutes, hours, day of the week, day, month, year and control. Decimal
    // digits are stored as hex digits, so 58 seconds reads 0x58. Saturday is 7, and March is 3
    // because the chip counts months from 1.
    const uint8_t expected[8] = {0x58, 0x59, 0x23, 0x07, 0x09, 0x03, 0x24, 0x10};
    EXPECT_EQ(memcmp(regs, expected, 8), 0);

    clock.now += 3;
    ASSERT_TRUE(chip.ReadAllRegisters(regs));
    // Three seconds after 23:59:58 it is 00:00:01 on the 10th, and the day of the week wraps from
    // 7 to 1. The control register does not change with the time.
    const uint8_t later[8] = {0x01, 0x00, 0x00, 0x01, 0x10, 0x03, 0x24, 0x10};
    EXPECT_EQ(memcmp(regs, later, 8), 0);
    uint8_t control = 0;
    ASSERT_TRUE(chip.ReadControl(&control));
    EXPECT_EQ(control, 0x10);

    // /dev/rtc0 shows the same chip.
    int fd = BoardOpen("/dev/rtc0", O_RDONLY);
    ASSERT_GE(fd, 0);
    rtc_time rtc;
    ASSERT_EQ(BoardIoctl(fd, RTC_RD_TIME, &rtc), 0);
    EXPECT_EQ(rtc.tm_year, 124);
    EXPECT_EQ(rtc.tm_mday, 10);
    EXPECT_EQ(rtc.tm_sec, 1);
    rtc.tm_hour = 12;
    ASSERT_EQ(BoardIoctl(fd, RTC_SET_TIME, &rtc), 0);
    // Register 2 holds the hours, so a time set through /dev/rtc0 is seen over the I2C bus as
    // well.
    ASSERT_TRUE(chip.ReadRegisters(2, 1, regs));
    EXPECT_EQ(regs[0], 0x12);
    // Months run from 0 to 11 here, so 12 is the first value to be refused.
    rtc.tm_mon = 12;
    EXPECT_EQ(BoardIoctl(fd, RTC_SET_TIME, &rtc), -1);
    BoardClose(fd);

    // The time word is the raw registers 0 to 3; it need not be a calendar time.
    ASSERT_TRUE(chip.WriteTimeWord(0x12345678));
    // Although ten seconds pass, the word must read back unchanged, so registers that hold no
    // valid time may not count on.
    clock.now += 10;
    EXPECT_EQ(chip.ReadTimeWord(), 0x12345678u);
    // The chip has registers 0 to 7, so 8 is the first one out of range.
    EXPECT_FALSE(chip.ReadRegisters(8, 1, regs));
}

TEST_F(SimBoardTest, ClockChipOnAnAbsentBusGivesTheFailureWord)
{
    // The bus has to be gone before the clock object is made, since the test expects that object
    // not to be open from the start.
    UnregisterSimDevice("/dev/i2c-1");
    CI2cClock chip;
    EXPECT_FALSE(chip.IsOpen());
    // The time word is returned directly with no separate status, so a failure shows as one
    // particular value.
    EXPECT_EQ(chip.ReadTimeWord(), CI2cClock::kTimeWordFailed);
    uint8_t regs[8];
    EXPECT_FALSE(chip.ReadAllRegisters(regs));
    EXPECT_FALSE(chip.WriteTimeWord(0));
}
