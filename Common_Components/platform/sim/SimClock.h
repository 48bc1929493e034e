// The battery-backed clock of the simulated board: the difference between
// the board's wall clock and the machine's, in milliseconds, kept as one
// decimal line in sim/clock under the root so it survives a restart.
#pragma once
#include <cstdint>
#include <string>

// The offset; 0 when the file is missing or unreadable. The file is read
// once per board root and the offset kept in memory. The second form is for
// a caller that holds the board root already.
int64_t SimClockOffsetMs();
int64_t SimClockOffsetMs(const std::string& root);
// Stores the offset; the file is written at every setting, also one to the
// same offset, so a clock-set watch sees each. False when it cannot be written.
bool SetSimClockOffsetMs(int64_t offsetMs);
// Reads the file again at the next call, as a new start of the program does.
void ForgetSimClockOffset();
