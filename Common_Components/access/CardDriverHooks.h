// What the card drivers need from components that sit beside or above them
// (the co-processor link, the host protocol state, the doors, the integration
// panels, the card readers that own the drivers). The owner of each piece
// sets its hook at start-up; an unset hook answers "not there".
#pragma once
#include <cstdint>
#include <functional>
#include "platform/WinTypes.h"

class CCardDriver;

struct CardDriverHooks {
    // The co-processor link exists and is enabled.
    std::function<bool()> coProcessorEnabled;
    // Programs one co-processor reader channel (1..4); true when accepted.
    std::function<bool(unsigned channel, uint8_t flagA, uint8_t flagB, uint8_t clockData, uint8_t length)>
        configureReaderChannel;
    // The controller's raw-capture mode (the next read is captured raw).
    std::function<bool()> rawCaptureMode;
    // The door of this reader has its integration notices on (door definition byte 794 = 1).
    std::function<bool(unsigned door)> doorIntegrationNotice;
    // Sends one command to every loaded integration panel.
    std::function<void(uint32_t component, uint32_t code, uint32_t value)> sendToPanels;
    // The driver of reader 0..15, or null (for saving and loading CardDrivers.DAT).
    std::function<CCardDriver*(unsigned reader)> driverOfReader;
    // The local calendar time; unset = the process's local time.
    std::function<void(SYSTEMTIME*)> localTime;
};

// The one set of hooks of the process.
CardDriverHooks& GetCardDriverHooks();
