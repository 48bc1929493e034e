// The RS-485 module bus with the program's own composition: a scripted
// multi-I/O module on "com2:" whose input reaches a controller input, whose
// output follows a controller relay and whose reader's card reaches the
// card driver of reader 1.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <memory>
#include "access/CInput.h"
#include "access/CRelay.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "main/Components.h"
#include "web/CWebProtocol.h"
#include "main/tests/CompositionTeardown.h"
#include "main/tests/CompositionStart.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "main/tests/CompositionTeardown.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/CModulesPoll.h"
#include "host/CCoreProtocol.h"
#include "devices/ModulesPollRegistration.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "devices/tests/ScriptedModule.h"
#include "platform/CTimerService.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

const uint32_t kSerial = 0x0BADCAFE;

class ModuleBusPath : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        RegisterIoControlModel();
        RegisterCoProcessorModel();
        ASSERT_TRUE(WriteDefaultDriverFile());
        link = MakeCoProcessorLink();
        ASSERT_NE(link, nullptr) << "no board data";
        unlink(File("/dev/ttyS3").c_str());
        module.reset(new ScriptedModule(kSerial, MODULE_CLASS_MULTI_IO));
        ASSERT_TRUE(module->Attach(m_root, "/dev/ttyS3"));

        // The poller's seconds run only when the test moves them.
        StartComposedController(true);
        ASSERT_TRUE(Eventually([] { return g_Controller->IsInEventLoop(); }));
        g_Controller->SetEventObserver([this](const ControllerEvent& e) {
            if (e.type == CONTROLLER_EVENT_CARD_READ && e.sub == 0)
                card = e.value;
        });
    }
    void TearDown() override
    {
        ReleaseComposition(link.get());
        module->Stop();
        g_McuCoProcessor = nullptr;
        link.reset();
        UnregisterCoProcessorModel();
        UnregisterSimDevice("/dev/ICM0");
        delete[] g_PcbData;
        g_PcbData = nullptr;
        PlatformClock::Reset();
        SimBoardTest::TearDown();
    }
    static bool Eventually(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 5000; ++i) {
            if (condition())
                return true;
            Sleep(1);
        }
        return condition();
    }
    // Waits for what crosses the bus while the controller's seconds go on,
    // one at a time: a step that missed its window on a loaded machine is
    // retried when the poller's countdowns run out, as on the bus.
    bool SecondsUntil(const std::function<bool()>& done, unsigned maxSeconds = 90)
    {
        for (unsigned i = 0; i < maxSeconds; ++i) {
            if (module->WaitFor(done, 200))
                return true;
            g_Controller->TimerService()->AdvanceTime(1000);
        }
        return module->WaitFor(done);
    }

    std::unique_ptr<CMcuCoProcessor> link;
    std::unique_ptr<ScriptedModule> module;
    std::atomic<uint64_t> card{0};
};

}  // namespace

TEST_F(ModuleBusPath, InputsRelaysAndCardsCrossTheModuleBus)
{
    CModulesPoll* poll = ModulePoller();
    ASSERT_NE(poll, nullptr) << "OSDP mode is off: the module bus runs";
    {
        MutexLocker lock(g_Controller->ComponentLock());
        g_Controller->definition.moduleBusEnabled = 1;
        InputDefinition input = CInput::GetInput(30)->Definition();
        input.defined = 1;
        ASSERT_TRUE(CInput::GetInput(30)->SetDefinition(input, true));
        ASSERT_TRUE(CRelay::Get(40)->SetDefinition({1, 0, 0, 0, 10}, true));
        poll->Definitions().Data().baseTime = 30000;
        Rs485ModuleDefinition d;
        memset(&d, 0, sizeof(d));
        d.flags = Rs485ModuleDefinition::kDefined;
        d.moduleClass = MODULE_CLASS_MULTI_IO;
        d.serial = kSerial;
        uint8_t* r = reinterpret_cast<uint8_t*>(&d);
        ModuleBus::Put16(r + 10, static_cast<uint16_t>(MODULE_OUTPUT_RELAY | (40 << 8)));   // point 0: relay 40
        ModuleBus::Put16(r + 44, static_cast<uint16_t>(MODULE_INPUT_INPUT | (30 << 8)));    // point 1: input 30
        ModuleBus::Put16(r + 46, static_cast<uint16_t>(MODULE_INPUT_READER | (0 << 8)));    // point 2: reader 1
        ASSERT_TRUE(poll->SetModuleDefinition(5, r));
    }
    ASSERT_TRUE(SecondsUntil([&] { return !module->CommandsOf(MODULE_CMD_NETWORK).empty(); })) << "module configured";
    ASSERT_TRUE(module->Authenticated());
    EXPECT_EQ(g_Controller->rs485ModuleType(5), MODULE_CLASS_MULTI_IO);

    // The web status page shows the module the poller identified, and its
    // reset buttons reach the poller.
    CWebProtocol* web = CurrentComposition().web;
    ASSERT_NE(web, nullptr);
    // (An identification that missed its window is asked for again.)
    ASSERT_TRUE(SecondsUntil([&] {
        uint8_t id[100] = {};
        MutexLocker lock(g_Controller->ComponentLock());
        return poll->GetModuleIdentification(5, id, 0) && id[0] != 0;
    })) << "identified";
    const std::string status = web->ProcessWebOperation("ModuleStatus", 5, 0).c_str();
    EXPECT_NE(status.find("\"MPosition\":\"5\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"MClass\":\"" + std::to_string(MODULE_CLASS_MULTI_IO) + "\""), std::string::npos)
        << status;
    EXPECT_EQ(std::string(web->ProcessWebOperation("ModuleStatus", 9, 0).c_str()), "{\"Result\":\"Error\"}")
        << "no module at 9";
    module->ClearCommands();
    EXPECT_NE(std::string(web->ProcessWebOperation("ModuleSoftReset", 5, 0).c_str()).find("Success"), std::string::npos);
    EXPECT_TRUE(module->WaitFor([&] {
        for (const ReceivedCommand& c : module->CommandsOf(MODULE_CMD_REQUEST))
            if (!c.data.empty() && c.data[0] == 1)
                return true;
        return false;
    })) << "the soft reset (request 1) reaches the module";

    module->QueuePollAnswer(68, {1, 0x08});
    EXPECT_TRUE(SecondsUntil([] {
        MutexLocker lock(g_Controller->ComponentLock());
        return CInput::GetInput(30)->GetState() == CInput::kStateAlarm;
    })) << "the module's input 1 is controller input 30";

    module->ClearCommands();
    {
        MutexLocker lock(g_Controller->ComponentLock());
        CRelay::Get(40)->ManualAction(1, RELAY_CODE_OPERATOR);
    }
    ASSERT_TRUE(SecondsUntil([&] {
        for (const ReceivedCommand& c : module->CommandsOf(96))
            if (c.data[0] == 0 && c.data[1] == 1)
                return true;
        return false;
    })) << "relay 40 on reaches the module's point 0";

    // A 26-bit Wiegand frame as the reader hands it in: bit count - 3, then
    // the bits from the last one sent.
    module->QueuePollAnswer(70, {2, 23, 0xAE, 0x23, 0xF6, 0x02});
    EXPECT_TRUE(SecondsUntil([this] { return card.load() == 8065495u; })) << "decoded by reader 1's card driver";
}

// The host starts a new module firmware download for a class: the image the
// class had goes from the RAM disk and from its NAND copy, so that no later
// start brings it back.
TEST_F(ModuleBusPath, ANewModuleFirmwareDownloadRemovesTheStoredImageAndItsNandCopy)
{
    ASSERT_NE(ModulePoller(), nullptr);
    ASSERT_NE(g_Controller->Backup(), nullptr);
    const std::string name = CModulesPoll::ModuleFirmwareName(MODULE_CLASS_MULTI_IO, 0) + ".MFW";
    for (const char* folder : {"/RamDisk/", "/NandDisk/RamDisk/"})
        WriteText(std::string(folder) + name, "an earlier image");
    CCoreProtocol* protocol = CurrentComposition().protocol;
    ASSERT_NE(protocol, nullptr);
    // Command 72, sub-command 0 (INIT) for the class: the image's size, then
    // its 128-byte header.
    std::vector<uint8_t> init(7 + 128, 0);
    init[0] = 72;
    init[1] = static_cast<uint8_t>(init.size() - 1);
    init[2] = MODULE_CLASS_MULTI_IO;
    init[3] = 0x00;
    init[4] = 0x02;   // 512 bytes
    {
        MutexLocker lock(g_Controller->ComponentLock());
        ASSERT_EQ(protocol->ExecuteCommand(init.data(), static_cast<unsigned>(init.size()), 0x81, nullptr), 1);
    }
    EXPECT_NE(access(File("/RamDisk/" + name).c_str(), F_OK), 0);
    EXPECT_NE(access(File("/NandDisk/RamDisk/" + name).c_str(), F_OK), 0) << "the NAND copy would come back at the next start";
}
