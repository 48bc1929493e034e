// A controller with an event buffer, a card database and doors in a
// temporary board root, and the host command set on top of it.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <memory>
#include <vector>
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "core/ApplicationImageInfo.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "host/tests/HostLinkTestSupport.h"
#include "platform/BoardPath.h"
#include "platform/PlatformClock.h"

// Wires a real controller, event buffer and protocol together and lets a test drive them without a
// serial link. SetUp builds the parts that every test needs and publishes the controller through
// g_Controller. Cards and doors stay absent until a test calls CreateCards or CreateDoors, so
// reports can also be checked without them. Tests send commands through Execute or call the
// protocol directly. TearDown takes the pointers out of the controller before their owners are
// destroyed.
class HostReportFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root.Root().empty());
        ASSERT_TRUE(IsSimulatedBoard());
        // The event buffer lives below /RamDisk, so the directory has to exist in the temporary
        // root before the buffer is constructed.
        mkdir((root.Root() + "/RamDisk").c_str(), 0755);
        PlatformClock::StartManual();
        g_Controller = &controller;
        controller.definition.controllerAddress = 0x81;
        controller.definition.hostLinkMode = 1;
        controller.definition.localDecisionMode = 2;
        events.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
        ASSERT_TRUE(events->IsEnabled());
        protocol.SetEventBuffer(events.get());
        memset(pcb, 0, sizeof(pcb));
        // The protocol reads pcb and image through these pointers, so a test can fill them after
        // SetUp and the next report shows the new bytes.
        protocol.SetBoardData(pcb);
        memset(&image, 0, sizeof(image));
        protocol.SetApplicationImageInfo(&image);
    }
    void TearDown() override
    {
        for (unsigned n = 0; n < CController::kDoorCount; ++n)
            controller.SetDoor(n, nullptr);
        doors.clear();
        controller.SetCardManager(nullptr);
        cards.reset();
        events.reset();
        g_Controller = nullptr;
        PlatformClock::Reset();
    }
    void CreateDoors()
    {
        // The vector owns the doors and the controller only gets raw pointers, in door number
        // order.
        for (unsigned n = 0; n < CController::kDoorCount; ++n) {
            doors.emplace_back(CDoor::Create(n));
            controller.SetDoor(n, doors.back().get());
        }
    }
    void CreateCards()
    {
        cards.reset(new CCardManager(&controller));
        ASSERT_TRUE(cards->IsReady());
        controller.SetCardManager(cards.get());
    }
    void AddCard(uint64_t number, uint8_t area)
    {
        CardRecord r;
        memset(&r, 0, sizeof(r));
        r.cardNumber = number;
        ASSERT_EQ(cards->AddOrUpdateCard(&r, area, false, false), 1);
    }
    // Only the result code comes back, 1 for accepted and 0 for refused in these tests; the answer
    // bytes are dropped.
    int Execute(const Bytes& message)
    {
        uint8_t answer[256] = {};
        return protocol.ExecuteCommand(message.data(), static_cast<unsigned>(message.size()), 0x81, answer);
    }
    // The controller events posted so far (type, sub-code).
    std::vector<std::pair<uint16_t, uint16_t>> TakeEvents()
    {
        // This drains the queue, so a second call returns just what was posted in between.
        std::vector<std::pair<uint16_t, uint16_t>> out;
        ControllerEvent e;
        while (controller.TakeControllerEvent(&e))
            out.emplace_back(e.type, e.sub);
        return out;
    }

    ScopedBoardRoot root;
    CController controller{false};
    CCoreProtocol protocol;
    std::unique_ptr<CEventBuffer> events;
    std::unique_ptr<CCardManager> cards;
    std::vector<std::unique_ptr<CDoor>> doors;
    uint8_t pcb[1024];
    ApplicationImageInfoRecord image;
};
