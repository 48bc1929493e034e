// A bench of 16 doors on a manual timer service, with recording stand-ins
// for the lock outputs, relays, outputs, inputs and the event records.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "access/CDoor.h"
#include "access/DoorRegistration.h"
#include "core/CController.h"
#include "core/tests/TempBoardRoot.h"
#include "platform/CTimerService.h"

// Writes are split by state: 6 and 7 go to modes and everything else to outputs, so a mode write
// to lock 2 leaves its last 1 or 3 readable. Both maps keep the latest value per lock, not a
// history.
struct RecordingLockDevice : IDoorLockDevice {
    std::map<uint8_t, uint8_t> outputs;    // lock -> last state 1 or 3
    std::map<uint8_t, uint8_t> modes;      // lock -> 6 or 7
    std::vector<uint8_t> refused;
    uint8_t status[5] = {};
    bool SetLockOutput(uint8_t lock, uint8_t state) override
    {
        // Locks count from 1, so 0 is out of range. A refused number is kept in call order and
        // touches neither map.
        if (lock == 0 || lock > kLockCount) {
            refused.push_back(lock);
            return false;
        }
        (state == 6 || state == 7 ? modes : outputs)[lock] = state;
        return true;
    }
    uint8_t ReadDoorStatus(uint8_t door) override { return door >= 1 && door <= 4 ? status[door] : 0; }
};

struct RelayCall {
    bool group;
    uint8_t number;
    bool on;
    uint8_t mode;
    uint16_t code;
};
struct RecordingRelays : IDoorRelays {
    std::vector<RelayCall> calls;
    bool RelayExists(uint8_t relay) override { return relay < 4; }
    void LinkAction(uint8_t relay, bool on, uint8_t mode, uint16_t code, uint32_t, uint8_t, bool) override
    {
        calls.push_back({false, relay, on, mode, code});
    }
    void GroupLinkAction(uint8_t group, bool on, uint8_t mode, uint16_t code, uint32_t, uint8_t, bool) override
    {
        calls.push_back({true, group, on, mode, code});
    }
};

struct OutputCall {
    uint8_t door;
    uint8_t event;
    bool on;
    bool operator==(const OutputCall& o) const { return door == o.door && event == o.event && on == o.on; }
};
// The vector keeps the full sequence for order checks, while the map keeps the latest state per
// door and event pair.
struct RecordingOutputs : IDoorOutputs {
    std::vector<OutputCall> calls;
    std::map<std::pair<uint8_t, uint8_t>, bool> on;
    void ProcessOutputEvents(uint8_t door, uint8_t event, bool state) override
    {
        calls.push_back({door, event, state});
        on[{door, event}] = state;
    }
    bool IsOn(uint8_t door, uint8_t event) const
    {
        auto it = on.find({door, event});
        return it != on.end() && it->second;
    }
};

// Table lookups mask the input number with 255, which keeps them inside the arrays: input 260
// reads slot 4. Group membership compares the full number instead.
struct TableInputs : IDoorInputs {
    uint8_t state[256] = {};
    uint8_t aux[256] = {};
    uint8_t latched[256] = {};
    uint16_t mask[256] = {};
    std::map<uint16_t, std::vector<uint16_t>> groups;
    std::vector<uint16_t> reprocessed;
    uint8_t GetState(uint16_t i) override { return state[i & 255]; }
    uint8_t GetAuxiliaryFlag(uint16_t i) override { return aux[i & 255]; }
    bool IsInInputGroup(uint16_t input, uint16_t group) override
    {
        auto it = groups.find(group);
        if (it == groups.end())
            return false;
        for (uint16_t m : it->second)
            if (m == input)
                return true;
        return false;
    }
    uint16_t GetDoorShuntMask(uint16_t i) override { return mask[i & 255]; }
    void SetDoorShuntMask(uint16_t i, uint16_t m) override { mask[i & 255] = m; }
    void LatchReportedState(uint16_t i) override { latched[i & 255] = state[i & 255]; }
    uint8_t GetLatchedState(uint16_t i) override { return latched[i & 255]; }
    void ProcessStateChange(uint16_t i, uint8_t, uint8_t) override { reprocessed.push_back(i); }
};

struct DoorRecord {
    uint8_t code;
    uint8_t door;
    uint16_t word1;
    uint16_t word2;
};

class DoorBench : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        controller.reset(new CController(false));
        controller->definition.localDecisionMode = 1;
        timers.reset(new CTimerService(this, &DoorBench::Fired, 1000, 1, true));
        CDoor::SetTimerService(timers.get());
        DoorServices services;
        services.lockDevice = &lockDevice;
        services.relays = &relays;
        services.outputs = &outputs;
        services.inputs = &inputs;
        // Words arrive low byte first from byte 2 on, so 0x34, 0x12 there give word1 0x1234. The
        // sender must supply at least six bytes; the first two are dropped.
        services.record = [this](uint8_t code, uint8_t door, const uint8_t* data) {
            records.push_back({code, door, static_cast<uint16_t>(data[2] | (data[3] << 8)),
                               static_cast<uint16_t>(data[4] | (data[5] << 8))});
        };
        // Schedule 1 counts as valid whatever the table holds. The s < 128 test comes before the
        // lookup, so 200 gives false without reading past the table.
        services.scheduleValid = [this](uint8_t s) { return s == 1 || (s < 128 && schedules[s]); };
        CDoor::SetServices(services);
        for (unsigned i = 0; i < kDoorCount; ++i) {
            // A fatal failure here skips the test body but still runs TearDown, which copes
            // because uncreated doors stay null and deleting null does nothing.
            doors[i] = CDoor::Create(i);
            ASSERT_NE(doors[i], nullptr);
        }
        ASSERT_TRUE(RegisterDoors(controller.get(), doors, timers.get()));
    }
    void TearDown() override
    {
        // Doors go first, while the services and timers they were given still exist. The static
        // pointers are then cleared before the timers and controller are freed, so they do not
        // outlive their objects.
        for (CDoor*& door : doors) {
            delete door;
            door = nullptr;
        }
        CDoor::SetDoorTable(nullptr);
        CDoor::SetServices(DoorServices());
        CDoor::SetTimerService(nullptr);
        CDoor::SetController(nullptr);
        timers.reset();
        controller.reset();
        TempBoardRoot::TearDown();
    }

    // Fired timers are handed to the doors after the tick, as the Execute
    // thread does; the timer list's own thread must not restart them.
    static bool Fired(void* owner, const TimerMessage* message, const TimerEntry*)
    {
        DoorBench* bench = static_cast<DoorBench*>(owner);
        // The message is copied in under the lock, because this can run on the timer list's thread
        // while Run empties the queue.
        std::lock_guard<std::mutex> lock(bench->firedLock);
        bench->fired.push_back(*message);
        return true;
    }
    void Run(unsigned seconds)
    {
        // Time moves one second per pass and that batch is delivered before the next, so a timer
        // started by a delivery in second 1 is already running when second 2 is advanced.
        for (unsigned s = 0; s < seconds; ++s) {
            timers->AdvanceTime(1000);
            std::vector<TimerMessage> batch;
            {
                std::lock_guard<std::mutex> lock(firedLock);
                // Swapping empties the queue in one step and lets delivery run unlocked.
                // std::mutex is not recursive, so a delivery that led back into Fired would
                // deadlock if the lock were still held.
                batch.swap(fired);
            }
            for (const TimerMessage& m : batch)
                Deliver(m);
        }
    }
    // Where a fired timer goes; benches over more than the doors route their own kinds.
    virtual void Deliver(const TimerMessage& m) { CDoor::OnTimer(m.owner, m); }
    // Door 0 with the factory definition (contact input 0, REX on input 1), applied.
    CDoor& FactoryDoor(unsigned number = 0)
    {
        doors[number]->SetDefaultDefinition();
        DoorDefinition d = doors[number]->Definition();
        return Install(number, d);
    }
    CDoor& Install(unsigned number, const DoorDefinition& d)
    {
        EXPECT_TRUE(doors[number]->SetDefinition(d, true));
        // Records from the installation itself are dropped; relay and output calls are kept.
        records.clear();
        return *doors[number];
    }
    void SetInput(uint16_t input, uint8_t state)
    {
        // The table changes before the doors are told, so a door that reads the input back during
        // the call sees the new state. The input must be below 256, since this index is not
        // masked.
        inputs.state[input] = state;
        for (CDoor* door : doors)
            door->OnInputChanged(input, state);
    }
    std::vector<uint16_t> DoorEvents(uint8_t door = 0) const
    {
        std::vector<uint16_t> out;
        for (const DoorRecord& r : records)
            if (r.code == DOOR_RECORD_DOOR_EVENT && r.door == door)
                out.push_back(r.word1);
        return out;
    }
    bool RelayFunctionState(uint16_t code, bool* on) const
    {
        // Searching from the newest call makes the latest one win, relay and group calls alike.
        // With no match *on is left untouched, so check the return value first.
        for (auto it = relays.calls.rbegin(); it != relays.calls.rend(); ++it)
            if (it->code == code) {
                *on = it->on;
                return true;
            }
        return false;
    }

    std::unique_ptr<CController> controller;
    std::unique_ptr<CTimerService> timers;
    std::mutex firedLock;
    std::vector<TimerMessage> fired;
    RecordingLockDevice lockDevice;
    RecordingRelays relays;
    RecordingOutputs outputs;
    TableInputs inputs;
    std::vector<DoorRecord> records;
    bool schedules[128] = {};
    CDoor* doors[kDoorCount] = {};
};
