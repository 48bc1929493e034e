// The requests, notification codes and request records of the I/O control
// module driver (/dev/ICM0), shared by the module object and the simulated
// driver. Every multi-byte value is little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

const char kIcmDevicePath[] = "/dev/ICM0";
// The real-time signal the driver sends; its value is the notification code.
const int kIcmSignal = 37;

// io-control requests
const uint32_t kIcmRegister = 0xc0104901u;         // IcmRegistration in
const uint32_t kIcmReadTamper = 0xc0104902u;       // IcmControlBlock in, 8 bytes out (byte 5)
const uint32_t kIcmSetRelay = 0xc0104903u;         // IcmControlBlock in: number = relay, value = state
const uint32_t kIcmSetLock = 0xc0104904u;          // IcmControlBlock in: number = lock, value = state
const uint32_t kIcmReadDoorStatus = 0xc0104905u;   // 1 byte door in, 5 bytes out (byte 2)
const uint32_t kIcmReadLockPower = 0xc0104906u;    // 1 byte in, 5 bytes out (byte 1)
const uint32_t kIcmTamperReporting = 0xc0104907u;  // IcmControlBlock in: code 301, value = on
const uint32_t kIcmReadJumpers = 0xc0104908u;      // 1 byte out

// Notification codes; a door's lock-device status is 1000 x door + 302.
const uint32_t kIcmNotifyTamper = 301;
const uint32_t kIcmNotifyDoor = 302;
const uint32_t kIcmNotifyLockPower = 303;
inline uint32_t IcmDoorNotifyCode(unsigned door) { return 1000u * door + kIcmNotifyDoor; }

// Output states of a relay or lock, and the lock output modes.
const uint8_t kIcmOutputOn = 1;
const uint8_t kIcmOutputOff = 3;
const uint8_t kIcmLockModeA = 6;
const uint8_t kIcmLockModeB = 7;

const unsigned kIcmLockCount = 8;
const unsigned kIcmRelayCount = 4;
const unsigned kIcmDoorCount = 4;

// Lock-device status read back for a door whose lock device failed.
const uint8_t kIcmLockDeviceFailed = 2;
// Jumper byte: bit 3 clear = factory-test jumper set; bits 4 and 5 the board bits.
const uint8_t kIcmJumperNoFactoryTest = 0x08;

// Registration for one notification code; process id 0 unregisters.
struct IcmRegistration {
    uint32_t code;
    uint32_t door;       // 1..4 for code 302, else 0
    uint32_t reserved;
    uint32_t processId;
};
static_assert(sizeof(IcmRegistration) == 16, "registration is 16 bytes");
static_assert(offsetof(IcmRegistration, processId) == 12, "process id at 12");

// The 12-byte input of the tamper, relay, lock and tamper-reporting requests.
struct IcmControlBlock {
    uint32_t code;
    uint8_t number;
    uint8_t value;
    uint8_t reserved[6];
};
static_assert(sizeof(IcmControlBlock) == 12, "control block is 12 bytes");
static_assert(offsetof(IcmControlBlock, number) == 4, "number at 4");
static_assert(offsetof(IcmControlBlock, value) == 5, "value at 5");

const size_t kIcmTamperAnswerSize = 8;
const size_t kIcmStatusAnswerSize = 5;
