// Set-up of the simulated board's device models and the power events of its
// boot loader.
#include "platform/sim/SimBoard.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include "platform/BoardData.h"
#include "platform/BoardDevice.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimBoardFiles.h"
#include "platform/sim/SimI2cBus.h"
#include "platform/sim/SimMtdDevice.h"
#include "platform/sim/SimPhysicalMemory.h"
#include "platform/sim/SimRtcDevice.h"
#include "platform/sim/SimSpiFlash.h"
#include "platform/sim/SimWatchdog.h"

uint32_t SimMtdSize(int index)
{
    static const uint32_t kSizes[kSimMtdCount] = {
        0x100000,    // mtd0: boot loader image behind its header, with spare blocks
        0x40000,     // mtd1: boot loader environment
        0x40000,     // mtd2: spare boot loader environment
        0x10000,     // mtd3: factory block
        0x40000,     // mtd4: IP sector (128 KiB) and spare blocks
        0x20000,     // mtd5: IP profile sector (64 KiB) and spare blocks
        0x100000,    // mtd6: OS image header and device tree
        0x1600000,   // mtd7: OS kernel
    };
    return index >= 0 && index < kSimMtdCount ? kSizes[index] : 0;
}

void RegisterBoardDataDevices()
{
    for (int i = 0; i < kSimMtdCount; ++i)
        RegisterSimDevice("/dev/mtd" + std::to_string(i),
                          std::make_shared<SimMtdDevice>(i, SimMtdSize(i), kSimMtdEraseSize));
    RegisterSimDevice("/dev/mem", std::make_shared<SimPhysicalMemory>());
}

void RegisterBoardClockDevices()
{
    RegisterSimDevice("/dev/SPF0", std::make_shared<SimSpiFlash>(kSimSpiFlashSize));
    std::shared_ptr<SimClockChip> chip = std::make_shared<SimClockChip>();
    RegisterSimDevice("/dev/i2c-1", std::make_shared<SimI2cBus>(chip));
    RegisterSimDevice("/dev/rtc0", std::make_shared<SimRtcDevice>(chip));
}

namespace {
// What the boot loader leaves in the window: all clear, the factory block
// copied from flash when it is valid, the kept part when asked.
bool BootFillWindow(bool keepUninit)
{
    if (!IsSimulatedBoard())
        return false;
    DRIVER_GLOBALS window;
    memset(&window, 0, sizeof(window));
    std::string path = BoardPath("/dev/mem");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ZR5_LOG(1, "cannot open the board data window file %s\n", path.c_str());
        return false;
    }
    if (keepUninit) {
        DRIVER_GLOBALS old;
        if (pread(fd, &old, sizeof(old), 0) == static_cast<ssize_t>(sizeof(old)))
            window.uninit_misc = old.uninit_misc;
    } else {
        // The boot loader reports the configuration jumpers: 0 = fitted.
        // The simulated board has neither the forced-default nor the
        // no-restore jumper fitted.
        window.uninit_misc.JumperJP2 = 1;
        window.uninit_misc.JumperJP3 = 1;
    }
    PCB_DATA pcb;
    if (ReadSimFlashBlock(3, &pcb, sizeof(pcb)) && pcb.EEpromID == kPcbDataId && pcb.EEpromCksm == PcbDataChecksum(pcb))
        window.pcb = pcb;
    bool ok = pwrite(fd, &window, sizeof(window), 0) == static_cast<ssize_t>(sizeof(window));
    close(fd);
    if (!ok)
        ZR5_LOG(1, "cannot write the board data window file %s\n", path.c_str());
    return ok;
}
}  // namespace

bool SimBoardPowerUp()
{
    // The reset controller reports a power-on reset after a power-up.
    ClearSimResetCause();
    return BootFillWindow(false);
}

bool SimBoardWarmRestart()
{
    return BootFillWindow(true);
}

bool SetUpSimBoard()
{
    bool ok = PrepareFactoryBoard();
    RegisterBoardDataDevices();
    RegisterBoardClockDevices();
    return ok;
}

bool SimTestJumperFitted()
{
    const char* jumper = getenv("ZR5_TEST_JUMPER");
    return jumper != nullptr && strcmp(jumper, "1") == 0;
}
