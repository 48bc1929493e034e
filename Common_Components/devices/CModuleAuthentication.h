// Authentication of one expansion module and the key derivations it uses.
// The controller derives the module's initial key from its serial number,
// asks for the module's challenge (command 13 under the broadcast key),
// answers it with its own challenge (command 15 under the initial key) and,
// when the module returns the controller challenge, derives the session key
// from both challenges. The step values are ModuleAuthState 0..6.
#pragma once
#include <cstdint>
#include "devices/ModuleBusFrame.h"

enum ModuleAuthState : uint8_t {
    MODULE_AUTH_START = 0,
    MODULE_AUTH_SEND_REQUEST = 1,
    MODULE_AUTH_AWAIT_CHALLENGE = 2,
    MODULE_AUTH_SEND_CHALLENGE = 3,
    MODULE_AUTH_AWAIT_ANSWER = 4,
    MODULE_AUTH_DONE = 5,
    MODULE_AUTH_REFUSED = 6,
};

class CModuleAuthentication {
public:
    // What one turn asks of the poller.
    enum Action : uint8_t {
        kNothing,        // no frame this turn (the initial key was derived)
        kSendRequest,    // send command 13 (no body data)
        kSendChallenge,  // send command 15 with the 32 body bytes of ChallengeBody
        kAuthenticated,  // clear the authentication request
        kFailed,         // mark the module offline, answer countdown 30 s
    };

    static constexpr unsigned kChallengeBodySize = 32;

    CModuleAuthentication() { Reset(); }

    void Reset();
    uint8_t State() const { return m_state; }

    // One turn of the transaction selection. sessionKey is the module's
    // session-key slot (16 bytes): step 0 writes the initial key there.
    Action Step(uint32_t serial, uint8_t* sessionKey);
    // After kSendChallenge: the body data of command 15.
    const uint8_t* ChallengeBody() const { return m_challengeBody; }

    // Reply 14 (the module's 16-byte challenge); taken only while the
    // challenge is awaited. True when taken.
    bool OnModuleChallenge(const uint8_t* data16);
    // Reply 15 (the module's 16-byte answer); taken only while it is
    // awaited. A match derives the session key into sessionKey. True when taken.
    bool OnChallengeAnswer(const uint8_t* data16, uint8_t* sessionKey);

    // The four bytes of value (least significant first) copied five times
    // into 16 bytes at offsets 0, 3, 6, 9 and 12.
    static void Spread(uint32_t value, uint8_t* out16);
    // Initial key: the spread serial XOR the base block, encrypted with the
    // challenge key.
    static bool DeriveInitialKey(uint32_t serial, uint8_t* out16);
    // Session key: [0x5B], module[0..5] XOR controller[0..5], controller[6..9],
    // module[6..10], encrypted with the session master key.
    static bool DeriveSessionKey(const uint8_t* moduleChallenge, const uint8_t* controllerChallenge, uint8_t* out16);

private:
    Action Fail();

    uint8_t m_state;
    uint8_t m_moduleChallenge[ModuleBus::kKeySize];
    uint8_t m_controllerChallenge[ModuleBus::kKeySize];
    uint8_t m_challengeBody[kChallengeBodySize];
};
