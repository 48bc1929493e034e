// AES-128-ECB without padding by a second implementation (OpenSSL), for the
// tests that read and write the web protocol's encrypted frames and files.
#pragma once
#include <openssl/evp.h>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> Aes(bool encrypt, const std::vector<uint8_t>& in, const std::string& key)
{
    std::vector<uint8_t> out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), nullptr,
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}
