/*
 * These tests drive CLedPatternDevice from the caller's side and read what reached the driver back
 * from the simulated models, one for each of the two LED devices. SetPattern and Flash hand their
 * work to a writer thread, so a test waits for a request count before it reads a model. One test
 * bypasses the class and sends raw requests to the device, and the last one checks the status JSON
 * and the light value against a manually advanced clock. The fixture registers the models before
 * each test and removes them, with the clock setting, after it.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "platform/BoardDevice.h"
#include "platform/CLedPatternDevice.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimLedPatternDevice.h"
#include "platform/tests/TempBoardRoot.h"

// This has to stay at global scope: comparing two vectors looks the operator up by the step's own
// namespace, and one inside the unnamed namespace below would not be found there.
static bool operator==(const LedPatternStep& a, const LedPatternStep& b)
{
    return a.durationMs == b.durationMs && a.value == b.value;
}

namespace {
const unsigned kWaitMs = 5000;   // bound of a wait for the writer thread

// A pattern of n words: step i lasts 100 + i ms with value bit 31 | i.
std::vector<uint32_t> Words(unsigned n, uint32_t base = 0)
{
    std::vector<uint32_t> words;
    // Even positions hold durations and odd ones values, and n counts words, not steps. Words(4,
    // 10) gives 110, 0x8000000A, 111, 0x8000000B, so patterns with different bases can be told
    // apart.
    for (unsigned i = 0; i < n; ++i)
        words.push_back(i % 2 == 0 ? 100 + base + i / 2 : 0x80000000u | (base + i / 2));
    return words;
}

std::vector<LedPatternStep> Steps(const std::vector<uint32_t>& words)
{
    std::vector<LedPatternStep> steps;
    // Testing i + 1 keeps an empty vector from underflowing the unsigned size. A last word without
    // a partner is dropped here, so expectations for odd lengths are written out by hand.
    for (size_t i = 0; i + 1 < words.size(); i += 2)
        steps.push_back(LedPatternStep{words[i], words[i + 1]});
    return steps;
}

class LedPatternDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterLedPatternModels(); }
    void TearDown() override
    {
        // The clock is process-wide, so a manual clock left running would freeze time for later
        // tests.
        PlatformClock::Reset();
        UnregisterSimDevice("/dev/VLM10");
        UnregisterSimDevice("/dev/VLM00");
        BoardControlSocket::UnregisterStatus("statusled");
    }

    TempBoardRoot root;
};

TEST_F(LedPatternDeviceTest, EachIndexDrivesItsDeviceAndAPatternIsCutAt32Words)
{
    struct Case {
        int index;
        const char* device;
    };
    for (Case c : {Case{0, "VLM10"}, Case{1, "VLM00"}}) {
        SCOPED_TRACE(c.device);
        std::shared_ptr<SimLedPatternDevice> model = LedPatternModel(c.index);
        std::shared_ptr<SimLedPatternDevice> other = LedPatternModel(1 - c.index);
        ASSERT_EQ(model->Name(), c.device);
        // The second pass meets a model that already served the first one, so the check compares
        // with a starting count instead of zero.
        size_t otherBefore = other->Requests();
        CLedPatternDevice led(c.index);
        ASSERT_TRUE(led.IsReady());
        std::vector<uint32_t> words = Words(40);
        EXPECT_TRUE(led.SetPattern(words.data(), 40));
        ASSERT_TRUE(model->WaitForRequests(1, kWaitMs));
        // Of the 40 words, which make 20 steps, the first 32 arrive, which make 16 steps.
        words.resize(32);
        EXPECT_EQ(model->Pattern(), Steps(words));
        EXPECT_EQ(model->PatternWords(), words);
        EXPECT_TRUE(led.Flash(2500, 7));
        ASSERT_TRUE(model->WaitForRequests(2, kWaitMs));
        EXPECT_EQ(model->Flashes(), std::vector<uint32_t>{2500});
        EXPECT_EQ(led.SetColour(3), 0);
        EXPECT_EQ(other->Requests(), otherBefore);
    }
}

TEST_F(LedPatternDeviceTest, WhileTheDriverIsBusyOnlyTheNewestPatternAndFlashFollow)
{
    std::shared_ptr<SimLedPatternDevice> model = LedPatternModel(0);
    CLedPatternDevice led(0);
    ASSERT_TRUE(led.IsReady());
    // Holding the driver before the first call makes the order certain. Once the wait below
    // returns, the first pattern is inside the driver and can no longer be replaced by a newer
    // one.
    model->Hold(true);
    std::vector<uint32_t> first = Words(4, 0), older = Words(6, 10), newest = Words(2, 20);
    ASSERT_TRUE(led.SetPattern(first.data(), 4));
    ASSERT_TRUE(model->WaitForHeldRequest(kWaitMs));
    // The writer is stuck in the driver; the callers are not.
    EXPECT_TRUE(led.SetPattern(older.data(), 6));
    EXPECT_TRUE(led.SetPattern(newest.data(), 2));
    EXPECT_TRUE(led.Flash(500, 0));
    EXPECT_TRUE(led.Flash(2500, 0));
    model->Hold(false);
    // Five calls become three requests: the held pattern, the newest pattern and the newest flash.
    ASSERT_TRUE(model->WaitForRequests(3, kWaitMs));
    // A surplus request would come after the third, so it gets a moment to show up before the
    // exact count is checked.
    Sleep(10);
    EXPECT_EQ(model->Requests(), 3u);
    std::vector<std::vector<LedPatternStep>> expected = {Steps(first), Steps(newest)};
    EXPECT_EQ(model->Patterns(), expected);
    EXPECT_EQ(model->Flashes(), std::vector<uint32_t>{2500});
}

TEST_F(LedPatternDeviceTest, WithoutItsDeviceTheObjectIsInert)
{
    UnregisterSimDevice("/dev/VLM10");
    std::shared_ptr<SimLedPatternDevice> model = LedPatternModel(0);
    // Index 0 has lost its device, while 2 and -1 name none. SetPattern reports this, but Flash
    // still returns true.
    for (int index : {0, 2, -1}) {
        SCOPED_TRACE(index);
        CLedPatternDevice led(index);
        EXPECT_FALSE(led.IsReady());
        uint32_t words[2] = {100, 0x80000001u};
        EXPECT_FALSE(led.SetPattern(words, 2));
        EXPECT_TRUE(led.Flash(500, 0));
        led.Close();
    }
    EXPECT_EQ(model->Requests(), 0u);
    EXPECT_EQ(LedPatternModel(1)->Requests(), 0u);
}

TEST_F(LedPatternDeviceTest, TheDriverTakesWholeWordsAndRefusesUnknownRequests)
{
    HANDLE fd = CreateFile("/dev/VLM00", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    ASSERT_NE(fd, INVALID_HANDLE_VALUE);
    // There are 34 words so that the 136-byte request, two words over the limit of 32, still reads
    // inside the array.
    uint32_t words[34];
    for (uint32_t i = 0; i < 34; ++i)
        words[i] = i + 1;
    struct Case {
        uint32_t request;
        DWORD size;
        bool ok;
        int error;
    };
    // A last word alone (the controller's power-off pattern is one word)
    // is a step with the light off.
    const Case cases[] = {
        {kLedSetPattern, 16, true, 0},       {kLedSetPattern, 4, true, 0},
        {kLedSetPattern, 12, true, 0},       {kLedSetPattern, 6, false, EINVAL},
        {kLedSetPattern, 136, false, EINVAL}, {kLedSetPattern, 0, true, 0},   // no words: lights off
        {kLedFlash, 4, true, 0},             {kLedFlash, 2, false, EINVAL},
        {0xc0105603u, 4, false, ENOTTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Cleared first, so that an error left by an earlier case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(DeviceIoControl(fd, c.request, words, c.size, nullptr, 0, nullptr, nullptr) != FALSE, c.ok);
        if (!c.ok) {
            EXPECT_EQ(errno, c.error);
        }
    }
    std::shared_ptr<SimLedPatternDevice> model = LedPatternModel(1);
    // Four patterns and one flash were accepted; refused requests are not counted.
    EXPECT_EQ(model->Requests(), 5u);
    const std::vector<std::vector<LedPatternStep>> expected = {
        {{1, 2}, {3, 4}}, {{1, 0}}, {{1, 2}, {3, 0}}, {}};
    EXPECT_EQ(model->Patterns(), expected);
    EXPECT_TRUE(model->Pattern().empty());
    EXPECT_TRUE(model->PatternWords().empty());
    CloseHandle(fd);
}

TEST_F(LedPatternDeviceTest, TheStatusShowsThePatternAndTheLightStateOnThePlatformClock)
{
    // The clock must stand still before the pattern starts, otherwise real time would decide which
    // step is lit.
    PlatformClock::StartManual();
    CLedPatternDevice led(0);
    uint32_t words[4] = {100, 0x80000001u, 200, 0x80000002u};
    ASSERT_TRUE(led.SetPattern(words, 4));
    ASSERT_TRUE(LedPatternModel(0)->WaitForRequests(1, kWaitMs));
    std::string pattern = "\"pattern\":[[100,2147483649],[200,2147483650]]";
    EXPECT_NE(BoardControlSocket::StatusJson().find("\"statusled\":[{\"device\":\"VLM10\",\"value\":2147483649," +
                                                    pattern + ",\"flash\":0},{\"device\":\"VLM00\""),
              std::string::npos)
        << BoardControlSocket::StatusJson();
    // The steps cover 0 to 100 ms and 100 to 300 ms, so 150 ms falls in the second. The next
    // advance reaches 300 ms, the full length, and is back at the first.
    PlatformClock::Advance(150);
    EXPECT_EQ(LedPatternModel(0)->Value(), 0x80000002u);
    PlatformClock::Advance(150);   // the pattern repeats
    EXPECT_EQ(LedPatternModel(0)->Value(), 0x80000001u);
}
}  // namespace
