// Installation of a received application image (written to the NAND disk
// for the next start to unpack) and of an OS image (written to flash); both
// end in a warm restart.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include "core/CController.h"
#include "core/EventRecord.h"
#include "core/FirmwareImage.h"
#include "platform/BoardData.h"
#include "platform/BoardFlash.h"
#include "platform/BoardPath.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/FileSystem.h"
#include "platform/WinApi.h"

namespace {
// Installs a received image in one of two ways, both of which follow the same path: fetch the
// receive buffer and drop the host links, check the lengths named in the image header, write,
// report an event code, release the buffer and post a restart. A failed check or write skips no
// later step, so the buffer is released and the restart posted on every path. The image is read in
// place from the receive buffer, which is why the release comes only after the write.
const char kStoredImageFile[] = "/NandDisk/App/Bloc.bin";
const uint16_t kRestartAfterUpdate = 3;
const uint8_t kApplicationWritten = 39;
const uint8_t kApplicationRejected = 40;
const uint8_t kOsImageWritten = 43;
const uint8_t kOsImageFailed = 44;
const uint32_t kStatusPatternUpdating = 10;

// Status light, host links and the receive buffer at the start of an
// installation.
const uint8_t* BeginInstallation(CController& controller, uint32_t* length)
{
    *length = 0;
    // The hook fills in the length; without a hook the length stays 0 and the result is null,
    // which both installers treat as a failed installation.
    const uint8_t* buffer = controller.firmwareReceive.buffer ? controller.firmwareReceive.buffer(length) : nullptr;
    controller.SetStatusPattern(kStatusPatternUpdating, 0);
    if (controller.onDeleteCommLinks)
        controller.onDeleteCommLinks();
    return buffer;
}
}  // namespace

bool CController::StoredImageFits(const uint8_t* image, uint32_t room)
{
    if (image == nullptr || room < sizeof(FirmwareImageHeader))
        return false;
    const uint32_t total = ReadLe32(image + offsetof(FirmwareImageHeader, totalLength));
    return total >= sizeof(FirmwareImageHeader) && total <= room;
}

// The sums are made in 64 bits because two 32-bit header fields can add up past 32 bits:
// 0xFFFFFFFF + 2 would wrap to 1 and pass. dwLength does not count the header, so the header size
// is added before the comparison with the room, while the ends of the two parts are compared with
// dwLength alone.
bool CController::OsImageFits(const uint8_t* image, uint32_t room)
{
    if (image == nullptr || room < sizeof(ICE_HDR))
        return false;
    const uint64_t length = ReadLe32(image + offsetof(ICE_HDR, dwLength));
    const uint64_t dtbEnd = uint64_t(ReadLe32(image + offsetof(ICE_HDR, dwOffsetDtb))) +
                            ReadLe32(image + offsetof(ICE_HDR, dwLengthDtb));
    const uint64_t linuxEnd = uint64_t(ReadLe32(image + offsetof(ICE_HDR, dwOffsetLinux))) +
                              ReadLe32(image + offsetof(ICE_HDR, dwLengthLinux));
    return sizeof(ICE_HDR) + length <= room && dtbEnd <= length && linuxEnd <= length;
}

// Removes the file named by kStoredImageFile. A file that cannot be found counts as success, so an
// installation goes on when there is nothing to remove.
bool CController::DeleteOsImageFile()
{
    const std::string path = BoardPath(kStoredImageFile);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return true;
    MakeFileWritable(path);
    return unlink(path.c_str()) == 0;
}

bool CController::UpdateApplication()
{
    uint32_t length = 0;
    const uint8_t* buffer = BeginInstallation(*this, &length);
    printf("CController::UpdateApplication from current version : %x", VersionTextToBcd(GetFirmwareVersion()));
    bool written = false;
    if (buffer != nullptr && StoredImageFits(buffer, length)) {
        const DWORD start = GetTickCount();
        // The write call gets no length, so StoredImageFits must have passed first. Zero means
        // success.
        written = CBoardFlash().WriteAppBlockFile(buffer) == 0;
        if (written)
            printf("%d ms\r\n", static_cast<int>(GetTickCount() - start));
    }
    if (written) {
        ReportControllerEvent(kApplicationWritten);
    } else {
        printf("\r\n");
        ZR5_LOG(3, "the application image was not written\n");
        ReportControllerEvent(kApplicationRejected);
    }
    if (firmwareReceive.release)
        firmwareReceive.release();
    // The host links are gone: the controller starts again whatever the
    // outcome, with the new image or with the one it had.
    PostControllerEvent(CONTROLLER_EVENT_RESTART, kRestartAfterUpdate, 0, nullptr);
    return written;
}

// The image may start anywhere inside the receive buffer, not just at its beginning. The result
// tells whether the flash was written; the restart is posted either way.
bool CController::UpdateOsImage(const uint8_t* image)
{
    uint32_t length = 0;
    const uint8_t* buffer = BeginInstallation(*this, &length);
    printf("CController::UpdateOsImage from current version : %x, ", VersionTextToBcd(GetFirmwareVersion()));
    CWatchdog* watchdog = m_watchdog;
    // The watchdog stays off until the end of the method. There is no return in between, and an
    // added one would leave it disabled.
    if (watchdog != nullptr) {
        watchdog->ReportAlive(kWatchdogTaskController);
        watchdog->Disable();
    }
    // The image must lie inside the receive buffer, with every part that
    // its flash header names.
    const uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t at = reinterpret_cast<uintptr_t>(image);
    // The range test comes before the subtraction, so the remaining room cannot go below zero.
    // With a buffer at 0x1000 of length 0x400 and an image at 0x1100, the room is 0x300.
    const bool inside = buffer != nullptr && image != nullptr && at >= first && at < first + length &&
                        OsImageFits(image, static_cast<uint32_t>(first + length - at));
    bool written = false;
    // The stored file is removed only once the image has passed its checks, and the flash is
    // written only if that removal succeeded.
    if (inside && DeleteOsImageFile()) {
        const DWORD start = GetTickCount();
        written = CBoardFlash().WriteOsImage(image) == 0;
        printf("%d ms\r\n", static_cast<int>(GetTickCount() - start));
        ReportControllerEvent(written ? kOsImageWritten : kOsImageFailed);
    } else {
        printf("\r\n");
        ReportControllerEvent(kOsImageFailed);
    }
    if (firmwareReceive.release)
        firmwareReceive.release();
    PostControllerEvent(CONTROLLER_EVENT_RESTART, kRestartAfterUpdate, 0, nullptr);
    if (watchdog != nullptr) {
        watchdog->SetTimeout(CWatchdog::kControllerTimeoutMs);
        watchdog->Enable(0);
    }
    return written;
}
