#include "platform/TraceLine.h"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void TraceLine(const char* format, ...)
{
    if (format == nullptr)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 2, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t len = strnlen(line, sizeof(line) - 2);
    line[len++] = '\r';
    line[len++] = '\n';
    // One write so that lines of different threads do not interleave.
    ssize_t w = ::write(STDERR_FILENO, line, len);
    (void)w;
}
