// Stored form of the web login passwords. A password is kept in its 33-byte
// field as "$W$", 8 salt characters and 21 characters of a salted PBKDF2
// (SHA-256) digest, so the definitions file never holds it in clear. A field
// that does not carry the marker is compared as clear text (a block written
// before or restored from such a file).
#pragma once
#include "platform/AnsiString.h"

namespace WebPassword {
constexpr int kStoredLength = 32;
// The stored form of a clear password with a fresh random salt; a text that
// already is a stored form is kept. Empty when no salt could be drawn.
AnsiString Secure(const AnsiString& password);
// The stored form with the given 8-character salt.
AnsiString SecureWithSalt(const AnsiString& password, const AnsiString& salt);
bool IsStoredForm(const AnsiString& text);
// True when the given password is the one the stored field holds.
bool Matches(const char* storedField, const AnsiString& given);
}  // namespace WebPassword
