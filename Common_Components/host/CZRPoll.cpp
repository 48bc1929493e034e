/*
 * Polls slave controllers over a serial bus and passes their answers to the IP link's host queue.
 * The serial thread alternates between a waiting host frame and a poll frame; SendOnBus sends it,
 * and Transact waits until the bus callback, a local answer or an IP slave has completed the
 * answer. AfterAnswer and AfterSilence then move the slave's entry state between online (1) and
 * lost (5), and that state picks the next poll. A tick thread supplies the byte timeout and the
 * seconds counters. m_answerMutex guards the answer, m_sessionLock the slave tables.
 */
#include "host/CZRPoll.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include "core/CController.h"
#include "core/ComponentFile.h"
#include "core/NetworkIdentityRecord.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "host/HostMessage.h"
#include "platform/BoardData.h"
#include "platform/BoardServices.h"
#include "platform/BoundedMemory.h"
#include "platform/CQueue.h"
#include "platform/CSerialPort.h"
#include "platform/CSerialPortThread.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"

namespace {
const uint8_t kQueryBaudRate = 6;
const uint8_t kQueryAssignAddress = 30;
const uint8_t kQueryIdentity = 40;
const uint8_t kQueryIdentityAccept = 41;
const uint8_t kQueryIdentityRefuse = 42;
const uint8_t kNullMaintenance = 31;
const uint8_t kIdentityExchangeForwarding = 3;
const uint8_t kMessageSlaveLost = 112;
const uint8_t kMessageSlaveBack = 113;
const uint8_t kFlagFailed = 1;
const uint8_t kFlagAnswered = 0xFF;
const unsigned kFailedRetrySeconds = 3;
const unsigned kIdentityAnswerMs = 250;
const unsigned kCodeFirmware = 59;
const unsigned kFirmwareTimeoutMs = 11000;
const unsigned kIpSlaveTimeoutMs = 1000;
const unsigned kStartWaits = 20;
const unsigned kStopWaitMs = 600;
const unsigned kAnnouncePauseMs = 2500;

CZRPoll* g_instance = nullptr;

// The length test comes first, so that both data bytes are known to be there before they are read.
bool IsAddressingQuery(const uint8_t* frame)
{
    return frame[1] >= 3 && frame[2] == HostMessage::kQuery && frame[3] >= 29 && frame[3] <= 31;
}

bool SmallType(uint8_t type)
{
    return type == 0 || type == 1 || type == 2 || type == 8;
}

uint32_t Now()
{
    return static_cast<uint32_t>(GetTickCount());
}

void BlockSignals()
{
    CSerialPortThread::BlockDriverSignals();
}
}  // namespace

CZRPoll* CZRPoll::Instance()
{
    return g_instance;
}

// Keeps a poller from being destroyed while a hook uses it: the hooks hold this lock for their
// whole call, and the destructor needs it before it does anything else.
PThreadMutex& CZRPoll::InstanceLock()
{
    static PThreadMutex lock(true);
    return lock;
}

// ---- life cycle ----

CZRPoll::CZRPoll(unsigned port, CCoreProtocol* protocol, CCorvaneIP* link, const ZRPollPorts& ports,
                 bool startTicks)
    : CCorvaneCommon(protocol, nullptr, kRoleOther),
      m_link(link),
      m_ports(ports),
      m_portNumber(port),
      m_boardSerial(link != nullptr ? link->BoardSerial() : 0),
      m_sessionLock(true),
      m_udpStarted(false),
      m_answerMutex(false),
      m_answerCounter(0),
      m_awaiting(false),
      m_partial(false),
      m_rxPosition(0),
      m_rxControl(0),
      m_secondCountdown(kTicksPerSecond),
      m_pollIndex(0),
      m_udpSocket(-1),
      m_tickThread(0),
      m_serialThread(0),
      m_udpSendThread(0),
      m_udpReceiveThread(0),
      m_tickStarted(false),
      m_serialStarted(false),
      m_udpSendStarted(false),
      m_udpReceiveStarted(false),
      m_startLock(true)
{
    kmemset_s(m_mac, sizeof(m_mac), 0, sizeof(m_mac));
    PCB_DATA pcb;
    kmemset_s(&pcb, sizeof(pcb), 0, sizeof(pcb));
    if (KernelIoControl(OALIoCtlGetPcbData, nullptr, 0, &pcb, sizeof(pcb))) {
        kmemcpy_s(m_mac, sizeof(m_mac), pcb.MACAddrEth1, sizeof(m_mac));
        if (m_boardSerial == 0)
            m_boardSerial = pcb.ProductSerialNumber[0];
    }
    kmemset_s(m_sessions, sizeof(m_sessions), 0, sizeof(m_sessions));
    for (std::atomic<uint8_t>& f : m_flags)
        f = 0;
    kmemset_s(m_counters, sizeof(m_counters), 0, sizeof(m_counters));
    kmemset_s(m_identity, sizeof(m_identity), 0, sizeof(m_identity));
    kmemset_s(&m_rx, sizeof(m_rx), 0, sizeof(m_rx));
    m_wakePipe[0] = m_wakePipe[1] = -1;
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wakePipe[0] = m_wakePipe[1] = -1;
    ClearSlaveDefinitions();
    // Ticks count from here. The value must be set before the tick thread starts, or its first
    // pass would catch up on time from before the poller existed.
    m_tickedTo = Now();
    {
        MutexLocker lock(InstanceLock());
        g_instance = this;
    }
    if (startTicks) {
        if (pthread_create(&m_tickThread, nullptr, &CZRPoll::TickEntry, this) == 0) {
            m_tickStarted = true;
            // A manual clock advance wakes the tick thread at once.
            m_advanceListener = PlatformClock::AddAdvanceListener([this] { WakeTicks(); });
        } else {
            ZR5_LOG(3, "slave poller tick thread could not be started\n");
        }
    }
}

// Unregisters first, so that no hook can find the poller any more, then ends the threads in turn
// and closes the port and the pipe last.
CZRPoll::~CZRPoll()
{
    {
        MutexLocker lock(InstanceLock());
        if (g_instance == this)
            g_instance = nullptr;
    }
    m_stopRequest = true;
    if (m_serialStarted) {
        pthread_join(m_serialThread, nullptr);
        m_serialStarted = false;
    }
    m_running = false;
    StopUdp();
    m_tickStop = true;
    if (m_advanceListener >= 0)
        PlatformClock::RemoveAdvanceListener(m_advanceListener);
    m_advanceListener = -1;
    WakeTicks();
    if (m_tickStarted) {
        pthread_join(m_tickThread, nullptr);
        m_tickStarted = false;
    }
    if (m_port)
        m_port->Close();
    m_port.reset();
    for (int& fd : m_wakePipe)
        if (fd >= 0)
            close(fd);
}

void* CZRPoll::TickEntry(void* self)
{
    BlockSignals();
    static_cast<CZRPoll*>(self)->TickLoop();
    return nullptr;
}

void* CZRPoll::SerialEntry(void* self)
{
    BlockSignals();
    static_cast<CZRPoll*>(self)->SerialPollLoop();
    return nullptr;
}

// Opens the bus, starts the serial thread and then IP polling. Returns false only when the serial
// thread cannot be created. With keep false, sessions that Stop(false) had parked are located
// anew.
bool CZRPoll::Start(bool keep)
{
    MutexLocker startLock(m_startLock);
    if (g_Controller != nullptr && g_Controller->CurrentHostLinkMode() == 0) {
        // The poller becomes the active host link (mode 3).
        MutexLocker lock(g_Controller->ComponentLock());
        // During this call the hook reports mode 3 for this poller and passes other links on to
        // the old hook. The old one is put back before the component lock is released, so threads
        // that take the lock do not meet the interim one.
        std::function<uint8_t(const void*)> previous = g_Controller->hostLinkModeOf;
        g_Controller->hostLinkModeOf = [this, previous](const void* link) -> uint8_t {
            if (link == static_cast<const void*>(this))
                return 3;
            return previous ? previous(link) : 0;
        };
        g_Controller->SetActiveHostLink(this, AnsiString(""));
        g_Controller->hostLinkModeOf = previous;
    }
    // Stop takes m_startLock again on the same thread, so that lock has to be re-entrant.
    if (m_running.load())
        Stop(false);
    const IpLinkDefinition d = m_link != nullptr ? m_link->Definition() : IpLinkDefinition();
    m_port.reset();
    if (m_portNumber >= 1 && m_portNumber <= 3) {
        m_port.reset(new CSerialPort(false));
        m_port->SetBaudRate(BaudRateTable[d.slaveBaudIndex & 7]);
        m_port->SetPortName(CCorvane485::PortName(m_portNumber));
        m_port->SetReceiveCallback(&CZRPoll::OnBusByte, this);
        if (!m_port->Open()) {
            // Local frames and IP slaves are served without a bus.
            ZR5_LOG(4, "slave poller: %s not opened; no slave bus\n", CCorvane485::PortName(m_portNumber));
            m_port.reset();
        }
    }
    // Both flags are reset before the thread exists: a leftover stop request would end its loop at
    // once, and a leftover running flag would cut the wait below short.
    m_stopRequest = false;
    m_serialRunning = false;
    if (pthread_create(&m_serialThread, nullptr, &CZRPoll::SerialEntry, this) != 0) {
        ZR5_LOG(3, "slave poller serial thread could not be started\n");
        m_port.reset();
        return false;
    }
    m_serialStarted = true;
    for (unsigned i = 0; i < kStartWaits && !m_serialRunning.load(); ++i)
        Sleep(10);
    if (!StartUdpPolling())
        ZR5_LOG(3, "slave poller: IP slaves are not polled\n");
    if (!keep) {
        MutexLocker lock(m_sessionLock);
        for (unsigned i = 1; i < kSlaves; ++i)
            if (m_sessions[i].state >= kStopPoller && m_sessions[i].state <= kIdle)
                SetSessionState(i, kLocate);
    }
    m_running = true;
    return true;
}

// Ends the serial thread and closes the bus. With announce, the slaves are sent the baud rate
// index three times before the port closes; without it, online sessions are parked for the next
// Start. Returns false when the thread did not finish in time.
bool CZRPoll::Stop(bool announce)
{
    MutexLocker startLock(m_startLock);
    m_stopRequest = true;
    {
        // Wakes a serial thread that waits for an answer. Holding the mutex keeps the broadcast
        // from falling between that thread's look at the stop flag and its wait.
        MutexLocker lock(m_answerMutex);
        m_answerCondition.Broadcast();
    }
    for (unsigned waited = 0; waited < kStopWaitMs && m_serialRunning.load(); ++waited)
        Sleep(1);
    const bool stopped = !m_serialRunning.load();
    // Joined only after the thread has cleared m_serialRunning, so the join cannot block for long.
    // Otherwise m_serialStarted stays true and the destructor joins it.
    if (m_serialStarted && stopped) {
        pthread_join(m_serialThread, nullptr);
        m_serialStarted = false;
    }
    if (!announce) {
        MutexLocker lock(m_sessionLock);
        for (unsigned i = 1; i < kSlaves; ++i)
            if (m_sessions[i].state == kOnline)
                SetSessionState(i, kStopPoller);
    } else if (m_port) {
        const uint8_t index = m_link != nullptr ? m_link->Definition().slaveBaudIndex : 4;
        const uint8_t data[3] = {HostMessage::kQuery, kQueryBaudRate, static_cast<uint8_t>((index & 7) | 0x20)};
        uint8_t frame[8];
        BuildFrame(frame, SerialLink::kBroadcastHeader, data, sizeof(data));
        for (int i = 0; i < 3; ++i) {
            WriteBus(frame, frame[1] + 2u);
            Sleep(5);
        }
        Sleep(kAnnouncePauseMs);
    }
    if (m_port)
        m_port->Close();
    m_port.reset();
    m_running = false;
    return stopped;
}

// A serial of 0 stands for the link ID, read with its first byte highest: 1, 2, 3, 4 give
// 0x01020304. Without a link there is no ID to compare.
bool CZRPoll::IsOwnSerialNumber(uint32_t serial)
{
    if (serial == 0) {
        if (m_link == nullptr)
            return false;
        const IpLinkDefinition d = m_link->Definition();
        serial = static_cast<uint32_t>(d.linkId[0]) << 24 | static_cast<uint32_t>(d.linkId[1]) << 16 |
                 static_cast<uint32_t>(d.linkId[2]) << 8 | d.linkId[3];
    }
    return serial == m_boardSerial;
}

bool CZRPoll::LinkIdIsOwnSerial()
{
    return IsOwnSerialNumber(0);
}

void CZRPoll::TakeIdentityRecord(const uint8_t* record128)
{
    if (record128 == nullptr)
        return;
    MutexLocker lock(m_sessionLock);
    kmemcpy_s(m_identity, sizeof(m_identity), record128, sizeof(m_identity));
}

void CZRPoll::ClearSlaveFlag(unsigned index)
{
    if (index < kSlaves)
        m_flags[index] = 0;
}

uint8_t CZRPoll::SlaveFlag(unsigned index) const
{
    return index < kSlaves ? m_flags[index].load() : 0;
}

SlaveSession CZRPoll::Session(unsigned index) const
{
    MutexLocker lock(m_sessionLock);
    SlaveSession s;
    kmemset_s(&s, sizeof(s), 0, sizeof(s));
    if (index < kSlaves)
        s = m_sessions[index];
    return s;
}

// ---- slave definitions ----

bool CZRPoll::SaveSlaveDefinitions()
{
    // The file is written from a copy after the lock is released, so polling does not wait for the
    // storage.
    SlaveDefinition copy[kSlaves];
    {
        MutexLocker lock(m_sessionLock);
        kmemcpy_s(copy, sizeof(copy), m_slaves, sizeof(m_slaves));
    }
    return ComponentFile::WriteRecords(ComponentFile::PathOf(kComponentType), kComponentType, sizeof(SlaveDefinition),
                                       kSlaves, copy);
}

bool CZRPoll::LoadSlaveDefinitions()
{
    // Read into a separate buffer first: a failed read leaves the current definitions as they
    // were. A caller that wants an empty table then clears it, as the load hook does.
    std::unique_ptr<SlaveDefinition[]> read(new SlaveDefinition[kSlaves]);
    if (!ComponentFile::ReadRecords(ComponentFile::PathOf(kComponentType), kComponentType, sizeof(SlaveDefinition),
                                    kSlaves, read.get())) {
        ZR5_LOG(3, "IpSlavesDefs.DAT missing or damaged: slave definitions not loaded\n");
        return false;
    }
    MutexLocker lock(m_sessionLock);
    kmemcpy_s(m_slaves, sizeof(m_slaves), read.get(), sizeof(m_slaves));
    for (SlaveDefinition& s : m_slaves)
        if (s.kind > kKindIp)
            s.kind = kKindNone;
    return true;
}

void CZRPoll::ClearSlaveDefinitions()
{
    MutexLocker lock(m_sessionLock);
    kmemset_s(m_slaves, sizeof(m_slaves), 0, sizeof(m_slaves));
}

SlaveDefinition CZRPoll::Slave(unsigned index) const
{
    MutexLocker lock(m_sessionLock);
    SlaveDefinition s;
    kmemset_s(&s, sizeof(s), 0, sizeof(s));
    if (index < kSlaves)
        s = m_slaves[index];
    return s;
}

void CZRPoll::SetSlave(unsigned index, const SlaveDefinition& slave)
{
    if (index >= kSlaves)
        return;
    MutexLocker lock(m_sessionLock);
    m_slaves[index] = slave;
}

// ---- controller table ----

IpLinkControllerEntry CZRPoll::Entry(unsigned slave) const
{
    IpLinkControllerEntry e;
    e.type = IpLink::kEntryNone;
    e.serial = 0;
    e.state = 0;
    if (m_link != nullptr && slave < kSlaves)
        e = m_link->Definition().controllers[slave];
    return e;
}

void CZRPoll::SetEntryState(unsigned slave, uint8_t state)
{
    if (m_link == nullptr || slave >= kSlaves)
        return;
    m_link->SetControllerState(slave, state);
}

void CZRPoll::PostModified()
{
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kComponentType, 0, nullptr);
}

void CZRPoll::SetSlaveLostBit(bool set)
{
    if (g_Controller == nullptr)
        return;
    g_Controller->SetStatusBits(kStatusSlaveLost, set);
    g_Controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kStatusSlaveLost, nullptr);
}

// Clearing the counter starts the wait of lostSlaveRetry seconds before the slave is addressed
// again. The status bit set here is cleared in SlaveRestored once no slave is missing.
void CZRPoll::SlaveLost(unsigned slave)
{
    SetEntryState(slave, 5);
    {
        MutexLocker lock(m_sessionLock);
        m_flags[slave] = 0;
        m_counters[slave] = 0;
    }
    ZR5_LOG(3, "slave controller %u lost\n", slave);
    const uint8_t index = static_cast<uint8_t>(slave);
    if (m_link != nullptr && !m_link->SendPacket(kMessageSlaveLost, &index, 0, true, nullptr, nullptr, false))
        ZR5_LOG(3, "loss of slave %u not queued for the host\n", slave);
    SetSlaveLostBit(true);
}

// Called by AfterAnswer when a slave climbs back to state 1. A slave of no known kind can get one
// here from the source of the answer just taken, so later frames take the same path, IP session or
// bus.
void CZRPoll::SlaveRestored(unsigned slave)
{
    if (!LinkIdIsOwnSerial()) {
        bool modified = false;
        {
            MutexLocker lock(m_sessionLock);
            if (m_slaves[slave].kind == kKindNone) {
                const int source = m_answerSource.load();
                m_slaves[slave].kind = source == kAnswerIp ? kKindIp : kKindBus;
                modified = true;
            }
        }
        if (modified)
            PostModified();
    }
    ZR5_LOG(4, "slave controller %u back\n", slave);
    if (m_link == nullptr)
        return;
    // The status shows the return before the host hears of it.
    bool allBack = true;
    const IpLinkDefinition d = m_link->Definition();
    // States 2 to 5 hold the status bit; unused (0), online (1) and kEntryChanged entries do not.
    // With states 1, 3 and 0 it stays set.
    for (const IpLinkControllerEntry& e : d.controllers)
        if (e.state > 1 && e.state != IpLink::kEntryChanged)
            allBack = false;
    if (allBack && g_Controller != nullptr && (g_Controller->GetStatus() & kStatusSlaveLost) != 0)
        SetSlaveLostBit(false);
    const uint8_t index = static_cast<uint8_t>(slave);
    if (!m_link->SendPacket(kMessageSlaveBack, &index, 0, true, nullptr, nullptr, false))
        ZR5_LOG(3, "return of slave %u not queued for the host\n", slave);
}

// ---- time ----

void CZRPoll::TickLoop()
{
    // Time is kept in whole ticks: the wait only paces the loop, and the inner loop then works off
    // the ticks that have passed, one by one. A late wake-up or a jump of the clock therefore
    // loses no second.
    while (!m_tickStop.load()) {
        {
            MutexLocker lock(m_tickWaitLock);
            // Announce the long wait before looking at the countdown: an arm
            // that this look misses sees the flag and wakes the thread.
            m_tickLongWait = true;
            unsigned waitMs = kTickMs;
            if (m_receiveCountdown.load() == 0) {
                // With no countdown armed, nothing is due before the next full second, so the
                // thread sleeps until then. The signed difference stays right when the millisecond
                // clock wraps, and a time already past gives no wait.
                const uint32_t due = m_tickedTo.load() + static_cast<uint32_t>(m_secondCountdown) * kTickMs;
                const int32_t left = static_cast<int32_t>(due - Now());
                waitMs = left > 0 ? static_cast<unsigned>(left) + 1 : 0;
            }
            if (waitMs != 0 && !m_tickStop.load())
                m_tickWait.TimedWait(m_tickWaitLock, waitMs < 2 ? 2 : waitMs);
            m_tickLongWait = false;
        }
        for (;;) {
            const uint32_t now = Now();
            const uint32_t last = m_tickedTo.load();
            if (static_cast<uint32_t>(now - last) < kTickMs || m_tickStop.load())
                break;
            const uint32_t tick = last + kTickMs;
            const uint16_t countdown = m_receiveCountdown.load();
            // A tick that ended at or before the arming is backlog and must not shorten the new
            // countdown.
            if (countdown != 0 && static_cast<int32_t>(tick - m_receiveArmedAt.load()) > 0) {
                m_receiveCountdown = static_cast<uint16_t>(countdown - 1);
                if (countdown == 1) {
                    MutexLocker lock(m_answerMutex);
                    // The gap between bytes was too long: the part received so far is dropped, so
                    // the next byte is taken as a header, and m_partial tells Transact that
                    // something did arrive.
                    if (m_rxPosition != 0)
                        m_partial = true;
                    m_rxPosition = 0;
                }
            }
            if (--m_secondCountdown == 0) {
                m_secondCountdown = kTicksPerSecond;
                TickSecond();
            }
            // Moved on only after the tick's work, because WaitTicksDone takes it as proof that
            // the work is done.
            m_tickedTo = tick;
        }
    }
}

// The count is set before the flag is read, while the tick thread raises the flag before it reads
// the count. One of the two therefore sees the other, and a sleeping tick thread is woken. Callers
// hold m_answerMutex, so the tick thread must not take that mutex while it holds m_tickWaitLock.
void CZRPoll::ArmReceiveCountdown(unsigned ticks)
{
    m_receiveArmedAt = Now();
    m_receiveCountdown = static_cast<uint16_t>(ticks);
    if (ticks != 0 && m_tickLongWait.load())
        WakeTicks();
}

// Once this lock is taken, the tick thread is either waiting or has yet to look, so the signal
// cannot fall between its look and its wait.
void CZRPoll::WakeTicks()
{
    MutexLocker lock(m_tickWaitLock);
    m_tickWait.Signal();
}

bool CZRPoll::WaitTicksDone(unsigned timeoutMs)
{
    for (unsigned waited = 0; waited < timeoutMs; ++waited) {
        if (!m_tickStarted || static_cast<uint32_t>(Now() - m_tickedTo.load()) < kTickMs)
            return true;
        Sleep(1);
    }
    return false;
}

void CZRPoll::TickSecond()
{
    {
        MutexLocker lock(m_sessionLock);
        for (unsigned i = 0; i < kSlaves; ++i) {
            // Both counters stop at their top value, since a wrap would make a long wait look
            // short. secondsInState runs only once it has been set to a value other than 0.
            if (m_counters[i] != UINT32_MAX)
                ++m_counters[i];
            if (m_sessions[i].secondsInState != 0 && m_sessions[i].secondsInState != 0xFFFF)
                ++m_sessions[i].secondsInState;
        }
    }
    m_pollsLastSecond = m_pollCount.exchange(0);
}

// ---- the serial poll thread ----

void CZRPoll::SerialPollLoop()
{
    CWatchdog* watchdog = g_Controller != nullptr ? g_Controller->Watchdog() : nullptr;
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTaskSlaveSerialPoll);
    if (m_link != nullptr) {
        const IpLinkDefinition d = m_link->Definition();
        // Online and lost slaves alike start as kEntryChanged, so NextPollFrame addresses them
        // again before it polls them. Slaves already in states 2 to 4 keep their state.
        for (unsigned i = 0; i < kSlaves; ++i) {
            if (d.controllers[i].state == 1 || d.controllers[i].state == 5) {
                if (d.controllers[i].state == 5) {
                    MutexLocker lock(m_sessionLock);
                    m_counters[i] = 0;
                }
                SetEntryState(i, IpLink::kEntryChanged);
            }
        }
    }
    m_serialRunning = true;
    while (!m_stopRequest.load()) {
        if (watchdog != nullptr)
            watchdog->ReportAlive(kWatchdogTaskSlaveSerialPoll);
        SerialStep();
        Sleep(1);
    }
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTaskSlaveSerialPoll);
    m_serialRunning = false;
}

// One round serves at most one host frame and then at most one frame for the slave at m_pollIndex.
// Alternating like this lets neither side starve the other.
void CZRPoll::SerialStep()
{
    HostFrame host;
    if (TakeNextHostFrame(&host))
        ServeHostFrame(host);
    if (m_stopRequest.load())
        return;
    uint8_t frame[SerialLink::kMaxFrameSize + 1];
    unsigned slave = 0;
    bool identity = false;
    const bool own = LinkIdIsOwnSerial();
    if (!NextPollFrame(frame, &slave, &identity)) {
        m_pollIndex = (m_pollIndex + 1) % kSlaves;
        return;
    }
    m_pollCount = static_cast<uint8_t>(m_pollCount.load() + 1);
    const bool local = frame[0] == AddressByte();
    // Reception is made ready before sending: a local answer is complete before SendOnBus returns,
    // and a reset after it would wipe the answer.
    ResetReception(true);
    SendOnBus(frame);
    if (identity) {
        ServeIdentityAnswer();
    } else {
        const IpLinkControllerEntry e = Entry(slave);
        Transact(slave, ResponseTimeout(slave, frame[1], false, 0), local);
        // When the link ID is this board's own serial number, the index stays put as long as the
        // slave has frames due and was not lost. NextPollFrame returning false moves it on.
        if (own && e.state != 5)
            return;   // the same slave again
    }
    m_pollIndex = (m_pollIndex + 1) % kSlaves;
}

bool CZRPoll::TakeNextHostFrame(HostFrame* out)
{
    if (m_link == nullptr)
        return false;
    // The order of the list is the priority: B before A before C. Only the head of a queue is
    // looked at, and it stays queued; ServeHostFrame removes it by its tag when done.
    for (CQueue* q : {m_link->QueueB(), m_link->QueueA(), m_link->QueueC()}) {
        if (q == nullptr)
            continue;
        CQueueNode* node = q->First();
        if (node == nullptr)
            continue;
        kmemset_s(out->bytes, sizeof(out->bytes), 0, sizeof(out->bytes));
        const unsigned n = node->length < sizeof(out->bytes) ? node->length : sizeof(out->bytes);
        kmemcpy_s(out->bytes, sizeof(out->bytes), node->data, n);
        out->queue = q;
        out->tag = node->tag;
        // L + 2 bytes have to be there: L = 5 needs 7. A head that fails is removed, or it would
        // block its queue for good.
        if (n < 2 || out->bytes[1] < SerialLink::kMinLength || out->bytes[1] > SerialLink::kMaxLength ||
            out->bytes[1] + 2u > n) {
            q->Remove(out->tag);
            continue;
        }
        return true;
    }
    return false;
}

void CZRPoll::ServeHostFrame(HostFrame& host)
{
    const uint8_t* frame = host.bytes;
    const unsigned slave = frame[0] & SerialLink::kAddressMask;
    const bool local = frame[0] == AddressByte();
    const IpLinkControllerEntry e = Entry(slave);
    // Frames for this controller itself are always served.
    if (!local && (e.state == 0 || e.state == 5) && !IsAddressingQuery(frame)) {
        host.queue->Remove(host.tag);
        return;
    }
    if ((frame[0] & SerialLink::kBroadcastBit) != 0) {
        // Nobody answers a broadcast: it goes out once.
        ResetReception(false);
        SendOnBus(frame);
        host.queue->Remove(host.tag);
        return;
    }
    const uint8_t code = frame[1] >= 2 ? static_cast<uint8_t>(frame[2] & HostMessage::kCodeMask) : 0;
    const unsigned timeout = ResponseTimeout(slave, frame[1], true, code);
    // A try that meets silence also moves the slave one state towards lost. After kMaxTries the
    // frame is removed all the same, so a dead slave cannot hold up the queue.
    for (unsigned attempt = 0; attempt < kMaxTries && !m_stopRequest.load(); ++attempt) {
        ResetReception(true);
        SendOnBus(frame);
        if (Transact(slave, timeout, local || IsAddressingQuery(frame)) == 0)
            break;
    }
    {
        MutexLocker lock(m_sessionLock);
        // Withdraws the copy that SendOnBus left for an IP slave; the host frame is finished
        // either way and must not go out later.
        if (slave < kSlaves)
            m_sessions[slave].framePending = 0;
    }
    host.queue->Remove(host.tag);
}

// Lays out header, L, data and check byte: 2 data bytes give L = 3 and 5 bytes in all. The
// caller's buffer must hold count + 3 bytes.
void CZRPoll::BuildFrame(uint8_t* frame, uint8_t header, const uint8_t* data, unsigned count) const
{
    frame[0] = header;
    frame[1] = static_cast<uint8_t>(count + 1);
    kmemcpy_s(frame + 2, SerialLink::kMaxFrameSize - 2, data, count);
    frame[2 + count] = SerialLinkCheckByte(header, data, count);
}

// Chooses what the slave at m_pollIndex gets, and returns false when nothing is due. An online
// slave is polled, a changed one is addressed, and a lost or failed one is addressed again only
// after its wait. Identity broadcasts go out only when the slave itself has nothing due, so they
// do not displace a poll.
bool CZRPoll::NextPollFrame(uint8_t* frame, unsigned* slave, bool* identityBroadcast)
{
    *identityBroadcast = false;
    const unsigned i = m_pollIndex % kSlaves;
    *slave = i;
    const IpLinkControllerEntry e = Entry(i);
    const IpLinkDefinition d = m_link != nullptr ? m_link->Definition() : IpLinkDefinition();
    uint8_t flag;
    uint32_t counter;
    uint32_t kind;
    {
        MutexLocker lock(m_sessionLock);
        flag = m_flags[i];
        counter = m_counters[i];
        kind = m_slaves[i].kind;
    }
    const uint8_t header = static_cast<uint8_t>(SerialLink::kHeaderBit | i);
    const uint8_t poll[1] = {HostMessage::kPoll};
    const uint8_t nullMessage[2] = {HostMessage::kMaintenance, kNullMaintenance};
    const uint8_t assign[6] = {HostMessage::kQuery,
                               kQueryAssignAddress,
                               static_cast<uint8_t>(e.serial >> 24),
                               static_cast<uint8_t>(e.serial >> 16),
                               static_cast<uint8_t>(e.serial >> 8),
                               static_cast<uint8_t>(e.serial)};
    auto addressing = [&]() {
        if (e.type == 0)
            BuildFrame(frame, header, nullMessage, sizeof(nullMessage));
        else
            BuildFrame(frame, header, assign, sizeof(assign));
        MutexLocker lock(m_sessionLock);
        m_counters[i] = 0;
    };
    bool have = false;
    // IP slaves get no poll from this method; only host frames for them pass through the serial
    // thread, by way of SendOnBus.
    if (e.type != IpLink::kEntryNone && e.state != 0 && kind != kKindIp) {
        if (e.state == 1) {
            BuildFrame(frame, header, poll, sizeof(poll));
            have = true;
        } else if (e.state == IpLink::kEntryChanged) {
            addressing();
            have = true;
        } else if (e.state == 5) {
            if (counter >= d.lostSlaveRetry) {
                addressing();
                have = true;
            }
        } else if (flag == kFlagFailed) {
            // The last try met silence, so 3 seconds pass before the next. Until then no frame is
            // due here, and the other slaves are polled without waiting for this one's timeout.
            if (counter >= kFailedRetrySeconds) {
                addressing();
                have = true;
            }
        } else if (flag == kFlagAnswered) {
            // A slave on its way back has just answered and keeps getting the null message until
            // it reaches state 1.
            BuildFrame(frame, header, nullMessage, sizeof(nullMessage));
            have = true;
        } else {
            BuildFrame(frame, header, poll, sizeof(poll));
            have = true;
        }
    }
    if (have)
        return true;
    // 1 asks for identities, 3 accepts one and 4 refuses it. The value moves on as the frame is
    // built, so a request goes out once.
    switch (m_serialIdentity.load()) {
    case 1: {
        const uint8_t data[2] = {HostMessage::kQuery, kQueryIdentity};
        BuildFrame(frame, SerialLink::kBroadcastHeader, data, sizeof(data));
        m_serialIdentity = 2;
        *identityBroadcast = true;
        return true;
    }
    case 3: {
        uint8_t data[6] = {HostMessage::kQuery, kQueryIdentityAccept, 0, 0, 0, 0};
        {
            MutexLocker lock(m_sessionLock);
            kmemcpy_s(data + 2, 4, m_identity + 4, 4);
        }
        BuildFrame(frame, SerialLink::kBroadcastHeader, data, sizeof(data));
        m_serialIdentity = 0;
        return true;
    }
    case 4: {
        const uint8_t data[2] = {HostMessage::kQuery, kQueryIdentityRefuse};
        BuildFrame(frame, SerialLink::kBroadcastHeader, data, sizeof(data));
        m_serialIdentity = 0;
        return true;
    }
    default:
        return false;
    }
}

void CZRPoll::ServeIdentityAnswer()
{
    // Reception was made ready before the broadcast was written: a slave
    // that answered while it was being written has its answer complete here.
    const uint32_t start = Now();
    SerialLinkFrame f;
    {
        MutexLocker lock(m_answerMutex);
        while (m_awaiting && static_cast<uint32_t>(Now() - start) < kIdentityAnswerMs && !m_stopRequest.load())
            m_answerCondition.TimedWait(m_answerMutex, 2);
        const bool answered = !m_awaiting && m_answerSource.load() == kAnswerBus && m_rxControl == 0;
        m_awaiting = false;
        if (!answered)
            return;
        f = m_rx;
    }
    // 131 is two leading bytes, 128 record bytes and the check byte; a shorter frame cannot hold a
    // whole record.
    if (!SerialLinkCheckFrame(f) || f.length < 3 + 128 || f.data[0] != HostMessage::kQuery ||
        f.data[1] != kQueryIdentity)
        return;
    if (g_Controller != nullptr && g_Controller->GetIdentityExchangeState() == kIdentityExchangeForwarding &&
        m_link != nullptr) {
        NetworkIdentityRecord record;
        kmemcpy_s(&record, sizeof(record), f.data + 2, sizeof(record));
        m_link->SendNetworkIdentity(1, &record);
    }
}

// A frame for this controller's address is executed here. An addressing query is executed here and
// sent on as well. Other frames go to the bus or, for an IP slave, into its session, where
// framePending marks them. Broadcasts are not stored for IP slaves.
void CZRPoll::SendOnBus(const uint8_t* frame)
{
    if (frame[0] == AddressByte() || IsAddressingQuery(frame)) {
        ExecuteLocally(frame);
        if (frame[0] == AddressByte() && frame[1] == 2 && frame[2] == HostMessage::kPoll && !LinkIdIsOwnSerial() &&
            m_port) {
            const uint8_t data[2] = {HostMessage::kMaintenance, kNullMaintenance};
            uint8_t null[8];
            BuildFrame(null, SerialLinkOwnHeader(AddressByte()), data, sizeof(data));
            WriteBus(null, null[1] + 2u);
            // Waits about six byte times of ten bits, so that the 5-byte frame is out before the
            // next one follows: 6 ms at 9600 baud, and 1 ms where the division gives 0, as at
            // 115200.
            const uint32_t rate = m_port->GetBaudRate() != 0 ? m_port->GetBaudRate() : 9600;
            const unsigned pause = static_cast<unsigned>(6u * 10u * 1000u / rate);
            Sleep(pause < 1 ? 1 : static_cast<int>(pause));
        }
        if (frame[0] == AddressByte())
            return;
    }
    const unsigned slave = frame[0] & SerialLink::kAddressMask;
    {
        MutexLocker lock(m_sessionLock);
        if ((frame[0] & SerialLink::kBroadcastBit) == 0 && m_slaves[slave].kind == kKindIp) {
            SlaveSession& s = m_sessions[slave];
            kmemset_s(s.frame, sizeof(s.frame), 0, sizeof(s.frame));
            kmemcpy_s(s.frame, sizeof(s.frame), frame, frame[1] + 2u);
            s.framePending = 1;
            return;
        }
    }
    WriteBus(frame, frame[1] + 2u);
}

// Hands the frame to the protocol code as if it had come from the host. The reply comes back
// through SendFrame or SendControlByte, which take m_answerMutex while LinkLock is held; code that
// holds m_answerMutex must therefore not take LinkLock.
void CZRPoll::ExecuteLocally(const uint8_t* frame)
{
    SerialLinkFrame f;
    kmemset_s(&f, sizeof(f), 0, sizeof(f));
    kmemcpy_s(&f, sizeof(f), frame, frame[1] + 2u);
    MutexLocker lock(LinkLock());
    if (!ProcessFrame(SerialLinkCheckFrame(f) ? CSerialFrameReceiver::kFrame : CSerialFrameReceiver::kBadCheck, f))
        return;
    if (m_reply.replyDue || m_reply.broadcastReply)
        ProcessHostFrame();
}

void CZRPoll::WriteBus(const uint8_t* bytes, unsigned count)
{
    if (m_port && m_port->Write(bytes, static_cast<int>(count)) != static_cast<int>(count))
        ZR5_LOG(4, "slave poller: %u bytes not written to the bus\n", count);
}

unsigned CZRPoll::ByteTimeMicroseconds(unsigned baudIndex)
{
    static const unsigned kTimes[8] = {87, 174, 260, 521, 1041, 2083, 4166, 8333};
    return kTimes[baudIndex & 7];
}

// Gives milliseconds, from the byte time t, the length sent and an answer of up to 256 bytes. At
// index 4 a poll with L = 2 gets 2 + 266 + 1000 = 1268 ms, and a host frame of that length 3268
// ms. IP slaves have a fixed time.
unsigned CZRPoll::ResponseTimeout(unsigned slave, unsigned length, bool hostFrame, uint8_t code) const
{
    uint32_t kind = kKindNone;
    {
        MutexLocker lock(m_sessionLock);
        if (slave < kSlaves)
            kind = m_slaves[slave].kind;
    }
    if (kind == kKindIp)
        return kIpSlaveTimeoutMs;
    const IpLinkControllerEntry e = Entry(slave);
    if (hostFrame && code == kCodeFirmware && !SmallType(e.type))
        return kFirmwareTimeoutMs;
    const unsigned t = ByteTimeMicroseconds(m_link != nullptr ? m_link->Definition().slaveBaudIndex : 4);
    // A lost slave gets only its frame time plus 250 ms, 253 ms for L = 2 at index 4, so it holds
    // up the others less.
    if (e.state == 5)
        return (t * length + t) / 1000 + 250;
    return t * length / 1000 + t * 256 / 1000 + (hostFrame ? 3000 : 1000);
}

// ---- the answer ----

void CZRPoll::ResetReception(bool awaiting)
{
    MutexLocker lock(m_answerMutex);
    m_awaiting = awaiting;
    m_partial = false;
    m_rxPosition = 0;
    m_rxControl = 0;
    m_answerSource = kAnswerNone;
    kmemset_s(&m_rx, sizeof(m_rx), 0, sizeof(m_rx));
    m_receiveCountdown = 0;
}

void CZRPoll::CompleteAnswer(AnswerSource source)
{
    // m_answerMutex is held.
    m_awaiting = false;
    m_receiveCountdown = 0;
    m_answerSource = source;
    ++m_answerCounter;
    m_answerCondition.Broadcast();
}

uint32_t CZRPoll::AnswerCount()
{
    MutexLocker lock(m_answerMutex);
    return m_answerCounter;
}

void CZRPoll::OnBusByte(void* self, unsigned char byte)
{
    static_cast<CZRPoll*>(self)->ReceiveBusByte(byte);
}

void CZRPoll::ReceiveBusByte(uint8_t byte)
{
    MutexLocker lock(m_answerMutex);
    if (!m_awaiting)
        return;
    // The frame's bytes in wire order (the record is bytes only, 256 of them).
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&m_rx);
    ArmReceiveCountdown(kReceiveTicks);
    if (m_rxPosition == 0) {
        if (byte == SerialLink::kAck || byte == SerialLink::kEnq || byte == SerialLink::kEot) {
            m_rxControl = byte;
            CompleteAnswer(kAnswerBus);
            return;
        }
        if ((byte & SerialLink::kHeaderBit) == 0)
            return;
        bytes[m_rxPosition++] = byte;
        return;
    }
    if (m_rxPosition == 1) {
        // A bad length is refused before it is stored: L of at most 253 means at most 255 bytes,
        // which fit the 256 of m_rx. The search for a header starts over.
        if (byte < SerialLink::kMinLength || byte > SerialLink::kMaxLength) {
            m_rxPosition = 0;
            m_partial = true;
            UpdateLinkStatistics(kLinkLengthError);
            return;
        }
        bytes[m_rxPosition++] = byte;
        return;
    }
    bytes[m_rxPosition++] = byte;
    // With L = 2 the frame is complete at the fourth byte. The check byte is not tested here but
    // by the thread that waits.
    if (m_rxPosition >= m_rx.length + 2u) {
        m_rxPosition = 0;
        CompleteAnswer(kAnswerBus);
    }
}

void CZRPoll::SendFrame(bool)
{
    // A local answer is not transmitted: it becomes the awaited answer.
    ClearReply();
    MutexLocker lock(m_answerMutex);
    kmemset_s(&m_rx, sizeof(m_rx), 0, sizeof(m_rx));
    kmemcpy_s(&m_rx, sizeof(m_rx), m_answer.Bytes(), m_answer.Size());
    m_rxControl = 0;
    CompleteAnswer(kAnswerBus);
}

void CZRPoll::SendControlByte(uint8_t byte)
{
    MutexLocker lock(m_answerMutex);
    kmemset_s(&m_rx, sizeof(m_rx), 0, sizeof(m_rx));
    m_rxControl = byte;
    CompleteAnswer(kAnswerBus);
}

void CZRPoll::StartReceiveTimer(unsigned ticks)
{
    MutexLocker lock(m_answerMutex);
    m_rxPosition = 0;
    ArmReceiveCountdown(ticks);
}

void CZRPoll::StartResponseTimer(unsigned)
{
    // The discovery answer goes out at once.
    OnResponseTimer(0);
}

// Waits for the answer to the frame just sent and settles it. Returns 0 when the slave answered
// and 1 when the frame may be tried again. A valid frame is queued for the host and acknowledged.
// Silence and answers move the slave's state, while a wrong check byte leaves it as it is.
int CZRPoll::Transact(unsigned slave, unsigned timeoutMs, bool local)
{
    const uint32_t start = Now();
    SerialLinkFrame answer;
    uint8_t control = 0;
    bool answered = false;
    bool partial = false;
    int source = kAnswerNone;
    {
        MutexLocker lock(m_answerMutex);
        while (m_awaiting && static_cast<uint32_t>(Now() - start) < timeoutMs && !m_stopRequest.load())
            m_answerCondition.TimedWait(m_answerMutex, 2);
        answered = !m_awaiting && m_answerSource.load() != kAnswerNone;
        m_awaiting = false;
        answer = m_rx;
        control = m_rxControl;
        partial = m_partial || m_rxPosition != 0;
        source = m_answerSource.load();
    }
    if (!answered) {
        // A stop is not the slave's silence and must not push it towards lost.
        if (m_stopRequest.load())
            return 1;
        AfterSilence(slave);
        UpdateLinkStatistics(partial ? kLinkLengthError : kLinkUnexpectedByte);
        return 1;
    }
    // Neither an IP answer nor a control byte leaves a frame to queue here, but both show that the
    // slave is there.
    if (source == kAnswerIp || control != 0) {
        if (control == SerialLink::kEnq)
            UpdateLinkStatistics(kLinkEnqReceived);
        else if (control == SerialLink::kEot)
            UpdateLinkStatistics(kLinkEotReceived);
        AfterAnswer(slave);
        return 0;
    }
    if (!SerialLinkCheckFrame(answer)) {
        UpdateLinkStatistics(kLinkCheckError);
        if (!local)
            WriteBus(&SerialLink::kEot, 1);
        return 1;
    }
    const bool forwarded = m_link != nullptr && m_link->QueueFrameForHost(&answer.header);
    if (!forwarded)
        ZR5_LOG(3, "slave poller: an answer of controller %u could not be queued for the host\n", slave);
    if (local) {
        MutexLocker lock(LinkLock());
        // Events stay unsent when their answer did not reach the queue.
        if (forwarded)
            OnHostControlByte(SerialLink::kAck);
        else
            EndAnswer(false);
    } else {
        WriteBus(&SerialLink::kAck, 1);
    }
    AfterAnswer(slave);
    return 0;
}

// Each silence is one step towards lost: 1, 2, 3, 4, 5, so an online slave is lost at the fourth
// in a row. A changed entry goes to 2 first and takes four as well. Unused and lost entries stay
// as they are.
void CZRPoll::AfterSilence(unsigned slave)
{
    if (slave >= kSlaves)
        return;
    const uint8_t state = Entry(slave).state;
    if (state == 0 || state == 5)
        return;
    const uint8_t next = state == IpLink::kEntryChanged ? 2 : static_cast<uint8_t>(state + 1);
    SetEntryState(slave, next);
    {
        MutexLocker lock(m_sessionLock);
        m_flags[slave] = kFlagFailed;
    }
    if (next >= 5)
        SlaveLost(slave);
}

// The way back is just as long: a lost slave goes 5, 4, 3, 2, 1 and is online at its fourth
// answer. A changed entry goes to 4 first, again four answers. In states 0 and 1 only the counter
// is reset.
void CZRPoll::AfterAnswer(unsigned slave)
{
    if (slave >= kSlaves)
        return;
    {
        MutexLocker lock(m_sessionLock);
        m_counters[slave] = 0;
    }
    const uint8_t state = Entry(slave).state;
    uint8_t next = state;
    if (state == IpLink::kEntryChanged)
        next = 4;
    else if (state >= 2 && state <= 5)
        next = static_cast<uint8_t>(state - 1);
    if (next == state)
        return;
    SetEntryState(slave, next);
    {
        MutexLocker lock(m_sessionLock);
        m_flags[slave] = kFlagAnswered;
    }
    if (next == 1)
        SlaveRestored(slave);
}

// ---- registration ----

void RegisterSlavePoller(CController* controller, CCoreProtocol* protocol)
{
    // The hooks hold no poller pointer; those that need the poller look it up through Instance()
    // at each call. They can thus be set before a poller exists and stay valid after it is gone,
    // when save fails, load reports success and statistics are refused.
    CCorvaneIP::s_createPoller = [](CCorvaneIP* link, CCoreProtocol* p) -> IIpLinkPoller* {
        return new CZRPoll(1, p, link);
    };
    if (protocol != nullptr) {
        protocol->ComponentHooks().pollerStatistics = [](unsigned kind, bool reset) {
            MutexLocker lock(CZRPoll::InstanceLock());
            CZRPoll* poller = CZRPoll::Instance();
            if (poller == nullptr)
                return false;
            poller->UpdateLinkStatistics(kind, reset);
            return true;
        };
    }
    if (controller == nullptr)
        return;
    CController::ComponentOwner owner;
    owner.save = [](uint8_t) {
        MutexLocker lock(CZRPoll::InstanceLock());
        CZRPoll* poller = CZRPoll::Instance();
        return poller != nullptr && poller->SaveSlaveDefinitions();
    };
    owner.load = [] {
        MutexLocker lock(CZRPoll::InstanceLock());
        CZRPoll* poller = CZRPoll::Instance();
        if (poller == nullptr)
            return true;   // no IP link: nothing to load
        if (poller->LoadSlaveDefinitions())
            return true;
        // After a failed load the table is emptied instead of keeping the old definitions, and the
        // failure is still reported.
        poller->ClearSlaveDefinitions();
        return false;
    };
    owner.setDefault = [] {
        MutexLocker lock(CZRPoll::InstanceLock());
        if (CZRPoll* poller = CZRPoll::Instance())
            poller->ClearSlaveDefinitions();
    };
    controller->SetComponentOwner(CZRPoll::kComponentType, owner);
}

void ReleaseSlavePoller(CController* controller, CCoreProtocol* protocol)
{
    CCorvaneIP::s_createPoller = nullptr;
    if (protocol != nullptr)
        protocol->ComponentHooks().pollerStatistics = nullptr;
    if (controller != nullptr)
        controller->SetComponentOwner(CZRPoll::kComponentType, CController::ComponentOwner());
}
