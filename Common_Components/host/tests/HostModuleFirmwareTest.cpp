// Host commands 72 (module firmware in 128-byte packets) and 89 (update a
// module class) against a recorded module poller.
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>
#include "core/CController.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Builds a full 135-byte message whatever the sub-command. Byte 2 holds the sub-command in its top
// three bits and the class below, so sub 7 with class 4 is 0xE4. The word goes low byte first into
// bytes 3 to 6: the image size for sub 0, the offset for sub 1, the byte sum for sub 7. Data must
// not exceed 128 bytes; a shorter block is followed by zeros.
Bytes Command72(uint8_t sub, uint8_t moduleClass, uint32_t word, const Bytes& data = Bytes())
{
    Bytes m(135, 0);
    m[0] = 72;
    m[1] = 134;
    m[2] = static_cast<uint8_t>((sub << 5) | moduleClass);
    for (int i = 0; i < 4; ++i)
        m[3 + i] = static_cast<uint8_t>(word >> (8 * i));
    std::copy(data.begin(), data.end(), m.begin() + 7);
    return m;
}

// Fixture with a recorded module poller: hook calls become text in calls, and codes reported
// through the controller's static callback go to reports. Clearing present acts as a board without
// a poller.
class HostModuleFirmware : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Controller = &controller;
        CController::s_reportControllerEvent = [this](uint8_t code) { reports.push_back(code); };
        HostModuleFirmwareHooks& h = protocol.ModuleFirmwareHooks();
        h.pollerPresent = [this] { return present; };
        h.cancelModuleFirmware = [this](uint8_t c) { calls.push_back("cancel " + std::to_string(c)); };
        h.reportModuleFirmwareVersion = [this](uint8_t c) { calls.push_back("report " + std::to_string(c)); };
        h.updateRequest = [this](uint8_t c, uint32_t sum, uint8_t major, uint8_t minor, uint8_t build) {
            calls.push_back("update " + std::to_string(c) + " " + std::to_string(sum) + " " + std::to_string(major) +
                            "." + std::to_string(minor) + "." + std::to_string(build));
        };
    }
    void TearDown() override
    {
        // The callback is static and captures this fixture, so it must not outlive the test.
        CController::s_reportControllerEvent = nullptr;
        g_Controller = nullptr;
    }
    int Execute(const Bytes& m)
    {
        uint8_t answer[256] = {};
        return protocol.ExecuteCommand(m.data(), static_cast<unsigned>(m.size()), 0x81, answer);
    }
    // Empties the controller's event queue and returns what was in it; called for its effect
    // alone, it discards earlier events.
    std::vector<ControllerEvent> Events()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller.TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }

    ScopedBoardRoot root;
    CController controller{false};
    CCoreProtocol protocol;
    bool present = true;
    std::vector<uint8_t> reports;
    std::vector<std::string> calls;
};

}  // namespace

// Sends a 200-byte image as 128 bytes plus 72 bytes padded with zeros. The upload position moves
// by whole packets and so ends at 256, beyond the image size. Packets of another class or past the
// image are refused without ending the upload, and a repeated packet is accepted.
TEST_F(HostModuleFirmware, PacketsBuildTheImageAndAGoodEndHandsItToThePoller)
{
    Bytes image(200);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(3 * i + 5);
    const uint32_t sum = std::accumulate(image.begin(), image.end(), 0u);
    ASSERT_EQ(Execute(Command72(0, 4, 200)), 1);
    EXPECT_EQ(calls, std::vector<std::string>{"cancel 4"});
    EXPECT_EQ(Execute(Command72(1, 3, 0, Bytes(image.begin(), image.begin() + 128))), 0) << "another class";
    EXPECT_EQ(Execute(Command72(1, 4, 0, Bytes(image.begin(), image.begin() + 128))), 1);
    EXPECT_EQ(Execute(Command72(1, 4, 0, Bytes(image.begin(), image.begin() + 128))), 1) << "repeated";
    EXPECT_EQ(Execute(Command72(1, 4, 201, Bytes(128, 1))), 0) << "past the image";
    EXPECT_EQ(Execute(Command72(1, 4, 128, Bytes(image.begin() + 128, image.end()))), 1);
    EXPECT_EQ(protocol.ModuleUpload().next, 256u);
    Events();
    ASSERT_EQ(Execute(Command72(7, 4, sum)), 1);
    std::vector<ControllerEvent> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_COMPONENT_MODIFIED);
    EXPECT_EQ(events[0].sub, 28);
    // The event's value is the module class.
    EXPECT_EQ(events[0].value, 4u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), protocol.ModuleUpload().buffer));
    // The buffer is still held after a good end, since the comparison above reads it; the test
    // gives it back itself.
    protocol.ReleaseModuleFirmwareUpload();
}

TEST_F(HostModuleFirmware, BadEndsClassesAndMissingPollerAreRefused)
{
    ASSERT_EQ(Execute(Command72(0, 2, 100)), 1);
    EXPECT_EQ(Execute(Command72(1, 2, 0, Bytes(128, 9))), 1);
    // The image is 100 bytes of value 9, which add up to 900, so a sum of 1 cannot match. The
    // failed end reports code 79 and closes the upload.
    EXPECT_EQ(Execute(Command72(7, 2, 1)), 0) << "wrong sum";
    EXPECT_EQ(reports, std::vector<uint8_t>{79});
    EXPECT_EQ(Execute(Command72(1, 2, 0, Bytes(128, 9))), 0) << "no buffer until the next INIT";
    EXPECT_EQ(Execute(Command72(0, 2, 300)), 1);
    // No packet was sent after the INIT for 300 bytes, so the end fails although 0 is the sum of
    // no data.
    EXPECT_EQ(Execute(Command72(7, 2, 0)), 0) << "too short";
    EXPECT_EQ(Execute(Command72(0, 2, 0xFFFFFFFFu)), 0) << "no room for that size";

    // The result is 0 even though the hook ran, so the call list is what shows that the command
    // worked.
    EXPECT_EQ(Execute(Command72(3, 5, 0)), 0);
    EXPECT_EQ(calls.back(), "report 5");
    EXPECT_EQ(Execute(Command72(0, 12, 100)), 0) << "class past 10";
    EXPECT_EQ(Execute(Command72(4, 2, 0)), 0);

    // Class 3, version 2.7.1, then the sum low byte first: 0xEF, 0xBE, 0, 0 is 0xBEEF, or 48879.
    Bytes update = {89, 9, 3, 2, 7, 1, 0xEF, 0xBE, 0, 0};
    EXPECT_EQ(Execute(update), 1);
    EXPECT_EQ(calls.back(), "update 3 48879 2.7.1");
    update[2] = 11;
    EXPECT_EQ(Execute(update), 0);
    present = false;
    // Back to a valid class, so that only the absent poller can make a difference.
    update[2] = 3;
    calls.clear();
    EXPECT_EQ(Execute(update), 1) << "without a poller: accepted, nothing done";
    EXPECT_EQ(Execute(Command72(0, 2, 100)), 0);
    EXPECT_TRUE(calls.empty());
}
