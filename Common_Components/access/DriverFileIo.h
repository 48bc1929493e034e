// File access of the card drivers, kept in one place: .DRV files are plain
// files, CardDrivers.DAT carries the 4-byte additive trailer of the
// controller's checksummed files. Paths are board paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace driver_file_io {

// A file name that stays inside its folder: not empty, no '/', '\' or "..".
bool IsPlainFileName(const char* name);

// True when the file exists and holds exactly size bytes, all read into buffer.
bool ReadExactFile(const std::string& boardPath, void* buffer, size_t size);

// Writes the file whole (temporary file, sync, rename). False on any failure.
bool WritePlainFile(const std::string& boardPath, const void* data, size_t size);

// Reads a checksummed file: false when it is missing, longer than maxPayload
// plus the trailer, shorter than the trailer, or its trailer does not match.
bool ReadChecksummedFile(const std::string& boardPath, std::vector<uint8_t>& payload, size_t maxPayload);

// Writes payload and trailer whole (temporary file, sync, rename).
bool WriteChecksummedFile(const std::string& boardPath, const void* payload, size_t size);

// The trailer: sum of the bytes taken as signed 8-bit values, modulo 2^32.
uint32_t ChecksumOf(const uint8_t* data, size_t size);

}  // namespace driver_file_io
