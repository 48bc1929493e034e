// Body builders of the bus-management commands of the expansion-module bus.
// Each writes the body bytes after the length byte (the frame builder puts
// the length byte from the body-length table) and returns their count; the
// buffer must hold that many bytes (kMaxBodyData always suffices).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ModuleBusBody {
const unsigned kMaxBodyData = 250;

unsigned Acknowledge(uint8_t* out, uint8_t replyState, uint8_t pollCounter);          // command 1
unsigned Scan(uint8_t* out, uint32_t busInstance);                                     // command 3
unsigned AssignAddress(uint8_t* out, uint8_t address, uint32_t serial, uint8_t transactionCounter,
                       uint8_t pollCounter, uint8_t transmitCounter, uint32_t busInstance);  // command 5
unsigned Release(uint8_t* out, uint32_t serial);                                      // command 6
unsigned BusSpeed(uint8_t* out, uint32_t baud);                                       // command 7
unsigned Request(uint8_t* out, uint8_t request);                                      // command 9
unsigned Identify(uint8_t* out, uint32_t serial);                                     // command 10
// Command 20: the time-zone offset in minutes and the local time as seconds since 1970.
unsigned Time(uint8_t* out, int16_t zoneMinutes, uint32_t localSeconds);
// Command 21 from the IP configuration record (at least 1220 bytes); 0 when it is shorter.
unsigned Network(uint8_t* out, const uint8_t* ipConfiguration, size_t size);
// Command 32 from the module's 224-byte definition, the timing values and
// the 80 bytes of frame keys 2..6.
unsigned Parameters(uint8_t* out, const uint8_t* definition224, uint8_t offlineTime, uint32_t baseTime,
                    uint8_t perModuleTime, const uint8_t* frameKeys80);
}  // namespace ModuleBusBody
