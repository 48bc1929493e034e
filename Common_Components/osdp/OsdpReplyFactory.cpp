/*
 * Turns received bytes into a reply object whose class matches the reply code. The code is looked
 * up first, without building an object; the chosen constructor then gets the same bytes and
 * channel and checks the data itself. A malformed reply therefore still comes back as an object,
 * and the caller must test IsValid before using its fields.
 */
#include "osdp/OsdpReplyFactory.h"

#include "osdp/OsdpCodes.h"
#include "osdp/OsdpReplyCapabilitiesReport.h"
#include "osdp/OsdpReplyCharacterDataReport.h"
#include "osdp/OsdpReplyClientCryptogram.h"
#include "osdp/OsdpReplyCom.h"
#include "osdp/OsdpReplyIdReport.h"
#include "osdp/OsdpReplyInitialRMAC.h"
#include "osdp/OsdpReplyInputStatusReport.h"
#include "osdp/OsdpReplyKeypad.h"
#include "osdp/OsdpReplyLocalStatusReport.h"
#include "osdp/OsdpReplyNAK.h"
#include "osdp/OsdpReplyOutputStatusReport.h"
#include "osdp/OsdpReplyRawDataReport.h"
#include "osdp/OsdpReplyReaderStatusReport.h"

std::shared_ptr<OsdpReply> CreateOsdpReply(const std::vector<uint8_t>& received,
                                           const std::shared_ptr<OsdpSecureChannel>& channel)
{
    // Code that narrows a reply with a dynamic cast, as the secure-channel handshake does, depends
    // on this mapping: without its case, a reply would arrive as a plain OsdpReply and the cast
    // would give null.
    switch (OsdpReply::PeekCode(received)) {
    case OsdpCode::kNak:
        return std::make_shared<OsdpReplyNAK>(received, channel);
    case OsdpCode::kPdId:
        return std::make_shared<OsdpReplyIdReport>(received, channel);
    case OsdpCode::kPdCap:
        return std::make_shared<OsdpReplyCapabilitiesReport>(received, channel);
    case OsdpCode::kLstatr:
        return std::make_shared<OsdpReplyLocalStatusReport>(received, channel);
    case OsdpCode::kIstatr:
        return std::make_shared<OsdpReplyInputStatusReport>(received, channel);
    case OsdpCode::kOstatr:
        return std::make_shared<OsdpReplyOutputStatusReport>(received, channel);
    case OsdpCode::kRstatr:
        return std::make_shared<OsdpReplyReaderStatusReport>(received, channel);
    case OsdpCode::kRaw:
        return std::make_shared<OsdpReplyRawDataReport>(received, channel);
    case OsdpCode::kFmt:
        return std::make_shared<OsdpReplyCharacterDataReport>(received, channel);
    case OsdpCode::kKeypad:
        return std::make_shared<OsdpReplyKeypad>(received, channel);
    case OsdpCode::kCom:
        return std::make_shared<OsdpReplyCom>(received, channel);
    case OsdpCode::kCcrypt:
        return std::make_shared<OsdpReplyClientCryptogram>(received, channel);
    case OsdpCode::kRmacI:
        return std::make_shared<OsdpReplyInitialRMAC>(received, channel);
    // kAck has no case, so an acknowledgement also ends here and is recognised by its Code.
    default:
        return std::make_shared<OsdpReply>(received, channel);
    }
}
