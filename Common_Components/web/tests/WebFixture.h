// Test helpers of the web protocol: a board root with its disks, a
// controller in web mode, a factory block with a known MAC and serial, the
// manual platform clock, and a client of the request server on loopback.
#pragma once
#include <chrono>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "BuildSettings.h"
#include "core/CController.h"
#include "platform/BoardData.h"
#include "platform/PlatformClock.h"
#include "platform/tests/TempBoardRoot.h"
#include "web/CWebProtocol.h"
#include "web/tests/AesReference.h"

using Bytes = std::vector<uint8_t>;

// A request frame: the text (NUL-padded to whole blocks and encrypted when
// a key is given) and the mode byte.
inline Bytes RequestFrame(const std::string& text, uint8_t mode, const std::string& key = "")
{
    Bytes payload(text.begin(), text.end());
    if (!key.empty()) {
        payload.resize((payload.size() + 15) / 16 * 16, 0);
        payload = Aes(true, payload, key);
    }
    payload.push_back(mode);
    return payload;
}

inline uint32_t LengthField(const Bytes& frame)
{
    return frame.size() < 4 ? 0 : frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
}

// The answer text of an answer frame (decrypted with the key when given).
inline std::string AnswerText(const Bytes& frame, const std::string& key = "")
{
    if (frame.size() < 5)
        return "";
    Bytes payload(frame.begin() + 4, frame.end() - 1);
    if (!key.empty())
        payload = Aes(false, payload, key);
    std::string text(payload.begin(), payload.end());
    return text.substr(0, text.find('\0'));
}

class WebFixture : public ::testing::Test {
protected:
    // MAC 00-1A-2B-3C-4D-5E; serial of generation 8, day count 123, unit 45.
    static constexpr uint32_t kSerial = 0x80123045;

    void SetUp() override
    {
        root.reset(new TempBoardRoot());
        root->Write("/RamDisk/.keep", "");
        root->Write("/NandDisk/HTML/Data/.keep", "");
        PlatformClock::StartManual();
        memset(pcb, 0, sizeof pcb);
        const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        memcpy(pcb + offsetof(PCB_DATA, MACAddrEth1), mac, sizeof mac);
        const uint32_t serial = kSerial;
        memcpy(pcb + offsetof(PCB_DATA, ProductSerialNumber), &serial, sizeof serial);
        controller.reset(new CController(false));
        controller->definition.hostLinkMode = 4;
        controller->definition.webInputCount = 16;
        MakeWeb();
    }
    void TearDown() override
    {
        web.reset();
        controller.reset();
        PlatformClock::Reset();
        root.reset();
    }
    void MakeWeb(bool withBoard = true)
    {
        web.reset();
        WebProtocolSettings settings;
        settings.controller = controller.get();
        settings.boardData = withBoard ? pcb : nullptr;
        settings.port = 0;
        web.reset(new CWebProtocol(settings));
        web->SetDefaultWebDefinitions();
    }
    // The device key as the pages make it from the same texts.
    static std::string ExpectedDeviceKey()
    {
        // Selection "1A2B3C4D5E", serial text "14124045".
        std::string key = "A3A2313C";
        for (int i = 0; i < 8; ++i)
            key.push_back(static_cast<char>((static_cast<uint8_t>(key[i]) + ZR5_WEB_DEVICE_KEY_OFFSET) & 0xFF));
        return key;
    }
    // Starts the threads and waits until the server listens.
    void StartServer()
    {
        ASSERT_TRUE(web->StartWebServices());
        for (int i = 0; i < 5000 && web->Port() == 0; ++i)
            usleep(1000);
        ASSERT_NE(web->Port(), 0);
    }
    // One connection: sends the bytes (nothing when empty) and reads the answer to its end.
    Bytes Exchange(const Bytes& frame)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(web->Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Bytes answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            ADD_FAILURE() << "no connection";
            return answer;
        }
        // A frame beyond the server's buffer may meet a closed connection.
        if (!frame.empty())
            (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        else
            shutdown(fd, SHUT_WR);
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.insert(answer.end(), buffer, buffer + n);
        close(fd);
        return answer;
    }
    // A request as an encrypted frame would bring it (mode 1).
    std::string Post(const std::string& text, uint32_t mode = 1) { return web->ProcessPOST(text, mode, false).c_str(); }
    std::string Login(const std::string& user, const std::string& password, uint32_t mode = 1)
    {
        return Post("{\"FunctionCall\":\"Login\",\"Username\":\"" + user + "\",\"Password\":\"" + password +
                        "\",\"Operation\":\"Login\"}",
                    mode);
    }
    // The session key of a granted login answer.
    static std::string KeyOf(const std::string& answer)
    {
        size_t at = answer.find("\"SessionID\":\"");
        return at == std::string::npos ? "" : answer.substr(at + 13, 16);
    }
    std::string Call(const std::string& functionCall, const std::string& session, uint32_t mode = 1)
    {
        return Post("{\"FunctionCall\":\"" + functionCall + "\",\"SessionID\":\"" + session + "\"}", mode);
    }
    // Moves the platform clock and waits until the timer thread has counted those seconds.
    void AdvanceSeconds(unsigned seconds)
    {
        const uint64_t target = web->TimerSeconds() + seconds;
        PlatformClock::Advance(static_cast<uint64_t>(seconds) * 1000);
        // Waits for the timer thread to work the seconds off; the bound only
        // matters when it never does.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (web->TimerSeconds() < target && std::chrono::steady_clock::now() < end)
            usleep(1000);
        ASSERT_GE(web->TimerSeconds(), target);
    }

    std::unique_ptr<TempBoardRoot> root;
    uint8_t pcb[sizeof(PCB_DATA)];
    std::unique_ptr<CController> controller;
    std::unique_ptr<CWebProtocol> web;
};
