/*
 * Takes the keys that follow a two-byte header.
 */
#include "osdp/OsdpReplyKeypad.h"

#include <algorithm>

OsdpReplyKeypad::OsdpReplyKeypad(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReplyPoll(received, channel)
{
    if (!RequireData(3))
        return;
    // Five keys announced in six data bytes give four.
    const size_t count = std::min<size_t>(m_data[1], m_data.size() - 2);
    m_keys.assign(m_data.begin() + 2, m_data.begin() + 2 + count);
}

OsdpReplyKeypad::~OsdpReplyKeypad()
{
}
