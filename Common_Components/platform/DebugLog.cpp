/*
 * Formats log lines and keeps them in a memory buffer that wraps, with an optional file holding
 * the same text at the same offsets. Log checks the level and calls Write, which builds the line
 * in m_line, prints it and has AppendToBuffer store it. m_used is where the next line goes;
 * m_written marks the end of all text, including older text that lies behind m_used after a wrap.
 * m_line, the buffer and both offsets are shared, so Write and AttachFile hold m_lock around them.
 */
#include "platform/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include "platform/MutexLocker.h"

namespace {
bool WriteAllAt(int fd, const char* data, size_t length, off_t offset)
{
    // pwrite may take only part of the data, so the loop goes on with the rest at the advanced
    // offset.
    while (length > 0) {
        ssize_t n = pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}
}  // namespace

void DebugLog::FreeBuffer::operator()(char* p) const
{
    // The buffer comes from calloc, so the default delete[] of unique_ptr would be wrong.
    free(p);
}

DebugLog::DebugLog()
    : m_level(1), m_buffer(static_cast<char*>(calloc(kBufferSize, 1))), m_used(0), m_written(0),
      m_writeOnExit(true), m_fileFd(-1)
{
    memset(m_line, 0, sizeof(m_line));
    if (!m_buffer) {
        fprintf(stderr, "no memory for the log buffer\n");
        abort();
    }
}

DebugLog::~DebugLog()
{
    // An attached file is up to date already.
    if (m_writeOnExit && m_fileFd < 0)
        WriteLogFile();
    DetachFile();
}

bool DebugLog::AttachFile(const char* path)
{
    if (path == nullptr)
        return false;
    MutexLocker lock(m_lock);
    if (m_fileFd >= 0)
        close(m_fileFd);
    m_fileFd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fileFd < 0)
        return false;
    // Lines of this run logged before the file was attached.
    std::string early(m_buffer.get(), strnlen(m_buffer.get(), kBufferSize));
    // The log of the run before (up to its first zero byte) stays in front.
    memset(m_buffer.get(), 0, m_written);
    uint32_t kept = 0;
    while (kept < kBufferSize) {
        ssize_t n = pread(m_fileFd, m_buffer.get() + kept, kBufferSize - kept, kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        kept += static_cast<uint32_t>(n);
    }
    const uint32_t read = kept;
    kept = static_cast<uint32_t>(strnlen(m_buffer.get(), kept));
    // If the file holds 3 characters, a zero and 3 more bytes, read is 7 and kept is 3; the 4
    // bytes behind the text are cleared.
    memset(m_buffer.get() + kept, 0, read - kept);
    m_used = kept;
    m_written = kept;
    // The file is cut to the kept text so that its end matches m_used, where the next line is
    // written.
    if (ftruncate(m_fileFd, kept) != 0) {
        close(m_fileFd);
        m_fileFd = -1;
        return false;
    }
    // The early lines are replayed one by one through m_line, where AppendToBuffer takes its text;
    // pieces over 2047 characters are cut.
    for (size_t at = 0; at < early.size();) {
        size_t end = early.find('\n', at);
        end = end == std::string::npos ? early.size() : end + 1;
        size_t n = std::min(end - at, static_cast<size_t>(kLineSize - 1));
        memset(m_line, 0, sizeof(m_line));
        memcpy(m_line, early.data() + at, n);
        AppendToBuffer();
        at = end;
    }
    return true;
}

void DebugLog::DetachFile()
{
    MutexLocker lock(m_lock);
    if (m_fileFd >= 0)
        close(m_fileFd);
    m_fileFd = -1;
}

DebugLog& DebugLog::Instance()
{
    // Constructed on first use, so code that logs during static initialisation finds it ready.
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
        // snprintf returns the length it wanted, not what it wrote. With n at 2040 and 20 more
        // characters wanted, n stops at 2047, so the next call still has room for its zero.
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
    // Takes no lock itself; Write and AttachFile already hold it.
    uint32_t n = static_cast<uint32_t>(strnlen(m_line, sizeof(m_line)));
    // With m_used at 2097000, 152 bytes are free: a line of 100 is appended, one of 200 wraps to
    // the start.
    if (n <= kBufferSize - m_used) {
        memcpy(m_buffer.get() + m_used, m_line, n);
        if (m_fileFd >= 0)
            WriteAllAt(m_fileFd, m_line, n, m_used);
        m_used += n;
        m_written = std::max(m_written, m_used);
        return;
    }
    memcpy(m_buffer.get(), m_line, n);
    // Text between the two offsets is left from the round before. With m_used 2097100 and
    // m_written 2097150, those 50 bytes are zeroed, so the text ends where this round stopped.
    if (m_written > m_used)
        memset(m_buffer.get() + m_used, 0, m_written - m_used);
    m_written = std::max(n, m_used);
    if (m_fileFd >= 0) {
        // The file is what the buffer holds up to its first zero byte: the
        // new line at the start, then the older text up to the old end.
        WriteAllAt(m_fileFd, m_line, n, 0);
        if (ftruncate(m_fileFd, std::max(m_used, n)) != 0) {
            // The file keeps more old text than the buffer; nothing is lost.
        }
    }
    // Changed last, because the steps above still need the old end.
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
    // fclose flushes what stdio still holds, so its result counts as well.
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

std::string DebugLog::Text() const
{
    MutexLocker lock(m_lock);
    // After a wrap this is only the text since the buffer's start was reused, without the older
    // lines behind m_used.
    return std::string(m_buffer.get(), m_used);
}
