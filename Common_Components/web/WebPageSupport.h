// Helpers shared by the page objects: the encrypted data files that the
// pages fetch. (The component lock is LockComponents of core/CController.h.)
#pragma once
#include <memory>
#include "platform/AnsiString.h"
#include "platform/MutexLocker.h"

// Writes text zero-padded to whole 16-byte blocks and encrypted with
// AES-128-ECB under the 16-byte key as folder + fileName (no checksum
// trailer), replacing the old file only once the new one is whole. The
// buffer comes from the process-wide pool. False when nothing was written
// (empty text, no buffer, a bad key, a failed write).
bool WriteEncryptedWebFile(const AnsiString& text, const char* folder, const char* fileName, const AnsiString& key);
