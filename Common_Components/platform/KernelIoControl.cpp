// The io-control requests of the board services.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "BuildSettings.h"
#include "platform/BoardDataWindow.h"
#include "platform/BoardServices.h"
#include "platform/RunCommand.h"

namespace {
// The guard word a board-data store must carry. The services library for
// other board programs compares it with its bytes the other way round.
#ifdef ZR5_GUARD_WORD_BYTES_REVERSED
const uint32_t kPcbdGuardWord = __builtin_bswap32(ZR5_PCBD_GUARD_WORD);
#else
const uint32_t kPcbdGuardWord = ZR5_PCBD_GUARD_WORD;
#endif

// Both bounds are inclusive; callers pass a minimum of 1 to refuse an empty buffer.
bool ValidRange(const void* out, DWORD outSize, DWORD minimum, DWORD maximum)
{
    return out != nullptr && outSize >= minimum && outSize <= maximum;
}

bool HalReboot(const void* in, DWORD inSize)
{
    puts("+OALIoCtlHalReboot");
    // Missing input, or input of another size than four bytes, counts as a cold reboot.
    uint32_t kind = kRebootCold;
    if (in != nullptr && inSize == sizeof(uint32_t))
        memcpy(&kind, in, sizeof(kind));
    // Only the cold kind runs the reboot command; the other two just print their name.
    if (kind == kRebootCold) {
        puts("coldReboot");
        RunCommand({"reboot"});
    } else if (kind == kRebootWarm) {
        puts("warmReboot");
    } else if (kind == kRebootSoft) {
        puts("softReboot");
    }
    printf("-OALIoCtlHalReboot (result = %s)\n", "false");
    return false;
}

// image points at the header itself. dwLength does not include that header, so a dwLength of 1000
// writes 1000 + sizeof(ICE_HDR) bytes, while the limit applies to the 1000.
bool StoreBootLoader(const ICE_HDR& ice, const uint8_t* image)
{
    if (ice.dwLength > kBootLoaderMaxLength)
        return false;
    puts("StoreBootLoader");
    return write_mtd_part("/dev/mtd0", image, ice.dwLength + sizeof(ICE_HDR));
}

// Splits one image over two partitions: mtd6 receives the header and the Dtb part straight after
// it, mtd7 the Linux part alone. GetIceImage puts the two together again, so a change of layout
// must be made in both.
bool StoreOsImage(const ICE_HDR& ice, const uint8_t* image)
{
    if (ice.dwLength > kOsImageMaxLength)
        return false;
    printf("StoreCEImg, ice->dwLength:%d\n", static_cast<int>(ice.dwLength));
    // An image without either part is refused. The sums below are made in 64 bits because in 32
    // bits an offset of 0xFFFFFFF0 plus a length of 0x20 would wrap to 0x10 and pass.
    if (ice.dwLengthDtb == 0 || ice.dwLengthLinux == 0)
        return false;
    // Both parts must lie inside the image the header describes.
    if (uint64_t(ice.dwLengthDtb) > ice.dwLength ||
        uint64_t(ice.dwOffsetLinux) + ice.dwLengthLinux > ice.dwLength)
        return false;
    // All checks are done before this first write, so a refused image leaves both partitions as
    // they were. If this write fails, mtd7 is not touched.
    if (!write_mtd_part("/dev/mtd6", image, ice.dwLengthDtb + sizeof(ICE_HDR)))
        return false;
    // dwOffsetLinux counts from the end of the header, so the header size is added to reach the
    // part within image.
    return write_mtd_part("/dev/mtd7", image + ice.dwOffsetLinux + sizeof(ICE_HDR), ice.dwLengthLinux);
}

// Writes the board data only when the request carries the guard word and the lock bit is clear.
// The lock is read from the mapped board data, not from the data about to be stored.
bool StorePcbData(const FILE_HDR& file)
{
    if (file.dwPswd != kPcbdGuardWord)
        return false;
    CBoardDataWindow window;
    if (window.Get() == nullptr)
        return false;
    if (window.Get()->pcb.Options2 & kPcbOptions2Locked) {
        puts("StorePCBData is locked");
        return false;
    }
    return write_mtd_part("/dev/mtd3", file.Ptr, sizeof(PCB_DATA));
}

// Takes a FILE_HDR whose dwType chooses the target and whose Ptr leads to the data. inSize covers
// only the FILE_HDR, so the caller must provide as many bytes behind Ptr as the type writes:
// header plus parts for BOOT and CEIM, a fixed size for the others.
bool HalFlashWrite(const void* in, DWORD inSize)
{
    if (in == nullptr || inSize != sizeof(FILE_HDR))
        return false;
    FILE_HDR file;
    memcpy(&file, in, sizeof(file));
    if (file.Ptr == nullptr)
        return false;
    const uint8_t* data = static_cast<const uint8_t*>(file.Ptr);
    ICE_HDR ice;
    switch (file.dwType) {
    case FileTag("BOOT"):
        // Copied to a local because Ptr need not be aligned for an ICE_HDR; the image itself is
        // passed on with its header.
        memcpy(&ice, data, sizeof(ice));
        return StoreBootLoader(ice, data);
    case FileTag("CEIM"):
        memcpy(&ice, data, sizeof(ice));
        return StoreOsImage(ice, data);
    case FileTag("IPSC"):
        return write_mtd_part("/dev/mtd4", data, kIpSectorSize);
    case FileTag("IPPR"):
        return write_mtd_part("/dev/mtd5", data, kIpProfileSectorSize);
    case FileTag("PCBD"):
        return StorePcbData(file);
    default:
        return false;
    }
}

// Copies the board data from the mapped window, whereas OALIoCtlGetPcbDataFlash reads the copy in
// mtd3. The size must match exactly.
bool GetPcbData(void* out, DWORD outSize)
{
    if (out == nullptr || outSize != sizeof(PCB_DATA))
        return false;
    CBoardDataWindow window;
    if (window.Get() == nullptr)
        return false;
    memcpy(out, &window.Get()->pcb, sizeof(PCB_DATA));
    return true;
}

bool HalEthReset(const void* in, DWORD inSize)
{
    if (in == nullptr || inSize != 1)
        return false;
    uint8_t adapter = *static_cast<const uint8_t*>(in);
    if (adapter == 1) {
        // The interface comes up again only if taking it down succeeded. The command's outcome is
        // not passed on; the request reports success either way.
        RunShellCommand("ifconfig eth0 down && ifconfig eth0 up");
        return true;
    }
    // Adapter 2 is accepted without any action, so callers that still ask for it do not get an
    // error.
    if (adapter == 2) {
        puts("OALIoCtlHalEthReset eth2 obsolete");
        return true;
    }
    return false;
}

bool GetAdapterState(const void* in, DWORD inSize, void* out, DWORD outSize)
{
    // The output buffer may be larger than needed, but only its first two bytes are written.
    if (in == nullptr || inSize != 1 || out == nullptr || outSize < sizeof(uint16_t))
        return false;
    puts("OALIoCtlGetAdapterState");
    uint8_t adapter = *static_cast<const uint8_t*>(in);
    if (adapter != 1 && adapter != 2)
        return false;
    CBoardDataWindow window;
    if (window.Get() == nullptr)
        return false;
    uint16_t state = adapter == 1 ? window.Get()->misc.Eth1State : window.Get()->misc.Eth2State;
    memcpy(out, &state, sizeof(state));
    return true;
}

bool SetAlarmTime()
{
    void* page = my_mmap(kSystemRegisterPage, 0x1000);
    if (page == nullptr)
        return false;
    // volatile keeps the compiler from dropping or moving the store to the device register, whose
    // value nothing here reads back.
    volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(page) + kAlarmRegisterOffset);
    *reg = kAlarmRegisterValue;
    my_unmmap(page, 0x1000);
    return true;
}

// Rebuilds the stored image in out. The header is read first, because its lengths and offsets
// decide whether out fits and where each part goes.
bool GetIceImage(void* out, DWORD outSize)
{
    if (out == nullptr || outSize < sizeof(ICE_HDR))
        return false;
    puts("+OALIoCtlGetICEImage");
    bool ok = false;
    ICE_HDR ice;
    if (read_mtd_part("/dev/mtd6", &ice, sizeof(ice))) {
        uint64_t imageSize = uint64_t(ice.dwLength) + sizeof(ICE_HDR);
        uint64_t dtbEnd = uint64_t(ice.dwOffsetDtb) + ice.dwLengthDtb + sizeof(ICE_HDR);
        uint64_t linuxEnd = uint64_t(ice.dwOffsetLinux) + sizeof(ICE_HDR) + ice.dwLengthLinux;
        uint8_t* image = static_cast<uint8_t*>(out);
        // With a Dtb part of 100 bytes at offset 0 and a Linux part of 400 at 100, dwLength is 500
        // and outSize must be exactly 500 plus the header. The reads come last in the chain, so
        // nothing is written to out before the bounds hold.
        ok = outSize <= imageSize && dtbEnd <= outSize && linuxEnd <= outSize &&
             read_mtd_part("/dev/mtd6", image + ice.dwOffsetDtb, ice.dwLengthDtb + sizeof(ICE_HDR)) &&
             read_mtd_part("/dev/mtd7", image + ice.dwOffsetLinux + sizeof(ICE_HDR), ice.dwLengthLinux);
    }
    puts("-OALIoCtlGetICEImage");
    return ok;
}

bool AppStarted()
{
    CBoardDataWindow window;
    if (window.Get() == nullptr)
        return false;
    window.Get()->misc.AppStarted = 1;
    return true;
}

// Each case checks its own buffers, since sizes and nulls arrive here as the caller gave them. A
// false result becomes FALSE with EINVAL in KernelIoControl.
bool Dispatch(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize)
{
    switch (code) {
    case OALIoCtlHalFlashWrite:
        return HalFlashWrite(in, inSize);
    case OALIoCtlGetPcbData:
        return GetPcbData(out, outSize);
    case OALIoCtlGetPcbDataFlash:
        return out != nullptr && outSize == sizeof(PCB_DATA) && read_mtd_part("/dev/mtd3", out, outSize);
    case OALIoCtlLockPcbDataFlash:
        return LockPCBData();
    case OALIoCtlHalEthReset:
        return HalEthReset(in, inSize);
    case OALIoCtlGetIpSector: {
        if (!ValidRange(out, outSize, 1, kIpSectorSize))
            return false;
        puts("+OALIoCtlGetIpSector");
        bool ok = read_mtd_part("/dev/mtd4", out, outSize);
        puts("-OALIoCtlGetIpSector");
        return ok;
    }
    case OALIoCtlGetAdapterState:
        return GetAdapterState(in, inSize, out, outSize);
    case OALIoCtlGetIpProfSector:
        if (!ValidRange(out, outSize, 1, kIpProfileSectorSize))
            return false;
        puts("OALIoCtlGetIpProfSector");
        return read_mtd_part("/dev/mtd5", out, outSize);
    case OALIoCtlSetSoftReset:
        // Success is reported whatever the command returns.
        RunCommand({"reboot"});
        puts("OALIoCtlSetSoftReset");
        return true;
    case OALIoCtlSetAlarmTime:
        return SetAlarmTime();
    case OALIoCtlGetICEHdrImage:
        // A shorter buffer is allowed and gets just the first bytes of the header.
        return ValidRange(out, outSize, 1, sizeof(ICE_HDR)) && read_mtd_part("/dev/mtd6", out, outSize);
    case OALIoCtlGetICEImage:
        return GetIceImage(out, outSize);
    case OALIoCtlGetICEEboot: {
        if (!ValidRange(out, outSize, 1, kBootLoaderMaxLength + sizeof(ICE_HDR)))
            return false;
        puts("+OALIoCtlGetICEEboot");
        bool ok = read_mtd_part("/dev/mtd0", out, outSize);
        puts("-OALIoCtlGetICEEboot");
        return ok;
    }
    case OALIoCtlGetNandECCInfo:
        puts("+OALIoCtlGetNandECCInfo");
        printf("-OALIoCtlGetNandECCInfo: 0x%x\n", 0);
        return false;
    // This request and the next only print and fail, so the caller sees the same error as for an
    // unknown code.
    case OALIoCtlEraseChip:
        puts("+OALIoCtlEraseChip obsolete");
        puts("-OALIoCtlEraseChip");
        return false;
    case OALIoCtlSetNandECCOnDie:
        puts("+OALIoCtlSetNandECCOnDie obsolete");
        puts("-OALIoCtlSetNandECCOnDie");
        return false;
    case OALIoCtlAppStarted:
        return AppStarted();
    default:
        return false;
    }
}
}  // namespace

BOOL KernelIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize)
{
    // Handled apart from Dispatch, so its FALSE does not come with EINVAL.
    if (code == OALIoCtlHalReboot)
        return HalReboot(in, inSize) ? TRUE : FALSE;
    if (Dispatch(code, in, inSize, out, outSize))
        return TRUE;
    // One error code stands for every failed request, replacing whatever errno a failed flash or
    // mapping call left.
    errno = EINVAL;
    return FALSE;
}
