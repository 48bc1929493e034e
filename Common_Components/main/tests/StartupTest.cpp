/*
 * Runs the start-up code against the simulated board: a test writes board data, boot images or a
 * stored application into the board's files, calls one start-up function or the whole
 * RunStartup(), and checks the result, the flash and the globals. The image builders produce
 * blocks with correct sums, so a test can spoil one property at a time. g_PcbData, g_Controller,
 * g_McuCoProcessor and ApplicationImageInfo are process-wide, so they are reset or freed between
 * runs. The signal thread and the co-processor model must be in place before RunStartup() creates
 * the link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "core/FirmwareImage.h"
#include "main/Startup.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "platform/SignalThread.h"
#include "platform/BoardData.h"
#include "platform/BoardDevice.h"
#include "platform/BoardFlash.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

// Goes both into the stored image's header and into the board's memory window; the two have to
// agree for the image to be accepted.
const char* kOsVersion = "OS-2.4";

// Copies the value in the machine's own byte order and works at offsets that are not aligned.
void PutU32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// A stored firmware image: header, co-processor part, application part.
std::vector<uint8_t> MakeStoredImage(const char* appVersion, const std::vector<uint8_t>& mcu,
                                     const std::vector<uint8_t>& app)
{
    // The vector starts zeroed, so header fields not set below are 0. With parts of 300 and 700
    // bytes the image is 1512 long, the co-processor part at 512 and the application at 812.
    std::vector<uint8_t> image(512 + mcu.size() + app.size());
    FirmwareImageHeader* h = reinterpret_cast<FirmwareImageHeader*>(image.data());
    memcpy(h->modelTag, "L901", 4);
    h->totalLength = static_cast<uint32_t>(image.size());
    h->applicationVersion = CController::VersionTextToBcd(appVersion);
    h->mcuLength = static_cast<uint32_t>(mcu.size());
    h->applicationLength = static_cast<uint32_t>(app.size());
    strcpy(h->osVersion, kOsVersion);
    // Century and year are separate bytes; start-up joins them, so 20 and 26 are later expected as
    // 2026.
    h->buildCentury = 20;
    h->buildYear = 26;
    h->buildMonth = 11;
    h->buildDay = 30;
    memcpy(image.data() + 512, mcu.data(), mcu.size());
    memcpy(image.data() + 512 + mcu.size(), app.data(), app.size());
    // Summed last, when the header fields and both parts are in place; a later change to the image
    // needs a new sum.
    h->checksum = FirmwareImageChecksum(image.data(), h->totalLength);
    return image;
}

// A named image block around a payload.
std::vector<uint8_t> MakeImageBlock(const char* kind, const char* version, const std::vector<uint8_t>& payload)
{
    // The payload follows 44 bytes of header: kind at 4, version text at 8, sum at 32, payload
    // size at 40. The version must fit in the 24 bytes before the sum.
    std::vector<uint8_t> block(44 + payload.size());
    PutU32(block.data(), 32);
    memcpy(block.data() + 4, kind, 4);
    memcpy(block.data() + 8, version, strlen(version));
    PutU32(block.data() + 36, 0);
    PutU32(block.data() + 40, static_cast<uint32_t>(payload.size()));
    memcpy(block.data() + 44, payload.data(), payload.size());
    // The sum adds up every byte of the block except the four that hold the sum itself.
    uint32_t sum = 0;
    for (size_t i = 0; i < block.size(); ++i)
        if (i < 32 || i >= 36)
            sum += block[i];
    PutU32(block.data() + 32, sum);
    return block;
}

// The I/O control module's jumper byte, as the driver answers it.
class JumperModel : public SimDevice {
public:
    explicit JumperModel(uint8_t jumpers) : m_jumpers(jumpers) {}
    // Gives out a real descriptor, so the code under test can hold and close it like any other.
    int Open(int) override { return ::open("/dev/null", O_RDWR); }
    int Ioctl(int, unsigned long request, void* arg) override
    {
        // Just one request is answered; others fail with -1 and EINVAL, as a driver's ioctl would.
        if (request != 0xc0104908u || arg == nullptr) {
            errno = EINVAL;
            return -1;
        }
        // The argument is read as pointer-sized words: word 2 is the address for the answer and
        // word 3 the room there, which must be at least one byte.
        const uintptr_t* block = static_cast<const uintptr_t*>(arg);
        uint8_t* out = reinterpret_cast<uint8_t*>(block[2]);
        if (out == nullptr || block[3] < 1) {
            errno = EINVAL;
            return -1;
        }
        *out = m_jumpers;
        return 0;
    }

private:
    uint8_t m_jumpers;
};

// Fixture that starts each test with no board data loaded, a zeroed image info and a matching OS
// version in the memory window. The I/O control module is absent until a test registers one.
class Startup : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        // The co-processor link takes its signal on the signal thread.
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        RegisterCoProcessorModel();
        delete[] g_PcbData;
        g_PcbData = nullptr;
        memset(&ApplicationImageInfo, 0, sizeof(ApplicationImageInfo));
        // The window carries the OS image version the stored image must name.
        WriteBytes("/dev/mem", 4 + 1024 + 40 + 4 + 976 + 13, kOsVersion, strlen(kOsVersion) + 1);
    }
    void TearDown() override
    {
        UnregisterSimDevice("/dev/ICM0");
        UnregisterCoProcessorModel();
        delete[] g_PcbData;
        g_PcbData = nullptr;
        SimBoardTest::TearDown();
    }
    void WriteFile(const std::string& boardPath, const std::vector<uint8_t>& bytes)
    {
        // Truncates, so a shorter image leaves no tail of the previous one behind.
        std::ofstream f(File(boardPath), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<uint8_t> FactoryPcb() { return ReadBytes("/dev/mtd3", 0, 1024); }
    // With fixChecksum the sum of bytes 0 to 1019 is stored at 1020, in the caller's vector too.
    // Without it the old sum stays, which is how a test gets a block with a wrong one.
    void WritePcb(std::vector<uint8_t>& pcb, bool fixChecksum)
    {
        if (fixChecksum) {
            uint32_t sum = 0;
            for (int i = 0; i < 1020; ++i)
                sum += pcb[i];
            PutU32(pcb.data() + 1020, sum);
        }
        WriteBytes("/dev/mtd3", 0, pcb.data(), pcb.size());
    }
    StartupSteps Steps()
    {
        StartupSteps s = DefaultStartupSteps();
        // Counting replaces the reboot, which must not happen inside the test process. The
        // controller step ignores its flag and creates a default controller.
        s.rebootOnBootImages = [this] { ++bootImageRuns; };
        s.createController = [](bool) -> CController* { return new CController(); };
        return s;
    }
    int bootImageRuns = 0;
};

}  // namespace

TEST_F(Startup, BoardDataIsKeptOnlyWhenValid)
{
    std::vector<uint8_t> good = FactoryPcb();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        bool fixChecksum;
        bool valid;
    };
    // The ID case is summed again so that only the ID can be the reason for refusal. The last two
    // cases make the same change to byte 100 and differ only in the sum, which decides the result.
    const Case cases[] = {
        {"factory block", [](std::vector<uint8_t>&) {}, false, true},
        {"wrong EEpromID", [](std::vector<uint8_t>& p) { p[1016] ^= 1; }, true, false},
        {"wrong checksum", [](std::vector<uint8_t>& p) { p[100] ^= 1; }, false, false},
        {"changed and summed again", [](std::vector<uint8_t>& p) { p[100] ^= 1; }, true, true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> pcb = good;
        c.change(pcb);
        WritePcb(pcb, c.fixChecksum);
        // Freed and cleared before each load, so a block found afterwards can only come from this
        // one.
        delete[] g_PcbData;
        g_PcbData = nullptr;
        LoadPcbData();
        EXPECT_EQ(g_PcbData != nullptr, c.valid) << c.what;
        EXPECT_EQ(IsPcbDataValid(pcb.data()), c.valid) << c.what;
    }
    EXPECT_FALSE(IsPcbDataValid(nullptr));
}

TEST_F(Startup, UnreadableBoardDataLeavesNoBlock)
{
    // An empty device file makes the read come up short, and the pointer must stay null.
    truncate(File("/dev/mtd3").c_str(), 0);
    LoadPcbData();
    EXPECT_EQ(g_PcbData, nullptr);
}

TEST_F(Startup, FactoryTestDecision)
{
    struct Case {
        uint32_t options2;
        int jumpers;   // -1: no I/O control module
        bool factory;
    };
    // Any option bit set rules the factory test out, even with jumper byte 0x00. With no bit set
    // it is chosen when the module is absent or answers 0x00, and not when it answers 0x08.
    const Case cases[] = {
        {0x1, -1, false},   {0x2, -1, false},   {0x3, 0x00, false},
        {0x0, -1, true},    {0x0, 0x00, true},  {0x0, 0x08, false},
    };
    std::vector<uint8_t> pcb = FactoryPcb();
    for (const auto& c : cases) {
        // The options word lies at byte 56 of the board data. The block is summed again for each
        // case, otherwise it would not load at all.
        PutU32(pcb.data() + 56, c.options2);
        WritePcb(pcb, true);
        delete[] g_PcbData;
        g_PcbData = nullptr;
        LoadPcbData();
        ASSERT_NE(g_PcbData, nullptr);
        if (c.jumpers < 0)
            UnregisterSimDevice("/dev/ICM0");
        else
            RegisterSimDevice("/dev/ICM0", std::make_shared<JumperModel>(static_cast<uint8_t>(c.jumpers)));
        EXPECT_EQ(IsFactoryTestMode(), c.factory) << "options2 " << c.options2 << " jumpers " << c.jumpers;
    }
}

TEST_F(Startup, FirstBootIsRewrittenOnlyWhenItDiffers)
{
    LoadPcbData();
    std::vector<uint8_t> spi = ReadBytes("/dev/SPF0", 0, 4096);
    std::vector<uint8_t> boot(4096, 0);
    // The SPI flash file of the model may not exist as a plain file; compare through the device.
    std::vector<uint8_t> flash(4096);
    // The file is made from what the flash holds now, so the first update finds no difference and
    // writes nothing.
    ASSERT_EQ(CBoardFlash().ReadSpiFlash(flash.data(), 4096), 0u);
    WriteFile("/windows/boot.bin", flash);
    EXPECT_FALSE(UpdateBootImages());

    std::vector<uint8_t> changed = flash;
    // One differing byte is enough to cause a rewrite. The flash is then read back through the
    // device, and a further update reports false because file and flash agree again.
    changed[10] ^= 0x5A;
    WriteFile("/windows/boot.bin", changed);
    EXPECT_TRUE(UpdateBootImages());
    std::vector<uint8_t> after(4096);
    ASSERT_EQ(CBoardFlash().ReadSpiFlash(after.data(), 4096), 0u);
    EXPECT_EQ(after, changed);
    EXPECT_FALSE(UpdateBootImages());
    (void)spi;
    (void)boot;
}

TEST_F(Startup, BootLoaderImageIsComparedAndRewritten)
{
    LoadPcbData();
    ASSERT_NE(g_PcbData, nullptr);
    // Payload: an ICE_HDR and the boot loader behind it.
    std::vector<uint8_t> payload(512 + 1000);
    ICE_HDR* ice = reinterpret_cast<ICE_HDR*>(payload.data());
    memcpy(ice->IceSign, "EBOT", 4);
    // The length counts the loader alone, without the 512 bytes in front of it.
    ice->dwLength = 1000;
    for (size_t i = 512; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    WriteFile("/windows/EBOOT.QCE", MakeImageBlock("BOOT", "1.23", payload));

    EXPECT_TRUE(UpdateBootImages());
    // A successful update also records the version in the loaded board data at byte 32, where
    // "1.23" becomes the four characters "0123".
    EXPECT_EQ(memcmp(g_PcbData + 32, "0123", 4), 0);
    EXPECT_FALSE(UpdateBootImages());

    // A block whose sum is wrong is not taken.
    std::vector<uint8_t> bad = MakeImageBlock("BOOT", "1.24", payload);
    // Byte 60 is in the payload (44 + 16) and is changed after the sum was taken. The version is
    // new as well, so an accepted block would have counted as an update.
    bad[60] ^= 1;
    WriteFile("/windows/EBOOT.QCE", bad);
    EXPECT_FALSE(UpdateBootImages());
}

// A boot loader image whose flash header, or the loader that header names,
// ends behind the file is refused before the flash write reads past it;
// the boot loader in flash stays as it was.
TEST_F(Startup, BootLoaderImageCutShortIsNotWritten)
{
    LoadPcbData();
    ASSERT_NE(g_PcbData, nullptr);
    std::vector<uint8_t> before(4096);
    ASSERT_EQ(CBoardFlash().ReadBootLoader(before.data(), static_cast<uint32_t>(before.size())), 0u);
    // The first three payloads end inside the flash header, the longest of them one byte short.
    // The fourth has the whole header but 999 of 1000 loader bytes. In the last, header size plus
    // length would wrap in 32 bits to sizeof(ICE_HDR) - 1 and seem to fit.
    const struct {
        size_t payload;
        uint32_t loaderLength;
    } cases[] = {{1, 0}, {19, 0}, {sizeof(ICE_HDR) - 1, 0}, {sizeof(ICE_HDR) + 999, 1000}, {sizeof(ICE_HDR), 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        std::vector<uint8_t> payload(c.payload, 0x5A);
        // The header is filled in only where it fits; for the shorter payloads the write would run
        // past the vector.
        if (c.payload >= sizeof(ICE_HDR)) {
            ICE_HDR* ice = reinterpret_cast<ICE_HDR*>(payload.data());
            memcpy(ice->IceSign, "EBOT", 4);
            ice->dwLength = c.loaderLength;
        }
        // The block around the short payload has a correct sum and size, so the refusal has to
        // come from the length checks.
        const std::vector<uint8_t> block = MakeImageBlock("BOOT", "1.25", payload);
        WriteFile("/windows/EBOOT.QCE", block);
        // Read into a buffer of the file's size, as the start-up does.
        std::vector<uint8_t> exact(block.size());
        EXPECT_EQ(ReadBootLoaderImage(exact.data(), static_cast<uint32_t>(exact.size())), nullptr) << c.payload;
        EXPECT_FALSE(UpdateBootImages()) << c.payload;
        std::vector<uint8_t> after(4096);
        ASSERT_EQ(CBoardFlash().ReadBootLoader(after.data(), static_cast<uint32_t>(after.size())), 0u);
        EXPECT_EQ(after, before) << c.payload;
    }
}

TEST_F(Startup, StoredApplicationOfAnotherVersionIsUnpackedOncePerPowerUp)
{
    std::vector<uint8_t> mcu(300, 0x11), app(700, 0x22);
    mkdir(File("/NandDisk/App").c_str(), 0755);
    WriteFile("/NandDisk/App/Bloc.bin", MakeStoredImage("9.99.99", mcu, app));

    std::vector<std::string> launched;
    StartupSteps steps = Steps();
    steps.launch = [&](const std::string& path) {
        launched.push_back(path);
        return true;
    };
    // 3 is the result when the unpacked program was launched and this process has nothing left to
    // do.
    EXPECT_EQ(RunStartup(steps), 3);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], File("/RamDisk/ZR-5"));
    EXPECT_EQ(ReadBytes("/RamDisk/MCU.BIN", 0, 300), mcu);
    EXPECT_EQ(ReadBytes("/RamDisk/ZR-5", 0, 700), app);
    EXPECT_EQ(bootImageRuns, 1);

    // A second start in the same power-up goes on in place.
    int code = RunStartup(steps);
    // The application is not unpacked again although its version still differs, and start-up runs
    // through to 0 with the launch count unchanged.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(launched.size(), 1u);
    EXPECT_EQ(ApplicationImageInfo.status, 0);
    EXPECT_EQ(ApplicationImageInfo.year, 2026);
    // After a result of 0 the controller and the link stay in their globals and belong to the
    // test. They are deleted, controller first, and cleared before the next RunStartup() creates
    // new ones.
    delete g_Controller;
    g_Controller = nullptr;
    delete g_McuCoProcessor;
    g_McuCoProcessor = nullptr;

    // After a power-up it is unpacked again; a child that cannot start
    // leaves the program running in place.
    ASSERT_TRUE(SimBoardPowerUp());
    // The memory window does not keep the OS version over the power-up, so it is written again;
    // without it the stored image would not be accepted.
    WriteBytes("/dev/mem", 4 + 1024 + 40 + 4 + 976 + 13, kOsVersion, strlen(kOsVersion) + 1);
    // The real launcher: the unpacked file is no program, so its exec fails
    // and the start-up goes on in place.
    StartupSteps real = DefaultStartupSteps();
    // Records the path and then hands over to the real launcher. It refers to launched and real by
    // reference, so both must outlive the steps.
    steps.launch = [&](const std::string& path) {
        launched.push_back(path);
        return real.launch(path);
    };
    // The count of 2 shows that a launch was tried, and the 0 that its failure did not end the
    // start-up.
    EXPECT_EQ(RunStartup(steps), 0);
    EXPECT_EQ(launched.size(), 2u);
    delete g_Controller;
    g_Controller = nullptr;
    delete g_McuCoProcessor;
    g_McuCoProcessor = nullptr;
}

TEST_F(Startup, StoredImageLengthLimits)
{
    mkdir(File("/NandDisk/App").c_str(), 0755);
    // The two lengths just outside the accepted range: zero, and 0x800001, one byte more than 8
    // MiB.
    for (uint32_t length : {0u, 0x800001u}) {
        std::vector<uint8_t> image = MakeStoredImage("9.99.99", {1}, {2});
        PutU32(image.data() + 8, length);
        WriteFile("/NandDisk/App/Bloc.bin", image);
        EXPECT_FALSE(ExtractStoredApplication());
        // Status 2 marks a refused image. The same-version case below also returns false but
        // leaves status 0, so callers need the status to tell the two apart.
        EXPECT_EQ(ApplicationImageInfo.status, 2);
    }
    // Same version as the running program: nothing to unpack.
    WriteFile("/NandDisk/App/Bloc.bin", MakeStoredImage(CController::GetFirmwareVersion().c_str(), {1}, {2}));
    EXPECT_FALSE(ExtractStoredApplication());
    EXPECT_EQ(ApplicationImageInfo.status, 0);
    struct stat st;
    // stat() has to fail: neither the refused images nor the one of the same version may leave an
    // unpacked program.
    EXPECT_NE(stat(File("/RamDisk/ZR-5").c_str(), &st), 0);
}

TEST_F(Startup, ExitCodesOfTheLinkAndTheController)
{
    StartupSteps steps = Steps();
    // The link is made to report that it is not initialized. Start-up then returns 2 and leaves no
    // link in the global, so there is nothing to free here.
    steps.coProcessorInitialized = [](CMcuCoProcessor*) { return false; };
    EXPECT_EQ(RunStartup(steps), 2);
    EXPECT_EQ(g_McuCoProcessor, nullptr);

    // Built afresh to drop the replaced link check, so that this run gets as far as the
    // controller.
    steps = Steps();
    steps.createController = [](bool) -> CController* { return new CController(true); };
    EXPECT_EQ(RunStartup(steps), 1);
    // Unlike the link failure, this exit may leave objects in the globals. Deleting them is also
    // fine when they are null.
    delete g_Controller;
    g_Controller = nullptr;
    delete g_McuCoProcessor;
    g_McuCoProcessor = nullptr;
}
