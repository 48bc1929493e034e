// The co-processor's command frames and the requests of its SPI driver
// (/dev/SPI0), shared by the link and the simulated co-processor.
//
// Bus protocol (one full-duplex SPI transfer per request 0xc0105301):
// - a transfer whose first transmitted byte is a command code sends a
//   command frame of exactly the frame length of that code;
// - a one-byte transfer of 0xFF polls the status byte (nothing else moves);
// - a transfer of zero bytes clocks out what the co-processor presents:
//   after signal 40 the first byte is either an acknowledgement (the code
//   of the command done, bit 7 clear; the answer, when the command has one,
//   follows with the next transfer) or, with bit 7 set, an interrupt notice
//   whose second byte holds the interrupt bits (bit 7 of it always clear);
// - with nothing to present, every byte read is the status byte: bit 7 set
//   when ready (0xC0 with the application running).
// In expansion transfer mode (requests 0xc0105306 / 0xc0105307) one
// transfer is one expansion exchange: the receive buffer takes the
// modules' answer.
#pragma once
#include <cstddef>
#include <cstdint>

enum McuCommand : uint8_t {
    MCU_NONE = 0,
    MCU_READ_VERSION = 1,
    MCU_READ_STATUS = 2,
    MCU_REGISTER = 3,
    MCU_PROGRAM_CONTROL = 4,    // 0 erase, 9 finish programming
    MCU_WRITE_BLOCK = 5,
    MCU_SETTING = 6,
    MCU_CONFIGURATION = 7,
    MCU_OUTPUT_FLAGS = 8,
    MCU_INPUT_CONFIGURATION = 9,
    MCU_READ_READER_0 = 10,     // ..13: reader channels 0..3
    MCU_CHANNEL_SETTING_0 = 14, // ..17
    MCU_OUTPUTS_OFF = 18,
    MCU_OUTPUT_ON = 19,
    MCU_OUTPUT_PATTERN = 20,
    MCU_READ_INPUTS_0 = 21,
    MCU_READ_INPUTS_1 = 22,
    MCU_READ_VALUE = 23,
    MCU_TWO_BYTE_SETTING = 24,
    MCU_EXPANSION_EXCHANGE = 0x7E,
};

const unsigned kMcuFrameSize = 40;
const unsigned kMcuAnswerSize = 40;
const unsigned kMcuReaderChannels = 4;
const unsigned kMcuInputCount = 16;
const unsigned kMcuOutputCount = 16;
const unsigned kMcuConfigurationSize = 20;
const unsigned kMcuVersionSize = 12;
const unsigned kMcuImageSize = 16384;
const uint32_t kMcuImageBase = 0xC000;
// The longest expansion exchange the driver accepts.
const unsigned kMcuMaxExchange = 256;

// Transmitted byte of a status poll.
const uint8_t kMcuStatusPoll = 0xFF;
// Status byte values.
const uint8_t kMcuReady = 0x80;              // bit 7: ready for a frame
const uint8_t kMcuStatusRunning = 0xC0;      // ready, application running
const uint8_t kMcuStatusProgramming = 'H';   // boot loader: erased, taking blocks
const uint8_t kMcuStatusProgrammed = 'D';    // boot loader: programming finished
// Bits of the first byte of the status answer (command 2).
const uint8_t kMcuStatusNoApplication = 0x08;
// Bit of the first status answer byte: the application is running.
const uint8_t kMcuStatusApplicationRunning = 0x04;

// Interrupt bits.
const uint8_t kMcuIrqReaderMask = 0x0F;   // bits 0-3: reader channels 0..3
const uint8_t kMcuIrqInputs0 = 0x10;
const uint8_t kMcuIrqInputs1 = 0x20;
const uint8_t kMcuIrqEvent = 0x40;

// Driver requests.
const unsigned long kMcuSpiTransfer = 0xc0105301ul;
const unsigned long kMcuSpiReset = 0xc0105303ul;
const unsigned long kMcuSpiRegister = 0xc0105305ul;
const unsigned long kMcuSpiExpansionOn = 0xc0105306ul;
const unsigned long kMcuSpiExpansionOff = 0xc0105307ul;
const int kMcuSignal = 40;

// The transfer descriptor handed in as the request's input: length, then
// the transmit and receive buffers (machine words: 12 bytes on the board).
struct SpiTransferDescriptor {
    uint32_t length;
    uintptr_t transmit;
    uintptr_t receive;
};
static_assert(offsetof(SpiTransferDescriptor, transmit) == sizeof(void*), "transmit buffer is word 1");
static_assert(offsetof(SpiTransferDescriptor, receive) == 2 * sizeof(void*), "receive buffer is word 2");
static_assert(sizeof(SpiTransferDescriptor) == 3 * sizeof(void*), "three machine words");

// Notification registration: four u32, the last the process id (0 withdraws).
struct SpiRegistration {
    uint32_t zero;
    uint32_t signal;
    uint32_t reserved;
    uint32_t processId;
};
static_assert(sizeof(SpiRegistration) == 16, "registration is 16 bytes");
static_assert(offsetof(SpiRegistration, processId) == 12, "process id at 12");

// Sent length of a command frame (code included); 0 for an unknown code and
// for the expansion exchange, whose length the caller gives.
inline unsigned McuFrameLength(uint8_t code)
{
    switch (code) {
    case MCU_READ_VERSION: case MCU_READ_STATUS: return 1;
    case MCU_REGISTER: return 3;
    case MCU_PROGRAM_CONTROL: return 4;
    case MCU_WRITE_BLOCK: return 35;
    case MCU_SETTING: return 2;
    case MCU_CONFIGURATION: return 21;
    case MCU_OUTPUT_FLAGS: return 5;
    case MCU_INPUT_CONFIGURATION: return 7;
    case 10: case 11: case 12: case 13: return 1;
    case 14: case 15: case 16: case 17: return 2;
    case MCU_OUTPUTS_OFF: case MCU_OUTPUT_ON: return 5;
    case MCU_OUTPUT_PATTERN: return 7;
    case MCU_READ_INPUTS_0: case MCU_READ_INPUTS_1: return 1;
    case MCU_READ_VALUE: return 2;
    case MCU_TWO_BYTE_SETTING: return 3;
    default: return 0;
    }
}

// Answer length of a command with a fixed answer (reader-channel reads are
// computed by the link from the reader's driver).
inline unsigned McuFixedAnswerLength(uint8_t code)
{
    switch (code) {
    case MCU_READ_VERSION: return kMcuVersionSize;
    case MCU_READ_STATUS: return 2;
    case MCU_REGISTER: return 1;
    case MCU_READ_INPUTS_0: case MCU_READ_INPUTS_1: return 4;
    case MCU_READ_VALUE: return 2;
    default: return 0;
    }
}

// Wait for the acknowledgement of one try, in milliseconds.
inline unsigned McuTryWait(uint8_t code, unsigned exchangeLength)
{
    switch (code) {
    case MCU_PROGRAM_CONTROL: case MCU_WRITE_BLOCK: case MCU_SETTING: case MCU_CONFIGURATION:
    case 10: case 11: case 12: case 13: case MCU_READ_INPUTS_0: case MCU_READ_INPUTS_1:
        return 75;
    case MCU_EXPANSION_EXCHANGE:
        return exchangeLength / 6 + 25;
    default:
        return 25;
    }
}
