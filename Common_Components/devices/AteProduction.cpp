// The factory test's last steps: storage speed, part number and versions,
// the part-number and IP-profile files of the SD card, the OS and boot images
// and the option bits that end the factory test.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include "core/CController.h"
#include "devices/CAte.h"
#include "devices/CMcuCoProcessor.h"
#include "platform/AnsiString.h"
#include "platform/BoardData.h"
#include "platform/BoardFlash.h"
#include "platform/BoardPath.h"
#include "platform/BoardServices.h"
#include "platform/CFile.h"
#include "platform/CMemoryAllocation.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/FileSystem.h"
#include "platform/RunCommand.h"
#include "platform/TFileStreamParity.h"
#include "platform/WinApi.h"


namespace {

const char kSdDisk[] = "/SdDisk/";
const char kRamDisk[] = "/RamDisk/";
const char kIpProfileName[] = "IpProfil.IPP";
const char kOsImagePattern[] = "Q5DE????.QCE";
const char kBootImagePattern[] = "B5DE???.QCE";
const uint32_t kProfileBufferSize = 65536;
// LoadCustomerIpProfile expects this word at offsets 4 and 1448 of the profile and kVarlixSize at
// offset 8; 1448 plus the four bytes of the closing word gives 1452.
const uint32_t kVarlixMagic = 0x14922169u;
const uint32_t kVarlixSize = 1452;

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutBe24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

// A block of the process pool, given back when it goes out of scope.
class PoolBuffer {
public:
    // data() is null when the pool hands out no block, so callers test it before use. The block
    // starts zeroed, and LoadCustomerIpProfile relies on that for files shorter than the record it
    // checks.
    explicit PoolBuffer(uint32_t size) : m_data(static_cast<uint8_t*>(g_MemoryAllocation.Allocate(size))), m_size(size)
    {
        if (m_data != nullptr)
            memset(m_data, 0, size);
    }
    ~PoolBuffer()
    {
        if (m_data != nullptr)
            g_MemoryAllocation.Free(m_data);
    }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    uint8_t* data() const { return m_data; }
    uint32_t size() const { return m_size; }

private:
    uint8_t* m_data;
    uint32_t m_size;
};

// Reads the first length bytes of a board file; false when fewer came.
bool ReadWholeFile(const std::string& boardPath, uint8_t* buffer, uint32_t length)
{
    CFile file;
    if (!file.Open(BoardPath(boardPath), CFile::modeRead))
        return false;
    uint32_t done = 0;
    while (done < length) {
        int n = file.Read(buffer + done, length - done);
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    file.Close();
    return done == length;
}

// A file name taken from the tester names an entry of one folder, nothing else.
bool IsPlainName(const std::string& name)
{
    // Refuses the empty name, a lone dot, both kinds of slash and two dots in a row, so joining
    // the name to a folder cannot lead out of it. A single dot inside is accepted: 12.34 passes,
    // a/b and ..x do not.
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

bool IsPartNumberFile(const std::string& name)
{
    if (name == kIpProfileName)
        return true;
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".PN") == 0;
}

// The image file of the SD card matching a pattern, checked as an image block
// of the named kind. The payload lies in the buffer; length is the file's.
struct ImageFile {
    std::unique_ptr<PoolBuffer> buffer;
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    // Bytes from payload to the end of the checked data: with length 1000 and payload 64 bytes
    // into the buffer it is 936. Call it only after LoadImageFile has succeeded, since buffer and
    // payload start out null.
    uint32_t PayloadRoom() const { return static_cast<uint32_t>(buffer->data() + length - payload); }
};

bool LoadImageFile(const char* pattern, const char* kind, ImageFile& image)
{
    const std::string name = CAte::FindFile(kSdDisk, pattern);
    if (name.empty())
        return false;
    bool exists = false;
    image.length = CAte::GetFileSize(kSdDisk, name, &exists);
    // A file of four bytes or fewer has nothing in front of its trailing sum, and the subtraction
    // below would give zero or wrap round.
    if (!exists || image.length <= 4)
        return false;
    // The image block is the file's payload; its trailing sum must hold.
    const uint32_t payloadLength = image.length - 4;
    image.buffer.reset(new PoolBuffer(image.length));
    if (image.buffer->data() == nullptr)
        return false;
    TFileStreamParity file(BoardPath(std::string(kSdDisk) + name).c_str(), TFileStreamParity::modeRead, false);
    if (!file.IsValidFile() || file.Read(image.buffer->data(), payloadLength) != static_cast<int>(payloadLength)) {
        ZR5_LOG(1, "factory test: %s cannot be read\n", name.c_str());
        return false;
    }
    // A null result means the block was refused. From here on length excludes the four trailing
    // bytes; PayloadRoom counts with that value and ReadBootImageChecksum adds the four back.
    image.payload = CController::CheckImageBlock(image.buffer->data(), payloadLength, kind);
    image.length = payloadLength;
    return image.payload != nullptr;
}

}  // namespace

// ---- files ----

std::string CAte::FindFile(const std::string& directory, const std::string& pattern)
{
    std::string expression;
    for (char c : pattern) {
        if (c == '?')
            expression += '.';
        else if (c == '*')
            expression += ".*";
        else if (strchr("\\^$.|+()[]{}", c) != nullptr)
            (expression += '\\') += c;
        else
            expression += c;
    }
    std::regex matcher(expression);
    DIR* dir = opendir(BoardPath(directory).c_str());
    if (dir == nullptr)
        return std::string();
    std::string found;
    // The first match in directory order wins, and that order is not sorted; with several matching
    // files the choice is up to the file system.
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && std::regex_match(name, matcher)) {
            found = name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Zero is returned for a file that does not open and for an empty one; only exists tells them
// apart, and it may be null.
uint32_t CAte::GetFileSize(const std::string& directory, const std::string& name, bool* exists)
{
    if (exists != nullptr)
        *exists = false;
    TFileStreamParity file(BoardPath(directory + name).c_str(), TFileStreamParity::modeRead, true);
    if (!file.IsValidFile())
        return 0;
    if (exists != nullptr)
        *exists = true;
    const unsigned long long length = file.GetFileLength();
    return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
}

// The part number is the name of the .PN file on the SD card without its extension: 4711.PN gives
// 4711. No such file, or one named just .PN, gives an empty string.
std::string CAte::ReturnEffectivePartNumber()
{
    std::string name = FindFile(kSdDisk, "*.PN");
    if (name.size() <= 3)
        return std::string();
    name.resize(name.size() - 3);
    ZR5_LOG(5, "Found PartNumbert = %s\n", name.c_str());
    return name;
}

// Swaps the .PN and IP-profile files in the card's root for those in the folder named after the
// part number. Returns 0 on success, 1 for a refused name or missing folder, 3 when an old file
// cannot be removed, 4 when a copy fails and 6 when a file system call throws.
uint8_t CAte::InstallPartNumberFiles(const std::string& partNumber)
{
    namespace fs = std::filesystem;
    try {
        const fs::path sd = BoardPath(kSdDisk);
        const fs::path folder = sd / partNumber;
        // Both checks precede the first removal, so an unknown part number leaves the card as it
        // was.
        if (!IsPlainName(partNumber) || !fs::is_directory(folder))
            return 1;
        // Old files go first: ReturnEffectivePartNumber takes the first .PN it finds, so a
        // leftover could hide the new number. A failure after this point can leave the card
        // without some of its files.
        for (const fs::directory_entry& entry : fs::directory_iterator(sd)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || !IsPartNumberFile(name))
                continue;
            MakeFileWritable(entry.path().string());
            std::error_code error;
            if (!fs::remove(entry.path(), error) || error)
                return 3;
            RunCommand({"sync"});
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || !IsPartNumberFile(name))
                continue;
            const std::string target = (sd / name).string();
            std::error_code error;
            if (!CFile::CopyFile(entry.path().string(), target, error, false, true))
                return 4;
            MakeFileReadOnly(target);
            RunCommand({"sync"});
        }
        return 0;
    } catch (const fs::filesystem_error& e) {
        ZR5_LOG(1, "part number files: %s\n", e.what());
        return 6;
    }
}

// Times a copy of sizeKiB random kibibytes and returns milliseconds, 0 standing for failure.
// Medium 1 is the SD card, 2 the NAND disk, 3 the RAM disk. Mode 0 times reading from the medium,
// other modes writing to it.
uint16_t CAte::StorageSpeedTest(uint8_t medium, uint16_t sizeKiB, uint8_t mode)
{
    std::string directory;
    if (medium == 2)
        directory = "/NandDisk/";
    else if (medium == 3)
        directory = kRamDisk;
    else if (medium == 1 && access(BoardPath("/sys/block/mmcblk0/").c_str(), F_OK) == 0)
        directory = kSdDisk;
    struct stat st;
    if (directory.empty() || stat(BoardPath(directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    const std::string source = BoardPath(std::string(kRamDisk) + "Test.Bin");
    {
        TFileStreamParity file(source.c_str(), TFileStreamParity::modeCreate, true);
        uint8_t block[1024];
        for (unsigned k = 0; k < sizeKiB && file.IsValidFile(); ++k) {
            for (uint8_t& b : block)
                b = static_cast<uint8_t>(rand());
            file.Write(block, sizeof(block));
        }
        if (!file.Close())
            return 0;
    }
    std::string destination = BoardPath(directory + "Test.Bin");
    // Testing the RAM disk gives the same path twice, so the copy becomes Test.Bin1 instead of
    // overwriting its own source.
    if (destination == source)
        destination += "1";
    std::error_code error;
    DWORD start = GetTickCount();
    DWORD elapsed = CFile::CopyFile(source, destination, error, false, true) ? GetTickCount() - start : 0;
    // For a read, the copy just written to the medium becomes the source. The RAM disk file is
    // removed first so that the copy back creates it anew, and its time replaces the write time.
    if (mode == 0) {
        unlink(source.c_str());
        start = GetTickCount();
        elapsed = CFile::CopyFile(destination, source, error, false, true) ? GetTickCount() - start : 0;
    }
    unlink(source.c_str());
    unlink(destination.c_str());
    return static_cast<uint16_t>(elapsed);
}

// ---- images ----

bool CAte::ProgramOsImage()
{
    ImageFile image;
    if (!LoadImageFile(kOsImagePattern, "L901", image))
        return false;
    // The flash request reads every part the image header names.
    if (!CController::OsImageFits(image.payload, image.PayloadRoom())) {
        ZR5_LOG(1, "factory test: the OS image names parts beyond its file\n");
        return false;
    }
    // The flash write may take longer than the watchdog allows, so the watchdog gets a last report
    // and is turned off. It is enabled again below whether or not the write succeeded.
    if (m_watchdog) {
        m_watchdog->ReportAlive(kWatchdogTaskController);
        m_watchdog->Disable();
    }
    bool written = CController::DeleteOsImageFile() && CBoardFlash().WriteOsImage(image.payload) == 0;
    if (m_watchdog) {
        m_watchdog->SetTimeout(kWatchdogTimeoutMs);
        m_watchdog->Enable(0);
    }
    return written;
}

bool CAte::ProgramBootLoader()
{
    ImageFile image;
    if (!LoadImageFile(kBootImagePattern, "BOOT", image))
        return false;
    const uint32_t room = image.PayloadRoom();
    // The header size is tested first, because room minus that size would otherwise wrap round and
    // let nearly any dwLength through.
    if (room < sizeof(ICE_HDR) || Le32(image.payload + offsetof(ICE_HDR, dwLength)) > room - sizeof(ICE_HDR)) {
        ZR5_LOG(1, "factory test: the boot loader image is longer than its file\n");
        return false;
    }
    return CBoardFlash().WriteBootLoader(image.payload) == 0;
}

// Gives the version from the 24 characters at offset 8 of the file and a plain byte sum over the
// payload; either pointer may be null.
bool CAte::ReadBootImageChecksum(uint32_t* version, uint32_t* checksum)
{
    ImageFile image;
    if (!LoadImageFile(kBootImagePattern, "BOOT", image))
        return false;
    // The sum runs over the payload, never past the end of the file.
    const uint32_t fileLength = image.length + 4;
    // The count is the file length less 512, or zero for smaller files: 100000 bytes give 99488.
    // It is then cut to what lies behind the payload pointer.
    uint32_t count = fileLength > 512 ? fileLength - 512 : 0;
    if (count > image.PayloadRoom())
        count = image.PayloadRoom();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += image.payload[i];
    char text[25];
    memcpy(text, image.buffer->data() + 8, 24);
    text[24] = '\0';
    if (version != nullptr)
        *version = VersionStringToBcd(text);
    if (checksum != nullptr)
        *checksum = sum;
    return true;
}

// Stores the version and checksum of the boot image on the SD card, not of what the flash holds,
// so the card must still carry the image that was programmed.
bool CAte::RecordBootVersion()
{
    uint32_t version = 0, checksum = 0;
    if (!ReadBootImageChecksum(&version, &checksum))
        return false;
    uint8_t text[4];
    // The low four BCD digits become characters, highest first: version 0x1234 is shifted by 12,
    // 8, 4 and 0 and yields the text 1234.
    for (int d = 0; d < 4; ++d)
        text[d] = static_cast<uint8_t>('0' + ((version >> (12 - 4 * d)) & 0xF));
    uint8_t sum[4];
    memcpy(sum, &checksum, 4);
    return AccessPcbData(true, offsetof(PCB_DATA, BootVersion), text, 4) &&
           AccessPcbData(true, offsetof(PCB_DATA, BootLoaderChksm), sum, 4);
}

// ---- IP profile ----

bool CAte::LoadCustomerIpProfile()
{
    bool exists = false;
    const uint32_t length = GetFileSize(kSdDisk, kIpProfileName, &exists);
    if (!exists)
        return false;
    // A missing file is a failure, but an empty one counts as done and leaves the flash sector
    // untouched.
    if (length == 0)
        return true;
    if (length > kProfileBufferSize)
        return false;
    PoolBuffer buffer(kProfileBufferSize);
    uint8_t* p = buffer.data();
    if (p == nullptr || !ReadWholeFile(std::string(kSdDisk) + kIpProfileName, p, length))
        return false;
    // The checksum is the 16-bit sum of bytes 0 to 1445, held low byte first in the two bytes
    // after them. A file that stops before 1448 fails below, because the zeroed buffer then lacks
    // the closing word.
    uint16_t sum = 0;
    for (unsigned i = 0; i < 1446; ++i)
        sum = static_cast<uint16_t>(sum + p[i]);
    const int start = Le32(p + 4) == kVarlixMagic;
    const int stop = Le32(p + 1448) == kVarlixMagic;
    const int size = Le32(p + 8) == kVarlixSize;
    const int check = Le16(p + 1446) == sum;
    if (!(start && stop && size && check)) {
        ZR5_LOG(1, "Invalid file %s:Reason ValidityStart = %d ValidityStop = %d Size = %d Checksum = %d\n",
                kIpProfileName, start, stop, size, check);
        return false;
    }
    return CBoardFlash().WriteIpProfileSector(p) == 0;
}

// Source 4 is the file on the SD card and source 5 the flash sector, the same numbers as the items
// of ReportVersions, which passes them straight through. The stored checksum is returned as it
// stands, and out63 receives 63 bytes from offset 31.
bool CAte::ReadIpProfile(uint8_t source, uint16_t* checksum, uint8_t* out63)
{
    PoolBuffer buffer(kProfileBufferSize);
    uint8_t* p = buffer.data();
    if (p == nullptr)
        return false;
    if (source == 4) {
        bool exists = false;
        const uint32_t length = GetFileSize(kSdDisk, kIpProfileName, &exists);
        if (!exists || length == 0 || length > kProfileBufferSize ||
            !ReadWholeFile(std::string(kSdDisk) + kIpProfileName, p, length))
            return false;
    } else if (source == 5) {
        if (CBoardFlash().ReadIpProfileSector(p) != 0)
            return false;
    } else {
        return false;
    }
    if (checksum != nullptr)
        *checksum = Le16(p + 1446);
    if (out63 != nullptr)
        memcpy(out63, p + 31, 63);
    return true;
}

// ---- test-link commands ----

bool CAte::ReportVersions()
{
    if (PayloadLength() < 1)
        return false;
    const uint8_t item = Payload()[0];
    uint8_t data[24] = {};
    switch (item) {
    case 0: {
        CMcuCoProcessor* link = CMcuCoProcessor::Instance();
        if (link == nullptr || !link->ReadVersion(false))
            return false;
        memcpy(data, link->VersionAnswer(), kMcuVersionSize);
        break;
    }
    case 1:
    case 3: {
        const uint32_t version = CController::VersionTextToBcd(CController::GetFirmwareVersion());
        if (item == 3 && version == 0)
            return false;
        PutBe24(data + 1, version);
        break;
    }
    case 2: {
        uint32_t version = 0;
        if (!ReadBootImageChecksum(&version, nullptr))
            return false;
        PutBe24(data + 1, version);
        break;
    }
    case 4:
    case 5: {
        uint16_t checksum = 0;
        uint8_t record[63];
        // A profile that cannot be read is no error: the reply then carries zeros. Of the 63 bytes
        // only 20 fit behind the four leading ones.
        if (ReadIpProfile(item, &checksum, record)) {
            PutBe24(data + 1, checksum);
            memcpy(data + 4, record, 20);
        }
        break;
    }
    default:
        return false;
    }
    uint8_t* out = BeginReply(ATE_REPORT_VERSIONS + 1, sizeof(data));
    memcpy(out, data, sizeof(data));
    EndReply();
    return true;
}

bool CAte::StorageSpeed()
{
    if (PayloadLength() < 6)
        return false;
    // Byte 1 selects the medium, byte 2 the mode, bytes 4 and 5 the size in KiB, high byte first:
    // 04 00 asks for 1024 KiB. The first three bytes are echoed, and out[3] is 2 when a time was
    // measured and 0 otherwise.
    const uint8_t* p = Payload();
    const uint16_t size = static_cast<uint16_t>((p[4] << 8) | p[5]);
    const uint16_t ms = StorageSpeedTest(p[1], size, p[2]);
    uint8_t* out = BeginReply(ATE_STORAGE_SPEED + 1, 6);
    memcpy(out, p, 3);
    out[3] = ms != 0 ? 2 : 0;
    out[4] = static_cast<uint8_t>(ms >> 8);
    out[5] = static_cast<uint8_t>(ms);
    EndReply();
    return true;
}

bool CAte::ReportPartNumber()
{
    const std::string part = ReturnEffectivePartNumber();
    if (part.empty())
        return false;
    uint8_t* out = BeginReply(ATE_REPORT_PART_NUMBER + 1, 16);
    // The field is 16 bytes wide: shorter numbers keep the zeros set by BeginReply, and longer
    // ones are cut.
    memcpy(out, part.data(), part.size() < 16 ? part.size() : 16);
    EndReply();
    return true;
}

bool CAte::InstallPartNumber()
{
    const char* text = reinterpret_cast<const char*>(Payload());
    // The text may fill the payload without a closing zero, so its length is bounded by
    // PayloadLength.
    const std::string part(text, strnlen(text, PayloadLength()));
    if (!IsPlainName(part)) {
        ZR5_LOG(3, "factory test: part number refused\n");
        return false;
    }
    const uint8_t code = InstallPartNumberFiles(part);
    uint8_t* out = BeginReply(ATE_INSTALL_PART_NUMBER + 1, 1);
    out[0] = code;
    EndReply();
    return true;
}

// Reads the word, sets bits and writes it back, so the other options stay. AccessPcbData clears
// the locked bit on each write, so passing that bit in setBits would have no effect.
bool CAte::WritePcbOptions2(uint32_t setBits)
{
    uint8_t bytes[4];
    if (!AccessPcbData(false, offsetof(PCB_DATA, Options2), bytes, 4))
        return false;
    uint32_t options2 = Le32(bytes) | setBits;
    memcpy(bytes, &options2, 4);
    return AccessPcbData(true, offsetof(PCB_DATA, Options2), bytes, 4);
}

// Byte 3 selects the steps, which run in this fixed order and stop at the first failure: OS image,
// boot loader, boot version, IP profile, option bits. With 0x42 the OS image and boot loader are
// written and the version is recorded; 0x01 records it alone.
bool CAte::FinishProduction()
{
    if (PayloadLength() < 4)
        return false;
    const uint8_t steps = Payload()[3];
    bool ok = true;
    if (ok && (steps & 0x02))
        ok = ProgramOsImage();
    if (ok && (steps & 0x40))
        ok = ProgramBootLoader();
    if (ok && (steps & 0x41))
        ok = RecordBootVersion();
    if (ok && (steps & 0x10))
        ok = LoadCustomerIpProfile();
    if (ok && (steps & 0x04))
        ok = WritePcbOptions2(kPcbOptions2Tested);
    if (ok && (steps & 0x08)) {
        // Tested and locked: the lock holds for the window at once, so no
        // later write of this start can reopen the block.
        ok = WritePcbOptions2(kPcbOptions2Tested) && LockPCBData();
    }
    if (!ok)
        return false;
    // Only notes the wish to reboot; ProcessTestCommand passes it on once the reply has gone out.
    if (steps & 0x20)
        m_rebootAfterReply = true;
    return Acknowledge();
}
