// Trace lines: short diagnostic lines written to standard error, each ended
// by "\r\n". Used by the process-level services and by the controller.
#pragma once

void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
