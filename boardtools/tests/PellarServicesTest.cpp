/*
 * Drives the built shared library from outside, through the four C entries that dlsym finds in it,
 * while the fixture supplies a simulated board. Each test loads the library afresh and drops it
 * before the board goes. Tests set the board up through the fixture's window, then compare what
 * the entries answer with that window or with fixed result codes. The last test also sends the
 * same record to the KernelIoControl linked into the test program, to show that the two take the
 * guard word in opposite byte orders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "BuildSettings.h"
#include "platform/BoardServices.h"
#include "platform/tests/SimBoardFixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// Result codes of the library's registry.
const long kNoWindow = 1;
const long kInvalidParameter = 87;
// Answered for a size other than 4 and for a missing size pointer.
const long kBadSize = 315;

// dlsym gives untyped addresses, so the compiler can't check these signatures against the library;
// a change there has to be repeated here by hand.
typedef long (*RegOpenKeyExFn)(int, const char*, unsigned, int, int*);
typedef long (*RegQueryValueExFn)(int, const char*, unsigned*, unsigned*, uint8_t*, unsigned*);
typedef long (*RegCloseKeyFn)(int);
typedef int (*KernelIoControlFn)(uint32_t, void*, uint32_t, void*, uint32_t, uint32_t*);

// The library as another program of the board loads it.
class ServicesLibraryTest : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, instead of at a
        // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
        // loaded later.
        m_handle = dlopen(ZR5_TEST_BINARY_DIR "/libpellar_services.so.1", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        m_open = reinterpret_cast<RegOpenKeyExFn>(dlsym(m_handle, "RegOpenKeyEx"));
        m_query = reinterpret_cast<RegQueryValueExFn>(dlsym(m_handle, "RegQueryValueEx"));
        m_close = reinterpret_cast<RegCloseKeyFn>(dlsym(m_handle, "RegCloseKey"));
        m_ioctl = reinterpret_cast<KernelIoControlFn>(dlsym(m_handle, "KernelIoControl"));
        ASSERT_NE(m_open, nullptr);
        ASSERT_NE(m_query, nullptr);
        ASSERT_NE(m_close, nullptr);
        ASSERT_NE(m_ioctl, nullptr);
    }

    void TearDown() override
    {
        // TearDown runs even when an assertion in SetUp failed, so the handle may still be null.
        if (m_handle != nullptr)
            dlclose(m_handle);
        SimBoardTest::TearDown();
    }

    void SetJumpers(uint8_t jp2, uint8_t jp3)
    {
        // Starts from the current window so that everything but the two jumpers keeps its value.
        DRIVER_GLOBALS window = Window();
        window.uninit_misc.JumperJP2 = jp2;
        window.uninit_misc.JumperJP3 = jp3;
        SetWindow(window);
    }

    bool StorePcb(const PCB_DATA& pcb, uint32_t guard)
    {
        // The header carries a pointer to the record, not its bytes, so the size passed is the
        // header's.
        FILE_HDR file = {FileTag("PCBD"), guard, &pcb};
        return m_ioctl(OALIoCtlHalFlashWrite, &file, sizeof(file), nullptr, 0, nullptr) != 0;
    }

    void* m_handle = nullptr;
    RegOpenKeyExFn m_open = nullptr;
    RegQueryValueExFn m_query = nullptr;
    RegCloseKeyFn m_close = nullptr;
    KernelIoControlFn m_ioctl = nullptr;
};
}  // namespace

TEST_F(ServicesLibraryTest, ExportsOnlyItsFourEntries)
{
    // The platform's routines inside stay the library's own.
    EXPECT_EQ(dlsym(m_handle, "RegCreateKeyEx"), nullptr);
    // C++ routines have to be looked up by mangled name: this one is my_mmap(unsigned, unsigned).
    // The string must follow any change of name or parameters, or the lookup finds nothing
    // whatever the library exports.
    EXPECT_EQ(dlsym(m_handle, "_Z7my_mmapjj"), nullptr);
    EXPECT_EQ(dlsym(m_handle, "_Z11LockPCBDatav"), nullptr);
    EXPECT_EQ(dlsym(m_handle, "_Z13read_mtd_partPKcPvj"), nullptr);
}

TEST_F(ServicesLibraryTest, JumpersAnswerAsLittleEndianWords)
{
    // Two different values reveal swapped jumpers, and 0xFE reveals sign extension, which would
    // give FE FF FF FF instead of FE 00 00 00.
    SetJumpers(0x01, 0xFE);
    struct Case {
        const char* name;
        unsigned size;
        long result;
        uint8_t data[8];
    } cases[] = {
        {"JumperJP2", 4, 0, {0x01, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"JumperJP3", 4, 0, {0xFE, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"jumperjp2", 4, 203, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"HardwareType", 4, 203, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {nullptr, 4, 203, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"JumperJP2", 8, 315, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"JumperJP3", 3, 315, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        uint8_t data[8];
        // The 0xAA filling shows how far a call writes: four bytes on success, none on failure.
        memset(data, 0xAA, sizeof(data));
        unsigned size = c.size;
        unsigned type = 0x55;
        unsigned reserved = 0x66;
        // Any key value does: the key is not looked at.
        EXPECT_EQ(m_query(12345, c.name, &reserved, &type, data, &size), c.result);
        EXPECT_EQ(memcmp(data, c.data, sizeof(data)), 0);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(type, 0x55u);
    }
    unsigned size = 4;
    // With a good size the null data pointer is reported; with both pointers null the size error
    // wins.
    EXPECT_EQ(m_query(0, "JumperJP2", nullptr, nullptr, nullptr, &size), kInvalidParameter);
    EXPECT_EQ(m_query(0, "JumperJP2", nullptr, nullptr, nullptr, nullptr), kBadSize);
}

TEST_F(ServicesLibraryTest, KeysNeverOpenAndAlwaysClose)
{
    for (const char* key : {"\\SOFTWARE\\Brevane\\ZR900", "", "anything"}) {
        // 77 is a marker: a refused open must leave the caller's result as it was.
        int result = 77;
        EXPECT_EQ(m_open(0, key, 0, 0, &result), 203) << key;
        EXPECT_EQ(result, 77);
    }
    EXPECT_EQ(m_open(0, nullptr, 0, 0, nullptr), 203);
    EXPECT_EQ(m_close(0), 0);
    EXPECT_EQ(m_close(-3), 0);
}

TEST_F(ServicesLibraryTest, UnmappableWindowGivesOne)
{
    ASSERT_EQ(unlink(File("/dev/mem").c_str()), 0);
    uint8_t data[4] = {9, 9, 9, 9};
    unsigned size = 4;
    // The capture redirects the process's standard output, so it also catches what the loaded
    // library prints.
    CaptureStdout();
    EXPECT_EQ(m_query(0, "JumperJP3", nullptr, nullptr, data, &size), kNoWindow);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("ERROR open /dev/mem, errno:"));
    EXPECT_EQ(data[0], 9);
}

TEST_F(ServicesLibraryTest, IoControlReadsTheBoardAndTakesTheGuardWordReversed)
{
    PCB_DATA pcb;
    ASSERT_TRUE(m_ioctl(OALIoCtlGetPcbData, nullptr, 0, &pcb, sizeof(pcb), nullptr));
    DRIVER_GLOBALS window = Window();
    EXPECT_EQ(memcmp(&pcb, &window.pcb, sizeof(pcb)), 0);
    // Cleared first so that EINVAL can only come from the call with the buffer one byte short.
    errno = 0;
    EXPECT_FALSE(m_ioctl(OALIoCtlGetPcbData, nullptr, 0, &pcb, sizeof(pcb) - 1, nullptr));
    EXPECT_EQ(errno, EINVAL);

    const uint32_t guard = ZR5_PCBD_GUARD_WORD;
    const uint32_t reversed = __builtin_bswap32(guard);
    // A word that reads the same in both byte orders would make the checks below meaningless.
    ASSERT_NE(guard, reversed);
    pcb.ProductSerialNumber[0] = 4242;
    // Computed after the serial number changes, so the two stores below differ in the guard word
    // alone.
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    EXPECT_FALSE(StorePcb(pcb, guard));
    ASSERT_TRUE(StorePcb(pcb, reversed));
    PCB_DATA flash;
    // Reading the flash copy back shows that the accepted record was really stored.
    ASSERT_TRUE(m_ioctl(OALIoCtlGetPcbDataFlash, nullptr, 0, &flash, sizeof(flash), nullptr));
    EXPECT_EQ(flash.ProductSerialNumber[0], 4242u);

    // The controller's own dispatcher takes the word the other way.
    FILE_HDR file = {FileTag("PCBD"), reversed, &pcb};
    EXPECT_FALSE(KernelIoControl(OALIoCtlHalFlashWrite, &file, sizeof(file), nullptr, 0));
    file.dwPswd = guard;
    EXPECT_TRUE(KernelIoControl(OALIoCtlHalFlashWrite, &file, sizeof(file), nullptr, 0));
}
