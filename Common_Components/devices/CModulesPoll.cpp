/*
 * Runs the controlling side of a serial module bus. A poll thread alternates one poll-all
 * broadcast with up to fifteen single transactions, and builds every outgoing frame in the shared
 * buffer m_tx. Work for a module is left as request bits in m_runtime, which SelectFor turns into
 * frames when the address has its turn. Received bytes enter through OnReceiveByte, which wakes
 * the poll thread once a frame is complete; ParseFrame and ProcessReply then work it off. A second
 * thread counts milliseconds to close reply windows. m_lock guards requests and definitions and is
 * released during waits, while ProcessTimers, called from outside, drives the slower countdowns.
 */
#include "devices/CModulesPoll.h"

#include <poll.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include "devices/ModuleBusBodies.h"
#include "platform/CSerialPort.h"
#include "platform/DebugLog.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"
#include "platform/TFileStreamParity.h"
#include "platform/WinApi.h"

using namespace ModuleBus;

namespace {
// Indexes into m_wake. Stop is never cleared once set, frame is consumed by WaitForWake, and
// timeout is cleared by ArmTimeout or when a window is extended.
const unsigned kWakeStop = 0;
const unsigned kWakeFrame = 1;
const unsigned kWakeTimeout = 2;
const uint32_t kTransactionTimeoutMs = 50;
const unsigned kAttempts = 3;
// Retry and offline periods are counted in ProcessTimers calls, not in milliseconds.
const uint16_t kRetryPeriod = 3;
const uint16_t kOfflinePeriod = 30;
// A module goes offline on the failure after this many retries: retries climbs 0, 1, 2, 3, and the
// fourth failure in a row sets offline.
const uint8_t kMaxRetries = 3;
const uint8_t kUnaddressedExpiry = 5;
const uint32_t kDefaultBaud = 115200;
// Set in the system status when the first defined module goes offline, and cleared when no defined
// module is offline any more.
const uint64_t kStatusModuleCommunication = 1ull << 17;
// While this status bit is set, SelectFor lets address 1 alone go beyond release and address
// assignment, and only if it is defined as a backplane.
const uint64_t kStatusBackplaneOnly = 1ull << 22;
const uint8_t kResetCauseIdle = 2;
const uint8_t kStatusCodeFailure = 12;
const uint8_t kStatusCodeRestored = 13;

// The lowest set bit of a non-zero value.
unsigned LowestBit(uint32_t v)
{
    // Zero would never leave the loop, so callers test for it first. For 12 (binary 1100) two
    // shifts bring a one to the bottom and the result is 2.
    unsigned n = 0;
    while ((v & 1u) == 0) {
        v >>= 1;
        ++n;
    }
    return n;
}
}  // namespace

// A port number outside 1 to 3 becomes 0, which means no port and no poll thread; TakeReplyWindow
// can still be fed by hand. Without a lock from the caller the object creates and owns one,
// otherwise the caller's lock must outlive it.
CModulesPoll::CModulesPoll(unsigned portNumber, PThreadMutex* lock)
    : m_portNumber(portNumber >= 1 && portNumber <= 3 ? portNumber : 0),
      m_ownLock(lock == nullptr ? new PThreadMutex(true) : nullptr),
      m_lock(lock != nullptr ? lock : m_ownLock.get())
{
    memset(m_identifications, 0, sizeof(m_identifications));
    memset(m_unaddressed, 0, sizeof(m_unaddressed));
    memset(m_statusWords, 0, sizeof(m_statusWords));
    memset(m_pendingRequests, 0, sizeof(m_pendingRequests));
    memset(m_knownSerials, 0, sizeof(m_knownSerials));
    memset(m_runtime, 0, sizeof(m_runtime));
    memset(m_outputCursor, 0, sizeof(m_outputCursor));
    memset(m_deletedSerial, 0, sizeof(m_deletedSerial));
    memset(m_inputNew, 0, sizeof(m_inputNew));
    memset(m_inputReported, 0, sizeof(m_inputReported));
    memset(m_floorImage, 0, sizeof(m_floorImage));
    memset(m_floorInputs, 0, sizeof(m_floorInputs));
    memset(m_sensorLevels, 0, sizeof(m_sensorLevels));
    memset(m_transfers, 0, sizeof(m_transfers));
    memset(m_chunk, 0, sizeof(m_chunk));
    memset(m_tx, 0, sizeof(m_tx));
    for (uint32_t& n : m_imageCount)
        n = 1;
    // Fresh counters and bus instance: after a program start every module
    // goes through address assignment and authentication again.
    for (ModuleRuntimeState& r : m_runtime) {
        uint8_t counters[3];
        RandomBytes(counters, sizeof(counters));
        r.transmitSequence = counters[0];
        r.pollCounter = counters[1];
        r.transactionCounter = counters[2];
    }
    RandomBytes(&m_busInstance, sizeof(m_busInstance));

    // These callbacks let the definitions change the request bits and start the bus. They capture
    // this, so the definitions must not call them once the poller is gone.
    ModuleDefinitionHooks& h = m_definitions.hooks;
    h.busEnabled = [this] { return hooks.busEnabled && hooks.busEnabled(); };
    h.moduleDeleted = [this](uint8_t address, uint32_t serial) {
        ModuleRuntimeState& r = m_runtime[address];
        // The serial is kept here because the release frame is built later, in SelectFor, when the
        // definition no longer supplies it.
        m_deletedSerial[address] = serial;
        r.requestA |= MODULE_REQ_RELEASE;
        r.answerCountdown = 0;
        m_identifications[address].bytes[0] = 0;
        // A deleted module can no longer answer, so its failure is closed here; otherwise it could
        // hold the communication status bit set for good.
        if (r.offline) {
            SetModuleStatusCode(address, kStatusCodeRestored);
            CommunicationRestored(address);
        }
    };
    h.moduleDefined = [this](uint8_t address) {
        m_runtime[address].requestA |= MODULE_REQ_ASSIGN;
        InitializeModule(address);
        m_scanPeriod = kDefinedScanPeriod;
    };
    h.modified = [this] { Post(26, CModuleDefinitions::kComponentType, 0); };
    h.start = [this] { Start(); };
    h.initListQueued = [this](uint8_t address) { m_runtime[address].requestA |= MODULE_REQ_INIT_LIST; };
    h.summaryRequested = [this](uint8_t address) { RequestSummary(address); };
    h.inputConfiguration = [this](unsigned input) -> uint8_t {
        uint8_t d[10];
        return points.inputDefinition && points.inputDefinition(input, d) ? d[3] : 0;
    };

    ComputeReplyWindow();
    if (m_portNumber != 0) {
        // Set before the thread is created, because the thread clears it as its last act; setting
        // it afterwards could overwrite that and leave the destructor waiting. The thread starts
        // last, after counters and hooks are in place.
        m_running = true;
        if (pthread_create(&m_pollThread, nullptr, PollThreadEntry, this) != 0) {
            m_running = false;
            ZR5_LOG(3, "module poll thread not created\n");
        }
    }
}

CModulesPoll::~CModulesPoll()
{
    // The stop flag comes first, so that a thread released from WaitWhileStopped or trying for the
    // lock sees it and leaves instead of starting another cycle.
    m_stop = true;
    m_stopped = false;
    Wake(kWakeStop);
    if (m_portNumber != 0) {
        // The poll thread uses m_port, so it has to be finished before Stop closes and frees the
        // port.
        while (m_running.load())
            Sleep(1);
        pthread_join(m_pollThread, nullptr);
    }
    Stop(true);
    CloseFirmwareFile();
}

// ---------------------------------------------------------------------------
// Start and stop

void CModulesPoll::ComputeReplyWindow()
{
    // The definitions give times in thousandths of the window's unit, scaled by the highest
    // defined address, or by kAddresses if nothing is defined. A margin is added: 20 for a
    // configured speed below 576, otherwise 10. With a base time of 2000, 500 per module and
    // highest address 8, the sum 6000 gives 6, and with the margin 16 ms.
    const ModulesPollData& d = m_definitions.Data();
    uint32_t n = m_definitions.HighestDefined();
    if (n == 0)
        n = kAddresses;
    uint32_t window = (d.baseTime + static_cast<uint32_t>(d.perModuleTime) * n) / 1000;
    const uint16_t speed = hooks.busSpeed ? hooks.busSpeed() : 0;
    window += speed != 0 && speed < 576 ? 20 : 10;
    m_replyWindow = window;
}

// Returns true if the port is open afterwards, including when it already was. With no module
// defined, the bus starts only if the busEnabled hook exists and agrees.
bool CModulesPoll::Start()
{
    MutexLocker lock(*m_lock);
    ComputeReplyWindow();
    if (m_definitions.HighestDefined() != 0)
        m_scanPeriod = kDefinedScanPeriod;
    else if (!hooks.busEnabled || !hooks.busEnabled())
        return false;
    if (m_portOpen)
        return true;
    return OpenPort();
}

bool CModulesPoll::OpenPort()
{
    if (m_portNumber == 0)
        return false;
    std::unique_ptr<CSerialPort> port(new CSerialPort(false));
    const uint16_t speed = hooks.busSpeed ? hooks.busSpeed() : 0;
    // The hook gives the speed in hundreds of baud so that it fits 16 bits: 576 means 57600. Zero
    // selects the default.
    port->SetBaudRate(speed != 0 ? static_cast<uint32_t>(speed) * 100u : kDefaultBaud);
    char name[8];
    snprintf(name, sizeof(name), "com%u:", m_portNumber);
    port->SetPortName(AnsiString(name));
    port->SetReceiveCallback(&CModulesPoll::OnReceiveByte, this);
    if (!port->Open()) {
        ZR5_LOG(3, "module bus port %s not opened\n", name);
        return false;
    }
    // The member takes the port only after a successful open; on failure the local pointer frees
    // it and m_port stays as it was.
    m_port = std::move(port);
    m_portOpen = true;
    {
        MutexLocker r(m_receiveLock);
        m_receiver.Clear();
        m_receptionEnabled = true;
    }
    if (!m_tickCreated) {
        // The tick thread has to exist before the poll thread is let go below, because reply
        // windows end only through its count. The running flag is set before creation for the same
        // reason as in the constructor.
        m_tickStop = false;
        m_tickRunning = true;
        if (pthread_create(&m_tickThread, nullptr, TickThreadEntry, this) != 0) {
            m_tickRunning = false;
            ZR5_LOG(3, "module bus tick thread not created\n");
            return false;
        }
        m_tickCreated = true;
    }
    if (hooks.secondTimer)
        hooks.secondTimer(true);
    // Cleared before the signal: the waiting thread tests the flag under m_pollMutex, so it either
    // sees the new value or is already waiting when the signal comes.
    m_stopped = false;
    {
        // The poll thread waits for the bus to start.
        MutexLocker p(m_pollMutex);
        m_pollCondition.Signal();
    }
    return true;
}

void CModulesPoll::StopTickThread()
{
    if (!m_tickCreated)
        return;
    // The thread tests this flag under the tick mutex before it waits, and the signal is given
    // under the same mutex, so the request cannot fall between test and wait.
    m_tickStop = true;
    {
        MutexLocker l(m_tickMutex);
        m_tickCondition.Signal();
    }
    while (m_tickRunning.load())
        Sleep(1);
    pthread_join(m_tickThread, nullptr);
    m_tickCreated = false;
}

// With keepStopped the poll thread parks in WaitWhileStopped until OpenPort clears m_stopped.
// Reception is switched off before the port is closed, so OnReceiveByte drops late bytes.
void CModulesPoll::Stop(bool keepStopped)
{
    if (keepStopped)
        m_stopped = true;
    m_receptionEnabled = false;
    if (m_port) {
        m_port->Close();
        m_port.reset();
    }
    m_portOpen = false;
    StopTickThread();
    if (hooks.secondTimer)
        hooks.secondTimer(false);
}

void CModulesPoll::Restart()
{
    MutexLocker lock(*m_lock);
    if (!hooks.busEnabled || !hooks.busEnabled())
        return;
    unsigned defined = 0;
    for (unsigned a = 1; a < kAddresses; ++a)
        defined += m_definitions.IsDefined(static_cast<uint8_t>(a)) ? 1 : 0;
    if (defined > 1)
        m_scanPeriod = kDefinedScanPeriod;
    // A countdown of 1 makes the next ProcessTimers call request a scan; if one is already
    // requested, the countdown is left alone.
    if (!m_scanRequested)
        m_scanCountdown = 1;
    if (!m_portOpen)
        OpenPort();
}

void CModulesPoll::RequestBaudRateChange()
{
    // Only leaves a note. The change itself is made by the poll thread at its next
    // SelectTransaction, between two transactions.
    if (!m_stopped)
        m_busSpeedChangeRequested = true;
}

// ---------------------------------------------------------------------------
// Threads and waiting

void* CModulesPoll::PollThreadEntry(void* self)
{
    static_cast<CModulesPoll*>(self)->PollThread();
    return nullptr;
}

void* CModulesPoll::TickThreadEntry(void* self)
{
    static_cast<CModulesPoll*>(self)->MillisecondThread();
    return nullptr;
}

bool CModulesPoll::LockForPoll()
{
    // The lock may be held by a thread that is ending the poller: give up
    // once stop is set instead of waiting for ever.
    while (!m_stop.load()) {
        if (pthread_mutex_trylock(m_lock->Native()) == 0)
            return true;
        Sleep(1);
    }
    return false;
}

void CModulesPoll::WaitWhileStopped()
{
    // Flags are tested again after each wake-up, because the condition is also signalled for
    // frames and timeouts.
    MutexLocker p(m_pollMutex);
    while (m_stopped.load() && !m_stop.load() && !m_wake[kWakeStop])
        m_pollCondition.Wait(m_pollMutex);
}

void CModulesPoll::PollThread()
{
    WaitWhileStopped();
    if (LockForPoll()) {
        // Every defined module starts as offline with one retry open, so a single good answer
        // brings it online: OnGoodAnswer counts retries from 1 to 0. Address 0 is left out because
        // it stands for modules without an address.
        for (unsigned a = 1; a < kAddresses; ++a) {
            if (!m_definitions.IsDefined(static_cast<uint8_t>(a)))
                continue;
            ModuleRuntimeState& r = m_runtime[a];
            r.requestA |= MODULE_REQ_ASSIGN;
            r.offline = 1;
            r.retries = 1;
            r.answerCountdown = kRetryPeriod;
        }
        m_lock->Unlock();
    }
    if (hooks.watchdogTask)
        hooks.watchdogTask(true);
    while (!m_stop.load()) {
        if (m_stopped.load()) {
            WaitWhileStopped();
            continue;
        }
        if (hooks.watchdogAlive)
            hooks.watchdogAlive();
        // Step 0 polls all modules and steps 1 to 15 each run one transaction, so module events
        // are collected at least once in every sixteen steps however much work is queued.
        for (unsigned step = 0; step < 16 && !m_stop.load() && !m_stopped.load(); ++step) {
            if (step == 0)
                PollAll();
            else
                RunTransaction();
        }
    }
    m_cyclesPerSecond = 0;
    if (hooks.watchdogTask)
        hooks.watchdogTask(false);
    // Has to be the last access to the object in this thread: the destructor waits for it before
    // it tears anything down.
    m_running = false;
}

void CModulesPoll::MillisecondThread()
{
    // Deadlines are absolute and advance by one millisecond, so a late wake-up does not add up
    // over a long window.
    timespec next;
    GetMonotonicTime(next);
    while (!m_tickStop.load()) {
        bool expired = false;
        {
            // The countdown is read under the tick mutex, under which it is
            // armed and signalled: an arm between the read and the wait
            // cannot be missed (the window would never end).
            MutexLocker l(m_tickMutex);
            if (m_tickStop.load())
                break;
            uint32_t countdown;
            {
                MutexLocker c(m_countdownMutex);
                countdown = m_tickCountdown;
            }
            if (countdown == 0) {
                m_tickCondition.Wait(m_tickMutex);
                // The deadline starts afresh after an idle wait. Otherwise it would lie far in the
                // past and the missed milliseconds would all expire at once, closing the new
                // window early.
                GetMonotonicTime(next);
            } else {
                AddMilliseconds(next, 1);
                expired = m_tickCondition.TimedWaitUntil(m_tickMutex, next) == ETIMEDOUT;
            }
        }
        // A signal means the countdown was set anew or the thread is to end; only a real timeout
        // counts as a tick.
        if (!expired)
            continue;
        // The tick mutex has been released by now. ArmTimeout takes the poll mutex before the tick
        // mutex, so taking them the other way round here could deadlock.
        MutexLocker p(m_pollMutex);
        MutexLocker c(m_countdownMutex);
        // Tested again because the countdown may have been changed since it was read above.
        // Reaching zero and setting the flag happen under the poll mutex, so ArmTimeout sees both
        // or neither.
        if (m_tickCountdown != 0 && --m_tickCountdown == 0) {
            m_wake[kWakeTimeout] = true;
            m_pollCondition.Signal();
        }
    }
    m_tickRunning = false;
}

void CModulesPoll::Wake(unsigned flag)
{
    MutexLocker p(m_pollMutex);
    m_wake[flag] = true;
    m_pollCondition.Signal();
}

void CModulesPoll::ArmTimeout(uint32_t ms)
{
    MutexLocker p(m_pollMutex);
    // A timeout left over from the previous window would end the new one at once.
    m_wake[kWakeTimeout] = false;
    // The tick under way may be partly over, so one is added to give at least the time asked for:
    // 50 ms is armed as 51 ticks.
    SetCountdown(ms + 1);
}

void CModulesPoll::SetCountdown(uint32_t ticks)
{
    // Lock order: tick mutex, then countdown mutex (as the tick thread).
    MutexLocker l(m_tickMutex);
    {
        MutexLocker c(m_countdownMutex);
        m_tickCountdown = ticks;
    }
    m_tickCondition.Signal();
}

bool CModulesPoll::TickRunning()
{
    MutexLocker c(m_countdownMutex);
    return m_tickCountdown != 0;
}

// True means a frame may be waiting. False means stop was set or the window closed with no frame;
// callers still check Frames(), because one may have been completed in between.
bool CModulesPoll::WaitForEvent()
{
    while (!WaitForWake()) {
        if (m_stop.load())
            return false;
        // The window has closed on the tick thread's count, but an answer
        // the line delivered in time may still lie in the port, not yet
        // taken by the receive thread (a loaded controller). It belongs to
        // this window; the next transmission would discard it unread.
        TakeQueuedInput();
        if (m_receiver.Frames() == 0 && !TickRunning())
            return false;
        // Bytes came (here or on the receive thread): they re-armed the
        // window, and the wait goes on as for any received byte.
    }
    return true;
}

void CModulesPoll::TakeQueuedInput()
{
    CSerialPort* port = m_port.get();
    if (port == nullptr || port->Descriptor() < 0)
        return;
    // A zero timeout only asks whether bytes are waiting, so this never delays the poll thread.
    pollfd waiting = {port->Descriptor(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0)
        return;
    ++m_windowsHeld;
    // Under the port lock, as the receive thread reads, so the bytes keep
    // their order whichever thread takes them.
    MutexLocker l(port->PortLock());
    unsigned char bytes[64];
    for (;;) {
        const int n = port->Read(bytes, sizeof(bytes));
        if (n <= 0)
            return;
        // Bytes go through the port's own receive path instead of straight into the receiver, so
        // the window is armed again just as for bytes taken by the receive thread.
        for (int i = 0; i < n; ++i)
            port->OnByteReceived(bytes[i]);
    }
}

// Stop outranks frames, and frames outrank the timeout, so an answer that completes together with
// the end of the window still counts.
bool CModulesPoll::WaitForWake()
{
    MutexLocker p(m_pollMutex);
    for (;;) {
        if (m_wake[kWakeStop] || m_stop.load())
            return false;
        if (m_wake[kWakeFrame]) {
            m_wake[kWakeFrame] = false;
            return true;
        }
        // One wake flag can stand for several frames, so the receiver is asked as well; otherwise
        // a frame left over from an earlier wake-up would wait for the next byte or the timeout.
        if (m_receiver.Frames() != 0)
            return true;
        if (m_wake[kWakeTimeout]) {
            const unsigned remaining = m_receiver.Remaining();
            // An unfinished frame earns another window only if its missing byte count has changed
            // since the last expiry. With 12 missing, then 7, the wait goes on; with 7 again the
            // sender has gone silent and the window closes.
            if (remaining != 0 && remaining != m_lastRemaining) {
                // A frame is arriving: give it another window.
                m_lastRemaining = remaining;
                m_wake[kWakeTimeout] = false;
                SetCountdown(m_replyWindow.load() + 1);
                continue;
            }
            m_lastRemaining = 0;
            return false;
        }
        m_pollCondition.Wait(m_pollMutex);
    }
}

// Runs on whichever thread takes bytes from the port. The receive lock is released before the poll
// mutex is taken, so the two are never nested here.
void CModulesPoll::OnReceiveByte(void* self, unsigned char byte)
{
    CModulesPoll* poll = static_cast<CModulesPoll*>(self);
    bool frame;
    {
        MutexLocker r(poll->m_receiveLock);
        if (!poll->m_receptionEnabled.load())
            return;
        frame = poll->m_receiver.Feed(byte);
    }
    // Each byte opens a full window again, so a window ends after a silence, not at a fixed time
    // after the transmission. The window is armed before the wake-up, so the poll thread finds the
    // tick running.
    poll->ArmTimeout(poll->m_replyWindow.load());
    if (frame)
        poll->Wake(kWakeFrame);
}

bool CModulesPoll::SendBuffer()
{
    {
        // Everything received before a transmission is thrown away, including unread frames: what
        // comes next has to be an answer to this buffer. Call it only when the earlier frames are
        // worked off or no longer wanted.
        MutexLocker r(m_receiveLock);
        m_receptionEnabled = false;
        m_receiver.Clear();
        m_receptionEnabled = true;
    }
    {
        MutexLocker p(m_pollMutex);
        m_wake[kWakeFrame] = false;
        m_lastRemaining = 0;
    }
    // A partial write counts as failure. The buffer is not cleared here, which lets RunTransaction
    // send the same bytes again.
    if (m_txFill == 0 || !m_port)
        return false;
    return m_port->Write(m_tx, static_cast<int>(m_txFill)) == static_cast<int>(m_txFill);
}

// ---------------------------------------------------------------------------
// Frames

bool CModulesPoll::BuildFrame(uint8_t address, uint8_t command, uint32_t argument, const uint8_t* data,
                              unsigned dataSize)
{
    (void)argument;
    // Appends to m_tx instead of replacing it, so one transmission can carry several frames;
    // callers use ClearTransmit to begin a new one. Frames to a module take the next value of its
    // transmit counter, and frames to the poll-all address go out with 0.
    uint8_t seq = 0;
    uint8_t* counter = address < kAddresses ? &m_runtime[address].transmitSequence : nullptr;
    if (command == MODULE_CMD_SCAN || command == MODULE_CMD_ASSIGN_ADDRESS || command == MODULE_CMD_BUS_SPEED ||
        (command == MODULE_CMD_IDENTIFY && address == kAddressBroadcast) || counter == nullptr) {
        // Broadcast frames carry a random SEQ and leave the counters alone.
        if (command != MODULE_CMD_POLL_ALL)
            RandomBytes(&seq, 1);
        if (command == MODULE_CMD_SCAN || command == MODULE_CMD_ASSIGN_ADDRESS)
            address = kAddressBroadcast;
    } else {
        seq = (*counter)++;
    }
    unsigned size = m_codec.BuildFrame(m_tx + m_txFill, sizeof(m_tx) - m_txFill, address, command, seq, data, dataSize);
    if (size == 0) {
        // The frame never left, so the number is given back; otherwise the next frame to this
        // module would skip one.
        if (counter != nullptr && address < kAddresses)
            --(*counter);
        ZR5_LOG(3, "module command %u to %u not built\n", command, address);
        return false;
    }
    m_txFill += size;
    return true;
}

int CModulesPoll::ParseFrame(bool transaction)
{
    const unsigned available = m_receiver.Available();
    const uint8_t* data = m_receiver.Data();
    if (available < kFrameOverhead)
        return -1;
    uint8_t* counter = nullptr;
    // Poll answers and transaction answers are checked against separate counters, which the
    // assignment frame hands to the module as a pair. The caller's flag must therefore match the
    // kind of window.
    if (data[2] >= 1 && data[2] < kAddresses) {
        ModuleRuntimeState& r = m_runtime[data[2]];
        counter = transaction ? &r.transactionCounter : &r.pollCounter;
    }
    ModuleFrameCheck check = m_codec.ParseFrame(data, available, counter, &m_frame);
    if (!check.isFrame) {
        // Not one of ours (an address past 63): stepped over.
        SkipFrame();
        return -1;
    }
    ModuleRuntimeState& r = m_runtime[check.address];
    r.replyState = check.state;
    // The counters of both sides no longer agree; a new assignment gives the module fresh ones.
    if (check.state == MODULE_REPLY_SEQUENCE_ERROR)
        r.requestA |= MODULE_REQ_ASSIGN;
    if (check.state != MODULE_REPLY_ACCEPTED) {
        // Nothing of a refused frame is read.
        m_frame.address = check.address;
        m_frame.code = 0;
        m_frame.bodyLength = 0;
    }
    return check.address;
}

void CModulesPoll::SkipFrame()
{
    const unsigned available = m_receiver.Available();
    const uint8_t* data = m_receiver.Data();
    // Byte 1 holds the body length. If it is out of range, or the frame it implies is longer than
    // what is buffered, all available bytes are dropped, because the start of the next frame
    // cannot be known.
    unsigned size = available >= 2 && data[1] < kLenLimit ? data[1] + kFrameOverhead : available;
    m_receiver.Advance(size != 0 && size <= available ? size : available);
    m_receiver.TakeFrame();
}

uint8_t CModulesPoll::ProcessReply(uint8_t address, bool acknowledge)
{
    ModuleRuntimeState& r = m_runtime[address];
    uint8_t state = r.replyState;
    const uint8_t code = m_frame.ReplyCode();
    // Frames refused for key, sequence or checksum never reach DispatchReply; their state is
    // passed on unchanged for the acknowledgement and the caller.
    if (state != MODULE_REPLY_KEY_FAILURE && state != MODULE_REPLY_SEQUENCE_ERROR && state != MODULE_REPLY_CRC_ERROR)
        state = CModuleBusCodec::ReplyLengthAccepted(m_frame) && DispatchReply(address) ? MODULE_REPLY_HANDLED
                                                                                        : MODULE_REPLY_NOT_HANDLED;
    // The acknowledgement is only added to m_tx here; PollAll sends it after the window. Address 0
    // gets none, as it names no single module, and neither do status replies.
    if (acknowledge && address != 0 && code != MODULE_REPLY_STATUS && state != MODULE_REPLY_ACCEPTED) {
        uint8_t body[2];
        unsigned n = ModuleBusBody::Acknowledge(body, state, r.pollCounter);
        BuildFrame(address, MODULE_CMD_ACKNOWLEDGE, 0, body, n);
        if (state == MODULE_REPLY_HANDLED && m_definitions.IsDefined(address))
            OnGoodAnswer(address);
    }
    r.replyState = MODULE_REPLY_ACCEPTED;
    // The frame is consumed here, so callers must not skip it again.
    SkipFrame();
    return state;
}

// ---------------------------------------------------------------------------
// Poll cycle

void CModulesPoll::PollAll()
{
    if (!LockForPoll())
        return;
    // The poll is built and sent under the lock and the buffer is then emptied, so that it
    // collects only acknowledgements during the window. The lock is free while waiting, which lets
    // other threads post requests meanwhile.
    ClearTransmit();
    BuildFrame(kAddressPollAll, MODULE_CMD_POLL_ALL, 0);
    SendBuffer();
    ++m_pollAllCount;
    ClearTransmit();
    m_lock->Unlock();

    ArmTimeout(m_replyWindow.load());
    while (TickRunning() || m_receiver.Frames() != 0) {
        if (!WaitForEvent() && m_receiver.Frames() == 0)
            break;
        if (!LockForPoll())
            return;
        WorkOffPollAllReplies();
        m_lock->Unlock();
    }
    // The acknowledgements of all modules heard leave in one write, and only once the window is
    // over, so they do not collide with answers still coming in.
    if (m_txFill != 0 && LockForPoll()) {
        SendBuffer();
        ClearTransmit();
        m_lock->Unlock();
    }
}

void CModulesPoll::WorkOffPollAllReplies()
{
    while (m_receiver.Frames() != 0) {
        int address = ParseFrame(false);
        if (address < 0)
            continue;
        if (address == 0 || (m_runtime[address].requestA & MODULE_REQ_AUTHENTICATE) != 0) {
            // Unaddressed senders and modules being authenticated are
            // not heard in this window.
            m_runtime[address].replyState = MODULE_REPLY_ACCEPTED;
            SkipFrame();
            continue;
        }
        ProcessReply(static_cast<uint8_t>(address), true);
    }
}

// Stops at the first good answer or sequence error; frames behind it are dropped by the next
// SendBuffer. For a broadcast every reply is processed and neither flag is set, so the caller
// listens until the window closes.
void CModulesPoll::WorkOffTransactionReplies(uint8_t address, bool forModule, bool* answered, bool* sequenceError)
{
    while (m_receiver.Frames() != 0 && !*answered && !*sequenceError) {
        int from = ParseFrame(true);
        if (from < 0)
            continue;
        if (forModule && from != address) {
            m_runtime[from].replyState = MODULE_REPLY_ACCEPTED;
            SkipFrame();
            continue;
        }
        const uint8_t state = ProcessReply(static_cast<uint8_t>(from), false);
        if (!forModule)
            continue;
        if (state == MODULE_REPLY_HANDLED)
            *answered = true;
        else if (state == MODULE_REPLY_SEQUENCE_ERROR)
            *sequenceError = true;
        else if (state == MODULE_REPLY_NOT_HANDLED)
            m_sentRefused = true;
    }
}

// Runs one reply window on bytes given by the caller, without port or waiting. For a transaction
// the selection is made for real, so request bits are used up, but the frame is dropped unsent.
// Returns the address served, 0 for a poll window, or -1 if nothing was selected.
int CModulesPoll::TakeReplyWindow(const uint8_t* bytes, unsigned count, bool transaction)
{
    MutexLocker lock(*m_lock);
    uint8_t address = 0;
    SelectionKind kind = kSelectModule;
    ClearTransmit();
    if (transaction) {
        address = SelectTransaction(&kind);
        if (address == 0 || m_txFill == 0) {
            ClearTransmit();
            return -1;
        }
    }
    ClearTransmit();
    {
        MutexLocker r(m_receiveLock);
        m_receiver.Clear();
        for (unsigned i = 0; i < count; ++i)
            m_receiver.Feed(bytes[i]);
    }
    if (!transaction) {
        WorkOffPollAllReplies();
        ClearTransmit();
        return 0;
    }
    const bool forModule = kind != kSelectBroadcast;
    bool answered = false;
    bool sequenceError = false;
    WorkOffTransactionReplies(address, forModule, &answered, &sequenceError);
    if (forModule && address < kAddresses && m_definitions.IsDefined(address) && answered)
        OnGoodAnswer(address);
    ClearTransmit();
    return address;
}

void CModulesPoll::RunTransaction()
{
    if (!LockForPoll())
        return;
    ClearTransmit();
    SelectionKind kind = kSelectModule;
    const uint8_t address = SelectTransaction(&kind);
    if (address == 0 || m_txFill == 0) {
        // Nothing to send (or a state that never leaves the controller).
        m_lock->Unlock();
        // Keeps an idle bus from spinning: with nothing to do, the fifteen transaction steps
        // between two polls pause at least about 15 ms.
        Sleep(1);
        return;
    }
    const bool forModule = kind != kSelectBroadcast;
    // Only a module that is online is asked three times. An offline one or a broadcast gets one
    // attempt, so absent modules do not slow down the others.
    const unsigned attempts = forModule && address < kAddresses && !m_runtime[address].offline ? kAttempts : 1;
    bool answered = false;
    bool sequenceError = false;
    for (unsigned attempt = 0; attempt < attempts && !answered && !sequenceError && !m_stop.load(); ++attempt) {
        SendBuffer();
        m_lock->Unlock();
        ArmTimeout(kTransactionTimeoutMs);
        bool locked = false;
        while (!answered && !sequenceError) {
            if (!WaitForEvent() && m_receiver.Frames() == 0)
                break;
            if (!LockForPoll())
                return;
            locked = true;
            WorkOffTransactionReplies(address, forModule, &answered, &sequenceError);
            m_lock->Unlock();
            locked = false;
        }
        // The lock must be held again at this point, both for the next SendBuffer and for the
        // bookkeeping after the loop.
        if (!locked && !LockForPoll())
            return;
    }
    if (forModule && address < kAddresses && m_definitions.IsDefined(address)) {
        if (answered) {
            // Three silent or unusable attempts count as one failure. For an offline module
            // nothing is counted here; its answer countdown in ProcessTimers asks for the next
            // assignment.
            OnGoodAnswer(address);
        } else if (attempts == kAttempts) {
            if (!m_sentRefused)
                AskAgain(address);
            OnAnswerTimeout(address);
        }
    }
    ClearTransmit();
    m_lock->Unlock();
}

// ---------------------------------------------------------------------------
// Transaction selection

void CModulesPoll::HandleBusSpeedChange()
{
    // Called with the lock held; it is given up during the transmissions and pauses, which take
    // over 2.6 seconds, so that other threads are not blocked.
    m_busSpeedChangeRequested = false;
    const uint16_t speed = hooks.busSpeed ? hooks.busSpeed() : 0;
    if (!m_portOpen || speed == 0)
        return;
    ClearTransmit();
    uint8_t body[ModuleBusBody::kMaxBodyData];
    unsigned n = ModuleBusBody::BusSpeed(body, static_cast<uint32_t>(speed) * 100u);
    BuildFrame(kAddressBroadcast, MODULE_CMD_BUS_SPEED, 0, body, n);
    m_lock->Unlock();
    // No answer is awaited, so the frame is sent three times. The port keeps the old rate until
    // these have had time to leave the line, and only then follows the modules.
    for (int i = 0; i < 3; ++i) {
        SendBuffer();
        Sleep(5);
    }
    Sleep(100);
    if (m_port)
        m_port->SetBaudRate(static_cast<uint32_t>(speed) * 100u);
    Sleep(2500);
    while (!LockForPoll() && !m_stop.load()) {
    }
    ClearTransmit();
    // The margin in the reply window depends on the speed, so it is worked out again.
    ComputeReplyWindow();
}

// Goes round the addresses from the one after m_cursor, so a busy module cannot keep the others
// waiting. Returns the address served, or 0 if there is nothing to send; the frame is then in
// m_tx. Unaddressed modules and scans are served only when the walk chose no module.
uint8_t CModulesPoll::SelectTransaction(SelectionKind* kind)
{
    *kind = kSelectModule;
    memset(&m_sent, 0, sizeof(m_sent));
    m_sentRefused = false;
    if (m_busSpeedChangeRequested) {
        HandleBusSpeedChange();
        return 0;
    }
    int remembered = 0;
    for (unsigned a = m_cursor + 1u; a < kAddresses; ++a) {
        bool chunk = false;
        SelectionKind k = kSelectModule;
        int chosen = SelectFor(static_cast<uint8_t>(a), &k, &chunk);
        if (chosen < 0)
            break;   // the walk ends here
        if (chosen == 0)
            continue;
        // A firmware chunk does not end the walk: a later address with other work is preferred, so
        // a long transfer does not starve it. m_tx is not cleared in between, so whatever the
        // chunk put there leaves in the same transmission.
        if (chunk) {
            if (remembered == 0)
                remembered = static_cast<int>(a);
            continue;
        }
        m_cursor = static_cast<uint8_t>(a);
        *kind = k;
        return static_cast<uint8_t>(a);
    }
    if (remembered != 0) {
        m_cursor = static_cast<uint8_t>(remembered);
        return static_cast<uint8_t>(remembered);
    }
    // The walk reached its end, so the next one starts again at address 1.
    m_cursor = 0;
    uint8_t body[ModuleBusBody::kMaxBodyData];
    for (UnaddressedModule& u : m_unaddressed) {
        if (!u.inUse || u.identificationRequested)
            continue;
        unsigned n = ModuleBusBody::Identify(body, u.serial);
        if (!BuildFrame(kAddressBroadcast, MODULE_CMD_IDENTIFY, 0, body, n))
            return 0;
        // Marked so that each entry is asked once. The expiry starts only now, which means an
        // entry still waiting for its turn does not run out.
        u.identificationRequested = true;
        u.expiry = kUnaddressedExpiry;
        *kind = kSelectBroadcast;
        return kAddressBroadcast;
    }
    if (m_scanRequested) {
        m_scanRequested = false;
        unsigned n = ModuleBusBody::Scan(body, m_busInstance);
        if (!BuildFrame(kAddressBroadcast, MODULE_CMD_SCAN, 0, body, n))
            return 0;
        *kind = kSelectBroadcast;
        return kAddressBroadcast;
    }
    return 0;
}

// 1: chosen; 0: next address; -1: the walk ends.
int CModulesPoll::SelectFor(uint8_t a, SelectionKind* kind, bool* firmwareChunk)
{
    // The order of the tests is the order of service. Release and assignment come before the
    // offline test because they are what an offline module needs; everything behind authentication
    // waits until that has finished.
    ModuleRuntimeState& r = m_runtime[a];
    const Rs485ModuleDefinition& d = *m_definitions.Definition(a);
    uint8_t body[ModuleBusBody::kMaxBodyData];
    if ((r.requestA | r.requestB | r.requestC | r.requestD) == 0)
        return 0;
    if (r.requestA & MODULE_REQ_RELEASE) {
        r.requestA &= static_cast<uint8_t>(~MODULE_REQ_RELEASE);
        r.offline = 1;
        unsigned n = ModuleBusBody::Release(body, m_deletedSerial[a]);
        return BuildFrame(a, MODULE_CMD_RELEASE, 0, body, n) ? 1 : 0;
    }
    const bool defined = d.IsDefined();
    if (defined && (r.requestA & MODULE_REQ_ASSIGN)) {
        r.requestA &= static_cast<uint8_t>(~MODULE_REQ_ASSIGN);
        // Both receive counters are chosen afresh and stored before the frame carries them to the
        // module, so the next answers are checked against the same values.
        uint8_t counters[2];
        RandomBytes(counters, sizeof(counters));
        r.transactionCounter = counters[0];
        r.pollCounter = counters[1];
        unsigned n = ModuleBusBody::AssignAddress(body, a, d.serial, counters[0], counters[1], r.transmitSequence,
                                                  m_busInstance);
        *kind = kSelectAssignment;
        return BuildFrame(a, MODULE_CMD_ASSIGN_ADDRESS, 0, body, n) ? 1 : 0;
    }
    if (hooks.status && (hooks.status() & kStatusBackplaneOnly) &&
        !(a == 1 && defined && d.moduleClass == MODULE_CLASS_BACKPLANE))
        return -1;
    if (!defined || r.offline)
        return 0;
    if (r.requestA & MODULE_REQ_AUTHENTICATE) {
        // Each turn moves the authentication by one step. The request bit stays set until it
        // succeeds, which also makes WorkOffPollAllReplies ignore the module meanwhile.
        switch (m_auth[a].Step(d.serial, m_codec.SessionKeySlot(a))) {
        case CModuleAuthentication::kSendRequest:
            return BuildFrame(a, MODULE_CMD_AUTH_REQUEST, 0) ? 1 : 0;
        case CModuleAuthentication::kSendChallenge:
            return BuildFrame(a, MODULE_CMD_AUTH_CHALLENGE, 0, m_auth[a].ChallengeBody(),
                              CModuleAuthentication::kChallengeBodySize)
                       ? 1
                       : 0;
        case CModuleAuthentication::kAuthenticated:
            r.requestA &= static_cast<uint8_t>(~MODULE_REQ_AUTHENTICATE);
            break;
        case CModuleAuthentication::kFailed:
            ZR5_LOG(4, "module %u refused authentication\n", a);
            // The module is set aside for 30 ProcessTimers calls; the expiry then requests an
            // assignment, which starts the sequence over.
            r.offline = 1;
            r.answerCountdown = kOfflinePeriod;
            return 0;
        default:
            return 0;
        }
    }
    if (r.requestA & MODULE_REQ_INIT_LIST) {
        // One entry goes out per turn. The bit is cleared only when no entry is left, so the list
        // continues on the next rounds.
        if (SendInitEntry(a))
            return 1;
        r.requestA &= static_cast<uint8_t>(~MODULE_REQ_INIT_LIST);
        return 0;
    }
    if (r.requestA & MODULE_REQ_IDENTIFY) {
        r.requestA &= static_cast<uint8_t>(~MODULE_REQ_IDENTIFY);
        unsigned n = ModuleBusBody::Identify(body, d.serial);
        return Sent(a, MODULE_REQ_IDENTIFY, 0, BuildFrame(a, MODULE_CMD_IDENTIFY, 0, body, n));
    }
    if (r.requestA & MODULE_REQ_OUTPUTS) {
        const uint8_t cursor = m_outputCursor[a];
        if (SendNextPointState(a)) {
            // The point just sent is the one before the cursor.
            const uint8_t p = static_cast<uint8_t>(m_outputCursor[a] - 1u);
            // If the cursor moved from 3 to 4, point 3 was sent and is remembered, so that
            // AskAgain can put it back. If the cursor did not move up, the point cannot be told
            // from it and nothing is recorded.
            if (m_outputCursor[a] > cursor && p < ModuleRuntimeState::kPoints) {
                m_sent.point = p;
                m_sent.pointState = m_sentPointState;
                m_sent.hasPoint = true;
            }
            return Sent(a, 0, 0, true);
        }
        r.requestA &= static_cast<uint8_t>(~MODULE_REQ_OUTPUTS);
        return 0;
    }
    if (r.requestA & MODULE_REQ_SUMMARY) {
        r.requestA &= static_cast<uint8_t>(~MODULE_REQ_SUMMARY);
        unsigned n = SummaryBody(a, body);
        return Sent(a, MODULE_REQ_SUMMARY, 0, BuildFrame(a, MODULE_CMD_POINT_GROUP_SUMMARY, 0, body, n));
    }
    if (r.requestB & MODULE_REQ_PENDING) {
        if (m_pendingRequests[a] != 0) {
            // Requests go lowest number first, one per turn: with bits 1 and 3 set, request 1 is
            // sent and bit 3 stays for later. The summary bit in requestB is cleared on the turn
            // after the last.
            unsigned bit = LowestBit(m_pendingRequests[a]);
            m_pendingRequests[a] &= ~(1u << bit);
            unsigned n = ModuleBusBody::Request(body, static_cast<uint8_t>(bit));
            return BuildFrame(a, MODULE_CMD_REQUEST, 0, body, n) ? 1 : 0;
        }
        r.requestB &= static_cast<uint8_t>(~MODULE_REQ_PENDING);
        return 0;
    }
    if (r.requestB & MODULE_REQ_FIRMWARE) {
        const unsigned before = m_txFill;
        switch (SendingModuleFirmware(a)) {
        case kFirmwareChunk:
            *firmwareChunk = true;
            return 1;
        case kFirmwareFinished:
            EndFirmwareTransfer(a);
            // A closing frame (abort) still leaves with this transmission.
            if (m_txFill != before) {
                *firmwareChunk = true;
                return 1;
            }
            return 0;
        default:
            return 0;
        }
    }
    if (r.requestB & MODULE_REQ_TIME) {
        r.requestB &= static_cast<uint8_t>(~MODULE_REQ_TIME);
        int16_t zone = 0;
        uint32_t seconds = 0;
        // The hook is optional; without it zone and seconds go out as 0.
        if (hooks.moduleTime)
            hooks.moduleTime(&zone, &seconds);
        ZR5_LOG(5, "CModulesPoll::SendModuleTime Epoc-> %lu \n", static_cast<unsigned long>(seconds));
        ZR5_LOG(5, "CModulesPoll::SendModuleTime TZ Offset-> %d \n", zone);
        unsigned n = ModuleBusBody::Time(body, zone, seconds);
        return Sent(a, 0, MODULE_REQ_TIME, BuildFrame(a, MODULE_CMD_TIME, 0, body, n));
    }
    if (r.requestB & MODULE_REQ_NETWORK) {
        r.requestB &= static_cast<uint8_t>(~MODULE_REQ_NETWORK);
        uint8_t ip[1220];
        memset(ip, 0, sizeof(ip));
        if (hooks.ipConfiguration)
            hooks.ipConfiguration(ip, sizeof(ip));
        unsigned n = ModuleBusBody::Network(body, ip, sizeof(ip));
        return Sent(a, 0, MODULE_REQ_NETWORK, BuildFrame(a, MODULE_CMD_NETWORK, 0, body, n));
    }
    return 0;
}

// Records which request bits the selection has just taken, so that AskAgain can restore them after
// a failure. SelectTransaction empties the record first, so it describes the current transmission
// only.
int CModulesPoll::Sent(uint8_t address, uint8_t requestA, uint8_t requestB, bool built)
{
    if (!built)
        return 0;
    m_sent.address = address;
    m_sent.requestA = requestA;
    m_sent.requestB = requestB;
    return 1;
}

void CModulesPoll::AskAgain(uint8_t address)
{
    // The module did not answer what it was sent (no answer, or none that
    // could be trusted; a refusal is an answer): a request that the
    // selection took is put back, so it goes once the module answers again
    // (identification, summary, time and network settings, an output
    // state). An output state is put back only while no newer one waits.
    if (m_sent.address != address || address == 0 || address >= kAddresses)
        return;
    ModuleRuntimeState& r = m_runtime[address];
    r.requestA |= m_sent.requestA;
    r.requestB |= m_sent.requestB;
    // A waiting newer state must not be overwritten by the older one. The cursor is set back as
    // well: if point 4 was lost and the cursor stands at 5, it returns to 4, or the point would be
    // passed over.
    if (m_sent.hasPoint && r.points[m_sent.point].bytes[0] == 0) {
        r.points[m_sent.point] = m_sent.pointState;
        if (m_outputCursor[address] > m_sent.point)
            m_outputCursor[address] = m_sent.point;
        r.requestA |= MODULE_REQ_OUTPUTS;
    }
    memset(&m_sent, 0, sizeof(m_sent));
}

// ---------------------------------------------------------------------------
// Answers and failures

bool CModulesPoll::AnyOtherOffline(uint8_t address) const
{
    // The given address is left out because the caller is just restoring or deleting it; during
    // deletion its offline flag is still set.
    for (unsigned a = 1; a < kAddresses; ++a)
        if (a != address && m_definitions.IsDefined(static_cast<uint8_t>(a)) && m_runtime[a].offline)
            return true;
    return false;
}

void CModulesPoll::CommunicationRestored(uint8_t address)
{
    if (AnyOtherOffline(address))
        return;
    if (hooks.setStatusBits)
        hooks.setStatusBits(kStatusModuleCommunication, false);
    Post(24, 0, kStatusModuleCommunication);
}

void CModulesPoll::OnGoodAnswer(uint8_t address)
{
    ModuleRuntimeState& r = m_runtime[address];
    // Two countdown calls per unit of offline time: a value of 15 gives 30. Each good answer
    // starts it again, so it expires only after a lasting silence.
    const uint16_t online = static_cast<uint16_t>(2u * m_definitions.Data().offlineTime);
    if (r.offline) {
        // A module that failed comes back slowly. It went offline with retries at 3, so it needs
        // three good answers, each but the last requesting another assignment, before it counts as
        // online.
        if (r.retries != 0)
            --r.retries;
        if (r.retries != 0) {
            r.answerCountdown = kRetryPeriod;
            r.requestA |= MODULE_REQ_ASSIGN;
            return;
        }
        // Cleared before InitializeModule queues its work, because SelectFor passes over offline
        // modules.
        r.offline = 0;
        SetModuleStatusCode(address, kStatusCodeRestored);
        CommunicationRestored(address);
        r.answerCountdown = online;
        InitializeModule(address);
        return;
    }
    if (r.retries == 0) {
        r.answerCountdown = online;
        return;
    }
    if (--r.retries == 0) {
        r.answerCountdown = online;
        // The module has recovered without going offline, so an assignment still queued from the
        // failures is no longer needed.
        r.requestA &= static_cast<uint8_t>(~MODULE_REQ_ASSIGN);
    } else {
        r.answerCountdown = kRetryPeriod;
        r.requestA |= MODULE_REQ_ASSIGN;
    }
}

// Reached from two sides: a transaction whose three attempts failed, and an answer countdown that
// ran out in ProcessTimers. For an offline module it only asks for another assignment every 30
// calls.
void CModulesPoll::OnAnswerTimeout(uint8_t address)
{
    ModuleRuntimeState& r = m_runtime[address];
    if (r.offline) {
        r.requestA |= MODULE_REQ_ASSIGN;
        r.answerCountdown = kOfflinePeriod;
        return;
    }
    if (r.retries < kMaxRetries) {
        ++r.retries;
        r.answerCountdown = kRetryPeriod;
        r.requestA |= MODULE_REQ_ASSIGN;
        return;
    }
    r.offline = 1;
    SetModuleStatusCode(address, kStatusCodeFailure);
    // The message goes out for the first module lost, not for each further one, as the status bit
    // is shared by all modules. Without a status hook it is posted every time.
    if (!hooks.status || (hooks.status() & kStatusModuleCommunication) == 0) {
        if (hooks.setStatusBits)
            hooks.setStatusBits(kStatusModuleCommunication, true);
        Post(24, 0, kStatusModuleCommunication);
    }
    r.answerCountdown = kOfflinePeriod;
}

void CModulesPoll::InitializeModule(uint8_t address)
{
    // Some callers already hold this lock, others do not; it is recursive, so taking it again is
    // allowed.
    MutexLocker lock(*m_lock);
    if (address >= kAddresses)
        return;
    ModuleRuntimeState& r = m_runtime[address];
    // Authentication starts from the beginning, and the requests queued below stay waiting until
    // it is complete, because SelectFor tests for it first.
    m_auth[address].Reset();
    r.requestA |= MODULE_REQ_AUTHENTICATE;
    r.answerCountdown = kRetryPeriod;
    m_definitions.BuildInitList(address);
    RefreshModuleOutputs(address);
    PostModuleRequest(address, 0);
    // A transfer cannot continue across a restart of the module, so it is dropped together with
    // its request bit. The record is cleared after the file is closed, since its class decides
    // whether there is a file to close.
    if (m_transfers[address].active) {
        if (m_transfers[address].moduleClass < kModuleClassCount)
            CloseFirmwareFile();
        memset(&m_transfers[address], 0, sizeof(m_transfers[address]));
        r.requestB &= static_cast<uint8_t>(~MODULE_REQ_FIRMWARE);
    }
    m_identifications[address].bytes[0] = 0;
    r.requestA |= MODULE_REQ_IDENTIFY;
    r.requestB |= MODULE_REQ_TIME | MODULE_REQ_NETWORK;
}

// ---------------------------------------------------------------------------
// Housekeeping and requests

void CModulesPoll::RequestScan()
{
    m_scanRequested = true;
    // Setting the countdown again makes scans repeat every m_scanPeriod calls of ProcessTimers.
    m_scanCountdown = m_scanPeriod;
}

void CModulesPoll::ProcessTimers()
{
    MutexLocker lock(*m_lock);
    // For this reset cause all countdowns stand still, so no module is declared lost meanwhile.
    if (hooks.resetCause && hooks.resetCause() == kResetCauseIdle)
        return;
    for (unsigned a = 0; a < kAddresses; ++a) {
        ModuleRuntimeState& r = m_runtime[a];
        if (r.busyCountdown != 0 && --r.busyCountdown == 0)
            r.busy = 0;
        // A countdown of 0 is switched off and does not fire. For an address that is no longer
        // defined it runs out without effect.
        if (r.answerCountdown != 0 && --r.answerCountdown == 0 && m_definitions.IsDefined(static_cast<uint8_t>(a)))
            OnAnswerTimeout(static_cast<uint8_t>(a));
    }
    if (m_scanCountdown != 0 && --m_scanCountdown == 0)
        RequestScan();
    for (UnaddressedModule& u : m_unaddressed)
        if (u.expiry != 0 && --u.expiry == 0)
            memset(&u, 0, sizeof(u));
    // Counts the poll-all cycles since the last call, capped at 255 to fit one byte.
    m_cyclesPerSecond = static_cast<uint8_t>(m_pollAllCount > 255 ? 255 : m_pollAllCount);
    m_pollAllCount = 0;
}

void CModulesPoll::PostModuleRequest(uint8_t address, unsigned n)
{
    if (address >= kAddresses || n >= 32)
        return;
    MutexLocker lock(*m_lock);
    // Each request number is one bit, so posting the same one twice before it is sent yields one
    // frame. Numbers from 32 on have no bit and are refused above.
    m_pendingRequests[address] |= 1u << n;
    m_runtime[address].requestB |= MODULE_REQ_PENDING;
}

void CModulesPoll::StartModuleScan()
{
    MutexLocker lock(*m_lock);
    // Forgetting all serials lets modules that were already found by an earlier scan be treated as
    // new.
    memset(m_knownSerials, 0, sizeof(m_knownSerials));
    RequestScan();
}

void CModulesPoll::RequestModuleIdentification(uint8_t address, uint32_t serial)
{
    MutexLocker lock(*m_lock);
    if (address >= kAddresses)
        return;
    if (address != 0) {
        // A stored identification is reported at once without using the bus. Otherwise it is
        // requested, but only from a defined module that is online.
        if (m_identifications[address].IsValid())
            RecordIdentification(address, m_identifications[address].Serial());
        else if (m_definitions.IsDefined(address) && !m_runtime[address].offline)
            m_runtime[address].requestA |= MODULE_REQ_IDENTIFY;
        return;
    }
    // For address 0 the module is named by its serial. It takes the first free entry, which
    // SelectTransaction later turns into a broadcast identification; with all entries in use the
    // request is dropped.
    ForgetSerial(serial);
    for (UnaddressedModule& u : m_unaddressed) {
        if (u.inUse)
            continue;
        memset(&u, 0, sizeof(u));
        u.inUse = true;
        u.serial = serial;
        return;
    }
}

bool CModulesPoll::GetModuleIdentification(uint8_t address, uint8_t* out100, uint32_t serial)
{
    MutexLocker lock(*m_lock);
    if (address >= kAddresses || out100 == nullptr)
        return false;
    if (address != 0) {
        // Copies the stored bytes as they stand, even if the module has not identified itself yet;
        // the caller's buffer must hold kSize bytes.
        memcpy(out100, m_identifications[address].bytes, ModuleIdentification::kSize);
        return true;
    }
    for (UnaddressedModule& u : m_unaddressed) {
        if (!u.inUse || u.serial != serial)
            continue;
        memcpy(out100, u.identification.bytes, ModuleIdentification::kSize);
        memset(&u, 0, sizeof(u));
        break;
    }
    return false;
}

uint64_t CModulesPoll::GetModuleStatus(uint8_t address) const
{
    if (address >= kAddresses)
        return 0;
    uint64_t v = 0;
    // The status is stored with its lowest byte first, so the loop runs from byte 7 down: bytes 01
    // 02 followed by zeros give 0x0201.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | m_statusWords[address][i];
    return v;
}

void CModulesPoll::RequestOfSmartCardModules(uint8_t requestB)
{
    MutexLocker lock(*m_lock);
    for (unsigned a = 0; a < kAddresses; ++a)
        if (m_identifications[a].ModuleClass() == MODULE_CLASS_SMART_CARD)
            m_runtime[a].requestB |= requestB;
}

bool CModulesPoll::SetModuleDefinition(uint8_t address, const uint8_t* record224)
{
    // The hooks set in the constructor change m_runtime when a definition changes, and the poll
    // thread works on the same data under this lock.
    MutexLocker lock(*m_lock);
    return m_definitions.SetModuleDefinition(address, record224);
}

bool CModulesPoll::DeleteModule(uint8_t address)
{
    MutexLocker lock(*m_lock);
    return m_definitions.DeleteModule(address);
}

void CModulesPoll::Post(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload)
{
    if (hooks.post)
        hooks.post(type, sub, value, payload);
}

void CModulesPoll::RecordEvent(uint8_t code, const uint8_t* data16)
{
    if (hooks.record)
        hooks.record(code, data16);
}

void CModulesPoll::RecordIdentification(uint8_t address, uint32_t serial)
{
    // The event data is 16 bytes: the address at offset 0, the serial at offset 4 and zeros
    // elsewhere.
    uint8_t data[16] = {};
    Put16(data, address);
    Put32(data + 4, serial);
    RecordEvent(7, data);
}

bool CModulesPoll::IsKnownSerial(uint32_t serial) const
{
    // Zero marks a free entry in m_knownSerials, so it must never count as a known serial.
    if (serial == 0)
        return false;
    // The poll thread records serials under the poller lock (recursive).
    MutexLocker lock(*m_lock);
    for (uint32_t s : m_knownSerials)
        if (s == serial)
            return true;
    return false;
}

void CModulesPoll::ForgetSerial(uint32_t serial)
{
    // Clears every entry with this serial, since RememberSerial does not look for duplicates. The
    // caller holds the poller lock.
    for (uint32_t& s : m_knownSerials)
        if (serial != 0 && s == serial)
            s = 0;
}

bool CModulesPoll::RememberSerial(uint32_t serial)
{
    // Takes the first free entry. False means the table is full and the serial was not stored;
    // passing 0 would report success without using up an entry.
    for (uint32_t& s : m_knownSerials)
        if (s == 0) {
            s = serial;
            return true;
        }
    return false;
}

bool CModulesPoll::SerialInDefinitions(uint32_t serial) const
{
    for (unsigned a = 0; a < kAddresses; ++a) {
        const Rs485ModuleDefinition* d = m_definitions.Definition(static_cast<uint8_t>(a));
        if (d->IsDefined() && d->serial == serial)
            return true;
    }
    return false;
}
