// osdp_KEYPAD: the keys pressed on the reader.
#pragma once
#include <string>
#include "osdp/OsdpReplyPoll.h"

// Exposes the pressed keys as a string that the constructor fills and that stays empty for an
// invalid reply.
class OsdpReplyKeypad : public OsdpReplyPoll {
public:
    OsdpReplyKeypad(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyKeypad() override;

    const std::string& Keys() const { return m_keys; }

private:
    std::string m_keys;
};
