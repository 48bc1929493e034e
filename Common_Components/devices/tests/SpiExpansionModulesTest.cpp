// The SPI expansion modules: output image, input decoding, table changes,
// ExpansionModules.DAT, and the exchange through the co-processor link to
// the simulated expansion port.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>
#include "CoProcessorFixture.h"
#include "core/ControllerEvent.h"
#include "core/tests/FileBytes.h"
#include "core/tests/TempBoardRoot.h"
#include "devices/CSpiExpansionModules.h"
#include "devices/ModuleBusFrame.h"
#include "devices/SpiModulesRegistration.h"
#include "devices/sim/SimSpiExpansionPort.h"

using Bytes = std::vector<uint8_t>;
using Posted = std::tuple<uint16_t, uint16_t, uint64_t>;

// The fixture runs the module object without its thread and answers its services from plain
// members. A test fills activeRelays, unlocked and answer, calls a method, then reads what was
// recorded in posted, tamper, trouble and sent. Nothing is exchanged unless the test itself causes
// it.
class SpiModulesTest : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        SpiModuleServices s;
        s.relayActive = [this](unsigned relay) { return activeRelays.count(relay) != 0; };
        s.floorUnlocked = [this](unsigned door, unsigned floor) { return unlocked.count({door, floor}) != 0; };
        s.setInputTamper = [this](unsigned input, bool on) { tamper.push_back({input, on}); };
        s.setInputTrouble = [this](unsigned input, bool on) { trouble.push_back({input, on}); };
        s.post = [this](uint16_t type, uint16_t sub, uint64_t value) { posted.push_back(Posted{type, sub, value}); };
        // Keeps the whole transmitted frame and answers from the fixture's 32 bytes. The copy is
        // cut to 32 so that a longer request cannot read past answer.
        s.exchange = [this](const uint8_t* tx, uint8_t* rx, unsigned length) {
            sent.assign(tx, tx + length);
            memcpy(rx, answer, length < 32 ? length : 32);
            return true;
        };
        modules.reset(new CSpiExpansionModules(s, false));
    }
    void TearDown() override
    {
        // The lambdas reach the containers through this. Because modules is declared before them,
        // it would otherwise be destroyed after them, so it is released here while they still
        // exist.
        modules.reset();
        TempBoardRoot::TearDown();
    }
    // Clears only the recorded reports. The definitions, the input states already held by the
    // modules, and answer all stay, so the next exchange is judged against the previous one.
    void Forget()
    {
        posted.clear();
        tamper.clear();
        trouble.clear();
    }
    // Keeps the order of posting, so comparing the result with a list also proves that no extra or
    // repeated event came for that input.
    std::vector<Posted> InputEvents(uint16_t input) const
    {
        std::vector<Posted> out;
        for (const Posted& p : posted)
            if (std::get<0>(p) == CONTROLLER_EVENT_INPUT && std::get<1>(p) == input)
                out.push_back(p);
        return out;
    }

    std::unique_ptr<CSpiExpansionModules> modules;
    std::set<unsigned> activeRelays;
    std::set<std::pair<unsigned, unsigned>> unlocked;
    std::vector<std::pair<unsigned, bool>> tamper, trouble;
    std::vector<Posted> posted;
    Bytes sent;
    // Byte n is what position n returns. Zero means all normal for a two-bit zone module but all
    // in alarm for a one-bit one, so one-bit tests must set the bytes first.
    uint8_t answer[32] = {};
};

TEST_F(SpiModulesTest, OutputImageAndItsReversedExchange)
{
    // Elevator outputs for floors 0..7 of door 2 at position 0 with floor 3
    // unlocked; relays 8..15 at position 5 with relays 8 and 10 active.
    unlocked.insert({2, 3});
    unlocked.insert({1, 4});   // another door's floor
    // Relay 16 lies just past the eight relays of the module at position 5 and must not show up in
    // its byte.
    activeRelays = {8, 10, 16};
    ASSERT_TRUE(modules->SetModuleDefinition(0, 0, SPI_MODULE_ELEVATOR_OUTPUT, 0, 0, 2));
    ASSERT_TRUE(modules->SetModuleDefinition(5, 0, SPI_MODULE_RELAY_OUTPUT, 8, 0, 0));
    ASSERT_TRUE(modules->SetModuleDefinition(6, 0, SPI_MODULE_PIEZO, 0, 0, 0));
    uint8_t image[32];
    modules->GetOutputImage(image);
    // Elevator outputs are inverted: an unlocked floor clears its bit. Floor 3 alone gives 1111
    // 0111, which is 0xF7.
    EXPECT_EQ(image[0], 0xF7);
    // Relay outputs are not inverted: relays 8 and 10 are bits 0 and 2 of a module starting at 8,
    // so 0x01 + 0x04 = 0x05.
    EXPECT_EQ(image[5], 0x05);
    EXPECT_EQ(image[6], 0x00);
    // Each change was posted as a modified table (type 26, sub-code 23).
    EXPECT_EQ(std::count(posted.begin(), posted.end(), Posted{CONTROLLER_EVENT_COMPONENT_MODIFIED, 23, 0}), 3);

    ASSERT_TRUE(modules->Exchange());
    ASSERT_EQ(sent.size(), 32u);
    // Position p is sent at index 31 - p, so position 0 goes out last and position 5 at index 26.
    // The received bytes are not reversed: answer[4] belongs to position 4.
    EXPECT_EQ(sent[31], 0xF7);
    EXPECT_EQ(sent[26], 0x05);
    EXPECT_TRUE(modules->HasModuleType(SPI_MODULE_ELEVATOR_OUTPUT));
    EXPECT_FALSE(modules->HasModuleType(SPI_MODULE_ELEVATOR_INPUT));
}

// With an empty table Exchange returns false without calling the exchange service at all.
TEST_F(SpiModulesTest, NoModuleNoExchange)
{
    EXPECT_FALSE(modules->Exchange());
    EXPECT_TRUE(sent.empty());
}

TEST_F(SpiModulesTest, TwoBitInputsAcrossAPositionPair)
{
    // Setting input position 4 with flag 1 sets position 5 too.
    ASSERT_TRUE(modules->SetModuleDefinition(4, 1, SPI_MODULE_ZONE_INPUT, 40, 1, 0));
    // Entry takes a flat index, 0..31 for the output side and 32..63 for the input side, so input
    // position 5 is entry 37.
    SpiModuleDefinition five = modules->Entry(32 + 5);
    EXPECT_EQ(five.flag, 1);
    EXPECT_EQ(five.type, SPI_MODULE_ZONE_INPUT);
    EXPECT_EQ(five.first, 40);
    // Becoming a two-bit zone module clears tamper and trouble of its 8 inputs.
    EXPECT_EQ(tamper.size(), 8u);
    EXPECT_EQ(trouble.size(), 8u);
    // Input 47 is the last of the pair, 40 + 7. Value 3 reports a change of tamper and value 4 a
    // change of trouble, here both being cleared.
    EXPECT_EQ(InputEvents(47), (std::vector<Posted>{Posted{2, 47, 3}, Posted{2, 47, 4}}));
    Forget();

    // Position 4: input 0 reads 3 (3 XOR 3 = tamper), input 1 reads 1 (trouble).
    // Position 5 continues with inputs 4..7: input 4 reads 2 (alarm).
    answer[4] = 0x03 | (0x01 << 2);
    answer[5] = 0x02;
    ASSERT_TRUE(modules->Exchange());
    EXPECT_EQ(tamper, (std::vector<std::pair<unsigned, bool>>{{40, true}}));
    EXPECT_EQ(trouble, (std::vector<std::pair<unsigned, bool>>{{41, true}}));
    EXPECT_EQ(InputEvents(40), std::vector<Posted>{Posted(2, 40, 3)});
    EXPECT_EQ(InputEvents(41), std::vector<Posted>{Posted(2, 41, 4)});
    EXPECT_EQ(InputEvents(44), std::vector<Posted>{Posted(2, 44, 2)});
    // The state of all eight inputs is asked for under the first position of the pair: index 4
    // there is the lowest bit pair of position 5, controller input 44.
    EXPECT_EQ(modules->InputState(4, 4), CSpiExpansionModules::kStateAlarm);
    EXPECT_EQ(posted.size(), 3u);

    // The same answer again reports nothing; all normal reports each change back.
    Forget();
    ASSERT_TRUE(modules->Exchange());
    EXPECT_TRUE(posted.empty());
    answer[4] = 0;
    answer[5] = 0;
    ASSERT_TRUE(modules->Exchange());
    EXPECT_EQ(tamper, (std::vector<std::pair<unsigned, bool>>{{40, false}}));
    EXPECT_EQ(InputEvents(44), std::vector<Posted>{Posted(2, 44, 0)});
    // The same value 3 is posted when tamper ends as when it began; the direction is told only by
    // the setInputTamper call.
    EXPECT_EQ(InputEvents(40), std::vector<Posted>{Posted(2, 40, 3)});
}

TEST_F(SpiModulesTest, OneBitInputsFloorInputsAndRemovedModules)
{
    ASSERT_TRUE(modules->SetModuleDefinition(0, 1, SPI_MODULE_ZONE_INPUT, 250, 0, 0));
    ASSERT_TRUE(modules->SetModuleDefinition(1, 1, SPI_MODULE_ELEVATOR_INPUT, 16, 0, 3));
    Forget();
    // Position 0: bit clear = alarm. Inputs 250 + 6 and 250 + 7 are past the
    // controller's 256 inputs and are not reported.
    answer[0] = 0xFF & ~0x01 & ~0x80;
    // Bit 2 clear means floor 16 + 2 = 18. The event carries the door, 3, as its sub-code and the
    // floor as its value.
    answer[1] = 0xFF & ~0x04;
    ASSERT_TRUE(modules->Exchange());
    EXPECT_EQ(posted, (std::vector<Posted>{Posted{2, 250, 2}, Posted{CONTROLLER_EVENT_FLOOR_INPUT, 3, 18}}));

    // A floor input reports only a newly set alarm.
    Forget();
    answer[1] = 0xFF;
    ASSERT_TRUE(modules->Exchange());
    EXPECT_TRUE(posted.empty());

    // A zone-input position that becomes undefined reports its inputs normal.
    Forget();
    ASSERT_TRUE(modules->SetModuleDefinition(0, 1, SPI_MODULE_UNDEFINED, 0, 0, 0));
    EXPECT_EQ(InputEvents(250), std::vector<Posted>{Posted(2, 250, 0)});
    // Input 255 was never in alarm, yet it is reported normal too: removal reports every input the
    // controller has, not just the changed ones.
    EXPECT_EQ(InputEvents(255), std::vector<Posted>{Posted(2, 255, 0)});
    EXPECT_EQ(modules->InputState(0, 0), 0);
}

TEST_F(SpiModulesTest, OutOfRangeDefinitionsAreRefused)
{
    // Position 32, flag 2 and type 9 are each tried with the other arguments valid, and a refused
    // call must not post a table change either.
    EXPECT_FALSE(modules->SetModuleDefinition(32, 0, 1, 0, 0, 0));
    EXPECT_FALSE(modules->SetModuleDefinition(0, 2, 1, 0, 0, 0));
    EXPECT_FALSE(modules->SetModuleDefinition(0, 0, 9, 0, 0, 0));
    EXPECT_TRUE(posted.empty());
    // Odd position with flag 1 sets only itself.
    ASSERT_TRUE(modules->SetModuleDefinition(31, 1, SPI_MODULE_ZONE_INPUT, 0, 1, 0));
    EXPECT_EQ(modules->Entry(63).type, SPI_MODULE_ZONE_INPUT);
    // Position 31 has no partner; carrying on would reach entry 64, which is past the table and
    // reads as undefined.
    EXPECT_EQ(modules->Entry(64).type, 0);
    // A loaded table naming a door or floor past the ends does not index past them.
    uint8_t table[256] = {};
    // An entry is four bytes: the two-bit mark, the type, the first number and the door.
    table[0 * 4 + 1] = SPI_MODULE_ELEVATOR_OUTPUT;
    table[0 * 4 + 2] = 60;    // floors 60..67
    table[0 * 4 + 3] = 200;   // door 200
    table[1 * 4 + 1] = SPI_MODULE_ELEVATOR_OUTPUT;
    table[1 * 4 + 2] = 60;
    table[1 * 4 + 3] = 1;
    table[2 * 4 + 1] = SPI_MODULE_RELAY_OUTPUT;
    table[2 * 4 + 2] = 252;
    unlocked = {{1, 60}};
    activeRelays = {255};
    modules->SetModuleTable(table, true);
    uint8_t image[32];
    modules->GetOutputImage(image);
    EXPECT_EQ(image[0], 0xFF);
    // Floor 60 clears bit 0, giving 0xFE, and the bits for floors 64..67 stay set as locked.
    EXPECT_EQ(image[1], 0xFE);
    // Relay 255 is bit 3 of a module starting at 252, hence 0x08; the bits for relays 256 and up
    // stay clear.
    EXPECT_EQ(image[2], 0x08);
}

TEST_F(SpiModulesTest, AllOutputsOffClearsTheOutputSideAndSendsAtOnce)
{
    activeRelays = {0};
    ASSERT_TRUE(modules->SetModuleDefinition(3, 0, SPI_MODULE_RELAY_OUTPUT, 0, 0, 0));
    ASSERT_TRUE(modules->SetModuleDefinition(3, 1, SPI_MODULE_ZONE_INPUT, 0, 0, 0));
    modules->AllOutputsOff();
    EXPECT_EQ(modules->Entry(3).type, 0);
    EXPECT_EQ(modules->Entry(32 + 3).type, SPI_MODULE_ZONE_INPUT);
    // Relay 0 is still active here, so the zeros come from the cleared definition and not from the
    // relay. No Exchange was called by the test.
    EXPECT_EQ(sent, Bytes(32, 0));
}

TEST_F(SpiModulesTest, FileByteForByteAndDamagedFilesRefused)
{
    ASSERT_TRUE(modules->SetModuleDefinition(2, 0, SPI_MODULE_RELAY_OUTPUT, 17, 0, 0));
    ASSERT_TRUE(modules->SetModuleDefinition(6, 1, SPI_MODULE_ELEVATOR_INPUT, 9, 1, 4));
    ASSERT_TRUE(modules->Save());
    const std::string path = Path("/RamDisk/ExpansionModules.DAT");
    Bytes file = ReadAll(path);
    ASSERT_EQ(file.size(), 8u + 256u + 4u);
    // An 8-byte header comes before the table: the type 23 in byte 0 and the data size in bytes
    // 4..7, low byte first, so 256 puts 1 in byte 5.
    Bytes expected(264, 0);
    expected[0] = 23;
    expected[5] = 1;   // 256
    // The first number is the flat entry index, the rest its four bytes. Input position 6 is entry
    // 38, and as a two-bit module it fills entry 39 as well.
    const uint8_t entries[][5] = {{2, 0, 1, 17, 0}, {38, 1, 8, 9, 4}, {39, 1, 8, 9, 4}};
    for (const auto& e : entries)
        memcpy(&expected[8 + 4 * e[0]], e + 1, 4);
    EXPECT_EQ(Bytes(file.begin(), file.end() - 4), expected);
    EXPECT_EQ(ModuleBus::Get32(&file[264]), TFileStreamParity::Checksum(file.data(), 264));

    SpiModuleServices none;
    CSpiExpansionModules loaded(none, false);
    ASSERT_TRUE(loaded.Load());
    uint8_t a[256], b[256];
    loaded.GetModuleTable(a);
    modules->GetModuleTable(b);
    EXPECT_EQ(memcmp(a, b, 256), 0);

    Bytes badSum = file;
    // This copy keeps its old checksum. The three below are resealed after the damage, so a stale
    // checksum is not the reason they are refused.
    badSum[20] ^= 0x10;
    Bytes type = file;
    type[0] = 24;
    Reseal(type);
    Bytes size = file;
    // With the 1 in byte 5 the stated size becomes 255 + 256 = 511, while the data are still 256
    // bytes.
    size[4] = 255;
    Reseal(size);
    Bytes shortFile(file.begin(), file.end() - 8);
    Reseal(shortFile);
    for (const Bytes* damaged : {&badSum, &type, &size, &shortFile}) {
        WriteAll(path, *damaged);
        EXPECT_FALSE(loaded.Load());
        loaded.GetModuleTable(a);
        // A refused file must leave the table from the earlier good load untouched.
        EXPECT_EQ(memcmp(a, b, 256), 0);
    }
}

TEST_F(SpiModulesTest, TheThreadStartsAndStopsAtOnce)
{
    SpiModuleServices none;
    std::unique_ptr<CSpiExpansionModules> threaded(new CSpiExpansionModules(none, true));
    // The thread comes up on its own time, so the test polls for it, sleeping at most 200 times.
    for (int i = 0; i < 200 && !threaded->IsRunning(); ++i)
        Sleep(1);
    EXPECT_TRUE(threaded->IsRunning());
    threaded.reset();   // Cancel wakes the 250-ms wait
}

// Through the co-processor link to the simulated expansion port.
class SpiModulesOnTheBoard : public CoProcessorTest {};

TEST_F(SpiModulesOnTheBoard, ExchangeReachesThePortAndTheController)
{
    std::shared_ptr<SimSpiExpansionPort> port = RegisterSpiExpansionPortModel();
    ASSERT_TRUE(port);
    StartLink();
    SpiModuleServices services;
    // Relay 33 is bit 1 of the module that starts at relay 32, which gives the 0x02 expected at
    // position 7.
    services.relayActive = [](unsigned relay) { return relay == 33; };
    CSpiExpansionModules* modules = RegisterSpiExpansionModules(controller.get(), link.get(), services);
    ASSERT_NE(modules, nullptr);
    EXPECT_FALSE(controller->spiHasModuleType(SPI_MODULE_RELAY_OUTPUT));
    ASSERT_TRUE(modules->SetModuleDefinition(7, 0, SPI_MODULE_RELAY_OUTPUT, 32, 0, 0));
    ASSERT_TRUE(modules->SetModuleDefinition(9, 1, SPI_MODULE_ZONE_INPUT, 100, 0, 0));
    EXPECT_TRUE(controller->spiHasModuleType(SPI_MODULE_RELAY_OUTPUT));
    ASSERT_TRUE(port->SetInputByte(9, 0xFB));   // input 2 of position 9 in alarm
    TakeAll();

    ASSERT_TRUE(modules->Exchange());
    // The port shows its image by position again, so the reversal made for sending has been undone
    // by the time it arrives.
    EXPECT_EQ(port->OutputImage()[7], 0x02);
    ControllerEvent e;
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_INPUT, e));
    EXPECT_EQ(e.sub, 102);
    EXPECT_EQ(e.value, 2u);

    // The component owner saves the table; the safe state of a hard reset
    // or a power-off clears the outputs, that of any other restart keeps them.
    EXPECT_TRUE(controller->SaveComponentTypeById(CSpiExpansionModules::kComponentType, 0));
    EXPECT_EQ(ReadAll(root + "/RamDisk/ExpansionModules.DAT").size(), 268u);
    controller->onSwitchOutputsOff(false);
    // A fresh exchange is needed here: it proves that the definition is still in the table, not
    // merely that the port kept its last image.
    ASSERT_TRUE(modules->Exchange());
    EXPECT_EQ(port->OutputImage()[7], 0x02);
    controller->onSwitchOutputsOff(true);
    // Read without another Exchange, because clearing the outputs must reach the port by itself.
    EXPECT_EQ(port->OutputImage()[7], 0x00);

    UnregisterSpiExpansionModules(controller.get());
    EXPECT_EQ(SpiExpansionModules(), nullptr);
    // Without parentheses this tests whether the callback is set, so nothing is left to call into
    // the removed modules.
    EXPECT_FALSE(controller->spiHasModuleType);
    UnregisterSpiExpansionPortModel();
}
