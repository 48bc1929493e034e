// Checks of the stored firmware image and of named image blocks, and the
// version helpers that compare them with the running program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "core/CController.h"
#include "core/CoreVersion.h"
#include "core/FirmwareImage.h"
#include "platform/BoardServices.h"

// Checks firmware images in memory before they are used and supplies the version values for
// comparing them with the running system. Image blocks are checked for structure, kind and byte
// sum, and yield a pointer to their payload; the stored image is checked by mark, checksum and OS
// version. Versions are read as text, and the firmware version can be packed into one number for
// comparison. Event codes go through one hook shared by all controllers, and are dropped while it
// is not set.
std::function<void(uint8_t)> CController::s_reportControllerEvent;

void CController::ReportControllerEvent(uint8_t code)
{
    if (s_reportControllerEvent)
        s_reportControllerEvent(code);
}

static uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Returns a pointer into the caller's block, or null after reporting code 44. The payload length
// stands at offset 40, or at 72 when a second header is present, and the payload follows it at 44
// or 76. An empty expected kind accepts every kind.
const uint8_t* CController::CheckImageBlock(const uint8_t* block, uint32_t size, const AnsiString& expectedKind)
{
    const uint8_t* payload = nullptr;
    do {
        if (block == nullptr || size < kImageBlockMinimum)
            break;
        if (ReadU32(block) != 32)
            break;
        if (!expectedKind.IsEmpty() && memcmp(block + 4, expectedKind.c_str(), 4) != 0)
            break;
        uint32_t second = ReadU32(block + 36);
        uint32_t p;
        if (second == 0) {
            p = 40;
        } else if (second == 32) {
            // The second header must be there before its bytes are looked at.
            if (size < 72 + 4 || block[40 + 17] != 'B')
                break;
            p = 72;
        } else {
            break;
        }
        // This also keeps the subtraction in the length check below from wrapping.
        if (size < p + 4)
            break;
        uint32_t sum = 0;
        // The four bytes at 32 to 35 hold the sum itself and are left out of it.
        for (uint32_t i = 0; i < size; ++i)
            if (i < 32 || i >= 36)
                sum += block[i];
        if (sum != ReadU32(block + 32))
            break;
        uint32_t length = ReadU32(block + p);
        if (length == 0 || length > size - (p + 4))
            break;
        payload = block + p + 4;
    } while (false);
    if (payload == nullptr)
        ReportControllerEvent(44);
    return payload;
}

// Returns 2 when the mark is missing, 1 when the lengths, checksum or OS version do not match, and
// 0 for a match. No size is passed, so the caller must have all totalLength bytes in memory.
uint8_t CController::CheckOsImageHeader(const uint8_t* image)
{
    if (image == nullptr || memcmp(image, "L901", 4) != 0)
        return 2;
    const FirmwareImageHeader* h = reinterpret_cast<const FirmwareImageHeader*>(image);
    if (h->applicationLength == 0 || h->totalLength < sizeof(FirmwareImageHeader))
        return 1;
    if (FirmwareImageChecksum(image, h->totalLength) != h->checksum)
        return 1;
    // The header field need not end in a zero byte, so it is copied and terminated before the
    // comparison.
    char text[sizeof(h->osVersion) + 1];
    memcpy(text, h->osVersion, sizeof(h->osVersion));
    text[sizeof(h->osVersion)] = '\0';
    return GetImageVersion() == text ? 0 : 1;
}

AnsiString CController::GetImageVersion()
{
    char value[129];
    memset(value, 0, sizeof(value));
    // One byte less than the zeroed buffer, so the text stays terminated even if the value fills
    // all 128 bytes.
    DWORD size = 128;
    DWORD type = 0;
    HKEY key = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Brevane\\ZR900", 0, 0, &key) != 0)
        return AnsiString();
    LONG rc = RegQueryValueEx(key, "ImageVersion", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc != 0)
        return AnsiString();
    return AnsiString(value);
}

AnsiString CController::GetFirmwareVersion()
{
    return AnsiString(CoreVersionText());
}

// Packs up to three dotted parts, two decimal digits each: "5.12.3" becomes 0x051203. Missing
// parts count as 0, so "2" gives 0x020000. Parts must stay within 0 to 99 to come out as decimal
// digits.
uint32_t CController::VersionTextToBcd(const AnsiString& text)
{
    const std::string& s = text.std_str();
    size_t d1 = s.find('.');
    size_t d2 = d1 == std::string::npos ? std::string::npos : s.find('.', d1 + 1);
    std::string a = s.substr(0, d1);
    std::string b = d1 == std::string::npos ? std::string() : s.substr(d1 + 1, d2 == std::string::npos ? std::string::npos : d2 - d1 - 1);
    std::string c = d2 == std::string::npos ? std::string() : s.substr(d2 + 1);
    auto bcd = [](const std::string& part) -> uint32_t {
        uint32_t v = static_cast<uint32_t>(atoi(part.c_str())) & 0xFF;
        return ((v / 10) << 4) | (v % 10);
    };
    return (bcd(a) << 16) | (bcd(b) << 8) | bcd(c);
}

bool CController::TheSameVersion(uint32_t bcd)
{
    uint32_t running = VersionTextToBcd(GetFirmwareVersion());
    printf("CController::TheSameVersion : Current Version, Image Version %x, %x\r\n", running, bcd);
    return running == bcd;
}
