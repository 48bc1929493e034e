// Keeps a copy of the RAM disk's lasting files on the NAND disk and brings it
// back into the RAM disk when the controller starts.
//
//   /RamDisk/<slot file>           <-> /NandDisk/RamDisk/<slot file>
//   /RamDisk/<extra file>          <-> /NandDisk/RamDisk/<extra file>
//   /RamDisk/EventBuffer/RamDiskBuffer.dat/.pro/.old
//                                  <-> /NandDisk/RamDisk/EventBuffer/...
//   /RamDisk/cloud/*               <-> /NandDisk/cloud/*
//
// The constructor restores the copy; a thread of its own (one-second period,
// nothing written before its 30th time-out) then copies changed component
// files, the queued extra file, the cloud folder and, while the host link is
// lost on battery, the event ring. Every NAND copy is written beside its
// target and renamed over it, and is followed by a file-system sync.
//
// What the backup needs from the rest of the program comes in through Hooks;
// an unset hook means "not there". The hooks run on the backup thread too and
// must not take the component lock.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "platform/AnsiString.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CRamDiskBuffer;

class CRamdiskBackup {
public:
    static const unsigned kSlotCount = 36;
    static const uint32_t kWatchdogTask = 64;
    static const uint32_t kWarmUpTimeouts = 30;
    static const uint8_t kEventRingPeriod = 30;
    static const unsigned kCompareSize = 1024;
    static const unsigned kDiskWaitAttempts = 500;
    static const unsigned kDiskWaitMs = 10;
    static const uint8_t kModuleClassCount = 11;
    static const uint32_t kTypeCardSyncs = 22;
    static const uint32_t kTypeModuleFirmware = 28;
    // Size bounds of the files the RAM disk keeps: the card database holds
    // at most kMaxCards cards; images, module firmware and libraries are
    // bounded by what the board can take.
    static const uint32_t kMaxCards = 100000;
    static const uint64_t kMaxImageFileSize = 64ull << 20;
    static const uint64_t kMaxModuleFirmwareSize = 4ull << 20;
    static const uint64_t kMaxLibrarySize = 16ull << 20;
    static const uint64_t kMaxDefinitionFileSize = 1ull << 20;

    struct Hooks {
        // The registry value JumperJP2 reads 0 (no restore; the NAND copy is
        // wiped). Unset: JumpersMatch(32) or JumpersMatch(48).
        std::function<bool()> nandCopyDisabled;
        // The controller's status word (bit 15 host link lost, bits 29-31
        // battery state). Unset: 0.
        std::function<uint64_t()> controllerStatus;
        // The ring of the controller's event buffer; null when there is none.
        std::function<CRamDiskBuffer*()> eventRing;
        // The power monitor exists; the thread waits for it. Unset: at once.
        std::function<bool()> powerMonitorReady;
        // The watchdog task 64; each unset when there is no watchdog.
        std::function<void(uint32_t task)> watchdogRegister;
        std::function<void(uint32_t task)> watchdogAlive;
        std::function<void(uint32_t task)> watchdogUnregister;
        // The file name stems (no ".MFW") of the firmware images of a module
        // class, image index 0 first. Unset: no module poller.
        std::function<std::vector<AnsiString>(uint8_t moduleClass)> moduleFirmwareNames;
        // The pause between disk probes and power-monitor probes. Unset: Sleep.
        std::function<void(unsigned ms)> sleep;
    };

    // Result of one copy to NAND.
    enum CopyResult { kCopyDone = 0, kCopyNotNeeded = 1, kCopyPaused = 2, kCopyFailed = 3 };

    CRamdiskBackup();
    explicit CRamdiskBackup(const Hooks& hooks);
    // Stops the thread; a usable object then makes the final pass (card
    // syncs included) and copies the event ring whatever the link state.
    virtual ~CRamdiskBackup();
    CRamdiskBackup(const CRamdiskBackup&) = delete;
    CRamdiskBackup& operator=(const CRamdiskBackup&) = delete;

    // False when the disks did not appear, a NAND folder could not be made,
    // a restore walk failed or the thread did not start: delete the object.
    bool IsUsable() const { return m_usable.load() != 0; }

    // Any thread. type 0-35 (others are refused); the argument is the module
    // class for type 28.
    void MarkComponentChanged(uint32_t type, uint8_t argument);
    // Any thread. A plain file name in /RamDisk/ (no '/', '\' or ".."); a
    // second name before the next pass is ignored. False when refused or ignored.
    bool QueueExtraFile(const AnsiString& name);
    // Power-down warning: copies /RamDisk/CardSyncs.DAT when type 22 is
    // requested, also while paused, without a sync. False when that copy failed.
    bool SaveCardSyncs();
    void Pause() { m_paused = 1; }
    void Resume() { m_paused = 0; }
    uint8_t IsPaused() const { return m_paused.load(); }
    // Empties /NandDisk/RamDisk/, /NandDisk/HTML/Data/ and /NandDisk/HTML/Users/
    // (the folders stay). Paused: true, nothing removed. keepEvents spares the
    // copy of the event ring and the files kept after damage.
    bool WipeNandCopy(bool keepEvents = false);
    // Unless paused: removes the NAND copies of the event ring files.
    void DeleteEventBufferBackup();
    // Removes the NAND copies of Application.LZM and Image.LZM. Paused: false.
    bool DeleteFirmwareBackups();
    // A module firmware image (a plain name ending in ".MFW") is gone from the
    // RAM disk: its NAND copy is removed where it exists. Paused: false,
    // nothing removed (the log says that the copy stays). False also for a
    // refused name or a failed removal.
    bool DeleteModuleFirmwareCopy(const std::string& name);
    // Copies /NandDisk/cloud/ into /RamDisk/cloud/ (changed entries only).
    void RestoreCloudFolder();
    // Asks the board for a cold reboot: 0 on success, else the error number.
    static uint32_t ColdReboot();

    // The slot file name of a component type ("" for 28 and unknown types).
    static std::string SlotFileName(uint32_t type);
    // The largest file a RAM-disk file of that name can be.
    static uint64_t MaxFileSize(const std::string& name);
    // Why the stored file (a board path in /RamDisk/ or its NAND copy) cannot
    // be loaded: "" when it can, "missing" when it is not there. Definition
    // files are tested as their owners read them (checksum, or the index
    // form of the card synchronisation file); every file against its size.
    static std::string FileDamage(const std::string& boardPath);
    // Renames a damaged file to its name + ".damaged" in the same folder, so
    // that it can be looked at; the board path of the kept file, "" when the
    // rename failed.
    static std::string KeepDamagedFile(const std::string& boardPath);
    static bool IsKeptDamagedName(const std::string& name);
    // A name the atomic writers use for their temporary files.
    static bool IsTemporaryName(const std::string& name);

    // Diagnostics and tests: one-second waits begun by the thread.
    uint32_t WaitCount() const { return m_waits.load(); }
    bool IsWarmedUp() const { return m_warmUp.load() >= kWarmUpTimeouts; }
    bool IsThreadRunning() const { return m_threadRunning.load() != 0; }

private:
    void ClearState();
    bool WaitForDisks();
    bool RestoreRamDisk();
    // One file of the NAND copy: restored when the RAM disk lacks it or holds
    // it damaged; a RAM-disk file that survived a restart of the program is
    // newer than its copy and stays (and is copied to NAND again).
    void RestoreFile(const std::string& name);
    void RestoreEventRing();
    // Copies the first length bytes of a file (atomically replaced).
    static bool CopyPrefix(const std::string& fromBoard, const std::string& toBoard, uint64_t length);
    static bool CreateFolder(const std::string& boardPath);
    bool FilesDiffer(const std::string& a, const std::string& b);
    CopyResult CopyIfChanged(const std::string& fromBoard, const std::string& toBoard);
    bool CopyFolder(const std::string& fromBoard, const std::string& toBoard);
    void BackupChangedComponents(bool final);
    void CopyExtraFile();
    void BackupCloudFolder();
    void CopyEventBuffer(bool force);
    bool NandCopyDisabled();
    // Copies one file; a failure is logged once until that target copies again.
    bool CopyOne(const std::string& fromBoard, const std::string& toBoard, bool syncAfter);
    bool WaitOneSecond();
    void Sleep(unsigned ms);
    static void* ThreadEntry(void* self);
    void BackupThread();

    std::atomic<uint8_t> m_usable{0};
    std::atomic<uint8_t> m_changed[kSlotCount];
    std::atomic<uint8_t> m_argument[kSlotCount];
    std::atomic<uint8_t> m_passRequested{0};
    std::atomic<uint8_t> m_paused{0};
    uint8_t m_compareA[kCompareSize];
    uint8_t m_compareB[kCompareSize];
    uint8_t m_ringCountdown = 0;
    std::atomic<uint32_t> m_warmUp{0};
    std::atomic<uint8_t> m_extraRequested{0};
    AnsiString m_extraName;
    std::atomic<uint8_t> m_stopRequest{0};
    std::atomic<uint8_t> m_threadRunning{0};
    PThreadCondition m_condition;
    // The thread holds it for its loop except while waiting; the file work
    // of other threads (wipe, deletions, cloud restore) takes it too.
    PThreadMutex m_mutex;
    pthread_t m_thread{};
    bool m_threadStarted = false;

    Hooks m_hooks;
    // Guards the extra file name and the failing targets.
    PThreadMutex m_nameLock;
    std::atomic<uint32_t> m_waits{0};
    // A ring copy that failed or was paused is owed until one succeeds.
    bool m_ringCopyOwed = false;
    std::set<std::string> m_failingTargets;
};
