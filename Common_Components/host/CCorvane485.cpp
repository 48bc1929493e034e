/*
 * Runs one serial host link on two paths: the port's receive callback feeds bytes to the frame
 * receiver, and a tick thread counts the timers down, reopens the port and searches for the host's
 * baud rate. Both paths work on the session under the link lock, while requests from outside are
 * left in atomic flags that wake the tick thread. Start opens the port before it creates the
 * thread, and the destructor ends the thread before it closes the port. A rate found by the search
 * or ordered by the host goes into the link definition, which a bridge also passes on to its
 * partner link.
 */
#include "host/CCorvane485.h"

#include <cstring>
#include "core/CController.h"
#include "core/ComponentFile.h"
#include "host/CCoreProtocol.h"
#include "platform/BoundedMemory.h"
#include "platform/CSerialPort.h"
#include "platform/CSerialPortThread.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"

// The position in this table is what the link definition stores and what the search steps through,
// so the order must stay: 0 is 115200 and 7 is 1200.
const uint32_t BaudRateTable[8] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200};

namespace {
const uint64_t kStatusHardReset = 1ull << 22;
const uint32_t kDefinitionFileType = 2;
const unsigned kReopenPauseMs = 10;
const unsigned kWaitMs = 9;   // the 10 ms tick less 1 ms

// One count for all links in the process: an accepted frame on one port also clears the noise
// counted on another.
std::atomic<uint16_t> g_noiseCount{0};

inline uint32_t Now()
{
    return static_cast<uint32_t>(GetTickCount());
}
}  // namespace

const char* CCorvane485::PortName(unsigned port)
{
    switch (port) {
    case 1: return "com1:";
    case 2: return "com2:";
    case 3: return "com3:";
    default: return "";
    }
}

AnsiString CCorvane485::DefinitionPath(unsigned port)
{
    char path[40];
    // The largest unsigned has ten digits, which makes 33 characters, so any port number fits in
    // 40 bytes.
    snprintf(path, sizeof(path), "/RamDisk/SerialLink%u.DAT", port);
    return AnsiString(path);
}

uint16_t CCorvane485::NoiseCount()
{
    return g_noiseCount.load();
}

// A port outside 1 to 3 becomes number 0, with which Start, SaveDefinition and LoadDefinition all
// refuse to work.
CCorvane485::CCorvane485(unsigned port, CCoreProtocol* protocol, CCorvane485* partner)
    : CCorvaneCommon(protocol, partner, port == 1 ? kRoleRs485 : port == 3 ? kRoleRs232 : kRoleOther),
      m_portNumber(port >= 1 && port <= 3 ? port : 0),
      m_started(false),
      m_retired(false),
      m_hostLostPending(false),
      m_responseCountdown(0),
      m_interByteCountdown(0),
      m_housekeepingCountdown(kHousekeepingTicks),
      m_reinitCountdown(0),
      m_searchCountdown(0),
      m_badFrames(0),
      m_pendingRate(0),
      m_portChanging(false),
      m_stopRequest(0),
      m_threadRunning(0),
      m_tickedTo(0),
      m_tickMutex(false),
      m_thread(0),
      m_threadCreated(false),
      m_advanceListener(-1)
{
    DefaultDefinition();
    // A bridge's RS-232 side points at an RS-485 link; nothing else has a partner.
    if (partner != nullptr && m_role != kRoleRs232)
        m_partner = nullptr;
}

// The stop flag is set before the signal, and the signal is given under the tick mutex, so the
// thread cannot miss it between its check and its wait. The clock listener captures this object
// and must be removed before the object's members go.
CCorvane485::~CCorvane485()
{
    m_stopRequest = 1;
    if (m_threadCreated) {
        {
            MutexLocker lock(m_tickMutex);
            m_tickCondition.Signal();
        }
        while (m_threadRunning.load())
            Sleep(1);
        pthread_join(m_thread, nullptr);
        m_threadCreated = false;
    }
    if (m_advanceListener >= 0)
        PlatformClock::RemoveAdvanceListener(m_advanceListener);
    if (m_port)
        m_port->Close();
    m_port.reset();
}

// The timeouts are in ticks of 10 ms: 5 gives 50 ms and 25 gives 250 ms. Index 0 selects 115200
// baud.
void CCorvane485::DefaultDefinition()
{
    MutexLocker lock(m_definitionLock);
    m_definition.baudIndex = 0;
    m_definition.shortInterByte = 5;
    m_definition.interByte = 25;
    m_definition.kept = 80;
}

bool CCorvane485::SaveDefinition()
{
    if (m_portNumber == 0)
        return false;
    const SerialLinkDefinition copy = Definition();
    return ComponentFile::Write(DefinitionPath(m_portNumber).std_str(), kDefinitionFileType, sizeof(copy), &copy);
}

// Reads into a local first, so a failed read leaves the current definition as it was. The port is
// not touched; Start takes its rate from the definition.
bool CCorvane485::LoadDefinition()
{
    if (m_portNumber == 0)
        return false;
    SerialLinkDefinition loaded;
    if (!ComponentFile::Read(DefinitionPath(m_portNumber).std_str(), kDefinitionFileType, sizeof(loaded), &loaded))
        return false;
    MutexLocker lock(m_definitionLock);
    m_definition = loaded;
    return true;
}

// With reopen false the port keeps its present rate, for callers whose port already runs at the
// new one or is reopened later. The partner is reopened in either case. The recursion ends there,
// because the constructor leaves a partner only to the RS-232 role.
void CCorvane485::ApplyDefinition(const SerialLinkDefinition& definition, bool reopen)
{
    {
        MutexLocker lock(m_definitionLock);
        m_definition = definition;
    }
    if (g_Controller != nullptr && (m_portNumber == 1 || m_portNumber == 3))
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, m_portNumber == 1 ? 2 : 3, 0, nullptr);
    if (reopen)
        SetPortBaudRate(definition.baudIndex);
    const uint8_t mode = HostLinkMode();
    if (m_partner != nullptr && (mode == 0 || mode == 2))
        static_cast<CCorvane485*>(m_partner)->ApplyDefinition(definition, true);
}

// Byte 2 holds the baud index in its low half and a delay in housekeeping steps in its high half.
// 0x23 selects index 3 (19200) and reopens the port at the second 500 ms step, so between 0.5 and
// 1 second later; until then the link runs at the old rate. A delay of 0 starts no countdown: the
// definition changes but the port is not reopened here.
bool CCorvane485::ChangeBaudRate(const uint8_t* message)
{
    const uint8_t b = message[2];
    if ((b & 0x0F) > 7)
        return false;
    SerialLinkDefinition copy = Definition();
    copy.baudIndex = b & 0x0F;
    ApplyDefinition(copy, false);
    m_reinitCountdown = b >> 4;
    return true;
}

// Leaves just a flag, because the session may be reset only under the link lock. The tick thread
// or the next received byte, whichever comes first, takes the flag and does the reset once.
void CCorvane485::OnHostCommunicationLost()
{
    m_hostLostPending = true;
    UpdateLinkStatistics(kLinkHostLost);
    WakeTicks();
}

// The tick thread closes the port when it sees the flag; bytes that still arrive are counted and
// dropped.
void CCorvane485::Retire()
{
    m_retired = true;
    WakeTicks();
}

unsigned CCorvane485::ShortInterByteTicks() const
{
    return Definition().shortInterByte;
}

uint32_t CCorvane485::PortBaudRate() const
{
    return m_port ? m_port->GetBaudRate() : 0;
}

bool CCorvane485::Start()
{
    if (m_portNumber == 0 || m_started)
        return m_started;
    m_port.reset(new CSerialPort(false));
    // The mask keeps an index read from a file within the eight table entries.
    m_port->SetBaudRate(BaudRateTable[Definition().baudIndex & 7]);
    m_port->SetPortName(PortName(m_portNumber));
    m_port->SetReceiveCallback(&CCorvane485::OnByteReceived, this);
    if (!m_port->Open()) {
        ZR5_LOG(3, "serial host link: %s cannot be opened; the link does not start\n", PortName(m_portNumber));
        return false;
    }
    m_started = true;
    // Set before the thread exists, so that it starts counting from now and does not work off
    // ticks from before the start.
    m_tickedTo = Now();
    m_stopRequest = 0;
    m_threadRunning = 1;
    if (pthread_create(&m_thread, nullptr, &CCorvane485::TickEntry, this) != 0) {
        ZR5_LOG(3, "serial host link: tick thread of %s not started\n", PortName(m_portNumber));
        m_threadRunning = 0;
        m_started = false;
        m_port->Close();
        return false;
    }
    m_threadCreated = true;
    // A sleeping tick thread has worked out its wait from the old clock reading, so it must look
    // again when the clock is advanced.
    m_advanceListener = PlatformClock::AddAdvanceListener([this]() { WakeTicks(); });
    return true;
}

// A signal reaches just a thread that is already waiting. The flag keeps the wake for one that is
// busy, which then skips its next wait.
void CCorvane485::WakeTicks()
{
    MutexLocker lock(m_tickMutex);
    m_tickWakePending = true;
    m_tickCondition.Signal();
}

void CCorvane485::NoteCountdownArmed()
{
    if (m_tickLongWait.load())
        WakeTicks();
}

void* CCorvane485::TickEntry(void* self)
{
    CSerialPortThread::BlockDriverSignals();
    static_cast<CCorvane485*>(self)->TickLoop();
    return nullptr;
}

// While neither the answer nor the inter-byte countdown runs, the thread
// sleeps up to the next 500 ms housekeeping step (or until it is woken), and
// then works off the ticks it slept through.
void CCorvane485::TickLoop()
{
    bool portClosed = false;
    for (;;) {
        {
            MutexLocker lock(m_tickMutex);
            if (m_stopRequest.load())
                break;
            // Announced before the countdowns are looked at: an arm that this
            // look misses sees the flag and wakes the thread.
            m_tickLongWait = true;
            unsigned waitMs = kWaitMs + 1;
            if (m_responseCountdown.load() == 0 && m_interByteCountdown.load() == 0) {
                // The signed difference stays right when the clock wraps. With the last tick at
                // 1000 and 30 ticks to housekeeping, the step is due at 1300; at 1003 that leaves
                // 297, so the wait is 298 ms. An overdue step gives 0 and no wait.
                const uint32_t due = m_tickedTo.load() + m_housekeepingCountdown * kTickMs;
                const int32_t left = static_cast<int32_t>(due - Now());
                waitMs = left > 0 ? static_cast<unsigned>(left) + 1 : 0;
            }
            if (waitMs != 0 && !m_tickWakePending)
                m_tickCondition.TimedWait(m_tickMutex, waitMs < 2 ? 2 : waitMs);
            m_tickWakePending = false;
            m_tickLongWait = false;
            if (m_stopRequest.load())
                break;
        }
        // A retired link closes its port once and then parks here until the destructor asks it to
        // stop; any other wake just leads round the loop and back.
        if (m_retired.load()) {
            if (!portClosed && m_port)
                m_port->Close();
            portClosed = true;
            MutexLocker lock(m_tickMutex);
            while (!m_stopRequest.load() && !m_tickWakePending)
                m_tickCondition.Wait(m_tickMutex);
            continue;
        }
        PerformPortChange();
        ApplyPendingRequests();
        // Work off every whole tick of the platform clock since the last one.
        for (;;) {
            // With the last tick at 1000 and the clock at 1037, the ticks 1010, 1020 and 1030 are
            // run and the remaining 7 ms are left for later.
            const uint32_t now = Now();
            const uint32_t last = m_tickedTo.load();
            if (static_cast<uint32_t>(now - last) < kTickMs || m_stopRequest.load() || m_retired.load())
                break;
            TickOnce(last + kTickMs);
            // Moved on after the tick has run, since WaitTicksDone takes this value as proof that
            // the tick's work is finished.
            m_tickedTo = last + kTickMs;
            // A tick can ask for another baud rate; the port is changed before the next tick
            // counts on.
            PerformPortChange();
        }
    }
    m_threadRunning = 0;
}

void CCorvane485::ApplyPendingRequests()
{
    if (!m_hostLostPending.exchange(false))
        return;
    MutexLocker lock(LinkLock());
    ResetSession();
    m_reply.awaitingControlByte = 0;
}

void CCorvane485::TickOnce(uint32_t tick)
{
    MutexLocker lock(LinkLock());
    // A countdown armed at or after this tick starts with the next one.
    unsigned v = m_responseCountdown.load();
    // Compared with the tick being worked off, not with the present time, so that old ticks in a
    // catch-up do not use up a new countdown. Armed at 1005, a countdown of 1 ends at tick 1010;
    // armed at 1010, it ends at 1020. A countdown of n therefore lasts more than n-1 and at most n
    // ticks.
    if (v != 0 && static_cast<int32_t>(tick - m_responseArmedAt) > 0) {
        // Stored before the handler is called, because the handler may arm the countdown again and
        // a later store would overwrite that.
        m_responseCountdown = --v;
        if (v == 0)
            OnResponseTimer(0);
    }
    v = m_interByteCountdown.load();
    if (v != 0 && static_cast<int32_t>(tick - m_interByteArmedAt) > 0) {
        m_interByteCountdown = --v;
        if (v == 0)
            OnReceiveTimeout();
    }
    if (--m_housekeepingCountdown != 0)
        return;
    m_housekeepingCountdown = kHousekeepingTicks;
    v = m_reinitCountdown.load();
    if (v != 0) {
        m_reinitCountdown = --v;
        if (v == 0)
            Reinitialise();
    }
    // Read after the reinitialisation above, which cancels a running search.
    v = m_searchCountdown.load();
    if (v != 0) {
        m_searchCountdown = --v;
        if (v == 0)
            BaudSearchStep();
    }
}

void CCorvane485::OnByteReceived(void* self, unsigned char byte)
{
    static_cast<CCorvane485*>(self)->ReceiveByte(byte);
}

// Past the limit the noise is treated like a receive timeout, which arms the baud search and
// resets the session.
void CCorvane485::NoteNoise()
{
    const uint16_t n = static_cast<uint16_t>(g_noiseCount.load() + 1);
    if (n > kNoiseLimit) {
        g_noiseCount = 0;
        OnReceiveTimeout();
    } else {
        g_noiseCount = n;
    }
}

void CCorvane485::ReceiveByte(uint8_t byte)
{
    m_bytesReceived.fetch_add(1);
    if (m_retired.load())
        return;
    MutexLocker lock(LinkLock());
    // A pending host loss is applied before this byte is looked at, so the byte already belongs to
    // the new session.
    if (m_hostLostPending.exchange(false)) {
        ResetSession();
        m_reply.awaitingControlByte = 0;
    }
    // Any byte counts as activity, even an unreadable one: it shows the baud search that something
    // is sending.
    m_activity = 1;
    // A byte that is not taken as the awaited answer goes on to the frame receiver like any other.
    if (m_reply.awaitingControlByte && HandleAwaitedAnswer(byte))
        return;
    // Noted before Feed, which can change this state; the refusal of a frame below depends on how
    // things stood before the byte.
    const bool wasResynchronising = m_receiver.IsResynchronising();
    const CSerialFrameReceiver::Result r = m_receiver.Feed(byte);
    switch (m_receiver.LastTimeout()) {
    case CSerialFrameReceiver::kTimeoutStop: m_interByteCountdown = 0; break;
    case CSerialFrameReceiver::kTimeoutShort: ArmInterByte(Definition().shortInterByte); break;
    case CSerialFrameReceiver::kTimeoutNormal: ArmInterByte(Definition().interByte); break;
    default: break;
    }
    switch (r) {
    case CSerialFrameReceiver::kPending:
    case CSerialFrameReceiver::kControlByte:
        return;
    case CSerialFrameReceiver::kStrayByte:
        ClearReply();
        m_reply.resynchronising = 1;
        return;
    case CSerialFrameReceiver::kBadLength:
        ClearReply();
        m_reply.resynchronising = 1;
        UpdateLinkStatistics(kLinkLengthError);
        NoteNoise();
        return;
    case CSerialFrameReceiver::kNoise:
        NoteNoise();
        return;
    case CSerialFrameReceiver::kFrame:
    case CSerialFrameReceiver::kBadCheck:
    case CSerialFrameReceiver::kBadCheckAgain:
        break;
    }
    // Frames with a bad check also go through TakeFrame. A refused frame counts as noise just when
    // the receiver was already resynchronising.
    if (TakeFrame(r)) {
        g_noiseCount = 0;
    } else if (wasResynchronising) {
        NoteNoise();
    }
}

void CCorvane485::ArmInterByte(unsigned ticks)
{
    m_interByteArmedAt = Now();
    m_interByteCountdown = ticks;
    if (ticks != 0)
        NoteCountdownArmed();
}

// Unlike ArmInterByte, which is used in the middle of a frame, this also restarts the receiver.
// With 0 ticks the timer is stopped.
void CCorvane485::StartReceiveTimer(unsigned ticks)
{
    m_receiver.Restart();
    ArmInterByte(ticks);
}

void CCorvane485::StartResponseTimer(unsigned ticks)
{
    m_responseArmedAt = Now();
    m_responseCountdown = ticks;
    if (ticks != 0)
        NoteCountdownArmed();
}

void CCorvane485::SendFrame(bool noAwait)
{
    ClearReply();
    // Raised before the write, so that a control byte coming back quickly is already recognised as
    // the answer.
    if (!noAwait)
        m_reply.awaitingControlByte = 1;
    const unsigned size = m_answer.Size();
    if (!m_port || size == 0)
        return;
    if (m_port->Write(m_answer.Bytes(), static_cast<int>(size)) != static_cast<int>(size))
        ZR5_LOG(4, "serial host link %s: answer frame not written\n", PortName(m_portNumber));
}

void CCorvane485::SendControlByte(uint8_t byte)
{
    if (m_port && m_port->WriteByte(byte) != 1)
        ZR5_LOG(4, "serial host link %s: control byte not written\n", PortName(m_portNumber));
}

void CCorvane485::OnValidFrame()
{
    m_badFrames = 0;
    m_responseCountdown = 0;
    // A valid frame proves that the port's present rate is right, so a search still under way ends
    // with that rate.
    if (m_searchCountdown.load() != 0)
        ApplyPendingBaudRate();
    if (HostLinkMode() == 0 && g_Controller != nullptr && (m_role == kRoleRs485 || m_role == kRoleRs232)) {
        std::unique_ptr<MutexLocker> lock;
        lock.reset(new MutexLocker(g_Controller->ComponentLock()));
        g_Controller->SetActiveHostLink(this, AnsiString(""));
    }
}

// While a search runs, its index is the rate the port is set to, except for the armed mark, which
// means that no rate has been tried yet. If 115200 is configured and a frame is understood at
// index 3, the definition changes to 19200. The port already runs at that rate and is not
// reopened.
void CCorvane485::ApplyPendingBaudRate()
{
    const uint8_t index = m_searchIndex;
    m_searchIndex = 0;
    m_searchCountdown = 0;
    m_interByteCountdown = 0;
    SerialLinkDefinition copy = Definition();
    if (index != copy.baudIndex && index != kSearchArmed) {
        copy.baudIndex = index & 0x0F;
        ApplyDefinition(copy, false);
    }
}

// Counts bad frames in a row, as OnValidFrame sets the count back. At the limit a search is armed
// unless one is running, which keeps its progress.
void CCorvane485::CountBadFrame()
{
    if (++m_badFrames < kBadFrameLimit)
        return;
    m_badFrames = 0;
    if (m_searchCountdown.load() == 0)
        ArmBaudSearch();
    ClearSessionRequests();
    Resynchronise();
}

// Activity is cleared here so that the first search step can tell whether anything was received
// after the arming.
void CCorvane485::ArmBaudSearch()
{
    m_activity = 0;
    m_searchIndex = kSearchArmed;
    m_searchCountdown = kSearchArmSteps;
}

void CCorvane485::ResetSession()
{
    ClearSessionRequests();
    Resynchronise();
}

void CCorvane485::OnReceiveTimeout()
{
    if (m_searchCountdown.load() == 0)
        ArmBaudSearch();
    m_receiver.OnTimeout();
    ResetSession();
}

// Each call moves the search on by one rate: from armed to index 0, then 1 up to 7, and after 7
// back to the configured rate. A valid frame in between ends it through ApplyPendingBaudRate. The
// first step gives up on a silent line unless the controller's hard-reset status is set.
void CCorvane485::BaudSearchStep()
{
    const uint8_t index = m_searchIndex;
    const bool hardReset = g_Controller != nullptr && (g_Controller->GetStatus() & kStatusHardReset) != 0;
    const uint8_t configured = Definition().baudIndex;
    if (index == kSearchArmed && !m_activity && !hardReset) {
        // Nothing on the line since the search was armed: no search.
        SetPortBaudRate(configured);
        m_searchIndex = 0;
        m_searchCountdown = 0;
        ClearReply();
        return;
    }
    m_activity = 0;
    if (index == kSearchArmed) {
        m_searchIndex = 0;
        SetPortBaudRate(0);
        m_searchCountdown = kSearchArmSteps;
    } else if (index < 7) {
        m_searchIndex = static_cast<uint8_t>(index + 1);
        SetPortBaudRate(static_cast<uint8_t>(index + 1));
        m_searchCountdown = kSearchStepSteps;
    } else {
        UpdateLinkStatistics(kLinkBaudSearchDone);
        SetPortBaudRate(configured);
        m_searchIndex = 0;
        m_searchCountdown = 0;
        ClearReply();
    }
}

// Carries out the delayed rate change of ChangeBaudRate. The search is cancelled first, as its
// next step would set another rate.
void CCorvane485::Reinitialise()
{
    m_searchIndex = 0;
    m_searchCountdown = 0;
    SetPortBaudRate(Definition().baudIndex);
    ClearSessionRequests();
    Resynchronise();
}

// An index above 7 is ignored. On a running link this just leaves a request, and a newer request
// replaces one not yet carried out.
void CCorvane485::SetPortBaudRate(unsigned index)
{
    if (index > 7)
        return;
    if (!m_started.load() || !m_port) {
        if (m_port)
            m_port->SetBaudRate(BaudRateTable[index]);
        return;
    }
    // The port is closed and reopened by the tick thread, outside the link lock.
    m_portChanging = true;
    m_pendingRate = BaudRateTable[index];
    WakeTicks();
}

void CCorvane485::PerformPortChange()
{
    // Takes the request and clears it in one step. The table holds no rate of 0, so 0 means no
    // request; one that arrives during the reopening stays for the next call and keeps the
    // changing flag set.
    const uint32_t rate = m_pendingRate.exchange(0);
    if (rate == 0 || !m_port) {
        m_portChanging = m_pendingRate.load() != 0;
        return;
    }
    UpdateLinkStatistics(kLinkReopened);
    m_port->Close();
    Sleep(kReopenPauseMs);
    {
        MutexLocker lock(LinkLock());
        // Part of a frame received at the old rate cannot be continued at the new one, so the
        // receiver starts afresh with its timer stopped.
        StartReceiveTimer(0);
    }
    m_port->SetBaudRate(rate);
    if (!m_port->Open())
        ZR5_LOG(3, "serial host link: %s not reopened at %u baud\n", PortName(m_portNumber), rate);
    m_portChanging = m_pendingRate.load() != 0;
}

// True once the thread has caught up with the clock and no port change or host-loss reset is open,
// or when no thread runs. It looks about once per millisecond and wakes the thread each time; a
// timeout of 0 returns false without looking.
bool CCorvane485::WaitTicksDone(unsigned timeoutMs)
{
    for (unsigned waited = 0; waited < timeoutMs; ++waited) {
        const bool behind = static_cast<uint32_t>(Now() - m_tickedTo.load()) >= kTickMs;
        if (!m_threadRunning.load() || (!behind && !m_portChanging.load() && !m_hostLostPending.load()))
            return true;
        WakeTicks();
        usleep(1000);
    }
    return false;
}
