// Requests to the web request server of the real program, as the pages
// send them: JSON text encrypted with the device key or a session key.
#pragma once
#include <openssl/evp.h>
#include <string>
#include <vector>
#include "BuildSettings.h"
#include "main/tests/ProgramOnBoard.h"
#include "web/tests/AesReference.h"

namespace programtest {
namespace web {

using Bytes = std::vector<uint8_t>;

// The simulated factory board: MAC 02-5A-52-00-00-01 and the printed serial
// number "25255001". The pages make the device key from the last ten hex
// digits of the MAC, picked by the serial's digits, then eight more
// characters shifted by the build's key offset.
inline std::string DeviceKey()
{
    const std::string selection = "5A52000001";
    const std::string serial = "25255001";
    std::string key;
    for (char digit : serial)
        key.push_back(selection[static_cast<size_t>(digit - '0')]);
    for (int i = 0; i < 8; ++i)
        key.push_back(static_cast<char>((static_cast<uint8_t>(key[i]) + ZR5_WEB_DEVICE_KEY_OFFSET) & 0xFF));
    return key;
}

// One request: the text, NUL-padded to whole blocks and encrypted with the
// key, then mode byte 1 (device key) or 2 (session key); the answer text.
inline std::string Request(const std::string& text, const std::string& key, uint8_t mode)
{
    Bytes payload(text.begin(), text.end());
    payload.resize((payload.size() + 15) / 16 * 16, 0);
    payload = Aes(true, payload, key);
    payload.push_back(mode);
    const Bytes frame = ProgramOnBoard::WebExchange(payload);
    if (frame.size() < 5)
        return "";
    Bytes answer(frame.begin() + 4, frame.end() - 1);
    if (frame.back() != 0)
        answer = Aes(false, answer, key);
    std::string out(answer.begin(), answer.end());
    return out.substr(0, out.find('\0'));
}

inline std::string DeviceRequest(const std::string& text)
{
    return Request(text, DeviceKey(), 1);
}

inline std::string Login(const std::string& user, const std::string& password)
{
    return DeviceRequest("{\"FunctionCall\":\"Login\",\"Username\":\"" + user + "\",\"Password\":\"" + password +
                         "\",\"Operation\":\"Login\"}");
}

inline std::string SessionOf(const std::string& answer)
{
    const size_t at = answer.find("\"SessionID\":\"");
    return at == std::string::npos ? "" : answer.substr(at + 13, 16);
}

// A request inside the session: session key frame with the session id.
inline std::string SessionRequest(const std::string& session, const std::string& fields)
{
    return Request("{" + fields + ",\"SessionID\":\"" + session + "\"}", session, 2);
}

inline std::string ValueOf(const std::string& json, const std::string& key)
{
    const std::string head = "\"" + key + "\":\"";
    const size_t at = json.find(head);
    if (at == std::string::npos)
        return "";
    const size_t start = at + head.size();
    return json.substr(start, json.find('"', start) - start);
}

// The get answer turned into the save request with one value changed.
inline std::string AsSave(std::string get, const std::string& getName, const std::string& saveName, const std::string& key,
                   const std::string& value)
{
    const std::string name = "\"FunctionCall\":\"" + getName + "\"";
    const size_t at = get.find(name);
    if (at != std::string::npos)
        get.replace(at, name.size(), "\"FunctionCall\":\"" + saveName + "\"");
    const std::string head = "\"" + key + "\":\"";
    const size_t v = get.find(head);
    if (v != std::string::npos) {
        const size_t start = v + head.size();
        get.replace(start, get.find('"', start) - start, value);
    }
    // Without its braces, to take the session id.
    return get.substr(1, get.size() - 2);
}

}  // namespace web
}  // namespace programtest
