// Shared fixture of the card-driver tests: a temporary board root holding
// the default driver, a controller without Execute thread whose events the
// tests take back, a settable local clock, and frame builders.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include "access/CCardDriver.h"
#include "access/CardDriverHooks.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "platform/DebugLog.h"

class CardDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/zr5-carddrv-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        setenv("ZR5_ROOT", folder, 1);
        std::filesystem::create_directories(root + "/windows");
        std::filesystem::create_directories(root + "/RamDisk");
        DebugLog::Instance().SetWriteOnExit(false);
        controller.reset(new CController(false));
        g_Controller = controller.get();
        GetCardDriverHooks() = CardDriverHooks();
        GetCardDriverHooks().localTime = [this](SYSTEMTIME* t) { *t = now; };
        SetDate(2024, 6, 15);
        ASSERT_TRUE(WriteDefaultDriverFile());
    }

    void TearDown() override
    {
        GetCardDriverHooks() = CardDriverHooks();
        g_Controller = nullptr;
        controller.reset();
        DebugLog::Instance().SetLevel(1);
        std::filesystem::remove_all(root);
        unsetenv("ZR5_ROOT");
    }

    void SetDate(unsigned year, unsigned month, unsigned day)
    {
        memset(&now, 0, sizeof(now));
        now.wYear = static_cast<WORD>(year);
        now.wMonth = static_cast<WORD>(month);
        now.wDay = static_cast<WORD>(day);
        now.wHour = 12;
    }

    std::vector<ControllerEvent> TakeEvents()
    {
        std::vector<ControllerEvent> events;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            events.push_back(e);
        return events;
    }

    // A Wiegand read as the reader hands it in: code = bit count - 3, the
    // value's bit 0 is the last bit sent (data bit 0).
    static std::vector<uint8_t> WiegandFrame(unsigned bits, uint64_t value)
    {
        std::vector<uint8_t> b(CCardDriver::kBufferSize, 0);
        b[0] = static_cast<uint8_t>(bits - 3);
        for (unsigned i = 0; i < 8; ++i)
            b[1 + i] = static_cast<uint8_t>(value >> (8 * i));
        return b;
    }

    // A clock-and-data read: the nibbles packed two per byte, low nibble
    // first; code = nibble count + 3 with the given flag bits.
    static std::vector<uint8_t> DigitFrame(const std::vector<uint8_t>& nibbles, uint8_t flags = 0)
    {
        std::vector<uint8_t> b(CCardDriver::kBufferSize, 0);
        b[0] = static_cast<uint8_t>((nibbles.size() + 3) | flags);
        for (size_t k = 0; k < nibbles.size(); ++k)
            b[1 + k / 2] |= static_cast<uint8_t>((nibbles[k] & 0x0F) << ((k % 2) ? 4 : 0));
        return b;
    }

    std::string LogText() const
    {
        const DebugLog& log = DebugLog::Instance();
        return std::string(log.Buffer(), log.Used());
    }

    std::string root;
    SYSTEMTIME now{};
    std::unique_ptr<CController> controller;
};
