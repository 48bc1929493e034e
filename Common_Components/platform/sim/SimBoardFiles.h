// Direct access to the files behind the simulated flash partitions, for the
// boot loader and the factory of the simulated board (the program itself goes
// through the device models).
#pragma once
#include <cstdint>

// Reads or writes at the start of the partition's first good erase block
// (the partition's bad-block list is honoured); length at most one block.
bool ReadSimFlashBlock(int index, void* buffer, uint32_t length);
bool WriteSimFlashBlock(int index, const void* data, uint32_t length);
