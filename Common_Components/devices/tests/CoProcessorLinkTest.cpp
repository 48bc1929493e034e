/*
 * Tests the link to the co-processor against its simulated model: start-up and configuration,
 * retries, outputs, card reads, input states, resets and firmware programming. A test sets up the
 * board block or image files, starts the link, then acts on either side: it calls the link and
 * looks at the frames the model received, or changes the model and waits for the events the link
 * posts to the controller. Board block and image files are read when the link starts, so they must
 * be in place before StartLink. ReadStatusPastUnanswered drives the program's clock by hand so
 * that timeouts do not depend on the machine's speed.
 */
#include <chrono>
#include <future>
#include "devices/tests/CoProcessorFixture.h"
#include "platform/BoardData.h"
#include "platform/BoardDevice.h"

namespace {

std::vector<uint8_t> BoardBlock(uint32_t options1, uint32_t options2, uint32_t trim)
{
    // The rest of the block stays zero; the option words sit at offsets 52 and 56 and the trim
    // value at 228, all in host byte order.
    std::vector<uint8_t> pcb(1024, 0);
    memcpy(&pcb[52], &options1, 4);
    memcpy(&pcb[56], &options2, 4);
    memcpy(&pcb[228], &trim, 4);
    return pcb;
}

// A firmware image for addresses from 0xC000 up to end, with a version.
std::vector<uint8_t> Image(uint16_t end, uint8_t versionByte)
{
    std::vector<uint8_t> image(kMcuImageSize, 0xFF);
    // The loop relies on end lying between the image base and the end of the image; it checks
    // neither. For 0xD000 it fills 4096 bytes and leaves the rest at 0xFF like erased flash.
    for (unsigned i = 0; i < end - kMcuImageBase; ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    const uint8_t version[kMcuVersionSize] = {versionByte, 0x22, 0, 2, 26, 3, 4, 5, 6, 7,
                                              static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)};
    // Goes over the pattern, so it must come after the loop. The last two of its 12 bytes give the
    // end address high byte first, D0 00 for 0xD000; the high half of versionByte is the major
    // version, 3 for 0x31.
    memcpy(&image[18], version, sizeof(version));
    return image;
}

McuReaderFormat Wiegand(unsigned bits)
{
    McuReaderFormat f;
    f.kind = McuReaderFormat::Wiegand;
    f.largest = bits;
    return f;
}

}  // namespace

TEST_F(CoProcessorTest, StartSendsTheDefaultConfigurationAndReadsTheVersion)
{
    std::vector<uint8_t> pcb = BoardBlock(kPcbOptions1Mcu, 0, 77);
    StartLink(pcb.data());
    EXPECT_TRUE(link->IsEnabled());
    EXPECT_TRUE(link->IsExpansionEnabled());
    EXPECT_FALSE(link->GetCommunicationFailure());
    EXPECT_EQ(link->GetFirmwareUpdateResult(), MCU_FIRMWARE_NO_IMAGE);
    // The trim value 77 from the board block arrives in byte 2. Bytes 4 to 7 hold one value for
    // each of the four reader channels.
    const std::vector<uint8_t> expected = {0xF0, 0, 77, 0x05, 0x3D, 0x3D, 0x3D, 0x3D, 0x02, 0x19,
                                           0x32, 0x96, 0x03, 0x00, 0x02, 0x52, 0x01, 0xCA, 0x00, 0xE1};
    EXPECT_EQ(model->Configuration(), expected);
    EXPECT_STREQ(link->VersionDate(), "20260115");
    EXPECT_STREQ(link->VersionTime(), "103000");
    EXPECT_STREQ(link->VersionBuild(), "0103");
    EXPECT_EQ(link->VersionMajor(), 2);
    EXPECT_EQ(link->VersionMinor(), 1);
}

TEST_F(CoProcessorTest, BoardOptionsDecideWhetherTheLinkComesUp)
{
    // No co-processor on the board, expansion port on: the link is up but
    // sends nothing.
    std::vector<uint8_t> pcb = BoardBlock(0, 0, 0);
    StartLink(pcb.data());
    EXPECT_FALSE(link->IsEnabled());
    uint8_t status[2];
    EXPECT_FALSE(link->ReadStatus(status));
    // The read has to fail inside the link, before a frame goes out.
    EXPECT_EQ(model->FramesReceived(MCU_READ_STATUS), 0u);
    link.reset();

    // Neither: not initialised. Without the device node: not initialised.
    pcb = BoardBlock(0, 4, 0);
    // Value 4 in the second option word switches the expansion port off, and the first word has no
    // co-processor, so nothing is left to bring up.
    EXPECT_FALSE(CMcuCoProcessor(pcb.data()).IsInitialized());
    UnregisterSimDevice("/dev/SPI0");
    // A link without a board block does come up in the other tests, so the missing device node is
    // the only cause here.
    EXPECT_FALSE(CMcuCoProcessor().IsInitialized());
}

namespace {

// A status read while the program's clock runs by hand: each time one of
// the first `unanswered` tries has reached the co-processor the clock moves
// past a try's time. No other try ends on time, however long the machine
// takes to deliver an acknowledgement.
bool ReadStatusPastUnanswered(CMcuCoProcessor& link, SimCoProcessor& model, unsigned unanswered, uint8_t* status)
{
    // Frames from start-up or earlier reads are already counted, so tries are measured from this
    // point.
    const unsigned before = model.FramesReceived(MCU_READ_STATUS);
    // ReadStatus blocks until the clock moves, so it needs a thread of its own. With a deferred
    // launch it would not start before get(), and the loop below would wait for ever.
    std::future<bool> read = std::async(std::launch::async, [&] { return link.ReadStatus(status); });
    for (unsigned n = 1; n <= unanswered; ++n) {
        // The clock may move only once try n has reached the model, so that each step ends exactly
        // one try. The check on the future ends the wait if the read gives up earlier than
        // expected.
        while (model.FramesReceived(MCU_READ_STATUS) - before < n &&
               read.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        PlatformClock::Advance(McuTryWait(MCU_READ_STATUS, 0));
    }
    // The clock now stands still, so a try that is answered cannot run out of time.
    return read.get();
}

}  // namespace

TEST_F(CoProcessorTest, TriesAndCommunicationFailure)
{
    StartLink();
    // Switched over after StartLink, so that start-up runs on the normal clock; TearDown resets
    // it.
    PlatformClock::StartManual();
    // Silent and never ready: one try only, then the failure flag.
    model->SetAnswering(false);
    model->SetReady(false);
    unsigned before = model->FramesReceived(MCU_READ_STATUS);
    uint8_t status[2];
    EXPECT_FALSE(ReadStatusPastUnanswered(*link, *model, 1, status));
    EXPECT_EQ(model->FramesReceived(MCU_READ_STATUS) - before, 1u);
    EXPECT_TRUE(link->GetCommunicationFailure());

    // Answering only the third try: success, flag left clear.
    link->SetCommunicationFailure(false);
    model->SetAnswering(true);
    model->SetReady(true);
    // The model counts ignored frames as received too: two ignored and one answered make the 3
    // expected below.
    model->SetIgnoredFrames(2);
    before = model->FramesReceived(MCU_READ_STATUS);
    EXPECT_TRUE(ReadStatusPastUnanswered(*link, *model, 2, status));
    EXPECT_EQ(model->FramesReceived(MCU_READ_STATUS) - before, 3u);
    EXPECT_FALSE(link->GetCommunicationFailure());
    EXPECT_EQ(status[0] & kMcuStatusNoApplication, 0);
}

TEST_F(CoProcessorTest, OutputFlagsAndReaderChannelConfiguration)
{
    StartLink();
    // All A flags start set; output 9's A flag sits at mask bit 1, its B flag at bit 17.
    ASSERT_TRUE(link->SetOutputFlags(9, false, true));
    uint32_t mask = model->OutputFlagMask();
    // The flags are not numbered straight through: output 9 uses bit 1 while output 0 uses bit 8,
    // and the B flag lies 16 bits above the A flag.
    EXPECT_EQ(mask & (1u << 1), 0u);
    EXPECT_NE(mask & (1u << 17), 0u);
    EXPECT_NE(mask & (1u << 8), 0u);   // output 0's A flag
    ASSERT_TRUE(link->SetOutputFlags(9, true, false));
    EXPECT_NE(model->OutputFlagMask() & (1u << 1), 0u);
    // Outputs count from 0, so 16 is the first number out of range.
    EXPECT_FALSE(link->SetOutputFlags(16, true, true));

    ASSERT_TRUE(link->SetReaderPower(false));
    ASSERT_TRUE(link->ConfigureReaderChannel(2, 1, 1, 1, 43));
    std::vector<uint8_t> config = model->Configuration();
    EXPECT_EQ(config[0], 0x02 | 0x20);
    EXPECT_EQ(config[1], 0x0C);
    // Channels count from 1 in this call: channel 2 takes the second of the bytes 4 to 7. Reader
    // events and the model count from 0, so the same channel is 1 there.
    EXPECT_EQ(config[5], 43);
    for (unsigned channel : {0u, 5u})
        EXPECT_FALSE(link->ConfigureReaderChannel(channel, 1, 0, 0, 24)) << channel;
}

TEST_F(CoProcessorTest, AnswerLengthOfReaderReads)
{
    // The lengths follow from whole divisions: Wiegand takes largest / 8 + 2 (31 gives 5, 32 gives
    // 6), clock-and-data largest / 2 + 3 (41 gives 23, 42 gives 24). The other two kinds have
    // lengths of their own, so NotReady gives 6 for 26 where Wiegand gives 5.
    struct Case {
        McuReaderFormat::Kind kind;
        unsigned largest;
        unsigned length;
    } cases[] = {
        {McuReaderFormat::Wiegand, 26, 5},   {McuReaderFormat::Wiegand, 31, 5},
        {McuReaderFormat::Wiegand, 32, 6},   {McuReaderFormat::Wiegand, 255, 33},
        {McuReaderFormat::ClockData, 40, 23}, {McuReaderFormat::ClockData, 41, 23}, {McuReaderFormat::ClockData, 42, 24},
        {McuReaderFormat::NotReady, 26, 6},  {McuReaderFormat::Other, 0, 7},
    };
    for (const Case& c : cases) {
        McuReaderFormat f;
        f.kind = c.kind;
        f.largest = c.largest;
        EXPECT_EQ(CMcuCoProcessor::ReaderAnswerLength(f), c.length) << int(c.kind) << " " << c.largest;
    }
}

TEST_F(CoProcessorTest, ReaderFramesBecomeReaderDataEvents)
{
    StartLink();
    link->SetReaderFormatSource([](unsigned) { return Wiegand(26); });
    ASSERT_EQ(model->PresentWiegand(0, 26, "2F623AE"), "");
    ControllerEvent e;
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.sub, 0);
    // The first byte is the bit count less 3, 26 - 3 = 23; the card number 0x2F623AE follows low
    // byte first.
    const uint8_t frame[5] = {23, 0xAE, 0x23, 0xF6, 0x02};
    EXPECT_EQ(memcmp(e.payload, frame, sizeof(frame)), 0);
    EXPECT_EQ(link->ReaderActivity(0), 25);

    // A longer frame than the reader expects is cut at the answer length.
    ASSERT_EQ(model->PresentWiegand(3, 40, "FFFFFFFFFF"), "");
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.sub, 3);
    // 40 bits need five data bytes, but the answer length for 26 bits is 5 and leaves room for
    // four behind the count. Comparing all 32 bytes also shows that the rest of the payload is
    // zero.
    const uint8_t cut[32] = {37, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(e.payload, cut, sizeof(cut)), 0);

    // Cards presented back to back on one channel all arrive, in order.
    for (const char* card : {"1", "2", "3"})
        ASSERT_EQ(model->PresentWiegand(1, 26, card), "");
    ASSERT_EQ(model->PresentWiegand(2, 26, "4"), "");
    std::vector<uint8_t> onChannel1;
    unsigned onChannel2 = 0;
    // Only the order within a channel is checked; the event of channel 2 may come anywhere among
    // those of channel 1.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e)) << i;
        if (e.sub == 1)
            onChannel1.push_back(e.payload[1]);
        else if (e.sub == 2)
            ++onChannel2;
    }
    EXPECT_EQ(onChannel1, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(onChannel2, 1u);
}

TEST_F(CoProcessorTest, ReaderBeforeInputsInOneInterrupt)
{
    StartLink();
    // Holding the interrupts lets the card and the input become pending together, so that the link
    // finds both in one interrupt.
    model->HoldInterrupts(true);
    ASSERT_EQ(model->PresentWiegand(0, 26, "2F623AE"), "");
    ASSERT_EQ(model->SetInput(3, true), "");
    model->HoldInterrupts(false);
    ControllerEvent e;
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_MCU_DATA, e));
    EXPECT_EQ(e.sub, 0);
    EXPECT_EQ(e.value, 1u << 3);
    // WaitEvent puts aside what it takes before the wanted type, so a reader event in `others`
    // proves that it was posted first.
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].type, CONTROLLER_EVENT_READER_DATA);
}

TEST_F(CoProcessorTest, AnswerBeyondTheBufferAndUnknownChannelsAreRefused)
{
    StartLink();
    McuReaderFormat huge;
    huge.kind = McuReaderFormat::ClockData;
    // By the clock-and-data rule this asks for 255 / 2 + 3 = 130 bytes.
    huge.largest = 255;
    link->SetReaderFormatSource([huge](unsigned) { return huge; });
    uint8_t data[kMcuAnswerSize];
    EXPECT_FALSE(link->ReadReaderChannel(4, data));
    EXPECT_FALSE(link->ReadReaderChannel(0, nullptr));
    // A card read with an answer beyond the buffer is not posted ...
    unsigned before = model->FramesReceived(MCU_READ_READER_0);
    ASSERT_EQ(model->PresentWiegand(0, 26, "2F623AE"), "");
    for (int i = 0; i < 2000 && model->FramesReceived(MCU_READ_READER_0) == before; ++i)
        Sleep(1);
    // The channel is read exactly once: the refused answer must not lead to the same card being
    // read again and again.
    EXPECT_EQ(model->FramesReceived(MCU_READ_READER_0), before + 1);
    // An event that should not come cannot be waited for, so the link gets a little time to post
    // one by mistake.
    Sleep(10);
    for (const ControllerEvent& e : TakeAll())
        EXPECT_NE(e.type, CONTROLLER_EVENT_READER_DATA);
    // ... and does not hold up the channel.
    link->SetReaderFormatSource([](unsigned) { return Wiegand(26); });
    ASSERT_EQ(model->PresentWiegand(0, 26, "1"), "");
    ControllerEvent e;
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_READER_DATA, e));
    EXPECT_EQ(e.payload[1], 1);
    EXPECT_FALSE(link->GetCommunicationFailure());
}

TEST_F(CoProcessorTest, DriverRefusesMalformedRequests)
{
    StartLink();
    HANDLE h = CreateFile("/dev/SPI0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t tx[300] = {}, rx[300] = {};
    struct Case {
        const char* what;
        uint8_t code;
        uint32_t length;
        DWORD inSize;
    } cases[] = {
        {"version frame of 3 bytes", MCU_READ_VERSION, 3, sizeof(SpiTransferDescriptor)},
        {"configuration frame one short", MCU_CONFIGURATION, 20, sizeof(SpiTransferDescriptor)},
        {"unknown code", 0x55, 1, sizeof(SpiTransferDescriptor)},
        {"exchange outside the exchange mode", MCU_EXPANSION_EXCHANGE, 33, sizeof(SpiTransferDescriptor)},
        {"transfer of 0 bytes", MCU_READ_VERSION, 0, sizeof(SpiTransferDescriptor)},
        {"transfer beyond the limit", 0, kMcuMaxExchange + 1, sizeof(SpiTransferDescriptor)},
        {"short descriptor", MCU_READ_VERSION, 1, 4},
    };
    unsigned refusedBefore = model->FramesRefused();
    unsigned frameCases = 0;
    for (const Case& c : cases) {
        tx[0] = c.code;
        // The descriptor carries the buffers as plain integers, so tx and rx have to stay alive
        // throughout the call.
        SpiTransferDescriptor d = {c.length, reinterpret_cast<uintptr_t>(tx), reinterpret_cast<uintptr_t>(rx)};
        EXPECT_FALSE(DeviceIoControl(h, kMcuSpiTransfer, &d, c.inSize, nullptr, 0, nullptr, nullptr)) << c.what;
        // Counts the requests that get as far as the model as a frame: the first four cases. The
        // driver turns away the zero length, the excess length and the short descriptor on its
        // own, and the model never counts those.
        if (c.length >= 1 && c.length <= kMcuMaxExchange && c.inSize == sizeof(SpiTransferDescriptor))
            ++frameCases;
    }
    EXPECT_EQ(model->FramesRefused() - refusedBefore, frameCases);
    SpiTransferDescriptor nulls = {1, 0, 0};
    EXPECT_FALSE(DeviceIoControl(h, kMcuSpiTransfer, &nulls, sizeof(nulls), nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, 0xc0105399u, nullptr, 0, nullptr, 0, nullptr, nullptr));
    CloseHandle(h);
    uint8_t status[2];
    // Refused requests on a second handle must leave the link's own connection working.
    EXPECT_TRUE(link->ReadStatus(status));
    EXPECT_FALSE(link->ExpansionExchange(tx, rx, 0));
    EXPECT_FALSE(link->ExpansionExchange(tx, rx, kMcuMaxExchange + 1));
    tx[0] = MCU_EXPANSION_EXCHANGE;
    memset(rx, 0x33, 33);
    // The same code and length were refused as a plain transfer above; the link's call succeeds
    // because it runs the exchange in exchange mode.
    EXPECT_TRUE(link->ExpansionExchange(tx, rx, 33));
    // rx was filled with 0x33, so a 0 in the last byte shows that the answer was written over the
    // full length.
    EXPECT_EQ(rx[32], 0);
}

TEST_F(CoProcessorTest, InputStateWordsBecomeInputEvents)
{
    StartLink();
    // Input 3 of group 0 opens: the co-processor's word, then the input event.
    ASSERT_EQ(model->SetInput(3, true), "");
    ControllerEvent e;
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_MCU_DATA, e));
    link->ProcessInputStatus(e);
    std::vector<ControllerEvent> events = TakeAll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_INPUT);
    EXPECT_EQ(events[0].sub, 3);
    EXPECT_EQ(events[0].value, 2u);
    EXPECT_EQ(model->SetInput(16, true), "input 17 is not on the co-processor");

    std::vector<std::pair<unsigned, bool>> tamper, supervision;
    link->hooks.setInputTamper = [&](unsigned n, bool on) { tamper.push_back({n, on}); };
    link->hooks.setInputSupervision = [&](unsigned n, bool on) { supervision.push_back({n, on}); };
    // Input 10 alone has configuration 1, which keeps its trouble state from being reported.
    link->hooks.inputConfiguration = [](unsigned n) -> uint8_t { return n == 10 ? 1 : 0; };
    // The steps build on each other, because the link compares each word with the state it kept.
    // In group 1 bit n belongs to input 8 + n: bits 0 to 7 are alarm, 8 to 15 tamper, 16 to 23
    // trouble and 24 to 31 supervision. Input 9 therefore uses bits 1 and 9. The expected kinds
    // are 0 clear, 2 alarm, 3 tamper, 4 trouble and 5 tamper restored.
    struct Step {
        const char* what;
        uint32_t word;
        std::vector<std::pair<unsigned, uint64_t>> inputs;   // (input, kind)
    } steps[] = {
        {"group 1 input 9 alarm", 1u << 1, {{9, 2}}},
        {"input 9 tamper", (1u << 1) | (1u << 9), {{9, 3}}},
        {"input 9 clears while in tamper: kept in alarm", 1u << 9, {}},
        {"tamper restored, alarm clears", 0, {{9, 5}, {9, 0}}},
        {"input 10 trouble is not reported for configuration 1", 1u << 18, {}},
        {"input 11 trouble", 1u << 19, {{11, 4}, {11, 2}}},
        {"input 11 supervision only", (1u << 19) | (1u << 27) | (1u << 3), {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ControllerEvent record = {};
        record.type = CONTROLLER_EVENT_MCU_DATA;
        record.sub = 1;
        record.value = s.word;
        link->ProcessInputStatus(record);
        std::vector<ControllerEvent> got = TakeAll();
        ASSERT_EQ(got.size(), s.inputs.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, CONTROLLER_EVENT_INPUT);
            EXPECT_EQ(got[i].sub, s.inputs[i].first);
            EXPECT_EQ(got[i].value, s.inputs[i].second);
        }
    }
    EXPECT_EQ(tamper, (std::vector<std::pair<unsigned, bool>>{{9, true}, {9, false}}));
    // Supervision reaches the hook only; the step that sets it for input 11 posts no event,
    // although the alarm bit is set as well.
    EXPECT_EQ(supervision, (std::vector<std::pair<unsigned, bool>>{{11, true}}));
    ControllerEvent bad = {};
    bad.type = CONTROLLER_EVENT_MCU_DATA;
    // Only groups 0 and 1 exist, so even a word with every bit set must change nothing.
    bad.sub = 2;
    bad.value = 0xFFFFFFFF;
    link->ProcessInputStatus(bad);
    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(CoProcessorTest, ResetReportsAndTheFirstMcuEventIsPosted)
{
    StartLink();
    std::vector<uint8_t> codes;
    CController::s_reportControllerEvent = [&](uint8_t code) { codes.push_back(code); };
    EXPECT_TRUE(link->Reset());
    ControllerEvent e;
    ASSERT_TRUE(WaitEvent(CONTROLLER_EVENT_MCU_STATUS, e));
    EXPECT_EQ(e.value, 1u);
    EXPECT_TRUE(link->Reset());
    // Leaves time for a second status event to appear; both resets are still reported through the
    // callback, as the two codes 71 show.
    Sleep(20);
    for (const ControllerEvent& later : TakeAll())
        EXPECT_NE(later.type, CONTROLLER_EVENT_MCU_STATUS);
    // The callback is static and writes to the local vector, so it has to be taken away before the
    // test ends.
    CController::s_reportControllerEvent = nullptr;
    EXPECT_EQ(codes, (std::vector<uint8_t>{71, 71}));
}

TEST_F(CoProcessorTest, FirmwareImageCheckAndProgramming)
{
    std::vector<uint8_t> factory = model->Flash();
    // One byte short: no image, nothing programmed.
    std::vector<uint8_t> image = Image(0xD000, 0x31);
    WriteFile("/windows/MCU.BIN", std::vector<uint8_t>(image.begin(), image.end() - 1));
    StartLink();
    EXPECT_EQ(link->GetFirmwareUpdateResult(), MCU_FIRMWARE_NO_IMAGE);
    EXPECT_EQ(model->FramesReceived(MCU_PROGRAM_CONTROL), 0u);
    link.reset();

    // An image with program bytes behind its end address fails the check.
    std::vector<uint8_t> dirty = image;
    // Offset 0x1005 lies behind the end address 0xD000, where the check expects nothing but 0xFF.
    dirty[0xD000 - kMcuImageBase + 5] = 0;
    WriteFile("/windows/MCU.BIN", dirty);
    StartLink();
    EXPECT_EQ(link->GetFirmwareUpdateResult(), MCU_FIRMWARE_NO_IMAGE);
    EXPECT_EQ(model->Flash(), factory);
    link.reset();

    // A new version is programmed (the RAM-disk copy comes first) ...
    WriteFile("/windows/MCU.BIN", Image(0xC400, 0x11));
    // The two files differ in end address and version, so the flash contents and major version 3
    // (the other file would give 1) tell which one was used.
    WriteFile("/RamDisk/MCU.BIN", image);
    StartLink();
    EXPECT_EQ(link->GetFirmwareUpdateResult(), MCU_FIRMWARE_UPDATED);
    EXPECT_EQ(model->Flash(), image);
    EXPECT_EQ(link->VersionMajor(), 3);
    link.reset();

    // ... and then found up to date.
    StartLink();
    // The model outlives the link and keeps its flash, so the new link finds the version of the
    // file already programmed.
    EXPECT_EQ(link->GetFirmwareUpdateResult(), MCU_FIRMWARE_UP_TO_DATE);
}
