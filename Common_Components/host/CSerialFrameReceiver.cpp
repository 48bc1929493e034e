/*
 * Assembles frames from single bytes: Feed takes a header, a length byte, then as many bytes as
 * the length says, and Complete checks the result. m_index holds the position in the frame and
 * m_expected the bytes still to come. Errors set m_resync, which narrows the accepted headers
 * until a frame passes its check. The link must read LastTimeout after each Feed, as the next call
 * overwrites it.
 */
#include "host/CSerialFrameReceiver.h"

#include "host/CLinkStatistics.h"
#include "platform/BoundedMemory.h"

CSerialFrameReceiver::CSerialFrameReceiver(CLinkStatistics* statistics, bool countLengthErrors)
    : m_statistics(statistics),
      m_countLengthErrors(countLengthErrors),
      m_resync(false),
      m_index(0),
      m_expected(0),
      m_timeout(kTimeoutKeep)
{
    kmemset_s(&m_counters, sizeof(m_counters), 0, sizeof(m_counters));
    kmemset_s(&m_frame, sizeof(m_frame), 0, sizeof(m_frame));
}

void CSerialFrameReceiver::Restart()
{
    m_index = 0;
    m_expected = 0;
}

void CSerialFrameReceiver::Resynchronise()
{
    Restart();
    m_resync = true;
}

void CSerialFrameReceiver::OnTimeout()
{
    // A timeout between frames (position 0) cuts nothing off, so it only starts the
    // resynchronising.
    if (m_index != 0)
        ++m_counters.truncated;
    Resynchronise();
}

CSerialFrameReceiver::Result CSerialFrameReceiver::Feed(uint8_t byte)
{
    m_timeout = kTimeoutKeep;
    if (m_index == 0) {
        // In mid-stream a data byte can look like a header, so broadcast headers such as 0xC0 are
        // refused here too.
        if (m_resync && (byte < 0x80 || byte > 0x9F)) {
            ++m_counters.noiseBytes;
            return kNoise;
        }
        if (byte & SerialLink::kHeaderBit) {
            m_frame.header = byte;
            m_index = 1;
            m_timeout = m_resync ? kTimeoutShort : kTimeoutNormal;
            return kPending;
        }
        if (SerialLinkIsControlByte(byte)) {
            ++m_counters.controlBytes;
            m_timeout = kTimeoutStop;
            return kControlByte;
        }
        ++m_counters.strayBytes;
        Resynchronise();
        m_timeout = kTimeoutShort;
        return kStrayByte;
    }
    if (m_index == 1) {
        if (byte < SerialLink::kMinLength || byte > SerialLink::kMaxLength) {
            ++m_counters.lengthErrors;
            ++m_counters.noiseBytes;
            if (m_countLengthErrors && m_statistics != nullptr)
                m_statistics->Update(kLinkLengthError);
            Resynchronise();
            m_timeout = kTimeoutStop;
            return kBadLength;
        }
        m_frame.length = byte;
        // L covers data and check byte: with L = 2, one data byte and the check byte follow.
        m_expected = byte;
        m_index = 2;
        m_timeout = kTimeoutNormal;
        return kPending;
    }
    // Data and check byte: positions 2 .. L + 1 of a frame of L + 2 bytes,
    // so at most data[252] of the 254-byte data area is written.
    const unsigned at = m_index - 2;
    if (at >= sizeof(m_frame.data) || m_expected == 0) {
        Resynchronise();   // cannot happen with a checked length; kept as a guard
        return kStrayByte;
    }
    m_frame.data[at] = byte;
    ++m_index;
    m_timeout = kTimeoutNormal;
    if (--m_expected != 0)
        return kPending;
    return Complete();
}

CSerialFrameReceiver::Result CSerialFrameReceiver::Complete()
{
    // Only the position is reset, so m_frame stays readable through Frame() until the next header
    // arrives.
    Restart();
    if (!SerialLinkCheckFrame(m_frame)) {
        ++m_counters.checkErrors;
        if (m_statistics != nullptr)
            m_statistics->Update(kLinkCheckError);
        if (m_resync) {
            m_timeout = kTimeoutShort;
            return kBadCheckAgain;
        }
        // A first bad check is told apart from a repeat by m_resync still being false.
        m_resync = true;
        return kBadCheck;
    }
    m_resync = false;
    ++m_counters.frames;
    if (m_statistics != nullptr)
        m_statistics->Update(kLinkFramePassed);
    return kFrame;
}
