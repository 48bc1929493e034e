#include "platform/DebugLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include "platform/MutexLocker.h"

DebugLog::DebugLog() : m_level(1), m_buffer(new char[kBufferSize]), m_used(0), m_writeOnExit(true)
{
    memset(m_line, 0, sizeof(m_line));
    memset(m_buffer.get(), 0, kBufferSize);
}

DebugLog::~DebugLog()
{
    if (m_writeOnExit)
        WriteLogFile();
}

DebugLog& DebugLog::Instance()
{
    static DebugLog instance;
    return instance;
}

// Constructed during static initialisation, before main runs.
static DebugLog& g_earlyLogger = DebugLog::Instance();

void DebugLog::Write(const char* file, const char* function, int level, const char* format, va_list args)
{
    if (format == nullptr || level > GetLevel())
        return;
    MutexLocker lock(m_lock);
    memset(m_line, 0, sizeof(m_line));
    size_t n = 0;
    time_t now = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow) != nullptr)
        n = strftime(m_line, sizeof(m_line), "%d-%m-%Y | %X :: ", &tmNow);
    int w;
    if (file != nullptr) {
        w = snprintf(m_line + n, sizeof(m_line) - n, "%s::", file);
        n = (w > 0) ? std::min(sizeof(m_line) - 1, n + static_cast<size_t>(w)) : n;
    }
    if (function != nullptr) {
        w = snprintf(m_line + n, sizeof(m_line) - n, "%s", function);
        n = (w > 0) ? std::min(sizeof(m_line) - 1, n + static_cast<size_t>(w)) : n;
    }
    w = snprintf(m_line + n, sizeof(m_line) - n, " => ");
    n = (w > 0) ? std::min(sizeof(m_line) - 1, n + static_cast<size_t>(w)) : n;
    vsnprintf(m_line + n, sizeof(m_line) - n, format, args);
    printf("%s", m_line);
    AppendToBuffer();
}

void DebugLog::AppendToBuffer()
{
    uint32_t n = static_cast<uint32_t>(strnlen(m_line, sizeof(m_line)));
    if (n <= kBufferSize - m_used) {
        memcpy(m_buffer.get() + m_used, m_line, n);
        m_used += n;
        return;
    }
    memcpy(m_buffer.get(), m_line, n);
    memset(m_buffer.get() + m_used, 0, kBufferSize - m_used);
    m_used = n;
}

bool DebugLog::WriteLogFile(const char* path)
{
    if (path == nullptr)
        return false;
    MutexLocker lock(m_lock);
    FILE* f = fopen(path, "w");
    if (f == nullptr)
        return false;
    size_t len = strnlen(m_buffer.get(), kBufferSize);
    bool ok = fwrite(m_buffer.get(), 1, len, f) == len;
    ok = (fclose(f) == 0) && ok;
    return ok;
}

void Log(const char* file, const char* function, int level, const char* format, ...)
{
    DebugLog& log = DebugLog::Instance();
    if (format == nullptr || level > log.GetLevel())
        return;
    va_list args;
    va_start(args, format);
    log.Write(file, function, level, format, args);
    va_end(args);
}

void SetLogLevel(int level)
{
    DebugLog::Instance().SetLevel(level);
}
