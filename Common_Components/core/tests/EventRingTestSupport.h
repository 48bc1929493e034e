// Shared pieces of the event ring tests: a temporary board root and records
// that carry a sequence number.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "core/EventRecord.h"
#include "ScopedBoardRoot.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"

// The second is the sequence number modulo 60, so 125 gives second 5, while the rest of the date
// stays fixed. The whole number goes into data, where SequenceOf reads it back.
inline EventRecord SequenceRecord(uint32_t sequence, uint8_t code = 3)
{
    EventRecord r;
    memset(&r, 0, sizeof(r));
    r.second = static_cast<uint8_t>(sequence % 60);
    r.minute = 1;
    r.hour = 2;
    r.day = 3;
    r.month = 4;
    r.year = 25;
    r.century = 20;
    r.code = code;
    WriteLe32(r.data, sequence);
    return r;
}

inline uint32_t SequenceOf(const EventRecord& r)
{
    return ReadLe32(r.data);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

inline bool WriteWholeFile(const std::string& path, const void* data, size_t length)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data, 1, length, f) == length;
    // fclose stands first so that the file is closed even after a short write; it also flushes, so
    // its result counts.
    return fclose(f) == 0 && ok;
}

inline bool PatchFile(const std::string& path, uint64_t offset, const void* data, size_t length)
{
    // Without O_CREAT and O_TRUNC the file must already exist, and its other bytes are kept.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}

inline bool FileExists(const std::string& path)
{
    // lstat looks at a link itself, so a dangling link counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
