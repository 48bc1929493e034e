// The reply factory: the reply class for the code of the received bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "osdp/OsdpReply.h"

// Never empty; replies of codes without a class of their own are plain
// OsdpReply objects (valid only for the accepted codes).
std::shared_ptr<OsdpReply> CreateOsdpReply(const std::vector<uint8_t>& received,
                                           const std::shared_ptr<OsdpSecureChannel>& channel);
