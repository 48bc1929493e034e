// The controller's single owner of the IP configuration record: loads it
// from the flash IP sector (converting an older layout, or taking factory
// values), hands out copies, writes changes back, stops the web or SSH
// server when the link mode or the board data ask for it, announces the
// host name on the local network and runs a watcher thread that refreshes
// the live address fields whenever the Ethernet address changes.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "core/VarlixSystem.h"
#include "platform/AnsiString.h"
#include "platform/BoardData.h"
#include "platform/BoardFlash.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"
#include "platform/ServiceControl.h"

// What the IP configuration reaches in other components. Set once by the
// program before the first CIpConfig is made; an unset hook takes the
// fallback named with it.
struct IpConfigHooks {
    // The board data block (1024 bytes) or null when it is missing.
    // Unset: the flash copy when its id and checksum are right.
    std::function<const uint8_t*()> boardData;
    // The jumper byte of the I/O control module object, or -1 when there is
    // no module object. Unset or -1: the module's driver is asked.
    std::function<int()> moduleJumpers;
    // True when the RAM-disk backup exists and is not paused (power
    // failing). Unset: writes are allowed.
    std::function<bool()> flashWritesAllowed;
    // The IP host link re-reads its local addresses (when it exists).
    std::function<void()> refreshHostLinkAddresses;
    // Watchdog task registration of the watcher thread (task bit 2).
    std::function<void(uint32_t taskBit)> watchdogRegister;
    std::function<void(uint32_t taskBit)> watchdogAlive;
    std::function<void(uint32_t taskBit)> watchdogUnregister;
    // The controller definition's host-link mode. Unset: read from the
    // controller object when it exists. A unit-test seam, not an upward
    // service (the program leaves it unset).
    std::function<uint8_t()> definitionLinkMode;
};

class CIpConfig {
public:
    // Kinds of GetNetworkParameter.
    enum { kAddress = 0, kNetmask = 1, kGateway = 2, kDnsServer = 3, kDhcp = 4 };
    static constexpr uint32_t kWatchdogTaskBit = 2;
    // ResetEthernet of an adapter other than 1 or 2.
    static constexpr uint32_t kBadAdapter = 32767;
    // LastWriteError when the write was held back (lock jumper or backup paused).
    static constexpr uint32_t kWriteHeldBack = 0xFFFFFFFFu;

    static IpConfigHooks s_hooks;

    explicit CIpConfig(std::shared_ptr<ServiceControl> services);
    ~CIpConfig();
    CIpConfig(const CIpConfig&) = delete;
    CIpConfig& operator=(const CIpConfig&) = delete;

    bool IsUsable() const { return m_usable != 0; }
    uint8_t GetLinkMode() const;
    uint8_t IsConfigured() const;
    uint8_t GetFeatureLevel() const;
    // A copy of the record (kVarlixSize bytes).
    void GetIpBlock(void* out) const;
    // Replaces the record and writes it; the result is the network-change flag.
    bool SetIpBlock(const void* block);
    // Replaces the cloud block (182 bytes, offsets 1000 to 1181) and writes.
    bool SetCloudBlock(const void* block);
    // In link mode 0: takes the controller definition's host-link mode,
    // marks the record configured and writes it.
    void InitLinkMode();
    // Writes the record to the IP sector; the result tells whether the
    // network settings changed against old (false without old).
    bool WriteFlash(const _VarlixSystem* old);
    // Outcome of the last WriteFlash: 0 written or unchanged, the flash
    // error, or kWriteHeldBack.
    uint32_t LastWriteError() const { return m_lastWriteError.load(); }
    // A write was refused by the IP lock jumper and is still owed.
    bool IsNetworkChangePending() const { return m_pending.load() != 0; }
    // The flash held a valid record when the object was made.
    bool WasFlashRecordValid() const { return m_flashValid != 0; }

    bool LoadFromFlash();
    void LoadDefaults();
    bool IsFlashRecordValid();

    // A setting of a board interface (see BoardNetInterface) from the kernel.
    static void GetNetworkParameter(const std::string& interfaceName, AnsiString& out, int kind);
    // That text as an IPv4 address in network byte order.
    static uint32_t GetNetworkAddress(const std::string& interfaceName, int kind);
    // Copies eth0's live address and netmask, and with DHCP its gateway and
    // name server, into the record.
    void RefreshFromInterface();

    // "AA-BB-CC-DD-EE-FF" into out (at least 18 bytes).
    static void FormatMacAddress(const uint8_t* mac, char* out);
    // The digits of the n-th field (1-based) of a dotted address, or "0".
    // Reads at most 16 characters.
    static void GetIpAddressField(AnsiString& out, const char* dotted, int n);
    // Empties a text that is no dotted address (first 16 characters digits
    // and dots, exactly three dots); "0.0.0.0" and "255.255.255.255" only
    // with clearSpecial. Reads and writes at most 16 bytes.
    static void ValidateIpValue(char* text, bool clearSpecial);

    // The lock jumper (bits 4 and 5 of the module's jumper byte) is set.
    bool IsIpSettingsLocked();
    bool stopService(const std::string& name);
    bool StopWebServer();
    bool StopSshServer();
    // Starts the zeroconf daemon and announces "ZR-XX-YY-ZZ".
    void StartZeroconf();
    // The announced host name.
    std::string ZeroconfHostName();

    // The watcher wakes every 10 s and on each signal: it refreshes the live
    // addresses after a change and writes a record that a write held back
    // (power failing) or that failed, once writes are allowed again.
    bool StartWatcher();
    void StopWatcher();
    void SignalWatcher();
    // The record in memory holds what the flash does not (a held-back or
    // failed write).
    bool IsFlashBehind() const { return m_flashBehind.load(); }
    bool IsWatcherRunning() const { return m_watcherRunning.load() != 0; }

    static uint32_t ResetEthernet(int adapter);

private:
    static void* WatcherEntry(void* self);
    void WatchAddressChanges();
    bool ReadBoardData(PCB_DATA& out) const;
    bool NetworkSettingsChanged(const _VarlixSystem& old, const _VarlixSystem& record) const;
    bool ReadSector(uint8_t* sector);
    void WriteHeldBackRecord();

    uint8_t m_usable;
    std::unique_ptr<CBoardFlash> m_flash;
    uint8_t m_flashValid;
    _VarlixSystem m_record;
    std::atomic<uint8_t> m_pending{0};
    std::atomic<uint8_t> m_stopRequest{0};
    std::atomic<uint8_t> m_watcherRunning{0};
    pthread_t m_watcher;
    bool m_watcherStarted;
    std::shared_ptr<PThreadCondition> m_condition;
    std::shared_ptr<PThreadMutex> m_mutex;
    std::shared_ptr<ServiceControl> m_services;

    // Guards the record between the controller, link, web and watcher threads.
    mutable PThreadMutex m_recordLock{true};
    std::atomic<uint32_t> m_lastWriteError{0};
    // The record in memory holds what a held-back or failed write did not store.
    std::atomic<bool> m_flashBehind{false};
    PThreadMutex m_writeLock{true};
};
