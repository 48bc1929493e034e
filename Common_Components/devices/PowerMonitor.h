// The requests and event codes of the power-monitoring module driver
// (/dev/PMM0), shared by the power monitor object and the simulated driver.
// Every multi-byte value is little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

const char kPmmDevicePath[] = "/dev/PMM0";
// The real-time signal the driver sends; its value is the event code.
const int kPmmSignal = 38;

// io-control requests
const uint32_t kPmmRegister = 0xc0105001u;          // PmmRegistration in
const uint32_t kPmmReadEventState = 0xc0105002u;    // u32 event code in, 8 bytes out (byte 5: active)
const uint32_t kPmmReaderPowerOff = 0xc0105003u;
const uint32_t kPmmReaderPowerOn = 0xc0105004u;
const uint32_t kPmmFactorySwitchA = 0xc0105009u;
const uint32_t kPmmFactorySwitchB = 0xc010500au;
const uint32_t kPmmSetChargerLevel = 0xc010500bu;   // u32 level 0..100 in
const uint32_t kPmmReadBattery = 0xc010500du;       // u32 out
const uint32_t kPmmReadFactoryValue = 0xc010500eu;  // u32 out
const uint32_t kPmmReadSupply = 0xc010500fu;        // u32 out

// Event codes; each is active while its condition holds.
const uint32_t kPmmEventDcSupply = 400;       // DC supply failed
const uint32_t kPmmEventAuxPower = 401;       // auxiliary power output failed
const uint32_t kPmmEventReaderPower = 402;    // reader power output failed (or switched off)
const uint32_t kPmmEventPowerDown = 403;      // power-down warning
const uint32_t kPmmEventAcPower = 406;        // mains (AC) power failed
const uint32_t kPmmEventSpare = 407;          // registered, not handled
const unsigned kPmmEventCount = 6;
// In the order the power monitor registers them.
const uint32_t kPmmEvents[kPmmEventCount] = {kPmmEventAcPower,     kPmmEventDcSupply,  kPmmEventAuxPower,
                                             kPmmEventReaderPower, kPmmEventPowerDown, kPmmEventSpare};

const uint32_t kPmmMaxChargerLevel = 100;
const size_t kPmmEventStateSize = 8;
const size_t kPmmEventActiveByte = 5;

// Registration for one event code; process id 0 unregisters.
struct PmmRegistration {
    uint32_t code;
    uint32_t reserved[2];
    uint32_t processId;
};
static_assert(sizeof(PmmRegistration) == 16, "registration is 16 bytes");
static_assert(offsetof(PmmRegistration, processId) == 12, "process id at 12");
