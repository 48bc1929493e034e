// One component definition file: u32 type id, u32 size, the data, then the
// checksum trailer of the checksummed file stream.
#pragma once
#include <cstdint>
#include <string>

namespace ComponentFile {
// The RAM-disk path of a component type's file ("" for types without one).
std::string PathOf(uint32_t type);
// Writes header and data, replacing the file atomically.
bool Write(const std::string& boardPath, uint32_t type, uint32_t size, const void* data);
// Reads exactly size data bytes; false when the file is missing, fails its
// checksum, or its type id or size differs.
bool Read(const std::string& boardPath, uint32_t type, uint32_t size, void* data);
// Files of count fixed records whose header holds the size of one record.
bool WriteRecords(const std::string& boardPath, uint32_t type, uint32_t recordSize, uint32_t count, const void* data);
bool ReadRecords(const std::string& boardPath, uint32_t type, uint32_t recordSize, uint32_t count, void* data);
}  // namespace ComponentFile
