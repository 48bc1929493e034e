/*
 * The program makes one pass from the flash record to the service file. RunIpSetup asks
 * EthernetParam for the text; that samples the jumpers, loads the record and hands both to
 * ChangeEthernetParam, which picks the address and formats it. A record that fails RecordUsable is
 * replaced in memory alone, so the flash keeps its bytes. The folder and file are touched only
 * once the text is complete, so an unreadable sector leaves the old file in place.
 */
#include "ipsetup/IpSetup.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include "core/CIpConfig.h"
#include "platform/BoardDataWindow.h"
#include "platform/BoardPath.h"
#include "platform/BoardServices.h"
#include "platform/CAtomicFile.h"

uint8_t g_JumperJP2 = 0;
uint8_t g_JumperJP3 = 0;

namespace {
const char kIpSectorPartition[] = "/dev/mtd4";
const char kFactoryIpv4[] = "192.168.1.2/255.255.255.0";
const char kServiceFormat[] = "[service_eth0]\nType=ethernet\nIPv4=%s\nIPv6=off\n%s\n";
// SoundText applies this one bound to address, netmask and gateway, so the three fields must keep
// the same size.
const size_t kAddressField = sizeof(_VarlixSystem::eth0Ip);

// An address field that can go into the service file as it is: terminated
// inside its field and made of printable characters only, so that it can
// neither run into the next field nor break the file into other lines.
bool SoundText(const char* field)
{
    size_t length = strnlen(field, kAddressField);
    if (length == kAddressField)
        return false;
    // An empty field has length 0 and passes, which lets a static record go without netmask or
    // gateway.
    for (size_t i = 0; i < length; ++i)
        if (field[i] <= ' ' || field[i] > '~')
            return false;
    return true;
}

bool RecordUsable(const _VarlixSystem& record)
{
    if (record.magic != kVarlixMagic)
        return false;
    // With DHCP on, the address texts are not checked, because StaticIpv4 is not called for such a
    // record.
    return record.eth0Dhcp != 0 ||
           (SoundText(record.eth0Ip) && SoundText(record.eth0Netmask) && SoundText(record.eth0Gateway));
}

AnsiString NameServerLine(const _VarlixSystem& record)
{
    if (record.dnsGiven == 0)
        return AnsiString();
    // The check edits its argument, so it gets a copy and the record stays as loaded. RecordUsable
    // does not look at the name server; a text such as 1.2.3 is cleared here and gives no line.
    char dns[sizeof(record.dnsServer)];
    memcpy(dns, record.dnsServer, sizeof(dns));
    ValidateIpValue(dns, true);
    if (dns[0] == '\0')
        return AnsiString();
    return AnsiString("Nameservers=") + dns;
}

AnsiString StaticIpv4(const _VarlixSystem& record)
{
    AnsiString value(record.eth0Ip);
    if (record.eth0Netmask[0] != '\0')
        value += AnsiString("/") + record.eth0Netmask;
    if (record.eth0Gateway[0] != '\0' && strcmp(record.eth0Gateway, "0.0.0.0") != 0)
        value += AnsiString("/") + record.eth0Gateway;
    return value;
}
}  // namespace

bool LoadIPData(_VarlixSystem& record)
{
    return read_mtd_part(kIpSectorPartition, &record, sizeof(record));
}

int ResetFactoryDefaultIP(_VarlixSystem& record)
{
    memset(&record, 0, sizeof(record));
    record.magic = kVarlixMagic;
    record.eth0Dhcp = 1;
    return 0;
}

void ValidateIpValue(char* text, bool rejectSpecial)
{
    CIpConfig::ValidateIpValue(text, rejectSpecial);
}

void ChangeEthernetParam(_VarlixSystem& record, bool factoryMode, AnsiString& text, AnsiString& extra)
{
    if (!RecordUsable(record)) {
        puts("ResetFactoryDefaultIP");
        ResetFactoryDefaultIP(record);
    }
    AnsiString ipv4;
    AnsiString nameServers;
    // The record's name server is dropped in factory mode too, since nameServers stays empty.
    if (factoryMode) {
        ipv4 = kFactoryIpv4;
    } else {
        ipv4 = record.eth0Dhcp != 0 ? AnsiString("dhcp") : StaticIpv4(record);
        nameServers = NameServerLine(record);
    }
    text.Format(kServiceFormat, ipv4.c_str(), nameServers.c_str());
    extra = AnsiString();
}

bool EthernetParam(AnsiString& text, AnsiString& extra)
{
    {
        // Without the window the jumper bytes stay 0: no factory mode, the
        // record holds.
        CBoardDataWindow window;
        if (window.Get() != nullptr) {
            g_JumperJP2 = window.Get()->uninit_misc.JumperJP2;
            g_JumperJP3 = window.Get()->uninit_misc.JumperJP3;
        }
    }
    // JP3 overrules JP2: the pair JP2=7, JP3=0 selects the factory address, while 1 and 1 uses the
    // record.
    bool factoryMode = g_JumperJP3 == 0 && g_JumperJP2 != 0;
    _VarlixSystem record;
    if (!LoadIPData(record))
        return false;
    ChangeEthernetParam(record, factoryMode, text, extra);
    return true;
}

int RunIpSetup()
{
    puts("connman_default");
    AnsiString text;
    AnsiString extra;
    if (!EthernetParam(text, extra))
        return 0;
    std::string folder = BoardPath(kConnmanFolder);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0)
        mkdir(folder.c_str(), 0777);
    // The service file is replaced whole, so a failed write leaves the last
    // good one in place.
    CAtomicFile file;
    // The chain stops at the first step that fails, and errno is read directly after it.
    if (!file.Create(BoardPath(kConnmanConfig), 0644) ||
        !file.Write(text.c_str(), static_cast<unsigned>(text.Length())) || !file.Commit()) {
        printf("connman_default error:%d\n", errno);
        return 0;
    }
    return 0;
}
