// A module poller on "com2:" of a temporary board root, with a scripted
// module on the other end of the line, a manual timer service for its
// 1-second housekeeping and the controller side recorded.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "core/tests/ScopedBoardRoot.h"
#include "devices/CModulesPoll.h"
#include "devices/tests/ScriptedModule.h"
#include "platform/CTimerService.h"
#include "platform/MutexLocker.h"

struct PostedEvent {
    uint16_t type;
    uint16_t sub;
    uint64_t value;
    std::vector<uint8_t> payload;
};

struct RecordedEvent {
    uint8_t code;
    std::vector<uint8_t> data;
};

class ModulesPollTest : public ::testing::Test {
protected:
    static constexpr uint32_t kSerial = 0x12345678;

    void SetUp() override
    {
        ASSERT_FALSE(root.Root().empty());
        for (const char* d : {"/dev", "/RamDisk", "/NandDisk", "/NandDisk/RamDisk"})
            mkdir((root.Root() + d).c_str(), 0755);
        timers.reset(new CTimerService(this, &ModulesPollTest::Fired, 1000, 1, true));
    }
    void TearDown() override
    {
        poll.reset();
        if (module)
            module->Stop();
        timers.reset();
    }

    // The poller with its hooks; the module already on the line.
    void CreatePoller(uint8_t cls = MODULE_CLASS_8_INPUTS, uint32_t number = kSerial)
    {
        moduleClass = cls;
        serial = number;
        module.reset(new ScriptedModule(serial, moduleClass));
        ASSERT_TRUE(module->Attach(root.Root(), "/dev/ttyS3"));
        poll.reset(new CModulesPoll(2));
        ModulesPollHooks& h = poll->hooks;
        h.post = [this](uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload) {
            std::lock_guard<std::mutex> l(lock);
            posted.push_back({type, sub, value,
                              payload != nullptr ? std::vector<uint8_t>(payload, payload + 32) : std::vector<uint8_t>()});
        };
        h.record = [this](uint8_t code, const uint8_t* data16) {
            std::lock_guard<std::mutex> l(lock);
            records.push_back({code, std::vector<uint8_t>(data16, data16 + 16)});
        };
        h.status = [this] { return status.load(); };
        h.setStatusBits = [this](uint64_t mask, bool set) {
            if (set)
                status |= mask;
            else
                status &= ~mask;
        };
        h.report = [this](uint8_t code) {
            std::lock_guard<std::mutex> l(lock);
            reports.push_back(code);
        };
        h.busEnabled = [] { return true; };
        h.busSpeed = [] { return static_cast<uint16_t>(1152); };
        h.secondTimer = [this](bool run) {
            timers->StopTimer(kOwner, CModulesPoll::kSecondTimerKind);
            TimerMessage m = {kOwner, CModulesPoll::kSecondTimerKind, 0, 0, 1, kTimerPeriodic};
            if (run)
                timers->StartTimer(&m);
        };
        h.firmwareUpload = [this](uint32_t* length, uint8_t* cls) -> const uint8_t* {
            if (upload.empty())
                return nullptr;
            *length = static_cast<uint32_t>(upload.size());
            *cls = uploadClass;
            return upload.data();
        };
        h.releaseFirmwareUpload = [this] { upload.clear(); };
        ModulePointHooks& p = poll->points;
        p.relayOn = [this](unsigned relay) {
            std::lock_guard<std::mutex> l(lock);
            return relays.count(relay) != 0 && relays[relay];
        };
        p.inputDefinition = [](unsigned, uint8_t* d) {
            memset(d, 0, 10);
            d[0] = 1;
            return true;
        };
        p.setInputTamper = [this](unsigned input, bool on) {
            std::lock_guard<std::mutex> l(lock);
            tamper[input] = on;
        };
        p.translateKey = [](unsigned, uint8_t raw) { return static_cast<uint8_t>('0' + raw); };
        // A window of 30 ms: room for the scripted module's answers.
        poll->Definitions().Data().baseTime = 30000;
    }

    // Defines the module at an address and waits until it is configured.
    // The housekeeping seconds go on while it waits: a step that missed its
    // window is retried as on the bus, an authentication that missed one
    // after the module's 30-s offline period.
    void DefineOnline(uint8_t address, const std::function<void(Rs485ModuleDefinition&)>& points)
    {
        Rs485ModuleDefinition d;
        memset(&d, 0, sizeof(d));
        d.flags = Rs485ModuleDefinition::kDefined;
        d.moduleClass = moduleClass;
        d.serial = serial;
        if (points)
            points(d);
        ASSERT_TRUE(poll->SetModuleDefinition(address, reinterpret_cast<const uint8_t*>(&d)));
        ASSERT_TRUE(poll->IsPortOpen());
        ASSERT_TRUE(SecondsUntil([&] { return Record(7, address); }, kSetUpSeconds)) << "never identified";
        ASSERT_EQ(module->Address(), address);
        ASSERT_TRUE(SecondsUntil([&] { return module->Authenticated(); }, kSetUpSeconds));
        // The last of the set-up: the network settings.
        ASSERT_TRUE(SecondsUntil([&] { return !module->CommandsOf(MODULE_CMD_NETWORK).empty(); }, kSetUpSeconds));
    }
    // Room for two offline periods and their recoveries.
    static constexpr unsigned kSetUpSeconds = 90;

    // The list's thread only counts the second; the test thread hands it to
    // the poller, as the controller's Execute thread does (the list lock is
    // held here, and the poller starts and stops this timer under its own).
    static bool Fired(void* owner, const TimerMessage*, const TimerEntry*)
    {
        ++static_cast<ModulesPollTest*>(owner)->owedSeconds;
        return true;
    }
    void Seconds(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            timers->AdvanceTime(1000);
            for (; owedSeconds.load() > 0; --owedSeconds)
                if (poll)
                    poll->ProcessTimers();
        }
    }
    // Waits for the condition while the housekeeping seconds go on, one
    // at a time: an answer that missed its window on a loaded machine is
    // retried when its countdown runs out, as on the bus.
    bool SecondsUntil(const std::function<bool()>& done, unsigned maxSeconds)
    {
        for (unsigned i = 0; i < maxSeconds; ++i) {
            if (module->WaitFor(done, 200))
                return true;
            Seconds(1);
        }
        return module->WaitFor(done);
    }
    // The poller's state of an address, read under the poller's lock.
    ModuleRuntimeState Runtime(uint8_t address)
    {
        MutexLocker l(poll->Lock());
        return poll->Runtime(address);
    }
    bool Tamper(unsigned input)
    {
        std::lock_guard<std::mutex> l(lock);
        return tamper.count(input) != 0 && tamper[input];
    }

    std::vector<PostedEvent> Posted(uint16_t type)
    {
        std::lock_guard<std::mutex> l(lock);
        std::vector<PostedEvent> out;
        for (const PostedEvent& e : posted)
            if (e.type == type)
                out.push_back(e);
        return out;
    }
    bool IsPosted(uint16_t type, uint16_t sub, uint64_t value)
    {
        for (const PostedEvent& e : Posted(type))
            if (e.sub == sub && e.value == value)
                return true;
        return false;
    }
    bool WaitPosted(uint16_t type, uint16_t sub, uint64_t value)
    {
        return module->WaitFor([&] { return IsPosted(type, sub, value); });
    }
    // The last record of the code whose first u16 is first.
    bool Record(uint8_t code, uint16_t first, RecordedEvent* out = nullptr)
    {
        std::lock_guard<std::mutex> l(lock);
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->code == code && ModuleBus::Get16(it->data.data()) == first) {
                if (out != nullptr)
                    *out = *it;
                return true;
            }
        return false;
    }
    bool HasStatusCode(uint8_t address, uint16_t code)
    {
        std::lock_guard<std::mutex> l(lock);
        for (const RecordedEvent& r : records)
            if (r.code == 5 && ModuleBus::Get16(r.data.data()) == address && ModuleBus::Get16(r.data.data() + 2) == code)
                return true;
        return false;
    }

    static constexpr uint32_t kOwner = 77;
    ScopedBoardRoot root;
    std::unique_ptr<CTimerService> timers;
    std::unique_ptr<ScriptedModule> module;
    std::unique_ptr<CModulesPoll> poll;
    uint8_t moduleClass = MODULE_CLASS_8_INPUTS;
    uint32_t serial = kSerial;
    std::mutex lock;
    std::vector<PostedEvent> posted;
    std::vector<RecordedEvent> records;
    std::vector<uint8_t> reports;
    std::atomic<uint64_t> status{0};
    std::map<unsigned, bool> relays;
    std::map<unsigned, bool> tamper;
    std::atomic<unsigned> owedSeconds{0};
    std::vector<uint8_t> upload;
    uint8_t uploadClass = 0;
};
