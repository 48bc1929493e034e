/*
 * Turns raw values into the short texts that pages show: a file's date, a size in megabytes, a
 * module serial number. The helpers keep no state and can be called in any order. Those that touch
 * the disk first map the board path through BoardPath.
 */
#include "web/StatusTexts.h"

#include <cstdio>
#include "platform/BoardPath.h"
#include "platform/CFile.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "web/CWebProtocol.h"

AnsiString FileDateText(const AnsiString& name, const AnsiString& extension, const AnsiString& folder)
{
    const AnsiString path = folder + name + extension;
    CFile file;
    if (!file.Open(BoardPath(path.std_str()), CFile::modeRead))
        return AnsiString();
    const FileTimes times = file.GetFileTimes();
    const uint64_t access[2] = {static_cast<uint64_t>(times.access.tv_sec), static_cast<uint64_t>(times.access.tv_nsec)};
    const uint64_t modification[2] = {static_cast<uint64_t>(times.modification.tv_sec),
                                      static_cast<uint64_t>(times.modification.tv_nsec)};
    const uint64_t change[2] = {static_cast<uint64_t>(times.statusChange.tv_sec),
                                static_cast<uint64_t>(times.statusChange.tv_nsec)};
    // All three times must be set; one that is zero in both seconds and nanoseconds gives an empty
    // text instead of a 1970 date.
    if (!CWebProtocol::HasFileTimes(access, modification, change))
        return AnsiString();
    const time_t when = times.modification.tv_sec;
    return DateTime::Format(&when, DateTime::YYYYMMDD_HHMMSS);
}

AnsiString FormatMegabytes(uint32_t kibibytes)
{
    char text[32];
    // The rest times 1000 / 10240 is hundredths, cut off: 1536 KiB gives 1 and 512 * 1000 / 10240
    // = 50, so "1.50" after padding. The largest rest, 1023, gives 99, so the fraction stays at
    // two digits.
    snprintf(text, sizeof text, "%8d.%02d", static_cast<int>(kibibytes / 1024),
             static_cast<int>((kibibytes % 1024) * 1000 / 10240));
    return text;
}

void GetDiskSizes(const AnsiString& path, uint32_t& totalKiB, uint32_t& freeKiB)
{
    const DiskSpaceInfo space = GetDiskSpace(BoardPath(path.std_str()));
    totalKiB = static_cast<uint32_t>(space.capacity) / 1024;
    freeKiB = static_cast<uint32_t>(space.free) / 1024;
}

AnsiString ModuleSerialNumberText(uint32_t serial)
{
    // Bits 12 to 27 count days from 2014, with every year taken as 366 days long.
    const uint32_t days = (serial >> 12) & 0xFFFF;
    const uint32_t year = (days / 366 + 2014) % 100;
    const uint32_t day = days % 366 + 1;
    // Each decimal digit gets its own nibble, so hexadecimal printing shows it unchanged. Serial
    // 0x16F001 holds 367 days: year 15, day 2, sequence 001, printed as "15002001".
    const uint32_t value = (year / 10) << 28 | (year % 10) << 24 | (day / 100) << 20 | (day / 10 % 10) << 16 |
                           (day % 10) << 12 | (serial & 0xFFF);
    char text[16];
    snprintf(text, sizeof text, "%8X", value);
    return text;
}
