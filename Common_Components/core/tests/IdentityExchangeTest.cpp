/*
 * Checks the exchange in which a controller announces its network identity, with the link, poller
 * and LED replaced by hooks that read and write a fake link in the fixture. Starting puts the
 * controller in state 1 with a five-second countdown; when that ends it moves to state 2, where it
 * sends messages itself, or to state 3, where the poller does the asking. Time passes only through
 * OnSecondTick. Because the hooks look at the fake link when they are called, a test can change
 * the answers in the middle of an exchange. The last test covers the record that is sent.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "core/HostCommunicationHandlers.h"
#include "core/NetworkIdentityRecord.h"
#include "TempBoardRoot.h"

namespace {

// Status bit 36, set when an exchange is started by an event with value 1; the status light then
// stays untouched.
const uint64_t kQuiet = 1ull << 36;

// An IP link whose answers the test sets.
struct FakeIpLink {
    // The defaults describe a controller with no IP link, but with a running poller and a
    // connected cable, so a test sets just what differs.
    bool exists = false, hostAddress = false, poller = false, ownSerial = false, running = true;
    bool ethernet = true, identityFlag = false;
    std::vector<uint8_t> serialStates, udpStates;
    std::vector<bool> sent;   // false broadcast, true to the host
};

class IdentityExchange : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        c.reset(new CController(false));
        InstallHostCommunicationHandlers(c.get());
        // Refers into the controller just created. Each SetUp makes a new one, so the hooks have
        // to be wired again.
        auto& h = c->hostLinkHooks;
        h.ipLinkExists = [this] { return link.exists; };
        h.ipLinkHasHostAddress = [this] { return link.hostAddress; };
        h.ipLinkHasPoller = [this] { return link.poller; };
        h.pollerIsOwnSerialNumber = [this] { return link.ownSerial; };
        h.pollerIsRunning = [this] { return link.running; };
        h.ethernetConnected = [this] { return link.ethernet; };
        h.identityFlag = [this] { return link.identityFlag; };
        h.setSerialIdentityState = [this](uint8_t s) { link.serialStates.push_back(s); };
        h.setUdpIdentityState = [this](uint8_t s) { link.udpStates.push_back(s); };
        h.sendNetworkIdentity = [this](bool toHost) { link.sent.push_back(toHost); };
        // The word pointer is used only during the call, so the words are copied out.
        c->ledSetPattern = [this](const uint32_t* w, uint32_t n) {
            patterns.push_back(std::vector<uint32_t>(w, w + n));
            return true;
        };
        c->ledFlash = [this](uint32_t) { ++flashes; };
        c->onStatusIndicator = [this] { ++indicatorUpdates; };
    }
    void Ticks(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            c->OnSecondTick();
    }
    // The combination that leads to state 3: an IP link that knows the host's address and has a
    // poller.
    void UsePoller()
    {
        link.exists = link.hostAddress = link.poller = true;
    }
    std::unique_ptr<CController> c;
    FakeIpLink link;
    std::vector<std::vector<uint32_t>> patterns;
    int flashes = 0;
    int indicatorUpdates = 0;
};

// The same words as status patterns 14 and 12 in the host communication tests: dark while waiting,
// a short light every two seconds while sending, if lengths are in milliseconds.
const std::vector<uint32_t> kStartingPattern = {100};
const std::vector<uint32_t> kRunningPattern = {0x80000000u | 250, 1750};

}  // namespace

TEST_F(IdentityExchange, ThroughTheIpLinkSendsEveryThirtySecondsAndEndsAfterTwentyRepeats)
{
    link.exists = true;   // no host address: broadcast and to the host
    ASSERT_TRUE(c->StartIdentityExchange(false));
    EXPECT_EQ(c->GetIdentityExchangeState(), 1);
    EXPECT_EQ(c->identityCountdown, 5);
    EXPECT_FALSE(c->StartIdentityExchange(false));   // one runs already
    // The refused second start has not touched the light: one pattern, from the first start.
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0], kStartingPattern);

    Ticks(4);
    EXPECT_EQ(c->GetIdentityExchangeState(), 1);
    Ticks(1);
    EXPECT_EQ(c->GetIdentityExchangeState(), 2);
    EXPECT_EQ(patterns.back(), kRunningPattern);
    // The first pair goes out at the moment state 2 begins, not 30 seconds later.
    EXPECT_EQ(link.sent, (std::vector<bool>{false, true}));
    EXPECT_EQ(c->identityCountdown, 30);

    // 19 repeats after the first sending make 20 sendings of two messages, hence 40.
    Ticks(30 * 19);
    EXPECT_EQ(c->GetIdentityExchangeState(), 2);
    EXPECT_EQ(link.sent.size(), 40u);
    EXPECT_EQ(indicatorUpdates, 0);
    // One tick short of the twentieth repeat, to show that the exchange does not end early.
    Ticks(29);
    EXPECT_EQ(c->GetIdentityExchangeState(), 2);
    Ticks(1);
    EXPECT_EQ(c->GetIdentityExchangeState(), 0);
    EXPECT_EQ(c->identityCountdown, 0);
    // The last tick still sends before the exchange ends: 21 sendings of two messages are 42.
    EXPECT_EQ(link.sent.size(), 42u);
    EXPECT_EQ(indicatorUpdates, 1);
    EXPECT_EQ(flashes, 0);
    Ticks(100);
    EXPECT_EQ(link.sent.size(), 42u);
}

TEST_F(IdentityExchange, FactoryNetworkSettingsSendOnlyTheBroadcastUnlessTheIdentityFlagIsSet)
{
    link.exists = true;
    // Status bit 23 is how the controller knows it runs on factory network settings.
    c->SetStatusBits(1ull << 23, true);
    ASSERT_TRUE(c->StartIdentityExchange(true));
    Ticks(5);
    EXPECT_EQ(link.sent, (std::vector<bool>{false}));
    link.identityFlag = true;
    link.ethernet = false;
    // The countdown goes on without a cable. The sending due here is skipped, not saved up, and
    // the next comes 30 seconds later.
    Ticks(30);
    EXPECT_EQ(link.sent.size(), 1u);   // no cable: nothing sent
    link.ethernet = true;
    Ticks(30);
    EXPECT_EQ(link.sent, (std::vector<bool>{false, false, true}));
}

// Without an IP link the controller address has to be 0. With one, a missing host address is
// enough; a known host address needs a poller that does not use its own serial number, and no
// fail-soft.
TEST_F(IdentityExchange, StartIsRefusedWhereNoExchangeCanRun)
{
    struct Case {
        const char* name;
        bool exists, hostAddress, poller, ownSerial, failSoft;
        uint8_t address;
        bool started;
        uint8_t next;
    } cases[] = {
        {"serial link, address 0", false, false, false, false, false, 0, true, 2},
        {"serial link, address 3", false, false, false, false, false, 3, false, 0},
        {"IP link without host address", true, false, false, false, false, 3, true, 2},
        {"poller", true, true, true, false, false, 0, true, 3},
        {"host address without poller", true, true, false, false, false, 0, false, 0},
        {"poller with own serial", true, true, true, true, false, 0, false, 0},
        {"poller in fail-soft", true, true, true, false, true, 0, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // SetUp leaves the fake link alone, so the answers of the previous case are reset here.
        link = FakeIpLink();
        SetUp();
        link.exists = k.exists;
        link.hostAddress = k.hostAddress;
        link.poller = k.poller;
        link.ownSerial = k.ownSerial;
        // With false the mask is cleared, which changes nothing on a fresh controller.
        c->SetStatusBits(1ull << 15, k.failSoft);
        c->definition.controllerAddress = k.address;
        EXPECT_EQ(c->StartIdentityExchange(false), k.started);
        // A started exchange is in state 1 whichever way it will go; the later state waits in
        // identityNextState until the countdown ends.
        EXPECT_EQ(c->GetIdentityExchangeState(), k.started ? 1 : 0);
        if (k.started) {
            EXPECT_EQ(c->identityNextState, k.next);
        }
    }
}

TEST_F(IdentityExchange, PollerExchangeQueriesAndTheHostsAnswerEndsOrKeepsIt)
{
    struct Case {
        const char* name;
        bool accepted;
        uint8_t enabled;
        bool identityFlag;
        uint8_t state;
        std::vector<uint8_t> poller;
        uint8_t countdown;
    } cases[] = {
        {"accepted", true, 0, false, 3, {3}, 20},   // the running countdown goes on
        {"refused, exchange enabled", false, 1, false, 3, {}, 30},
        {"refused, enabled by the IP configuration", false, 0, true, 3, {}, 30},
        {"refused", false, 0, false, 0, {4}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        link = FakeIpLink();
        // These counters belong to the fixture and survive SetUp; the checks below expect the
        // count of one case.
        flashes = indicatorUpdates = 0;
        SetUp();
        UsePoller();
        link.identityFlag = k.identityFlag;
        c->definition.identityExchange = k.enabled;
        ASSERT_TRUE(c->StartIdentityExchange(false));
        Ticks(5);
        ASSERT_EQ(c->GetIdentityExchangeState(), 3);
        // Entering state 3 sets the serial side to 1. The UDP list is not cleared afterwards, so
        // its comparison below also shows that it received nothing here.
        EXPECT_EQ(link.serialStates, (std::vector<uint8_t>{1}));
        // Takes the countdown from 30 to 20, so that a countdown that goes on (20) can be told
        // from one that was restarted (30).
        Ticks(10);
        link.serialStates.clear();

        c->EndIdentityExchange(k.accepted);
        EXPECT_EQ(c->GetIdentityExchangeState(), k.state);
        EXPECT_EQ(link.serialStates, k.poller);
        EXPECT_EQ(link.udpStates, k.poller);
        EXPECT_EQ(c->identityCountdown, k.countdown);
        EXPECT_EQ(c->identityRepeatCount, 0);
        EXPECT_EQ(flashes, k.accepted ? 1 : 0);
        // The indicator is refreshed once per answer, even where the exchange stays in state 3.
        EXPECT_EQ(indicatorUpdates, 1);
    }
}

TEST_F(IdentityExchange, PollerThatStoppedLeavesTheExchangeAsItIs)
{
    UsePoller();
    ASSERT_TRUE(c->StartIdentityExchange(false));
    Ticks(5);
    link.running = false;
    // A full interval passes, yet no second query is set because the poller has stopped.
    Ticks(30);
    EXPECT_EQ(link.serialStates, (std::vector<uint8_t>{1}));
    // With a running poller this same answer would end the exchange and leave state 0.
    c->EndIdentityExchange(false);
    EXPECT_EQ(c->GetIdentityExchangeState(), 3);
    EXPECT_TRUE(link.udpStates.empty());
}

TEST_F(IdentityExchange, ControllerEventsStartQuietlyAndEnd)
{
    link.exists = true;
    // Sub 0 starts and sub 1 ends the exchange; value 1 asks for a quiet start.
    c->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_IDENTITY_EXCHANGE, 0, {}, 1, {}});
    EXPECT_EQ(c->GetIdentityExchangeState(), 1);
    EXPECT_TRUE(c->GetStatus() & kQuiet);
    Ticks(5);
    EXPECT_TRUE(patterns.empty());
    c->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_IDENTITY_EXCHANGE, 1, {}, 0, {}});
    EXPECT_EQ(c->GetIdentityExchangeState(), 0);
    EXPECT_EQ(indicatorUpdates, 0);   // quiet: the status light is left alone

    // A start with value 0 also clears the quiet bit left by the earlier exchange.
    c->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_IDENTITY_EXCHANGE, 0, {}, 0, {}});
    EXPECT_FALSE(c->GetStatus() & kQuiet);
    EXPECT_EQ(patterns.size(), 1u);
}

TEST_F(IdentityExchange, NewDefinitionStartsOrEndsTheExchange)
{
    // Drains the queue but keeps only identity exchange events, since applying a definition may
    // post others.
    auto posted = [&]() {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (c->TakeControllerEvent(&e))
            if (e.type == CONTROLLER_EVENT_IDENTITY_EXCHANGE)
                out.push_back(e);
        return out;
    };
    UsePoller();
    c->ApplyControllerDefinition();
    EXPECT_TRUE(posted().empty());   // not enabled

    c->definition.identityExchange = 1;
    c->ApplyControllerDefinition();
    std::vector<ControllerEvent> e = posted();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].sub, 0);
    EXPECT_EQ(e[0].value, 1u);

    // Applying the definition only posted the start event, and nothing here processes it, so the
    // test starts the exchange itself.
    ASSERT_TRUE(c->StartIdentityExchange(true));
    c->ApplyControllerDefinition();
    EXPECT_TRUE(posted().empty());   // runs already

    // Fail-soft turns the same enabled definition into a request to end, sub 1.
    c->SetStatusBits(1ull << 15, true);
    c->ApplyControllerDefinition();
    e = posted();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].sub, 1);

    link.exists = false;
    c->ApplyControllerDefinition();
    EXPECT_TRUE(posted().empty());
}

TEST_F(IdentityExchange, NetworkIdentityOfThisControllerAndOfAPeer)
{
    c->definition.hostLinkMode = 5;
    c->SetStatusBits((1ull << 3) | (1ull << 19) | (1ull << 15), true);
    c->hostLinkHooks.networkAddress = [](const char* name, CController::NetworkAddress* out) {
        if (strcmp(name, "eth0") != 0)
            return false;
        // Lowest byte first: address[0] is 127 and address[3] is 1. The mask works the same way
        // and gives 255 in its first byte.
        out->address = 0x0100007F;
        out->mask = 0x000000FF;
        out->dhcp = true;
        return true;
    };
    link.exists = true;
    c->hostLinkHooks.ipLinkIdentity = [](CController::IpLinkIdentity* out) {
        out->localPort[0] = 0x10;
        out->localPort[1] = 0x27;
        out->hostAddress[0] = 127;
        out->hostAddress[3] = 9;
        out->linkType = 2;
        return true;
    };
    c->systemMemoryInfo = [](CController::MemoryFigures* out) {
        out->usedPercent = 37;
        // 64 MiB in bytes; the record holds the figure in MiB, so its first byte is 64.
        out->free = 64ull << 20;
        return true;
    };

    NetworkIdentityRecord self;
    // A non-zero filling, so that a byte the builder forgets to write shows up in the checks for
    // zero.
    memset(&self, 0xEE, sizeof(self));
    c->BuildNetworkIdentity(&self, nullptr);
    const uint8_t header[4] = {1, 0, 128, 0};
    EXPECT_EQ(memcmp(self.header, header, 4), 0);
    EXPECT_EQ(self.address[0], 127);
    EXPECT_EQ(self.address[3], 1);
    EXPECT_EQ(self.mask[0], 255);
    EXPECT_EQ(self.addressMode, 1);
    EXPECT_EQ(self.hostLinkMode, 5);
    EXPECT_EQ(self.localPort[1], 0x27);
    EXPECT_EQ(self.hostAddress[3], 9);
    EXPECT_EQ(self.linkType, 2);
    // Bit 15 is set as well, and the exact comparison shows that it leaves no trace in the flags.
    EXPECT_EQ(self.flags, 0x02 | 0x08);   // status bits 3 and 19
    EXPECT_EQ(self.memory[0], 37);
    EXPECT_EQ(self.memoryDisk[0], 64);
    for (uint8_t b : self.pad39)
        EXPECT_EQ(b, 0);
    for (uint8_t b : self.peer)
        EXPECT_EQ(b, 0);

    NetworkIdentityRecord peer;
    memset(&peer, 0, sizeof(peer));
    // Every byte holds its own offset, so a copied value tells where in the peer's record it came
    // from.
    for (unsigned i = 0; i < sizeof(peer); ++i)
        reinterpret_cast<uint8_t*>(&peer)[i] = static_cast<uint8_t>(i);
    NetworkIdentityRecord out;
    c->BuildNetworkIdentity(&out, &peer);
    EXPECT_EQ(out.address[0], 127);   // still this controller's own part
    // The peer part starts at offset 4, just behind the header.
    for (unsigned i = 0; i < sizeof(out.peer); ++i)
        EXPECT_EQ(out.peer[i], 4 + i);
    // The low four bits come from the peer's byte 84 (4) and replace this controller's own 0x0A;
    // with 0x10 added the result is 0x14.
    EXPECT_EQ(out.flags, 0x10 | (84 & 0x0F));
    EXPECT_EQ(out.status85[0], 85);
    EXPECT_EQ(out.diskSpace[7], 108);
    // The padding is zeroed, not copied, or it would hold 109.
    EXPECT_EQ(out.pad109[0], 0);
}
