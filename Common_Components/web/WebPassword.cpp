/*
 * Makes and checks the stored form of a login password. Secure draws a salt and hands it to
 * SecureWithSalt, which derives the digest and spells it in the 64-character alphabet. Matches
 * takes the salt back out of the stored text, repeats the same derivation on the given password
 * and compares the results, so a change to the iterations, alphabet or lengths makes existing
 * stored forms stop matching.
 */
#include "web/WebPassword.h"

#include <sys/random.h>
#include <cstring>
#include "platform/BoundedMemory.h"
#include "platform/CryptoLibrary.h"

namespace {
const char kMarker[] = "$W$";
const int kMarkerLength = 3;
const int kSaltLength = 8;
const int kDigestLength = WebPassword::kStoredLength - kMarkerLength - kSaltLength;   // 21 characters
const int kIterations = 4096;
// 64 characters that need no escape in a JSON text or a request line.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

bool InAlphabet(char c)
{
    // strchr also finds the terminating zero of the alphabet, so a zero character has to be ruled
    // out first.
    return c != 0 && strchr(kAlphabet, c) != nullptr;
}
}  // namespace

bool WebPassword::IsStoredForm(const AnsiString& text)
{
    if (text.Length() != kStoredLength || text.Left(kMarkerLength) != kMarker)
        return false;
    for (int i = kMarkerLength; i < kStoredLength; ++i)
        if (!InAlphabet(text.GetAt(i)))
            return false;
    return true;
}

AnsiString WebPassword::SecureWithSalt(const AnsiString& password, const AnsiString& salt)
{
    if (salt.Length() != kSaltLength)
        return AnsiString();
    // 21 characters of 6 bits: 126 bits of a 16-byte digest.
    uint8_t digest[16];
    static_assert(kDigestLength * 6 <= static_cast<int>(sizeof digest) * 8, "the stored characters hold no more than the digest");
    if (!CryptoLibrary::Pbkdf2Sha256(digest, sizeof digest, reinterpret_cast<const uint8_t*>(password.c_str()),
                                     password.Length(), reinterpret_cast<const uint8_t*>(salt.c_str()), kSaltLength,
                                     kIterations))
        return AnsiString();
    std::string out(kMarker);
    out += salt.std_str();
    unsigned bits = 0, pending = 0, at = 0;
    // Takes six bits at a time, high bits first, and adds a digest byte when fewer than six
    // remain. The first byte gives one character and leaves 2 bits, the second brings that to 10,
    // so three bytes make four characters.
    while (static_cast<int>(out.size()) < kStoredLength) {
        if (bits < 6) {
            pending = (pending << 8) | (at < sizeof digest ? digest[at] : 0);
            ++at;
            bits += 8;
        }
        out.push_back(kAlphabet[(pending >> (bits - 6)) & 63]);
        bits -= 6;
    }
    kmemset_s(digest, sizeof digest, 0, sizeof digest);
    return AnsiString(out);
}

AnsiString WebPassword::Secure(const AnsiString& password)
{
    // Keeps a password that is saved again from being hashed twice, which would lock its user out.
    if (IsStoredForm(password))
        return password;
    uint8_t random[kSaltLength];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return AnsiString();
    std::string salt;
    // 256 is a multiple of 64, so the mask favours no character of the alphabet.
    for (uint8_t b : random)
        salt.push_back(kAlphabet[b & 63]);
    return SecureWithSalt(password, AnsiString(salt));
}

bool WebPassword::Matches(const char* storedField, const AnsiString& given)
{
    if (storedField == nullptr)
        return false;
    // Reads at most 33 bytes, so a field without a terminator ends there; at length 33 it is not
    // taken for a stored form.
    const AnsiString stored(std::string(storedField, strnlen(storedField, kStoredLength + 1)));
    // An empty field is no password: it never lets a login through.
    if (stored.IsEmpty())
        return false;
    if (!IsStoredForm(stored))
        return stored == given;
    const AnsiString computed = SecureWithSalt(given, stored.SubString(kMarkerLength, kSaltLength));
    // A failed derivation comes back empty and must be turned away before the loop indexes it.
    if (computed.Length() != kStoredLength)
        return false;
    // Compared in full so that the time does not tell where they differ.
    unsigned char difference = 0;
    for (int i = 0; i < kStoredLength; ++i)
        difference |= static_cast<unsigned char>(computed.GetAt(i) ^ stored.GetAt(i));
    return difference == 0;
}
