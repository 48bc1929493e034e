/*
 * Runs the challenge exchange with one module as a state machine driven from two sides. Step is
 * called once per turn and names the next frame to send, while the two On methods take the replies
 * and move the state on. A reply must arrive before the next Step, because a turn that finds the
 * machine still waiting fails and starts over. The caller's session key slot holds the initial key
 * first and the session key after a match.
 */
#include "devices/CModuleAuthentication.h"

#include <cstring>
#include "BuildSettings.h"

using namespace ModuleBus;

namespace {
const uint8_t kSessionLeadByte = 0x5B;
}

void CModuleAuthentication::Reset()
{
    m_state = MODULE_AUTH_START;
    memset(m_moduleChallenge, 0, sizeof(m_moduleChallenge));
    memset(m_controllerChallenge, 0, sizeof(m_controllerChallenge));
    memset(m_challengeBody, 0, sizeof(m_challengeBody));
}

CModuleAuthentication::Action CModuleAuthentication::Fail()
{
    Reset();
    return kFailed;
}

CModuleAuthentication::Action CModuleAuthentication::Step(uint32_t serial, uint8_t* sessionKey)
{
    switch (m_state) {
    case MODULE_AUTH_START:
        // The initial key must be in the slot before any challenge is sent, as command 15 is
        // encrypted with it. Later steps ignore sessionKey.
        if (sessionKey == nullptr || !DeriveInitialKey(serial, sessionKey))
            return Fail();
        m_state = MODULE_AUTH_SEND_REQUEST;
        return kNothing;
    case MODULE_AUTH_SEND_REQUEST:
        m_state = MODULE_AUTH_AWAIT_CHALLENGE;
        return kSendRequest;
    case MODULE_AUTH_SEND_CHALLENGE: {
        uint32_t value = 0;
        RandomBytes(&value, sizeof(value));
        Spread(value, m_controllerChallenge);
        memcpy(m_challengeBody, m_controllerChallenge, kKeySize);
        // The module's challenge rotated left by one byte.
        memcpy(m_challengeBody + kKeySize, m_moduleChallenge + 1, kKeySize - 1);
        // The byte that rotation pushed out goes last: m0 m1 ... m15 is sent as m1 ... m15 m0.
        m_challengeBody[2 * kKeySize - 1] = m_moduleChallenge[0];
        m_state = MODULE_AUTH_AWAIT_ANSWER;
        return kSendChallenge;
    }
    case MODULE_AUTH_DONE:
        return kAuthenticated;
    default:
        // Waiting with nothing arrived since the last turn, or refused.
        return Fail();
    }
}

bool CModuleAuthentication::OnModuleChallenge(const uint8_t* data16)
{
    if (data16 == nullptr || m_state != MODULE_AUTH_AWAIT_CHALLENGE)
        return false;
    memcpy(m_moduleChallenge, data16, kKeySize);
    m_state = MODULE_AUTH_SEND_CHALLENGE;
    return true;
}

bool CModuleAuthentication::OnChallengeAnswer(const uint8_t* data16, uint8_t* sessionKey)
{
    if (data16 == nullptr || sessionKey == nullptr || m_state != MODULE_AUTH_AWAIT_ANSWER)
        return false;
    // Rotated right by one byte: the last byte first.
    uint8_t answer[kKeySize];
    answer[0] = data16[kKeySize - 1];
    memcpy(answer + 1, data16, kKeySize - 1);
    // The session key overwrites the initial key only after a match. A mismatch leaves the slot
    // alone, and the next Step reports the failure.
    if (memcmp(answer, m_controllerChallenge, kKeySize) == 0 &&
        DeriveSessionKey(m_moduleChallenge, m_controllerChallenge, sessionKey))
        m_state = MODULE_AUTH_DONE;
    else
        m_state = MODULE_AUTH_REFUSED;
    // True means the reply was consumed, not that the module passed; State tells that.
    return true;
}

void CModuleAuthentication::Spread(uint32_t value, uint8_t* out16)
{
    uint8_t bytes[4];
    Put32(bytes, value);
    // Copies overlap by one byte, each overwriting the last byte of the one before. For 0x44332211
    // the result is 11 22 33 five times, then 44 at offset 15.
    for (unsigned offset = 0; offset <= 12; offset += 3)
        memcpy(out16 + offset, bytes, sizeof(bytes));
}

bool CModuleAuthentication::DeriveInitialKey(uint32_t serial, uint8_t* out16)
{
    if (out16 == nullptr)
        return false;
    uint8_t block[kKeySize];
    Spread(serial, block);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(ZR5_MODULE_BASE_BLOCK);
    for (unsigned i = 0; i < kKeySize; ++i)
        block[i] ^= base[i];
    return AesEcb(reinterpret_cast<const uint8_t*>(ZR5_MODULE_CHALLENGE_KEY), block, out16, kKeySize, true);
}

bool CModuleAuthentication::DeriveSessionKey(const uint8_t* moduleChallenge, const uint8_t* controllerChallenge,
                                             uint8_t* out16)
{
    if (moduleChallenge == nullptr || controllerChallenge == nullptr || out16 == nullptr)
        return false;
    uint8_t block[kKeySize];
    // The parts fill the block exactly: 1 + 6 + 4 + 5 = 16 bytes. Both ends must keep this order
    // to reach the same key.
    block[0] = kSessionLeadByte;
    for (unsigned i = 0; i < 6; ++i)
        block[1 + i] = moduleChallenge[i] ^ controllerChallenge[i];
    memcpy(block + 7, controllerChallenge + 6, 4);
    memcpy(block + 11, moduleChallenge + 6, 5);
    bool ok = AesEcb(reinterpret_cast<const uint8_t*>(ZR5_MODULE_SESSION_MASTER_KEY), block, out16, kKeySize, true);
    memset(block, 0, sizeof(block));
    return ok;
}
