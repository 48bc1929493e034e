/*
 * Sorts received bytes into frames and publishes each one when its last byte has arrived. Feed
 * writes ahead of m_write through m_fill, then moves m_write and counts the frame; the reader
 * consumes with Advance and TakeFrame. Positions do not wrap, so only Clear makes room again.
 */
#include "devices/CModuleFrameReceiver.h"

#include <cstring>

using namespace ModuleBus;

CModuleFrameReceiver::CModuleFrameReceiver()
    : m_write(0), m_read(0), m_fill(0), m_count(0), m_overflow(false), m_remaining(0), m_frames(0), m_dropped(0)
{
    memset(m_buffer, 0, sizeof(m_buffer));
}

void CModuleFrameReceiver::Clear()
{
    memset(m_buffer, 0, sizeof(m_buffer));
    m_write = 0;
    m_read = 0;
    m_fill = 0;
    m_count = 0;
    m_overflow = false;
    m_remaining = 0;
    m_frames = 0;
    m_dropped = 0;
}

bool CModuleFrameReceiver::Feed(uint8_t byte)
{
    if (m_count == 0) {
        // Hunting for the start byte.
        if (byte != kStartByte)
            return false;
        m_fill = m_write.load();
        m_overflow = false;
    } else if (m_count == 1) {
        if (byte >= kLenLimit) {
            // Not a frame start: hunt for the next start byte.
            m_count = 0;
            m_dropped += 2;
            return false;
        }
        // A LEN of 10 leaves 14 bytes to come, 16 with the two already received.
        m_remaining = byte + 4u;
    } else {
        m_remaining = m_remaining.load() - 1;
    }
    ++m_count;
    if (m_fill < kBufferSize)
        m_buffer[m_fill++] = byte;
    else
        m_overflow = true;
    if (m_count < 2 || m_remaining.load() != 0)
        return false;
    m_count = 0;
    if (m_overflow) {
        // The frame did not fit: it is dropped whole.
        m_dropped += 1;
        return false;
    }
    // Moved only after the bytes are stored, so the reader never sees a partial frame.
    m_write = m_fill;
    ++m_frames;
    return true;
}

void CModuleFrameReceiver::Advance(unsigned n)
{
    unsigned available = Available();
    m_read += n < available ? n : available;
}

bool CModuleFrameReceiver::TakeFrame()
{
    unsigned n = m_frames.load();
    while (n != 0)
        if (m_frames.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}
