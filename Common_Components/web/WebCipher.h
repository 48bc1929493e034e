// AES-128 in ECB mode over whole 16-byte blocks, in place: the cipher of
// the web frames and of the web data files.
#pragma once
#include <cstdint>

namespace WebCipher {
constexpr unsigned kBlockSize = 16;
constexpr unsigned kKeySize = 16;
// direction 0 encrypts, 1 decrypts. length must be a whole number of
// blocks; false (nothing done) otherwise, and false when the cipher fails.
bool AesEcb(int direction, uint8_t* buffer, unsigned length, const uint8_t* key);
}  // namespace WebCipher
