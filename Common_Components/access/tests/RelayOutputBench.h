// The door bench with the real relays and outputs registered on it: the
// board relays, the module poller and the event records are recorded, the
// outputs 0..15 drive a recording output driver.
#pragma once
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include "DoorBench.h"
#include "access/COutput.h"
#include "access/CRelay.h"
#include "access/RelayOutputRegistration.h"

// One recorded driver call with its raw arguments in call order. Equality lets a test compare
// whole call sequences, and the stream operator below lets gtest print them when they differ.
struct DriverCall {
    char op;   // 'I' idle, 'A' activate, 'P' pattern, 'D' deactivate
    uint32_t output;
    std::vector<uint8_t> bytes;
    bool operator==(const DriverCall& o) const { return op == o.op && output == o.output && bytes == o.bytes; }
};
inline std::ostream& operator<<(std::ostream& os, const DriverCall& c)
{
    os << c.op << c.output << "(";
    // The cast to int matters: a uint8_t would reach the stream as a character. Activate(3, 1, 2,
    // 0) prints as A3(1,2,0,).
    for (uint8_t b : c.bytes)
        os << int(b) << ",";
    return os << ")";
}

struct RecordingDriver : IOutputControl {
    std::vector<DriverCall> calls;
    uint32_t SetIdleState(uint32_t o, uint8_t a, uint8_t b) override { return Add('I', o, {a, b}); }
    uint32_t Activate(uint32_t o, uint8_t t1, uint8_t t2, uint8_t t3) override { return Add('A', o, {t1, t2, t3}); }
    uint32_t ActivatePattern(uint32_t o, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5) override
    {
        return Add('P', o, {p1, p2, p3, p4, p5});
    }
    uint32_t Deactivate(uint32_t o) override { return Add('D', o, {}); }
    // The four overrides end here and hand back 1, so the caller sees the same result whatever the
    // arguments. Deactivate records an empty byte list.
    uint32_t Add(char op, uint32_t o, std::vector<uint8_t> bytes)
    {
        calls.push_back({op, o, std::move(bytes)});
        return 1;
    }
    std::vector<DriverCall> For(uint32_t output) const
    {
        std::vector<DriverCall> out;
        for (const DriverCall& c : calls)
            if (c.output == output)
                out.push_back(c);
        return out;
    }
};

// An event record split into its code and three 16-bit words, so that a test need not pick bytes
// apart.
struct EventRecordSeen {
    uint8_t code;
    uint16_t number;
    uint16_t flags;
    uint16_t word;
};

class RelayOutputBench : public DoorBench {
protected:
    // The base set-up runs first because the steps below use the inherited controller and timers.
    // The service lambdas capture this bench, so they may run only while it is alive.
    void SetUp() override
    {
        DoorBench::SetUp();
        ASSERT_TRUE(timers->CreateSecondaryList(kTimerRelay));
        RelayOutputServices services;
        services.record = [this](uint8_t code, const uint8_t* d) {
            // The words are stored low byte first: d[0] = 0x39 and d[1] = 0x01 give 313. The
            // caller must supply at least six bytes.
            eventRecords.push_back({code, static_cast<uint16_t>(d[0] | (d[1] << 8)),
                                    static_cast<uint16_t>(d[2] | (d[3] << 8)),
                                    static_cast<uint16_t>(d[4] | (d[5] << 8))});
        };
        services.setBoardRelay = [this](int relay, uint8_t state) {
            boardRelays.emplace_back(relay, state);
            return 1;
        };
        // Eight bytes are read from m and copied. A later call for the same output replaces the
        // earlier one, so the map holds the latest state and no history.
        services.setPointState = [this](uint8_t output, const uint8_t* m) {
            pointStates[output].assign(m, m + 8);
        };
        // The range test comes before the lookup because both tables end at input 255. A false
        // return leaves *out untouched.
        services.inputLinks = [this](unsigned input, InputRelayLinks* out) {
            if (input >= 256 || !inputDefined[input])
                return false;
            *out = inputTable[input];
            return true;
        };
        services.doorAlarmState = [this](uint8_t door, DoorAlarmState* out) {
            if (door >= kDoorCount)
                return false;
            *out = alarm[door];
            return true;
        };
        ASSERT_TRUE(RegisterRelaysAndOutputs(controller.get(), services, timers.get()));
        driver = std::make_shared<RecordingDriver>();
    }
    // Unregisters before the base is torn down, while the controller is still there, because the
    // registered services refer to this bench.
    void TearDown() override
    {
        UnregisterRelaysAndOutputs(controller.get());
        DoorBench::TearDown();
    }
    void Deliver(const TimerMessage& m) override
    {
        if (m.kind == kTimerRelay)
            CRelay::OnTimerMessage(m.owner, m);
        else if (m.kind == kTimerOutput)
            COutput::OnTimerMessage(m.owner, m);
        else
            DoorBench::Deliver(m);
    }
    // Runs the queued controller events through their handlers.
    std::vector<ControllerEvent> Dispatch()
    {
        std::vector<ControllerEvent> seen;
        ControllerEvent e;
        // A handler may queue further events. The loop goes on until the queue is empty, so those
        // are run and returned too.
        while (controller->TakeControllerEvent(&e)) {
            seen.push_back(e);
            controller->ProcessControllerEvent(e);
        }
        return seen;
    }
    // The relay events (23) queued: (relay, output state).
    std::vector<std::pair<uint16_t, uint8_t>> RelayEvents()
    {
        std::vector<std::pair<uint16_t, uint8_t>> out;
        // Dispatch empties the queue and runs the handlers, so this call also fills boardRelays,
        // and a second call returns just what was queued since.
        for (const ControllerEvent& e : Dispatch())
            if (e.type == CONTROLLER_EVENT_RELAY_OUTPUT)
                out.emplace_back(e.sub, static_cast<uint8_t>(e.value));
        return out;
    }
    // Defines relay n, then drops the events, records and board relay calls this caused, so entry
    // 0 of a list is the first effect of the test's own action. n must be below 256, since Get
    // returns null beyond that.
    CRelay& DefinedRelay(unsigned n, uint8_t invert = 0, uint8_t activation = 0, uint8_t deactivation = 0,
                         uint16_t time = 10)
    {
        RelayDefinition d = {1, invert, activation, deactivation, time};
        CRelay* relay = CRelay::Get(n);
        EXPECT_TRUE(relay->SetDefinition(d, true));
        Dispatch();
        eventRecords.clear();
        boardRelays.clear();
        return *relay;
    }
    std::vector<EventRecordSeen> Records(uint8_t code) const
    {
        std::vector<EventRecordSeen> out;
        for (const EventRecordSeen& r : eventRecords)
            if (r.code == code)
                out.push_back(r);
        return out;
    }
    void SetOutputEvent(uint8_t e, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t repeat, uint8_t time)
    {
        controller->definition.outputEvents[e] = {{p0, p1, p2, repeat, time}};
    }

    std::vector<uint8_t> ReadFile(const std::string& name)
    {
        // A file that cannot be opened gives an empty vector, so a missing file shows up as a
        // mismatch in the comparison.
        std::ifstream f(Path("/RamDisk/" + name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        // Truncation keeps the tail of a longer earlier file from surviving behind a shorter one.
        std::ofstream f(Path("/RamDisk/" + name), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<EventRecordSeen> eventRecords;
    std::vector<std::pair<int, uint8_t>> boardRelays;
    std::map<uint8_t, std::vector<uint8_t>> pointStates;
    // The relays see an input's links once its flag is set here; clearing the flag hides the links
    // without erasing them.
    bool inputDefined[256] = {};
    InputRelayLinks inputTable[256];
    DoorAlarmState alarm[kDoorCount];
    std::shared_ptr<RecordingDriver> driver;
};
