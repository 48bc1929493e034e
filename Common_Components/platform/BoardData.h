// The board's factory data block, the board data window shared with the boot
// loader, and the headers of the flash images. All records are little-endian
// and laid out byte for byte as the boot loader and the flash hold them.
#pragma once
#include <cstddef>
#include <cstdint>

// Physical address and length of the board data window (DRIVER_GLOBALS).
const uint32_t kBoardDataWindowAddress = 0x77FFF000u;
// Length of DRIVER_GLOBALS, which is also the length mapped and unmapped by CBoardDataWindow. The
// window starts on a 4 KiB boundary and its 2372 bytes stay within that one page.
const uint32_t kBoardDataWindowSize = 2372;

// EEpromID of a valid factory block.
const uint32_t kPcbDataId = 0xA55A5AA5u;
// Options1 bit of the factory block: the board carries the co-processor.
const uint32_t kPcbOptions1Mcu = 0x40000000u;
// Options2 bits of the factory block.
const uint32_t kPcbOptions2Tested = 0x1u;   // the board passed its factory test
// A separate bit from the factory-test flag, so the two are tested with a mask: a tested and
// locked block has both, 0x3.
const uint32_t kPcbOptions2Locked = 0x2u;   // the block is locked against writes

// The 1024-byte factory board-data block (flash partition 3 and the window).
struct PCB_DATA {
    // The four-byte text fields have no room for a terminator once all four characters are used.
    // Read them with a length limit of 4, or the text runs on into the next field.
    char CompanyID[4];
    char HardwareID[4];
    char CPUID[4];
    char CPUSpeed[4];
    char MCUID[4];
    char MCUSpeed[4];
    char PCBRevision[4];
    char BootLoaderID[4];
    char BootVersion[4];
    uint32_t BootLoaderChksm;
    char RAMCapacity[4];
    char RAMWinCE[4];
    char ROMCapacity[4];
    // Bit field: test kPcbOptions1Mcu with a mask and leave the other bits as they are when
    // changing it.
    uint32_t Options1;
    // Holds the kPcbOptions2 bits. Changing one here also changes the byte sum, so EEpromCksm has
    // to be computed again.
    uint32_t Options2;
    uint32_t Options3;
    // Sixteen bytes, with no terminator guaranteed by the record when all are used.
    char FinalMadeDate[16];
    char FinalMadeLoc[4];
    char FinalMadeCountry[4];
    char FinalMadeStation[4];
    // Two 32-bit words and not one 64-bit number: offset 92 is not a multiple of 8, so a type with
    // 8-byte alignment would add padding and move every later field.
    uint32_t ProductSerialNumber[2];
    // Eight bytes are set aside, though an Ethernet address takes six, or three half-words. The
    // fourth half-word must stay, since it puts the next address at 108.
    uint16_t MACAddrEth1[4];
    uint16_t MACAddrEth2[4];
    uint32_t WinCESerialNumber[2];
    // From here to BootWatchdogDelay the block is 32 consecutive words without gaps, offsets 124
    // to 251. Inserting or removing one shifts all that follow.
    uint32_t PWM_VTRIM;
    uint32_t PWM_VTEST;
    uint32_t PWM_Vout1375;
    uint32_t PWM_VBrownOut;
    uint32_t PWM_VLowBattery;
    uint32_t PWM_VCriticalBattery;
    uint32_t PWM_IDiffBattCharge;
    uint32_t PWM_BattChargeIntTimer;
    uint32_t PWM_BatteryTimer1;
    uint32_t PWM_BatteryTimer2;
    uint32_t PWM_BatteryTimer3;
    uint32_t PWM_ReadingsCount1;
    uint32_t PWM_ACPwrFailedTimer4;
    uint32_t PWM_ReadingsCount2;
    uint32_t TamperSwitchTimer;
    uint32_t ACPowerTimer;
    uint32_t DCPowerTimer;
    uint32_t AuxPowerTimer;
    uint32_t ReaderPowerTimer;
    uint32_t DoorLockPowerTimer;
    uint32_t DoorLockTimer1;
    uint32_t DoorLockReadingsCount1;
    uint32_t DoorLockTimer2;
    uint32_t DoorLockTimer3;
    uint32_t RTCTrimValue;
    uint32_t RTCRefreshPeriod;
    uint32_t MCUTrimValue;
    uint32_t SPIMCUSpeed;
    uint32_t SPIExtSpeed;
    uint32_t SPIDataDelay;
    uint32_t PCBSignVersion;
    uint32_t BootWatchdogDelay;
    // Two words for the same reason as ProductSerialNumber: offset 252 is not a multiple of 8.
    uint32_t AltSerialNumber[2];
    uint32_t PWM_Frequency;
    // Fills the block up to the two closing words: 264 + 188 * 4 = 1016. A new word placed before
    // it must be taken from this count, so one more field means 187. These bytes are part of the
    // checksum too.
    uint32_t Reserved2[188];
    // Equals kPcbDataId in a valid block. It lies within the summed bytes, so it must be set
    // before the checksum is computed. The sum alone is not enough to recognise a block: 1024 zero
    // bytes have a matching sum of 0.
    uint32_t EEpromID;
    // Must be written last, after all other fields have their final values. It is outside its own
    // sum, which covers the 1020 bytes before it. That sum is at most 1020 * 255 = 260,100, so it
    // cannot overflow 32 bits.
    uint32_t EEpromCksm;
};
// A size change stops the build here, before a record of the wrong length can reach the flash or
// the window.
static_assert(sizeof(PCB_DATA) == 1024, "PCB_DATA is 1024 bytes");
// The offsets are checked one by one because the size does not reveal a swap: exchanging CPUID and
// CPUSpeed would still give 1024 bytes.
static_assert(offsetof(PCB_DATA, CompanyID) == 0, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, HardwareID) == 4, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, CPUID) == 8, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, CPUSpeed) == 12, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, MCUID) == 16, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, MCUSpeed) == 20, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PCBRevision) == 24, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, BootLoaderID) == 28, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, BootVersion) == 32, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, BootLoaderChksm) == 36, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, RAMCapacity) == 40, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, RAMWinCE) == 44, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, ROMCapacity) == 48, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, Options1) == 52, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, Options2) == 56, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, Options3) == 60, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, FinalMadeDate) == 64, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, FinalMadeLoc) == 80, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, FinalMadeCountry) == 84, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, FinalMadeStation) == 88, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, ProductSerialNumber) == 92, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, MACAddrEth1) == 100, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, MACAddrEth2) == 108, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, WinCESerialNumber) == 116, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_VTRIM) == 124, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_VTEST) == 128, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_Vout1375) == 132, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_VBrownOut) == 136, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_VLowBattery) == 140, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_VCriticalBattery) == 144, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_IDiffBattCharge) == 148, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_BattChargeIntTimer) == 152, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_BatteryTimer1) == 156, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_BatteryTimer2) == 160, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_BatteryTimer3) == 164, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_ReadingsCount1) == 168, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_ACPwrFailedTimer4) == 172, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_ReadingsCount2) == 176, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, TamperSwitchTimer) == 180, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, ACPowerTimer) == 184, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, DCPowerTimer) == 188, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, AuxPowerTimer) == 192, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, ReaderPowerTimer) == 196, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, DoorLockPowerTimer) == 200, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, DoorLockTimer1) == 204, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, DoorLockReadingsCount1) == 208, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, DoorLockTimer2) == 212, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, DoorLockTimer3) == 216, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, RTCTrimValue) == 220, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, RTCRefreshPeriod) == 224, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, MCUTrimValue) == 228, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, SPIMCUSpeed) == 232, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, SPIExtSpeed) == 236, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, SPIDataDelay) == 240, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PCBSignVersion) == 244, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, BootWatchdogDelay) == 248, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, AltSerialNumber) == 252, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, PWM_Frequency) == 260, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, Reserved2) == 264, "PCB_DATA layout");
// Fails when a field was added or removed without adjusting Reserved2 to match.
static_assert(offsetof(PCB_DATA, EEpromID) == 1016, "PCB_DATA layout");
static_assert(offsetof(PCB_DATA, EEpromCksm) == 1020, "PCB_DATA layout");

// Miscellaneous driver state in the window (40 bytes).
struct MISC_GLOBALS {
    // This record relies on the compiler's natural alignment and must not be packed: its fields
    // add up to 36 bytes, and four padding bytes make it 40.
    uint8_t numSlots;
    // Two padding bytes follow, at offsets 2 and 3, so that the next word starts at 4.
    uint8_t dummy;
    uint32_t SDMMC_DETECT_FLAG;
    uint32_t scrreg;
    uint32_t bcrShadow;
    uint32_t inpowerhandler;
    uint32_t AppStarted;
    // This and the next three bytes fill offsets 24 to 27, so Eth1State follows at 28 without
    // padding.
    uint8_t ACMonInt;
    uint8_t HWUartRxDetect;
    uint8_t STUartRxDetect;
    uint8_t Eth1ForceReset;
    uint16_t Eth1State;
    // One padding byte follows at offset 31, because Eth2State needs an even offset. The Eth1 pair
    // has no such gap, so the two pairs cannot be handled as one repeated structure.
    uint8_t Eth2ForceReset;
    uint16_t Eth2State;
    // One padding byte follows at offset 35 and brings the last word to 36.
    uint8_t RTCResetDetected;
    // An address held as a 32-bit number. A pointer type here would grow to 8 bytes on a 64-bit
    // build and break the 40-byte layout.
    uint32_t dwRDRBufPhysAdd;
};
// The 40 bytes count the padding. A change here also moves SWP_NANDlock and Pad0 in
// DRIVER_GLOBALS.
static_assert(sizeof(MISC_GLOBALS) == 40, "MISC_GLOBALS is 40 bytes");
static_assert(offsetof(MISC_GLOBALS, numSlots) == 0, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, dummy) == 1, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, SDMMC_DETECT_FLAG) == 4, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, scrreg) == 8, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, bcrShadow) == 12, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, inpowerhandler) == 16, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, AppStarted) == 20, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, ACMonInt) == 24, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, HWUartRxDetect) == 25, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, STUartRxDetect) == 26, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, Eth1ForceReset) == 27, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, Eth1State) == 28, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, Eth2ForceReset) == 30, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, Eth2State) == 32, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, RTCResetDetected) == 34, "MISC_GLOBALS layout");
static_assert(offsetof(MISC_GLOBALS, dwRDRBufPhysAdd) == 36, "MISC_GLOBALS layout");

// The part of the window the boot loader keeps across a warm restart (256 bytes).
struct UNINIT_MISC_GLOBALS {
    // The one word in this record; all later members are bytes or byte arrays, so they follow each
    // other without padding.
    uint32_t CPUSteppingID;
    uint8_t ResetButton;
    uint8_t USBCableEvent;   // '{' once the KickCount key was created
    uint8_t EbootDevice;
    // EbootMinVer is stored at 7, ahead of EbootMajVer at 8. Take the two by name, as the pair
    // starts at an odd offset and is not an aligned 16-bit number.
    uint8_t EbootMinVer;
    uint8_t EbootMajVer;
    uint8_t HardwareType;
    uint8_t BackupFailure;
    uint8_t JumperJP2;
    uint8_t JumperJP3;
    // The odd length of 43 ends the array at 13 + 43 = 56, a multiple of 4. That is what aligns
    // the word at the start of Pad0.
    uint8_t VersionZRFIVE[43];
    // Not all of this is filler: clearing or reusing the first four bytes would lose the flash
    // identification. That word is at 2048 + 56 = 2104 in the window. Copy it out with memcpy,
    // since the array is declared as bytes.
    uint8_t Pad0[200];   // first u32: NOR flash identification from the boot loader
};
// The record ends at 2048 + 256 = 2304 in the window, where FirstNonZeroVariable begins.
static_assert(sizeof(UNINIT_MISC_GLOBALS) == 256, "UNINIT_MISC_GLOBALS is 256 bytes");
static_assert(offsetof(UNINIT_MISC_GLOBALS, CPUSteppingID) == 0, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, ResetButton) == 4, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, USBCableEvent) == 5, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, EbootDevice) == 6, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, EbootMinVer) == 7, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, EbootMajVer) == 8, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, HardwareType) == 9, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, BackupFailure) == 10, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, JumperJP2) == 11, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, JumperJP3) == 12, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, VersionZRFIVE) == 13, "UNINIT_MISC_GLOBALS layout");
static_assert(offsetof(UNINIT_MISC_GLOBALS, Pad0) == 56, "UNINIT_MISC_GLOBALS layout");

// Leads BSP_ARGS. One word and two half-words make 8 bytes without padding, so deviceType follows
// directly.
struct OAL_ARGS_HEADER {
    uint32_t signature;
    uint16_t oalVersion;
    uint16_t bspVersion;
};
static_assert(sizeof(OAL_ARGS_HEADER) == 8, "OAL_ARGS_HEADER is 8 bytes");
static_assert(offsetof(OAL_ARGS_HEADER, oalVersion) == 4, "OAL_ARGS_HEADER layout");
static_assert(offsetof(OAL_ARGS_HEADER, bspVersion) == 6, "OAL_ARGS_HEADER layout");

// Arguments the boot loader hands to the system (44 bytes).
struct BSP_ARGS {
    OAL_ARGS_HEADER header;
    uint32_t deviceType;
    // Sixteen raw bytes at offsets 12 to 27. Nothing here makes them text, so handle them with an
    // explicit length.
    uint8_t deviceId[16];
    // This and the next three words take offsets 28 to 43 and end the record.
    uint32_t dwPLLFrequency;
    uint32_t dwPrescaler;
    uint32_t dwBusFreqDivider;
    uint32_t dwProcFreqDivider;
};
// The sum is 8 + 4 + 16 + 4 * 4 = 44 bytes, with no padding.
static_assert(sizeof(BSP_ARGS) == 44, "BSP_ARGS is 44 bytes");
static_assert(offsetof(BSP_ARGS, header) == 0, "BSP_ARGS layout");
static_assert(offsetof(BSP_ARGS, deviceType) == 8, "BSP_ARGS layout");
static_assert(offsetof(BSP_ARGS, deviceId) == 12, "BSP_ARGS layout");
static_assert(offsetof(BSP_ARGS, dwPLLFrequency) == 28, "BSP_ARGS layout");
static_assert(offsetof(BSP_ARGS, dwPrescaler) == 32, "BSP_ARGS layout");
static_assert(offsetof(BSP_ARGS, dwBusFreqDivider) == 36, "BSP_ARGS layout");
static_assert(offsetof(BSP_ARGS, dwProcFreqDivider) == 40, "BSP_ARGS layout");

// The board data window (2372 bytes at kBoardDataWindowAddress).
struct DRIVER_GLOBALS {
    // This word shifts the factory block: pcb starts at window offset 4, physical address
    // 0x77FFF004. Code that copies a PCB_DATA from the window start would be four bytes off.
    uint32_t FiqCounter;
    // A copy in memory, separate from the block in flash that CBoardFlash::ReadPcbData returns.
    // Changing it here does not write the flash.
    PCB_DATA pcb;   // the boot loader's copy of the factory block
    MISC_GLOBALS misc;
    uint32_t SWP_NANDlock;
    // Keeps uninit_misc at a fixed place: 1072 + 976 = 2048. If a member before it grows by 4
    // bytes, this array must shrink by 4, or the boot loader and this program would disagree on
    // everything after it.
    uint8_t Pad0[976];
    // Begins halfway through the 4 KiB page, at physical address 0x77FFF800.
    UNINIT_MISC_GLOBALS uninit_misc;   // kept across a warm restart
    uint32_t FirstNonZeroVariable;
    uint32_t bEboot;
    BSP_ARGS BSPArgs;
    // A four-byte integer used as a flag. A one-byte bool would still leave the next word at 2360
    // but would cover just the first of these bytes.
    int32_t bForceCleanBoot;
    uint32_t NandDiskStart;
    uint32_t NandDiskEnd;
    uint32_t dwInitFlags;
};
// Ties the structure to the mapped length. A member added without raising the constant would lie
// past the bytes requested from my_mmap.
static_assert(sizeof(DRIVER_GLOBALS) == kBoardDataWindowSize, "DRIVER_GLOBALS is 2372 bytes");
static_assert(offsetof(DRIVER_GLOBALS, FiqCounter) == 0, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, pcb) == 4, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, misc) == 1028, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, SWP_NANDlock) == 1068, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, Pad0) == 1072, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, uninit_misc) == 2048, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, FirstNonZeroVariable) == 2304, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, bEboot) == 2308, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, BSPArgs) == 2312, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, bForceCleanBoot) == 2356, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, NandDiskStart) == 2360, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, NandDiskEnd) == 2364, "DRIVER_GLOBALS layout");
static_assert(offsetof(DRIVER_GLOBALS, dwInitFlags) == 2368, "DRIVER_GLOBALS layout");

// The 512-byte header that leads every boot-loader and OS image.
struct ICE_HDR {
    // Four characters with no terminator, so compare exactly four bytes with memcmp.
    // CBoardFlash::GetOsImageSize accepts "MAST" and "VEPD".
    char IceSign[4];
    uint32_t dwBeginAddress;
    // GetOsImageSize treats this as the length after the header: a value of 1,000,000 gives a
    // total of 1,000,512 bytes.
    uint32_t dwLength;
    uint32_t dwStartAddress;
    uint32_t dwChecksum;
    // This word and the next three are two offset and length pairs, one for the device tree and
    // one for the kernel.
    uint32_t dwOffsetDtb;
    uint32_t dwLengthDtb;
    uint32_t dwOffsetLinux;
    uint32_t dwLengthLinux;
    // Fills the header to 36 + 476 = 512 bytes. A further header word has to be taken from here so
    // that the image data still starts at 512.
    uint8_t dwPad[476];
};
static_assert(sizeof(ICE_HDR) == 512, "ICE_HDR is 512 bytes");
static_assert(offsetof(ICE_HDR, IceSign) == 0, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwBeginAddress) == 4, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwLength) == 8, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwStartAddress) == 12, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwChecksum) == 16, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwOffsetDtb) == 20, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwLengthDtb) == 24, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwOffsetLinux) == 28, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwLengthLinux) == 32, "ICE_HDR layout");
static_assert(offsetof(ICE_HDR, dwPad) == 36, "ICE_HDR layout");

// Four-character tag as the u32 whose big-endian bytes spell it ("IPSC").
constexpr uint32_t FileTag(const char (&tag)[5])
{
    // The parameter type accepts a five-element array, so a literal must have four characters plus
    // its terminator; another length does not compile. The cast to uint8_t comes first, as a
    // negative char would otherwise set the upper bits. "IPSC" gives 0x49505343, stored in
    // little-endian memory as the bytes "CSPI".
    return (uint32_t(uint8_t(tag[0])) << 24) | (uint32_t(uint8_t(tag[1])) << 16) |
           (uint32_t(uint8_t(tag[2])) << 8) | uint32_t(uint8_t(tag[3]));
}

// Input of the flash-write request. Ptr is an in-process pointer to the data,
// so the record is 12 bytes on the 32-bit board and 16 on a 64-bit build;
// callers pass sizeof(FILE_HDR).
struct FILE_HDR {
    // Set this from FileTag. Copying the four characters into it would give the reversed number on
    // a little-endian machine.
    uint32_t dwType;   // FileTag("BOOT"), "CEIM", "IPSC", "IPPR" or "PCBD"
    // FlashWrite is given 0 here for the other four tags.
    uint32_t dwPswd;   // for "PCBD" the board-data guard word
    // No data length travels with the pointer, so the buffer must be as large as the tag calls
    // for, such as 128 KiB for "IPSC", and must stay valid until the request returns.
    const void* Ptr;
};
// The two words before the pointer place it at offset 8, which suits both 4-byte and 8-byte
// pointers, so neither build gets padding.
static_assert(sizeof(FILE_HDR) == 8 + sizeof(void*), "FILE_HDR is two words and a pointer");
static_assert(offsetof(FILE_HDR, dwType) == 0, "FILE_HDR layout");
static_assert(offsetof(FILE_HDR, dwPswd) == 4, "FILE_HDR layout");
static_assert(offsetof(FILE_HDR, Ptr) == 8, "FILE_HDR layout");

// Sum of bytes 0 to 1019 of the block taken as unsigned bytes (EEpromCksm).
uint32_t PcbDataChecksum(const PCB_DATA& pcb);
