// The host's download of the controller's own software: the application
// image or the OS image, sent in packets into one receive buffer (commands
// 59 and 63) or fetched from a URL (command 99), checked, and handed to the
// controller for installation at once or kept on the RAM disk as a pending
// compressed file until the host asks for it.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "core/ArchiveExtraction.h"
#include "core/CController.h"
#include "core/CRamdiskBackup.h"
#include "core/EventRecord.h"
#include "host/CCoreProtocol.h"
#include "host/HostPayload.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/RunCommand.h"
#include "platform/TFileStreamParity.h"

// Moves a firmware image from the host into m_firmwareBuffer, checks it there and posts an event
// so that the controller installs it. m_download holds the state of the one transfer: type,
// announced and received sizes, pending flags and the flashing mark. Command 59 opens a transfer,
// command 63 fills it and command 59 closes it with a byte sum; command 99 fetches a whole file
// instead. Compressed and kept images pass through a RAM disk file before installation. While
// flashing is set, transfers are refused, because the buffer is then in use by the installation.
const char CCoreProtocol::kFetchedFirmwareFile[] = "/RamDisk/tmp--fw--upgrade";

namespace {
// Sub-codes of command 59 that act on stored files or on the running transfer. They share one
// switch with the download types of the class, so no value may appear in both sets.
const uint8_t kInstallAsStored = 23;
const uint8_t kInstallCompressedApplication = 29;
const uint8_t kInstallCompressedImage = 30;
const uint8_t kCancelDownload = 31;
const uint8_t kEndDownload = 32;
// Component types carried by the component-modified event. The two file types also tell
// SaveFirmwareReceiveBufferToRamDisk which pending flag to set.
const uint16_t kRuntimeVariablesType = 20;
const uint16_t kApplicationFileType = 26;
const uint16_t kImageFileType = 27;
const uint8_t kReportApplicationRejected = 40;
const uint8_t kReportImageRejected = 44;
const uint8_t kReportReadyForImage = 74;
const uint8_t kReportReadyForFirmware = 75;
// Command 63: [63][L][u32 offset][data], 1 to 240 data bytes.
const unsigned kPacketHeader = 5;
// The length byte counts itself, the four offset bytes and the data, which is why the header is 5
// while the data starts at index 6.
const unsigned kPacketDataAt = 6;
const unsigned kMaxPacketData = 240;
// Command 99: the URL from byte 3.
const unsigned kUrlAt = 3;
const size_t kMaxLoggedLine = 4095;
const char kApplicationArchive[] = "/RamDisk/Application.LZM";
const char kImageArchive[] = "/RamDisk/Image.LZM";
const char kArchiveEnding[] = ".LZM";
const char kRamDisk[] = "/RamDisk/";

// Used with IsOsImageType to choose the size limit of a download and the rejection report. The
// install sub-codes belong to neither group.
bool IsApplicationType(uint32_t type)
{
    return type == CCoreProtocol::kDownloadApplication || type == CCoreProtocol::kDownloadApplicationCompressed ||
           type == CCoreProtocol::kDownloadApplicationKept;
}

bool IsOsImageType(uint32_t type)
{
    return type == CCoreProtocol::kDownloadOsImage || type == CCoreProtocol::kDownloadOsImageKept ||
           type == CCoreProtocol::kDownloadOsImageCompressed || type == CCoreProtocol::kDownloadOsImageKeptToo;
}

// Without a controller the event is dropped silently, so callers need no null check of their own.
void Post(uint16_t type, uint16_t sub, uint64_t value)
{
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(type, sub, value, nullptr);
}

bool FileExists(const AnsiString& boardPath)
{
    struct stat st;
    return stat(BoardPath(boardPath.std_str()).c_str(), &st) == 0;
}

// A plain file (not a link or a folder) at the board path.
bool RegularFileExists(const AnsiString& boardPath)
{
    struct stat st;
    return lstat(BoardPath(boardPath.std_str()).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a file when it exists; false only when a removal failed.
bool RemoveFile(const AnsiString& boardPath)
{
    // An absent file counts as removed, so a cleanup can be repeated without being taken for a
    // failure.
    if (!FileExists(boardPath))
        return true;
    return unlink(BoardPath(boardPath.std_str()).c_str()) == 0;
}

// Length of the file as a pending or fetched file holds it (no trailer).
uint32_t PlainFileLength(const AnsiString& boardPath)
{
    return GetParityFileLength(AnsiString(BoardPath(boardPath.std_str())), AnsiString());
}
}  // namespace

// --- the receive buffer ----------------------------------------------------

bool CCoreProtocol::TakeFirmwareBuffer(uint32_t size)
{
    if (m_firmwareBuffer != nullptr)
        g_MemoryAllocation.Free(m_firmwareBuffer);
    m_firmwareBuffer = nullptr;
    m_firmwareBufferSize = 0;
    // The pool hands out cleared blocks; a large one as fresh zero pages, so
    // an announced image of many megabytes costs nothing until it arrives.
    uint8_t* block = static_cast<uint8_t*>(g_MemoryAllocation.Allocate(size));
    if (block == nullptr)
        return false;
    m_firmwareBuffer = block;
    m_firmwareBufferSize = size;
    return true;
}

// Ends the transfer completely. The memset clears all of m_download, so the type, the sizes, both
// pending flags and the flashing mark are lost, and the controller's copies of the pending flags
// are cleared with them. A caller that still needs the type or the pending file name must read it
// before this call.
void CCoreProtocol::ReleaseFirmwareReceiveBuffer()
{
    if (m_firmwareBuffer != nullptr)
        g_MemoryAllocation.Free(m_firmwareBuffer);
    m_firmwareBuffer = nullptr;
    m_firmwareBufferSize = 0;
    m_lastPacketOffset = 0;
    kmemset_s(&m_download, sizeof(m_download), 0, sizeof(m_download));
    MirrorPendingFlags();
}

const uint8_t* CCoreProtocol::FirmwareReceiveBuffer(uint32_t* length) const
{
    // The block can be larger than the image because of the spare bytes, so the announced size is
    // the length that counts. With 1000 bytes announced and a larger block, the length is 1000.
    const uint32_t total = m_download.totalSize < m_firmwareBufferSize ? m_download.totalSize : m_firmwareBufferSize;
    if (length != nullptr)
        *length = m_firmwareBuffer != nullptr ? total : 0;
    return m_firmwareBuffer;
}

void CCoreProtocol::MirrorPendingFlags()
{
    if (g_Controller == nullptr)
        return;
    g_Controller->applicationPending = m_download.applicationPending;
    g_Controller->imagePending = m_download.imagePending;
}

// The reverse of MirrorPendingFlags: takes the flags over from the controller and reduces each
// nonzero value to 1. Any release of the buffer before this call would have cleared the
// controller's copies.
void CCoreProtocol::RestorePendingFirmwareFlags()
{
    if (g_Controller == nullptr)
        return;
    m_download.applicationPending = g_Controller->applicationPending != 0 ? 1 : 0;
    m_download.imagePending = g_Controller->imagePending != 0 ? 1 : 0;
}

// --- pending files ---------------------------------------------------------

AnsiString CCoreProtocol::GetPendingFirmwareFileName() const
{
    // The name follows from the pending flags and the download type together. A kept application
    // gives /RamDisk/Application.LZM and an image gives /RamDisk/Image.LZM. With neither, the
    // result is /RamDisk/.LZM, which DecompressFirmwareReceiveBuffer recognises by its empty entry
    // name. The name therefore has to be taken before the flags and the type are cleared.
    const uint32_t type = m_download.downloadType;
    std::string name = kRamDisk;
    if (m_download.applicationPending || type == kDownloadApplicationCompressed || type == kDownloadApplicationKept)
        name += "Application";
    if (m_download.imagePending || type == kDownloadOsImageKept || type == kDownloadOsImageCompressed ||
        type == kDownloadOsImageKeptToo)
        name += "Image";
    name += kArchiveEnding;
    return AnsiString(name);
}

bool CCoreProtocol::PendingFirmwareFileExists() const
{
    return FileExists(GetPendingFirmwareFileName());
}

bool CCoreProtocol::DeletePendingFirmwareFiles()
{
    // Both fixed names are removed whatever the flags say, since callers may have cleared the
    // flags already.
    bool ok = RemoveFile(kApplicationArchive);
    // The call stands before "&& ok" so that it still runs after an earlier removal has failed.
    ok = RemoveFile(kImageArchive) && ok;
    if (g_Controller != nullptr && g_Controller->Backup() != nullptr)
        ok = g_Controller->Backup()->DeleteFirmwareBackups() && ok;
    return ok;
}

// Forgets the pending files but keeps the buffer, the download type and the flashing mark.
// ApplicationDownloadEnd and ImageDownloadEnd rely on this: they call it just after posting the
// installation, which still needs the buffer.
void CCoreProtocol::NoFirmwarePendingForFlashing()
{
    m_download.applicationPending = 0;
    m_download.imagePending = 0;
    MirrorPendingFlags();
    DeletePendingFirmwareFiles();
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kRuntimeVariablesType, 0);
    printf("CCoreProtocol::NoFirmwarePendingForFlashing  App, OS %d, %d\r\n", m_download.applicationPending,
           m_download.imagePending);
}

bool CCoreProtocol::SaveFirmwareReceiveBufferToRamDisk(uint32_t componentType)
{
    // Name and type are copied first, because the release further down clears the fields they come
    // from.
    const AnsiString name = GetPendingFirmwareFileName();
    const uint32_t type = m_download.downloadType;
    uint32_t length = 0;
    const uint8_t* buffer = FirmwareReceiveBuffer(&length);
    bool written = false;
    if (buffer != nullptr) {
        TFileStreamParity file(AnsiString(BoardPath(name.std_str())), TFileStreamParity::modeCreate, true);
        // Success needs the full length written and the file closed without error. A short write
        // skips the explicit close and counts as a failure.
        if (file.IsValidFile())
            written = file.Write(buffer, length) == length && file.Close();
    }
    // The memory is given back whether or not the file was written. The pending flag must be set
    // after this call, which would otherwise wipe it.
    ReleaseFirmwareReceiveBuffer();
    if (written) {
        if (componentType == kApplicationFileType)
            m_download.applicationPending = 1;
        else if (componentType == kImageFileType)
            m_download.imagePending = 1;
        MirrorPendingFlags();
    } else {
        // Nothing is kept for later: the host learns that the file is lost.
        ZR5_LOG(3, "the received firmware could not be stored as %s\n", name.c_str());
        CController::ReportControllerEvent(IsOsImageType(type) ? kReportImageRejected : kReportApplicationRejected);
    }
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kRuntimeVariablesType, 0);
    printf("CCoreProtocol::SaveFirmwareReceiveBufferToRamDisk  App, OS %d, %d\r\n", m_download.applicationPending,
           m_download.imagePending);
    return written;
}

bool CCoreProtocol::TakeFileIntoBuffer(const AnsiString& path)
{
    // An empty or oversized file is refused before any memory is taken. The sizes in m_download
    // are set only after the whole file has been read, so a failed read does not announce a usable
    // image.
    const uint32_t length = PlainFileLength(path);
    if (length == 0 || length > kOsImageSizeLimit || !TakeFirmwareBuffer(length) ||
        !ReadFileIntoBuffer(path, length, m_firmwareBuffer, length))
        return false;
    m_download.totalSize = length;
    m_download.received = length;
    return true;
}

bool CCoreProtocol::ReadFileIntoBuffer(const AnsiString& path, uint32_t size, uint8_t* buffer, uint32_t bufferSize)
{
    // The size must be nonzero and fit the buffer, and the path must name a regular file; a
    // symbolic link is refused.
    if (buffer == nullptr || size == 0 || bufferSize == 0 || bufferSize < size || !RegularFileExists(path))
        return false;
    TFileStreamParity file(AnsiString(BoardPath(path.std_str())), TFileStreamParity::modeRead, true);
    // The length is compared again on the open file, since it may have changed since the caller
    // measured it.
    if (!file.IsValidFile() || file.GetFileLength() != size)
        return false;
    uint32_t got = 0;
    // One read may return less than was asked for, so reading goes on until the full size has
    // arrived. An end of file or an error before that makes the whole call fail.
    while (got < size) {
        const int n = file.Read(buffer + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

// Unpacks the pending archive and loads the result into the receive buffer, ready for the end
// checks. If the archive is missing or cannot be unpacked, the buffer and the archive stay as they
// are. After a successful unpacking both files are removed, even when the unpacked file could not
// be loaded.
void CCoreProtocol::DecompressFirmwareReceiveBuffer()
{
    printf("CCoreProtocol::DecompressFirmwareReceiveBuffer  >IN<\r\n");
    const AnsiString archive = GetPendingFirmwareFileName();
    // The archive holds one file, named as the archive without its ending;
    // only that entry is unpacked, so nothing else on the RAM disk is touched.
    const std::string& a = archive.std_str();
    // For /RamDisk/Application.LZM, dropping the 4 characters of the ending leaves
    // /RamDisk/Application, and dropping the 9 of the folder leaves the entry name Application.
    const std::string unpacked = a.substr(0, a.size() - (sizeof(kArchiveEnding) - 1));
    const std::string entry = unpacked.substr(sizeof(kRamDisk) - 1);
    if (FileExists(archive) && !entry.empty() && ExtractArchive(archive, kRamDisk, AnsiString(entry))) {
        // The compressed copy is freed before the unpacked file is loaded, so that both need not
        // fit in memory together. This also clears the flags, so the archive name had to be worked
        // out earlier.
        ReleaseFirmwareReceiveBuffer();
        RemoveFile(archive);
        if (RegularFileExists(unpacked))
            TakeFileIntoBuffer(unpacked);
        RemoveFile(unpacked);
    }
    printf("CCoreProtocol::DecompressFirmwareReceiveBuffer  >OUT<\r\n");
}

// --- checks and hand-over for installation -----------------------------------

bool CCoreProtocol::ApplicationDownloadEnd()
{
    uint32_t length = 0;
    const uint8_t* buffer = FirmwareReceiveBuffer(&length);
    uint8_t check = 2;
    if (buffer != nullptr) {
        // The header's own length decides how much the checksum covers: it
        // must lie inside what was received.
        check = CController::StoredImageFits(buffer, length) ? CController::CheckOsImageHeader(buffer) : 1;
    }
    if (check == 0) {
        // Set before the event is posted, so that no host command can replace the buffer while the
        // controller works from it.
        m_download.flashing = 1;
        Post(CONTROLLER_EVENT_UPDATE_APPLICATION, 0, 0);
        NoFirmwarePendingForFlashing();
        return true;
    }
    CController::ReportControllerEvent(kReportApplicationRejected);
    ReleaseFirmwareReceiveBuffer();
    return false;
}

const uint8_t* CCoreProtocol::CheckReceivedImageBlock() const
{
    uint32_t length = 0;
    const uint8_t* buffer = FirmwareReceiveBuffer(&length);
    // Returns a pointer into the receive buffer, not a copy, so it is valid only until the buffer
    // is released or replaced. The word just before the payload gives the payload length used for
    // the second check.
    const uint8_t* payload = CController::CheckImageBlock(buffer, length, "L901");
    // The flash header inside the payload names the parts to write; they
    // must lie inside the payload.
    if (payload != nullptr && !CController::OsImageFits(payload, ReadLe32(payload - 4))) {
        CController::ReportControllerEvent(kReportImageRejected);
        payload = nullptr;
    }
    return payload;
}

bool CCoreProtocol::ImageDownloadEnd()
{
    ZR5_LOG(5, "\n");
    // The start of the buffer is kept to turn the payload pointer into an offset: a payload
    // beginning 64 bytes in is posted as 64. On failure the buffer is not released here; that is
    // left to the caller.
    const uint8_t* buffer = FirmwareReceiveBuffer(nullptr);
    const uint8_t* payload = CheckReceivedImageBlock();
    const bool ok = payload != nullptr;
    if (ok) {
        m_download.flashing = 1;
        // The controller finds the payload at this offset of the buffer.
        Post(CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0, static_cast<uint64_t>(payload - buffer));
        NoFirmwarePendingForFlashing();
    }
    ZR5_LOG(5, "Result =%d \n", ok ? 1 : 0);
    return ok;
}

// Closes a transfer: the byte count must be complete, the sum must match, and the download type
// then decides what happens. Each failed test leaves the do block with ok still false and reaches
// the common failure path, which reports by type and releases the buffer. For compressed and kept
// images the buffer must survive a success, because it is saved only later by the posted event.
uint32_t CCoreProtocol::FirmwareDownloadEnd(uint32_t expectedSum)
{
    bool ok = false;
    do {
        if (!m_download.downloadActive || m_firmwareBuffer == nullptr)
            break;
        const uint32_t total = m_download.totalSize;
        if (m_download.received < total) {
            printf("CCoreProtocol::FirmwareDownloadEnd  *Too Short Reception!*\r\n");
            break;
        }
        // The last packet may run past the announced size, but by no more than the spare bytes
        // allocated for it.
        if (m_download.received > total + kFirmwareSpareBytes) {
            printf("CCoreProtocol::FirmwareDownloadEnd  *Too Long Reception!*\r\n");
            break;
        }
        // A plain sum of the announced bytes, wrapping at 32 bits. The bytes 1, 2 and 255 give
        // 258. Spare bytes after the image are not counted.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < total; ++i)
            sum += m_firmwareBuffer[i];
        if (sum != expectedSum)
            break;
        switch (m_download.downloadType) {
        case kDownloadApplication:
            ok = ApplicationDownloadEnd();
            break;
        case kDownloadOsImage:
            ok = ImageDownloadEnd();
            break;
        case kDownloadApplicationCompressed:
            // Saved on the Execute thread first, then unpacked there.
            Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kApplicationFileType, 0);
            Post(CONTROLLER_EVENT_DECOMPRESS_FIRMWARE, kDownloadApplicationCompressed, 0);
            ok = true;
            break;
        case kDownloadOsImageCompressed:
            Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kImageFileType, 0);
            Post(CONTROLLER_EVENT_DECOMPRESS_FIRMWARE, kDownloadOsImageCompressed, 0);
            ok = true;
            break;
        case kDownloadApplicationKept:
            Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kApplicationFileType, 0);
            // The host is told at once, while the file is written only when the posted event is
            // handled. If that save fails, a rejection report follows later.
            CController::ReportControllerEvent(kReportReadyForFirmware);
            ok = true;
            break;
        case kDownloadOsImageKept:
        case kDownloadOsImageKeptToo:
            Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kImageFileType, 0);
            CController::ReportControllerEvent(kReportReadyForImage);
            ok = true;
            break;
        default:
            break;
        }
    } while (false);
    if (ok)
        return 1;
    printf("CCoreProtocol::FirmwareDownloadEnd  *FAIL*\r\n");
    const uint32_t type = m_download.downloadType;
    if (IsOsImageType(type))
        CController::ReportControllerEvent(kReportImageRejected);
    else if (IsApplicationType(type))
        CController::ReportControllerEvent(kReportApplicationRejected);
    ReleaseFirmwareReceiveBuffer();
    return 0;
}

// --- command 59 --------------------------------------------------------------

int CCoreProtocol::InitFirmwareDownload(uint8_t type, uint32_t total)
{
    // The release comes first because it clears m_download; the size and type would be lost if
    // they were set before it. Files pending from an earlier download are dropped too, even if
    // this one is then refused for its size.
    ReleaseFirmwareReceiveBuffer();
    DeletePendingFirmwareFiles();
    m_download.totalSize = total;
    m_download.downloadType = type;
    const uint32_t limit = IsApplicationType(type) ? kApplicationSizeLimit : kOsImageSizeLimit;
    // The spare bytes must fit under the limit as well. Comparing against the reduced limit,
    // rather than adding to the host's number, keeps a total near 4294967295 from wrapping around
    // to a small value.
    if (total > limit - kFirmwareSpareBytes)
        return 0;
    if (!TakeFirmwareBuffer(total + kFirmwareSpareBytes)) {
        printf("CCoreProtocol::ReceiveFirmwareDownloadParameters59 * Memory Allocation Failure ! *\r\n");
        ReleaseFirmwareReceiveBuffer();
        return 0;
    }
    m_download.downloadActive = 1;
    return 1;
}

int CCoreProtocol::InstallStoredImage()
{
    printf("CCoreProtocol::ReceiveFirmwareDownloadParameters59 - Transfer image to flash <-\r\n");
    // The name depends on the pending flags, which the release below clears.
    const AnsiString name = GetPendingFirmwareFileName();
    if (!FileExists(name))
        return 0;
    ReleaseFirmwareReceiveBuffer();
    // The installation's outcome reaches the host through its reports and
    // the restart; a file that cannot be read stays for another try.
    if (TakeFileIntoBuffer(name)) {
        RemoveFile(name);
        ImageDownloadEnd();
    }
    return 1;
}

int CCoreProtocol::ReceiveFirmwareDownloadParameters(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint8_t sub = m.B(2);
    // Holds for every sub-code, cancelling included, since a cancel would free the buffer under
    // the running installation.
    if (m_download.flashing) {
        printf("CCoreProtocol::ReceiveFirmwareDownloadParameters59 - Flashing already in progres - Skipping "
               "command:(%d)\r\n",
               sub);
        return 0;
    }
    switch (sub) {
    case kDownloadApplication:
    case kDownloadApplicationCompressed:
    case kDownloadApplicationKept:
        printf("ReceiveFirmwareDownloadParameters59 - INIT Application download (%d) <-\r\n", sub);
        return InitFirmwareDownload(sub, m.U32(3));
    case kDownloadOsImage:
    case kDownloadOsImageKept:
    case kDownloadOsImageCompressed:
    case kDownloadOsImageKeptToo:
        printf("ReceiveFirmwareDownloadParameters59 - INIT OS download (%d) <-\r\n", sub);
        return InitFirmwareDownload(sub, m.U32(3));
    case kInstallAsStored:
        return InstallStoredImage();
    case kInstallCompressedApplication:
    case kInstallCompressedImage:
        if (sub == kInstallCompressedApplication)
            printf("CCoreProtocol::ReceiveFirmwareDownloadParameters59 - Transfer compressed application to flash "
                   "<-\r\n");
        else
            printf("CCoreProtocol::ReceiveFirmwareDownloadParameters59 - Transfer compressed image to flash <-\r\n");
        if (!PendingFirmwareFileExists())
            return 0;
        // Only posted here; the sub-code travels with the event so that its handler can tell an
        // application from an image.
        Post(CONTROLLER_EVENT_DECOMPRESS_FIRMWARE, sub, 0);
        return 1;
    case kCancelDownload:
        printf("CCoreProtocol::ReceiveFirmwareDownloadParameters59 - CANCEL DOWNLOAD <-\r\n");
        ReleaseFirmwareReceiveBuffer();
        return 1;
    case kEndDownload:
        printf("CCoreProtocol::ReceiveFirmwareDownloadParameters59 - END <-\r\n");
        return static_cast<int>(FirmwareDownloadEnd(m.U32(3)));
    default:
        return 0;
    }
}

// --- command 63 --------------------------------------------------------------

int CCoreProtocol::ReceiveFirmwareData(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    if (m_firmwareBuffer == nullptr)
        return 0;
    const uint32_t offset = m.U32(2);
    if (m_download.flashing) {
        printf("CCoreProtocol::ReceiveFirmwareData - Flashing already in progres - Skipping packet:(%d)\r\n",
               static_cast<int>(offset));
        return 0;
    }
    if (!m_download.downloadActive)
        return 0;
    // A packet carries 1 to 240 data bytes, all of them received.
    const unsigned length = m.B(1);
    // For a full packet of 240 data bytes the length byte is 245 and the message must have at
    // least 246 bytes. The lower bound also keeps n above zero for the divisions in the log lines.
    if (length < kPacketHeader + 1 || length > kPacketHeader + kMaxPacketData || size < length + 1u) {
        ZR5_LOG(3, "ReceiveFirmwareData refused: packet length %u of %u bytes\n", length, size);
        return 0;
    }
    const unsigned n = length - kPacketHeader;
    // An offset equal to the total is still accepted; its data lands in the spare bytes. This test
    // also keeps the remaining-space subtraction in the copy from going below zero.
    if (offset > m_download.totalSize) {
        ZR5_LOG(5, "ReceiveFirmwareData Skipped on out of range Packet %d\n", static_cast<int>(offset / n));
        return 0;
    }
    // Only a packet that continues exactly where the last counted one ended moves the count. With
    // 480 received, a packet at 480 with 240 bytes raises it to 720; a repeat at 240 or an early
    // one at 960 is copied to its place but leaves the count alone. After a gap, the host has to
    // send the following packets again for them to count.
    if (offset == m_download.received) {
        m_download.received = offset + n;
        ZR5_LOG(5, "%d\n", static_cast<int>(offset));
    } else {
        ZR5_LOG(5, "ReceiveFirmwareData Skipped on redundancy Packet %d\n", static_cast<int>(offset / n));
    }
    m_download.lastPacketLength = static_cast<uint8_t>(n);
    m_lastPacketOffset = offset;
    kmemcpy_s(m_firmwareBuffer + offset, m_firmwareBufferSize - offset, message + kPacketDataAt, n);
    return 1;
}

// --- command 99 --------------------------------------------------------------

uint32_t CCoreProtocol::ProcessFirmwareUpdateFromFile(const AnsiString& path, uint32_t length)
{
    ZR5_LOG(5, "Starting update firmware\n");
    // Checked before the release, which would free the buffer the controller is installing from
    // and clear the flashing mark.
    if (m_download.flashing)
        return 0;
    ReleaseFirmwareReceiveBuffer();
    m_download.totalSize = length;
    m_download.downloadType = kDownloadOsImage;
    if (length > kOsImageSizeLimit)
        return 0;
    if (!TakeFirmwareBuffer(length)) {
        ReleaseFirmwareReceiveBuffer();
        return 0;
    }
    // The exact length measured by the caller is required, so an empty file, or one that changed
    // in between, is refused here. No byte sum exists on this path; ImageDownloadEnd does the
    // checking.
    if (!ReadFileIntoBuffer(path, length, m_firmwareBuffer, m_download.totalSize))
        return 0;
    m_download.downloadActive = 1;
    m_download.received = length;
    return ImageDownloadEnd() ? 1 : 0;
}

int CCoreProtocol::ReceiveFirmwareBinaryData(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    std::string url;
    // The length byte counts from itself, so it is also the index of the last byte. A value of 12
    // gives the URL bytes 3 to 12. A zero byte ends the URL early.
    for (unsigned i = kUrlAt; i <= m.B(1) && i < m.Size(); ++i) {
        if (message[i] == 0)
            break;
        url += static_cast<char>(message[i]);
    }
    if (url.empty())
        return 0;
    // One fetch at a time; the fetch itself runs without the component lock
    // so that the controller goes on meanwhile.
    MutexLocker fetching(m_fetchLock);
    const std::string file = BoardPath(kFetchedFirmwareFile);
    // A file left by an earlier fetch is never taken for this one.
    unlink(file.c_str());
    // The URL is passed as one argument, and "--" ends the options, so a URL starting with a dash
    // is not read as one.
    const std::vector<std::string> argv = {"wget", "-nv", "--tries=2", "--timeout=60", "-O", file, "--", url};
    std::string joined;
    for (const std::string& a : argv)
        joined += (joined.empty() ? "" : " ") + a;
    ZR5_LOG(5, "Start process: %s\n", joined.c_str());
    std::string output;
    const int status = RunCommand(argv, &output);
    // A negative status or 127, the customary code for a command not found, means that wget did
    // not run. Other failures go on, and the length and image checks judge whatever file is there.
    if (status < 0 || status == 127) {
        ZR5_LOG(2, "Could not download %s\n", url.c_str());
        return 0;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        ZR5_LOG(5, "%s", line.substr(0, kMaxLoggedLine).c_str());

    uint32_t length = 0;
    {
        TFileStreamParity fetched(AnsiString(file), TFileStreamParity::modeRead, true);
        if (!fetched.IsValidFile())
            return 0;
        const unsigned long long bytes = fetched.GetFileLength();
        // The 64-bit length is capped before it is narrowed: a file of 4294967396 bytes would
        // otherwise pass as 100. One above the limit is enough for ProcessFirmwareUpdateFromFile
        // to refuse it.
        length = bytes > kOsImageSizeLimit ? kOsImageSizeLimit + 1 : static_cast<uint32_t>(bytes);
    }
    // The component lock is taken only now and inside the fetch lock. Code that needs both must
    // keep this order to avoid a deadlock.
    std::unique_ptr<MutexLocker> lock;
    if (g_Controller != nullptr)
        lock.reset(new MutexLocker(g_Controller->ComponentLock()));
    return static_cast<int>(ProcessFirmwareUpdateFromFile(kFetchedFirmwareFile, length));
}
