/*
 * Checks the reports a host can ask for byte by byte: controller status, controller information,
 * component status and card lists. A request is first parsed into the protocol's HostState, and
 * later calls build the answer from it, so a test executes a command, then calls a builder or
 * ProcessComponentStatusRequest until the state says the request is answered. Hooks supply the
 * values of inputs, relays, sectors and the co-processor. In a pack, byte 0 is the total including
 * itself, and a nine-byte time stamp comes before the sections, which is why sections start at
 * offset 10.
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include "host/tests/HostReportFixture.h"
#include "platform/FileSystem.h"
#include "platform/WinApi.h"

namespace {

class HostReports : public HostReportFixture {};

uint32_t Le32(const uint8_t* p)
{
    // The top byte is widened to unsigned before the shift, because a value of 0x80 or more would
    // otherwise reach the sign bit of an int. Bytes 04 03 02 01 give 0x01020304.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string Text(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// "a.b.c" as the six digits the host reads ("3.01.16" -> "030116").
std::string SixDigits(const std::string& version)
{
    // Parts that sscanf does not find stay 0, and the remainder by 100 holds each part to two
    // digits, so the result has six characters whatever the version.
    unsigned a = 0, b = 0, c = 0;
    sscanf(version.c_str(), "%u.%u.%u", &a, &b, &c);
    char out[16];
    snprintf(out, sizeof(out), "%02u%02u%02u", a % 100, b % 100, c % 100);
    return out;
}

Bytes kPollFrame()
{
    return Frame(0x81, {0});
}

// Byte 1 counts what follows the code byte, itself included: 9 for these ten bytes. Byte 2 is the
// mask of component types, byte 3 the kind of request and byte 4 the abnormal-only switch.
const Bytes kStatusRequestController = {30, 9, 0x02, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

TEST_F(HostReports, ControllerStatusCarriesTheControllerState)
{
    CreateCards();
    for (uint64_t n = 1; n <= 3; ++n)
        AddCard(n, 0);
    image.status = 1;
    controller.definition.acceptLongCards = 2;
    // Each status bit is set to show up in one of the packed bytes below. Bit 30, for example, is
    // the middle one of bits 29 to 31, so that three-bit field reads 2.
    const unsigned bits[] = {0, 2, 3, 7, 8, 9, 14, 15, 17, 18, 25, 30};
    for (unsigned b : bits)
        controller.SetStatusBits(1ull << b, true);
    protocol.ComponentHooks().coProcessorFirmwareResult = [](uint8_t* r) { *r = 0x5A; return true; };
    protocol.ComponentHooks().moduleJumpers = [] { return 0x10; };   // jumper bit 4 set, bit 5 clear
    protocol.DownloadState().applicationPending = 1;
    // SYSTEMTIME has the day of the week in third place, so 15 is the day of the month. The report
    // splits the year into 20 and 26.
    SYSTEMTIME set = {2026, 3, 0, 15, 12, 34, 56, 0};
    ASSERT_TRUE(SetLocalTime(&set));

    uint8_t m[80];
    // The filler makes a write past the reported length visible, and also a field that the builder
    // forgot.
    memset(m, 0xEE, sizeof(m));
    ASSERT_EQ(protocol.SendControllerStatus(m), 56u);
    EXPECT_EQ(m[56], 0xEE);   // nothing past its end
    const Bytes head = {0x80 | 14, 55,
                        1,       // image status
                        4,       // reset cause: bit 25
                        2,       // event buffer overflow (bit 0)
                        2,       // bits 29-31
                        2,       // AC power failure
                        0x01 | 0x04 | 0x20 | 0x40,   // tamper, clock chip, module failure, no backup
                        0x21 | 0x40,                 // bits 9 and 14, lock power; IP record not known valid
                        0x01 | 0x04 | 0x40,          // host lost, bit 17, definition byte 233 = 2
                        1,                           // host-link mode
                        3, 0, 0, 0,                  // cards
                        0x5A};
    EXPECT_EQ(Bytes(m, m + 16), head);
    if (std::getenv("ZR5_NETIF") == nullptr) {   // eth0 is the loopback interface
        const uint32_t address = inet_addr("127.0.0.1"), mask = inet_addr("255.0.0.0");
        EXPECT_EQ(memcmp(m + 16, &address, 4), 0);
        EXPECT_EQ(memcmp(m + 20, &mask, 4), 0);
    }
    EXPECT_EQ(Bytes(m + 32, m + 38), (Bytes{20, 26, 3, 15, 12, 34}));
    // The clock can run on between setting it and building the report, so the seconds get a small
    // range instead of one value.
    EXPECT_GE(m[38], 56);
    EXPECT_LE(m[38], 58);
    EXPECT_NE(Le32(m + 39), 0u);                  // total memory
    EXPECT_EQ(Le32(m + 47), kRamDiskCapacity);
    EXPECT_EQ(Le32(m + 51), static_cast<uint32_t>(GetDiskSpace("/RamDisk/").free));
    EXPECT_EQ(m[55], 0x90 | 0x01 | 0x20);

    // Extended: 69 bytes, the uptime behind.
    ASSERT_EQ(Execute({30, 9, 0, 7, 0, 0, 0, 0, 0, 0}), 1);
    memset(m, 0xEE, sizeof(m));
    // The request of kind 7 left its extended flag in the host state, and the builder picks it up
    // from there. The message grows by 13 bytes, from 56 to 69, and its length byte by the same
    // amount, from 55 to 68.
    ASSERT_EQ(protocol.SendControllerStatus(m), 69u);
    EXPECT_EQ(m[1], 68);
    EXPECT_EQ(m[56], 0x0F);
    EXPECT_EQ(Le32(m + 57), controller.Uptime());
    EXPECT_EQ(Bytes(m + 61, m + 69), Bytes(8, 0));
    EXPECT_EQ(m[69], 0xEE);
}

TEST_F(HostReports, ControllerStatusWithoutBoardDataOrModules)
{
    protocol.SetBoardData(nullptr);
    protocol.SetApplicationImageInfo(nullptr);
    uint8_t m[69];
    ASSERT_EQ(protocol.SendControllerStatus(m), 56u);
    // With no status bit set the code byte is a plain 14, without the 0x80 flag of the previous
    // test, and the reset cause reads 3. There is no card database either, so the card count is 0.
    EXPECT_EQ(Bytes(m, m + 16), (Bytes{14, 55, 0, 3, 0, 0, 0, 0x40, 0, 0x10, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m[55], 0x90);
}

TEST_F(HostReports, ControllerInformationLayout)
{
    // No byte of the pattern is 0 and no two are equal, so a field that was left out or shifted by
    // one cannot pass the comparison.
    for (unsigned i = 0; i < 96; ++i)
        pcb[i] = static_cast<uint8_t>(i + 1);
    const uint8_t mac1[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const uint8_t mac2[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    memcpy(pcb + 100, mac1, 6);
    memcpy(pcb + 108, mac2, 6);
    WriteLe32(pcb + 244, 0x01020304);
    image = {0, 0xCAFEBABE, 2026, 3, 7, 9, 5, 59, 0};
    uint8_t ident[24];
    for (unsigned i = 0; i < 24; ++i)
        ident[i] = static_cast<uint8_t>(0xC0 + i);
    // The hook holds ident by reference, so the array has to outlive each report built while the
    // hook is installed.
    protocol.ComponentHooks().coProcessorIdentification = [&ident](uint8_t* out) {
        memcpy(out, ident, 24);
        return true;
    };

    uint8_t m[200];
    memset(m, 0xEE, sizeof(m));
    // The fields lie end to end: 2 + 96 board bytes = 98, two MAC texts of 17 bring it to 132, two
    // numbers of 4 to 140, the build time of 16 to 156, then 6, 4, 6 and 24 end at 196. Changing
    // one width moves everything behind it.
    ASSERT_EQ(protocol.BuildControllerInformation(m), 196u);
    EXPECT_EQ(m[0], 12);
    EXPECT_EQ(m[1], 195);
    EXPECT_EQ(Bytes(m + 2, m + 98), Bytes(pcb, pcb + 96));
    EXPECT_EQ(Bytes(m + 98, m + 115), Bytes(17, 0));   // eth1's MAC only in host-link mode 3
    EXPECT_EQ(Text(m + 115, 17), "A0-B1-C2-D3-E4-F5");
    EXPECT_EQ(Le32(m + 132), 0x01020304u);
    EXPECT_EQ(Le32(m + 136), 0xCAFEBABEu);
    // The text is the image's year in four digits and its other six date and time fields in two
    // digits each, 16 characters without a terminating zero.
    EXPECT_EQ(Text(m + 140, 16), "2026030709055900");
    EXPECT_EQ(Text(m + 156, 6), SixDigits(CController::GetFirmwareVersion().std_str()));
    EXPECT_EQ(Bytes(m + 162, m + 166), Bytes(4, 0));
    EXPECT_EQ(Text(m + 166, 6), "000000");   // no OS image version on this board
    EXPECT_EQ(Bytes(m + 172, m + 196), Bytes(ident, ident + 24));
    EXPECT_EQ(m[196], 0xEE);

    controller.definition.hostLinkMode = 3;
    protocol.BuildControllerInformation(m);
    EXPECT_EQ(Text(m + 98, 17), "00-1A-2B-3C-4D-5E");

    // Without board data and co-processor those fields stay 0.
    protocol.SetBoardData(nullptr);
    protocol.ComponentHooks().coProcessorIdentification = nullptr;
    // The buffer still holds the previous report, so the zeros checked next prove that the builder
    // clears fields without a source itself. The build date remains, because it comes from the
    // image record and not from the board data.
    protocol.BuildControllerInformation(m);
    EXPECT_EQ(Bytes(m + 2, m + 136), Bytes(134, 0));
    EXPECT_EQ(Bytes(m + 172, m + 196), Bytes(24, 0));
    EXPECT_EQ(Text(m + 140, 4), "2026");
}

TEST_F(HostReports, ComponentStatusRequestIsParsed)
{
    struct Case {
        Bytes message;
        int result;
        Bytes flags;            // ten type flags
        uint8_t definedOnly, abnormalOnly, extended;
    };
    // One mask bit can set several flags: 0x04 stands for three door sections, flags 2, 3 and 4,
    // so the bits above it land two places higher. 0x08 sets flag 5 and 0x20 sets flag 7. Kind 1
    // means defined only, kind 7 extended, kind 8 both. Flag 9 has no mask bit and comes from byte
    // 9.
    const Case cases[] = {
        {{30, 9, 0x7F, 0, 1, 0, 0, 0, 0, 0}, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 0, 1, 0},
        {{30, 9, 0x04, 1, 0, 0, 0, 0, 0, 0}, 1, {0, 0, 1, 1, 1, 0, 0, 0, 0, 0}, 1, 0, 0},
        {{30, 9, 0x08, 7, 0, 0, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 0, 0, 1},
        {{30, 9, 0x20, 8, 0, 0, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 1, 0, 1},
        {{30, 9, 0x00, 0, 0, 0, 0, 0, 0, 3}, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0, 1},
        {{30, 9, 0x01, 9, 0, 0, 0, 0, 0, 0}, 0, {}, 0, 0, 0},   // kind above 8
        {{30, 4, 0x01, 0, 0}, 0, {}, 0, 0, 0},                  // cut short
    };
    for (const Case& c : cases) {
        // Some flags survive from one request to the next, so without a clean state a case would
        // see those of the case before it.
        protocol.ClearHostState();
        EXPECT_EQ(protocol.ReceiveComponentStatusRequest(c.message.data(), static_cast<unsigned>(c.message.size())),
                  c.result)
            << int(c.message[2]) << " kind " << int(c.message[3]);
        const ComponentStatusRequest& r = protocol.HostState().status;
        if (c.result == 0) {
            EXPECT_EQ(r.pending, 0);
            continue;
        }
        EXPECT_EQ(r.pending, 1);
        EXPECT_EQ(Bytes(r.typeFlags, r.typeFlags + 10), c.flags) << int(c.message[2]);
        EXPECT_EQ(r.definedOnly, c.definedOnly);
        EXPECT_EQ(r.abnormalOnly, c.abnormalOnly);
        EXPECT_EQ(r.extendedStatus, c.extended);
    }
    // A new request keeps controller and controller-information flags.
    protocol.ClearHostState();
    // Mask 0x42 sets flags 1 and 8, and the second request adds flag 0 without losing them.
    ASSERT_EQ(Execute({30, 9, 0x42, 0, 0, 0, 0, 0, 0, 0}), 1);
    ASSERT_EQ(Execute({30, 9, 0x01, 0, 0, 0, 0, 0, 0, 0}), 1);
    const ComponentStatusRequest& r = protocol.HostState().status;
    EXPECT_EQ(Bytes(r.typeFlags, r.typeFlags + 10), (Bytes{1, 1, 0, 0, 0, 0, 0, 0, 1, 0}));
    // Kind 2 cancels the whole request.
    ASSERT_EQ(Execute({30, 9, 0x00, 2, 0, 0, 0, 0, 0, 0}), 1);
    // The structure is compared as raw bytes, so a field added to it later is covered by this
    // check too.
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r) + sizeof(r)),
              Bytes(sizeof(r), 0));
}

TEST_F(HostReports, AbnormalInputsOnlyWhenAllAreNormalAddsNothing)
{
    ASSERT_EQ(Execute({30, 9, 0x01, 0, 1, 0, 0, 0, 0, 0}), 1);
    uint8_t pack[255];
    memset(pack, 0xEE, sizeof(pack));
    // No hook reports an input, so none is abnormal. The call then returns false and does not even
    // write the time stamp, yet the request counts as finished: the flag is cleared, the resume
    // index is back at 0 and answered is set.
    EXPECT_FALSE(protocol.ProcessComponentStatusRequest(pack, 255));
    EXPECT_EQ(pack[0], 0xEE);
    const ComponentStatusRequest& r = protocol.HostState().status;
    EXPECT_EQ(r.typeFlags[CCoreProtocol::kStatusInput], 0);
    EXPECT_EQ(r.resumeIndex, 0);
    EXPECT_EQ(r.answered, 1);

    // Input 200 in alarm, shunted by source 0x0102: one section.
    protocol.ComponentHooks().inputStatus = [](unsigned input, HostInputStatus* s) {
        s->defined = true;
        if (input == 200) {
            s->state = 2;
            s->flags = 0x80 | 0x40;
            s->shuntSource = 0x0102;
        }
        return true;
    };
    ASSERT_EQ(Execute({30, 9, 0x01, 0, 1, 0, 0, 0, 0, 0}), 1);
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // The total is 1 count byte + 9 for the time stamp + 7 for the single section. The stamp is
    // there although local decision mode 2 keeps stamps out of the event packs. The shunt source
    // 0x0102 goes out low byte first.
    ASSERT_EQ(pack[0], 17);
    EXPECT_EQ(pack[1], 13);   // the time stamp first
    EXPECT_EQ(pack[2], 8);
    EXPECT_EQ(Bytes(pack + 10, pack + 17), (Bytes{4, 6, 200, 0, 0xC0, 0x02, 0x01}));
    EXPECT_EQ(r.answered, 1);
    EXPECT_EQ(r.answerCarriedData, 1);
}

TEST_F(HostReports, InputsGoOutOverSeveralAnswers)
{
    ASSERT_EQ(Execute({30, 9, 0x01, 0, 0, 0, 0, 0, 0, 0}), 1);   // every input, zeros without inputs
    uint8_t pack[255];
    unsigned total = 0, answers = 0;
    int last = -1;
    // The input flag stays set while inputs remain, so it drives the loop. The limit of 20 answers
    // ends the test if the flag is never cleared.
    while (protocol.HostState().status.typeFlags[CCoreProtocol::kStatusInput] && answers < 20) {
        ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
        ASSERT_LE(pack[0], 253);   // fits a serial frame
        for (unsigned at = 10; at < pack[0]; at += 7) {
            ASSERT_EQ(pack[at], 4);
            // Numbers must go on by exactly one, also across two answers, which shows that
            // resuming neither skips nor repeats an input.
            EXPECT_EQ(int(pack[at + 2]), last + 1);
            last = pack[at + 2];
            ++total;
        }
        ++answers;
    }
    EXPECT_EQ(total, 256u);
    // 34 sections end at 10 + 34 * 7 = 248, and one more would reach 255, above the 253 allowed
    // here. Seven full answers carry 238 inputs and the eighth the last 18.
    EXPECT_EQ(answers, 8u);   // 34 inputs per answer
    EXPECT_EQ(protocol.HostState().status.answered, 1);
}

TEST_F(HostReports, DoorSectionsShowTheDoors)
{
    CreateDoors();
    doors[2]->SetLockDeviceFailed(true);
    doors[3]->SetDisabled(true);
    protocol.ComponentHooks().keypadLockedOut = [](unsigned door) { return door == 2; };
    ASSERT_EQ(Execute({30, 9, 0x04, 0, 0, 0, 0, 0, 0, 0}), 1);
    uint8_t pack[255];
    // Door status: 15 doors fit an answer of 255 bytes, the 16th goes next.
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // Each door takes four messages of four bytes, so 15 doors end at 250 and a 16th would need
    // 266.
    ASSERT_EQ(pack[0], 10 + 15 * 16);
    EXPECT_EQ(Bytes(pack + 10, pack + 26), (Bytes{3, 3, 0, 0, 3, 3, 0, 17, 3, 3, 0, 23, 3, 3, 0, 29}));
    // Door 2 starts at 10 + 2 * 16 = 42. It has both a failed lock device and a locked-out keypad,
    // and two of its four codes differ from those of door 0: 16 in place of 17 and 28 in place of
    // 29.
    EXPECT_EQ(Bytes(pack + 42, pack + 58), (Bytes{3, 3, 2, 0, 3, 3, 2, 16, 3, 3, 2, 23, 3, 3, 2, 28}));
    EXPECT_EQ(protocol.HostState().status.answered, 0);
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // The rest of the door status goes alone, although there is room behind it: door lock and door
    // disabled each begin in an answer of their own.
    ASSERT_EQ(pack[0], 10 + 16);
    EXPECT_EQ(pack[12], 15);
    // Door lock: 38 bytes a door, all locked.
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // Six sections end at 238 and a seventh would not fit, so 16 doors need three answers of 6, 6
    // and 4. The loop below takes the other two.
    ASSERT_EQ(pack[0], 10 + 6 * 38);
    Bytes lock(38, 0);
    lock[0] = 15;
    lock[1] = 37;
    lock[2] = 1;
    EXPECT_EQ(Bytes(pack + 48, pack + 86), lock);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // Door disabled: all 16 in one answer.
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    ASSERT_EQ(pack[0], 10 + 16 * 12);
    EXPECT_EQ(Bytes(pack + 10 + 3 * 12, pack + 10 + 4 * 12), (Bytes{16, 11, 3, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(protocol.HostState().status.answered, 1);

    // Abnormal only: door 2 (lock failure) and door 3 (disabled) alone.
    ASSERT_EQ(Execute({30, 9, 0x04, 0, 1, 0, 0, 0, 0, 0}), 1);
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // The abnormal filter works on each section separately: door 3 is missing here because being
    // disabled does not change its door status, and door 2 is missing from the disabled section.
    ASSERT_EQ(pack[0], 10 + 16);
    EXPECT_EQ(pack[12], 2);
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));   // no door unlocked: disabled next
    ASSERT_EQ(pack[0], 10 + 12);
    EXPECT_EQ(pack[10], 16);
    EXPECT_EQ(pack[12], 3);
    // Defined only: no door is defined.
    ASSERT_EQ(Execute({30, 9, 0x04, 1, 0, 0, 0, 0, 0, 0}), 1);
    EXPECT_FALSE(protocol.ProcessComponentStatusRequest(pack, 255));
}

TEST_F(HostReports, ControllerRelaySectorAndOtherSections)
{
    uint8_t pack[255];
    // Controller status behind the time stamp.
    ASSERT_EQ(Execute(kStatusRequestController), 1);
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    ASSERT_EQ(pack[0], 10 + 56);
    EXPECT_EQ(Bytes(pack + 10, pack + 12), (Bytes{14, 55}));
    // Too little room: left for the next answer.
    ASSERT_EQ(Execute(kStatusRequestController), 1);
    // Stamp and section need 10 + 56 = 66 bytes, and a limit equal to that total is not enough.
    // The flag stays set, so a later call with more room can still send the section.
    EXPECT_FALSE(protocol.ProcessComponentStatusRequest(pack, 66));
    EXPECT_EQ(protocol.HostState().status.typeFlags[CCoreProtocol::kStatusController], 1);

    // Relays: active relay 7 by code 0x0304 in event mode, the others inactive.
    protocol.ClearHostState();
    // The code and mode are filled in for inactive relays too, but their sections show 0 there:
    // only an active relay reports what activated it.
    protocol.ComponentHooks().relayStatus = [](unsigned relay, HostRelayStatus* s) {
        s->defined = relay < 8;
        s->active = relay == 7;
        s->activationCode = 0x0304;
        s->activationMode = 2;
        return true;
    };
    ASSERT_EQ(Execute({30, 9, 0x08, 1, 0, 0, 0, 0, 0, 0}), 1);   // defined only
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // The hook defines relays 0 to 7 only, so the defined-only request yields eight sections of
    // six bytes. Relay 7 is the last, at 10 + 7 * 6 = 52.
    ASSERT_EQ(pack[0], 10 + 8 * 6);
    EXPECT_EQ(Bytes(pack + 10, pack + 16), (Bytes{17, 5, 0, 0xC0, 0, 0}));
    EXPECT_EQ(Bytes(pack + 52, pack + 58), (Bytes{17, 5, 7, 0xA0, 0x04, 0x03}));

    // Outputs have no section; sector counters follow in the same answer.
    bool cancelled = false;
    // A different count per sector shows which one a section belongs to: sector 7 gives 7000 =
    // 0x1B58, sent low byte first as 58 1B 00 00.
    protocol.ComponentHooks().sectorCount = [](unsigned sector) { return sector * 1000u; };
    protocol.ComponentHooks().cancelSectorCountReport = [&cancelled] { cancelled = true; };
    // Mask 0x30 asks for outputs and sectors together. Outputs are passed over within the same
    // call, so one answer completes the request.
    ASSERT_EQ(Execute({30, 9, 0x30, 0, 0, 0, 0, 0, 0, 0}), 1);
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    EXPECT_TRUE(cancelled);
    ASSERT_EQ(pack[0], 10 + 9 * 7);
    EXPECT_EQ(Bytes(pack + 59, pack + 66), (Bytes{19, 6, 7, 0x58, 0x1B, 0, 0}));
    EXPECT_EQ(protocol.HostState().status.answered, 1);

    // Controller information, and Wi-Fi that is cleared without a section.
    ASSERT_EQ(Execute({30, 9, 0x40, 0, 0, 0, 0, 0, 0, 2}), 1);
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    ASSERT_EQ(pack[0], 10 + 196);
    EXPECT_EQ(Bytes(pack + 10, pack + 12), (Bytes{12, 195}));
    EXPECT_EQ(protocol.HostState().status.answered, 0);
    // False means only that nothing was written. This call clears the Wi-Fi flag and so finishes
    // the request, and a caller has to look at answered to know that.
    EXPECT_FALSE(protocol.ProcessComponentStatusRequest(pack, 255));
    EXPECT_EQ(protocol.HostState().status.answered, 1);
}

TEST_F(HostReports, ComponentStatusAnswersAPoll)
{
    RecordingLink link(&protocol);
    // A new link answers its first poll with a statistics report, which would take the place of
    // the status answer expected below.
    link.TakeStatisticsReport();
    protocol.ComponentHooks().sectorCount = [](unsigned) { return 0u; };
    // The request itself is only acknowledged; the data waits for the next poll.
    EXPECT_EQ(link.FeedAll(Frame(0x81, {30, 9, 0x20, 0, 0, 0, 0, 0, 0, 0})), Bytes{SerialLink::kAck});
    const Bytes answer = link.FeedAll(kPollFrame());
    // The frame has a header, a length byte, 72 data bytes and a check byte. The data is the
    // 9-byte stamp and nine sector sections of 7, without the pack's count byte. The length byte
    // includes the check byte, hence 73, and the first section begins at 2 + 9 = 11.
    ASSERT_EQ(answer.size(), 2u + 72u + 1u);
    EXPECT_EQ(answer[1], 73);
    EXPECT_EQ(answer[2], 13);
    EXPECT_EQ(Bytes(answer.begin() + 11, answer.begin() + 18), (Bytes{19, 6, 0, 0, 0, 0, 0}));
    link.FeedAll({SerialLink::kAck});
    // Done: the request is gone and the next poll has nothing to say.
    EXPECT_EQ(protocol.HostState().status.pending, 0);
    EXPECT_EQ(link.FeedAll(kPollFrame()), Bytes{SerialLink::kAck});
}

TEST_F(HostReports, CardListComesInMessagesOf31)
{
    CreateCards();
    // 70 cards in area 2 among cards of other areas.
    uint64_t number = 1000;
    // Every third pass adds a card of area 5, for i = 0, 3 and so on to 69, which makes 24. They
    // lie between the wanted cards in number order, so the list has to skip them.
    for (unsigned i = 0; i < 70; ++i) {
        AddCard(number++, 2);
        if (i % 3 == 0)
            AddCard(number++, 5);
    }
    // The last byte is the area plus one, because 0 stands for every area: 3 asks for area 2.
    ASSERT_EQ(Execute({40, 3, 9, 3}), 1);
    HostProtocolState& state = protocol.HostState();
    EXPECT_EQ(state.cardListRequested, 1);
    // The stored count covers the whole database, 94 cards, and not just the 70 that will be
    // listed.
    EXPECT_EQ(state.cardCountAtRequest, 70u + 24u);
    uint8_t m[256];
    const unsigned expected[] = {31, 31, 8};
    uint64_t previous = 0;
    for (unsigned k = 0; k < 3; ++k) {
        memset(m, 0xEE, sizeof(m));
        // The message always has its full size of 2 + 31 * 8 = 250 bytes. Slots without a card are
        // filled with ones, so the last message carries 8 numbers and 23 empty slots.
        ASSERT_EQ(protocol.BuildCardListMessage(m), 250u);
        EXPECT_EQ(m[0], 20);
        EXPECT_EQ(m[1], 249);
        EXPECT_EQ(m[250], 0xEE);
        unsigned filled = 0;
        for (unsigned slot = 0; slot < 31; ++slot) {
            uint64_t n;
            memcpy(&n, m + 2 + 8 * slot, 8);
            if (n == ~0ull)
                continue;
            ++filled;
            // Numbers rise through all three messages, so no card is listed twice when the next
            // message resumes at the cursor.
            EXPECT_GT(n, previous);
            CardHandle* handle = nullptr;
            ASSERT_EQ(cards->FindCard(n, handle), 1);
            EXPECT_EQ(handle->flags & kHandleSectorMask, 2);
            previous = n;
        }
        EXPECT_EQ(filled, expected[k]);
        EXPECT_EQ(state.cardListProduced, 1);
        EXPECT_EQ(state.cardListComplete, k == 2 ? 1 : 0) << k;
        // The builder marks a message as produced, and the test takes the mark back before it asks
        // for the next one.
        state.cardListProduced = 0;
    }
    // A cancel clears the list and keeps the raw-capture flag.
    state.rawCaptureMode = 1;
    ASSERT_EQ(Execute({40, 3, 10, 0}), 1);
    EXPECT_EQ(state.cardListRequested, 0);
    EXPECT_EQ(state.cardListCursor, 0u);
    EXPECT_EQ(state.rawCaptureMode, 1);
}

TEST_F(HostReports, CardAreaRequests)
{
    // No card database: the list is not started, the request is accepted.
    EXPECT_EQ(Execute({40, 3, 9, 0}), 1);
    // The command's result alone does not tell whether a list was started; cardListRequested does.
    // The same holds for an empty database further down.
    EXPECT_EQ(protocol.HostState().cardListRequested, 0);
    uint8_t m[256];
    EXPECT_EQ(protocol.BuildCardListMessage(m), 0u);

    CreateCards();
    EXPECT_EQ(Execute({40, 3, 9, 0}), 1);   // an empty database: nothing to list
    EXPECT_EQ(protocol.HostState().cardListRequested, 0);
    AddCard(11, 1);
    AddCard(12, 2);
    AddCard(13, 2);
    struct Case {
        Bytes message;
        int result;
    };
    const Case refused[] = {
        {{40, 3, 11, 0}, 0},   // sub-code above 10
        {{40, 3, 4, 10}, 0},   // area 9 does not exist
        {{40, 3, 9, 200}, 0},
    };
    for (const Case& c : refused)
        EXPECT_EQ(Execute(c.message), c.result) << int(c.message[2]) << " " << int(c.message[3]);
    // Area 2 (argument 3) into area 6.
    ASSERT_EQ(Execute({40, 3, 6, 3}), 1);
    // For a move, the sub-code is the target area itself while the argument is again the source
    // area plus one. Card 11 of area 1 has to stay where it is.
    CardHandle* h = nullptr;
    ASSERT_EQ(cards->FindCard(12, h), 1);
    EXPECT_EQ(h->flags & kHandleSectorMask, 6);
    ASSERT_EQ(cards->FindCard(11, h), 1);
    EXPECT_EQ(h->flags & kHandleSectorMask, 1);
    // Every area into area 0.
    ASSERT_EQ(Execute({40, 3, 0, 0}), 1);
    ASSERT_EQ(cards->FindCard(11, h), 1);
    EXPECT_EQ(h->flags & kHandleSectorMask, 0);
    // A list of every card.
    ASSERT_EQ(Execute({40, 3, 9, 0}), 1);
    ASSERT_EQ(protocol.BuildCardListMessage(m), 250u);
    uint64_t first;
    memcpy(&first, m + 2, 8);
    EXPECT_EQ(first, 11u);
    // Three cards fill slots 0 to 2, so slot 3, at offset 2 + 3 * 8, is the first empty one.
    EXPECT_EQ(m[2 + 3 * 8], 0xFF);
    EXPECT_EQ(protocol.HostState().cardListComplete, 1);
}

TEST_F(HostReports, DoorLockSectionsOfUnlockedDoors)
{
    CreateDoors();
    DoorDefinition defined;
    memset(&defined, 0, sizeof(defined));
    defined.defined = 1;
    defined.validityMarker = kDoorValidityMarker;
    for (unsigned n : {1, 4, 6})
        ASSERT_TRUE(doors[n]->SetDefinition(defined, false));
    // Three doors are unlocked in three ways, by an operator, a schedule and an event, so that
    // each section shows a different state and source.
    doors[1]->PermanentAction(true, ACTIVATION_MODE_MANUAL, 0, UNLOCK_SOURCE_OPERATOR);
    doors[4]->SetScheduleUnlock(true, 0, 7);
    doors[6]->SetEventUnlock(true, 0, UNLOCK_SOURCE_ACTION, 0, 0);
    ASSERT_TRUE(doors[1]->IsUnlocked());
    ASSERT_TRUE(doors[4]->IsUnlocked());
    ASSERT_TRUE(doors[6]->IsUnlocked());
    // The request is written straight into the state because mask bit 0x04 of a real command would
    // also ask for door status and door disabled.
    protocol.HostState().status.pending = 1;
    protocol.HostState().status.abnormalOnly = 1;
    protocol.HostState().status.typeFlags[CCoreProtocol::kStatusDoorLock] = 1;
    uint8_t pack[255];
    ASSERT_TRUE(protocol.ProcessComponentStatusRequest(pack, 255));
    // Abnormal only leaves out the 13 locked doors. Three sections of 38 bytes remain, in door
    // order.
    ASSERT_EQ(pack[0], 10 + 3 * 38);
    // Byte 3 changes with the way the door was unlocked, and the two bytes behind it name the
    // source, low byte first: schedule 7 of door 4 appears as 7, 0.
    const Bytes heads[3] = {{15, 37, 1, 0x20, 0x01, 0x01}, {15, 37, 4, 0x60, 7, 0}, {15, 37, 6, 0xA8, 0x0F, 0x01}};
    for (unsigned i = 0; i < 3; ++i) {
        const uint8_t* s = pack + 10 + 38 * i;
        EXPECT_EQ(Bytes(s, s + 6), heads[i]) << i;
        EXPECT_EQ(Bytes(s + 6, s + 38), Bytes(32, 0)) << i;   // no elevator floors
    }
}
