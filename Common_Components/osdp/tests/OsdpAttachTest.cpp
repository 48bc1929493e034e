#include <gtest/gtest.h>
#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpAttach.h"
#include "osdp/OsdpController.h"

TEST(OsdpSide, AttachCreatesOneIdleControllerAndWrapperPostsReaderEvents)
{
    CController controller(false);
    EXPECT_FALSE(OsdpController::GetInstance());
    AttachOsdpSide(&controller);
    auto osdp = OsdpController::GetInstance();
    ASSERT_TRUE(osdp);
    EXPECT_FALSE(osdp->IsStarted());
    AttachOsdpSide(&controller);
    EXPECT_EQ(OsdpController::GetInstance(), osdp);

    ControllerWrapper wrapper(&controller);
    const uint8_t frame[3] = {26, 0x12, 0x34};
    wrapper.OnCardData(3, frame, sizeof(frame));
    wrapper.OnCardData(16, frame, sizeof(frame));   // no such reader
    ControllerEvent e;
    ASSERT_TRUE(controller.TakeControllerEvent(&e));
    EXPECT_EQ(e.type, CONTROLLER_EVENT_READER_DATA);
    EXPECT_EQ(e.sub, 3);
    EXPECT_EQ(e.payload[1], 0x12);
    EXPECT_FALSE(controller.TakeControllerEvent(&e));
}

TEST(OsdpSide, ApplyDefinitionsKeepsAddressOrderAndEmptyListRemovesAll)
{
    OsdpController osdp(nullptr);
    auto a = std::make_shared<OsdpDefinition>();
    a->address = 5;
    auto b = std::make_shared<OsdpDefinition>();
    b->address = 1;
    auto bad = std::make_shared<OsdpDefinition>();
    bad->readerNumber = 16;
    osdp.ApplyDefinitions({a, b, bad});
    auto defs = osdp.GetDefinitions();
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0]->address, 1);
    osdp.ApplyDefinitions({});
    EXPECT_TRUE(osdp.GetDefinitions().empty());
}
