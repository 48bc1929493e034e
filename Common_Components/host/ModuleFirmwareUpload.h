// The RS-485 module firmware upload of host command 72 and what commands 72
// and 89 reach in the module poller. The program sets the hooks while a
// poller exists; pollerPresent unset or false stands for no poller.
#pragma once
#include <cstdint>
#include <functional>

struct ModuleFirmwareUpload {
    uint8_t* buffer = nullptr;     // pool block of total + 128 bytes
    uint8_t inProgress = 0;
    uint8_t packetLength = 0;
    uint32_t total = 0;
    uint32_t next = 0;             // offset the next in-order packet must have
    uint8_t moduleClass = 0;
    uint8_t header[16] = {};
};

struct HostModuleFirmwareHooks {
    std::function<bool()> pollerPresent;
    std::function<void(uint8_t moduleClass)> cancelModuleFirmware;
    std::function<void(uint8_t moduleClass)> reportModuleFirmwareVersion;
    std::function<void(uint8_t moduleClass, uint32_t checksum, uint8_t major, uint8_t minor, uint8_t build)>
        updateRequest;
};
