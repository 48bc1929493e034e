/*
 * Runs the controller's main loop on a thread of its own. Other threads store events in two rings
 * and timer messages in a queue, then raise wake flag 0 or 1 so that the loop drains the matching
 * source. m_wake.mutex guards the flags and the thread handle, m_ringMutex the rings, and
 * m_componentLock is held while timer messages and events other than a restart are handled.
 * Execute builds the members before it enters the loop, and WaitUntilStarted blocks until that
 * start is decided. In factory test mode TestEventThread takes the place of Execute. Stop joins
 * the thread before the destructor deletes what it used.
 */
#include "core/CController.h"

#include <cstdio>
#include <cstring>
#include "core/CEventBuffer.h"
#include "core/CIpConfig.h"
#include "platform/ServiceControl.h"
#include "core/RamdiskBackupWiring.h"
#include "platform/BoundedMemory.h"
#include "platform/CHandleTable.h"
#include "platform/CLedPatternDevice.h"
#include "platform/CWatchdog.h"
#include "platform/CMemoryAllocation.h"
#include "platform/CTimerService.h"
#include "platform/RingQueue.h"
#include "platform/TimerMessage.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

AtomicPointer<CController> g_Controller;
std::function<void(CController*)> CController::s_attachOsdpSide;
std::function<void(CController*)> CController::s_createCardManager;
std::function<void(CController*)> CController::s_createComponents;
CController::FactoryTestHooks CController::s_factoryTest;

// Returns while Execute may still be building the members, so a caller that needs them has to go
// through WaitUntilStarted. When the thread cannot be created, the start is decided here, since
// otherwise a waiter would block for good; running is then 0.
CController::CController()
{
    kmemset_s(&definition, sizeof(definition), 0, sizeof(definition));
    InitWakeSignal(&m_wake);
    m_stopFlag = false;
    ClearRings();
    running = 1;
    // Components built on the Execute thread reach the controller through
    // the process-wide pointer before main has stored it.
    if (g_Controller == nullptr)
        g_Controller = this;
    // The handle is recorded before the thread can run its loop, so that
    // no wake-up posted from now on is lost.
    MutexLocker lock(m_wake.mutex);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &CController::ExecuteEntry, this) != 0) {
        running = 0;
        DecideStart();
        return;
    }
    m_threadStarted = true;
    m_wake.thread = thread;
}

// Start for the factory test, without Execute and the members it builds. With factoryTest false no
// thread is started and running is left as it is. The start is decided before returning either
// way, so WaitUntilStarted does not block.
CController::CController(bool factoryTest)
{
    kmemset_s(&definition, sizeof(definition), 0, sizeof(definition));
    InitWakeSignal(&m_wake);
    ClearRings();
    m_ate = nullptr;
    if (factoryTest) {
        if (g_Controller == nullptr)
            g_Controller = this;
        running = InitializeAteMode() ? 1 : 0;
    }
    DecideStart();
}

// Brings up the event thread first and the test object second, so that events posted while the
// object is being created already have a loop to wake. Fails when the thread cannot be created,
// when its loop is not up in time, or when the create hook is unset or returns null.
bool CController::InitializeAteMode()
{
    memset(m_readers, 0, sizeof(m_readers));
    memset(m_outputs, 0, sizeof(m_outputs));
    memset(m_relays, 0, sizeof(m_relays));
    memset(m_inputs, 0, sizeof(m_inputs));
    memset(m_doors, 0, sizeof(m_doors));
    ClearRings();
    m_status = 0;
    memset(m_hostState, 0, sizeof(m_hostState));
    memset(m_modified, 0, sizeof(m_modified));
    m_uptime = 0;
    m_delayedSaveCountdown = 0;
    m_stopFlag = false;
    {
        MutexLocker lock(m_wake.mutex);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, &CController::TestEventEntry, this) != 0)
            return false;
        m_threadStarted = true;
        m_wake.thread = thread;
    }
    // Polls 20 times with 10 ms pauses, so the thread gets about 200 ms to reach its loop.
    for (int i = 0; i < 20 && !m_loopFlag; ++i)
        Sleep(10);
    if (!m_loopFlag) {
        ZR5_LOG(1, "the factory test event thread did not start\n");
        return false;
    }
    CAte* ate = s_factoryTest.create ? s_factoryTest.create(this) : nullptr;
    // The object is created without the lock and stored under it, because TestEventThread reads
    // m_ate under the same lock.
    MutexLocker lock(m_componentLock);
    m_ate = ate;
    if (m_ate == nullptr)
        ZR5_LOG(1, "the factory test could not be started\n");
    return m_ate != nullptr;
}

void* CController::TestEventEntry(void* self)
{
    static_cast<CController*>(self)->TestEventThread();
    return nullptr;
}

// Holds m_wake.mutex while it looks at the flags and waits, and frees it while it works, so that
// Wake can raise a flag in the meantime. Flag 0 starts out true to pick up events stored before
// the handle was recorded. Events taken while m_ate is still null are consumed without effect.
void CController::TestEventThread()
{
    m_wake.mutex.Lock();
    m_loopFlag = true;
    m_wake.flags[0] = true;
    while (!m_stopFlag) {
        if (!m_wake.flags[0] && !m_wake.flags[1]) {
            m_wake.cond.Wait(m_wake.mutex);
            continue;
        }
        if (m_wake.flags[0]) {
            m_wake.flags[0] = false;
            m_wake.mutex.Unlock();
            ControllerEvent record;
            while (TakeControllerEvent(&record)) {
                MutexLocker lock(m_componentLock);
                if (m_ate != nullptr && s_factoryTest.processEvent)
                    s_factoryTest.processEvent(m_ate, record);
            }
            m_wake.mutex.Lock();
        }
        // This loop reads no timer queue: flag 1 is just cleared, followed by a pause with the
        // mutex free.
        if (m_wake.flags[1]) {
            m_wake.flags[1] = false;
            m_wake.mutex.Unlock();
            Sleep(10);
            m_wake.mutex.Lock();
        }
    }
    m_wake.mutex.Unlock();
    m_loopFlag = false;
}

// The thread is joined first, because its loop uses nearly everything deleted below. The test
// object goes after the join for the same reason: processEvent may be running on it until then.
CController::~CController()
{
    running = 0;
    Stop();
    if (m_ate != nullptr && s_factoryTest.destroy)
        s_factoryTest.destroy(m_ate);
    m_ate = nullptr;
    // The links run threads of their own that reach the members below.
    if (onDeleteCommLinks)
        onDeleteCommLinks();
    if (onStopDeviceThreads)
        onStopDeviceThreads();
    if (g_Controller == this)
        g_Controller = nullptr;
    // The tick is stopped while the service and m_handle still exist. The service goes before the
    // queue, since its callback pushes into that queue through PostTimerMessage.
    StopSecondTick();
    delete m_timerService;
    m_timerService = nullptr;
    delete m_timerQueue;
    m_timerQueue = nullptr;
    if (m_backup != nullptr)
        DestroyRamdiskBackup(*this, m_backup);
    m_backup = nullptr;
    delete m_eventBuffer;
    m_eventBuffer = nullptr;
    delete m_ipConfig;
    m_ipConfig = nullptr;
    delete m_led;
    m_led = nullptr;
    delete m_watchdog;
    m_watchdog = nullptr;
    if (m_handle != 0)
        CHandleTable::Instance().Unregister(m_handle);
}

// Empties both rings, and records other than component changes are discarded on the way, so this
// suits only a controller that is about to stop. Nothing is saved when no component type is marked
// as modified.
void CController::SavePendingDefinitions()
{
    MutexLocker lock(m_componentLock);
    // A change still queued as a controller event counts as made.
    ControllerEvent record;
    // The bound on sub keeps a record with an unknown component type from writing past m_modified.
    while (TakeControllerEvent(&record))
        if (record.type == CONTROLLER_EVENT_COMPONENT_MODIFIED && record.sub < kComponentTypeCount)
            m_modified[record.sub] = 1;
    bool pending = false;
    for (uint8_t flag : m_modified)
        pending = pending || flag != 0;
    if (!pending)
        return;
    ZR5_LOG(4, "stopping: the pending definition changes are saved\n");
    SaveModifiedComponents(0);
    m_delayedSaveCountdown = 0;
}

// The flag is set under the wake mutex, so the loop cannot miss it between its check and its wait.
// The join happens after that mutex is released, because the thread needs it to leave the wait. A
// drain in progress runs until the rings are empty, so the caller must not hold m_componentLock,
// which handling those events takes. A second call finds m_threadStarted false and does nothing.
void CController::Stop()
{
    pthread_t thread = 0;
    {
        MutexLocker lock(m_wake.mutex);
        m_stopFlag = true;
        thread = m_wake.thread;
        m_wake.cond.Broadcast();
    }
    if (m_threadStarted && thread != 0) {
        pthread_join(thread, nullptr);
        m_threadStarted = false;
        // With the handle back at 0, later Wake calls return without raising a flag.
        MutexLocker lock(m_wake.mutex);
        m_wake.thread = 0;
    }
}

// Execute looks at this flag once, right after the s_createComponents hook, so a refusal has to
// come from that hook or earlier to keep the loop from starting.
void CController::RefuseStart()
{
    m_startRefused = true;
}

// The flag is set under the mutex that the waiters test it under, so none can miss the broadcast;
// a caller that arrives later finds it set and does not wait.
void CController::DecideStart()
{
    MutexLocker lock(m_startMutex);
    m_startDecided = true;
    m_startCondition.Broadcast();
}

// Waits in a loop because a condition wait may end without a broadcast. The result reports a
// refusal and nothing else: a thread that could not be created shows in running.
bool CController::WaitUntilStarted()
{
    MutexLocker lock(m_startMutex);
    while (!m_startDecided)
        m_startCondition.Wait(m_startMutex);
    return !m_startRefused;
}

void CController::InitWakeSignal(WakeBlock* block)
{
    if (block == nullptr)
        return;
    block->thread = 0;
    block->flags[0] = false;
    block->flags[1] = false;
}

void CController::TraceLine(const AnsiString& text)
{
    fprintf(stderr, "%s\r\n", text.c_str());
}

// Equal read and write positions mean an empty ring.
void CController::ClearRings()
{
    MutexLocker lock(m_ringMutex);
    memset(m_ringA, 0, sizeof(m_ringA));
    memset(m_ringB, 0, sizeof(m_ringB));
    m_ringARead = m_ringAWrite = 0;
    m_ringBRead = m_ringBWrite = 0;
}

// Swapped under the component lock, so the observer cannot change in the middle of an event that
// is handled under it.
void CController::SetEventObserver(std::function<void(const ControllerEvent&)> observer)
{
    MutexLocker lock(m_componentLock);
    m_observer = std::move(observer);
}

// Atomic read-modify-write, so threads that change different bits do not undo each other. With
// mask 0x4 and set false, bit 2 is cleared and the others keep their value.
void CController::SetStatusBits(uint64_t mask, bool set)
{
    if (set)
        m_status.fetch_or(mask);
    else
        m_status.fetch_and(~mask);
}

// Relay outputs go to ring B, other types to ring A, so a flood in one cannot push out records of
// the other. A payload, when given, must be at least as long as the slot's payload field, since
// that many bytes are copied; null stores zeros.
void CController::PostControllerEvent(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload)
{
    bool dropped = false;
    uint16_t droppedType = 0;
    {
        MutexLocker lock(m_ringMutex);
        bool ringB = type == CONTROLLER_EVENT_RELAY_OUTPUT;
        ControllerEvent* ring = ringB ? m_ringB : m_ringA;
        uint32_t size = ringB ? kRingBSize : kRingASize;
        uint32_t& read = ringB ? m_ringBRead : m_ringARead;
        uint32_t& write = ringB ? m_ringBWrite : m_ringAWrite;

        ControllerEvent& slot = ring[write];
        slot.type = type;
        slot.sub = sub;
        memset(slot.zero, 0, sizeof(slot.zero));
        slot.value = value;
        if (payload != nullptr)
            kmemcpy_s(slot.payload, sizeof(slot.payload), payload, sizeof(slot.payload));
        else
            kmemset_s(slot.payload, sizeof(slot.payload), 0, sizeof(slot.payload));

        // A write position that catches up with read would look like an empty ring, so the oldest
        // record is given up and a ring holds at most size - 1. With size 4, read 0 and write 3,
        // the new record fills slot 3, write becomes 0, and read moves to 1: slots 1 to 3 remain.
        write = (write + 1) % size;
        if (write == read) {
            droppedType = ring[read].type;
            read = (read + 1) % size;
            dropped = true;
        }
    }
    if (dropped) {
        m_droppedEvents.fetch_add(1);
        ZR5_LOG(3, "controller event ring full: oldest record of type %u dropped\n", droppedType);
    }
    // Called after m_ringMutex is released, so the two mutexes are not nested. Without a recorded
    // thread the wake is lost but the record stays in its ring, which is why the loops begin with
    // flag 0 set.
    Wake(0);
}

// Ring B is looked at only when ring A is empty, so order is kept within a ring but not between
// them: a relay output can be overtaken by events posted after it. When both are empty, just the
// type of out is set.
bool CController::TakeControllerEvent(ControllerEvent* out)
{
    MutexLocker lock(m_ringMutex);
    ControllerEvent* ring = nullptr;
    uint32_t size = 0;
    uint32_t* read = nullptr;
    if (m_ringARead != m_ringAWrite) {
        ring = m_ringA;
        size = kRingASize;
        read = &m_ringARead;
    } else if (m_ringBRead != m_ringBWrite) {
        ring = m_ringB;
        size = kRingBSize;
        read = &m_ringBRead;
    } else {
        out->type = 0;
        return false;
    }
    *out = ring[*read];
    memset(&ring[*read], 0, sizeof(ControllerEvent));
    *read = (*read + 1) % size;
    return true;
}

// A flag does not count wake-ups: several posts may lead to a single pass, so the loops drain
// their source completely each time.
void CController::Wake(int flag)
{
    if (flag < 0 || flag > 1)
        return;
    MutexLocker lock(m_wake.mutex);
    if (m_wake.thread == 0)
        return;
    m_wake.flags[flag] = true;
    m_wake.cond.Signal();
}

void* CController::ExecuteEntry(void* self)
{
    static_cast<CController*>(self)->Execute();
    return nullptr;
}

// Members come first, then the event buffer and timer queue, then the timer service that feeds the
// queue, and last the components built by the hook. The loop is entered only when the start was
// not refused.
void CController::Execute()
{
    {
        // Wait until the constructor has recorded the thread handle.
        MutexLocker lock(m_wake.mutex);
    }
    InitializeMembers();
    if (!CreateEventBuffer() || !CreateTimerService()) {
        ZR5_LOG(3, "controller members could not be created\n");
        RestartController(2);
    }
    m_ipConfig = new CIpConfig(std::make_shared<ServiceControl>());
    CIpConfig* ipConfig = m_ipConfig;
    // Defaults are filled in only where nothing was assigned before. They hold a plain pointer to
    // m_ipConfig, so they must not be called once the destructor has deleted it.
    if (!linkModeSource)
        linkModeSource = [ipConfig] { return ipConfig->GetLinkMode(); };
    if (!ipConfigured)
        ipConfigured = [ipConfig] { return ipConfig->IsConfigured() != 0; };
    definition.hostLinkMode = m_ipConfig->GetLinkMode();
    definition.webInputCount = 16;
    if (s_createComponents)
        s_createComponents(this);
    if (m_startRefused) {
        ZR5_LOG(1, "the controller is not started\n");
        running = 0;
        DecideStart();
        return;
    }
    InitializeZrController();

    m_loopFlag = true;
    // Announced after InitializeZrController has returned, so whoever waits does not go on with a
    // half-initialized controller.
    DecideStart();
    m_wake.mutex.Lock();
    // Events posted before the thread handle was set were stored without
    // a wake; look at the rings once before the first wait.
    m_wake.flags[0] = true;
    for (;;) {
        if (m_stopFlag)
            break;
        if (!m_wake.flags[0] && !m_wake.flags[1]) {
            int rc = m_wake.cond.Wait(m_wake.mutex);
            if (rc != 0) {
                ZR5_LOG(5, "Execute condition wait error: %s\n", strerror(rc));
                continue;
            }
            if (m_stopFlag)
                break;
        }
        if (m_wake.flags[0]) {
            // Cleared before the rings are drained: an event posted during the drain raises it
            // again and gets another pass, whereas clearing it afterwards could lose that wake-up.
            m_wake.flags[0] = false;
            m_wake.mutex.Unlock();
            ControllerEvent record;
            while (TakeControllerEvent(&record)) {
                // A restart first stops the links, whose threads may wait
                // for the component lock: it runs without holding it.
                if (record.type == CONTROLLER_EVENT_RESTART) {
                    ProcessControllerEvent(record);
                    continue;
                }
                MutexLocker lock(m_componentLock);
                ProcessControllerEvent(record);
            }
            m_wake.mutex.Lock();
        }
        // Repeats while new timer messages arrive, so these are handled before the loop turns to
        // events again.
        while (m_wake.flags[1]) {
            m_wake.flags[1] = false;
            m_wake.mutex.Unlock();
            ProcessTimerMessages();
            m_wake.mutex.Lock();
        }
    }
    m_wake.mutex.Unlock();
    m_loopFlag = false;
}

void CController::InitializeMembers()
{
    m_osdpListener.reset();
    if (s_attachOsdpSide)
        s_attachOsdpSide(this);
    memset(m_readers, 0, sizeof(m_readers));
    memset(m_outputs, 0, sizeof(m_outputs));
    memset(m_relays, 0, sizeof(m_relays));
    memset(m_inputs, 0, sizeof(m_inputs));
    memset(m_doors, 0, sizeof(m_doors));
    m_status = 0;
    memset(m_hostState, 0, sizeof(m_hostState));
    memset(m_modified, 0, sizeof(m_modified));
    m_uptime = 0;
    m_delayedSaveCountdown = 0;
    m_outputRefreshCountdown = 0;
    m_statusIndicatorCountdown = 45;

    // Registered and reported alive at once, before the lengthier start-up steps. The three hooks
    // below keep a value assigned earlier; the defaults use the watchdog by plain pointer and are
    // valid only as long as it exists.
    m_watchdog = new CWatchdog(CWatchdog::kControllerTimeoutMs, false);
    m_watchdog->RegisterTask(kWatchdogTaskController);
    m_watchdog->ReportAlive(kWatchdogTaskController);
    CWatchdog* watchdog = m_watchdog;
    if (!onWatchdogAlive)
        onWatchdogAlive = [watchdog] { watchdog->ReportAlive(kWatchdogTaskController); };
    if (!watchdogResetFlags)
        watchdogResetFlags = [watchdog] { return static_cast<uint32_t>(watchdog->GetResetCause()); };
    // A restart lets the hardware watchdog reset the board.
    if (!onRestartDone)
        onRestartDone = [watchdog] { watchdog->Enable(1); };
    m_led = new CLedPatternDevice(1);

    // The RAM disk is restored from its NAND copy before anything opens it.
    m_backup = CreateRamdiskBackup(*this);
}

// data16 is split in order over the data and check fields and must cover both sizes; null leaves
// them zero. Returns false until CreateEventBuffer has succeeded.
bool CController::AddEventRecord(uint8_t code, const uint8_t* data16)
{
    if (m_eventBuffer == nullptr)
        return false;
    EventRecord record;
    memset(&record, 0, sizeof(record));
    record.code = code;
    if (data16 != nullptr) {
        memcpy(record.data, data16, sizeof(record.data));
        memcpy(record.check, data16 + sizeof(record.data), sizeof(record.check));
    }
    return m_eventBuffer->AddEvent(record);
}

// Creates the timer queue as well, so it has to run before CreateTimerService, whose callback
// posts there. The card manager hook runs once both exist.
bool CController::CreateEventBuffer()
{
    m_timerQueue = new RingQueue(RingQueue::kBufferEntries, 682, 128, 692, nullptr, &g_MemoryAllocation);
    if (!m_timerQueue->IsInitialized()) {
        delete m_timerQueue;
        m_timerQueue = nullptr;
        return false;
    }
    m_eventBuffer = new CEventBuffer("/RamDisk/EventBuffer/");
    if (!m_eventBuffer->Open()) {
        delete m_eventBuffer;
        m_eventBuffer = nullptr;
        return false;
    }
    if (s_createCardManager)
        s_createCardManager(this);
    return true;
}

// The handle is registered once and kept, because timer messages name their owner by it. The relay
// list and the clock watch are added only to a service that has started.
bool CController::CreateTimerService()
{
    if (m_handle == 0)
        m_handle = CHandleTable::Instance().Register(this);
    m_timerService = new CTimerService(this, &CController::OnTimerFired, 1000, 2);
    if (!m_timerService->IsStarted()) {
        delete m_timerService;
        m_timerService = nullptr;
        return false;
    }
    m_timerService->CreateSecondaryList(kTimerRelay);
    m_timerService->CreateClockWatch(&CController::ClockCallback);
    return true;
}

// Wakes the loop even when the message was not stored, so that a queue with no room left gets
// drained. The result tells whether this message was queued.
bool CController::PostTimerMessage(const TimerMessage* message)
{
    if (message == nullptr || m_timerQueue == nullptr)
        return false;
    RingQueueBuffer entry;
    entry.size = sizeof(TimerMessage);
    entry.data = const_cast<TimerMessage*>(message);
    bool queued = m_timerQueue->PushBuffer(entry) == RingQueue::kStored;
    Wake(1);
    return queued;
}

// Does no more than queue the message, which leaves the handling to the controller thread. A null
// owner falls back to the process-wide controller.
bool CController::OnTimerFired(void* owner, const TimerMessage* message, const TimerEntry* entry)
{
    (void)entry;
    CController* controller = static_cast<CController*>(owner);
    if (controller == nullptr)
        controller = g_Controller;
    if (controller == nullptr)
        return false;
    return controller->PostTimerMessage(message);
}

// Owner and kind are what ProcessTimerMessages checks before it calls OnSecondTick, so
// CreateTimerService must have set m_handle by then; without a service nothing is started.
void CController::StartSecondTick()
{
    if (m_timerService == nullptr)
        return;
    TimerMessage tick = {};
    tick.owner = m_handle;
    tick.kind = kTimerController;
    tick.count = 1;
    tick.mode = kTimerPeriodic;
    m_timerService->StartTimer(&tick);
}

void CController::StopSecondTick()
{
    if (m_timerService != nullptr)
        m_timerService->StopTimer(m_handle, kTimerController);
}

// Looks at the head entry, handles a copy of it, and removes it afterwards. Once the controller is
// no longer running it returns at once and leaves the remaining entries queued.
void CController::ProcessTimerMessages()
{
    if (m_timerQueue == nullptr)
        return;
    for (;;) {
        if (!IsRunning())
            return;
        RingQueueBuffer entry;
        if (!m_timerQueue->PeekBuffer(&entry, false))
            return;
        // An entry of another size, or one without data, is not interpreted but still popped
        // below; otherwise it would stay at the head and the loop would never end.
        if (entry.size == sizeof(TimerMessage) && entry.data != nullptr) {
            TimerMessage message;
            memcpy(&message, entry.data, sizeof(message));
            // Taken per message, so other threads can get the component lock between two messages.
            MutexLocker lock(m_componentLock);
            if (message.owner != 0) {
                if (message.kind == kTimerController) {
                    // A tick that carries another controller's handle is dropped.
                    if (message.owner == m_handle)
                        OnSecondTick();
                } else if (m_timerHandlers[message.kind]) {
                    m_timerHandlers[message.kind](message.owner, message);
                }
            }
        }
        m_timerQueue->Pop(false);
    }
}
