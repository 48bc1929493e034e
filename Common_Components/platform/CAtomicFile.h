// A file that replaces its target as a whole: written to a temporary file
// in the target's folder, flushed, then renamed over the target. Until the
// commit the target is untouched; a failed or abandoned write leaves it so.
#pragma once
#include <string>
#include "platform/CFile.h"

class CAtomicFile : public CFile {
public:
    CAtomicFile();
    // Removes the temporary file when it was not committed.
    ~CAtomicFile() override;

    // Opens a new temporary file beside target for writing. permissions < 0:
    // an existing target keeps its permissions, a new one gets 0777 less the
    // umask; otherwise exactly the permissions given. A target that exists
    // but may not be written is refused (errno set), as opening it would be.
    bool Create(const std::string& target, int permissions = -1);
    // Flushes, closes and renames over the target, then syncs the folder.
    // With failIfExists an existing target makes it fail. On failure the
    // temporary file is removed, errno tells why, and the target is untouched.
    bool Commit(bool failIfExists = false);
    // Drops the temporary file; the target stays as it was.
    void Abandon();

    const std::string& GetTargetPath() const { return m_target; }
    bool IsPending() const { return m_pending; }

private:
    std::string m_target;
    bool m_pending;
};
