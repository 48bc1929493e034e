// Building reader driver records in code: the project's own default driver
// and any other record a set-up step or a test needs.
#pragma once
#include <cstdint>
#include "access/DriverRecord.h"

// Fills a bit table from its end: positions[0] (1-based data bit) gives the
// highest result bit, positions[count - 1] result bit 0. Entries before them stay 0.
void SetBitTable(uint8_t* table, unsigned tableSize, const uint8_t* positions, unsigned count);
// Sets data bits first..last (0-based) in a parity mask of size bytes (last byte = bits 0-7).
void SetParityMaskRange(uint8_t* mask, unsigned size, unsigned first, unsigned last);
// Flags byte of a Wiegand format.
uint8_t WiegandFlags(bool reverse, unsigned lastBitRule, unsigned parityRule1, unsigned parityRule2, bool retry);
// Copies the name (at most 35 characters, NUL-padded).
void SetDriverName(DriverRecord& record, const char* name);
// Sets the signature and the checksum of a filled record.
void SealDriverRecord(DriverRecord& record);

// The default reader driver "CRD047": Wiegand 26 bits, even parity (first
// bit) over the next 12, odd parity (last bit) over the 12 before it, card
// number = the 24 bits between them (facility code x 65536 + card code).
void BuildDefaultDriverRecord(DriverRecord& record);

// Writes "/windows/<name>.DRV" (242 bytes). False when it cannot be written.
bool WriteDriverFile(const char* name, const DriverRecord& record);
// Writes the default driver file; the factory board set-up calls this.
bool WriteDefaultDriverFile();
