/*
 * Checks the arguments and then passes the same buffer as input and output to the platform's AES,
 * turning direction 0 into its encrypt flag; a length of zero passes the check.
 */
#include "web/WebCipher.h"

#include "platform/CryptoLibrary.h"

bool WebCipher::AesEcb(int direction, uint8_t* buffer, unsigned length, const uint8_t* key)
{
    if (buffer == nullptr || key == nullptr || length % kBlockSize != 0 || (direction != 0 && direction != 1))
        return false;
    return CryptoLibrary::AesEcb(key, buffer, buffer, length, direction == 0);
}
