// An OSDP reader on "com2:" in the program's wiring: the OSDP mode switch
// starts the reader side, a card read on the reader reaches the controller
// as reader data and the card driver makes it a card read; keys arrive as
// keypad keys; OsdpReaders.DAT is the owner of component type 35.
#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include "access/CCardReader.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "main/OsdpWiring.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpAttach.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpImpl.h"
#include "osdp/tests/OsdpSimBus.h"
#include "platform/SignalThread.h"
#include "platform/sim/SimSerialLines.h"
#include "platform/tests/SimBoardFixture.h"

using namespace osdptest;

namespace {

class OsdpWiring : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        root = m_root;
        std::filesystem::create_directories(root + "/RamDisk");
        SimSerialLines::Instance().Reset();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        // The card drivers of readers 1 to 4 are ready once the
        // co-processor took their formats, in OSDP mode too.
        RegisterCoProcessorModel();
        ASSERT_TRUE(WriteDefaultDriverFile());
        LoadPcbData();
        ASSERT_NE(g_PcbData, nullptr);
        link.reset(new CMcuCoProcessor(g_PcbData));
        ASSERT_TRUE(link->IsEnabled());
        controller.reset(new CController(false));
        g_Controller = controller.get();
        WireCardReaders(controller.get(), link.get());
        OsdpController::DestroyInstance();
        listener = AttachOsdpSide(controller.get());
        WireOsdpReaders(controller.get(), listener, [this] { ++boardAttaches; });
        pty.reset(new PtyBus(bus, root));
        ASSERT_TRUE(pty->IsOk());
    }
    void TearDown() override
    {
        UnwireOsdpReaders(controller.get(), listener);
        OsdpController::DestroyInstance();
        pty.reset();
        UnwireCardReaders(controller.get(), link.get());
        g_Controller = nullptr;
        listener.reset();
        controller.reset();
        link.reset();
        UnregisterCoProcessorModel();
        delete[] g_PcbData;
        g_PcbData = nullptr;
        SimBoardTest::TearDown();
    }
    bool Take(uint16_t type, ControllerEvent& out)
    {
        return WaitFor([&] {
            ControllerEvent e;
            while (controller->TakeControllerEvent(&e))
                if (e.type == type) {
                    out = e;
                    return true;
                }
            return false;
        });
    }

    std::string root;
    std::unique_ptr<CMcuCoProcessor> link;
    SimBus bus;
    std::unique_ptr<PtyBus> pty;
    std::unique_ptr<CController> controller;
    std::shared_ptr<ControllerWrapper> listener;
    int boardAttaches = 0;
};

}  // namespace

TEST_F(OsdpWiring, CardReadOnAnOsdpReaderBecomesACardRead)
{
    auto reader = bus.Add(1, true);
    auto definition = std::make_shared<OsdpDefinition>();
    definition->address = 1;
    definition->readerNumber = 0;
    definition->baudRate = 9600;
    std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
    ASSERT_TRUE(osdp);
    osdp->ApplyDefinitions({definition});

    // The controller definition switches OSDP mode on.
    ControllerDefinition def = controller->definition;
    def.osdpMode = 1;
    def.busSpeed = 1152;
    controller->SetControllerDefinition(def, false);
    EXPECT_TRUE(osdp->IsStarted());
    EXPECT_EQ(osdp->GetBaudRate(), 115200u);
    EXPECT_TRUE(listener->GetReaderOutput(0, 2));
    ASSERT_TRUE(WaitFor([&] {
        OsdpImpl::ReaderStatus s;
        return osdp->Engine()->GetReaderStatus(1, &s) && s.state == OsdpImpl::ReaderOnline && s.secure;
    }));

    // 26 bits of 0x2F623AE, sent first bit first and padded to 4 bytes.
    reader->QueueCard(26, Bytes{0xBD, 0x88, 0xEB, 0x80});
    ControllerEvent e;
    ASSERT_TRUE(Take(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.sub, 0);
    controller->ProcessControllerEvent(e);
    ASSERT_TRUE(Take(CONTROLLER_EVENT_CARD_READ, e));
    EXPECT_EQ(e.sub, 0);
    EXPECT_EQ(e.value, 8065495u);

    reader->QueueKeys(Bytes{'5'});
    ASSERT_TRUE(Take(CONTROLLER_EVENT_KEYPAD_KEY, e));
    EXPECT_EQ(e.value, static_cast<uint64_t>('5'));

    // The file is saved through the component database.
    EXPECT_TRUE(controller->SaveComponentTypeById(OsdpController::kComponentType, 0));
    EXPECT_TRUE(std::filesystem::exists(root + "/RamDisk/OsdpReaders.DAT"));

    // OSDP mode off: the reader side stops, the board drivers come back.
    const int attaches = boardAttaches;
    def.osdpMode = 0;
    controller->SetControllerDefinition(def, false);
    EXPECT_FALSE(osdp->IsStarted());
    EXPECT_FALSE(listener->GetReaderOutput(0, 2));
    EXPECT_EQ(boardAttaches, attaches + 1);
}
