/*
 * Stamps events with the local time and the fail-soft flag, appends them to a ring on the RAM disk
 * and hands them back in order through one cursor. The cursor is the number of stored records
 * already passed by the reader, counted from the oldest. Acknowledging removes that many and
 * returns the cursor to 0; rewinding resets it without removing, so the same records are read
 * again. The read calls share m_readLock, which AddEvent does not take.
 */
#include "core/CEventBuffer.h"

#include <cstring>
#include "core/CController.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

namespace {

const uint64_t kStatusOverflow = 1ull << 0;
const uint64_t kStatusWarning = 1ull << 1;
const uint64_t kStatusFailSoft = 1ull << 15;
const uint32_t kControllerEventOverflow = 8;

std::function<void()>& DeleteBackupHook()
{
    static std::function<void()> hook;
    return hook;
}

uint8_t FailSoftFlag()
{
    return (g_Controller != nullptr && (g_Controller->GetStatus() & kStatusFailSoft) != 0) ? 1 : 0;
}

}  // namespace

void CEventBuffer::SetDeleteBackupHook(std::function<void()> hook)
{
    DeleteBackupHook() = std::move(hook);
}

CEventBuffer::CEventBuffer(const AnsiString& directory) : m_directory(directory)
{
    // After a failed open the object stays alive but disabled: AddEvent and ReadNextEvent then
    // return false.
    m_enabled = Open();
}

CEventBuffer::~CEventBuffer()
{
    Close();
}

bool CEventBuffer::Open()
{
    m_ring.reset(new CRamDiskBuffer(kCapacity, kWarningPercent, kKeptAtOverflow, m_directory, "RamDiskBuffer"));
    if (!m_ring->IsOpen()) {
        ZR5_LOG(3, "event buffer in %s cannot be opened (status %u)\n", m_directory.c_str(), m_ring->GetStatus());
        Close();
        return false;
    }
    return true;
}

void CEventBuffer::Close()
{
    m_enabled = false;
    m_ring.reset();
}

void CEventBuffer::StampEventTime(EventRecord& record)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    StampEventRecord(record, now);
}

bool CEventBuffer::AddEvent(EventRecord& record)
{
    if (!m_enabled || !m_ring) {
        ZR5_LOG(3, "event buffer not open: event code %u not stored\n", record.code);
        return false;
    }
    // Time and flag go in before Append, so that they are part of the record that is stored.
    StampEventTime(record);
    record.offline = FailSoftFlag();
    int result = m_ring->Append(record);
    if (result == CRamDiskBuffer::kAppendWarningPassed && g_Controller != nullptr) {
        g_Controller->SetStatusBits(kStatusWarning, true);
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kStatusWarning, nullptr);
    }
    // Results from kAppendOverflowFailed upward count as not stored, so the numeric order of the
    // ring's result codes matters here.
    if (result >= CRamDiskBuffer::kAppendOverflowFailed) {
        ZR5_LOG(3, "event buffer: event code %u not stored (result %d)\n", record.code, result);
        return false;
    }
    return true;
}

bool CEventBuffer::ReadNextEvent(EventRecord& record)
{
    if (!m_enabled || !m_ring)
        return false;
    MutexLocker lock(m_readLock);
    // A damaged record is skipped: the reader gets the next good one, and
    // the good records around it are all sent. The skipped ones leave the
    // ring with the acknowledgement of the records read around them.
    for (;;) {
        int result = m_ring->Read(&record, m_cursor);
        switch (result) {
        case CRamDiskBuffer::kReadOk:
            m_cursor += 1;
            return true;
        case CRamDiskBuffer::kReadNoRecord:
            if (m_retryCount > 0)
                ZR5_LOG(3, "event buffer: %u damaged records skipped\n", m_retryCount);
            m_retryCount = 0;
            return false;
        case CRamDiskBuffer::kReadBadCheck:
            // With a damaged record between two good ones, the second call steps from 1 to 2,
            // reads there and ends at 3, so an acknowledgement removes all three.
            m_cursor += 1;
            m_retryCount += 1;
            continue;
        default:
            return false;
        }
    }
}

void CEventBuffer::UnreadEvent()
{
    MutexLocker lock(m_readLock);
    // After a successful read the cursor stands one past that record, so one step back returns it
    // again. At 0 there is nothing to step back to, and the unsigned cursor must not wrap.
    if (m_cursor > 0)
        m_cursor -= 1;
}

void CEventBuffer::RewindRead()
{
    MutexLocker lock(m_readLock);
    m_cursor = 0;
}

bool CEventBuffer::AcknowledgeRead()
{
    if (!m_ring)
        return false;
    MutexLocker lock(m_readLock);
    m_ring->RemoveRead(m_cursor);
    m_cursor = 0;
    return true;
}

bool CEventBuffer::RemoveRead(uint32_t n)
{
    if (!m_ring)
        return false;
    MutexLocker lock(m_readLock);
    // More than has been read cannot be removed. With the cursor at 5 and n = 3, the three oldest
    // records go and the cursor becomes 2.
    if (m_cursor < n)
        return false;
    if (!m_ring->RemoveRead(n))
        return false;
    m_cursor -= n;
    return true;
}

bool CEventBuffer::HasUnsentEvents()
{
    if (!m_ring)
        return false;
    MutexLocker lock(m_readLock);
    // Damaged records count too, so true does not promise that ReadNextEvent finds a good one.
    return m_cursor < m_ring->GetCount();
}

uint32_t CEventBuffer::GetEventCount()
{
    return m_ring ? m_ring->GetCount() : 0;
}

uint32_t CEventBuffer::GetReadCursor()
{
    MutexLocker lock(m_readLock);
    return m_cursor;
}

bool CEventBuffer::IsNewTimeStamp(const EventRecord& record)
{
    MutexLocker lock(m_readLock);
    // Only the first seven bytes of the record decide. A new stamp is remembered, so asking twice
    // about the same record gives true, then false.
    if (memcmp(&record, m_lastStamp, 7) == 0)
        return false;
    memcpy(m_lastStamp, &record, 8);
    return true;
}

void CEventBuffer::ReadThrough()
{
    EventRecord record;
    while (ReadNextEvent(record)) {
    }
    RewindRead();
}

void CEventBuffer::Clear()
{
    if (!m_ring)
        return;
    MutexLocker lock(m_readLock);
    m_ring->Clear();
    m_cursor = 0;
}

void CEventBuffer::SetOffline(bool offline)
{
    if (m_ring)
        m_ring->SetOffline(offline);
}

uint32_t CEventBuffer::GetStatus()
{
    return m_ring ? m_ring->GetStatus() : kStatusNoRing;
}

bool CEventBuffer::HasFault()
{
    uint32_t status = GetStatus();
    // A ring status not listed here is reported as a fault, so a new good status has to be added.
    return !(status == CRamDiskBuffer::kStatusNewRing || status == CRamDiskBuffer::kStatusLoaded ||
             status == CRamDiskBuffer::kStatusOpened);
}

void CEventBuffer::Wipe()
{
    if (m_ring) {
        m_ring->Wipe();
    } else {
        // Without a ring the directory is emptied directly, so wiping also works after a failed
        // open.
        std::string dir = BoardPath(m_directory.std_str());
        if (!CRamDiskBuffer::DeleteDirectoryEntries(dir))
            ZR5_LOG(3, "event buffer: %s could not be emptied\n", dir.c_str());
    }
    {
        MutexLocker lock(m_readLock);
        m_cursor = 0;
    }
    if (DeleteBackupHook())
        DeleteBackupHook()();
}

void CEventBuffer::MakeOverflowRecord(EventRecord& record)
{
    if (g_Controller != nullptr)
        g_Controller->SetStatusBits(kStatusOverflow, false);
    // The record is only filled in, not appended, so the steps AddEvent would do for time and flag
    // are repeated below.
    memset(&record, 0, sizeof(record));
    record.code = 2;
    WriteLe32(&record.data[4], kControllerEventOverflow);
    StampEventTime(record);
    record.offline = FailSoftFlag();
}
