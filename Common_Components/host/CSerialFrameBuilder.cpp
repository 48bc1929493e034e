/*
 * Keeps one outgoing frame in which the length byte doubles as the fill level: Append moves it
 * forward, and Build, called last, adds the header and the check byte that depend on it.
 */
#include "host/CSerialFrameBuilder.h"

#include "platform/BoundedMemory.h"

CSerialFrameBuilder::CSerialFrameBuilder()
{
    kmemset_s(&m_frame, sizeof(m_frame), 0, sizeof(m_frame));
}

void CSerialFrameBuilder::Clear()
{
    m_frame.length = 0;
}

bool CSerialFrameBuilder::Append(const uint8_t* message, unsigned count)
{
    const unsigned used = DataLength();
    const unsigned room = SerialLink::kMaxLength - 1u;   // data bytes of the longest frame
    // Testing used first keeps room - used from wrapping below zero. With 250 bytes stored, 2 more
    // fit and 3 are refused.
    if (message == nullptr || count == 0 || used > room || count > room - used)
        return false;
    if (kmemcpy_s(m_frame.data + used, sizeof(m_frame.data) - used, message, count) != 0)
        return false;
    // The 1 is the check byte, which L counts although Build writes it later.
    m_frame.length = static_cast<uint8_t>(used + count + 1u);
    return true;
}

bool CSerialFrameBuilder::Build(bool broadcast, uint8_t addressByte)
{
    if (m_frame.length < SerialLink::kMinLength || m_frame.length > SerialLink::kMaxLength)
        return false;
    m_frame.header = broadcast ? SerialLink::kBroadcastHeader : SerialLinkOwnHeader(addressByte);
    const unsigned count = m_frame.length - 1u;
    m_frame.data[count] = SerialLinkCheckByte(m_frame.header, m_frame.data, count);
    return true;
}

bool CSerialFrameBuilder::CopyFrom(const SerialLinkFrame& frame)
{
    if (SerialLinkFrameSize(frame) == 0)
        return false;
    m_frame = frame;
    return true;
}
