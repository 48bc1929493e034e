/*
 * Calls wolfSSL through function pointers that are looked up at run time. Load, AesEcb and
 * Pbkdf2Sha256 all go through TheCalls, which runs LoadOnce on first use and hands out the table
 * only if every lookup succeeded. A failed load is final: later calls return false without trying
 * again, and Load can still copy out the stored reason.
 */
#include "platform/CryptoLibrary.h"

#include <dlfcn.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/hash.h>
#include <wolfssl/wolfcrypt/pwdbased.h>
#include <cstring>
#include <mutex>
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

#ifndef ZR5_WOLFSSL_SONAME
#error "ZR5_WOLFSSL_SONAME names the wolfSSL shared object (set by the build)"
#endif

namespace CryptoLibrary {
namespace {

// The calls, typed from the library's own declarations.
struct Calls {
    decltype(&wc_AesInit) aesInit = nullptr;
    decltype(&wc_AesSetKeyDirect) aesSetKeyDirect = nullptr;
    decltype(&wc_AesEncryptDirect) aesEncryptDirect = nullptr;
    decltype(&wc_AesDecryptDirect) aesDecryptDirect = nullptr;
    decltype(&wc_AesFree) aesFree = nullptr;
    decltype(&wc_PBKDF2) pbkdf2 = nullptr;
};

// The other fields are written only inside the call_once and read after it has returned, so they
// need no lock of their own.
struct Library {
    std::once_flag once;
    bool loaded = false;
    std::string reason;
    Calls calls;
};

Library& TheLibrary()
{
    static Library library;
    return library;
}

template <typename T>
bool Find(void* handle, const char* name, T& out, std::string& reason)
{
    out = reinterpret_cast<T>(dlsym(handle, name));
    // The reason is written only while it is empty, so it keeps the first name that was not found.
    if (out == nullptr && reason.empty())
        reason = std::string("no ") + name + " in " ZR5_WOLFSSL_SONAME;
    return out != nullptr;
}

void LoadOnce(Library& library)
{
    // Kept for the life of the program: the calls are used from any thread.
    void* handle = dlopen(ZR5_WOLFSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        library.reason = std::string(ZR5_WOLFSSL_SONAME " cannot be loaded: ") + (error ? error : "unknown error");
    } else {
        Calls& c = library.calls;
        std::string& r = library.reason;
        // Every call is looked up, so the reason names each one missing.
        bool all = Find(handle, "wc_AesInit", c.aesInit, r);
        // Find stands left of the && so that it runs even when an earlier lookup has failed.
        all = Find(handle, "wc_AesSetKeyDirect", c.aesSetKeyDirect, r) && all;
        all = Find(handle, "wc_AesEncryptDirect", c.aesEncryptDirect, r) && all;
        all = Find(handle, "wc_AesDecryptDirect", c.aesDecryptDirect, r) && all;
        all = Find(handle, "wc_AesFree", c.aesFree, r) && all;
        all = Find(handle, "wc_PBKDF2", c.pbkdf2, r) && all;
        library.loaded = all;
    }
    if (!library.loaded)
        ZR5_LOG(1, "the AES library %s: every encrypted frame and web password check fails\n", library.reason.c_str());
}

const Calls* TheCalls()
{
    Library& library = TheLibrary();
    // Threads that arrive during the first load wait here until it has finished.
    std::call_once(library.once, LoadOnce, std::ref(library));
    return library.loaded ? &library.calls : nullptr;
}

}  // namespace

bool Load(std::string* reason)
{
    const bool ok = TheCalls() != nullptr;
    if (!ok && reason != nullptr)
        *reason = TheLibrary().reason;
    return ok;
}

bool AesEcb(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t length, bool encrypt)
{
    // A length of 32 is two blocks; 20 leaves a remainder of 4 and is refused before the library
    // is touched.
    if (key == nullptr || in == nullptr || out == nullptr || length % kAesBlockSize != 0)
        return false;
    if (length == 0)
        return true;
    const Calls* calls = TheCalls();
    if (calls == nullptr)
        return false;
    Aes aes;
    if (calls->aesInit(&aes, nullptr, INVALID_DEVID) != 0)
        return false;
    // From here on a failure only clears ok, so that the cipher state is still freed and the block
    // wiped below. The direction matters because AES decryption uses a different key schedule.
    bool ok = calls->aesSetKeyDirect(&aes, key, kAesKeySize, nullptr, encrypt ? AES_ENCRYPTION : AES_DECRYPTION) == 0;
    // Block by block through a copy, so that in and out may overlap.
    uint8_t block[kAesBlockSize];
    for (size_t at = 0; ok && at < length; at += kAesBlockSize) {
        memcpy(block, in + at, kAesBlockSize);
        ok = (encrypt ? calls->aesEncryptDirect(&aes, out + at, block) : calls->aesDecryptDirect(&aes, out + at, block)) ==
             0;
    }
    calls->aesFree(&aes);
    // The copy still holds the last input block, which is plain text when encrypting.
    kmemset_s(block, sizeof(block), 0, sizeof(block));
    return ok;
}

bool Pbkdf2Sha256(uint8_t* out, unsigned outLength, const uint8_t* password, unsigned passwordLength,
                  const uint8_t* salt, unsigned saltLength, unsigned iterations)
{
    const Calls* calls = TheCalls();
    // The order of the tests keeps the library from being called without a table or an output
    // buffer; wolfCrypt returns 0 for success.
    return calls != nullptr && out != nullptr &&
           calls->pbkdf2(out, password, static_cast<int>(passwordLength), salt, static_cast<int>(saltLength),
                         static_cast<int>(iterations), static_cast<int>(outLength), WC_SHA256) == 0;
}

}  // namespace CryptoLibrary
