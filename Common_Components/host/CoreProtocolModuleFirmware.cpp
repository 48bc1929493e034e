// Host commands 72 (RS-485 module firmware in 128-byte packets) and 89
// (bring the modules of one class to a given version).
#include <cstring>
#include "core/CController.h"
#include "core/ControllerEvent.h"
#include "host/CCoreProtocol.h"
#include "host/HostPayload.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"

namespace {
// Command 72 can carry a class up to 31 and command 89 one up to 255, so both handlers refuse
// values above this limit before using them.
const uint8_t kMaxModuleClass = 10;
const uint32_t kPacketSize = 128;
const uint16_t kModuleFirmwareComponent = 28;
const uint8_t kReportModuleChecksumInvalid = 79;

// These are the top three bits of byte 2. Values 4 to 6 have no entry and end in the default
// branch, which returns 0.
enum ModuleFirmwareSubCode : uint8_t {
    kModuleInit = 0,
    kModuleData = 1,
    kModuleCancel = 2,
    kModuleRequestVersion = 3,
    kModuleEnd = 7,
};
}  // namespace

// Frees the data block and nothing else. Clearing the pointer makes a second call harmless and
// lets the data and end steps see that no block is held.
void CCoreProtocol::ReleaseModuleFirmwareUpload()
{
    if (m_moduleUpload.buffer != nullptr)
        g_MemoryAllocation.Free(m_moduleUpload.buffer);
    m_moduleUpload.buffer = nullptr;
}

// An upload runs as init, data packets, then end, with its state kept in m_moduleUpload between
// calls. Bytes 3 to 6 hold the total size at init, the offset in a data packet and the checksum at
// end.
int CCoreProtocol::ReceiveRs485ModuleFirmware(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    HostPayload p(m, size);
    // Byte 2 packs two fields: 0x65 gives sub-code 3 and class 5.
    const uint8_t sub = static_cast<uint8_t>(p.B(2) >> 5);
    const uint8_t moduleClass = static_cast<uint8_t>(p.B(2) & 0x1F);
    const HostModuleFirmwareHooks& hooks = m_moduleFirmware;
    if (!hooks.pollerPresent || !hooks.pollerPresent() || moduleClass > kMaxModuleClass)
        return 0;
    ModuleFirmwareUpload& u = m_moduleUpload;
    switch (sub) {
    case kModuleInit: {
        // Cleared before anything can fail, so a refused init leaves later data packets rejected.
        u.inProgress = 0;
        u.packetLength = 0;
        u.next = 0;
        u.total = p.U32(3);
        u.moduleClass = moduleClass;
        p.Copy(7, u.header, sizeof(u.header));
        // The previous block goes before the new one is requested, so an earlier upload is lost
        // even when this allocation fails.
        ReleaseModuleFirmwareUpload();
        // The last packet of 128 bytes always fits behind the announced size.
        const uint64_t room = static_cast<uint64_t>(u.total) + kPacketSize;
        // The sum is made in 64 bits because a total near 4 GiB would wrap to a tiny block in 32
        // bits; such a size is refused.
        void* block = room <= 0xFFFFFFFFu ? g_MemoryAllocation.Allocate(static_cast<unsigned>(room)) : nullptr;
        if (block == nullptr) {
            ZR5_LOG(5, "ReceiveRs485ModuleFirmwareDownloadParameters * Memory Allocation Failure !\n");
            return 0;
        }
        memset(block, 0, static_cast<size_t>(room));
        u.buffer = static_cast<uint8_t*>(block);
        u.inProgress = 1;
        if (hooks.cancelModuleFirmware)
            hooks.cancelModuleFirmware(moduleClass);
        ZR5_LOG(5, "ReceiveRs485ModuleFirmwareDownloadParameters - INIT Application download %d\n", sub);
        return 1;
    }
    case kModuleData: {
        // Both tests matter: a failed end frees the block but leaves inProgress set.
        if (!u.inProgress || u.buffer == nullptr || moduleClass != u.moduleClass)
            return 0;
        const uint32_t offset = p.U32(3);
        if (offset > u.total) {
            ZR5_LOG(5, "ReceiveRs485ModuleFirmwareData Skipped on out of range Packet %d\n",
                    static_cast<int>(offset / kPacketSize));
            return 0;
        }
        // Only the expected offset moves next forward. After 0, 256, 128 it stands at 256, so
        // packet 256 must come again before the end step can pass.
        if (offset == u.next) {
            u.next = offset + kPacketSize;
            ZR5_LOG(5, "%X<-\n", offset);
        } else {
            ZR5_LOG(5, "ReceiveRs485ModuleFirmwareData Skipped on redundancy Packet %d\n",
                    static_cast<int>(offset / kPacketSize));
        }
        u.packetLength = kPacketSize;
        // A packet logged as redundant is still stored; only the progress count ignores it.
        p.Copy(7, u.buffer + offset, kPacketSize);
        return 1;
    }
    case kModuleCancel:
        ZR5_LOG(5, "ReceiveRs485ModuleFirmwareDownloadParameters - CANCEL Application download <-\n");
        if (u.inProgress) {
            ReleaseModuleFirmwareUpload();
            // Reset after the release, since overwriting the struct first would lose the pointer.
            u = ModuleFirmwareUpload();
        }
        return 1;
    case kModuleRequestVersion:
        ZR5_LOG(5, "ReceiveRs485ModuleFirmwareDownloadParameters - REQUEST_CONTROLLER_INFORMATION <-\n");
        if (hooks.reportModuleFirmwareVersion)
            hooks.reportModuleFirmwareVersion(moduleClass);
        return 0;
    case kModuleEnd: {
        ZR5_LOG(5, "ReceiveRs485ModuleFirmwareDownloadParameters - END <-\n");
        bool accepted = false;
        if (u.inProgress && u.buffer != nullptr) {
            if (u.next < u.total) {
                ZR5_LOG(5, "ReceiveRs485ModuleFirmwareDownloadParameters  *Too Short Reception!*\n");
            } else if (u.next > u.total + kPacketSize) {
                ZR5_LOG(5, "ReceiveRs485ModuleFirmwareDownloadParameters  *Too Long Reception!*\n");
            } else {
                uint32_t sum = 0;
                // Only the announced bytes count. With a total of 300, packets 0, 128 and 256
                // bring next to 384, and the 84 bytes after the total stay out of the sum.
                for (uint32_t i = 0; i < u.total; ++i)
                    sum += u.buffer[i];
                accepted = sum == p.U32(3);
            }
        }
        if (accepted) {
            // On success the block stays held for use after this call; a later init, cancel or
            // failed end frees it.
            if (g_Controller != nullptr)
                g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kModuleFirmwareComponent,
                                                  u.moduleClass, nullptr);
            return 1;
        }
        ReleaseModuleFirmwareUpload();
        CController::ReportControllerEvent(kReportModuleChecksumInvalid);
        return 0;
    }
    default:
        return 0;
    }
}

// The class is checked before the poller: a class above 10 returns 0, while a valid class without
// a poller returns 1 and does nothing.
int CCoreProtocol::UpdateModuleClassFirmware(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    HostPayload p(m, size);
    ZR5_LOG(5, "<-\n");
    const uint8_t moduleClass = p.B(2);
    if (moduleClass > kMaxModuleClass)
        return 0;
    const HostModuleFirmwareHooks& hooks = m_moduleFirmware;
    if (!hooks.pollerPresent || !hooks.pollerPresent())
        return 1;
    if (hooks.updateRequest)
        hooks.updateRequest(moduleClass, p.U32(6), p.B(3), p.B(4), p.B(5));
    return 1;
}
