// A card presented on the simulated board reaches the controller as a card
// read: control socket, co-processor model, link, reader, driver.
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>
#include "access/CCardReader.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

// Fixture that builds the co-processor link over the simulated board but leaves the controller to
// each test, because one test pumps the events by hand and the other lets a running controller do
// it.
class ReaderWiring : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        // The model has to be registered before the link is constructed, and the board data loaded
        // before it is passed in; the checks that follow depend on both.
        RegisterCoProcessorModel();
        ASSERT_TRUE(WriteDefaultDriverFile());
        LoadPcbData();
        ASSERT_NE(g_PcbData, nullptr);
        link.reset(new CMcuCoProcessor(g_PcbData));
        ASSERT_TRUE(link->IsInitialized());
        ASSERT_TRUE(link->IsEnabled());
    }

    void TearDown() override
    {
        // The readers are unwired while controller and link still exist. The global is cleared
        // before the controller goes, so it never points at a destroyed one, and the board data is
        // freed only after the link that was given it.
        UnwireCardReaders(controller.get(), link.get());
        g_Controller = nullptr;
        controller.reset();
        link.reset();
        UnregisterCoProcessorModel();
        delete[] g_PcbData;
        g_PcbData = nullptr;
        SimBoardTest::TearDown();
    }

    // Polls the queue for about two seconds (2000 rounds of 1 ms). Events of other types met on
    // the way are taken out and dropped, so a test must ask for events in the order they are
    // queued.
    bool Take(uint16_t type, ControllerEvent& out)
    {
        for (int i = 0; i < 2000; ++i) {
            ControllerEvent e;
            while (controller->TakeControllerEvent(&e))
                if (e.type == type) {
                    out = e;
                    return true;
                }
            Sleep(1);
        }
        return false;
    }

    // Waits until the observer has seen an event of the type.
    bool Seen(uint16_t type, ControllerEvent& out)
    {
        for (int i = 0; i < 2000; ++i) {
            {
                // The observer appends under the same lock, and the inner scope releases it before
                // the sleep. Events stay in the list, so a second call for the same type returns
                // the first match again.
                std::lock_guard<std::mutex> lock(seenLock);
                for (const ControllerEvent& e : seen)
                    if (e.type == type) {
                        out = e;
                        return true;
                    }
            }
            Sleep(1);
        }
        return false;
    }

    std::unique_ptr<CMcuCoProcessor> link;
    std::unique_ptr<CController> controller;
    std::mutex seenLock;
    std::vector<ControllerEvent> seen;
};

}  // namespace

TEST_F(ReaderWiring, WiegandCardBecomesACardRead)
{
    controller.reset(new CController(false));
    g_Controller = controller.get();
    WireCardReaders(controller.get(), link.get());
    // Reader 1's driver programmed its co-processor channel for 26 bits.
    ASSERT_TRUE(CCardReader::GetReader(0)->Driver().IsReady());
    EXPECT_EQ(CoProcessorModel()->Configuration()[4], 24);

    EXPECT_EQ(BoardControlSocket::Execute("wiegand 1 26 2F623AE"), "ok");
    ControllerEvent e;
    ASSERT_TRUE(Take(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.sub, 0);
    controller->ProcessControllerEvent(e);
    ASSERT_TRUE(Take(CONTROLLER_EVENT_CARD_READ, e));
    EXPECT_EQ(e.sub, 0);
    // 0x2F623AE shifted right by one drops the last bit, and keeping 24 bits drops the first:
    // 0x7B11D7, which is 8065495.
    EXPECT_EQ(e.value, 8065495u);

    // A frame the driver does not know gives no card; a reader the
    // co-processor does not serve is refused at the socket.
    EXPECT_EQ(BoardControlSocket::Execute("wiegand 1 34 2F623AE"), "ok");
    ASSERT_TRUE(Take(CONTROLLER_EVENT_READER_DATA, e));
    controller->ProcessControllerEvent(e);
    EXPECT_FALSE(controller->TakeControllerEvent(&e));
    EXPECT_EQ(BoardControlSocket::Execute("wiegand 5 26 2F623AE").compare(0, 6, "error "), 0);
}

TEST_F(ReaderWiring, RunningControllerSeesCardsAndInputs)
{
    controller.reset(new CController());
    ASSERT_TRUE(controller->IsRunning());
    g_Controller = controller.get();
    controller->SetEventObserver([this](const ControllerEvent& e) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(e);
    });
    WireCardReaders(controller.get(), link.get());

    EXPECT_EQ(BoardControlSocket::Execute("wiegand 3 26 0x2020002"), "ok");
    ControllerEvent e;
    ASSERT_TRUE(Seen(CONTROLLER_EVENT_CARD_READ, e));
    // The socket counts readers from 1 and the event from 0, so reader 3 arrives as sub 2. The
    // frame 0x2020002 without its outer bits is 0x010001.
    EXPECT_EQ(e.sub, 2);
    EXPECT_EQ(e.value, 0x010001u);

    EXPECT_EQ(BoardControlSocket::Execute("input 2 1"), "ok");
    ASSERT_TRUE(Seen(CONTROLLER_EVENT_INPUT, e));
    EXPECT_EQ(e.sub, 1);
    EXPECT_EQ(e.value, 2u);
    EXPECT_NE(BoardControlSocket::StatusJson().find("\"inputs\":[0,1,"), std::string::npos);
}
