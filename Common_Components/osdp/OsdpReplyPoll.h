// Base of the replies that carry a reader number in their first data byte;
// valid only with at least that byte.
#pragma once
#include "osdp/OsdpReply.h"

class OsdpReplyPoll : public OsdpReply {
public:
    OsdpReplyPoll(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyPoll() override;

    uint8_t ReaderNumber() const { return m_readerNumber; }

protected:
    // Clears valid, and the reader number with it, unless the data hold at
    // least count bytes; returns valid.
    bool RequireData(size_t count);

    uint8_t m_readerNumber;
};
