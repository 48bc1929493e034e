// A board root whose "com2:" leads to a simulated reader bus, the
// process-wide OSDP controller on it, and a listener that records every
// report and hands it on to the real controller adapter.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpImpl.h"
#include "osdp/tests/OsdpSimBus.h"
#include "platform/DebugLog.h"
#include "platform/PlatformClock.h"
#include "platform/sim/SimSerialLines.h"

namespace osdptest {

// Drives the process-wide OSDP controller against simulated readers and lets a test follow what it
// reports as plain text lines. Answers from the readers on the bus pass through the
// pseudo-terminal to the engine, whose reports reach the recorder; it logs a line under its lock
// and forwards the report to the wrapper built on the test's CController. A test adds readers to
// the bus, calls StartWith, then waits on log lines, reader status or controller events. Set-up
// wires this chain before any definitions are applied, and tear-down stops the OSDP side before
// the objects it reports to.
class Recorder : public IControllerWrapper {
public:
    void OnReply(std::shared_ptr<OsdpReply> reply) override
    {
        // The code is logged in decimal, so a reply with code 0x50 reads "reply 80"; a null reply
        // reads "reply 0".
        Add("reply " + std::to_string(reply ? reply->Code() : 0));
        if (inner)
            inner->OnReply(reply);
    }
    void OnDefinitionsApplied() override
    {
        // Logged before forwarding, unlike the state and trouble reports: a test that sees this
        // line cannot assume that the inner wrapper has finished with it.
        Add("applied");
        if (inner)
            inner->OnDefinitionsApplied();
    }
    void OnReaderStateChanged(const OsdpDefinition& d, uint32_t online) override
    {
        // Recorded once the controller side has it: a test that saw the
        // record may read what the controller made of it.
        if (inner)
            inner->OnReaderStateChanged(d, online);
        Add("state " + std::to_string(d.address) + (online ? " online" : " offline"));
    }
    void OnReadersTrouble(bool trouble) override
    {
        if (inner)
            inner->OnReadersTrouble(trouble);
        Add(trouble ? "trouble 1" : "trouble 0");
    }
    void OnReaderIdentified(uint8_t address, uint32_t identifier) override
    {
        Add("identified " + std::to_string(address) + " " + std::to_string(identifier));
        if (inner)
            inner->OnReaderIdentified(address, identifier);
    }
    // Returns a copy made under the lock, so Saw and Count can walk it while engine threads go on
    // adding lines.
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_log;
    }
    bool Saw(const std::string& line)
    {
        for (const std::string& l : Log())
            if (l == line)
                return true;
        return false;
    }
    size_t Count(const std::string& line)
    {
        size_t n = 0;
        for (const std::string& l : Log())
            n += l == line ? 1 : 0;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_log.clear();
    }

    // May be null, in which case reports are only logged. The log's mutex does not cover this
    // pointer, so set it before the OSDP controller can report.
    std::shared_ptr<ControllerWrapper> inner;

private:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_log.push_back(line);
    }
    std::mutex m_lock;
    std::vector<std::string> m_log;
};

class OsdpReadersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::Instance().SetWriteOnExit(false);
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char folder[] = "/tmp/zr5-osdp-readers-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        setenv("ZR5_ROOT", folder, 1);
        std::filesystem::create_directories(root + "/RamDisk");
        SimSerialLines::Instance().Reset();
        PlatformClock::StartManual();
        controller.reset(new CController(false));
        controller->definition.osdpMode = 1;
        wrapper = std::make_shared<ControllerWrapper>(controller.get());
        recorder = std::make_shared<Recorder>();
        recorder->inner = wrapper;
        // The instance is process-wide, so one left by an earlier test is destroyed before this
        // test's recorder is handed over.
        OsdpController::DestroyInstance();
        OsdpController::CreateInstance(recorder);
        osdp = OsdpController::GetInstance();
        pty.reset(new PtyBus(bus, root));
        ASSERT_TRUE(pty->IsOk());
    }
    void TearDown() override
    {
        // The fixture's own reference goes first, so that it does not keep the controller alive
        // past DestroyInstance while the line, recorder and CController are taken down.
        osdp.reset();
        OsdpController::DestroyInstance();
        pty.reset();
        wrapper.reset();
        recorder.reset();
        controller.reset();
        PlatformClock::Reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        unsetenv("ZR5_ROOT");
    }

public:
    static std::shared_ptr<OsdpDefinition> Definition(uint8_t address, uint8_t reader, uint32_t baud = 9600)
    {
        auto d = std::make_shared<OsdpDefinition>();
        d->serialNumber = 0x1000u + address;
        d->address = address;
        d->readerNumber = reader;
        d->baudRate = baud;
        d->ledReadTime = 250;
        d->buzzerReadTime = 50;
        const uint8_t outputs[9] = {3, 0, 0x12, 0, 0, 0x11, 0x14, 0, 2};
        memcpy(d->conditionOutputs, outputs, sizeof(outputs));
        return d;
    }

protected:
    OsdpImpl::ReaderStatus Status(uint8_t address)
    {
        OsdpImpl::ReaderStatus s;
        // A preset value: if GetReaderStatus leaves the struct unfilled, the caller sees state 99
        // and not an indeterminate number.
        s.state = 99;
        osdp->Engine()->GetReaderStatus(address, &s);
        return s;
    }
    // Empties the controller's queue, so a second call returns just the events that came after the
    // first.
    std::vector<ControllerEvent> TakeEvents()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }
    // Brings the reader at the address (reader number) into service.
    void StartWith(uint8_t address, uint8_t reader)
    {
        // A failed ASSERT in this helper returns from the helper alone; the calling test runs on
        // unless it checks HasFatalFailure.
        osdp->ApplyDefinitions({Definition(address, reader)});
        ASSERT_TRUE(osdp->Initialize());
        ASSERT_TRUE(WaitFor([&] { return recorder->Saw("state " + std::to_string(address) + " online"); }));
        ASSERT_TRUE(WaitFor([&] { return Status(address).state == OsdpImpl::ReaderOnline; }));
    }

    std::string root;
    // Declared before pty, which keeps a reference to it and whose thread calls it, so the bus is
    // destroyed later.
    SimBus bus;
    std::unique_ptr<PtyBus> pty;
    std::unique_ptr<CController> controller;
    std::shared_ptr<ControllerWrapper> wrapper;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<OsdpController> osdp;
};

}  // namespace osdptest
