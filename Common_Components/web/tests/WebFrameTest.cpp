// The request server on loopback: plain and encrypted frames byte for byte,
// the device key, and frames that are refused.
#include "web/tests/WebFixture.h"

namespace {
const std::string kPing = "{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"Ping\"}";
const std::string kSuccess = "{\"Result\":\"Success\"}";
const std::string kError = "{\"Result\":\"Error\"}";
}  // namespace

TEST_F(WebFixture, DeviceKeyAndIdentityTexts)
{
    EXPECT_EQ(std::string(web->MacAddressText().c_str()), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(std::string(web->DeviceKey().c_str()), ExpectedDeviceKey());
    struct Case {
        uint32_t serial;
        const char* text;
    } cases[] = {
        {0x80000001, "14001001"},   // generation 8: 2014, day 1, unit 1
        {0x80123045, "14124045"},
        {0x40000999, " 5001999"},   // 2005: the leading zero shows as a blank
        {0x30000001, ""},           // unknown generation
        {0x800A0001, ""},           // a day digit that is no digit
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(CWebProtocol::SerialNumberText(c.serial).c_str()), c.text) << std::hex << c.serial;
    // Without a factory block there is no key.
    MakeWeb(false);
    EXPECT_TRUE(web->DeviceKey().IsEmpty());
}

TEST_F(WebFixture, PlainAndEncryptedFramesByteForByte)
{
    StartServer();
    Bytes answer = Exchange(RequestFrame(kPing, 0));
    Bytes expected = {25, 0, 0, 0};
    expected.insert(expected.end(), kSuccess.begin(), kSuccess.end());
    expected.push_back(0);
    EXPECT_EQ(answer, expected);

    // Mode 1: the answer is the text NUL-padded to whole blocks, encrypted
    // with the device key, then mode byte 1.
    const std::string key = ExpectedDeviceKey();
    answer = Exchange(RequestFrame(kPing, 1, key));
    Bytes clear(kSuccess.begin(), kSuccess.end());
    clear.resize(32, 0);
    expected = {37, 0, 0, 0};
    Bytes encrypted = Aes(true, clear, key);
    expected.insert(expected.end(), encrypted.begin(), encrypted.end());
    expected.push_back(1);
    EXPECT_EQ(answer, expected);

    // Mode 2 without a session and mode 3 are read as plain text and
    // answered plainly with mode 0.
    for (uint8_t mode : {2, 3, 200}) {
        answer = Exchange(RequestFrame(kPing, mode));
        ASSERT_EQ(answer.size(), 25u) << int(mode);
        EXPECT_EQ(answer.back(), 0) << int(mode);
        EXPECT_EQ(AnswerText(answer), kSuccess);
    }
}

TEST_F(WebFixture, AnswerLengthsRoundToBlocksOnlyWhenEncrypted)
{
    const std::string key = ExpectedDeviceKey();
    for (size_t length : {31u, 32u, 33u}) {
        const std::string text = "{\"Main\":\"" + std::string(length - 11, 'x') + "\"}";
        ASSERT_EQ(text.size(), length);
        web->SetPageHandler("WebGetMain", [text](CWebProtocol&, const WebPageCall&) { return AnsiString(text); });
        for (uint8_t mode : {0, 1}) {
            const Bytes frame = RequestFrame("{\"FunctionCall\":\"WebGetMain\"}", mode, mode ? key : "");
            memcpy(web->RequestBuffer(), frame.data(), frame.size());
            const uint32_t total = web->ProcessFrame(static_cast<uint32_t>(frame.size() - 1));
            const Bytes answer(web->RequestBuffer(), web->RequestBuffer() + total);
            const size_t m = mode ? (length + 15) / 16 * 16 : length;
            EXPECT_EQ(total, m + 5) << length << " mode " << int(mode);
            EXPECT_EQ(LengthField(answer), total);
            EXPECT_EQ(answer.back(), mode);
            EXPECT_EQ(AnswerText(answer, mode ? key : ""), text);
        }
    }
}

TEST_F(WebFixture, BadFramesAreRefusedAndTheServerGoesOn)
{
    StartServer();
    const std::string key = ExpectedDeviceKey();
    // A connection that closes without sending gets nothing.
    EXPECT_TRUE(Exchange(Bytes()).empty());
    // A lone mode byte, and text that is no JSON object.
    EXPECT_EQ(AnswerText(Exchange(Bytes{0})), kError);
    EXPECT_EQ(AnswerText(Exchange(RequestFrame("{\"FunctionCall\":", 0))), kError);
    // An encrypted payload that is not whole blocks is not decrypted.
    Bytes partial = RequestFrame(kPing, 1, key);
    partial.erase(partial.begin() + 20, partial.end() - 1);
    Bytes answer = Exchange(partial);
    ASSERT_EQ(answer.size(), 37u);
    EXPECT_EQ(answer.back(), 1);
    EXPECT_EQ(AnswerText(answer, key), kError);
    // A frame beyond the buffer is cut to its first 32768 bytes (its
    // answer may be lost to the reset of the unread rest).
    Bytes big(40000, 'x');
    big.back() = 0;
    Exchange(big);
    // Bytes of the cut frame do not leak into the next one.
    EXPECT_EQ(AnswerText(Exchange(RequestFrame(kPing, 0))), kSuccess);
    EXPECT_EQ(AnswerText(Exchange(RequestFrame(kPing, 1, key)), key), kSuccess);
}

TEST_F(WebFixture, ModeOneWithoutDeviceKeyIsRefused)
{
    MakeWeb(false);
    const Bytes frame = RequestFrame(kPing, 1, ExpectedDeviceKey());
    memcpy(web->RequestBuffer(), frame.data(), frame.size());
    const uint32_t total = web->ProcessFrame(static_cast<uint32_t>(frame.size() - 1));
    const Bytes answer(web->RequestBuffer(), web->RequestBuffer() + total);
    EXPECT_EQ(answer.back(), 0);
    EXPECT_EQ(AnswerText(answer), kError);
}

TEST_F(WebFixture, LoginOverTheWireWithTheSessionKey)
{
    StartServer();
    const std::string deviceKey = ExpectedDeviceKey();
    const std::string login = std::string("{\"FunctionCall\":\"Login\",\"Username\":\"") + ZR5_WEB_INSTALLER_LOGIN +
                              "\",\"Password\":\"" + ZR5_WEB_INSTALLER_LOGIN + "\",\"Operation\":\"Login\"}";
    const std::string granted = AnswerText(Exchange(RequestFrame(login, 1, deviceKey)), deviceKey);
    const std::string session = KeyOf(granted);
    ASSERT_EQ(session.size(), 16u) << granted;
    EXPECT_EQ(granted, "{\"SessionLevel\":\"Installer\",\"SessionID\":\"" + session + "\",\"Access\":\"Granted\"}");
    for (char c : session)
        EXPECT_TRUE(c >= 33 && c <= 126 && !strchr("\"%,:\\{}", c)) << c;
    // Mode 2 frames use the session key both ways.
    const Bytes answer = Exchange(RequestFrame(kPing, 2, session));
    EXPECT_EQ(answer.back(), 2);
    EXPECT_EQ(AnswerText(answer, session), kSuccess);
    // A login in a plain frame would give the key away: refused.
    EXPECT_EQ(AnswerText(Exchange(RequestFrame(login, 0))), kError);
}
