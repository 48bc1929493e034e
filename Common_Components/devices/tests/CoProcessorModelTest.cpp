/*
 * Tests the text commands of the board control socket that feed the simulated co-processor. Valid
 * commands are followed through the model and the link to the event the controller receives; bad
 * ones must be answered with an error text. Commands count readers and inputs from 1, events from
 * 0. The link's reader format must suit the kind of channel before a card or key is sent, as it
 * sets the length of the answer.
 */
#include "devices/tests/CoProcessorFixture.h"
#include "platform/sim/BoardControlSocket.h"

TEST_F(CoProcessorTest, ControlSocketCommandsDeliverReadsKeysAndInputs)
{
    StartLink();
    link->SetReaderFormatSource([](unsigned) {
        McuReaderFormat f;
        f.kind = McuReaderFormat::Wiegand;
        f.largest = 26;
        return f;
    });
    EXPECT_EQ(BoardControlSocket::Execute("wiegand 4 26 0x2F623AE"), "ok");
    ControllerEvent e;
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.sub, 3);
    EXPECT_EQ(e.payload[0], 23);
    EXPECT_EQ(e.payload[1], 0xAE);

    // A key on a Wiegand channel: the key and its complement in one byte.
    EXPECT_EQ(BoardControlSocket::Execute("key 1 *"), "ok");
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.payload[0], 5);
    // The star is key 10: 0xA in the low half and its complement 5 in the high half. The count
    // before it is again the bits less 3, 8 - 3 = 5.
    EXPECT_EQ(e.payload[1], 0x5A);

    // On a clock-and-data channel one key, and the digits with their sentinels.
    ASSERT_TRUE(link->ConfigureReaderChannel(2, 0, 1, 1, 43));
    link->SetReaderFormatSource([](unsigned) {
        McuReaderFormat f;
        f.kind = McuReaderFormat::ClockData;
        f.largest = 40;
        return f;
    });
    EXPECT_EQ(BoardControlSocket::Execute("key 2 #"), "ok");
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.sub, 1);
    EXPECT_EQ(e.payload[0], 4);
    EXPECT_EQ(e.payload[2], 11);
    EXPECT_EQ(BoardControlSocket::Execute("digits 2 1234"), "ok");
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e));
    // Seven characters packed two to a byte, low half first: start F, 1, 2, 3, 4, end F and the
    // check character. That one is the exclusive-or of the others; the two F cancel out, which
    // leaves 4.
    const uint8_t digits[5] = {7, 0x1F, 0x32, 0xF4, 15 ^ 1 ^ 2 ^ 3 ^ 4 ^ 15};
    EXPECT_EQ(memcmp(e.payload, digits, sizeof(digits)), 0);

    EXPECT_EQ(BoardControlSocket::Execute("input 16 1"), "ok");
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_MCU_DATA, e));
    EXPECT_EQ(e.sub, 1);
    // Input 16 is number 15 counted from 0, which makes it bit 15 - 8 = 7 of group 1.
    EXPECT_EQ(e.value, 1u << 7);
    std::string status = BoardControlSocket::StatusJson();
    EXPECT_NE(status.find("\"inputs\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]"), std::string::npos) << status;
}

TEST_F(CoProcessorTest, ControlSocketRefusesBadCommands)
{
    // The limits are tried from both sides: 1F needs 5 bits where the frame has 4, and the 64 hex
    // digits need 253 where it has 248. Readers 5 and 16 and input 256 exist on the board but
    // belong elsewhere, while 0, 17 and 257 are out of range.
    const char* bad[] = {
        "wiegand 5 26 1",        // not a co-processor reader
        "wiegand 16 26 1",
        "wiegand 0 26 1",        // out of range
        "wiegand 17 26 1",
        "wiegand x 26 1",
        "wiegand 1 26",          // argument missing
        "wiegand 1 26 12G",      // not hex
        "wiegand 1 4 1F",        // more bits than the frame
        "wiegand 1 2 1",         // bit count out of range
        "wiegand 1 249 1",
        "wiegand 1 248 1234567890123456789012345678901234567890123456789012345678901234",
        "digits 5 123",
        "digits 1 12a4",
        "digits 1 123456789012345678901234567890123456789012345678901234567890",
        "key 1 x",
        "key 1 12",
        "key 9 1",
        "input 17 1",            // not on the co-processor
        "input 0 1",
        "input 257 1",
        "input 3 2",
        "input 3",
    };
    for (const char* line : bad) {
        std::string answer = BoardControlSocket::Execute(line);
        EXPECT_EQ(answer.compare(0, 6, "error "), 0) << line << " -> " << answer;
    }
    // 248 bits is the largest frame, and a value shorter than the frame is accepted.
    EXPECT_EQ(BoardControlSocket::Execute("wiegand 1 248 FFFF"), "ok");
    EXPECT_EQ(BoardControlSocket::Execute("input 256 1"), "error input 256 is not on the co-processor");
    EXPECT_EQ(BoardControlSocket::Execute("wiegand 5 26 1"), "error reader 5 is not on the co-processor");
}
