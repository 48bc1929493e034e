// A controller with its 16 doors in a temporary board root, on manual time,
// for the host commands that act on components: messages are executed
// through the protocol object, controller events are taken back and
// dispatched as the Execute thread would, and the delayed save runs on
// the controller's own one-second tick.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include "access/CDoor.h"
#include "access/DoorRegistration.h"
#include "core/CController.h"
#include "core/ComponentFile.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "platform/BoardPath.h"
#include "platform/CTimerService.h"
#include "platform/PlatformClock.h"
#include "platform/TFileStreamParity.h"

typedef std::vector<uint8_t> Bytes;

struct OutputEventCall {
    uint8_t door;
    uint8_t event;
    bool on;
    bool operator==(const OutputEventCall& o) const { return door == o.door && event == o.event && on == o.on; }
};

struct RecordingDoorOutputs : IDoorOutputs {
    std::vector<OutputEventCall> calls;
    void ProcessOutputEvents(uint8_t door, uint8_t event, bool on) override { calls.push_back({door, event, on}); }
};

struct DoorRecordSeen {
    uint8_t code;
    uint8_t door;
    uint16_t word1;
};

class HostCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((root.Root() + "/RamDisk").c_str(), 0755);
        mkdir((root.Root() + "/windows").c_str(), 0755);
        PlatformClock::StartManual();
        controller.reset(new CController(false));
        g_Controller = controller.get();
        controller->definition.localDecisionMode = 2;   // the host decides
        timers.reset(new CTimerService(this, &HostCommandTest::Fired, 1000, 1, true));
        DoorServices services;
        services.outputs = &outputs;
        services.record = [this](uint8_t code, uint8_t door, const uint8_t* data) {
            records.push_back({code, door, static_cast<uint16_t>(data[2] | (data[3] << 8))});
        };
        CDoor::SetServices(services);
        for (unsigned i = 0; i < kDoorCount; ++i) {
            doors[i] = CDoor::Create(i);
            controller->SetDoor(i, doors[i]);
        }
        ASSERT_TRUE(RegisterDoors(controller.get(), doors, timers.get()));
        CDoor::SetDefaultDefinitions();
    }
    void TearDown() override
    {
        for (unsigned i = 0; i < kDoorCount; ++i) {
            controller->SetDoor(i, nullptr);
            delete doors[i];
            doors[i] = nullptr;
        }
        CDoor::SetDoorTable(nullptr);
        CDoor::SetServices(DoorServices());
        CDoor::SetTimerService(nullptr);
        CDoor::SetController(nullptr);
        timers.reset();
        g_Controller = nullptr;
        controller.reset();
        PlatformClock::Reset();
    }

    static bool Fired(void*, const TimerMessage*, const TimerEntry*) { return true; }

    // A message of the code with length byte L (L + 1 bytes, zero payload).
    static Bytes Message(uint8_t code, uint8_t length)
    {
        Bytes m(length + 1u, 0);
        m[0] = code;
        m[1] = length;
        return m;
    }
    int Execute(const Bytes& m, uint8_t header = 0x81)
    {
        memset(answer, 0, sizeof(answer));
        return protocol.ExecuteCommand(m.data(), static_cast<unsigned>(m.size()), header, answer);
    }
    Bytes Answer() const { return Bytes(answer + 2, answer + 2 + (answer[1] != 0 ? answer[1] - 1 : 0)); }

    std::vector<ControllerEvent> TakeEvents()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }
    static bool Has(const std::vector<ControllerEvent>& events, uint16_t type, uint16_t sub)
    {
        for (const ControllerEvent& e : events)
            if (e.type == type && e.sub == sub)
                return true;
        return false;
    }
    // What the Execute thread does with the queued events, then the
    // delayed save on the one-second tick (restarts are only recorded).
    std::vector<ControllerEvent> RunSaveRule()
    {
        std::vector<ControllerEvent> all;
        for (unsigned second = 0; second <= 6; ++second) {
            for (const ControllerEvent& e : TakeEvents()) {
                all.push_back(e);
                if (e.type != CONTROLLER_EVENT_RESTART)
                    controller->ProcessControllerEvent(e);
            }
            controller->OnSecondTick();
        }
        return all;
    }

    std::string Path(const std::string& boardPath) const { return BoardPath(boardPath); }
    static Bytes ReadAll(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // A component file as written: u32 type, u32 size (of the data, or of
    // one record where the file holds a table), the data, the sum.
    static Bytes ComponentFileBytes(uint32_t type, const void* data, uint32_t size, uint32_t sizeField = 0)
    {
        if (sizeField == 0)
            sizeField = size;
        Bytes b(8);
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(type >> (8 * i));
            b[4 + i] = static_cast<uint8_t>(sizeField >> (8 * i));
        }
        b.reserve(b.size() + size + 4);
        b.insert(b.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        const uint32_t sum = TFileStreamParity::Checksum(b.data(), b.size());
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(sum >> (8 * i)));
        return b;
    }
    void ExpectSaved(uint32_t type, const void* data, uint32_t size)
    {
        EXPECT_EQ(ReadAll(Path(ComponentFile::PathOf(type))), ComponentFileBytes(type, data, size))
            << "component type " << type;
    }

    ScopedBoardRoot root;
    std::unique_ptr<CController> controller;
    std::unique_ptr<CTimerService> timers;
    RecordingDoorOutputs outputs;
    std::vector<DoorRecordSeen> records;
    CDoor* doors[kDoorCount] = {};
    CCoreProtocol protocol;
    uint8_t answer[256] = {};
};
