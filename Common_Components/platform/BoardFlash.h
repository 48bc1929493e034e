// Store and read operations on the board's flash partitions, the SPI flash
// with the first-stage boot loader, and the stored firmware image file on the
// NAND disk. No state. Unless noted each operation returns 0 on success and
// otherwise the error number of the failed request.
#pragma once
#include <cstdint>

class CBoardFlash {
public:
    // Result of the image-file operations and of an unknown OS image sign.
    static constexpr uint32_t kFailed = 32767;

    CBoardFlash() {}
    ~CBoardFlash() {}

    uint32_t WritePcbData(const void* data);          // 1024 bytes; refused when locked
    uint32_t WriteBootLoader(const void* image);      // ICE_HDR + boot loader
    uint32_t WriteOsImage(const void* image);         // ICE_HDR + device tree + kernel
    uint32_t WriteIpSector(const void* data);         // 128 KiB
    uint32_t WriteIpProfileSector(const void* data);  // 64 KiB
    uint32_t ReadIpProfileSector(void* buffer);       // 64 KiB
    uint32_t ReadIpSector(void* buffer);              // 128 KiB
    uint32_t ReadPcbData(void* buffer);               // 1024 bytes of the flash copy
    uint32_t ReadBootLoader(void* buffer, uint32_t length);   // null buffer: 0, no request
    // *size = header length + 512 for an image signed "MAST" or "VEPD";
    // kFailed for another sign (size untouched).
    uint32_t GetOsImageSize(uint32_t* size);
    uint32_t ReadOsImage(void* buffer, uint32_t length);      // null buffer: 0, no request
    uint32_t SetAppStarted();
    uint32_t ReadSpiFlash(void* buffer, uint32_t length);     // null buffer: 0, no request
    uint32_t WriteSpiFlash(const void* buffer);               // always 16,384 bytes
    // The stored firmware image /NandDisk/App/Bloc.bin: 0 or kFailed.
    uint32_t WriteAppBlockFile(const void* image);
    uint32_t ReadAppBlockFile(void* buffer, uint32_t length);
};
