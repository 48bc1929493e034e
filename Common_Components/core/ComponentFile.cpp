#include "core/ComponentFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <vector>
#include "platform/BoardPath.h"

namespace {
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

uint32_t SignedSum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
    return sum;
}

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p)
{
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
    if (data == nullptr && size != 0)
        return false;
    std::vector<uint8_t> bytes(8 + static_cast<size_t>(size) + 4);
    PutU32(bytes.data(), type);
    PutU32(bytes.data() + 4, size);
    if (size)
        memcpy(bytes.data() + 8, data, size);
    PutU32(bytes.data() + 8 + size, SignedSum(bytes.data(), 8 + static_cast<size_t>(size)));

    std::string path = BoardPath(boardPath);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == bytes.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

bool ComponentFile::Read(const std::string& boardPath, uint32_t type, uint32_t size, void* data)
{
    int fd = open(BoardPath(boardPath).c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > 8 + static_cast<size_t>(size) + 4)
            break;
    }
    close(fd);
    if (bytes.size() != 8 + static_cast<size_t>(size) + 4)
        return false;
    size_t body = bytes.size() - 4;
    if (SignedSum(bytes.data(), body) != GetU32(bytes.data() + body))
        return false;
    if (GetU32(bytes.data()) != type || GetU32(bytes.data() + 4) != size)
        return false;
    if (size)
        memcpy(data, bytes.data() + 8, size);
    return true;
}
