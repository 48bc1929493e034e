// The one place that holds the records the host has still to take. Any
// thread appends; the host links read in order through one cursor and drop
// what the host has acknowledged, or read it again when it has not.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include "core/CRamDiskBuffer.h"
#include "core/EventRecord.h"
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

class CEventBuffer {
public:
    static constexpr uint32_t kCapacity = 60000;
    static constexpr uint32_t kWarningPercent = 70;
    static constexpr uint32_t kKeptAtOverflow = 50;
    // Bad records read before the end of the stored records that ask for a
    // hard reset.
    // Status of GetStatus when there is no ring.
    static constexpr uint32_t kStatusNoRing = 15;

    // directory is a board path, normally "/RamDisk/EventBuffer/".
    explicit CEventBuffer(const AnsiString& directory);
    virtual ~CEventBuffer();
    CEventBuffer(const CEventBuffer&) = delete;
    CEventBuffer& operator=(const CEventBuffer&) = delete;

    bool Open();
    void Close();
    bool IsEnabled() const { return m_enabled.load(); }

    // Any thread. Stamps the record, sets its offline flag from the fail-soft
    // bit and stores it; bytes 22 to 25 of the caller's record then hold the
    // check. False when the record could not be stored (logged at level 3):
    // the caller must not count it as kept.
    bool AddEvent(EventRecord& record);
    static void StampEventTime(EventRecord& record);

    // Reading side, for the thread serving the active host link.
    bool ReadNextEvent(EventRecord& record);
    void UnreadEvent();
    void RewindRead();
    bool AcknowledgeRead();
    bool RemoveRead(uint32_t n);
    bool HasUnsentEvents();
    uint32_t GetEventCount();
    bool IsNewTimeStamp(const EventRecord& record);
    void ReadThrough();
    uint32_t GetReadCursor();

    void Clear();
    void SetOffline(bool offline);
    uint32_t GetStatus();
    bool HasFault();
    void Wipe();

    // The record written behind the kept records when the ring overflows.
    static void MakeOverflowRecord(EventRecord& record);

    // Set by the RAM-disk backup: deletes the NAND copies of the event store.
    static void SetDeleteBackupHook(std::function<void()> hook);

    CRamDiskBuffer* Ring() { return m_ring.get(); }

private:
    std::atomic<bool> m_enabled{false};
    uint32_t m_cursor = 0;
    uint8_t m_lastStamp[8] = {};
    uint32_t m_retryCount = 0;
    AnsiString m_directory;
    std::unique_ptr<CRamDiskBuffer> m_ring;
    // Guards the reading side (cursor, retry count, stamp) when several links
    // read; never held while taking anything but the ring lock.
    PThreadMutex m_readLock;
};
