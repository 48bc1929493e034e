/*
 * Runs board requests against a simulated board whose partitions, memory window and command log
 * are files under the fixture's root. A test puts that state into a known shape with WriteText,
 * WriteBytes or SetWindow, issues KernelIoControl or registry calls, and then checks the result,
 * errno, the printed trace and the files themselves. Board data exists twice, in the flash
 * partition /dev/mtd3 and in the window behind /dev/mem, so several tests compare both. Captured
 * stdout has to be collected before the next capture starts, which is why the capture calls come
 * in pairs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include "BuildSettings.h"
#include "platform/BoardDevice.h"
#include "platform/BoardServices.h"
#include "platform/sim/SimPhysicalMemory.h"
#include "platform/tests/SimBoardFixture.h"

using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// Stands in for a partition and counts how often it was opened.
class CountingDevice : public SimDevice {
public:
    int Open(int flags) override
    {
        (void)flags;
        // The count goes up before the failure, so refused attempts are counted too and zero means
        // that no open was tried.
        ++opens;
        errno = ENOENT;
        return -1;
    }
    int opens = 0;
};

// The term i * 7 + seed repeats every 256 bytes, and i / 251 shifts it so that blocks differ. With
// seed 3, byte 0 is 3, byte 256 is 4 and byte 16384 is 68, so a block written to the wrong place
// shows up in a comparison.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return bytes;
}

// The array of 5 admits only a four-letter literal with its terminator. The size passed is that of
// the header, not of data, so the caller has to supply a full block for the tag and keep it alive
// during the call.
bool FlashWrite(const char (&tag)[5], const void* data, uint32_t password = 0)
{
    FILE_HDR file = {FileTag(tag), password, data};
    return KernelIoControl(OALIoCtlHalFlashWrite, &file, sizeof(file), nullptr, 0);
}

// A fatal ASSERT cannot be used in a function that returns a value, so a failed read is recorded
// here and the test goes on.
PCB_DATA FlashPcb()
{
    PCB_DATA pcb;
    EXPECT_TRUE(KernelIoControl(OALIoCtlGetPcbDataFlash, nullptr, 0, &pcb, sizeof(pcb)));
    return pcb;
}

// Needs the ID and the checksum to match. Tests that edit a block therefore recompute EEpromCksm
// before they store it.
bool Valid(const PCB_DATA& pcb)
{
    return pcb.EEpromID == kPcbDataId && pcb.EEpromCksm == PcbDataChecksum(pcb);
}
}  // namespace

TEST_F(SimBoardTest, FactoryBoardHoldsValidBoardDataAndLoopbackIpRecord)
{
    for (const char* folder : {"/RamDisk", "/NandDisk", "/SdDisk", "/windows", "/dev", "/sim", "/etc/init.d", "/root",
                               "/var/lib/connman", "/bin"})
        EXPECT_TRUE(std::filesystem::is_directory(File(folder))) << folder;
    for (int i = 0; i < kSimMtdCount; ++i)
        EXPECT_EQ(std::filesystem::file_size(File("/dev/mtd" + std::to_string(i))), SimMtdSize(i));

    PCB_DATA pcb = FlashPcb();
    EXPECT_TRUE(Valid(pcb));
    // The mask keeps the two lowest bits, so both are checked and not just the tested pattern.
    EXPECT_EQ(pcb.Options2 & 3u, kPcbOptions2Tested);
    EXPECT_NE(pcb.ProductSerialNumber[0], 0u);
    // The OR is zero only when all three parts are zero, so one non-zero part is enough.
    EXPECT_NE(pcb.MACAddrEth1[0] | pcb.MACAddrEth1[1] | pcb.MACAddrEth1[2], 0);
    PCB_DATA copy;
    // This request reads the copy in the memory window. Comparing it byte for byte with the flash
    // block shows that start-up copied the whole structure.
    ASSERT_TRUE(KernelIoControl(OALIoCtlGetPcbData, nullptr, 0, &copy, sizeof(copy)));
    EXPECT_EQ(memcmp(&copy, &pcb, sizeof(pcb)), 0);

    std::vector<uint8_t> record(kIpSectorSize);
    ASSERT_TRUE(KernelIoControl(OALIoCtlGetIpSector, nullptr, 0, record.data(), kIpSectorSize));
    uint32_t magic1, size, magic2;
    uint16_t sum;
    // The fields are copied out of the byte buffer with memcpy, which avoids reading it through
    // pointers of another type.
    memcpy(&magic1, &record[4], 4);
    memcpy(&size, &record[8], 4);
    memcpy(&sum, &record[1446], 2);
    memcpy(&magic2, &record[1448], 4);
    EXPECT_EQ(magic1, 0x14922169u);
    EXPECT_EQ(magic2, 0x14922169u);
    EXPECT_EQ(size, 1452u);
    // The sum is 16 bits wide and wraps. It covers bytes 0 to 1445, which include the first magic
    // and the size. The sum itself follows at 1446 and the second magic at 1448 to 1451, so the
    // record ends at the 1452 bytes that its size field gives.
    uint16_t expected = 0;
    for (int i = 0; i < 1446; ++i)
        expected = static_cast<uint16_t>(expected + record[i]);
    EXPECT_EQ(sum, expected);
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[15]), "127.0.0.1");
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[132]), "127.0.0.1");
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[148]), "255.0.0.0");
    EXPECT_EQ(record[188], 0);
    EXPECT_EQ(record[113], 0);
}

TEST_F(SimBoardTest, FactoryBoardLeavesExistingFilesAndFillsWhatIsMissing)
{
    PCB_DATA pcb = FlashPcb();
    pcb.ProductSerialNumber[0] = 4242;
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    // Writes the partition file directly, past the guard word and lock checks of the flash
    // request.
    WriteBytes("/dev/mtd3", 0, &pcb, sizeof(pcb));
    // With the window file gone, preparation has to build a new one. Finding 4242 in it below
    // shows that it was filled from the existing flash block and not from default data.
    ASSERT_EQ(unlink(File("/dev/mem").c_str()), 0);
    std::filesystem::remove_all(File("/RamDisk"));

    ASSERT_TRUE(PrepareFactoryBoard());
    EXPECT_EQ(FlashPcb().ProductSerialNumber[0], 4242u);
    EXPECT_EQ(Window().pcb.ProductSerialNumber[0], 4242u);
    EXPECT_TRUE(std::filesystem::is_directory(File("/RamDisk")));
}

TEST_F(SimBoardTest, IpSectorWriteSkipsBadBlockAndFailsWithoutEnoughGoodBlocks)
{
    // The list holds one block number per line, and a line starting with # is skipped. Blocks are
    // 16384 bytes, so bad block 1 is the one reported at offset 16384.
    WriteText("/dev/mtd4.bad", "# factory-marked\n1\n");
    std::vector<uint8_t> data = Pattern(kIpSectorSize, 3);
    CaptureStdout();
    ASSERT_TRUE(FlashWrite("IPSC", data.data()));
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("MEMGETBADBLOCK offset:16384"));

    // Block 0, then blocks 2 to 8; the bad block 1 is neither erased nor written.
    EXPECT_EQ(ReadBytes("/dev/mtd4", 0, kSimMtdEraseSize), std::vector<uint8_t>(data.begin(), data.begin() + kSimMtdEraseSize));
    // Zeros show that the block was left alone: an erase would have left 0xFF and a write would
    // have left the pattern.
    EXPECT_EQ(ReadBytes("/dev/mtd4", kSimMtdEraseSize, kSimMtdEraseSize), std::vector<uint8_t>(kSimMtdEraseSize, 0));
    // After the bad block the data moves up by one block, so data offset 16384 is found at
    // partition offset 32768.
    EXPECT_EQ(ReadBytes("/dev/mtd4", 2 * kSimMtdEraseSize, kIpSectorSize - kSimMtdEraseSize),
              std::vector<uint8_t>(data.begin() + kSimMtdEraseSize, data.end()));
    // Eight blocks of data plus one skipped block end with block 8, so block 9 must still read as
    // erased.
    EXPECT_EQ(ReadBytes("/dev/mtd4", 9 * kSimMtdEraseSize, 16), std::vector<uint8_t>(16, 0xFF));
    // Reading has to skip the same bad block as writing did, or the data would come back with a
    // gap.
    std::vector<uint8_t> back(kIpSectorSize);
    ASSERT_TRUE(KernelIoControl(OALIoCtlGetIpSector, nullptr, 0, back.data(), kIpSectorSize));
    EXPECT_EQ(back, data);

    // 16 blocks, 9 of them bad: 7 good blocks cannot hold the 8 the sector needs.
    WriteText("/dev/mtd4.bad", "0\n2\n4\n6\n8\n10\n12\n14\n15\n");
    CaptureStdout();
    // Cleared first so that EINVAL can only come from the call below.
    errno = 0;
    EXPECT_FALSE(FlashWrite("IPSC", data.data()));
    EXPECT_EQ(errno, EINVAL);
    std::string out = GetCapturedStdout();
    // Seven good blocks of 16384 bytes give 114688, less than the 131072 bytes of the sector.
    EXPECT_THAT(out, HasSubstr("total:114688\n"));
    EXPECT_THAT(out, HasSubstr("write error *** not enough space ***"));
}

TEST_F(SimBoardTest, PartitionModelServesGeometryEraseAndBadBlocks)
{
    WriteText("/dev/mtd5.bad", "3\n");
    int fd = BoardOpen("/dev/mtd5", O_RDWR);
    ASSERT_GE(fd, 0);
    mtd_info_user info;
    ASSERT_EQ(BoardIoctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, SimMtdSize(5));
    EXPECT_EQ(info.erasesize, kSimMtdEraseSize);
    // Offset 49252 lies inside block 3 and not at its start, so the query has to round down to the
    // block.
    loff_t offset = 3 * kSimMtdEraseSize + 100;
    EXPECT_EQ(BoardIoctl(fd, MEMGETBADBLOCK, &offset), 1);
    offset = 0;
    EXPECT_EQ(BoardIoctl(fd, MEMGETBADBLOCK, &offset), 0);
    // An offset equal to the partition size is the first one past the end, and it gives an error
    // instead of "good".
    offset = SimMtdSize(5);
    EXPECT_EQ(BoardIoctl(fd, MEMGETBADBLOCK, &offset), -1);

    // The fields are start and length, so this erases exactly block 1.
    erase_info_user erase = {kSimMtdEraseSize, kSimMtdEraseSize};
    ASSERT_EQ(BoardIoctl(fd, MEMERASE, &erase), 0);
    EXPECT_EQ(ReadBytes("/dev/mtd5", kSimMtdEraseSize, kSimMtdEraseSize), std::vector<uint8_t>(kSimMtdEraseSize, 0xFF));
    // In order: a bad block, a start that is not on a block boundary, a start at the end of the
    // partition, and a length of zero.
    erase_info_user refused[] = {{3 * kSimMtdEraseSize, kSimMtdEraseSize}, {100, kSimMtdEraseSize},
                                 {SimMtdSize(5), kSimMtdEraseSize}, {0, 0}};
    for (erase_info_user& e : refused)
        EXPECT_EQ(BoardIoctl(fd, MEMERASE, &e), -1) << e.start << "+" << e.length;
    EXPECT_EQ(BoardIoctl(fd, MEMGETINFO, nullptr), -1);
    // Moves into bad block 3 first, because whether a write is refused depends on the current file
    // position. The plain lseek works since BoardOpen gives a real descriptor for this partition.
    ASSERT_EQ(lseek(fd, 3 * kSimMtdEraseSize, SEEK_SET), 3 * kSimMtdEraseSize);
    EXPECT_EQ(BoardWrite(fd, "x", 1), -1);
    BoardClose(fd);
}

TEST_F(SimBoardTest, IpSectorSizeOutOfRangeIsRefusedWithoutTouchingTheDevice)
{
    std::shared_ptr<CountingDevice> counter = std::make_shared<CountingDevice>();
    // Takes the place of the partition for this test, so that an open attempt can be counted.
    RegisterSimDevice("/dev/mtd4", counter);
    std::vector<uint8_t> buffer(kIpSectorSize + 1);
    CaptureStdout();
    // The two sizes just outside the accepted range, which runs from 1 to kIpSectorSize.
    for (DWORD size : {0u, kIpSectorSize + 1}) {
        errno = 0;
        EXPECT_FALSE(KernelIoControl(OALIoCtlGetIpSector, nullptr, 0, buffer.data(), size));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(counter->opens, 0);
    // The request's name is missing from the output, so the size is rejected before anything is
    // traced. Capture ends here, which keeps the request below out of the comparison.
    EXPECT_THAT(GetCapturedStdout(), Not(HasSubstr("OALIoCtlGetIpSector")));
    // A size in range does reach the device and fails only because Open does. Without this check,
    // a count of zero could also mean that the counter was never in the path.
    EXPECT_FALSE(KernelIoControl(OALIoCtlGetIpSector, nullptr, 0, buffer.data(), kIpSectorSize));
    EXPECT_EQ(counter->opens, 1);
}

TEST_F(SimBoardTest, RequestsWithBadSizesOrNullPointersAreRefused)
{
    // Larger than the biggest image size used in the table, 0xC0201, so the outcome rests on the
    // request checks and not on the buffer.
    std::vector<uint8_t> buffer(0x100000);
    uint8_t adapter = 1;
    uint8_t badAdapter = 3;
    FILE_HDR noData = {FileTag("IPSC"), 0, nullptr};
    FILE_HDR badTag = {FileTag("XXXX"), 0, buffer.data()};
    // The XOR flips one bit, which gives a value that differs from the guard word whatever that
    // word is.
    FILE_HDR wrongGuard = {FileTag("PCBD"), ZR5_PCBD_GUARD_WORD ^ 1u, buffer.data()};
    // Rows sit close to the accepted form, so that one check at a time is exercised. Board data
    // needs exactly 1024 bytes, hence 1023 and 1025, and the image header needs exactly 512, hence
    // 513. Other rows drop a pointer, a size or a valid adapter number.
    struct Case {
        DWORD code;
        void* in;
        DWORD inSize;
        void* out;
        DWORD outSize;
    } cases[] = {
        {OALIoCtlHalFlashWrite, nullptr, sizeof(FILE_HDR), nullptr, 0},
        {OALIoCtlHalFlashWrite, &badTag, sizeof(FILE_HDR) - 1, nullptr, 0},
        {OALIoCtlHalFlashWrite, &noData, sizeof(FILE_HDR), nullptr, 0},
        {OALIoCtlHalFlashWrite, &badTag, sizeof(FILE_HDR), nullptr, 0},
        {OALIoCtlHalFlashWrite, &wrongGuard, sizeof(FILE_HDR), nullptr, 0},
        {OALIoCtlGetPcbData, nullptr, 0, buffer.data(), 1023},
        {OALIoCtlGetPcbData, nullptr, 0, nullptr, 1024},
        {OALIoCtlGetPcbDataFlash, nullptr, 0, buffer.data(), 1025},
        {OALIoCtlGetPcbDataFlash, nullptr, 0, nullptr, 1024},
        {OALIoCtlHalEthReset, &adapter, 0, nullptr, 0},
        {OALIoCtlHalEthReset, nullptr, 1, nullptr, 0},
        {OALIoCtlHalEthReset, &badAdapter, 1, nullptr, 0},
        {OALIoCtlGetAdapterState, &adapter, 1, buffer.data(), 1},
        {OALIoCtlGetAdapterState, &adapter, 1, nullptr, 2},
        {OALIoCtlGetAdapterState, &badAdapter, 1, buffer.data(), 2},
        {OALIoCtlGetIpSector, nullptr, 0, nullptr, 16},
        {OALIoCtlGetIpProfSector, nullptr, 0, buffer.data(), 0},
        {OALIoCtlGetIpProfSector, nullptr, 0, buffer.data(), kIpProfileSectorSize + 1},
        {OALIoCtlGetICEHdrImage, nullptr, 0, buffer.data(), 513},
        {OALIoCtlGetICEHdrImage, nullptr, 0, nullptr, 512},
        {OALIoCtlGetICEImage, nullptr, 0, buffer.data(), 511},
        {OALIoCtlGetICEEboot, nullptr, 0, buffer.data(), 0xC0201},
        {OALIoCtlGetICEEboot, nullptr, 0, nullptr, 16},
        {0x01012FF0, nullptr, 0, nullptr, 0},
    };
    // Kept to show afterwards that no refused request changed the board data.
    std::vector<uint8_t> pcbBefore = ReadBytes("/dev/mtd3", 0, 1024);
    CaptureStdout();
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_FALSE(KernelIoControl(c.code, c.in, c.inSize, c.out, c.outSize)) << std::hex << c.code;
        EXPECT_EQ(errno, EINVAL) << std::hex << c.code;
    }
    // The text is not needed, but the capture still has to be ended.
    GetCapturedStdout();
    EXPECT_EQ(ReadBytes("/dev/mtd3", 0, 1024), pcbBefore);
    EXPECT_EQ(ReadText("/sim/commands.log"), "");
}

TEST_F(SimBoardTest, LockedBoardDataRefusesWritesAndASecondLock)
{
    PCB_DATA pcb = FlashPcb();
    pcb.ProductSerialNumber[0] = 777;
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    // Storing board data needs the guard word as password, unlike the IP sector, which is written
    // with the default of 0.
    ASSERT_TRUE(FlashWrite("PCBD", &pcb, ZR5_PCBD_GUARD_WORD));
    EXPECT_EQ(FlashPcb().ProductSerialNumber[0], 777u);

    ASSERT_TRUE(LockPCBData());
    PCB_DATA locked = FlashPcb();
    EXPECT_TRUE(Valid(locked));
    // Locking adds one bit to Options2 and keeps the others. The checksum is renewed with it,
    // since the locked block is still valid.
    EXPECT_EQ(locked.Options2, pcb.Options2 | kPcbOptions2Locked);
    EXPECT_TRUE(Window().pcb.Options2 & kPcbOptions2Locked);

    CaptureStdout();
    errno = 0;
    // The guard word is right this time, so the lock alone causes the refusal.
    EXPECT_FALSE(FlashWrite("PCBD", &pcb, ZR5_PCBD_GUARD_WORD));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("StorePCBData is locked"));
    PCB_DATA after = FlashPcb();
    EXPECT_EQ(memcmp(&locked, &after, sizeof(locked)), 0);

    CaptureStdout();
    errno = 0;
    // Called directly, a second lock reports kPcbDataLockedErrno. The same refusal through
    // KernelIoControl comes back as EINVAL.
    EXPECT_FALSE(LockPCBData());
    EXPECT_EQ(errno, kPcbDataLockedErrno);
    EXPECT_FALSE(KernelIoControl(OALIoCtlLockPcbDataFlash, nullptr, 0, nullptr, 0));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("StorePCBData is locked"));
}

TEST_F(SimBoardTest, KickCountKeyLivesUntilPowerUp)
{
    const char* key = "\\SOFTWARE\\Brevane\\KickCount";
    HKEY handle = 5;
    CaptureStdout();
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, 0, &handle), kRegErrorNotFound);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, 0, nullptr, &handle, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, 0, &handle), ERROR_SUCCESS);
    std::string out = GetCapturedStdout();
    // Each call prints the flag as it finds it: the first open reads 0, create still shows 0
    // before setting it, and the second open reads 123.
    EXPECT_THAT(out, HasSubstr("read USBCableEvent:0\n"));
    EXPECT_THAT(out, HasSubstr("create USBCableEvent:0\n"));
    EXPECT_THAT(out, HasSubstr("read USBCableEvent:123\n"));

    // A warm restart keeps the flag, while a power-up clears it. Both halves are needed, because
    // the key's presence tells the two kinds of start apart.
    ASSERT_TRUE(SimBoardWarmRestart());
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, 0, &handle), ERROR_SUCCESS);
    ASSERT_TRUE(SimBoardPowerUp());
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, 0, &handle), kRegErrorNotFound);
    EXPECT_TRUE(Valid(Window().pcb));   // the boot loader copied the factory block again

    // This key opens without having been created, yet creating it is refused below.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Brevane\\ZR900", 0, 0, &handle), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Brevane\\Other", 0, 0, &handle), kRegErrorNotFound);
    // A null name, together with a null place for the handle, counts as an unknown key.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, 0, nullptr), kRegErrorNotFound);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Brevane\\ZR900", 0, nullptr, 0, 0, nullptr, nullptr,
                             nullptr),
              kRegErrorInvalidFunction);
    EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(handle), ERROR_SUCCESS);
}

TEST_F(SimBoardTest, QueryValueChecksSizesAndGivesBootLoaderFacts)
{
    // The window is read, changed and written back as a whole, so fields not named here keep their
    // values.
    DRIVER_GLOBALS window = Window();
    window.uninit_misc.HardwareType = 7;
    window.uninit_misc.JumperJP2 = 1;
    // Above 127 on purpose: the query must give 254 and not a sign-extended 0xFFFFFFFE.
    window.uninit_misc.JumperJP3 = 0xFE;
    uint32_t norId = 0x00BF2541;
    memcpy(window.uninit_misc.Pad0, &norId, 4);
    // The field is filled without a terminator, then gets ten bytes: the text, a zero and "junk".
    // The query must stop at that zero and pass on neither the junk nor the x characters.
    memset(window.uninit_misc.VersionZRFIVE, 'x', sizeof(window.uninit_misc.VersionZRFIVE));
    memcpy(window.uninit_misc.VersionZRFIVE, "5.2.1\0junk", 10);
    SetWindow(window);

    // Numeric values need a size of exactly 4, so both 2 and 8 fail. A failed query must leave the
    // caller's value at 0.
    struct Case {
        const char* name;
        DWORD size;
        LONG result;
        uint32_t value;
    } cases[] = {
        {"HardwareType", 4, ERROR_SUCCESS, 7},
        {"JumperJP2", 4, ERROR_SUCCESS, 1},
        {"JumperJP2", 2, kRegErrorBadSize, 0},
        {"JumperJP3", 8, kRegErrorBadSize, 0},
        {"JumperJP3", 4, ERROR_SUCCESS, 0xFE},
        {"NOR Flash Identification pushed by UBoot", 4, ERROR_SUCCESS, norId},
        {"Unknown", 4, kRegErrorNotFound, 0},
        {nullptr, 4, kRegErrorNotFound, 0},
    };
    for (const Case& c : cases) {
        uint32_t value = 0;
        DWORD size = c.size;
        EXPECT_EQ(RegQueryValueEx(0, c.name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), c.result)
            << (c.name ? c.name : "null");
        EXPECT_EQ(value, c.value) << (c.name ? c.name : "null");
    }

    uint8_t text[64];
    // The filler shows which bytes a query wrote.
    memset(text, 0xAA, sizeof(text));
    // One byte less than the 43 that the version needs. The query then fails and leaves the buffer
    // untouched.
    DWORD size = 42;
    EXPECT_EQ(RegQueryValueEx(0, "ImageVersion", nullptr, nullptr, text, &size), kRegErrorBadSize);
    EXPECT_EQ(text[0], 0xAA);
    size = sizeof(text);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueEx(0, "ImageVersion", nullptr, &type, text, &size), ERROR_SUCCESS);
    // The size is set to the fixed 43 bytes and not to the text length. Bytes 5 to 42 are zero
    // padding, and byte 43 still holds the filler.
    EXPECT_EQ(size, 43u);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "5.2.1");
    for (int i = 5; i < 43; ++i)
        EXPECT_EQ(text[i], 0) << i;
    EXPECT_EQ(text[43], 0xAA);

    // The size pointer and the data pointer are each required, even for a known name.
    EXPECT_EQ(RegQueryValueEx(0, "HardwareType", nullptr, nullptr, text, nullptr), kRegErrorInvalidParameter);
    size = 4;
    EXPECT_EQ(RegQueryValueEx(0, "HardwareType", nullptr, nullptr, nullptr, &size), kRegErrorInvalidParameter);
}

TEST_F(SimBoardTest, ShortOrUnreadableWindowFileAndMissingRootAreRefused)
{
    // Runs the same requests for each broken state below. The label tells which state a failure
    // belongs to.
    auto expectRefused = [](const char* what) {
        PCB_DATA pcb;
        uint32_t value = 0;
        DWORD size = 4;
        errno = 0;
        EXPECT_FALSE(KernelIoControl(OALIoCtlGetPcbData, nullptr, 0, &pcb, sizeof(pcb))) << what;
        EXPECT_EQ(errno, EINVAL) << what;
        EXPECT_FALSE(KernelIoControl(OALIoCtlAppStarted, nullptr, 0, nullptr, 0)) << what;
        EXPECT_EQ(RegOpenKeyEx(0, "\\SOFTWARE\\Brevane\\KickCount", 0, 0, nullptr), kRegErrorNotFound) << what;
        EXPECT_EQ(RegCreateKeyEx(0, "\\SOFTWARE\\Brevane\\KickCount", 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
                  kRegErrorInvalidFunction)
            << what;
        EXPECT_EQ(RegQueryValueEx(0, "HardwareType", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                  kRegErrorInvalidFunction)
            << what;
    };
    CaptureStdout();
    ASSERT_EQ(truncate(File("/dev/mem").c_str(), 100), 0);
    expectRefused("short window file");
    // The file keeps its 100 bytes, so a refused request does not extend it to full size.
    EXPECT_EQ(std::filesystem::file_size(File("/dev/mem")), 100u);

    ASSERT_EQ(unlink(File("/dev/mem").c_str()), 0);
    // A folder exists at the path but cannot be opened for writing, so this fails in another way
    // than a missing file.
    ASSERT_EQ(mkdir(File("/dev/mem").c_str(), 0755), 0);
    expectRefused("window path is a folder");

    // The root is looked up again after this change, so later requests no longer find the
    // fixture's files.
    setenv("ZR5_ROOT", File("/missing").c_str(), 1);
    expectRefused("missing root");
    PCB_DATA pcb;
    errno = 0;
    EXPECT_FALSE(KernelIoControl(OALIoCtlGetPcbDataFlash, nullptr, 0, &pcb, sizeof(pcb)));
    EXPECT_EQ(errno, EINVAL);
    std::string out = GetCapturedStdout();
    // Error 2 is ENOENT. It fits the missing root only, because /dev/mem existed in the first two
    // states.
    EXPECT_THAT(out, HasSubstr("ERROR open /dev/mem, errno:2\n"));
    EXPECT_THAT(out, HasSubstr("open Errno:2 (No such file or directory)\n"));
}

TEST_F(SimBoardTest, RebootAndResetRequestsRecordTheirCommands)
{
    CaptureStdout();
    // Warm, soft and unknown kinds print their trace and return false without running a command.
    uint32_t kinds[] = {kRebootWarm, kRebootSoft, 9};
    for (uint32_t kind : kinds)
        EXPECT_FALSE(KernelIoControl(OALIoCtlHalReboot, &kind, sizeof(kind), nullptr, 0));
    std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("warmReboot\n"));
    EXPECT_THAT(out, HasSubstr("softReboot\n"));
    EXPECT_THAT(out, HasSubstr("-OALIoCtlHalReboot (result = false)\n"));
    EXPECT_EQ(ReadText("/sim/commands.log"), "");

    // Adapter 1 is accepted but adds nothing to the log; the one logged command comes from adapter
    // 2 and restarts eth0.
    uint8_t adapter = 1;
    EXPECT_TRUE(KernelIoControl(OALIoCtlHalEthReset, &adapter, 1, nullptr, 0));
    adapter = 2;
    EXPECT_TRUE(KernelIoControl(OALIoCtlHalEthReset, &adapter, 1, nullptr, 0));
    EXPECT_EQ(ReadText("/sim/commands.log"), "ifconfig eth0 down && ifconfig eth0 up\n");

    // A reboot on the simulated board ends the program with exit code 64.
    GTEST_FLAG_SET(death_test_style, "fast");
    // EXPECT_EXIT runs the request in a child process, so the test itself survives the exit.
    uint32_t cold = kRebootCold;
    EXPECT_EXIT(KernelIoControl(OALIoCtlHalReboot, &cold, sizeof(cold), nullptr, 0), ::testing::ExitedWithCode(64),
                "");
    // A missing kind is treated like a cold reboot.
    EXPECT_EXIT(KernelIoControl(OALIoCtlHalReboot, nullptr, 0, nullptr, 0), ::testing::ExitedWithCode(64), "");
    EXPECT_EXIT(KernelIoControl(OALIoCtlSetSoftReset, nullptr, 0, nullptr, 0), ::testing::ExitedWithCode(64), "");
    // The children wrote to the same file on disk, so the parent sees one reboot line for each of
    // the three.
    EXPECT_EQ(ReadText("/sim/commands.log"), "ifconfig eth0 down && ifconfig eth0 up\nreboot\nreboot\nreboot\n");
}

TEST_F(SimBoardTest, WindowRequestsReadAndSetBoardState)
{
    DRIVER_GLOBALS window = Window();
    window.misc.Eth1State = 0x1234;
    window.misc.Eth2State = 0xBEEF;
    SetWindow(window);
    CaptureStdout();
    for (uint8_t adapter : {1, 2}) {
        // Only two bytes belong to the answer. The 0x55 behind them must survive although the
        // buffer is larger.
        uint8_t out[4] = {0, 0, 0x55, 0x55};
        ASSERT_TRUE(KernelIoControl(OALIoCtlGetAdapterState, &adapter, 1, out, sizeof(out)));
        uint16_t state;
        memcpy(&state, out, 2);
        EXPECT_EQ(state, adapter == 1 ? 0x1234 : 0xBEEF);
        EXPECT_EQ(out[2], 0x55);
    }
    ASSERT_TRUE(KernelIoControl(OALIoCtlAppStarted, nullptr, 0, nullptr, 0));
    EXPECT_EQ(Window().misc.AppStarted, 1u);

    ASSERT_TRUE(KernelIoControl(OALIoCtlSetAlarmTime, nullptr, 0, nullptr, 0));
    // The alarm value goes to a register and not to the window structure, so the test reads it
    // from the simulated device itself.
    auto memory = std::dynamic_pointer_cast<SimPhysicalMemory>(FindSimDevice("/dev/mem"));
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->SystemRegister(kAlarmRegisterOffset), kAlarmRegisterValue);

    // A recognisable value, to show that the failing request does not write to the output buffer.
    uint32_t ecc = 0x5A5A5A5A;
    EXPECT_FALSE(KernelIoControl(OALIoCtlGetNandECCInfo, nullptr, 0, &ecc, sizeof(ecc)));
    EXPECT_EQ(ecc, 0x5A5A5A5Au);
    // Erasing the chip only prints that it is obsolete and returns false.
    EXPECT_FALSE(KernelIoControl(OALIoCtlEraseChip, nullptr, 0, nullptr, 0));
    EXPECT_FALSE(KernelIoControl(OALIoCtlSetNandECCOnDie, nullptr, 0, nullptr, 0));
    std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("-OALIoCtlGetNandECCInfo: 0x0\n"));
    EXPECT_THAT(out, HasSubstr("+OALIoCtlEraseChip obsolete\n-OALIoCtlEraseChip\n"));
}
