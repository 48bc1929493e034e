#include "access/ComponentTableFile.h"

#include "core/ComponentFile.h"
#include "platform/AnsiString.h"
#include "platform/BoardPath.h"
#include "platform/TFileStreamParity.h"

namespace {
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

AnsiString FilePath(uint32_t type)
{
    return AnsiString(BoardPath(ComponentFile::PathOf(type)));
}
}  // namespace

bool ComponentTableFile::Write(uint32_t type, uint32_t recordSize, uint32_t count, const void* records)
{
    if (records == nullptr || ComponentFile::PathOf(type).empty())
        return false;
    TFileStreamParity file(FilePath(type), TFileStreamParity::modeCreate, false);
    if (!file.IsValidFile())
        return false;
    uint8_t header[8];
    PutU32(header, type);
    PutU32(header + 4, recordSize);
    unsigned size = recordSize * count;
    bool ok = file.Write(header, sizeof(header)) == sizeof(header);
    ok = ok && file.Write(records, size) == size;
    return file.Close() && ok;
}

bool ComponentTableFile::Read(uint32_t type, uint32_t recordSize, uint32_t count, void* records)
{
    if (records == nullptr || ComponentFile::PathOf(type).empty())
        return false;
    TFileStreamParity file(FilePath(type), TFileStreamParity::modeRead, false);
    if (!file.IsValidFile())
        return false;
    unsigned size = recordSize * count;
    if (file.GetFileLength() != 8ull + size + 4ull)
        return false;
    uint8_t header[8];
    if (file.Read(header, sizeof(header)) != static_cast<int>(sizeof(header)))
        return false;
    if (GetU32(header) != type || GetU32(header + 4) != recordSize)
        return false;
    return file.Read(records, size) == static_cast<int>(size);
}
