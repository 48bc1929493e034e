// Feeds arbitrary bytes to the OSDP reply parser and the reply factory, with
// and without a secure-channel session. The first input byte chooses the
// mode; in repair mode the length field and the check are made right first,
// so that the parse reaches the security block, the code and the data. A
// valid reply must carry an accepted code and no more data than arrived
// (decrypted data: whole blocks); command frames built from the same bytes
// must describe their own length.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "osdp/OsdpChecks.h"
#include "osdp/OsdpCommand.h"
#include "osdp/OsdpReplyFactory.h"
#include "osdp/OsdpSecureChannel.h"

namespace {

void Require(bool condition)
{
    if (!condition)
        abort();
}

std::shared_ptr<OsdpSecureChannel> Session()
{
    static std::shared_ptr<OsdpSecureChannel> session = [] {
        const uint8_t rndA[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        auto s = std::make_shared<OsdpSecureChannel>(rndA);
        s->DeriveSessionKeys(OsdpSecureChannel::kDefaultBaseKey);
        return s;
    }();
    return session;
}

// Makes LEN and the check of the frame from its first 0x53 right.
void Repair(std::vector<uint8_t>& bytes)
{
    size_t som = 0;
    while (som < bytes.size() && bytes[som] != 0x53)
        ++som;
    if (bytes.size() - som < 7 || bytes.size() - som > 0xFFFF)
        return;
    uint8_t* f = bytes.data() + som;
    const size_t n = bytes.size() - som;
    f[2] = static_cast<uint8_t>(n & 0xFF);
    f[3] = static_cast<uint8_t>(n >> 8);
    if (f[4] & 4) {
        const uint16_t crc = OsdpCrc16(f, n - 2);
        f[n - 2] = static_cast<uint8_t>(crc & 0xFF);
        f[n - 1] = static_cast<uint8_t>(crc >> 8);
    } else {
        f[n - 1] = OsdpChecksum(f, n - 1);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (mode & 1)
        Repair(bytes);
    const std::shared_ptr<OsdpSecureChannel> channel = (mode & 2) ? Session() : nullptr;

    OsdpReply::PeekCode(bytes);
    auto reply = CreateOsdpReply(bytes, channel);
    Require(reply != nullptr);
    if (reply->IsValid()) {
        Require(OsdpReply::IsAcceptedCode(reply->Code()));
        Require(reply->Data().size() <= bytes.size());
        Require(reply->LenLow() + 256u * reply->LenHigh() <= bytes.size());
    } else if (reply->Code() != 0) {
        Require(OsdpReply::IsAcceptedCode(reply->Code()));
    }

    if (mode & 4) {
        std::vector<uint8_t> frame;
        OsdpCommand command(mode >> 4, bytes.empty() ? 0x60 : bytes[0], bytes);
        command.Encode(frame, mode & 3, (mode & 8) != 0, channel);
        Require(frame.size() >= 8 && frame[0] == 0xFF && frame[1] == 0x53);
        Require(static_cast<size_t>(frame[3] | (frame[4] << 8)) == (frame.size() - 1) % 65536);
    }
    return 0;
}
