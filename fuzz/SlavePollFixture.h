// The slave poller of the fuzz targets: a controller, the IP host link
// (no sockets) with four slaves in its controller table, and a poller made
// anew for every input so that no input depends on the one before.
#pragma once
#include <stdlib.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvaneIP.h"
#include "host/CZRPoll.h"
#include "platform/CQueue.h"
#include "FuzzBoard.h"
#include "FuzzInput.h"

namespace slavepoll {

using fuzzinput::Require;

const uint32_t kOwnSerial = 0x01020304;
const uint8_t kLinkId[4] = {0x11, 0x22, 0x33, 0x44};
const uint8_t kMasterKey[16] = {'f', 'u', 'z', 'z', '-', 'm', 'a', 's', 't', 'e', 'r', '-', 'k', 'e', 'y', '!'};
const unsigned kFirstSlave = 1;
const unsigned kSlaveCount = 4;

inline uint32_t SlaveSerial(unsigned slave)
{
    return 0x00C0FF00u + slave;
}

struct Fixture {
    CController* controller;
    CCoreProtocol protocol;
    CCorvaneIP* link;

    Fixture()
    {
        // A simulated board of its own, so that the board data, the
        // interface address and every file stay in a temporary folder.
        fuzzboard::MakeBoard("slavepoll-fuzz");
        controller = new CController(false);
        g_Controller = controller;
        controller->definition.controllerAddress = 0x81;
        link = new CCorvaneIP(&protocol);
        link->SetBoardIdentity(kOwnSerial, nullptr);
    }

    // The link's definition for one input: slaves 1..4 in the table, their
    // entry states chosen by the setup byte (two bits each).
    void ResetLink(uint8_t setup)
    {
        static const uint8_t kStates[4] = {1, 5, IpLink::kEntryChanged, 2};
        IpLinkDefinition d = link->Definition();
        memcpy(d.linkId, kLinkId, sizeof(kLinkId));
        memcpy(d.key, kMasterKey, sizeof(kMasterKey));
        const uint8_t loopback[4] = {127, 0, 0, 1};
        memcpy(d.hostAddress, loopback, 4);
        d.slaveInterval = 20;
        d.lostSlaveRetry = 3;
        for (unsigned i = 0; i < IpLink::kControllerEntries; ++i) {
            d.controllers[i].type = IpLink::kEntryNone;
            d.controllers[i].serial = 0;
            d.controllers[i].state = 0;
        }
        for (unsigned i = 0; i < kSlaveCount; ++i) {
            IpLinkControllerEntry& e = d.controllers[kFirstSlave + i];
            e.type = 3;
            e.serial = SlaveSerial(kFirstSlave + i);
            e.state = kStates[(setup >> (2 * i)) & 3];
        }
        link->SetDefinition(d);
        for (CQueue* q : {link->QueueA(), link->QueueB(), link->QueueC(), link->QueueOut()})
            if (q != nullptr)
                q->FreeAll();
    }

    void DrainEvents()
    {
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e)) {
        }
        for (CQueue* q : {link->QueueA(), link->QueueB(), link->QueueC(), link->QueueOut()})
            if (q != nullptr)
                q->FreeAll();
    }

    // What must hold of the poller after any input.
    static void CheckPoller(const CZRPoll& poller)
    {
        for (unsigned i = 0; i < CZRPoll::kSlaves; ++i) {
            const SlaveSession s = poller.Session(i);
            Require(s.state <= CZRPoll::kIdentity);
            Require(s.kind == IpLink::kShortKind || s.kind == IpLink::kLongKind);
            Require(s.payloadOffset == IpLink::kShortPayloadOffset || s.payloadOffset == IpLink::kLongPayloadOffset);
            Require(poller.Slave(i).kind <= CZRPoll::kKindIp);
        }
    }

    static Fixture& Get()
    {
        static Fixture* f = new Fixture();
        return *f;
    }
};

}  // namespace slavepoll
