/*
 * Takes the program from its first step to a running controller. RunStartup loads the board data
 * block, refreshes the boot images outside the factory test, and unpacks a stored application of
 * another version. If that application starts, this process goes no further; otherwise it makes
 * the co-processor link and then the controller. The steps share the board data block and the
 * image record as globals, so their order matters: the factory-test decision and the link both use
 * the block, and the record's status decides whether the installed program file is measured.
 */
#include "main/Startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "core/FirmwareImage.h"
#include "devices/CMcuCoProcessor.h"
#include "platform/BoardServices.h"
#include "platform/BoardPath.h"
#include "platform/BoardData.h"
#include "platform/BoardFlash.h"
#include "platform/DebugLog.h"
#include "platform/ProcessLauncher.h"
#include "platform/WinApi.h"

// Its status is 2 until a stored image has been read in full, then the result of the header check,
// where 0 means that the header passed.
ApplicationImageInfoRecord ApplicationImageInfo;
// Stays null until a valid block has been read, so users must test it first. The array is owned
// here and replaced only by LoadPcbData.
uint8_t* g_PcbData = nullptr;
CMcuCoProcessor* g_McuCoProcessor = nullptr;

namespace {

const uint32_t kPcbSize = 1024;
// Limits the length named by the flash header to 8 MiB before that much memory is allocated.
const uint32_t kMaxStoredImage = 0x800000;
const size_t kSpiFlashBlock = 16384;

// Puts the number together from single bytes, lowest first, so the address needs no alignment: 01
// 02 00 00 gives 0x0201, which is 513.
uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Length of a board file, or -1 when it does not exist.
long FileLength(const std::string& boardPath)
{
    struct stat st;
    // A folder or a device counts as not existing, too.
    if (stat(BoardPath(boardPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long>(st.st_size);
}

// Writes a whole file: a temporary file in the same folder, then renamed
// over the old one, so a failed write leaves no torn file behind.
bool WriteWholeFile(const std::string& boardPath, const uint8_t* data, uint32_t length)
{
    std::string path = BoardPath(boardPath);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0)
        return false;
    uint32_t done = 0;
    while (done < length) {
        // One write may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = write(fd, data + done, length - done);
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    // The data is forced to storage before the rename, so that the final name does not come to
    // stand for unwritten content.
    bool ok = done == length && fsync(fd) == 0;
    // The close stands first in the condition, so the descriptor is closed even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

}  // namespace

// Succeeds only when all size bytes were read. A shorter file fails and may leave the buffer
// partly filled; a longer one is cut at size without notice.
bool ReadFileToBuffer(uint8_t* buffer, uint32_t size, const char* name, const char* extension, const char* directory)
{
    if (buffer == nullptr || name == nullptr || extension == nullptr || directory == nullptr)
        return false;
    std::string path = BoardPath(std::string(directory) + name + extension);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    close(fd);
    return done == size;
}

// A valid block has the marker at 1016 and, at 1020, the sum of the 1020 bytes before it, marker
// included. A block that is zero up to the marker therefore needs the sum 510 (165 + 90 + 90 +
// 165), and an all-zero block fails at the marker.
bool IsPcbDataValid(const uint8_t* block)
{
    if (block == nullptr)
        return false;
    if (ReadU32(block + 1016) != 0xA55A5AA5u)
        return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 1020; ++i)
        sum += block[i];
    return sum == ReadU32(block + 1020);
}

void LoadPcbData()
{
    uint8_t* block = new uint8_t[kPcbSize];
    memset(block, 0, kPcbSize);
    // Only a block that was read and passes the check becomes the global one, which then owns it.
    // Otherwise the earlier pointer stays as it was.
    if (CBoardFlash().ReadPcbData(block) == 0 && IsPcbDataValid(block)) {
        delete[] g_PcbData;
        g_PcbData = block;
        return;
    }
    delete[] block;
}

bool IsFactoryTestMode()
{
    // Without a valid board data block nothing says the board was tested:
    // the test jumper decides.
    if (g_PcbData != nullptr) {
        // Either of the two lowest bits of the word at offset 56 rules the factory test out,
        // whatever the jumper says.
        uint32_t options2 = ReadU32(g_PcbData + 56);
        if (options2 & 0x3u)
            return false;
    }
    return CMcuCoProcessor::IsAteJumperSet();
}

// Returns a pointer into the caller's buffer, so it is good only as long as that buffer. As a side
// effect, the loader's version and checksum are put into the board data block in memory, if there
// is one.
const uint8_t* ReadBootLoaderImage(uint8_t* buffer, uint32_t size)
{
    if (!ReadFileToBuffer(buffer, size, "EBOOT", ".QCE", "/windows/"))
        return nullptr;
    const uint8_t* payload = CController::CheckImageBlock(buffer, size, "BOOT");
    if (payload == nullptr)
        return nullptr;
    // The flash header and the loader it names must lie inside the file:
    // the flash write takes them from the payload.
    const uint32_t room = static_cast<uint32_t>(buffer + size - payload);
    // The first test must come first: it keeps dwLength from being read past the buffer and the
    // subtraction from wrapping below zero.
    if (room < sizeof(ICE_HDR) || ReadU32(payload + offsetof(ICE_HDR, dwLength)) > room - sizeof(ICE_HDR)) {
        ZR5_LOG(3, "/windows/EBOOT.QCE is damaged: its boot loader does not lie inside the file; not used\n");
        return nullptr;
    }
    char version[25];
    // The 24 version bytes need not end in a zero, so one is added.
    memcpy(version, buffer + 8, 24);
    version[24] = '\0';
    unsigned v = VersionStringToBcd(version) & 0xFFFFu;
    // The sum starts from the word at payload offset 16 and adds the first 512 payload bytes, or
    // fewer if the file ends sooner.
    uint32_t sum = ReadU32(payload + 16);
    for (uint32_t i = 0; i < 512 && payload + i < buffer + size; ++i)
        sum += payload[i];
    if (g_PcbData != nullptr) {
        // Each group of four bits becomes one digit character, highest first: 0x0123 is stored as
        // the characters 0, 1, 2, 3 at offsets 32 to 35.
        for (int d = 0; d < 4; ++d)
            g_PcbData[32 + d] = static_cast<uint8_t>('0' + ((v >> (12 - 4 * d)) & 0xF));
        memcpy(g_PcbData + 36, &sum, 4);
    }
    printf("->EBOOT Version: 0x%04X, EBOOT CheckSUM: 0x%08X\r\n", v, sum);
    return payload;
}

// Compares each boot file with as many bytes of flash and writes the flash only where they differ,
// which spares it at ordinary starts. A missing or empty file is passed over.
bool UpdateBootImages()
{
    DWORD start = GetTickCount();
    int counter = 0;

    long size = FileLength("/windows/boot.bin");
    if (size > 0) {
        std::vector<uint8_t> flash(static_cast<size_t>(size));
        if (CBoardFlash().ReadSpiFlash(flash.data(), static_cast<uint32_t>(size)) != 0) {
            puts("->Reading FirstBoot from SPI Flash *Failed*\r");
        } else {
            // The flash write always takes a whole 16 KiB block.
            std::vector<uint8_t> file(std::max<size_t>(static_cast<size_t>(size), kSpiFlashBlock));
            // A short file is followed by zeros: 5000 bytes leave 11384 of them in the block. The
            // comparison below covers the file's own length only.
            if (!ReadFileToBuffer(file.data(), static_cast<uint32_t>(size), "boot", ".bin", "/windows/")) {
                puts("->Reading FirstBoot from /Windows/ *File not Found*\r");
            } else if (memcmp(flash.data(), file.data(), flash.size()) == 0) {
                puts("->FirstBoot is up to date (No action)\r");
            } else {
                puts("->New FirstBoot available, Transferring...\r");
                if (CBoardFlash().WriteSpiFlash(file.data()) == 0)
                    puts("->FirstBoot Transfered successfully !\r");
                else
                    puts("->FirstBoot Transfer to SPI *Failed*\r");
                counter = 1;
            }
        }
    }

    size = FileLength("/windows/EBOOT.QCE");
    if (size > 0) {
        std::vector<uint8_t> flash(static_cast<size_t>(size));
        if (CBoardFlash().ReadBootLoader(flash.data(), static_cast<uint32_t>(size)) != 0) {
            puts("->Reading EBoot from SPI Flash *Failed*\r");
        } else {
            std::vector<uint8_t> file(static_cast<size_t>(size));
            const uint8_t* payload = ReadBootLoaderImage(file.data(), static_cast<uint32_t>(size));
            if (payload == nullptr) {
                puts("->Reading EBoot from /Windows/ *File not Found*\r");
            } else {
                // The flash holds the loader without what precedes the payload in the file, so the
                // comparison starts at the payload. With a payload at offset 512, a file of 100000
                // bytes would have 99488 compared.
                size_t offset = static_cast<size_t>(payload - file.data());
                size_t compare = static_cast<size_t>(size) - offset;
                if (memcmp(flash.data(), payload, compare) == 0) {
                    puts("->EBoot is up to date (No action)\r");
                } else {
                    puts("->New EBoot available, Transferring...\r");
                    ++counter;
                    if (CBoardFlash().WriteBootLoader(payload) == 0)
                        puts("->EBoot Transfered successfully !\r");
                    else
                        puts("->EBoot Transfer *Failed*\r");
                }
            }
        }
    }

    printf("->Time elapsed: %d ms\r\n", static_cast<int>(GetTickCount() - start));
    return counter != 0;
}

static void FillInfoFromHeader(const FirmwareImageHeader* h)
{
    ApplicationImageInfo.checksum = h->checksum;
    // Century and year are stored apart: 20 and 24 give 2024.
    ApplicationImageInfo.year = static_cast<uint16_t>(h->buildCentury * 100 + h->buildYear);
    ApplicationImageInfo.month = h->buildMonth;
    ApplicationImageInfo.day = h->buildDay;
    ApplicationImageInfo.hour = h->buildHour;
    ApplicationImageInfo.minute = h->buildMinute;
    ApplicationImageInfo.second = h->buildSecond;
    ApplicationImageInfo.zero = 0;
}

// True only when both parts have been written to the RAM disk and the application can be launched.
// The image is not unpacked when it has the running version or was unpacked before; the record
// then takes its data from the image header.
bool ExtractStoredApplication()
{
    ApplicationImageInfo.status = 2;
    uint8_t header[512];
    if (CBoardFlash().ReadAppBlockFile(header, sizeof(header)) != 0)
        return false;
    uint32_t total = ReadU32(header + 8);
    // The length must cover at least the 512-byte header, which is read from the image again
    // below.
    if (total == 0 || total > kMaxStoredImage || total < sizeof(header))
        return false;
    std::vector<uint8_t> image(total);
    if (CBoardFlash().ReadAppBlockFile(image.data(), total) != 0)
        return false;
    ApplicationImageInfo.status = CController::CheckOsImageHeader(image.data());
    if (ApplicationImageInfo.status != 0)
        return false;
    const FirmwareImageHeader* h = reinterpret_cast<const FirmwareImageHeader*>(image.data());
    if (CController::TheSameVersion(h->applicationVersion)) {
        FillInfoFromHeader(h);
        return false;
    }
    HKEY key = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Brevane\\KickCount", 0, 0, &key) == 0) {
        // Already unpacked since power-up.
        RegCloseKey(key);
        FillInfoFromHeader(h);
        return false;
    }
    // The mark is set before the files are written, so a later start finds it and does not unpack
    // and launch once more.
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Brevane\\KickCount", 0, nullptr, 0, 0, nullptr, &key,
                       &disposition) == 0) {
        RegFlushKey(key);
        RegCloseKey(key);
    }
    // Both parts must lie inside the image.
    uint64_t mcuEnd = 512ull + h->mcuLength;
    // The image holds the 512-byte header, the MCU part and the application, in that order. With
    // 1000 and 5000 bytes the application starts at 1512 and ends at 6512. The sums are 64 bits
    // wide, so huge lengths cannot wrap and pass the test.
    uint64_t appEnd = mcuEnd + h->applicationLength;
    if (appEnd > total)
        return false;
    bool mcu = WriteWholeFile("/RamDisk/MCU.BIN", image.data() + 512, h->mcuLength);
    bool app = WriteWholeFile("/RamDisk/ZR-5", image.data() + mcuEnd, h->applicationLength);
    return mcu && app;
}

// Describes the installed program file when no stored image passed the header check: the checksum
// is the plain sum of its bytes and the date is the file's modification time.
void RecordInstalledApplicationInfo()
{
    if (ApplicationImageInfo.status == 0)
        return;
    long size = FileLength("/windows/ZR-5");
    if (size > 0) {
        std::vector<uint8_t> program(static_cast<size_t>(size));
        if (ReadFileToBuffer(program.data(), static_cast<uint32_t>(size), "ZR-5", "", "/windows/")) {
            uint32_t sum = 0;
            for (uint8_t b : program)
                sum += b;
            ApplicationImageInfo.checksum = sum;
        }
    }
    struct stat st;
    if (stat(BoardPath("/windows/ZR-5").c_str(), &st) == 0) {
        struct tm t;
        time_t m = st.st_mtime;
        if (localtime_r(&m, &t) != nullptr && t.tm_year + 1900 != 0) {
            // The C library counts years from 1900 and months from 0, so 124 and 0 become 2024 and
            // 1.
            ApplicationImageInfo.year = static_cast<uint16_t>(t.tm_year + 1900);
            ApplicationImageInfo.month = static_cast<uint8_t>(t.tm_mon + 1);
            ApplicationImageInfo.day = static_cast<uint8_t>(t.tm_mday);
            ApplicationImageInfo.hour = static_cast<uint8_t>(t.tm_hour);
            ApplicationImageInfo.minute = static_cast<uint8_t>(t.tm_min);
            ApplicationImageInfo.second = static_cast<uint8_t>(t.tm_sec);
            ApplicationImageInfo.zero = 0;
        }
    }
}

int UpdateBootImagesAndReboot()
{
    if (UpdateBootImages()) {
        puts("->*** ZR-901 Rebooting on ECC, EBOOT or FirstBoot upgrade ***\r\r\r");
        Sleep(10);
        DWORD kind = 1;
        KernelIoControl(0x0101003C, &kind, sizeof(kind), nullptr, 0);
        // The long sleep keeps the start-up from going on while the reboot takes effect.
        Sleep(100000);
    }
    return 1;
}

// The steps are replaceable functions, so RunStartup can be run with others in their place.
StartupSteps DefaultStartupSteps()
{
    StartupSteps s;
    // A child that cannot be started, or whose exec fails, is a failure:
    // the start-up then goes on in place.
    s.launch = [](const std::string& path) {
        ProcessLauncher launcher;
        return launcher.Start(path) && launcher.ConfirmStarted();
    };
    // The board data pointer is read when the step runs, after LoadPcbData, and not when the steps
    // are put together.
    s.createCoProcessor = []() -> CMcuCoProcessor* { return new CMcuCoProcessor(g_PcbData); };
    s.coProcessorInitialized = [](CMcuCoProcessor* link) { return link != nullptr && link->IsInitialized(); };
    s.createController = [](bool factoryTest) -> CController* {
        return factoryTest ? new CController(true) : new CController();
    };
    s.rebootOnBootImages = []() { UpdateBootImagesAndReboot(); };
    return s;
}

// Returns 0 with the controller running, 1 when the controller is missing or did not start, 2 when
// the co-processor link did not come up, and 3 when the unpacked application has taken over.
int RunStartup(const StartupSteps& steps)
{
    // Level 3 carries damage, refusals and lost data: what an operator must see.
    SetLogLevel(kDefaultLogLevel);
    memset(&ApplicationImageInfo, 0, sizeof(ApplicationImageInfo));
    LoadPcbData();
    // The board data must be loaded by now, because the factory-test decision reads it.
    if (!IsFactoryTestMode())
        steps.rebootOnBootImages();
    if (ExtractStoredApplication()) {
        if (steps.launch(BoardPath("/RamDisk/ZR-5")))
            return 3;
        ZR5_LOG(1, "the unpacked application did not start; going on in place\n");
    }
    RecordInstalledApplicationInfo();
    srand(static_cast<unsigned>(time(nullptr)));

    g_McuCoProcessor = steps.createCoProcessor();
    // A link that failed is deleted and the global set back to null, so that nothing later finds a
    // dead link there.
    if (!steps.coProcessorInitialized(g_McuCoProcessor)) {
        delete g_McuCoProcessor;
        g_McuCoProcessor = nullptr;
        return 2;
    }
    g_Controller = steps.createController(IsFactoryTestMode());
    if (g_Controller == nullptr || !g_Controller->IsRunning())
        return 1;
    // The composition refuses the start when an upward service is missing.
    if (!g_Controller->WaitUntilStarted())
        return 1;
    return 0;
}
