/*
 * Turns a text into a zero-padded, encrypted file: the text is copied into a pool buffer,
 * encrypted in place and saved, and the outcome is judged by the file's size on disk. Once the
 * buffer is allocated, every path reaches the single Free call.
 */
#include "web/WebPageSupport.h"

#include <sys/stat.h>
#include <string>
#include "core/CController.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"
#include "web/WebCipher.h"
#include "json/JSON.h"

bool WriteEncryptedWebFile(const AnsiString& text, const char* folder, const char* fileName, const AnsiString& key)
{
    const unsigned n = static_cast<unsigned>(text.Length());
    if (n == 0 || key.Length() != static_cast<int>(WebCipher::kKeySize))
        return false;
    uint8_t* buffer = static_cast<uint8_t*>(g_MemoryAllocation.Allocate(n + 16));
    if (buffer == nullptr) {
        ZR5_LOG(3, "no buffer for %s\n", fileName);
        return false;
    }
    // Clearing comes first because the zeros left behind the text are the padding.
    kmemset_s(buffer, n + 16, 0, n + 16);
    text.CopyToCharArray(reinterpret_cast<char*>(buffer), static_cast<int>(n + 16), true);
    // Rounds up to whole blocks: 20 bytes give 32, while 16 stay 16. The n + 16 bytes allocated
    // always cover it.
    const unsigned length = (n + 15) / 16 * 16;
    const std::string path = BoardPath(std::string(folder) + fileName);
    bool written = false;
    if (WebCipher::AesEcb(0, buffer, length, reinterpret_cast<const uint8_t*>(key.c_str()))) {
        JSON::SaveFile(fileName, folder, length, buffer, true);
        struct stat st;
        written = stat(path.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(length);
    }
    g_MemoryAllocation.Free(buffer);
    if (!written)
        ZR5_LOG(3, "%s was not written\n", fileName);
    return written;
}
