/*
 * Stores component data in typed files and reads it back only when the length and header match
 * exactly. PathOf turns a type id into a path on the RAM disk, which the read and write functions
 * pass through BoardPath before opening. Write and Read are the one-record case of WriteRecords
 * and ReadRecords, so the format is defined in those two alone and they must change together.
 */
#include "core/ComponentFile.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include "platform/BoardPath.h"
#include "platform/TFileStreamParity.h"

namespace {
// The position in this table is the type id, so entries cannot be moved or removed. An empty name
// marks a type without a file: 13, 14, 18 and 28.
const char* const kNames[36] = {
    "Index.DAT",         "Controller.DAT",       "SerialLink1.DAT",   "SerialLink3.DAT",
    "IpLink.DAT",        "CardDrivers.DAT",      "CardReaders.DAT",   "Doors.DAT",
    "Inputs.DAT",        "Outputs.DAT",          "Relays.DAT",        "Holidays.DAT",
    "Schedules.DAT",     "",                     "",                  "RelayGroups.DAT",
    "InputGroups.DAT",   "AccessLevelsGroups.DAT", "",                "FloorGroups.DAT",
    "RuntimeVariables.DAT", "Cards.DAT",         "CardSyncs.DAT",     "ExpansionModules.DAT",
    "ModulesPoll.DAT",   "Integration.DAT",      "Application.LZM",   "Image.LZM",
    "",                  "IpSlavesDefs.DAT",     "ActionDefs.DAT",    "FloorSchedules.DAT",
    "WebDefinitions.DAT", "CloudDefinitions.DAT", "timezone",         "OsdpReaders.DAT",
};

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p)
{
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

std::string ComponentFile::PathOf(uint32_t type)
{
    if (type >= 36 || kNames[type][0] == '\0')
        return std::string();
    return std::string("/RamDisk/") + kNames[type];
}

bool ComponentFile::Write(const std::string& boardPath, uint32_t type, uint32_t size, const void* data)
{
    return WriteRecords(boardPath, type, size, 1, data);
}

bool ComponentFile::Read(const std::string& boardPath, uint32_t type, uint32_t size, void* data)
{
    return ReadRecords(boardPath, type, size, 1, data);
}

bool ComponentFile::WriteRecords(const std::string& boardPath, uint32_t type, uint32_t recordSize, uint32_t count,
                                 const void* data)
{
    // Multiplied in 64 bits so that a large product is refused and cannot wrap: 65536 records of
    // 65536 bytes would come out as 0 in 32 bits.
    uint64_t size = static_cast<uint64_t>(recordSize) * count;
    if ((data == nullptr && size != 0) || size > UINT32_MAX)
        return false;
    uint8_t header[8];
    PutU32(header, type);
    PutU32(header + 4, recordSize);
    TFileStreamParity file(AnsiString(BoardPath(boardPath)), TFileStreamParity::modeCreate, false);
    if (!file.IsValidFile())
        return false;
    bool ok = file.Write(header, sizeof(header)) == sizeof(header);
    ok = ok && (size == 0 || file.Write(data, static_cast<uint32_t>(size)) == size);
    // Close stands first so that it runs even after a failed write; its own failure also makes the
    // result false.
    return file.Close() && ok;
}

// The header does not hold the count; the file length proves it. One 524-byte record needs 8 + 524
// + 4 = 536 bytes. With size 0 the header is still checked and data is not touched.
bool ComponentFile::ReadRecords(const std::string& boardPath, uint32_t type, uint32_t recordSize, uint32_t count,
                                void* data)
{
    uint64_t size = static_cast<uint64_t>(recordSize) * count;
    // The stream's Read returns an int that is compared with the size, so the limit is lower than
    // for writing.
    if (size > INT32_MAX)
        return false;
    TFileStreamParity file(AnsiString(BoardPath(boardPath)), TFileStreamParity::modeRead, false);
    if (!file.IsValidFile())
        return false;
    // Exactly the header, the data and the trailer: a short or long file is refused.
    if (file.GetFileLength() != 8ull + size + 4ull)
        return false;
    uint8_t header[8];
    if (file.Read(header, sizeof(header)) != static_cast<int>(sizeof(header)))
        return false;
    if (GetU32(header) != type || GetU32(header + 4) != recordSize)
        return false;
    if (size == 0)
        return true;
    // Reading into a temporary buffer leaves the caller's data unchanged when the read fails.
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (file.Read(bytes.data(), static_cast<uint32_t>(size)) != static_cast<int>(size))
        return false;
    memcpy(data, bytes.data(), bytes.size());
    return true;
}
