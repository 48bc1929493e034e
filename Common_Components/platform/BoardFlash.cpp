/*
 * Turns flash operations into driver requests and their outcome into one number, 0 for success.
 * Partition writes pass through FlashWrite, which packs tag, guard word and data pointer into a
 * FILE_HDR; partition reads call Request directly, and SPI flash transfers open and close their
 * device node each time. Failed requests report errno, while the image file on the NAND disk is
 * handled with ordinary file calls and reports kFailed.
 */
#include "platform/BoardFlash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "BuildSettings.h"
#include "platform/BoardData.h"
#include "platform/BoardDevice.h"
#include "platform/BoardPath.h"
#include "platform/BoardServices.h"
#include "platform/SpiFlashRequest.h"

namespace {
const char kAppFolder[] = "/NandDisk/App";
const char kAppBlockFile[] = "/NandDisk/App/Bloc.bin";

uint32_t LastError()
{
    // A failed request that left errno at 0 is reported as EIO, since 0 would be taken for
    // success.
    return errno != 0 ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(EIO);
}

uint32_t Request(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize)
{
    return KernelIoControl(code, in, inSize, out, outSize) ? 0 : LastError();
}

uint32_t FlashWrite(uint32_t tag, uint32_t password, const void* data)
{
    FILE_HDR file;
    file.dwType = tag;
    file.dwPswd = password;
    file.Ptr = data;
    return Request(OALIoCtlHalFlashWrite, &file, sizeof(file), nullptr, 0);
}

uint32_t SpiFlashTransferRequest(unsigned long request, SpiFlashTransfer& transfer)
{
    int fd = BoardOpen("/dev/SPF0", O_RDWR);
    if (fd < 0)
        return LastError();
    // The error number is taken before BoardClose, which could change errno.
    uint32_t result = BoardIoctl(fd, request, &transfer) < 0 ? LastError() : 0;
    BoardClose(fd);
    return result;
}

bool WriteAll(int fd, const uint8_t* data, uint32_t length)
{
    while (length > 0) {
        // A write may accept just part of the data, so the loop moves on by the count returned.
        // Being interrupted by a signal is retried; a count of 0 is a failure, or the loop might
        // never end.
        ssize_t written = write(fd, data, length);
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<uint32_t>(written);
    }
    return true;
}
}  // namespace

uint32_t CBoardFlash::WritePcbData(const void* data)
{
    return FlashWrite(FileTag("PCBD"), ZR5_PCBD_GUARD_WORD, data);
}

uint32_t CBoardFlash::WriteBootLoader(const void* image)
{
    return FlashWrite(FileTag("BOOT"), 0, image);
}

uint32_t CBoardFlash::WriteOsImage(const void* image)
{
    return FlashWrite(FileTag("CEIM"), 0, image);
}

uint32_t CBoardFlash::WriteIpSector(const void* data)
{
    return FlashWrite(FileTag("IPSC"), 0, data);
}

uint32_t CBoardFlash::WriteIpProfileSector(const void* data)
{
    return FlashWrite(FileTag("IPPR"), 0, data);
}

uint32_t CBoardFlash::ReadIpProfileSector(void* buffer)
{
    return Request(OALIoCtlGetIpProfSector, nullptr, 0, buffer, kIpProfileSectorSize);
}

uint32_t CBoardFlash::ReadIpSector(void* buffer)
{
    return Request(OALIoCtlGetIpSector, nullptr, 0, buffer, kIpSectorSize);
}

uint32_t CBoardFlash::ReadPcbData(void* buffer)
{
    return Request(OALIoCtlGetPcbDataFlash, nullptr, 0, buffer, sizeof(PCB_DATA));
}

uint32_t CBoardFlash::ReadBootLoader(void* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return 0;
    return Request(OALIoCtlGetICEEboot, nullptr, 0, buffer, length);
}

uint32_t CBoardFlash::GetOsImageSize(uint32_t* size)
{
    if (size == nullptr)
        return EINVAL;
    ICE_HDR header;
    uint32_t result = Request(OALIoCtlGetICEHdrImage, nullptr, 0, &header, sizeof(header));
    if (result != 0)
        return result;
    // The sign is checked before the length is used, so a header without a known sign does not
    // yield a size.
    if (memcmp(header.IceSign, "MAST", 4) != 0 && memcmp(header.IceSign, "VEPD", 4) != 0)
        return kFailed;
    *size = header.dwLength + static_cast<uint32_t>(sizeof(ICE_HDR));
    return 0;
}

uint32_t CBoardFlash::ReadOsImage(void* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return 0;
    return Request(OALIoCtlGetICEImage, nullptr, 0, buffer, length);
}

uint32_t CBoardFlash::SetAppStarted()
{
    return Request(OALIoCtlAppStarted, nullptr, 0, nullptr, 0);
}

uint32_t CBoardFlash::ReadSpiFlash(void* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return 0;
    SpiFlashTransfer transfer = {nullptr, 0, buffer, length};
    return SpiFlashTransferRequest(kSpiFlashReadRequest, transfer);
}

uint32_t CBoardFlash::WriteSpiFlash(const void* buffer)
{
    if (buffer == nullptr)
        return EINVAL;
    // The length is fixed, so the caller's buffer must hold kSpiFlashWriteSize bytes even if its
    // content is shorter.
    SpiFlashTransfer transfer = {buffer, kSpiFlashWriteSize, nullptr, 0};
    return SpiFlashTransferRequest(kSpiFlashWriteRequest, transfer);
}

uint32_t CBoardFlash::WriteAppBlockFile(const void* image)
{
    if (image == nullptr)
        return kFailed;
    std::string folder = BoardPath(kAppFolder);
    // An existing folder is fine. Only the last level is created, so its parent must already be
    // there.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return kFailed;
    ICE_HDR header;
    // Copying avoids any alignment demand on the caller's pointer. The image must hold at least
    // the 512 header bytes.
    memcpy(&header, image, sizeof(header));

    // The new image is written beside the old one and renamed over it, so
    // that a failed write leaves the stored image as it was.
    std::string path = BoardPath(kAppBlockFile);
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return kFailed;
    // The byte count comes from the header alone. fsync runs before the rename, so the data is on
    // the disk before the final name refers to it.
    bool ok = WriteAll(fd, static_cast<const uint8_t*>(image), header.dwLength) && fsync(fd) == 0;
    // close stands first so that it runs even after a failed write; its own failure also counts.
    ok = close(fd) == 0 && ok;
    if (ok) {
        // On the first store there is no old file, so this call fails and its result is not
        // tested.
        chmod(path.c_str(), 0644);   // the old file is kept read-only
        ok = rename(temporary.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return kFailed;
    }
    // If this last step fails, kFailed is returned although the new image is already in place.
    return chmod(path.c_str(), 0444) == 0 ? 0 : kFailed;
}

uint32_t CBoardFlash::ReadAppBlockFile(void* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return kFailed;
    int fd = ::open(BoardPath(kAppBlockFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kFailed;
    uint8_t* data = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    // Reads until the requested length is reached, as one read may return less. End of file stops
    // the loop early.
    while (total < length) {
        ssize_t got = read(fd, data + total, length - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += static_cast<uint32_t>(got);
    }
    close(fd);
    // A file shorter than length fails; a longer one succeeds with its first length bytes. After a
    // failure the buffer may be partly filled.
    return total == length ? 0 : kFailed;
}
