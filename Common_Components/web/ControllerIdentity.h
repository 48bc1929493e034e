// The controller's identity in the text forms of the web pages, the device
// key of the request frames, the SSDP announcements and the configuration
// files. They read the factory block that start-up retained and keep no
// state of their own.
#pragma once
#include <cstdint>
#include "platform/AnsiString.h"
#include "platform/BoardData.h"

// The board's first Ethernet MAC address as "AA-BB-CC-DD-EE-FF"; empty
// when start-up retained no valid factory block (board is null).
AnsiString MacAddressText(const PCB_DATA* board);
// The printed product serial number, 8 characters: two year digits (a
// leading 0 shown as a blank), three day-of-year digits, three unit digits.
// Empty for an unknown generation code (bits 28-31; 4, 5 and 8 are known)
// and for digits that are no BCD digits.
AnsiString SerialNumberText(uint32_t packedSerial);
// The product serial number of the factory block (its low 32 bits); 0 when
// there is no block.
uint32_t PackedSerialNumber(const PCB_DATA* board);
// The controller model text, "ZR-900".
AnsiString ControllerModelText();
