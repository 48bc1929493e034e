// A component file that holds a table of fixed records: u32 type, u32 record
// size, the records in order, then the checksum trailer. The file in the
// RAM disk is replaced whole.
#pragma once
#include <cstdint>

namespace ComponentTableFile {
// False when the file could not be written completely.
bool Write(uint32_t type, uint32_t recordSize, uint32_t count, const void* records);
// Reads all records into the buffer (count x recordSize bytes); false, with
// the buffer's contents undefined, when the file is missing, fails its
// checksum, has another type or record size, or is short or long.
bool Read(uint32_t type, uint32_t recordSize, uint32_t count, void* records);
}  // namespace ComponentTableFile
