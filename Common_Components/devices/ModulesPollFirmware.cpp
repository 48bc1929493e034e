// Module firmware: the images the host downloads (one file per class on the
// RAM disk, its header kept in ModulesPoll.DAT), the check of a module's
// reported version and the download to one module at a time in 128-byte
// chunks (command 19).
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "devices/CModulesPoll.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/TFileStreamParity.h"

using namespace ModuleBus;

namespace {
const uint8_t kReportFirmwareStored = 78;
const uint8_t kReportFirmwareNotStored = 84;
const uint8_t kReportFirmwareIdentical = 85;
// Sub-commands of command 19; QueueFirmwareFrame puts them in the top three bits of the first body
// byte, so the range is 0 to 7.
const uint8_t kSubStart = 0;
const uint8_t kSubChunk = 1;
const uint8_t kSubAbort = 2;
const uint8_t kSubEnd = 7;
const uint8_t kStatusFirmwareMatches = 32;
const uint8_t kStatusFirmwareDiffers = 36;
const uint8_t kStatusNoImage = 37;
const uint16_t kRestartCountdown = 6;
// A smart-card image whose header byte 5 has this value is kept as image 1, beside image 0.
const uint8_t kSecondImageMajor = 2;

uint8_t MinorOf(const uint8_t* header)
{
    // Header bytes 6 and 7 are the tens and units of the minor version: 1 and 4 give 14.
    return static_cast<uint8_t>(10 * header[6] + header[7]);
}
}  // namespace

std::string CModulesPoll::ModuleFirmwareName(unsigned moduleClass, unsigned index)
{
    // The leading :: is needed because this member hides the global function of the same name.
    const char* name = ::ModuleFirmwareName(moduleClass);
    char text[32];
    snprintf(text, sizeof(text), "%s%u", name != nullptr ? name : "", index);
    return text;
}

std::string CModulesPoll::FirmwarePath(unsigned moduleClass, unsigned index, bool backup)
{
    return std::string(backup ? "/NandDisk/RamDisk/" : "/RamDisk/") + ModuleFirmwareName(moduleClass, index) + ".MFW";
}

bool CModulesPoll::SaveModuleFirmwareToRamDisk(uint8_t moduleClass)
{
    // The lock is held to the end, and ClearModuleFirmware below takes it again, so the mutex must
    // allow re-entry by the same thread.
    MutexLocker lock(*m_lock);
    uint32_t length = 0;
    uint8_t uploadClass = 0;
    const uint8_t* image = hooks.firmwareUpload ? hooks.firmwareUpload(&length, &uploadClass) : nullptr;
    // Has to run on each way out once the upload was asked for, but not before the last read
    // through image, since the buffer belongs to the hook's side.
    auto release = [this] {
        if (hooks.releaseFirmwareUpload)
            hooks.releaseFirmwareUpload();
    };
    if (image == nullptr || length == 0 || moduleClass >= kModuleClassCount) {
        release();
        return false;
    }
    // An image shorter than 128 bytes leaves the rest of the header zero, so the comparison and
    // the stored copy are well defined.
    uint8_t header[128] = {};
    memcpy(header, image, length < sizeof(header) ? length : sizeof(header));
    ModuleFirmwareHeader& stored = m_definitions.Data().firmwareHeaders[moduleClass];
    if (memcmp(stored.bytes, header, sizeof(header)) == 0) {
        if (hooks.report)
            hooks.report(kReportFirmwareIdentical);
        release();
        return false;
    }
    unsigned index = 0;
    // Raising the image count makes the loops over the images of this class visit index 1 as well;
    // the stored header remains one per class.
    if (moduleClass == MODULE_CLASS_SMART_CARD && header[5] == kSecondImageMajor) {
        index = 1;
        m_imageCount[moduleClass] = 2;
    }
    ZR5_LOG(5, "Received new FW version %d for ModuleClass %d\n", static_cast<int>(index), moduleClass);
    TFileStreamParity file(AnsiString(BoardPath(FirmwarePath(moduleClass, index, false))), TFileStreamParity::modeCreate,
                           false);
    bool written = file.IsValidFile() && file.Write(image, length) == length;
    // Close stands first so that it also runs after a failed write; its own failure makes the
    // whole store fail.
    written = file.Close() && written;
    release();
    if (!written) {
        ZR5_LOG(3, "module firmware of class %u not written\n", moduleClass);
        ClearModuleFirmware(moduleClass);
        if (hooks.report)
            hooks.report(kReportFirmwareNotStored);
        return false;
    }
    // The header is taken over only after the file was written and closed, so a failed write does
    // not leave a header describing the new image.
    memcpy(stored.bytes, header, sizeof(header));
    Post(26, CModuleDefinitions::kComponentType, 0);
    if (hooks.report)
        hooks.report(kReportFirmwareStored);
    return true;
}

// Reads the header back from each image file of the class and hands its version to
// ModuleClassFirmwareUpdateRequest. With storeHeader the stored header is replaced first, so the
// comparison made there finds the values just read.
void CModulesPoll::ModuleFirmwareReady(uint8_t moduleClass, bool storeHeader)
{
    MutexLocker lock(*m_lock);
    if (moduleClass >= kModuleClassCount)
        return;
    for (unsigned i = 0; i < m_imageCount[moduleClass]; ++i) {
        ZR5_LOG(5, "Checking %d version for ModuleClass d\n", static_cast<int>(i));
        uint8_t header[128];
        {
            // The inner scope ends the file object before the header is used further.
            TFileStreamParity file(AnsiString(BoardPath(FirmwarePath(moduleClass, i, false))),
                                   TFileStreamParity::modeRead, false);
            // A file of exactly 128 bytes is skipped too, as it would hold a header and no image
            // behind it.
            if (!file.IsValidFile() || file.GetFileLengthWithoutChecksumParity() <= sizeof(header) ||
                file.Read(header, sizeof(header)) != static_cast<int>(sizeof(header)))
                continue;
        }
        if (storeHeader) {
            memcpy(m_definitions.Data().firmwareHeaders[moduleClass].bytes, header, sizeof(header));
            Post(26, CModuleDefinitions::kComponentType, 0);
        }
        // The class passed on is the one in the image header, not the parameter.
        ModuleClassFirmwareUpdateRequest(header[9], Get16(header + 126), header[5], MinorOf(header), header[8]);
    }
}

void CModulesPoll::ModuleClassFirmwareUpdateRequest(uint8_t moduleClass, uint32_t checksum, uint8_t major,
                                                    uint8_t minor, uint8_t build)
{
    MutexLocker lock(*m_lock);
    if (moduleClass >= kModuleClassCount)
        return;
    bool matched = false;
    for (unsigned i = 0; i < m_imageCount[moduleClass]; ++i) {
        if (access(BoardPath(FirmwarePath(moduleClass, i, false)).c_str(), F_OK) != 0)
            continue;
        ZR5_LOG(5, "Updating request for Module Version %d for ModuleClass %d\n", static_cast<int>(i), moduleClass);
        const uint8_t* h = m_definitions.Data().firmwareHeaders[moduleClass].bytes;
        // There is one stored header for all images of a class, so once an image has matched, the
        // later ones that exist count as matched as well. A zero first byte marks an empty header,
        // which matches nothing.
        if (matched || (h[0] != 0 && h[9] == moduleClass && Get16(h + 126) == checksum && h[5] == major &&
                        MinorOf(h) == minor && h[8] == build)) {
            matched = true;
            RequestClassIdentification(moduleClass);
        } else {
            ReportModuleFirmwareVersion(moduleClass);
        }
    }
}

// Marks each defined module of the class for a new identification. Address 0 is left out because
// it stands for unaddressed modules.
void CModulesPoll::RequestClassIdentification(uint8_t moduleClass)
{
    for (unsigned a = 1; a < kAddresses; ++a) {
        const Rs485ModuleDefinition* d = m_definitions.Definition(static_cast<uint8_t>(a));
        if (!d->IsDefined() || d->moduleClass != moduleClass)
            continue;
        m_runtime[a].identificationNoticeSuppressed = 1;
        m_runtime[a].requestA |= MODULE_REQ_IDENTIFY;
    }
}

void CModulesPoll::ReportModuleFirmwareVersion(uint8_t moduleClass)
{
    MutexLocker lock(*m_lock);
    if (moduleClass >= kModuleClassCount)
        return;
    const uint8_t* h = m_definitions.Data().firmwareHeaders[moduleClass].bytes;
    uint8_t record[16] = {};
    Put16(record, h[9]);
    Put16(record + 4, Get16(h + 126));
    // Build in the low byte, minor version in the high byte: minor 14 and build 5 give 14 * 256 +
    // 5 = 3589.
    Put16(record + 8, static_cast<uint16_t>(h[8] + MinorOf(h) * 256u));
    Put16(record + 10, h[5]);
    RecordEvent(90, record);
}

// A running download is not cut off here. The flag lets the next SendingModuleFirmware call queue
// the abort frame and then clear the image; without a running download the image is cleared at
// once.
void CModulesPoll::CancelModuleFirmware(uint8_t moduleClass)
{
    MutexLocker lock(*m_lock);
    if (moduleClass >= kModuleClassCount)
        return;
    for (unsigned a = 0; a < kAddresses; ++a) {
        const ModuleFirmwareTransfer& t = m_transfers[a];
        if (t.active && t.moduleClass == moduleClass && (m_runtime[a].requestB & MODULE_REQ_FIRMWARE)) {
            m_firmwareAbort = true;
            return;
        }
    }
    ClearModuleFirmware(moduleClass);
}

// Drops the stored header and the files of all images counted for the class. A file that cannot be
// removed is logged and the rest goes on, and the hook is told the name whether or not a file was
// there.
void CModulesPoll::ClearModuleFirmware(uint8_t moduleClass)
{
    MutexLocker lock(*m_lock);
    if (moduleClass >= kModuleClassCount)
        return;
    for (unsigned i = 0; i < m_imageCount[moduleClass]; ++i) {
        ZR5_LOG(5, "Clearing Module version %d for ModuleClass %d\n", static_cast<int>(i), moduleClass);
        m_firmwareAbort = false;
        memset(m_definitions.Data().firmwareHeaders[moduleClass].bytes, 0, sizeof(ModuleFirmwareHeader));
        Post(26, CModuleDefinitions::kComponentType, 0);
        const std::string path = BoardPath(FirmwarePath(moduleClass, i, false));
        if (access(path.c_str(), F_OK) == 0 && unlink(path.c_str()) != 0)
            ZR5_LOG(3, "module firmware %s could not be removed: %s\n", path.c_str(), strerror(errno));
        // Its NAND copy belongs to the RAM-disk backup, which removes it.
        if (hooks.firmwareFileRemoved)
            hooks.firmwareFileRemoved(ModuleFirmwareName(moduleClass, i) + ".MFW");
    }
}

// ---------------------------------------------------------------------------
// The download to a module (poll thread)

void CModulesPoll::CheckModuleFirmware(uint8_t address)
{
    const uint8_t cls = m_definitions.Definition(address)->moduleClass;
    if (cls >= kModuleClassCount)
        return;
    const uint8_t* h = m_definitions.Data().firmwareHeaders[cls].bytes;
    if (h[0] == 0)
        return;
    const ModuleIdentification& id = m_identifications[address];
    // The four version bytes at header offset 5 must agree, and so must the checksum. The module
    // reports 32 bits against 16 in the header, so its upper half has to be zero.
    const bool same = memcmp(id.bytes + ModuleIdentification::kVersion, h + 5, 4) == 0 &&
                      Get32(id.bytes + ModuleIdentification::kChecksum) == Get16(h + 126);
    if (!same)
        m_runtime[address].requestB |= MODULE_REQ_FIRMWARE;
    ModuleFirmwareTransfer& t = m_transfers[address];
    // Set by EndFirmwareTransfer after a completed transfer. It is used up by one comparison, so
    // an ordinary identification changes no status code.
    if (t.verifyAfterIdentification) {
        SetModuleStatusCode(address, same ? kStatusFirmwareMatches : kStatusFirmwareDiffers);
        t.verifyAfterIdentification = false;
    }
}

void CModulesPoll::CloseFirmwareFile()
{
    if (m_firmwareFile) {
        m_firmwareFile->Close();
        m_firmwareFile.reset();
    }
}

// Loads the next 128 bytes into m_chunk and adds them to the running sum. The position moves by a
// whole chunk even after a short read: an image of 300 bytes is read at 0, 128 and 256, the last
// time with 44 bytes, and ends at 384. The return value is the count of real bytes, 0 at the end
// or on a read error.
unsigned CModulesPoll::ReadFirmwareChunk(ModuleFirmwareTransfer& t)
{
    memset(m_chunk, 0, sizeof(m_chunk));
    int n = 0;
    if (m_firmwareFile && t.position < t.length) {
        // The checksum trailer behind the image is not image data.
        const uint32_t left = t.length - t.position;
        m_firmwareFile->Seek(t.position, 0);
        n = m_firmwareFile->Read(m_chunk, left < sizeof(m_chunk) ? left : static_cast<unsigned>(sizeof(m_chunk)));
        if (n < 0)
            n = 0;
    }
    t.position += kChunkSize;
    // The zero padding behind a short chunk adds nothing, so the sum equals that of the image
    // bytes alone.
    for (uint8_t b : m_chunk)
        t.sum += b;
    return static_cast<unsigned>(n);
}

bool CModulesPoll::QueueFirmwareFrame(uint8_t address, uint8_t subCommand, uint8_t moduleClass, uint32_t value,
                                      bool chunk)
{
    // 133 is the table length of command 19, 134, less the length byte: one byte of sub-command
    // and class, four of value and 128 of data.
    uint8_t body[133] = {};
    // Sub-command 7 for class 9 gives 0xE0 | 0x09 = 0xE9.
    body[0] = static_cast<uint8_t>((subCommand << 5) | (moduleClass & 0x1F));
    Put32(body + 1, value);
    if (chunk)
        memcpy(body + 5, m_chunk, sizeof(m_chunk));
    // Both end the transfer, so the next SendingModuleFirmware call finds done set and closes the
    // file.
    if (subCommand == kSubAbort || subCommand == kSubEnd)
        m_transfers[address].done = true;
    return BuildFrame(address, MODULE_CMD_FIRMWARE_CHUNK, 0, body, sizeof(body));
}

// Takes one step of the download per call: the start frame, then one chunk per call, then the end
// frame, then the closing. The open file and the chunk buffer are shared by all addresses, so
// another active transfer makes this one wait with kFirmwareBusy.
CModulesPoll::FirmwareStep CModulesPoll::SendingModuleFirmware(uint8_t address)
{
    for (unsigned a = 0; a < kAddresses; ++a)
        if (a != address && m_transfers[a].active)
            return kFirmwareBusy;
    ModuleFirmwareTransfer& t = m_transfers[address];
    // Clearing the image waits until here when a cancel was requested, so the file is closed
    // before it is removed.
    auto finish = [this, &t] {
        CloseFirmwareFile();
        if (m_firmwareAbort)
            ClearModuleFirmware(t.moduleClass);
        return kFirmwareFinished;
    };
    if (t.done)
        return finish();
    const uint8_t cls = m_definitions.Definition(address)->moduleClass;
    if (cls >= kModuleClassCount)
        return kFirmwareFinished;
    if (!m_firmwareFile) {
        // One image per transfer: the first stored image of the class.
        for (unsigned i = 0; i < m_imageCount[cls] && !m_firmwareFile; ++i) {
            const std::string path = BoardPath(FirmwarePath(cls, i, false));
            ZR5_LOG(5, "myPathFile [%s]\n", path.c_str());
            std::unique_ptr<TFileStreamParity> file(
                new TFileStreamParity(AnsiString(path), TFileStreamParity::modeRead, false));
            if (file->IsValidFile() && file->GetFileLengthWithoutChecksumParity() != 0)
                m_firmwareFile = std::move(file);
        }
        if (!m_firmwareFile) {
            if (!t.active)
                return kFirmwareFinished;
            // The image went away during the transfer.
            QueueFirmwareFrame(address, kSubAbort, t.moduleClass, 0, false);
            return finish();
        }
    }
    if (!t.active) {
        // Also resets position, sum, done and the verify flag left by an earlier transfer.
        memset(&t, 0, sizeof(t));
        t.active = true;
        t.moduleClass = cls;
        t.length = static_cast<uint32_t>(m_firmwareFile->GetFileLengthWithoutChecksumParity());
        const unsigned n = ReadFirmwareChunk(t);
        // The first chunk begins with the image header, whose byte 9 is the class; an image of
        // another class must not reach the module.
        if (n != 0 && m_chunk[9] == cls) {
            QueueFirmwareFrame(address, kSubStart, cls, t.length, true);
            return kFirmwareChunk;
        }
        ZR5_LOG(3, "module %u: firmware image of another class refused\n", address);
        QueueFirmwareFrame(address, kSubAbort, cls, 0, false);
        return finish();
    }
    if (m_firmwareAbort) {
        QueueFirmwareFrame(address, kSubAbort, t.moduleClass, 0, false);
        return finish();
    }
    // The read is part of the condition, so m_chunk is already loaded when the chunk frame below
    // is built. The end frame carries the sum and is still a frame to send, hence kFirmwareChunk;
    // the closing follows on the next call.
    if (t.position >= t.length || ReadFirmwareChunk(t) == 0) {
        QueueFirmwareFrame(address, kSubEnd, t.moduleClass, t.sum, false);
        return kFirmwareChunk;
    }
    // The read has already advanced the position, so the chunk's own offset lies one chunk back:
    // 256 - 128 = 128 for the second one.
    QueueFirmwareFrame(address, kSubChunk, t.moduleClass, t.position - kChunkSize, true);
    return kFirmwareChunk;
}

void CModulesPoll::EndFirmwareTransfer(uint8_t address)
{
    ModuleRuntimeState& r = m_runtime[address];
    // Must be read before the record is zeroed. Zeroing also drops the active flag, which lets
    // another address start its download.
    const bool done = m_transfers[address].done;
    r.requestB &= static_cast<uint8_t>(~MODULE_REQ_FIRMWARE);
    memset(&m_transfers[address], 0, sizeof(m_transfers[address]));
    if (done) {
        // The module restarts with its new firmware: reassigned,
        // re-initialised and its identification verified.
        m_transfers[address].verifyAfterIdentification = true;
        r.answerCountdown = kRestartCountdown;
    } else {
        // Reached when no transfer was completed, for example because SendingModuleFirmware found
        // no usable file.
        SetModuleStatusCode(address, kStatusNoImage);
    }
}
