/*
 * Holds the board's network and host-link settings as one record in memory, loaded from the IP
 * sector of the flash at construction. Setters change the record under m_recordLock and pass the
 * old copy to WriteFlash, which completes the record, compares it and stores it. A watcher thread
 * copies address changes from the interface into the record and retries writes that failed or were
 * put off while flash writes were not allowed. WriteFlash takes m_writeLock first and m_recordLock
 * inside it, so it must be called with m_recordLock released.
 */
#include "core/CIpConfig.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <exception>
#include "core/CController.h"
#include "platform/BoardNetwork.h"
#include "platform/BoardServices.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"
#include "platform/IPChangeDetector.h"
#include "platform/MutexLocker.h"
#include "platform/NetworkInfo.h"
#include "platform/RunCommand.h"
#include "platform/WinApi.h"

// One set for all objects. A hook may be empty, so it is tested before use and then either skipped
// or replaced by the board's own source.
IpConfigHooks CIpConfig::s_hooks;

namespace {
const char kWebServer[] = "S50lighttpd";
const char kSshServer[] = "S50sshd";
const char kZeroconfScript[] = "/root/S50avahi-daemon";
// The I/O control module's driver and its jumper-byte request.
const char kModuleDevice[] = "/dev/ICM0";
const DWORD kReadJumpers = 0xc0104908u;
const uint8_t kIpLockJumpers = 0x30;
const unsigned kWatchTimeoutMs = 10000;
// Options2 bit 0 of the board data: the SSH server stays off.
const uint32_t kOptions2NoSsh = 0x1u;

// One IP sector's worth of the program's block pool.
class SectorBuffer {
public:
    // The pool may have no block left; Data() is then null and has to be tested before use.
    SectorBuffer() : m_data(static_cast<uint8_t*>(g_MemoryAllocation.Allocate(kIpSectorSize))) {}
    ~SectorBuffer()
    {
        if (m_data != nullptr)
            g_MemoryAllocation.Free(m_data);
    }
    // A copy would give the same block back to the pool twice.
    SectorBuffer(const SectorBuffer&) = delete;
    SectorBuffer& operator=(const SectorBuffer&) = delete;
    uint8_t* Data() const { return m_data; }

private:
    uint8_t* m_data;
};

// A text into a fixed field: zero-padded, always terminated.
template <size_t N>
void PutText(char (&field)[N], const char* text)
{
    // The whole field is cleared first, so no old characters remain behind a shorter text.
    // WriteFlash compares raw bytes and would take such remains for a change.
    kmemset_s(field, N, 0, N);
    size_t length = text != nullptr ? strnlen(text, N - 1) : 0;
    kmemcpy_s(field, N, text, static_cast<unsigned>(length));
}

template <size_t N>
std::string FieldText(const char (&field)[N])
{
    // The length is bounded by the field, so a text that fills it without a terminator is still
    // read within its limits.
    return std::string(field, strnlen(field, N));
}

template <size_t N>
bool FieldsDiffer(const char (&a)[N], const char (&b)[N])
{
    // Comparison ends at the terminator, so different bytes behind equal texts are no difference.
    return strncmp(a, b, N) != 0;
}

uint8_t* Bytes(_VarlixSystem& record)
{
    return reinterpret_cast<uint8_t*>(&record);
}
}  // namespace

CIpConfig::CIpConfig(std::shared_ptr<ServiceControl> services)
    : m_usable(0), m_flashValid(0), m_watcher(0), m_watcherStarted(false), m_services(std::move(services))
{
    // Zeroed before anything that can throw, so the getters have defined contents even in an
    // unusable object.
    memset(&m_record, 0, sizeof(m_record));
    try {
        m_condition = std::make_shared<PThreadCondition>();
        m_mutex = std::make_shared<PThreadMutex>(false);
        m_flash.reset(new CBoardFlash());
        m_usable = 1;
        PCB_DATA pcb;
        if (ReadBoardData(pcb) && (pcb.Options2 & kOptions2NoSsh) != 0)
            StopSshServer();
        LoadFromFlash();
        // Checked after loading, which may have rewritten the sector, so the flag describes what
        // the flash holds now.
        m_flashValid = IsFlashRecordValid() ? 1 : 0;
    } catch (const std::exception& e) {
        ZR5_LOG(1, "IP configuration not usable: %s\n", e.what());
        m_usable = 0;
        m_flash.reset();
    }
}

CIpConfig::~CIpConfig()
{
    m_stopRequest = 1;
    // The watcher may still be writing through m_flash, so it has to end before the flash object
    // goes.
    StopWatcher();
    m_flash.reset();
}

uint8_t CIpConfig::GetLinkMode() const
{
    MutexLocker lock(m_recordLock);
    return m_record.linkMode;
}

uint8_t CIpConfig::IsConfigured() const
{
    MutexLocker lock(m_recordLock);
    return m_record.configured;
}

uint8_t CIpConfig::GetFeatureLevel() const
{
    MutexLocker lock(m_recordLock);
    return m_record.featureLevel;
}

void CIpConfig::GetIpBlock(void* out) const
{
    if (out == nullptr)
        return;
    MutexLocker lock(m_recordLock);
    memcpy(out, &m_record, sizeof(m_record));
}

// The block replaces the whole record; its magics, size and checksum need not be right, as
// WriteFlash sets them before storing. The result is that of WriteFlash, and the new record stays
// in memory even if it could not be stored.
bool CIpConfig::SetIpBlock(const void* block)
{
    if (block == nullptr)
        return false;
    _VarlixSystem old;
    {
        MutexLocker lock(m_recordLock);
        old = m_record;
        memcpy(&m_record, block, sizeof(m_record));
    }
    return WriteFlash(&old);
}

bool CIpConfig::SetCloudBlock(const void* block)
{
    if (block == nullptr)
        return false;
    _VarlixSystem old;
    {
        MutexLocker lock(m_recordLock);
        old = m_record;
        memcpy(&m_record.cloud, block, sizeof(m_record.cloud));
    }
    return WriteFlash(&old);
}

void CIpConfig::InitLinkMode()
{
    uint8_t mode = 0;
    // The mode is fetched before m_recordLock is taken, so neither the hook nor the controller
    // runs under it.
    if (s_hooks.definitionLinkMode)
        mode = s_hooks.definitionLinkMode();
    else if (g_Controller != nullptr)
        mode = g_Controller->CurrentHostLinkMode();
    {
        MutexLocker lock(m_recordLock);
        // Only an automatic link mode is filled in from the definition; another choice stays and
        // nothing is written.
        if (m_record.linkMode != kLinkModeAutomatic)
            return;
        if (mode > kLinkModeNone) {
            ZR5_LOG(3, "host-link mode %u of the controller definition is not a link mode\n", mode);
            return;
        }
        m_record.linkMode = mode;
        m_record.configured = 1;
    }
    WriteFlash(nullptr);
}

bool CIpConfig::ReadBoardData(PCB_DATA& out) const
{
    if (s_hooks.boardData) {
        const uint8_t* block = s_hooks.boardData();
        if (block == nullptr)
            return false;
        memcpy(&out, block, sizeof(out));
        return true;
    }
    // Data from the flash needs the right id and checksum. On false, out may already hold the
    // rejected bytes, so use it only after true.
    if (CBoardFlash().ReadPcbData(&out) != 0)
        return false;
    return out.EEpromID == kPcbDataId && out.EEpromCksm == PcbDataChecksum(out);
}

bool CIpConfig::ReadSector(uint8_t* sector)
{
    memset(sector, 0, kIpSectorSize);
    if (!m_flash)
        return false;
    uint32_t error = m_flash->ReadIpSector(sector);
    if (error != 0) {
        ZR5_LOG(3, "cannot read the IP sector: %u\n", error);
        // A failed read can leave part of a sector behind. LoadFromFlash does not look at the
        // result and depends on finding zeros.
        memset(sector, 0, kIpSectorSize);
        return false;
    }
    return true;
}

// Without the leading magic LoadDefaults decides; with the current size the record is taken as it
// is; with another size it is converted from the older layout. False means only that there was no
// memory, not that factory settings were used.
bool CIpConfig::LoadFromFlash()
{
    SectorBuffer buffer;
    if (buffer.Data() == nullptr) {
        ZR5_LOG(3, "no memory for the IP sector: factory network settings\n");
        MutexLocker lock(m_recordLock);
        SetVarlixDefaults(m_record);
        m_record.size = kVarlixSize;
        return false;
    }
    const uint8_t* sector = buffer.Data();
    ReadSector(buffer.Data());
    _VarlixSystem stored;
    memcpy(&stored, sector, sizeof(stored));
    bool trailingMagicRight = stored.magicEnd == kVarlixMagic;
    bool converted = false;

    if (stored.magic != kVarlixMagic) {
        LoadDefaults();
    } else if (stored.size == kVarlixSize) {
        MutexLocker lock(m_recordLock);
        m_record = stored;
    } else {
        // An older layout names where its network block and link mode are.
        uint32_t blockAt = stored.oldNetworkBlockOffset;
        uint32_t modeAt = stored.oldLinkModeOffset;
        // The length is subtracted from the constant instead of added to blockAt, because a sum
        // with a blockAt near the top of 32 bits could wrap and pass the test.
        if (blockAt > kIpSectorSize - kVarlixNetworkBlockLength || modeAt >= kIpSectorSize) {
            ZR5_LOG(3, "IP record of size %u names offsets outside the sector (%u, %u): factory settings\n",
                    stored.size, blockAt, modeAt);
            LoadDefaults();
        } else {
            memcpy(Bytes(stored) + offsetof(_VarlixSystem, networkBlockLength), sector + blockAt,
                   kVarlixNetworkBlockLength);
            stored.linkMode = sector[modeAt];
            // The copy above also overwrote this length with the old block's first bytes. The two
            // offsets are likewise set to where the parts are in the present layout.
            stored.networkBlockLength = kVarlixNetworkBlockLength;
            stored.oldNetworkBlockOffset = offsetof(_VarlixSystem, networkBlockLength);
            stored.oldLinkModeOffset = offsetof(_VarlixSystem, linkMode);
            // A DNS text that is no usable address is emptied, and dnsGiven then must not claim
            // that there is one.
            ValidateIpValue(stored.dnsServer, true);
            if (stored.dnsServer[0] == '\0')
                stored.dnsGiven = 0;
            converted = true;
            MutexLocker lock(m_recordLock);
            m_record = stored;
        }
    }

    PCB_DATA pcb;
    bool haveBoardData = ReadBoardData(pcb);
    bool configured;
    {
        MutexLocker lock(m_recordLock);
        m_record.size = kVarlixSize;
        // The board data decides the MAC address at each load; the stored one stays only when the
        // board data cannot be read.
        if (haveBoardData)
            FormatMacAddress(reinterpret_cast<const uint8_t*>(pcb.MACAddrEth1), m_record.eth0Mac);
        configured = m_record.configured != 0;
    }
    // A converted record, or one without its end magic, is stored again in the current form. A
    // record not marked configured stays in memory only.
    if ((!trailingMagicRight || converted) && configured)
        WriteFlash(nullptr);
    return true;
}

void CIpConfig::LoadDefaults()
{
    SectorBuffer buffer;
    _VarlixSystem stored;
    bool valid = false;
    // The sector is read once more before the settings are given up, so a single bad read does not
    // replace a valid stored record by factory settings.
    if (buffer.Data() != nullptr && ReadSector(buffer.Data())) {
        memcpy(&stored, buffer.Data(), sizeof(stored));
        valid = IsVarlixRecordValid(stored);
    }
    MutexLocker lock(m_recordLock);
    if (valid)
        m_record = stored;
    else
        SetVarlixDefaults(m_record);
}

bool CIpConfig::IsFlashRecordValid()
{
    SectorBuffer buffer;
    if (buffer.Data() == nullptr || !ReadSector(buffer.Data()))
        return false;
    _VarlixSystem stored;
    memcpy(&stored, buffer.Data(), sizeof(stored));
    return IsVarlixRecordValid(stored);
}

bool CIpConfig::NetworkSettingsChanged(const _VarlixSystem& old, const _VarlixSystem& record) const
{
    // Only switching the given DNS server on counts; going from 1 to 0 does not by itself.
    if (old.dnsGiven == 0 && record.dnsGiven != 0)
        return true;
    if (old.localUdpPort != record.localUdpPort)
        return true;
    if (FieldsDiffer(old.hostName, record.hostName))
        return true;
    // The host address matters only while no host name is set.
    if (record.hostName[0] == '\0' && FieldsDiffer(old.hostIp, record.hostIp))
        return true;
    if (old.eth0Dhcp != record.eth0Dhcp)
        return true;
    // Under DHCP these fields are overwritten from the interface, so a different eth0Ip alone is
    // no changed setting then.
    if (record.eth0Dhcp == 0 &&
        (FieldsDiffer(old.eth0Ip, record.eth0Ip) || FieldsDiffer(old.eth0Netmask, record.eth0Netmask) ||
         FieldsDiffer(old.eth0Gateway, record.eth0Gateway) || FieldsDiffer(old.dnsServer, record.dnsServer)))
        return true;
    return false;
}

// Returns whether the network settings changed, not whether the write worked; m_lastWriteError
// tells that. With old null nothing is compared: the result is false and an unchanged record is
// written too.
bool CIpConfig::WriteFlash(const _VarlixSystem* old)
{
    // One write at a time: the watcher writes a held-back record too.
    MutexLocker writing(m_writeLock);
    ZR5_LOG(5, "Save definitions\n");
    if (!m_flash) {
        m_lastWriteError = kWriteHeldBack;
        return false;
    }
    SectorBuffer buffer;
    if (buffer.Data() == nullptr) {
        ZR5_LOG(3, "no memory for the IP sector: not written\n");
        m_lastWriteError = kWriteHeldBack;
        return false;
    }
    bool changed = false;
    {
        MutexLocker lock(m_recordLock);
        m_record.magic = kVarlixMagic;
        m_record.magicEnd = kVarlixMagic;
        m_record.size = kVarlixSize;
        if (old != nullptr)
            changed = NetworkSettingsChanged(*old, m_record);
    }
    m_pending = 0;
    if (IsIpSettingsLocked()) {
        // With the jumpers set nothing is stored. m_pending keeps whether network settings
        // changed, and m_flashBehind stays as it was, so this refusal alone does not make the
        // watcher retry.
        m_pending = changed ? 1 : 0;
        m_lastWriteError = kWriteHeldBack;
        return false;
    }
    PCB_DATA pcb;
    bool noSsh = ReadBoardData(pcb) && (pcb.Options2 & kOptions2NoSsh) != 0;
    _VarlixSystem snapshot;
    {
        MutexLocker lock(m_recordLock);
        m_record.boardToolLinkMode = m_record.linkMode == kLinkModeWebOnly ? 0 : m_record.linkMode;
        if (noSsh)
            m_record.sshDisabled = 1;
        // The sum is kept right so that the stored record stays valid.
        m_record.checksum = VarlixChecksum(m_record);
        // Taken after the checksum is set, so the comparison and the flash see the same bytes and
        // the slow write runs without m_recordLock.
        snapshot = m_record;
    }
    // A record that an earlier write could not store is written even when
    // this change leaves it as it was.
    if (old != nullptr && memcmp(old, &snapshot, sizeof(snapshot)) == 0 && !m_flashBehind.load()) {
        ZR5_LOG(5, "No data change, skipping !\n");
        m_lastWriteError = 0;
    } else if (s_hooks.flashWritesAllowed && !s_hooks.flashWritesAllowed()) {
        ZR5_LOG(3, "IP sector not written: the RAM-disk backup is paused\n");
        m_lastWriteError = kWriteHeldBack;
        // Tells the watcher to write the record once flash writes are allowed again.
        m_flashBehind = true;
    } else {
        memset(buffer.Data(), 0, kIpSectorSize);
        memcpy(buffer.Data(), &snapshot, sizeof(snapshot));
        uint32_t error = m_flash->WriteIpSector(buffer.Data());
        if (error == 0)
            ZR5_LOG(2, "WriteIpBlocToFlash SUCCEEDED: %d\n", 0);
        else
            ZR5_LOG(3, "WriteIpBlocToFlash failed with %d\n", static_cast<int>(error));
        m_lastWriteError = error;
        // A failed write is marked in the same way and tried again on a later round of the
        // watcher; success clears the mark.
        m_flashBehind = error != 0;
    }
    // The field is 0 in web-only mode, which needs the web server, and when linkMode itself is 0.
    // Other modes stop the server, even if the flash write was skipped or failed.
    if (snapshot.boardToolLinkMode != 0)
        StopWebServer();
    return changed;
}

void CIpConfig::GetNetworkParameter(const std::string& interfaceName, AnsiString& out, int kind)
{
    std::string name = BoardNetInterface(interfaceName);
    NetworkInfo info;
    switch (kind) {
    case kAddress:
        out = info.GetIpAddress(name);
        break;
    case kNetmask:
        out = info.GetNetmask(name);
        break;
    case kGateway:
        out = info.GetGateway(name);
        break;
    case kDnsServer:
        out = info.GetDnsServer();
        break;
    case kDhcp:
        out = info.IsDhcp() ? "1" : "0";
        break;
    default:
        break;
    }
}

uint32_t CIpConfig::GetNetworkAddress(const std::string& interfaceName, int kind)
{
    AnsiString text;
    GetNetworkParameter(interfaceName, text, kind);
    // The result is in network byte order. Text that is no address gives INADDR_NONE, the same
    // value as the broadcast address, so the two cannot be told apart.
    return inet_addr(text.c_str());
}

// Updates the record in memory only; checksum and flash follow with the next WriteFlash. The
// interface is queried before m_recordLock is taken for the update, so getters need not wait for
// it.
void CIpConfig::RefreshFromInterface()
{
    AnsiString address;
    AnsiString netmask;
    GetNetworkParameter("eth0", address, kAddress);
    GetNetworkParameter("eth0", netmask, kNetmask);
    bool dhcp;
    {
        MutexLocker lock(m_recordLock);
        dhcp = m_record.eth0Dhcp == 1;
    }
    AnsiString gateway;
    AnsiString dns;
    if (dhcp) {
        GetNetworkParameter("eth0", gateway, kGateway);
        GetNetworkParameter("eth0", dns, kDnsServer);
    }
    MutexLocker lock(m_recordLock);
    PutText(m_record.eth0Ip, address.c_str());
    PutText(m_record.eth0Netmask, netmask.c_str());
    // With fixed settings the gateway and DNS server are the configured ones and must not be
    // replaced.
    if (dhcp) {
        PutText(m_record.eth0Gateway, gateway.c_str());
        PutText(m_record.dnsServer, dns.c_str());
    }
}

void CIpConfig::FormatMacAddress(const uint8_t* mac, char* out)
{
    if (mac == nullptr || out == nullptr)
        return;
    // Six pairs of digits, five hyphens and the terminator make 18 bytes, which out must have room
    // for.
    snprintf(out, 18, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void CIpConfig::GetIpAddressField(AnsiString& out, const char* dotted, int n)
{
    std::string digits;
    if (dotted != nullptr && n >= 1) {
        size_t length = strnlen(dotted, 16);
        int field = 1;
        // Fields count from 1: n = 2 collects the digits between the first and the second dot. A
        // missing or empty field gives "0".
        for (size_t i = 0; i < length && field <= n; ++i) {
            if (dotted[i] == '.')
                ++field;
            else if (field == n && dotted[i] >= '0' && dotted[i] <= '9')
                digits += dotted[i];
        }
    }
    out = digits.empty() ? std::string("0") : digits;
}

// Judges the form only: at most 15 characters, digits and exactly three dots; other text is
// emptied in place. The all-zero and broadcast addresses are kept unless clearSpecial is set.
void CIpConfig::ValidateIpValue(char* text, bool clearSpecial)
{
    if (text == nullptr || text[0] == '\0')
        return;
    size_t length = strnlen(text, 16);
    std::string value(text, length);
    if (value == "0.0.0.0" || value == "255.255.255.255") {
        if (clearSpecial)
            text[0] = '\0';
        return;
    }
    // Sixteen characters without a terminator are no address text either.
    bool valid = length < 16;
    int dots = 0;
    for (size_t i = 0; valid && i < length; ++i) {
        if (text[i] == '.')
            ++dots;
        else if (text[i] < '0' || text[i] > '9')
            valid = false;
    }
    if (!valid || dots != 3)
        text[0] = '\0';
}

bool CIpConfig::IsIpSettingsLocked()
{
    int jumpers = s_hooks.moduleJumpers ? s_hooks.moduleJumpers() : -1;
    // A negative value from the hook means unknown, and the driver is asked. If that fails too,
    // the settings count as unlocked.
    if (jumpers < 0) {
        HANDLE h = CreateFile(kModuleDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        uint8_t value = 0;
        BOOL ok = DeviceIoControl(h, kReadJumpers, nullptr, 0, &value, sizeof(value), nullptr, nullptr);
        CloseHandle(h);
        if (!ok)
            return false;
        jumpers = value;
    }
    // Both bits are needed: 0x30 and 0x70 lock the settings, 0x10 or 0x20 alone does not.
    return (static_cast<uint8_t>(jumpers) & kIpLockJumpers) == kIpLockJumpers;
}

bool CIpConfig::stopService(const std::string& name)
{
    if (!m_services)
        return false;
    if (!m_services->Status(name))
        return true;
    m_services->Stop(name);
    // The status is asked again after stopping, so true means the service is not running; one that
    // was already stopped counts as success.
    return !m_services->Status(name);
}

bool CIpConfig::StopWebServer()
{
    return stopService(kWebServer);
}

bool CIpConfig::StopSshServer()
{
    return stopService(kSshServer);
}

std::string CIpConfig::ZeroconfHostName()
{
    std::string name = "ZR-";
    PCB_DATA pcb;
    if (!ReadBoardData(pcb))
        return name;
    const uint8_t* mac = reinterpret_cast<const uint8_t*>(pcb.MACAddrEth1);
    char tail[12];
    // MAC bytes ending in 0A 1B 2C give the name ZR-0A-1B-2C. Without board data the name is the
    // bare prefix.
    snprintf(tail, sizeof(tail), "%02X-%02X-%02X", mac[3], mac[4], mac[5]);
    return name + tail;
}

void CIpConfig::StartZeroconf()
{
    RunCommand({kZeroconfScript, "start"});
    // Setting the name needs a running daemon, so the script comes first.
    RunCommand({"avahi-set-host-name", ZeroconfHostName()});
}

bool CIpConfig::StartWatcher()
{
    RefreshFromInterface();
    if (!m_usable)
        return false;
    if (m_watcherStarted)
        return true;
    // Both flags are set before the thread exists, so it finds no old stop request and StopWatcher
    // sees it as running at once.
    m_stopRequest = 0;
    m_watcherRunning = 1;
    if (pthread_create(&m_watcher, nullptr, &CIpConfig::WatcherEntry, this) != 0) {
        ZR5_LOG(3, "cannot start the IP address watcher\n");
        // After a failed start the object counts as unusable, and later calls return false without
        // another try.
        m_usable = 0;
        m_watcherRunning = 0;
        return false;
    }
    m_watcherStarted = true;
    return true;
}

void CIpConfig::SignalWatcher()
{
    MutexLocker lock(*m_mutex);
    m_condition->Signal();
}

void CIpConfig::StopWatcher()
{
    if (!m_watcherStarted)
        return;
    // Set before the signal: the thread sees it when woken or, if it is busy, at the loop test
    // before its next wait.
    m_stopRequest = 1;
    SignalWatcher();
    while (m_watcherRunning.load() != 0)
        Sleep(1);
    pthread_join(m_watcher, nullptr);
    m_watcher = 0;
    m_watcherStarted = false;
}

void* CIpConfig::WatcherEntry(void* self)
{
    IPChangeDetector::BlockDriverSignals();
    static_cast<CIpConfig*>(self)->WatchAddressChanges();
    return nullptr;
}

void CIpConfig::WatchAddressChanges()
{
    if (s_hooks.watchdogRegister)
        s_hooks.watchdogRegister(kWatchdogTaskBit);
    std::string address;
    {
        MutexLocker lock(m_recordLock);
        address = FieldText(m_record.eth0Ip);
    }
    // The detector gets the same condition and mutex this thread waits on, with the recorded
    // address as its starting point.
    std::unique_ptr<IPChangeDetector> detector(
        new IPChangeDetector(m_condition, m_mutex, address, BoardNetInterface("eth0")));
    detector->Start();

    // The mutex is held except while waiting, so neither a change nor the
    // stop request can be signalled while nobody waits.
    m_mutex->Lock();
    while (m_stopRequest.load() == 0) {
        int rc = m_condition->TimedWait(*m_mutex, kWatchTimeoutMs);
        if (m_stopRequest.load() != 0)
            break;
        // Released for the work below, which may query the interface and write the flash, so a
        // signalling thread is not held up meanwhile.
        m_mutex->Unlock();
        // Zero means the condition was signalled. A timeout skips the refresh but still reports
        // alive and tries a held-back write, so a longer kWatchTimeoutMs also delays these.
        if (rc == 0) {
            RefreshFromInterface();
            if (s_hooks.refreshHostLinkAddresses)
                s_hooks.refreshHostLinkAddresses();
        }
        if (s_hooks.watchdogAlive)
            s_hooks.watchdogAlive(kWatchdogTaskBit);
        WriteHeldBackRecord();
        m_mutex->Lock();
    }
    m_mutex->Unlock();
    detector.reset();
    if (s_hooks.watchdogUnregister)
        s_hooks.watchdogUnregister(kWatchdogTaskBit);
    // Comes last, because StopWatcher waits for this 0 before it joins the thread.
    m_watcherRunning = 0;
}

void CIpConfig::WriteHeldBackRecord()
{
    if (!m_flashBehind.load() || (s_hooks.flashWritesAllowed && !s_hooks.flashWritesAllowed()))
        return;
    ZR5_LOG(3, "the IP configuration that was held back is written now\n");
    // No old record is passed, so the write is not skipped as unchanged.
    WriteFlash(nullptr);
}

uint32_t CIpConfig::ResetEthernet(int adapter)
{
    if (adapter != 1 && adapter != 2)
        return kBadAdapter;
    uint8_t which = static_cast<uint8_t>(adapter);
    // The request takes the adapter number as one byte. On failure the system error is returned,
    // or kBadAdapter if none is set, so a failure does not look like the 0 of success.
    if (!KernelIoControl(OALIoCtlHalEthReset, &which, sizeof(which), nullptr, 0))
        return GetLastError() != 0 ? GetLastError() : kBadAdapter;
    return 0;
}
