#include "web/WebCipher.h"

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include "platform/BoundedMemory.h"

bool WebCipher::AesEcb(int direction, uint8_t* buffer, unsigned length, const uint8_t* key)
{
    if (buffer == nullptr || key == nullptr || length % kBlockSize != 0 || (direction != 0 && direction != 1))
        return false;
    if (length == 0)
        return true;
    Aes aes;
    if (wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0)
        return false;
    bool ok = wc_AesSetKeyDirect(&aes, key, kKeySize, nullptr, direction == 0 ? AES_ENCRYPTION : AES_DECRYPTION) == 0;
    uint8_t block[kBlockSize];
    for (unsigned at = 0; ok && at < length; at += kBlockSize) {
        ok = (direction == 0 ? wc_AesEncryptDirect(&aes, block, buffer + at)
                             : wc_AesDecryptDirect(&aes, block, buffer + at)) == 0;
        if (ok)
            kmemcpy_s(buffer + at, kBlockSize, block, kBlockSize);
    }
    kmemset_s(block, sizeof block, 0, sizeof block);
    wc_AesFree(&aes);
    return ok;
}
