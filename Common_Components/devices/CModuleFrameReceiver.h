// The receive side of the expansion-module bus: bytes from the serial
// receive thread are sorted into frames (0xA5, a LEN below 251, then LEN + 4
// bytes) and appended to a 16,384-byte buffer. Only whole frames become
// visible to the reader: a frame that is abandoned (a LEN of 251 or more,
// or no room left for it) leaves nothing behind, so the bytes between the
// read and the write position are always whole frames.
//
// One thread feeds (Feed), one thread reads (Data, Available, Advance,
// TakeFrame); Clear is called while no byte is fed (reception disabled).
#pragma once
#include <atomic>
#include <cstdint>
#include "devices/ModuleBusFrame.h"

class CModuleFrameReceiver {
public:
    CModuleFrameReceiver();

    // One received byte; true when it completed a frame.
    bool Feed(uint8_t byte);
    // Empties the buffer, the frame count and the frame in progress.
    void Clear();

    // The bytes of the whole frames not yet read.
    const uint8_t* Data() const { return m_buffer + m_read; }
    unsigned Available() const { return m_write.load() - m_read; }
    // Moves the read position past n bytes (at most what is available).
    void Advance(unsigned n);

    // Complete frames counted and not yet taken.
    unsigned Frames() const { return m_frames.load(); }
    // Takes one from the count; false when it was 0.
    bool TakeFrame();
    // Bytes still expected for the frame in progress (0 while hunting).
    unsigned Remaining() const { return m_remaining.load(); }
    // Bytes of abandoned or dropped frames since the last Clear.
    unsigned Dropped() const { return m_dropped.load(); }

private:
    uint8_t m_buffer[ModuleBus::kBufferSize];
    std::atomic<unsigned> m_write;     // end of the whole frames
    unsigned m_read;
    unsigned m_fill;                   // end of the frame in progress (receive thread only)
    unsigned m_count;                  // bytes of the frame in progress
    bool m_overflow;                   // the frame in progress did not fit
    std::atomic<unsigned> m_remaining;
    std::atomic<unsigned> m_frames;
    std::atomic<unsigned> m_dropped;
};
