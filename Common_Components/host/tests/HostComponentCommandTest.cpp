// The host commands on elevators, relays, outputs, inputs, door arming and
// programmed actions: the bytes of each message reach the component, the
// definitions are saved by the delayed save and read back, bad numbers and
// short messages are refused.
#include <memory>
#include "access/ActionsRegistration.h"
#include "access/CActions.h"
#include "access/CElevator.h"
#include "access/CInput.h"
#include "access/COutput.h"
#include "access/CRelay.h"
#include "access/InputRegistration.h"
#include "access/RelayOutputRegistration.h"
#include "host/tests/HostCommandFixture.h"

namespace {

class HostComponentCommandTest : public HostCommandTest {
protected:
    void SetUp() override
    {
        HostCommandTest::SetUp();
        ASSERT_TRUE(RegisterRelaysAndOutputs(controller.get(), RelayOutputServices(), timers.get()));
        ASSERT_TRUE(CreateInputs(controller.get()));
        InputServices s;
        s.controller = controller.get();
        s.timers = timers.get();
        s.record = [](const uint8_t*) {};
        CInput::SetServices(s);
        actions.reset(CreateActions(controller.get()));
        ASSERT_NE(actions, nullptr);
        protocol.SetActions(actions.get());
    }
    void TearDown() override
    {
        DeleteInputs(controller.get());
        CInput::SetServices(InputServices());
        UnregisterRelaysAndOutputs(controller.get());
        HostCommandTest::TearDown();
        actions.reset();
    }
    // Door 0 with an elevator whose 64 logical floors all exist.
    CElevator* ElevatorDoor()
    {
        DoorDefinition def = doors[0]->Definition();
        def.elevatorEnabled = 1;
        for (unsigned f = 0; f < sizeof(def.physicalFloors); ++f)
            def.physicalFloors[f] = static_cast<uint8_t>(f + 1);
        EXPECT_TRUE(doors[0]->SetDefinition(def, true));
        return doors[0]->GetElevator();
    }
    static void Put64(Bytes& m, unsigned at, uint64_t v)
    {
        for (unsigned i = 0; i < 8; ++i)
            m[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::unique_ptr<CActions> actions;
};

TEST_F(HostComponentCommandTest, ElevatorCommandsActOnTheFloorsOfTheMask)
{
    CElevator* elevator = ElevatorDoor();
    ASSERT_NE(elevator, nullptr);

    // 25: bit 4 (selection from the mask), manual mode, unlock.
    Bytes m = Message(25, 12);
    m[3] = 0x10;
    Put64(m, 5, 0x06);
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(elevator->GetFloorSelection(), 0x06u);
    // Mode 3 is refused; a door without elevator is refused.
    m[3] = 0xD0;
    Put64(m, 5, 0xF0);
    EXPECT_EQ(Execute(m), 0);
    EXPECT_EQ(elevator->GetFloorSelection(), 0x06u);
    m[2] = 1;
    m[3] = 0x10;
    EXPECT_EQ(Execute(m), 0);

    // 31: the selection from the mask unlocked for a time; a door without
    // elevator takes the message and does nothing; door 16 is refused.
    Bytes t = Message(31, 14);
    t[4] = 30;
    t[6] = 0x02;
    Put64(t, 7, 0x30);
    EXPECT_EQ(Execute(t), 1);
    EXPECT_EQ(elevator->GetFloorSelection(), 0x30u);
    t[2] = 1;
    EXPECT_EQ(Execute(t), 1);
    t[2] = 16;
    EXPECT_EQ(Execute(t), 0);

    // 97 disables the floors of its mask; door 16 is refused untouched.
    Bytes f = Message(97, 11);
    f[3] = 1;
    Put64(f, 4, 0x101);
    EXPECT_EQ(Execute(f), 1);
    EXPECT_EQ(elevator->GetDisabledFloorMask(), 0x101u);
    f[2] = 16;
    Put64(f, 4, ~0ull);
    EXPECT_EQ(Execute(f), 0);
    EXPECT_EQ(elevator->GetDisabledFloorMask(), 0x101u);

    // 32 enabling (bit 5 clear) enables group 1, every floor.
    Bytes g = Message(32, 4);
    EXPECT_EQ(Execute(g), 1);
    EXPECT_EQ(elevator->GetDisabledFloorMask(), 0u);
    g[2] = 2;
    EXPECT_EQ(Execute(g), 0);
}

TEST_F(HostComponentCommandTest, RelayOutputAndShuntActions)
{
    // 33: relay 5 held on manually; mode 3 refused.
    Bytes r = Message(33, 3);
    r[2] = 5;
    r[3] = 0x20;
    EXPECT_EQ(Execute(r), 1);
    RelayStatus status;
    CRelay::Get(5)->GetStatus(&status);
    EXPECT_EQ(status.manualActivation, 1);
    r[3] = 0xE0;
    EXPECT_EQ(Execute(r), 0);

    // 34: ten seconds with code 258; a negative time is refused.
    Bytes t = Message(34, 4);
    t[2] = 6;
    t[3] = 10;
    EXPECT_EQ(Execute(t), 1);
    EXPECT_EQ(CRelay::Get(6)->GetLastActivationCode(), RELAY_CODE_TEMPORARY_OPERATOR);
    t[2] = 7;
    t[3] = 0xFF;
    t[4] = 0xFF;
    EXPECT_EQ(Execute(t), 0);
    EXPECT_FALSE(CRelay::Get(7)->IsTemporaryRunning());

    // 35: outputs 0..63; 36 takes a missing output.
    Bytes o = Message(35, 3);
    o[2] = 64;
    o[3] = 0x60;
    EXPECT_EQ(Execute(o), 0);
    o[2] = 63;
    EXPECT_EQ(Execute(o), 1);
    Bytes ot = Message(36, 4);
    ot[2] = 200;
    ot[3] = 5;
    EXPECT_EQ(Execute(ot), 1);
    ot[2] = 3;
    EXPECT_EQ(Execute(ot), 1);
    EXPECT_TRUE(COutput::Get(3)->IsTimerRunning());

    // 38 and 39: permanent and temporary shunts of defined inputs.
    for (unsigned n : {7u, 8u}) {
        InputDefinition def = CInput::GetInput(n)->Definition();
        def.defined = 1;
        ASSERT_TRUE(CInput::GetInput(n)->SetDefinition(def, true));
    }
    Bytes s = Message(38, 3);
    s[2] = 7;
    s[3] = 1;
    EXPECT_EQ(Execute(s), 1);
    EXPECT_TRUE(CInput::GetInput(7)->IsShunted());
    Bytes st = Message(39, 4);
    st[2] = 8;
    st[3] = 20;
    EXPECT_EQ(Execute(st), 1);
    EXPECT_TRUE(CInput::GetInput(8)->IsShunted());
}

TEST_F(HostComponentCommandTest, DoorArmingRefusesDoorsPastSixteen)
{
    Bytes m = Message(66, 3);
    m[3] = 1;
    EXPECT_EQ(Execute(m), 1);   // all 16 doors
    m[2] = 16;
    EXPECT_EQ(Execute(m), 1);
    m[2] = 17;
    EXPECT_EQ(Execute(m), 0);
    m[2] = 3;
    m[3] = 0;
    EXPECT_EQ(Execute(m), 1);
}

TEST_F(HostComponentCommandTest, RelayDefinitionIsInstalledAndSaved)
{
    const Bytes m = {45, 7, 9, 0xC0, 3, 4, 0x34, 0x12};
    ASSERT_EQ(Execute(m), 1);
    RunSaveRule();
    CRelay::SetDefaultDefinitions();
    ASSERT_TRUE(CRelay::LoadRelays());
    RelayDefinition def;
    CRelay::Get(9)->GetDefinition(&def);
    EXPECT_EQ(def.defined, 1);
    EXPECT_EQ(def.RelayInvert, 1);
    EXPECT_EQ(def.ActivationSchedule, 3);
    EXPECT_EQ(def.DeactivationSchedule, 4);
    EXPECT_EQ(def.TemporaryActivationTime, 0x1234);
    // A message shorter than its record is refused.
    EXPECT_EQ(Execute(Bytes(m.begin(), m.end() - 1)), 0);
}

TEST_F(HostComponentCommandTest, InputDefinitionIsInstalledAndSaved)
{
    Bytes m = Message(46, 25);
    m[2] = 12;
    m[3] = 0xE2;            // defined, contact type, option 2, configuration 2
    m[4] = 0x10;            // hardware time 1
    m[6] = 0x20;            // hardware time 2
    m[8] = 5;               // monitoring schedule
    m[9] = 0xFF;            // every flag of byte 9
    m[10] = 40;             // shunt link number
    m[11] = 0x2C;           // temporary shunt time 300
    m[12] = 0x01;
    m[13] = 17;             // activate relay
    m[14] = 0x98;           // event link relay, group, option 2
    m[15] = 33;
    m[16] = 6;
    m[17] = 0x05;           // doors 1 and 3 ...
    m[18] = 0x80;           // ... and 16
    m[19] = 9;
    m[23] = 0x77;
    m[24] = 21;
    m[25] = 22;
    ASSERT_EQ(Execute(m), 1);
    RunSaveRule();
    CInput::SetDefaultDefinitions();
    ASSERT_TRUE(CInput::LoadInputs());
    const InputDefinition& d = CInput::GetInput(12)->Definition();
    EXPECT_EQ(d.defined, 1);
    EXPECT_EQ(d.AlarmContactType, 1);
    EXPECT_EQ(d.hardwareOption2, 1);
    EXPECT_EQ(d.Configuration, 2);
    EXPECT_EQ(d.hardwareOption4, 1);
    EXPECT_EQ(d.hardwareTime1, 0x10);
    EXPECT_EQ(d.hardwareTime2, 0x20);
    EXPECT_EQ(d.ZoneMonitoringSchedule, 5);
    EXPECT_EQ(d.reportOnlySupervised, 1);
    EXPECT_EQ(d.activateLink.relayFlag, 1);
    EXPECT_EQ(d.activateLink.relayOrGroupNumber, 17);
    EXPECT_EQ(d.tamperLink.relayFlag, 1);
    EXPECT_EQ(d.tamperLink.temporary, 1);
    EXPECT_EQ(d.tamperLink.relayOrGroupNumber, 21);
    EXPECT_EQ(d.troubleLink.relayFlag, 1);
    EXPECT_EQ(d.troubleLink.relayOrGroupNumber, 22);
    EXPECT_EQ(d.eventLinkRelay, 1);
    EXPECT_EQ(d.eventLinkGroup, 1);
    EXPECT_EQ(d.eventLinkNumber, 33);
    EXPECT_EQ(d.eventLinkOption, 2);
    EXPECT_EQ(d.shuntLinkNumber, 40);
    EXPECT_EQ(d.temporaryShuntTime, 300);
    EXPECT_EQ(d.shuntLinkTemporary, 1);
    EXPECT_EQ(d.floorInputSchedule, 6);
    EXPECT_EQ(d.floorInputFloor, 9);
    EXPECT_EQ(d.floorInputOfDoor[0], 1);
    EXPECT_EQ(d.floorInputOfDoor[1], 0);
    EXPECT_EQ(d.floorInputOfDoor[2], 1);
    EXPECT_EQ(d.floorInputOfDoor[15], 1);
    m.pop_back();
    EXPECT_EQ(Execute(m), 0);
}

TEST_F(HostComponentCommandTest, OutputDefinitionIsInstalledAndSaved)
{
    Bytes m = Message(47, 20);
    m[2] = 4;
    m[3] = 2;      // door 2
    m[4] = 17;     // no door
    m[5] = 0xC0;
    m[6] = 0x01;   // A: event 0
    m[15] = 0x80;  // B: event 39
    m[16] = 0x01;  // C: events 0 and 39
    m[20] = 0x80;
    ASSERT_EQ(Execute(m), 1);
    RunSaveRule();
    COutput::SetDefaultDefinitions();
    ASSERT_TRUE(COutput::LoadOutputs());
    OutputDefinition d;
    COutput::Get(4)->GetDefinition(&d);
    EXPECT_EQ(d.defined, 1);
    EXPECT_EQ(d.idleOption, 1);
    for (unsigned n = 0; n < 16; ++n)
        EXPECT_EQ(d.followsDoor[n], n == 1 ? 1 : 0) << n;
    EXPECT_EQ(d.followsEvent[0], 1);
    EXPECT_EQ(d.followsEvent[1], 0);
    EXPECT_EQ(d.mode[0], 1);
    EXPECT_EQ(d.mode[39], 3);
    EXPECT_EQ(d.mode[20], 0);
    m[2] = 64;
    EXPECT_EQ(Execute(m), 0);
}

TEST_F(HostComponentCommandTest, ActionDefinitionIsInstalledSavedAndDeleted)
{
    Bytes m = Message(92, 22);
    m[2] = 0xDB;   // index 1499
    m[3] = 0x05;
    m[4] = 0x4B;   // (0x034B >> 1) = 0x01A5
    m[5] = 0x03;
    m[6] = 0x2C;
    m[7] = 0x81;
    m[8] = 2;
    m[10] = 0x11;
    m[17] = 0x22;
    m[18] = ACTION_RELAY_FOR_TIME;
    m[19] = 3;
    m[20] = 60;
    m[22] = ACTION_TRIGGER_EVENT;
    ASSERT_EQ(Execute(m), 1);
    RunSaveRule();
    actions->ClearAll();
    ASSERT_TRUE(actions->LoadActionDefs());
    ActionDefinition d;
    actions->GetAction(&d, 1499);
    EXPECT_EQ(d.when[0], 0xA5);
    EXPECT_EQ(d.when[1], 0x01);
    EXPECT_EQ(d.when[3], 0x81);
    EXPECT_EQ(d.repeatCount, 2);
    const uint64_t key = d.eventKey;
    EXPECT_EQ(key, 0x2200000000000011ull);
    EXPECT_EQ(d.type, ACTION_RELAY_FOR_TIME);
    EXPECT_EQ(d.target, 3);
    EXPECT_EQ(d.parameter, 60);
    EXPECT_EQ(d.trigger, ACTION_TRIGGER_EVENT);

    // Index 1500 and a short message are refused; bit 0 clear deletes.
    m[2] = 0xDC;
    EXPECT_EQ(Execute(m), 0);
    m[2] = 0xDB;
    EXPECT_EQ(Execute(Bytes(m.begin(), m.end() - 1)), 0);
    m[4] = 0;
    EXPECT_EQ(Execute(m), 1);
    EXPECT_FALSE(actions->IsSlotUsed(1499));
}

}  // namespace
