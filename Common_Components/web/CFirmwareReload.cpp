/*
 * Takes an uploaded file by name, checks it and hands it on, then removes the upload. A controller
 * image is loaded into the protocol's receive buffer and remembered as a pointer into that buffer;
 * InstallPendingImage later takes that pointer and starts the installation if the buffer still
 * holds the image. A module firmware is summed in a temporary buffer and passed to the poller at
 * once. The pending pointer is guarded by m_lock, which is taken after the components lock
 * wherever both are needed.
 */
#include "web/CFirmwareReload.h"

#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include "core/CController.h"
#include "core/ControllerEvent.h"
#include "host/CCoreProtocol.h"
#include "platform/BoardPath.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

const char CFirmwareReload::kUploadFolder[] = "/RamDisk/HTML/";

namespace {

// The size of a plain file at the board path; 0 when there is none.
uint32_t PlainFileSize(const AnsiString& boardPath)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as no plain file. An empty file, or
    // one whose size does not fit 32 bits, gives 0 as well.
    if (lstat(BoardPath(boardPath.std_str()).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull)
        return 0;
    return static_cast<uint32_t>(st.st_size);
}

}  // namespace

CFirmwareReload::CFirmwareReload(const FirmwareReloadServices& services) : m_services(services) {}

bool CFirmwareReload::IsPlainFileName(const AnsiString& name)
{
    // Pos gives 0 when the text is absent. The ".." test covers the whole name, so "a..b" is
    // refused although it holds no slash.
    return !name.IsEmpty() && name.Pos("/") == 0 && name.Pos("\\") == 0 && name.Pos("..") == 0;
}

bool CFirmwareReload::RemoveUpload(const AnsiString& boardPath)
{
    const std::string path = BoardPath(boardPath.std_str());
    struct stat st;
    // A path that lstat cannot find counts as removed. For a link, unlink takes away the link and
    // not its target.
    if (lstat(path.c_str(), &st) != 0)
        return true;
    return unlink(path.c_str()) == 0;
}

AnsiString CFirmwareReload::ReloadFirmware(const JSON& request)
{
    return ReloadFirmware(request.AnsiStringFromFieldName("ComponentNumber"));
}

AnsiString CFirmwareReload::ReloadModuleFirmware(const JSON& request)
{
    return ReloadModuleFirmware(request.AnsiStringFromFieldName("ComponentNumber"));
}

bool CFirmwareReload::UploadPath(const AnsiString& fileName, AnsiString* path)
{
    if (!IsPlainFileName(fileName)) {
        ZR5_LOG(3, "upload refused: the name \"%s\" leaves the upload folder\n", fileName.c_str());
        return false;
    }
    *path = AnsiString(kUploadFolder) + fileName;
    return true;
}

AnsiString CFirmwareReload::ReloadFirmware(const AnsiString& fileName)
{
    AnsiString path;
    if (!UploadPath(fileName, &path))
        return AnsiString(kJsonResultError);
    bool accepted = false;
    {
        // Keep this order of the two locks, which InstallPendingImage shares; taking them the
        // other way round in one place could deadlock the two threads.
        std::unique_ptr<MutexLocker> components = LockComponents();
        MutexLocker lock(m_lock);
        CCoreProtocol* protocol = m_services.protocol;
        if (protocol == nullptr || !m_services.queueConfigurationSave) {
            ZR5_LOG(3, "firmware reload refused: no receive buffer or no configuration save\n");
        } else if (protocol->DownloadState().flashing) {
            // An image is being installed from the receive buffer right now.
            ZR5_LOG(3, "firmware reload refused: an installation is under way\n");
        } else {
            // The pointer refers to memory inside the receive buffer, so it is cleared before that
            // buffer is released. An image accepted earlier but not yet installed is dropped here.
            m_pendingImage = nullptr;
            protocol->ReleaseFirmwareReceiveBuffer();
            const uint8_t* payload = nullptr;
            if (protocol->LoadFirmwareReceiveBuffer(path))
                payload = protocol->CheckReceivedImageBlock();
            if (payload != nullptr) {
                // The pointer is set before the save is queued, because that job leads to
                // InstallPendingImage, which gives up when nothing is pending.
                m_pendingImage = payload;
                m_services.queueConfigurationSave();
                accepted = true;
            } else {
                ZR5_LOG(3, "firmware reload: %s is no readable controller image\n", path.c_str());
                protocol->ReleaseFirmwareReceiveBuffer();
            }
        }
    }
    // On success the image is already in the receive buffer, so the file is no longer needed.
    RemoveUpload(path);
    return AnsiString(accepted ? kJsonResultSuccess : kJsonResultError);
}

const uint8_t* CFirmwareReload::PendingFirmwareImage() const
{
    // The lock covers reading the pointer only; the next ReloadFirmware may release the buffer
    // behind it.
    MutexLocker lock(m_lock);
    return m_pendingImage;
}

bool CFirmwareReload::InstallPendingImage()
{
    std::unique_ptr<MutexLocker> components = LockComponents();
    MutexLocker lock(m_lock);
    // The pending image is taken and cleared before any check, so one accepted image is tried at
    // most once, even when the installation is refused below.
    const uint8_t* pending = m_pendingImage;
    m_pendingImage = nullptr;
    CCoreProtocol* protocol = m_services.protocol;
    if (pending == nullptr || protocol == nullptr)
        return false;
    // The host may have replaced the buffer since the image was accepted.
    if (protocol->CheckReceivedImageBlock() != pending) {
        ZR5_LOG(3, "the accepted controller image is no longer in the receive buffer\n");
        return false;
    }
    return protocol->ImageDownloadEnd();
}

AnsiString CFirmwareReload::ReloadModuleFirmware(const AnsiString& fileName)
{
    AnsiString path;
    if (!UploadPath(fileName, &path))
        return AnsiString(kJsonResultError);
    bool accepted = false;
    const uint32_t length = PlainFileSize(path);
    // The sum lies at 126, so a shorter file has none.
    uint8_t* buffer = length >= kModuleSumAt + 2 ? static_cast<uint8_t*>(g_MemoryAllocation.Allocate(length)) : nullptr;
    if (buffer != nullptr && CCoreProtocol::ReadFileIntoBuffer(path, length, buffer, length)) {
        // The sum wraps at 16 bits, so a total of 65541 becomes 5. The two bytes that hold the
        // stored sum are left out, as they cannot be part of their own sum.
        uint16_t sum = 0;
        for (uint32_t i = 0; i < length; ++i)
            if (i != kModuleSumAt && i != kModuleSumAt + 1)
                sum = static_cast<uint16_t>(sum + buffer[i]);
        // The low byte comes first: 0x34 at 126 and 0x12 at 127 give 0x1234.
        const uint16_t stored = static_cast<uint16_t>(buffer[kModuleSumAt] | (buffer[kModuleSumAt + 1] << 8));
        if (sum != stored) {
            ZR5_LOG(3, "module firmware %s: sum %04X, file says %04X\n", path.c_str(), sum, stored);
        } else if (!m_services.setModuleFirmware) {
            ZR5_LOG(3, "module firmware refused: there is no module poller\n");
        } else {
            std::unique_ptr<MutexLocker> components = LockComponents();
            // The poller takes its own copy, which is why the buffer can be freed below. The event
            // reads the module kind from the buffer, so it must be posted before that.
            accepted = m_services.setModuleFirmware(buffer, length);
            if (accepted && g_Controller != nullptr)
                g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kModuleFirmwareType,
                                                  buffer[kModuleKindAt], nullptr);
        }
    } else {
        ZR5_LOG(3, "module firmware %s not read (%u bytes)\n", path.c_str(), length);
    }
    // Reached after a failed read, a wrong sum and a refusal alike, so the buffer is freed on each
    // path that allocated it.
    if (buffer != nullptr)
        g_MemoryAllocation.Free(buffer);
    RemoveUpload(path);
    return AnsiString(accepted ? kJsonResultSuccess : kJsonResultError);
}
