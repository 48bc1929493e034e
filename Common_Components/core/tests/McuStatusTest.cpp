// Controller event 3: the co-processor link set up again, or reset when it
// is not ready.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/CController.h"

namespace {

const uint64_t kMcuCommunicationBit = 1ull << 5;

// Stands in for the co-processor link and writes down the order in which the controller uses it.
// The hooks hold a pointer to this object, so it must stay in place as long as the controller can
// call them.
struct Link {
    std::vector<std::string> calls;
    bool ready = true;
    bool failureAfterSetUp = false;
    bool failure = false;

    void Install(CController& c)
    {
        CController::CoProcessorHooks& h = c.coProcessorHooks;
        h.setEnabled = [this](bool on) { calls.push_back(on ? "enable" : "disable"); };
        h.waitReady = [this] {
            calls.push_back("wait ready");
            return ready;
        };
        // Answers from the flag that the setter below changes, and leaves no entry in calls, so
        // the expected lists show actions and not queries.
        h.communicationFailure = [this] { return failure; };
        h.setCommunicationFailure = [this](bool on) {
            calls.push_back(on ? "failure set" : "failure cleared");
            failure = on;
        };
        h.reset = [this] {
            calls.push_back("reset");
            return true;
        };
        h.clearRestartPending = [this] { calls.push_back("restart pending cleared"); };
        h.sendConfiguration = [this] {
            calls.push_back("configuration");
            return true;
        };
        // This is the last step of a set-up, after "failure cleared". Raising the flag here is how
        // a link fails again during its own set-up, and the controller must notice it afterwards
        // and reset.
        h.refreshBoardComponents = [this] {
            calls.push_back("board components");
            failure = failureAfterSetUp;
        };
    }
};

typedef std::vector<std::string> Calls;

}  // namespace

TEST(McuStatus, LinkIsSetUpAgainOrResetWhenNotReady)
{
    struct Case {
        const char* what;
        bool ready;
        bool bit5;
        bool failureAfterSetUp;
        Calls calls;
        bool posted;   // the status change of bit 5
    };
    const Calls setUp = {"enable", "wait ready", "configuration", "restart pending cleared", "failure cleared",
                         "board components"};
    Calls setUpAndReset = setUp;
    setUpAndReset.push_back("reset");
    const Case cases[] = {
        {"ready after a failure", true, true, false, setUp, true},
        {"ready, no failure noted", true, false, false, setUp, false},
        {"fails again while it is set up", true, false, true, setUpAndReset, false},
        {"not ready", false, true, false, {"enable", "wait ready", "failure set", "reset", "restart pending cleared"},
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CController c(false);
        Link link;
        link.ready = k.ready;
        link.failureAfterSetUp = k.failureAfterSetUp;
        link.Install(c);
        // Puts bit 5 into the state before the event, without going through the link.
        c.SetStatusBits(kMcuCommunicationBit, k.bit5);
        c.ProcessMcuStatus();
        EXPECT_EQ(link.calls, k.calls);
        // A ready link clears the bit and one that is not ready leaves it as it was.
        EXPECT_EQ((c.GetStatus() & kMcuCommunicationBit) != 0, k.bit5 && !k.ready);
        ControllerEvent e;
        bool posted = false;
        // Drains the whole queue and looks for a change of exactly bit 5. Just the first case has
        // one, since there the bit goes from set to clear.
        while (c.TakeControllerEvent(&e))
            posted = posted || (e.type == CONTROLLER_EVENT_STATUS_CHANGE && e.value == kMcuCommunicationBit);
        EXPECT_EQ(posted, k.posted);
    }
}

// With no hooks installed the event must leave a noted failure standing, not clear it.
TEST(McuStatus, WithoutALinkNothingHappens)
{
    CController c(false);
    c.SetStatusBits(kMcuCommunicationBit, true);
    c.ProcessMcuStatus();
    EXPECT_TRUE(c.GetStatus() & kMcuCommunicationBit);
}
