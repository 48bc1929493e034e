// A bounded ring of 26-byte event records in files on the RAM disk, so that
// the host events survive a restart of the program:
//   <base>.dat  record slot i at byte 26 * i, no header;
//   <base>.pro  the 24-byte properties record (where the ring starts and ends);
//   <base>.old  the oldest records kept when the ring first filled, and the
//               overflow record behind them.
// An append costs one write: the record together with an end mark (26 bytes
// of 0xFF, which no record can be) in the free slot behind it (two writes,
// mark first, where the two slots meet at a page boundary or the mark goes
// to slot 0). The
// properties record is saved by a worker thread some time later, and at
// once by every removal, every change of state and every append that fills
// the last free slot. So the end mark stands at the saved write position or
// behind the records appended since, and a ring opened after its program
// was killed takes up those records from the saved write position to the
// end mark, or up to the slot an append cut short at a page boundary left
// half written (a kill inside the write): a stop at any moment loses no
// record whose append has completed and brings back none that was removed. Rings whose files hold no end mark
// there (closed in order, or written by a program that saved the properties
// with every append) are taken as their properties say. The worker also
// marks the ring changed for the NAND copy and sets up vanished files again.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "core/CEventProperties.h"
#include "core/EventRecord.h"
#include "platform/AnsiString.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CRamDiskBuffer {
public:
    // Results of Append.
    enum {
        kAppendStored = 0,
        kAppendWarningPassed = 1,
        kAppendWarningState = 2,
        kAppendOverwriteEntered = 3,
        kAppendOverwriting = 4,
        kAppendOverflowFailed = 5,
        kAppendNotOpen = 6,
        kAppendFileError = 7,
    };
    // Results of Read.
    enum {
        kReadOk = 0,
        kReadNoRecord = 1,
        kReadBadCheck = 2,
        kReadFileError = 3,
        kReadNotOpen = 4,
        kReadNoBuffer = 5,
    };
    // Status of the last open.
    enum {
        kStatusBadParameters = 1,
        kStatusWorkerFailed = 4,
        kStatusUnexpected = 5,
        kStatusNoDirectory = 6,
        kStatusNewRing = 7,
        kStatusNoPropertiesFile = 8,
        kStatusLoaded = 9,
        kStatusRebuilt = 10,
        kStatusNoDataWriter = 12,
        kStatusNoDataReader = 13,
        kStatusFileError = 14,
        kStatusInvalid = 16,
        kStatusOpened = 17,
    };

    static constexpr uint32_t kDefaultPeriodMs = 500;

    // directory is a board path; baseName "" means "RamDiskBuffer". The worker
    // wakes every periodMs; tests give a long period and call WorkerTimeout.
    CRamDiskBuffer(uint32_t capacity, uint32_t warningPercent, uint32_t keptAtOverflow,
                   const AnsiString& directory, const AnsiString& baseName = AnsiString(),
                   uint32_t periodMs = kDefaultPeriodMs);
    virtual ~CRamDiskBuffer();
    CRamDiskBuffer(const CRamDiskBuffer&) = delete;
    CRamDiskBuffer& operator=(const CRamDiskBuffer&) = delete;

    bool IsOpen();
    uint32_t DamagedAtOpen() const { return m_damagedAtOpen; }
    uint32_t GetStatus() const { return m_status; }
    uint32_t GetCount();

    // Seals the record (bytes 22 to 25, also in the caller's copy) and stores it.
    int Append(EventRecord& record);
    // The record at index (0 = oldest); see the kRead results.
    int Read(EventRecord* record, uint32_t index);
    // Drops the n oldest records; false (nothing done) when n is above the count.
    bool RemoveRead(uint32_t n);
    // Drops every record.
    void Clear();
    void SetOffline(bool offline);

    // The ring lock, for a copy of the ring files (recursive). The
    // properties file is brought up to date first, so the copy is whole.
    void Lock();
    void Unlock() { m_ringLock.Unlock(); }

    // Closes the ring without writing the properties and deletes every entry
    // of its directory. The worker keeps running with nothing to do.
    void Wipe();
    // Stops the worker, writes the properties and closes the files.
    void Close();

    // Set when the worker saved the properties or the ring began to
    // overwrite; the NAND copy reads and clears it.
    bool TakeChangedSinceCopy() { return m_changedSinceCopy.exchange(false); }
    bool IsChangedSinceCopy() const { return m_changedSinceCopy.load(); }

    // One time-out of the worker: sets up a vanished data or properties
    // file again, counts the save countdown down and saves when it is due.
    // The worker thread calls it every period.
    void WorkerTimeout();

    CEventProperties GetProperties();
    const std::string& DataPath() const { return m_dataPath; }
    const std::string& PropertiesPath() const { return m_propertiesPath; }
    const std::string& OverflowPath() const { return m_overflowPath; }
    const std::string& DirectoryPath() const { return m_directoryPath; }

    // Deletes every entry of a folder (and everything below it) without
    // following links; the folder itself stays. True when all went.
    static bool DeleteDirectoryEntries(const std::string& path);
    // Why a ring with these parameters cannot start from the files in the
    // folder (a full path, base name "RamDiskBuffer"): "" when its properties
    // are whole (or one damaged byte can be repaired), its positions are
    // ones a ring can reach and its files hold every record they count.
    static std::string RingFilesDamage(const std::string& folder, uint32_t capacity, uint32_t kept);

private:
    // File helpers over plain descriptors.
    static int OpenFile(const std::string& path, int flags);
    static void CloseFile(int& fd);
    static int ReadAt(int fd, uint64_t offset, void* buffer, size_t length);   // 1 whole, 0 short, -1 error
    static bool WriteAt(int fd, uint64_t offset, const void* buffer, size_t length);
    // The bytes written from the start of the buffer before an error.
    static size_t WriteSome(int fd, uint64_t offset, const void* buffer, size_t length);
    static bool PathExists(const std::string& path);
    static bool IsUnlinked(int fd);
    static bool FileSize(int fd, uint64_t& size);
    static bool MakeDirectories(const std::string& path);

    bool OpenRingFiles();
    bool OpenDataFiles();
    bool CheckStoredRecords();
    bool PropertiesAreConsistent(const CEventProperties& p) const
    {
        return PropertiesAreConsistent(p, m_capacity, m_kept);
    }
    static bool PropertiesAreConsistent(const CEventProperties& p, uint32_t capacity, uint32_t kept);
    // A properties record whose checksum is wrong after one damaged byte:
    // true when exactly one repair of one byte gives a consistent ring.
    static bool RepairProperties(EventPropertiesRecord& record, uint32_t capacity, uint32_t kept);
    // Moves the ring files of a damaged ring into <directory>.damaged/.
    void KeepDamagedFiles();
    // A record that was never written whole or that fails its check.
    static bool IsDamagedRecord(const EventRecord& record);
    // The slot behind the newest record.
    static bool IsEndMark(const EventRecord& slot);
    static void MakeEndMark(EventRecord& slot);
    // Records appended after the properties p were saved: those from the
    // saved write position up to an end mark in the free slots; 0 when
    // there is no end mark (or when a slot on the way is not a whole record).
    // A slot stops that search too when it is what an append cut short at a
    // page boundary leaves: then the records before it are taken up. have is
    // the bytes of the slot the file holds (it may end inside the slot).
    uint32_t LaterRecords(int fd, const CEventProperties& p) const;
    static bool IsCutShortAppend(const EventRecord& slot, uint64_t offset, size_t have);
    // Writes the end mark at the write position of p when the data file has
    // a free slot and the mark is not known to be there.
    bool MarkEnd(const CEventProperties& p);
    void CloseRingFiles(bool writeProperties);
    bool CreatePropertiesFile(const CEventProperties& p);
    // Writes the properties record in place; a vanished file is made again
    // when looked for (the worker looks at every time-out). The end mark is
    // written at the write position when it is not there: before the
    // properties, or after them when the slot held the oldest record of a
    // full ring, or not at all when the caller writes a record there next.
    enum EndMark { kMarkEndFirst, kMarkEndAfter, kSlotAboutToBeWritten };
    bool WriteProperties(CEventProperties& p, bool lookForVanished = true, EndMark end = kMarkEndFirst);
    // A data file deleted under the ring: a new empty ring.
    bool EnsureDataFiles();
    bool EnterOverwrite(CEventProperties& next);
    void DropOverflowFile();
    void ResetLocked();
    void DropAllRecordsLocked();

    uint32_t Advance(uint32_t position, uint64_t n) const;
    uint32_t OverflowUnread(const CEventProperties& p) const;
    uint32_t DataCount(const CEventProperties& p) const;

    int AppendLocked(EventRecord& record, bool& signal);
    bool NoteChange();
    void ReloadCountdown();
    uint32_t ChangeLimit() const;
    void SaveLocked();

    bool StartWorker();
    void StopWorker();
    void SignalWorker();
    static void* WorkerEntry(void* self);
    void WorkerMain();

    std::atomic<bool> m_changedSinceCopy{false};
    PThreadMutex m_ringLock{true};
    bool m_open = false;
    uint32_t m_capacity;
    bool m_offline = false;
    uint32_t m_warningPercent;
    uint32_t m_kept;
    std::string m_directory;
    std::string m_baseName;
    std::string m_directoryPath;
    std::string m_propertiesPath;
    std::string m_dataPath;
    std::string m_overflowPath;
    int64_t m_snapshot = -1;
    uint32_t m_overwritten = 0;
    int m_overflowFd = -1;
    int m_dataReadFd = -1;
    int m_dataWriteFd = -1;
    int m_propertiesFd = -1;
    std::shared_ptr<CEventProperties> m_properties;

    std::atomic<bool> m_stopRequest{false};
    std::atomic<bool> m_workerRunning{false};
    PThreadCondition m_condition;
    PThreadMutex m_waitLock;
    pthread_t m_thread{};
    bool m_threadStarted = false;

    uint32_t m_periodMs;
    uint32_t m_reloadNormal = 20;
    uint32_t m_limitNormal = 100;
    uint32_t m_reloadOffline = 10;
    uint32_t m_limitOffline = 15;
    int32_t m_countdown = 0;
    uint32_t m_changes = 0;
    uint32_t m_countAtLastSave = 0;
    bool m_timingOffline = false;
    bool m_dirty = false;
    // The slot at the write position holds the end mark.
    bool m_endAtWrite = false;
    // Records were appended since the properties file was last written.
    bool m_propertiesBehind = false;

    uint32_t m_status = 0;
    // Records found damaged when the ring was opened (skipped when read).
    uint32_t m_damagedAtOpen = 0;
};
