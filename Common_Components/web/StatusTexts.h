// Small text helpers of the status pages; the file date is also used by the
// users page for photo stamps.
#pragma once
#include <cstdint>
#include "platform/AnsiString.h"

// The modification time of folder + name + extension (a board path) as
// "%Y/%m/%d, %H:%M:%S" in UTC; empty when the file is missing, cannot be
// opened or has no times.
AnsiString FileDateText(const AnsiString& name, const AnsiString& extension, const AnsiString& folder);
// "%8d.%02d" of kibibytes / 1024 and the hundredths of the rest, rounded down.
AnsiString FormatMegabytes(uint32_t kibibytes);
// Capacity and free space of a board folder in KiB (each taken as 32 bits).
void GetDiskSizes(const AnsiString& path, uint32_t& totalKiB, uint32_t& freeKiB);
// A module serial number as two year digits, three day-of-year digits and
// three hexadecimal sequence digits ("%8X").
AnsiString ModuleSerialNumberText(uint32_t serial);
