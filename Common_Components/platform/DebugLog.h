// The process-wide logger: lines go to standard output and into a 2 MiB
// wrapping memory buffer that is written to ZR-5.log at normal exit. The
// program also keeps the file as it goes (AttachFile): every line lands in
// the file at once, at the place it has in the buffer, so the log of a run
// that was killed or crashed is there at the next start, which goes on
// behind it.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include "platform/PThreadMutex.h"

class DebugLog {
public:
    static const unsigned kLineSize = 2048;
    static const uint32_t kBufferSize = 2097152;

    DebugLog();
    ~DebugLog();   // writes the log file
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // The one logger of the process.
    static DebugLog& Instance();

    void SetLevel(int level) { m_level.store(level, std::memory_order_relaxed); }
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    void Write(const char* file, const char* function, int level, const char* format, va_list args);
    char* GetLineBuffer() { return m_line; }
    void AppendToBuffer();
    // Writes the buffer from its start up to the first zero byte to path.
    bool WriteLogFile(const char* path = "ZR-5.log");

    const char* Buffer() const { return m_buffer.get(); }
    uint32_t Used() const { return m_used; }
    // The text kept so far, taken under the log's lock (for a reader on
    // another thread than the writers).
    std::string Text() const;
    // Tests and tools that must not leave a log file behind turn it off.
    void SetWriteOnExit(bool on) { m_writeOnExit = on; }
    bool WritesOnExit() const { return m_writeOnExit; }
    // Keeps path up to date with every line from now on. What the file
    // already holds (up to its first zero byte, at most the buffer size)
    // becomes the start of the buffer, so the new lines follow the log of
    // the run before. False when the file cannot be opened.
    bool AttachFile(const char* path = "ZR-5.log");
    void DetachFile();

private:
    std::atomic<int> m_level;
    char m_line[kLineSize];
    struct FreeBuffer {
        void operator()(char* p) const;
    };
    // Zero-filled by the allocator: a page takes memory only once text
    // reaches it.
    std::unique_ptr<char[], FreeBuffer> m_buffer;
    uint32_t m_used;
    uint32_t m_written;   // no text at or behind this offset (all zeros)
    bool m_writeOnExit;
    int m_fileFd;
    mutable PThreadMutex m_lock;
};

void Log(const char* file, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void SetLogLevel(int level);

// Base name of a source path, for the file argument of Log.
constexpr const char* LogBaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

#define ZR5_LOG(level, ...) Log(LogBaseName(__FILE__), __func__, (level), __VA_ARGS__)
