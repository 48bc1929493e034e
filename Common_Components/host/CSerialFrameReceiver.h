// Turns the bytes of a serial host line into checked frames. It is fed
// one byte at a time and tells after each what it made of it and what the
// link's inter-byte countdown should do. It never stores more than one
// frame (at most 255 bytes) and never reads past it.
#pragma once
#include <cstdint>
#include "host/SerialLinkFrame.h"

class CLinkStatistics;

struct SerialReceiverCounters {
    uint32_t frames;        // frames that passed their check
    uint32_t checkErrors;   // complete frames with a wrong check byte
    uint32_t lengthErrors;  // length byte outside 2..253
    uint32_t strayBytes;    // a byte that cannot start a frame
    uint32_t noiseBytes;    // bytes dropped while waiting for a clean header
    uint32_t truncated;     // frames that stopped arriving
    uint32_t controlBytes;  // ACK, ENQ or EOT in place of a header
};

class CSerialFrameReceiver {
public:
    enum Result {
        kPending,        // byte taken, frame not complete
        kFrame,          // a complete frame passed its check: Frame()
        kBadCheck,       // a complete frame failed its check; now resynchronising
        kBadCheckAgain,  // the same while already resynchronising (a bad-frame count for the link)
        kControlByte,    // 4, 5 or 6 where a header was expected
        kStrayByte,      // a byte that cannot start a frame; now resynchronising
        kBadLength,      // length byte outside 2..253; now resynchronising
        kNoise           // dropped while resynchronising (only 0x80..0x9F start a frame)
    };
    enum Timeout {
        kTimeoutKeep,    // leave the inter-byte countdown as it is
        kTimeoutStop,    // stop it
        kTimeoutShort,   // load the short inter-byte time
        kTimeoutNormal   // load the normal inter-byte time
    };

    // With statistics, a passed frame counts kind 1 and a wrong check byte
    // kind 8; countLengthErrors adds kind 9 for a bad length byte.
    explicit CSerialFrameReceiver(CLinkStatistics* statistics = nullptr, bool countLengthErrors = false);

    Result Feed(uint8_t byte);
    // What the last byte asks of the link's inter-byte countdown.
    Timeout LastTimeout() const { return m_timeout; }

    // The last complete frame, as received whatever its check (bridges
    // relay frames that way); valid after kFrame, kBadCheck, kBadCheckAgain.
    const SerialLinkFrame& Frame() const { return m_frame; }
    unsigned FrameSize() const { return SerialLinkFrameSize(m_frame); }

    // The next byte is taken as a header (frame reception restarts).
    void Restart();
    // Restart, accepting only clean headers until a frame passes its check.
    void Resynchronise();
    // The inter-byte countdown ran out: a frame in progress is counted as
    // truncated, and the receiver resynchronises.
    void OnTimeout();

    bool IsResynchronising() const { return m_resync; }
    // Position of the next byte in the frame (0: a header is expected).
    unsigned Position() const { return m_index; }
    const SerialReceiverCounters& Counters() const { return m_counters; }

private:
    Result Complete();

    CLinkStatistics* m_statistics;
    bool m_countLengthErrors;
    bool m_resync;
    unsigned m_index;
    unsigned m_expected;
    Timeout m_timeout;
    SerialReceiverCounters m_counters;
    SerialLinkFrame m_frame;
};
