// Shared fixture of the co-processor tests: a temporary board root, the
// signal thread, the simulated co-processor under /dev/SPI0 and a
// controller without Execute thread whose events the tests take back.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "platform/DebugLog.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"

class CoProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::Instance().SetWriteOnExit(false);
        char folder[] = "/tmp/zr5-mcu-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        setenv("ZR5_ROOT", folder, 1);
        std::filesystem::create_directories(root + "/RamDisk");
        std::filesystem::create_directories(root + "/windows");
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        model = RegisterCoProcessorModel();
        controller.reset(new CController(false));
        g_Controller = controller.get();
    }

    void TearDown() override
    {
        link.reset();
        UnregisterCoProcessorModel();
        model.reset();
        g_Controller = nullptr;
        controller.reset();
        std::filesystem::remove_all(root);
        unsetenv("ZR5_ROOT");
        PlatformClock::Reset();
    }

    // A link on a board whose data block carries these option words.
    void StartLink(const uint8_t* pcb = nullptr)
    {
        link.reset(new CMcuCoProcessor(pcb));
        ASSERT_TRUE(link->IsInitialized());
    }

    // Takes events until one of the type comes (at most about 2 s); the
    // events of other types taken on the way are kept in `others`.
    bool WaitEvent(uint16_t type, ControllerEvent& out)
    {
        for (int i = 0; i < 2000; ++i) {
            ControllerEvent e;
            while (controller->TakeControllerEvent(&e)) {
                if (e.type == type) {
                    out = e;
                    return true;
                }
                others.push_back(e);
            }
            Sleep(1);
        }
        return false;
    }

    std::vector<ControllerEvent> TakeAll()
    {
        std::vector<ControllerEvent> events;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            events.push_back(e);
        return events;
    }

    void WriteFile(const std::string& boardPath, const std::vector<uint8_t>& bytes)
    {
        std::ofstream f(root + boardPath, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string root;
    std::shared_ptr<SimCoProcessor> model;
    std::unique_ptr<CController> controller;
    std::unique_ptr<CMcuCoProcessor> link;
    std::vector<ControllerEvent> others;
};
