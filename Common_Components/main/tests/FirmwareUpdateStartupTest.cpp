/*
 * Plays a firmware update from download to unpacking in one process on a simulated board. The test
 * sends an image to the protocol object as a start message, data packets and an end message, then
 * handles the controller events that result. The two halves are joined by the board's files: the
 * first leaves the image in Bloc.bin, and RunStartup then has to turn it into the program and MCU
 * files on the RAM disk.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/CController.h"
#include "main/Startup.h"
#include "core/tests/FirmwareImageBuilders.h"
#include "host/CCoreProtocol.h"
#include "host/FirmwareDownloadWiring.h"
#include "platform/BoardPath.h"
#include "platform/tests/SimBoardFixture.h"

using namespace firmware_test;

namespace {

// Written both to the board data window and into the image, so the two OS names agree.
const char kOsVersion[] = "OS-2.4";

class FirmwareUpdateStartup : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        delete[] g_PcbData;
        g_PcbData = nullptr;
        memset(&ApplicationImageInfo, 0, sizeof(ApplicationImageInfo));
        // The board data window names the installed OS image.
        WriteBytes("/dev/mem", 4 + 1024 + 40 + 4 + 976 + 13, kOsVersion, sizeof(kOsVersion));
    }
    void TearDown() override
    {
        // Cleared, not deleted: it can still point at the test's stack object when an ASSERT
        // returned early.
        g_Controller = nullptr;
        delete[] g_PcbData;
        g_PcbData = nullptr;
        SimBoardTest::TearDown();
    }
    static int Execute(CCoreProtocol& protocol, const Bytes& m)
    {
        return protocol.ExecuteCommand(m.data(), static_cast<unsigned>(m.size()), 0x81, nullptr);
    }
};

}  // namespace

TEST_F(FirmwareUpdateStartup, DownloadedApplicationIsUnpackedByTheNextStart)
{
    // The fast style forks at the EXPECT_EXIT, so the child inherits the controller and the
    // download as they stand.
    GTEST_FLAG_SET(death_test_style, "fast");
    const Bytes mcu = Pattern(300, 1), app = Pattern(2500, 7);
    const Bytes image = StoredImage(kOsVersion, "9.99.99", mcu, app);
    {
        CController controller(false);
        g_Controller = &controller;
        CCoreProtocol protocol;
        RegisterFirmwareDownload(&controller, &protocol);

        Bytes init = {59, 6, 0, 0, 0, 0, 0};
        PutLe32(init.data() + 3, static_cast<uint32_t>(image.size()));
        ASSERT_EQ(Execute(protocol, init), 1);
        // Offsets run 0, 240, 480 and so on, with a shorter last packet. The length byte counts
        // all but the first byte, at most 5 + 240 = 245, so it fits.
        for (size_t at = 0; at < image.size(); at += 240) {
            const size_t n = std::min<size_t>(240, image.size() - at);
            Bytes packet = {63, static_cast<uint8_t>(5 + n), 0, 0, 0, 0};
            PutLe32(packet.data() + 2, static_cast<uint32_t>(at));
            packet.insert(packet.end(), image.begin() + at, image.begin() + at + n);
            ASSERT_EQ(Execute(protocol, packet), 1);
        }
        Bytes end = {59, 6, 32, 0, 0, 0, 0};
        PutLe32(end.data() + 3, ByteSum(image));
        ASSERT_EQ(Execute(protocol, end), 1);

        // The Execute thread installs the image; the restart that follows
        // ends the program as a reboot of the board does.
        bool restarted = false;
        ControllerEvent e;
        while (controller.TakeControllerEvent(&e)) {
            if (e.type == CONTROLLER_EVENT_RESTART) {
                EXPECT_EQ(e.sub, 3);
                // Runs in a forked child: its exit leaves this process able to drain the remaining
                // events.
                EXPECT_EXIT(controller.ProcessControllerEvent(e), ::testing::ExitedWithCode(kSimRebootExitCode), "");
                restarted = true;
            } else {
                controller.ProcessControllerEvent(e);
            }
        }
        EXPECT_TRUE(restarted);
        g_Controller = nullptr;
    }
    ASSERT_EQ(ReadFileBytes(File("/NandDisk/App/Bloc.bin")), image);

    std::vector<std::string> launched;
    StartupSteps steps = DefaultStartupSteps();
    steps.rebootOnBootImages = [] {};
    steps.launch = [&](const std::string& path) {
        launched.push_back(path);
        return true;
    };
    EXPECT_EQ(RunStartup(steps), 3);
    EXPECT_EQ(launched, std::vector<std::string>({BoardPath("/RamDisk/ZR-5")}));
    EXPECT_EQ(ReadFileBytes(File("/RamDisk/ZR-5")), app);
    EXPECT_EQ(ReadFileBytes(File("/RamDisk/MCU.BIN")), mcu);
}
