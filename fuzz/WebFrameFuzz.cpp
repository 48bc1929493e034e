// Feeds arbitrary frames to the controller's local web request server as
// a connection brings them (the bytes received, at most the request buffer):
// the mode byte, the key it names, the block check, the decryption and the
// dispatch, then the answer frame. The first byte chooses what the rest is:
// bits 4-5 0 the whole frame as received, 1 a text the frame carries
// encrypted with the device key, 2 one encrypted with the session key of a
// login (bits 0-1: none, operator, installer; bit 6 puts the session's key
// into the text), 3 a text encrypted with the device key behind the mode
// byte of the input's last byte; bit 3 the automatic host-link mode
// instead of the web mode. The answer frame's length field must name what
// was returned, and an encrypted answer must be whole blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "WebFuzzPanel.h"
#include "web/WebCipher.h"

namespace {
void Require(bool condition)
{
    if (!condition)
        abort();
}

std::vector<uint8_t> Encrypted(const std::string& text, const std::string& key)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.resize((payload.size() + 15) / 16 * 16, 0);
    if (!payload.empty())
        Require(WebCipher::AesEcb(0, payload.data(), static_cast<unsigned>(payload.size()),
                              reinterpret_cast<const uint8_t*>(key.data())));
    return payload;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace WebRequestFrame;
    webfuzz::Panel& panel = webfuzz::Panel::Get();
    const uint8_t setup = size > 0 ? data[0] : 0;
    const webfuzz::Level level = static_cast<webfuzz::Level>((setup & 3) == 3 ? 2 : setup & 3);
    const uint8_t linkMode = (setup & 8) != 0 ? 0 : 4;
    const unsigned how = (setup >> 4) & 3;
    const std::string session = panel.Begin(linkMode, how == 2 ? level : webfuzz::kNoLogin);
    const std::string deviceKey = panel.Web().DeviceKey().c_str();
    const uint8_t* rest = data + (size > 0 ? 1 : 0);
    const size_t restSize = size > 0 ? size - 1 : 0;

    std::vector<uint8_t> frame;
    std::string key;
    if (how == 0) {
        frame.assign(rest, rest + restSize);
    } else {
        std::string text(reinterpret_cast<const char*>(rest), restSize);
        uint8_t mode = how == 2 ? kSessionKey : kDeviceKey;
        if (how == 3 && !text.empty()) {
            mode = static_cast<uint8_t>(text.back());
            text.pop_back();
        }
        if (how == 2 && (setup & 0x40))
            text = webfuzz::WithSession(text, session);
        key = how == 2 ? session : deviceKey;
        if (key.empty())
            key = deviceKey;
        frame = Encrypted(text, key);
        frame.push_back(mode);
    }
    if (frame.empty()) {
        // A connection that brings nothing is closed unanswered.
        panel.End();
        return 0;
    }
    if (frame.size() > kBufferSize)
        frame.resize(kBufferSize);
    uint8_t* buffer = panel.Web().RequestBuffer();
    memset(buffer, 0, kBufferSize);
    memcpy(buffer, frame.data(), frame.size());
    const uint8_t mode = frame.back();
    const uint32_t length = panel.Web().ProcessFrame(static_cast<uint32_t>(frame.size() - 1));
    if (length != 0) {
        Require(length >= kLengthSize + 1 && length <= kBufferSize);
        const uint32_t field = buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<uint32_t>(buffer[3]) << 24;
        Require(field == length);
        const uint8_t answerMode = buffer[length - 1];
        const unsigned payload = length - kLengthSize - 1;
        if (answerMode != kPlain) {
            Require(answerMode == mode);
            Require(payload % kBlockSize == 0);
        }
    }
    panel.End();
    return 0;
}
