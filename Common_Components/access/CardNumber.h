// The card number that readers, the card database and the access decision
// exchange: unsigned 64 bits, stored little-endian in 8 bytes. 0 = no card.
#pragma once
#include <cstdint>

typedef uint64_t CardNumber;
