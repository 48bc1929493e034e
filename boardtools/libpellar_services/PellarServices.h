// The interface of libpellar_services.so.1 for the programs of the board that
// load it: the board io-control dispatcher and a small registry that answers
// the two configuration jumpers of the board.
#pragma once
#include <cstdint>

extern "C" {

// Result codes of the registry functions.
const long kPellarRegSuccess = 0;
const long kPellarRegNoWindow = 1;            // the board data window cannot be mapped
const long kPellarRegInvalidParameter = 87;   // no data buffer
const long kPellarRegNotFound = 203;          // no such key or value
const long kPellarRegBadSize = 315;           // the data size is not 4

// Always kPellarRegNotFound; *result is not written.
long RegOpenKeyEx(int key, const char* subKey, unsigned options, int access, int* result);
// "JumperJP2" and "JumperJP3": the jumper byte as a 4-byte little-endian
// word. The key and reserved are ignored, type and *size are not written.
long RegQueryValueEx(int key, const char* valueName, unsigned* reserved, unsigned* type, uint8_t* data,
                     unsigned* size);
// Always kPellarRegSuccess.
long RegCloseKey(int key);

// The board's io-control dispatcher: 1 on success, 0 with errno set. The
// returned size is not written (the dispatcher reports no byte count).
int KernelIoControl(uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);
}
