// Board services: the board data window, the flash partitions, the io-control
// requests and the small registry the component code uses to reach them.
#pragma once
#include <cstdint>
#include "platform/BoardData.h"
#include "platform/WinTypes.h"

// Request codes of KernelIoControl.
const DWORD OALIoCtlHalReboot = 0x0101003C;
const DWORD OALIoCtlHalFlashWrite = 0x01012000;
const DWORD OALIoCtlGetPcbData = 0x01012004;
const DWORD OALIoCtlGetPcbDataFlash = 0x01012008;
const DWORD OALIoCtlLockPcbDataFlash = 0x0101200C;
const DWORD OALIoCtlHalEthReset = 0x01012010;
const DWORD OALIoCtlGetIpSector = 0x01012014;
const DWORD OALIoCtlGetAdapterState = 0x0101201C;
const DWORD OALIoCtlGetIpProfSector = 0x01012020;
const DWORD OALIoCtlSetSoftReset = 0x01012030;
const DWORD OALIoCtlSetAlarmTime = 0x01012068;
const DWORD OALIoCtlGetICEHdrImage = 0x0101206C;
const DWORD OALIoCtlGetICEImage = 0x01012070;
const DWORD OALIoCtlGetICEEboot = 0x01012074;
const DWORD OALIoCtlGetNandECCInfo = 0x01012078;
const DWORD OALIoCtlEraseChip = 0x0101207C;
const DWORD OALIoCtlSetNandECCOnDie = 0x01012080;
const DWORD OALIoCtlAppStarted = 0x01012088;

// Reboot kinds of OALIoCtlHalReboot.
const uint32_t kRebootCold = 1;
const uint32_t kRebootWarm = 2;
const uint32_t kRebootSoft = 3;

// Sizes the flash requests move.
const uint32_t kIpSectorSize = 0x20000;
const uint32_t kIpProfileSectorSize = 0x10000;
const uint32_t kBootLoaderMaxLength = 0xC0000;
const uint32_t kOsImageMaxLength = 0x1500000;

// errno of LockPCBData when the block is already locked.
const int kPcbDataLockedErrno = static_cast<int>(0x80000021u);

// Physical page holding the alarm register written by OALIoCtlSetAlarmTime.
const uint32_t kSystemRegisterPage = 0xFFFFF000u;
const uint32_t kAlarmRegisterOffset = 0xDC4;
const uint32_t kAlarmRegisterValue = 0x30120000u;

// Maps a physical range through /dev/mem, read-write and shared; nullptr when
// the open or the mapping fails. Every mapping owns its descriptor.
void* my_mmap(uint32_t physicalAddress, uint32_t length);
// Unmaps a range from my_mmap and closes its descriptor.
void my_unmmap(void* address, uint32_t length);

// Whole-partition flash transfers over the good erase blocks, in order.
// write_mtd_part erases the partition first. True on success.
bool read_mtd_part(const char* device, void* buffer, uint32_t length);
bool write_mtd_part(const char* device, const void* buffer, uint32_t length);

// Sets the lock bit of the factory block in flash and in the window.
// Fails with errno kPcbDataLockedErrno when the window shows it locked.
bool LockPCBData();

BOOL KernelIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize);

// Registry emulation. Keys and value names are texts; handles are not used.
const LONG kRegErrorInvalidFunction = 1;
const LONG kRegErrorInvalidParameter = 87;
const LONG kRegErrorNotFound = 203;
const LONG kRegErrorBadSize = 315;
const DWORD REG_SZ = 1;
const DWORD REG_DWORD = 4;

LONG RegOpenKeyEx(HKEY root, const char* key, DWORD options, DWORD sam, HKEY* result);
LONG RegCreateKeyEx(HKEY root, const char* key, DWORD reserved, char* keyClass, DWORD options, DWORD sam,
                    void* security, HKEY* result, DWORD* disposition);
LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);
