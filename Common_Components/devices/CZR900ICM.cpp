/*
 * Opens a device driver, subscribes to its change notifications and turns them into controller
 * status bits, controller events and door flags. A notification carries only a code: OnSignal
 * hands it to the object in g_ZR900ICM, and HandleNotification asks the driver for the current
 * state and reports that. The constructor opens the device first and publishes the object
 * afterwards; Close withdraws the pointer before it gives up the handle. Notifications that arrive
 * while no object is published are dropped, so the starting state has to come from
 * ReadInitialStates.
 */
#include "devices/CZR900ICM.h"

#include <unistd.h>
#include "core/CController.h"
#include "devices/IoControlModule.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadMutex.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"

CZR900ICM* g_ZR900ICM = nullptr;
std::function<bool(unsigned)> CZR900ICM::s_doorExists;
std::function<void(unsigned, bool)> CZR900ICM::s_setDoorLockFailed;

namespace {
// Guards g_ZR900ICM: a notification works on the object only while it
// holds this lock, so closing waits for a notification that is running.
PThreadMutex& RegisteredLock()
{
    // Allocated on first use and not freed, so the signal thread can still take the lock while
    // static objects are destroyed at exit.
    static PThreadMutex* lock = new PThreadMutex(true);
    return *lock;
}

void PostStatusChange(uint64_t mask, bool set)
{
    if (g_Controller == nullptr)
        return;
    // The bits are written before the event goes out, so whoever handles the event finds the new
    // status. The event carries just the mask, the same for set and cleared.
    g_Controller->SetStatusBits(mask, set);
    g_Controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, mask, nullptr);
}

void SetDoorLockFailed(unsigned door, bool failed)
{
    // Calling an empty std::function throws, so the hook is tested first.
    if (CZR900ICM::s_setDoorLockFailed)
        CZR900ICM::s_setDoorLockFailed(door, failed);
}
}  // namespace

CZR900ICM::CZR900ICM() : m_open(0), m_handle(INVALID_HANDLE_VALUE)
{
    m_open = Open() ? 1 : 0;
    if (m_open) {
        MutexLocker lock(RegisteredLock());
        g_ZR900ICM = this;
    } else {
        // Open can fail with the handle already obtained, for example when a registration is
        // refused; Close then withdraws the registrations and releases the handle.
        Close();
    }
}

CZR900ICM::~CZR900ICM()
{
    Close();
}

bool CZR900ICM::Open()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        return true;
    m_handle = CreateFile(kIcmDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    if (m_handle == INVALID_HANDLE_VALUE) {
        ZR5_LOG(2, "I/O control module %s not available\n", kIcmDevicePath);
        return false;
    }
    SignalThread::SetHandler(kIcmSignal, &CZR900ICM::OnSignal);
    uint32_t pid = static_cast<uint32_t>(getpid());
    for (uint32_t door = kIcmDoorCount; door >= 1; --door)
        if (!Register(kIcmNotifyDoor, door, pid))
            return false;
    if (!Register(kIcmNotifyTamper, 0, pid))
        return false;
    IcmControlBlock reporting = {};
    reporting.code = kIcmNotifyTamper;
    reporting.value = 1;
    if (!Request(kIcmTamperReporting, &reporting, sizeof(reporting), nullptr, 0)) {
        ZR5_LOG(2, "I/O control module: tamper reporting not accepted\n");
        return false;
    }
    return Register(kIcmNotifyLockPower, 0, pid);
}

void CZR900ICM::Close()
{
    {
        // Taking the lock waits for a notification in progress. Afterwards the pointer is gone,
        // and a later one returns in OnSignal before it could use the handle closed below.
        MutexLocker lock(RegisteredLock());
        if (g_ZR900ICM == this)
            g_ZR900ICM = nullptr;
        m_open = 0;
    }
    if (m_handle == INVALID_HANDLE_VALUE)
        return;
    SignalThread::SetHandler(kIcmSignal, &CZR900ICM::OnSignal);
    Unregister();
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

bool CZR900ICM::Request(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize)
{
    if (m_handle == INVALID_HANDLE_VALUE)
        return false;
    return DeviceIoControl(m_handle, code, in, inSize, out, outSize, nullptr, nullptr) != FALSE;
}

bool CZR900ICM::Register(uint32_t code, uint32_t door, uint32_t processId)
{
    IcmRegistration registration = {};
    registration.code = code;
    registration.door = door;
    registration.processId = processId;
    if (Request(kIcmRegister, &registration, sizeof(registration), nullptr, 0))
        return true;
    ZR5_LOG(2, "I/O control module: registration of code %u (door %u) failed\n", code, door);
    return false;
}

void CZR900ICM::Unregister()
{
    // Process id 0 withdraws a registration. The results are ignored, so one refusal does not keep
    // the others from being withdrawn.
    for (uint32_t door = kIcmDoorCount; door >= 1; --door)
        Register(kIcmNotifyDoor, door, 0);
    Register(kIcmNotifyTamper, 0, 0);
    Register(kIcmNotifyLockPower, 0, 0);
}

bool CZR900ICM::SetLockOutput(int lock, uint8_t state)
{
    if (lock < 1 || lock > static_cast<int>(kIcmLockCount)) {
        ZR5_LOG(3, "lock output %d out of range\n", lock);
        return false;
    }
    // Only on and off are redirected: with paired readers, lock 6 on goes out as lock 2, while an
    // output mode for lock 6 still goes to lock 6.
    if (lock > 4 && (state == kIcmOutputOn || state == kIcmOutputOff) && g_Controller != nullptr &&
        g_Controller->definition.pairedReaders != 0)
        lock -= 4;
    IcmControlBlock block = {};
    block.number = static_cast<uint8_t>(lock);
    block.value = state;
    return Request(kIcmSetLock, &block, sizeof(block), nullptr, 0);
}

int CZR900ICM::SetRelayOutput(int relay, uint8_t state)
{
    if (relay < 1 || relay > static_cast<int>(kIcmRelayCount)) {
        ZR5_LOG(3, "board relay %d out of range\n", relay);
        return 0;
    }
    IcmControlBlock block = {};
    block.number = static_cast<uint8_t>(relay);
    block.value = state;
    return Request(kIcmSetRelay, &block, sizeof(block), nullptr, 0) ? 1 : 0;
}

uint8_t CZR900ICM::ReadDoorStatus(int door)
{
    if (door < 1 || door > static_cast<int>(kIcmDoorCount)) {
        ZR5_LOG(3, "lock-device status of door %d out of range\n", door);
        return 0;
    }
    uint8_t in = static_cast<uint8_t>(door);
    uint8_t out[kIcmStatusAnswerSize] = {};
    // The status is the third byte of the answer. A failed request gives 0, which a caller cannot
    // tell from a 0 sent by the driver.
    return Request(kIcmReadDoorStatus, &in, sizeof(in), out, sizeof(out)) ? out[2] : 0;
}

uint8_t CZR900ICM::ReadLockPower()
{
    uint8_t in = 0;
    uint8_t out[kIcmStatusAnswerSize] = {};
    return Request(kIcmReadLockPower, &in, sizeof(in), out, sizeof(out)) ? out[1] : 0;
}

uint8_t CZR900ICM::ReadTamper()
{
    IcmControlBlock block = {};
    block.code = kIcmNotifyTamper;
    uint8_t out[kIcmTamperAnswerSize] = {};
    return Request(kIcmReadTamper, &block, sizeof(block), out, sizeof(out)) ? out[5] : 0;
}

uint8_t CZR900ICM::ReadJumpers()
{
    uint8_t jumpers = 0;
    return Request(kIcmReadJumpers, nullptr, 0, &jumpers, sizeof(jumpers)) ? jumpers : 0;
}

void CZR900ICM::ReadInitialStates()
{
    if (ReadLockPower() != 0)
        PostStatusChange(kStatusLockPower, true);
    // The hooks count doors from 0, the driver from 1. An unreadable status comes back as 0, which
    // is not the failure value, so the door's flag is then cleared.
    for (unsigned door = 0; door < kIcmDoorCount; ++door)
        if (s_doorExists && s_doorExists(door))
            SetDoorLockFailed(door, ReadDoorStatus(static_cast<int>(door) + 1) == kIcmLockDeviceFailed);
    if (ReadTamper() != 0)
        PostStatusChange(kStatusTamper, true);
}

void CZR900ICM::HandleNotification(int code)
{
    // Nothing is compared with the previous state, so a repeated notification posts its event
    // again.
    if (code == static_cast<int>(kIcmNotifyTamper)) {
        PostStatusChange(kStatusTamper, ReadTamper() != 0);
        return;
    }
    if (code == static_cast<int>(kIcmNotifyLockPower)) {
        PostStatusChange(kStatusLockPower, ReadLockPower() != 0);
        return;
    }
    for (unsigned door = 0; door < kIcmDoorCount; ++door) {
        if (code != static_cast<int>(IcmDoorNotifyCode(door + 1)))
            continue;
        bool failed = ReadDoorStatus(static_cast<int>(door) + 1) == kIcmLockDeviceFailed;
        SetDoorLockFailed(door, failed);
        if (g_Controller != nullptr)
            g_Controller->PostControllerEvent(CONTROLLER_EVENT_LOCK_DEVICE_STATUS, static_cast<uint16_t>(door),
                                              failed ? 1 : 0, nullptr);
        return;
    }
    ZR5_LOG(4, "I/O control module: notification %d ignored\n", code);
}

void CZR900ICM::OnSignal(const siginfo_t& info)
{
    MutexLocker lock(RegisteredLock());
    if (g_ZR900ICM == nullptr || !g_ZR900ICM->IsOpen())
        return;
    g_ZR900ICM->HandleNotification(info.si_value.sival_int);
}

CZR900ICM* CreateIoControlModule()
{
    return new CZR900ICM();
}
