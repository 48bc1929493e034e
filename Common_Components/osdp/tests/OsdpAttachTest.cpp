/*
 * Checks that attaching the OSDP side twice leaves one shared, idle controller, and that applying
 * definitions replaces the reader list in both the controller and its engine. The first test works
 * on the process-wide instance and so destroys it before and after; the second builds a controller
 * of its own.
 */
#include <gtest/gtest.h>
#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpAttach.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpImpl.h"
#include "platform/DebugLog.h"

TEST(OsdpSide, AttachCreatesOneIdleControllerOnce)
{
    DebugLog::Instance().SetWriteOnExit(false);
    OsdpController::DestroyInstance();
    CController controller(false);
    EXPECT_FALSE(OsdpController::GetInstance());
    auto listener = AttachOsdpSide(&controller);
    ASSERT_TRUE(listener);
    auto osdp = OsdpController::GetInstance();
    ASSERT_TRUE(osdp);
    EXPECT_FALSE(osdp->IsStarted());
    EXPECT_FALSE(osdp->Engine()->IsRunning());
    // A second attach must keep the existing instance; comparing the pointers would reveal a
    // replacement.
    AttachOsdpSide(&controller);
    EXPECT_EQ(OsdpController::GetInstance(), osdp);
    OsdpController::DestroyInstance();
    EXPECT_FALSE(OsdpController::GetInstance());
}

TEST(OsdpSide, ApplyDefinitionsKeepsAddressOrderRefusesOutOfRangeAndEmptyListRemovesAll)
{
    DebugLog::Instance().SetWriteOnExit(false);
    auto engine = std::make_shared<OsdpImpl>(nullptr);
    OsdpController osdp(nullptr, engine);
    auto a = std::make_shared<OsdpDefinition>();
    a->address = 5;
    auto b = std::make_shared<OsdpDefinition>();
    b->address = 1;
    auto badReader = std::make_shared<OsdpDefinition>();
    badReader->address = 2;
    badReader->readerNumber = 16;
    auto badAddress = std::make_shared<OsdpDefinition>();
    badAddress->address = 127;
    // Two of the five entries remain: reader number 16 and address 127 are out of range, and the
    // null entry is skipped.
    osdp.ApplyDefinitions({a, b, badReader, badAddress, nullptr});
    auto defs = osdp.GetDefinitions();
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0]->address, 1);
    EXPECT_EQ(defs[1]->address, 5);
    EXPECT_EQ(engine->ReaderAddresses(), (std::vector<uint8_t>{1, 5}));
    osdp.ApplyDefinitions({});
    EXPECT_TRUE(osdp.GetDefinitions().empty());
    EXPECT_TRUE(engine->ReaderAddresses().empty());
}
