// The state a new simulated board leaves the factory in.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "BuildSettings.h"
#include "platform/BoardData.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimBoard.h"
#include "platform/sim/SimBoardFiles.h"

namespace {
const char* const kFolders[] = {
    "/RamDisk", "/NandDisk", "/SdDisk", "/windows", "/dev", "/sim", "/etc", "/etc/init.d",
    "/root", "/var", "/var/lib", "/var/lib/connman", "/bin",
};

bool MakeFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    ZR5_LOG(1, "cannot create the board folder %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

// Creates a file of the given size (reading zero) unless it exists.
// created tells whether the file is new.
bool MakeDeviceFile(const std::string& boardPath, uint32_t size, bool& created)
{
    std::string path = BoardPath(boardPath);
    created = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return true;
        ZR5_LOG(1, "cannot create %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = ftruncate(fd, size) == 0;
    close(fd);
    created = ok;
    return ok;
}

// A text field of the record: the text, zero-filled; a text as long as the
// field fills it without a terminator.
void CopyText(char* field, size_t size, const char* text)
{
    memset(field, 0, size);
    memcpy(field, text, std::min(size, strlen(text)));
}

// The factory block of a tested board: serial number, MAC addresses (bytes in
// order in the words) and the tested-board bit, so that normal mode starts.
PCB_DATA FactoryPcbData()
{
    PCB_DATA pcb;
    memset(&pcb, 0, sizeof(pcb));
    CopyText(pcb.CompanyID, sizeof(pcb.CompanyID), "BRVN");
    CopyText(pcb.HardwareID, sizeof(pcb.HardwareID), "Z901");
    CopyText(pcb.PCBRevision, sizeof(pcb.PCBRevision), "0001");
    CopyText(pcb.BootLoaderID, sizeof(pcb.BootLoaderID), "EBOT");
    CopyText(pcb.BootVersion, sizeof(pcb.BootVersion), "0000");
    // Year, month, day, hour, minute and second of the final production test.
    CopyText(pcb.FinalMadeDate, sizeof(pcb.FinalMadeDate), "20240115093000");
    CopyText(pcb.FinalMadeLoc, sizeof(pcb.FinalMadeLoc), "SIM");
    CopyText(pcb.FinalMadeCountry, sizeof(pcb.FinalMadeCountry), "CA");
    CopyText(pcb.FinalMadeStation, sizeof(pcb.FinalMadeStation), "01");
    // Generation 8, day count 4280, unit 1: the printed serial number "25255001".
    pcb.ProductSerialNumber[0] = 0x84280001;
    const uint8_t mac1[6] = {0x02, 0x5A, 0x52, 0x00, 0x00, 0x01};   // locally administered
    const uint8_t mac2[6] = {0x02, 0x5A, 0x52, 0x00, 0x00, 0x02};
    memcpy(pcb.MACAddrEth1, mac1, sizeof(mac1));
    memcpy(pcb.MACAddrEth2, mac2, sizeof(mac2));
    // Power monitor: charger levels (percent), supply and battery thresholds
    // (analog values) and a 10-s battery test.
    pcb.PWM_VTRIM = 80;
    pcb.PWM_VTEST = 40;
    pcb.PWM_VBrownOut = 110;
    pcb.PWM_VLowBattery = 118;
    pcb.PWM_VCriticalBattery = 105;
    pcb.PWM_BatteryTimer2 = 10000;
    pcb.Options1 = kPcbOptions1Mcu;
    // Made with the test jumper fitted: not tested yet.
    pcb.Options2 = SimTestJumperFitted() ? 0 : kPcbOptions2Tested;
    pcb.EEpromID = kPcbDataId;
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    return pcb;
}

// The network configuration record at the start of the IP sector: 1452
// bytes, little-endian, the magic word 0x14922169 at offsets 4 and 1448, the
// record size at 8, and the 16-bit sum of bytes 0 to 1445 at 1446. The factory
// record is link mode 0 with static addresses on loopback: board 127.0.0.1,
// netmask 255.0.0.0, host 127.0.0.1; the link key is the IP host link's
// built-in key; the second Ethernet port is off.
const size_t kIpRecordSize = 1452;
const uint32_t kIpRecordMagic = 0x14922169u;

void PutU16(uint8_t* record, size_t offset, uint16_t value)
{
    record[offset] = static_cast<uint8_t>(value);
    record[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* record, size_t offset, uint32_t value)
{
    PutU16(record, offset, static_cast<uint16_t>(value));
    PutU16(record, offset + 2, static_cast<uint16_t>(value >> 16));
}

void PutText(uint8_t* record, size_t offset, size_t size, const char* text)
{
    strncpy(reinterpret_cast<char*>(record + offset), text, size - 1);
}

void SealIpRecord(uint8_t (&record)[kIpRecordSize])
{
    uint16_t sum = 0;
    for (size_t i = 0; i < 1446; ++i)
        sum = static_cast<uint16_t>(sum + record[i]);
    PutU16(record, 1446, sum);
}

void BuildFactoryIpRecord(uint8_t (&record)[kIpRecordSize])
{
    memset(record, 0, sizeof(record));
    PutU32(record, 4, kIpRecordMagic);
    PutU32(record, 8, kIpRecordSize);
    record[12] = 0;                              // link mode for the board tool
    PutText(record, 15, 16, "127.0.0.1");        // host address
    PutU32(record, 96, 108);                     // older layouts: network block offset
    PutU32(record, 100, 188);                    // older layouts: link mode offset
    record[104] = 0;                             // factory network settings
    PutU32(record, 108, 80);                     // network block length
    record[112] = 1;
    record[113] = 0;                             // eth0 static
    PutText(record, 132, 16, "127.0.0.1");       // eth0 address
    PutText(record, 148, 16, "255.0.0.0");       // eth0 netmask
    PutU16(record, 180, 18810);                  // local UDP port
    memcpy(record + 206, ZR5_IPLINK_DEFAULT_KEY, 16);   // link key: the built-in key
    record[188] = 0;                             // link mode 0: automatic
    PutU16(record, 230, 20);                     // keep-alive
    PutU16(record, 236, 60);                     // host time-out
    PutU16(record, 238, 6);                      // retries
    record[242] = 1;
    record[243] = 1;
    PutU16(record, 336, 0xFFAE);                 // transport
    record[344] = 0;                             // eth1 off
    PutU32(record, 1448, kIpRecordMagic);
    SealIpRecord(record);
}
}  // namespace

bool SetSimLinkMode(unsigned mode)
{
    uint8_t record[kIpRecordSize];
    if (mode > 6 || !ReadSimFlashBlock(4, record, sizeof(record)))
        return false;
    uint32_t magic = 0;
    memcpy(&magic, record + 4, sizeof(magic));
    if (magic != kIpRecordMagic)
        return false;
    record[188] = static_cast<uint8_t>(mode);
    record[12] = static_cast<uint8_t>(mode == 4 ? 0 : mode);   // the board tool's copy
    record[104] = 1;                                           // configured
    SealIpRecord(record);
    return WriteSimFlashBlock(4, record, sizeof(record));
}

bool PrepareFactoryBoard()
{
    std::string root = BoardRoot();
    if (root.empty())
        return false;
    // The root itself may be new (and its parents).
    for (size_t slash = root.find('/', 1); ; slash = root.find('/', slash + 1)) {
        if (!MakeFolder(slash == std::string::npos ? root : root.substr(0, slash)))
            return false;
        if (slash == std::string::npos)
            break;
    }
    for (const char* folder : kFolders)
        if (!MakeFolder(BoardPath(folder)))
            return false;

    bool ok = true;
    for (int i = 0; i < kSimMtdCount; ++i) {
        bool created = false;
        if (!MakeDeviceFile("/dev/mtd" + std::to_string(i), SimMtdSize(i), created)) {
            ok = false;
            continue;
        }
        if (created && i == 3) {
            PCB_DATA pcb = FactoryPcbData();
            ok = WriteSimFlashBlock(3, &pcb, sizeof(pcb)) && ok;
        } else if (created && i == 4) {
            uint8_t record[kIpRecordSize];
            BuildFactoryIpRecord(record);
            ok = WriteSimFlashBlock(4, record, sizeof(record)) && ok;
        }
    }
    bool created = false;
    ok = MakeDeviceFile("/dev/SPF0", kSimSpiFlashSize, created) && ok;
    if (access(BoardPath("/dev/mem").c_str(), F_OK) != 0)
        ok = SimBoardPowerUp() && ok;
    return ok;
}
