// Feeds arbitrary bytes to the serial host-link frame receiver. Every frame
// it reports must pass its check and, rebuilt from its data, be received
// again unchanged; time-outs and restarts are mixed in from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host/CLinkStatistics.h"
#include "host/CSerialFrameBuilder.h"
#include "host/CSerialFrameReceiver.h"
#include "host/SerialLinkFrame.h"

namespace {
uint32_t g_now = 0;
uint32_t FuzzClock()
{
    return g_now += 977;
}

void Require(bool condition)
{
    if (!condition)
        abort();
}

void CheckRoundTrip(const SerialLinkFrame& frame)
{
    Require(SerialLinkCheckFrame(frame));
    const unsigned size = SerialLinkFrameSize(frame);
    Require(size >= 4 && size <= SerialLink::kMaxFrameSize);

    CSerialFrameBuilder builder;
    Require(builder.Append(frame.data, frame.length - 1u));
    const bool broadcast = frame.header == SerialLink::kBroadcastHeader;
    Require(builder.Build(broadcast, frame.header));
    if (!broadcast && (frame.header & 0x40) == 0)
        Require(memcmp(builder.Bytes(), &frame.header, size) == 0);

    CSerialFrameReceiver again;
    CSerialFrameReceiver::Result last = CSerialFrameReceiver::kPending;
    for (unsigned i = 0; i < builder.Size(); ++i)
        last = again.Feed(builder.Bytes()[i]);
    Require(last == CSerialFrameReceiver::kFrame);
    Require(again.FrameSize() == builder.Size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LinkStatisticsShared shared = {};
    CLinkStatistics stats(&shared, &FuzzClock);
    CSerialFrameReceiver rx(&stats, size > 0 && (data[0] & 1));
    size_t i = 0;
    // The first byte chooses how often a time-out or restart is mixed in.
    const uint8_t escape = size > 0 ? data[i++] : 0;
    while (i < size) {
        const uint8_t b = data[i++];
        if (escape >= 0xF0 && b == escape && i < size) {
            if (data[i++] & 1)
                rx.OnTimeout();
            else
                rx.Restart();
            continue;
        }
        const CSerialFrameReceiver::Result r = rx.Feed(b);
        Require(rx.Position() <= SerialLink::kMaxFrameSize);
        if (r == CSerialFrameReceiver::kFrame)
            CheckRoundTrip(rx.Frame());
        if (r == CSerialFrameReceiver::kBadCheck || r == CSerialFrameReceiver::kBadCheckAgain) {
            Require(!SerialLinkCheckFrame(rx.Frame()));
            Require(rx.IsResynchronising());
        }
    }
    stats.TakeReport();
    return 0;
}
