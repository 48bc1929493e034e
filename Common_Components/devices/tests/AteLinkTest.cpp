/*
 * Plays the tester on the serial test link and checks both the replies of CAte and what its
 * commands did to the simulated relays, ports and flash. A test starts CAte, sends frames through
 * the pseudo-terminal and compares the answers: 0x0004 acknowledges, 0x0003 refuses, 0x0005
 * reports a damaged frame, and data comes back under a reply command of its own. Before 0x6000
 * engages the link, other requests go unanswered. Time-outs pass when a test gives ticks, and a
 * reboot is merely counted, so supervision can be tested without waiting.
 */
#include "devices/tests/AteFixture.h"

#include "platform/sim/SimSerialLines.h"

TEST_F(AteTest, StartEngagesTheLinkAndFramesBeforeItAreDropped)
{
    StartAte(false);
    // The start state: locks and relays off, LED device 0 ends steadily on.
    EXPECT_FALSE(icm->RelayOn(1));
    // At least 16 input configuration frames must have reached the co-processor model by the time
    // CAte reports that it has started.
    EXPECT_TRUE(mcu->FramesReceived(MCU_INPUT_CONFIGURATION) >= 16u);

    // A faultless request, so the silence comes from the link not being engaged and not from a
    // damaged frame.
    tester.Send(AteRequest(0x6036, {}));
    EXPECT_TRUE(Silent());
    EXPECT_FALSE(ate->IsEngaged());

    tester.Send(AteRequest(0x6000, {0}));
    AteReply ack = Read();
    // Acknowledge byte for byte: L = 5, command 4, header check 9, checksum 2 x 9.
    EXPECT_EQ(ack.raw, (Bytes{0x7E, 0x00, 0x05, 0x00, 0x04, 0x09, 0x00, 0x12, 0x7F}));
    EXPECT_TRUE(ate->IsEngaged());
    EXPECT_EQ(ate->SupervisionCountdown(), uint16_t(CAte::kEngagedTicks));
}

TEST_F(AteTest, DamagedFramesAreRefusedAndTheNextFrameIsServed)
{
    StartAte();
    Bytes good = AteRequest(0x6036, {});
    struct Case {
        const char* name;
        Bytes frame;
        bool badFrameReply;
    };
    Bytes badHeader = good;
    // Index 5 is the header check; the length and command bytes before it stay right.
    badHeader[5] ^= 1;
    Bytes badSum = good;
    // Flips a bit in the low checksum byte, which stands just before the end byte.
    badSum[good.size() - 2] ^= 1;
    Bytes badEnd = good;
    // The wrong end byte is itself a start byte, so the receiver may take it for the beginning of
    // another frame.
    badEnd.back() = 0x7E;
    Bytes tooShort = AteRequest(0x6036, {});
    // The smallest valid length is 5, for a frame without payload. The header check is not
    // adjusted to the changed length, here or in the frame below.
    tooShort[2] = 4;
    Bytes tooLong = AteRequest(0x6036, {});
    tooLong[1] = 0x08;
    tooLong[2] = 0x01;
    // The flag marks faults that show after a valid header; these must be answered with 0x0005.
    // For the others no reply is demanded, and none is ruled out either.
    const Case cases[] = {
        {"L = 4", tooShort, false},
        {"L = 2049", tooLong, false},
        {"header check", badHeader, false},
        {"checksum", badSum, true},
        {"end byte", badEnd, true},
        {"noise", Bytes{0x01, 0x02, 0x7F, 0x00}, false},
    };
    for (const Case& c : cases) {
        tester.Send(c.frame);
        if (c.badFrameReply) {
            EXPECT_EQ(Read().command, 0x0005) << c.name;
        }
        // The hunt ends with the inter-byte time-out.
        Ticks(uint16_t(CAte::kFrameByteTicks));
        // Throws away whatever the damaged frame still caused, so that Ask does not take it for
        // the answer to the good request.
        tester.Receive(64, 50);
        AteReply r = Ask(0x6036, {});
        EXPECT_EQ(r.command, 0x6037) << c.name;
    }
}

TEST_F(AteTest, UnknownCommandsAndShortRequestsAnswerError)
{
    StartAte();
    // The payload layouts matter here: 0x602C takes a kind, a two-byte mask and two bytes of
    // values; 0x6032 and 0x6034 take a selector, a three-byte offset and a two-byte length; 0x6030
    // takes a channel and a two-byte sample count.
    const std::pair<uint16_t, Bytes> cases[] = {
        {0x1234, {}},            // no handler
        {0x602C, {4}},           // control without mask and values
        {0x6032, {0x89, 0, 0}},  // read without length
        {0x6034, {0x89, 0, 0, 0, 0, 8, 1, 2}},   // eight bytes announced, two sent
        {0x6030, {0, 0, 0}},     // no samples
        {0x6030, {18, 0, 1}},    // no such channel
        {0x602A, {6}},           // no such speed
        {0x604B, {0, 0, 0, 5}},  // loop selector 5
        {0x6144, {1, 0}},
    };
    // The cases share one link, so each answer also shows that the refusal before it left the link
    // working.
    for (const auto& c : cases)
        EXPECT_EQ(Ask(c.first, c.second).command, 0x0003) << std::hex << c.first;
}

TEST_F(AteTest, ControlSwitchesRelaysLocksAndCoProcessorOutputs)
{
    StartAte();
    // Kind 4 switches relays, bit 0 being relay 1. Mask 0x0005 selects relays 1 and 3, and values
    // 0x0001 turn 1 on and 3 off; relay 2 is not selected.
    EXPECT_EQ(Ask(0x602C, {4, 0x00, 0x05, 0x00, 0x01}).command, 0x0004);
    EXPECT_TRUE(icm->RelayOn(1));
    EXPECT_FALSE(icm->RelayOn(3));
    EXPECT_FALSE(icm->RelayOn(2));
    // Kind 5 drives the locks in the same way: bit 1 in mask and values is lock 2.
    EXPECT_EQ(Ask(0x602C, {5, 0x00, 0x02, 0x00, 0x02}).command, 0x0004);
    EXPECT_TRUE(icm->LockDriven(2));

    // Kind 2, mask bit 0: output 8 + 2 + 1 = 11, selected at bit 10 and on at bit 26.
    EXPECT_EQ(Ask(0x602C, {2, 0x00, 0x01, 0x00, 0x01}).command, 0x0004);
    Bytes last = mcu->LastOutputCommand(MCU_OUTPUTS_OFF);
    ASSERT_GE(last.size(), 4u);
    // The four bytes come low byte first. The cast keeps the top byte from being shifted into the
    // sign bit of an int.
    uint32_t mask = last[0] | (last[1] << 8) | (last[2] << 16) | (uint32_t(last[3]) << 24);
    EXPECT_EQ(mask, (1u << 10) | (1u << 26));

    // Kinds 7..14 need mask bit 0.
    EXPECT_EQ(Ask(0x602C, {11, 0x00, 0x02, 0x00, 0x01}).command, 0x0003);
    // Kind 7 raises DTR on the tester's own port, which the serial line model shows.
    EXPECT_EQ(Ask(0x602C, {7, 0x00, 0x01, 0x00, 0x01}).command, 0x0004);
    EXPECT_TRUE(SimSerialLines::Instance().State("/dev/ttyS4").dtr);
    // Kind 10 is refused even with mask bit 0 set.
    EXPECT_EQ(Ask(0x602C, {10, 0x00, 0x01, 0x00, 0x01}).command, 0x0003);
}

TEST_F(AteTest, StatusExchangeAndAnalogValues)
{
    // The inputs are set before the start, so CAte finds them in place when it comes up. The
    // jumpers add up to 0x1D.
    icm->SetTamper(true);
    icm->SetJumpers(0x08 | 0x10 | 0x05);
    StartAte();
    AteReply status = Ask(0x6036, {});
    ASSERT_EQ(status.command, 0x6037);
    ASSERT_EQ(status.payload.size(), 3u);
    // Mains, DC, auxiliary and reader power in order, lock power in order, tamper.
    EXPECT_EQ(status.payload[0] & 0xFA, 0xFA);
    // j = 0x1D ^ 0x30 = 0x2D: bit 3 from j bit 4 (0), bit 2 from j bit 5 (1); state 407 is not 3.
    EXPECT_EQ(status.payload[1] & 0x0E, 0x06);
    // Equal to the low four bits of the jumper setting 0x1D; the exclusive-or with 0x30 does not
    // touch them.
    EXPECT_EQ(status.payload[2], 0x0D);

    EXPECT_EQ(Ask(0x602E, {2}).payload, (Bytes{2, 0, 0}));
    EXPECT_EQ(Ask(0x602E, {1}).payload, (Bytes{1, 0, 0}));
    EXPECT_EQ(Ask(0x602E, {3}).command, 0x0003);

    // A value with two different bytes shows that the reply carries the high byte first.
    pmm->SetBatteryVoltage(0x1234);
    AteReply battery = Ask(0x6030, {17, 0, 3});
    EXPECT_EQ(battery.command, 0x6031);
    EXPECT_EQ(battery.payload, (Bytes{17, 0, 0x12, 0x34, 0, 0}));
    AteReply c32 = Ask(0x6030, {32, 0, 1});
    // Channel 32 answers under 0x6035 where channel 17 uses 0x6031; of its payload just the size
    // is checked.
    EXPECT_EQ(c32.command, 0x6035);
    EXPECT_EQ(c32.payload.size(), 6u);
}

TEST_F(AteTest, BoardDataWindowReadAndWriteThroughTheFlash)
{
    StartAte();
    // The window ends at 0x400: offset 0x3FC plus 5 bytes reaches 0x401 and is refused, plus 4
    // just fits.
    AteReply tooFar = Ask(0x6032, {0x89, 0x00, 0x03, 0xFC, 0x00, 0x05});
    EXPECT_EQ(tooFar.command, 0x0003);
    AteReply sum = Ask(0x6032, {0x89, 0x00, 0x03, 0xFC, 0x00, 0x04});
    ASSERT_EQ(sum.command, 0x6033);
    PCB_DATA before = FlashPcb();
    Bytes expected{0x89, 0x00, 0x03, 0xFC, 0x00, 0x04};
    // The last four bytes of the window are the checksum, lowest byte first. The reply repeats the
    // six request bytes ahead of the data.
    for (int i = 0; i < 4; ++i)
        expected.push_back(static_cast<uint8_t>(before.EEpromCksm >> (8 * i)));
    EXPECT_EQ(sum.payload, expected);

    // Writing a window clears the lock bit and keeps the checksum right.
    EXPECT_EQ(Ask(0x6034, {0x89, 0x00, 0x00, 0x40, 0x00, 0x04, 'T', 'E', 'S', 'T'}).command, 0x0004);
    PCB_DATA after = FlashPcb();
    // Offset 0x40 of the window is FinalMadeDate, and the flash already holds the new text when
    // the acknowledgement has been read.
    EXPECT_EQ(memcmp(after.FinalMadeDate, "TEST", 4), 0);
    EXPECT_EQ(after.Options2 & kPcbOptions2Locked, 0u);
    EXPECT_EQ(after.EEpromCksm, PcbDataChecksum(after));

    // Finished and locked: further writes are refused by the flash.
    EXPECT_EQ(Ask(0x6160, {0, 0, 0, 0x0C}).command, 0x0004);
    // The last command changed Options2, so the checksum must have been renewed together with it.
    after = FlashPcb();
    EXPECT_EQ(after.Options2 & 3u, 3u);
    EXPECT_EQ(after.EEpromCksm, PcbDataChecksum(after));
    // The lock bit must show in the board data window too, not just in the flash.
    EXPECT_NE(Window().pcb.Options2 & kPcbOptions2Locked, 0u);
    EXPECT_EQ(Ask(0x6034, {0x89, 0x00, 0x00, 0x40, 0x00, 0x01, 'X'}).command, 0x0003);
    EXPECT_EQ(memcmp(FlashPcb().FinalMadeDate, "TEST", 4), 0);
}

TEST_F(AteTest, ClockAndCardReads)
{
    StartAte();
    // The clock takes exactly four bytes of decimal digits, two to a byte. Five bytes are refused,
    // and so is 0x3A, whose low half is not a decimal digit.
    EXPECT_EQ(Ask(0x6034, {0x88, 0, 0, 0, 0, 4, 0x30, 0x15, 0x12, 0x07}).command, 0x0004);
    EXPECT_EQ(Ask(0x6034, {0x88, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}).command, 0x0003);
    EXPECT_EQ(Ask(0x6034, {0x88, 0, 0, 0, 0, 4, 0x3A, 0, 0, 1}).command, 0x0003);
    AteReply clock = Ask(0x6032, {0x88, 0, 0, 0, 0, 8});
    ASSERT_EQ(clock.command, 0x6033);
    // Six repeated request bytes and eight bytes of clock data.
    EXPECT_EQ(clock.payload.size(), 14u);
    EXPECT_EQ(Ask(0x6032, {0x88, 0, 0, 1, 0, 4}).command, 0x0003);

    ControllerEvent card = {};
    card.type = CONTROLLER_EVENT_CARD_READ;
    card.sub = 2;
    card.value = 0xAB0102030405ull;
    // The card event is handed to CAte directly, without a reader. Selector 18 then returns the
    // card with sub 2, high byte first.
    ate->ProcessTestEvent(card);
    AteReply r = Ask(0x6032, {18, 0, 0, 0, 0, 6});
    EXPECT_EQ(r.payload, (Bytes{18, 0, 0, 0, 0, 6, 0xAB, 0x01, 0x02, 0x03, 0x04, 0x05}));
    // Reading the card uses it up: the stored value is 0 afterwards.
    EXPECT_EQ(ate->LastCard(2), 0u);
}

TEST_F(AteTest, SerialLoopBetweenThePorts)
{
    StartAte();
    const Bytes request = AteRequest(0x604B, {0, 0, 0, 0});
    // What CAte sends out is the request with the command raised from 0x604B to 0x604C. The header
    // check rises from 0xB4 to 0xB5, and the checksum from 0x0168 to 0x016A because it counts both
    // changed bytes. No addition carries into a higher byte.
    Bytes looped = request;
    looped[4] += 1;   // command + 1
    looped[5] += 1;   // header check + 1
    looped[looped.size() - 2] += 2;   // checksum + 2
    tester.Send(request);
    Bytes sent = line1.Receive(request.size());
    EXPECT_EQ(sent, looped);
    // The test stands in for the loop cable: what left the port is fed back, and CAte must pass it
    // on to the tester unchanged.
    line1.Send(sent);
    AteReply reply = Read();
    EXPECT_EQ(reply.raw, looped);

    // Selector 2: out on "com1:", back on "com2:".
    tester.Send(AteRequest(0x604B, {0, 0, 1, 0}));
    sent = line1.Receive(request.size());
    line2.Send(sent);
    EXPECT_EQ(Read().raw, sent);

    // Selectors 4..7 fail without sending.
    tester.Send(AteRequest(0x604B, {0, 0, 2, 1}));
    EXPECT_EQ(Read().command, 0x0003);
    // The refusal has been read by now, so a short wait is enough to show that nothing went out on
    // either port.
    EXPECT_TRUE(line1.Receive(1, 50).empty());
    EXPECT_TRUE(line2.Receive(1, 50).empty());
}

TEST_F(AteTest, SilenceAndRebootCommandRebootTheBoard)
{
    StartAte(false);
    // Lets the whole start window pass without a 0x6000.
    Ticks(uint16_t(CAte::kStartWindowTicks));
    EXPECT_TRUE(ate->SupervisionExpired());
    // The reboot may be called from another thread, so wait up to about two seconds for it.
    for (int i = 0; i < 2000 && reboots_ == 0; ++i)
        Sleep(1);
    EXPECT_EQ(reboots_, 1u);
    // A start after the window expired does not engage the link.
    tester.Send(AteRequest(0x6000, {0}));
    EXPECT_TRUE(Silent());
    EXPECT_FALSE(ate->IsEngaged());
}

TEST_F(AteTest, RebootIsAcknowledgedFirst)
{
    StartAte();
    // The acknowledgement must arrive complete before the test starts to look for the reboot.
    EXPECT_EQ(Ask(0x6001, {}).command, 0x0004);
    for (int i = 0; i < 2000 && reboots_ == 0; ++i)
        Sleep(1);
    EXPECT_EQ(reboots_, 1u);
    // No tick was given since the command, so the countdown still stands at its starting value.
    EXPECT_EQ(ate->SupervisionCountdown(), uint16_t(CAte::kRebootTicks));
}

TEST_F(AteTest, LedModeAndPortSpeed)
{
    StartAte(false);
    // Payload 0xDB in place of 0 engages the link in LED mode, so the test cannot let StartAte
    // engage it.
    EXPECT_EQ(Ask(0x6000, {0xDB}).command, 0x0004);
    EXPECT_TRUE(ate->IsLedMode());
    // A countdown of 0 means that supervision is off in this mode; the next command must not start
    // it again.
    EXPECT_EQ(ate->SupervisionCountdown(), 0u);
    EXPECT_EQ(Ask(0x6144, {0, 0x02}).command, 0x0004);
    EXPECT_EQ(ate->SupervisionCountdown(), 0u);
    std::shared_ptr<SimLedPatternDevice> led1 = LedPatternModel(1);
    ASSERT_TRUE(led1 != nullptr);
    // The pattern can appear after the acknowledgement, so wait up to about 400 ms for a first
    // step that is not dark.
    for (int i = 0; i < 200 && (led1->Pattern().empty() || led1->Pattern()[0].value == 0); ++i)
        Sleep(2);
    ASSERT_FALSE(led1->Pattern().empty());

    EXPECT_EQ(Ask(0x602A, {2}).command, 0x0004);
    // The new speed is looked for after two ticks and not right after the acknowledgement. Code 2
    // is 19200 baud, and "com1:" must follow the tester's port.
    Ticks(2);
    EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS4").baudRate, 19200u);
    EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS2").baudRate, 19200u);
}
