/*
 * Checks which events ProcessControllerEvent passes to the registered handlers and what a second's
 * tick calls. The controller has no Execute thread, so handlers and callbacks run inside the
 * test's own call and plain counters are enough.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "TempBoardRoot.h"

namespace {

class ControllerDispatch : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        c.reset(new CController(false));
    }
    void Dispatch(uint16_t type, uint16_t sub, uint64_t value = 0)
    {
        // Bypasses the rings: the event is processed before the call returns.
        c->ProcessControllerEvent(ControllerEvent{type, sub, {}, value, {}});
    }
    std::unique_ptr<CController> c;
};

}  // namespace

TEST_F(ControllerDispatch, InvertedCardReadsReachTheirPairedDoorOrAreDropped)
{
    std::vector<ControllerEvent> seen;
    c->SetEventHandler(CONTROLLER_EVENT_CARD_READ_INVERTED, [&](const ControllerEvent& e) { seen.push_back(e); });
    // Door 2 is paired with 6, so the handler sees sub 6 with type and value unchanged; 5 has no
    // partner and its read is dropped.
    Dispatch(CONTROLLER_EVENT_CARD_READ_INVERTED, 2, 1234);
    Dispatch(CONTROLLER_EVENT_CARD_READ_INVERTED, 5, 1234);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sub, 6);
    EXPECT_EQ(seen[0].type, CONTROLLER_EVENT_CARD_READ_INVERTED);
    EXPECT_EQ(seen[0].value, 1234u);
}

TEST_F(ControllerDispatch, IdentityExchangeIsIgnoredInWebAndStandAloneModes)
{
    int calls = 0;
    c->SetEventHandler(CONTROLLER_EVENT_IDENTITY_EXCHANGE, [&](const ControllerEvent&) { ++calls; });
    for (uint8_t mode : {0, 1, 2, 3, 4, 5, 6}) {
        c->definition.hostLinkMode = mode;
        Dispatch(CONTROLLER_EVENT_IDENTITY_EXCHANGE, 0);
    }
    // Seven modes are tried and two of them ignore the exchange.
    EXPECT_EQ(calls, 5);
}

TEST_F(ControllerDispatch, UnusedAndUnknownTypesReachNoHandler)
{
    int calls = 0;
    for (uint16_t type = 1; type <= 39; ++type)
        c->SetEventHandler(type, [&](const ControllerEvent&) { ++calls; });
    // Handlers are offered for 0 and 40 too, so a call for these types would be counted if the
    // dispatch let it through.
    c->SetEventHandler(0, [&](const ControllerEvent&) { ++calls; });
    c->SetEventHandler(40, [&](const ControllerEvent&) { ++calls; });
    for (uint16_t type : {0, 40, 41, 255, 0xFFFF})
        Dispatch(type, 0);
    EXPECT_EQ(calls, 0);
    Dispatch(CONTROLLER_EVENT_DURESS, 3);
    EXPECT_EQ(calls, 1);
}

TEST_F(ControllerDispatch, SecondTickCountsDownHostTimeoutAndIdentityExchange)
{
    int lost = 0, identity = 0, alive = 0, access = 0;
    c->onHostCommunicationLost = [&] { ++lost; };
    c->onIdentityExchangeTimer = [&] { ++identity; };
    c->onWatchdogAlive = [&] { ++alive; };
    c->onAccessTick = [&] { ++access; };
    // Runs out on the third of five ticks. It then stays at 0 instead of wrapping, so the loss is
    // reported once.
    c->hostTimeoutCountdown = 3;
    c->identityCountdown = 1;
    for (int i = 0; i < 5; ++i)
        c->OnSecondTick();
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(identity, 1);
    EXPECT_EQ(alive, 5);
    EXPECT_EQ(access, 5);
    EXPECT_EQ(c->hostTimeoutCountdown, 0);
    EXPECT_EQ(c->Uptime(), 5u);
}
