// The block cipher and password hash of the encrypted links and the web
// users: wolfSSL's AES-128 direct block calls and PBKDF2. The library is
// loaded by its shared-object name on the first call (it is not linked into
// the program, so the threads that never encrypt carry none of its
// thread-local data). When it cannot be loaded, every call fails and the
// reason is logged once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace CryptoLibrary {

static const unsigned kAesBlockSize = 16;
static const unsigned kAesKeySize = 16;

// Loads the library (once); false with the reason when it is not there.
bool Load(std::string* reason = nullptr);

// Each 16-byte block alone with the 16-byte key (ECB, no chaining); length a
// multiple of 16 (0 is done at once). in and out may be the same buffer or
// overlap. False on a bad argument or a failed library call; out is then
// not to be used.
bool AesEcb(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t length, bool encrypt);

// PBKDF2 with HMAC-SHA-256. False when the library refused.
bool Pbkdf2Sha256(uint8_t* out, unsigned outLength, const uint8_t* password, unsigned passwordLength,
                  const uint8_t* salt, unsigned saltLength, unsigned iterations);

}  // namespace CryptoLibrary
