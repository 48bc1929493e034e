// Bounded copy and fill for fixed records: the destination size is tested first.
#pragma once

// 0 on success; -1 (destination untouched) on a refused copy.
int kmemcpy_s(void* dest, unsigned destMax, const void* src, unsigned count);
// Fills at most destMax bytes; always 0.
int kmemset_s(void* dest, unsigned destMax, int value, unsigned count);
// Told of every refused copy and of every fill cut short (null: nobody).
// A refusal means the caller asked for more than its destination holds:
// the fuzz targets stop there.
void SetBoundedMemoryRefusalHook(void (*hook)());
