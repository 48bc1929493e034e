/*
 * Answers the ioctl requests of the simulated module and lets tests or the control socket change
 * its inputs. Ioctl unpacks the request block, and Control carries it out under m_lock against
 * plain member fields. In the other direction the input setters go through Change, which stores
 * the value and then lets Notify look up the registered process and raise the signal. Mains takes
 * a separate path: SetMains calls an observer that is kept beside the model, not in it. The
 * current model and that observer are shared by the whole process under TheModelLock, and the
 * socket commands fetch the model anew at each run.
 */
#include "devices/sim/SimIoControlModule.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>
#include "devices/IoControlModule.h"
#include "devices/sim/SimDriverHelpers.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimBoard.h"

namespace {
// Puts the value together byte by byte, lowest byte first, so the buffer needs no alignment: 01 02
// 00 00 gives 0x0201, which is 513.
uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reports failure the way a system ioctl does, so a case can end with one return statement.
int Refuse(int error)
{
    errno = error;
    return -1;
}

// Joins the flags with commas: true, false gives [1,0], and a count of 0 gives [].
std::string JsonFlags(const bool* flags, size_t count)
{
    std::string json = "[";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            json += ",";
        json += flags[i] ? "1" : "0";
    }
    return json + "]";
}

// The holder is allocated once and not deleted, so it still exists while static objects are
// destroyed at exit. Callers hold TheModelLock while they use the reference.
std::shared_ptr<SimIoControlModule>& TheModel()
{
    static std::shared_ptr<SimIoControlModule>* model = new std::shared_ptr<SimIoControlModule>();
    return *model;
}

// Also guarded by TheModelLock. It lives outside the model, so an observer stays set when a later
// registration replaces the model.
std::function<void()>& TheMainsObserver()
{
    static std::function<void()>* observer = new std::function<void()>();
    return *observer;
}

PThreadMutex& TheModelLock()
{
    static PThreadMutex* lock = new PThreadMutex();
    return *lock;
}
}  // namespace

SimIoControlModule::SimIoControlModule()
    : m_locks(), m_lockModes(), m_relays(), m_tamper(false), m_lockPowerFailed(false), m_lockDeviceFailed(),
      m_mains(true), m_jumpers(kDefaultJumpers), m_tamperReporting(false)
{
    // The jumper byte reads 0 where a jumper is fitted.
    if (SimTestJumperFitted())
        m_jumpers &= static_cast<uint8_t>(~kIcmJumperNoFactoryTest);
}

int SimIoControlModule::Open(int flags)
{
    // Opening /dev/null yields a real descriptor that the program can close like that of a device.
    // Just the access mode is taken over from flags; O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    return ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
}

int SimIoControlModule::Ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    if (arg == nullptr)
        return Refuse(EFAULT);
    const DeviceIoBlock* block = static_cast<const DeviceIoBlock*>(arg);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(block->inBuffer);
    uint8_t* out = reinterpret_cast<uint8_t*>(block->outBuffer);
    // A null buffer counts as size 0, so the size checks in Control also keep it from reading or
    // writing through a null pointer.
    size_t inSize = in != nullptr ? block->inSize : 0;
    size_t outSize = out != nullptr ? block->outSize : 0;
    return Control(request, in, inSize, out, outSize);
}

int SimIoControlModule::Control(unsigned long request, const uint8_t* in, size_t inSize, uint8_t* out,
                                size_t outSize)
{
    // Held for the whole request. No case here may call Notify or a public getter, since those
    // take m_lock themselves.
    MutexLocker lock(m_lock);
    switch (request) {
    case kIcmRegister: {
        if (inSize < sizeof(IcmRegistration))
            return Refuse(EINVAL);
        // The code is at offset 0, the door at 4 and the process id at 12. The door number matters
        // for kIcmNotifyDoor alone.
        uint32_t code = ReadU32(in);
        uint32_t door = ReadU32(in + 4);
        pid_t pid = static_cast<pid_t>(ReadU32(in + 12));
        if (code == kIcmNotifyDoor) {
            if (door < 1 || door > kIcmDoorCount)
                return Refuse(EINVAL);
            // Stored under the door's own code, the same key SetLockDeviceFailed passes on.
            // Registering door 3 therefore leaves doors 1, 2 and 4 as they were.
            code = IcmDoorNotifyCode(door);
        } else if (code != kIcmNotifyTamper && code != kIcmNotifyLockPower) {
            return Refuse(EINVAL);
        }
        // Process id 0 withdraws the registration. Each code has one process, so a further
        // registration replaces the earlier one.
        if (pid == 0)
            m_registered.erase(code);
        else
            m_registered[code] = pid;
        return 0;
    }
    case kIcmReadTamper:
        if (inSize < sizeof(IcmControlBlock) || outSize < kIcmTamperAnswerSize)
            return Refuse(EINVAL);
        memset(out, 0, kIcmTamperAnswerSize);
        out[5] = m_tamper ? 1 : 0;
        return 0;
    case kIcmSetRelay: {
        if (inSize < sizeof(IcmControlBlock))
            return Refuse(EINVAL);
        // Output number in byte 4, wanted state in byte 5. Numbers start at 1, so relay 1 is
        // m_relays[0], and the range check must come before the index is formed.
        uint8_t relay = in[4], state = in[5];
        if (relay < 1 || relay > kIcmRelayCount || (state != kIcmOutputOn && state != kIcmOutputOff))
            return Refuse(EINVAL);
        m_relays[relay - 1] = state == kIcmOutputOn;
        return 0;
    }
    case kIcmSetLock: {
        if (inSize < sizeof(IcmControlBlock))
            return Refuse(EINVAL);
        uint8_t lockNumber = in[4], state = in[5];
        if (lockNumber < 1 || lockNumber > kIcmLockCount)
            return Refuse(EINVAL);
        // The same byte carries either on/off or a mode. The two are kept apart, so choosing a
        // mode does not change whether the lock is driven.
        if (state == kIcmOutputOn || state == kIcmOutputOff)
            m_locks[lockNumber - 1] = state == kIcmOutputOn;
        else if (state == kIcmLockModeA || state == kIcmLockModeB)
            m_lockModes[lockNumber - 1] = state;
        else
            return Refuse(EINVAL);
        return 0;
    }
    case kIcmReadDoorStatus: {
        if (inSize < 1 || outSize < kIcmStatusAnswerSize)
            return Refuse(EINVAL);
        // Here the door number is byte 0 of the input, unlike the output requests, which have it
        // in byte 4.
        uint8_t door = in[0];
        if (door < 1 || door > kIcmDoorCount)
            return Refuse(EINVAL);
        // Cleared first so that the bytes not set below read as 0 and no old buffer content is
        // taken for an answer.
        memset(out, 0, kIcmStatusAnswerSize);
        out[0] = door;
        out[2] = m_lockDeviceFailed[door - 1] ? kIcmLockDeviceFailed : 0;
        return 0;
    }
    case kIcmReadLockPower:
        if (inSize < 1 || outSize < kIcmStatusAnswerSize)
            return Refuse(EINVAL);
        memset(out, 0, kIcmStatusAnswerSize);
        out[1] = m_lockPowerFailed ? 1 : 0;
        return 0;
    case kIcmTamperReporting:
        // The first word has to name the tamper code; byte 5 then switches reporting, with any
        // value but 0 meaning on.
        if (inSize < sizeof(IcmControlBlock) || ReadU32(in) != kIcmNotifyTamper)
            return Refuse(EINVAL);
        // Switching on raises nothing for an alarm that is already there. The program finds that
        // state with kIcmReadTamper.
        m_tamperReporting = in[5] != 0;
        return 0;
    case kIcmReadJumpers:
        if (outSize < 1)
            return Refuse(EINVAL);
        out[0] = m_jumpers;
        return 0;
    default:
        // ENOTTY is the usual error for a request that a device does not know.
        return Refuse(ENOTTY);
    }
}

// Copies the target under m_lock and raises the signal after releasing it, so the model is not
// locked while the notification is handed over. Without a registration the change goes
// unsignalled.
void SimIoControlModule::Notify(uint32_t code) const
{
    pid_t target;
    {
        MutexLocker lock(m_lock);
        // The check sits here and not in Change, so a tamper change while reporting is off is
        // still stored and can be read.
        if (code == kIcmNotifyTamper && !m_tamperReporting)
            return;
        auto it = m_registered.find(code);
        if (it == m_registered.end())
            return;
        target = it->second;
    }
    NotifyRegisteredProcess(target, kIcmSignal, code, "I/O control module");
}

bool SimIoControlModule::LockDriven(unsigned lock) const
{
    MutexLocker guard(m_lock);
    // The range test comes first and stops the evaluation: lock 8 reads m_locks[7], while 0 and 9
    // return false without touching the array.
    return lock >= 1 && lock <= kIcmLockCount && m_locks[lock - 1];
}

uint8_t SimIoControlModule::LockMode(unsigned lock) const
{
    MutexLocker guard(m_lock);
    return lock >= 1 && lock <= kIcmLockCount ? m_lockModes[lock - 1] : 0;
}

bool SimIoControlModule::RelayOn(unsigned relay) const
{
    MutexLocker guard(m_lock);
    return relay >= 1 && relay <= kIcmRelayCount && m_relays[relay - 1];
}

// The reference must be to a member guarded by m_lock. An equal value returns early, so two
// SetTamper(true) calls in a row notify once. The inner block ends before Notify because Notify
// takes m_lock again.
void SimIoControlModule::Change(bool& state, bool value, uint32_t code)
{
    {
        MutexLocker guard(m_lock);
        if (state == value)
            return;
        state = value;
    }
    Notify(code);
}

void SimIoControlModule::SetTamper(bool alarm)
{
    Change(m_tamper, alarm, kIcmNotifyTamper);
}

void SimIoControlModule::SetLockPowerFailed(bool failed)
{
    Change(m_lockPowerFailed, failed, kIcmNotifyLockPower);
}

bool SimIoControlModule::SetLockDeviceFailed(unsigned door, bool failed)
{
    // Checked before the reference is formed, since door 0 would wrap round to a huge index.
    if (door < 1 || door > kIcmDoorCount)
        return false;
    Change(m_lockDeviceFailed[door - 1], failed, IcmDoorNotifyCode(door));
    return true;
}

// Takes the two locks one after the other and holds neither during the observer call. The power
// monitor's observer reads Mains() again, which needs m_lock, so calling it under that lock would
// block or break the lock order.
void SimIoControlModule::SetMains(bool present)
{
    {
        MutexLocker guard(m_lock);
        if (m_mains == present)
            return;
        m_mains = present;
    }
    std::function<void()> observer;
    {
        MutexLocker guard(TheModelLock());
        observer = TheMainsObserver();
    }
    if (observer)
        observer();
}

// There is one observer; a new one replaces it and an empty function removes it. A SetMains call
// that has already copied the old one may still run it afterwards.
void SimIoControlModule::SetMainsObserver(std::function<void()> observer)
{
    MutexLocker guard(TheModelLock());
    TheMainsObserver() = std::move(observer);
}

bool SimIoControlModule::Mains() const
{
    MutexLocker guard(m_lock);
    return m_mains;
}

void SimIoControlModule::SetJumpers(uint8_t jumpers)
{
    MutexLocker guard(m_lock);
    m_jumpers = jumpers;
}

pid_t SimIoControlModule::Registered(uint32_t code) const
{
    MutexLocker guard(m_lock);
    auto it = m_registered.find(code);
    return it == m_registered.end() ? 0 : it->second;
}

bool SimIoControlModule::TamperReporting() const
{
    MutexLocker guard(m_lock);
    return m_tamperReporting;
}

std::string SimIoControlModule::LocksJson() const
{
    MutexLocker guard(m_lock);
    return JsonFlags(m_locks, kIcmLockCount);
}

std::string SimIoControlModule::RelaysJson() const
{
    MutexLocker guard(m_lock);
    return JsonFlags(m_relays, kIcmRelayCount);
}

// The returned pointer shares ownership, so a model replaced in the meantime lives on until its
// caller is done.
std::shared_ptr<SimIoControlModule> IoControlModel()
{
    MutexLocker guard(TheModelLock());
    return TheModel();
}

std::shared_ptr<SimIoControlModule> RegisterIoControlModel()
{
    std::shared_ptr<SimIoControlModule> model = std::make_shared<SimIoControlModule>();
    {
        MutexLocker guard(TheModelLock());
        // The new model starts with default states and no registrations; nothing is carried over
        // from the one it replaces.
        TheModel() = model;
    }
    RegisterSimDevice(kIcmDevicePath, model);

    // The commands reach whichever model is registered when they run.
    auto bitCommand = [](const char* usage, void (SimIoControlModule::*set)(bool)) {
        // The usage pointer is captured, not its text, so it must outlive the command; string
        // literals do.
        return [usage, set](const std::vector<std::string>& args) -> std::string {
            bool value = false;
            if (args.size() != 1 || !ParseOnOff(args[0], value))
                return std::string("error usage: ") + usage;
            std::shared_ptr<SimIoControlModule> m = IoControlModel();
            if (!m)
                return "error no I/O control module";
            ((*m).*set)(value);
            return "";
        };
    };
    BoardControlSocket::RegisterCommand("tamper", "tamper <0|1>: cabinet tamper switch in alarm (1) or normal (0)",
                                        bitCommand("tamper <0|1>", &SimIoControlModule::SetTamper));
    BoardControlSocket::RegisterCommand("mains", "mains <0|1>: mains power present (1) or lost (0)",
                                        bitCommand("mains <0|1>", &SimIoControlModule::SetMains));
    BoardControlSocket::RegisterCommand(
        "lockpower", "lockpower <0|1>: lock power present (1) or failed (0)",
        [](const std::vector<std::string>& args) -> std::string {
            bool present = false;
            if (args.size() != 1 || !ParseOnOff(args[0], present))
                return "error usage: lockpower <0|1>";
            std::shared_ptr<SimIoControlModule> m = IoControlModel();
            if (!m)
                return "error no I/O control module";
            // The command speaks of presence, the setter of failure: "lockpower 0" calls
            // SetLockPowerFailed(true).
            m->SetLockPowerFailed(!present);
            return "";
        });
    BoardControlSocket::RegisterCommand(
        "lockfault", "lockfault <door 1-4> <0|1>: the door's lock device failed (1) or normal (0)",
        [](const std::vector<std::string>& args) -> std::string {
            bool failed = false;
            // One character from 1 to 4 is required before it is turned into a number below, so
            // "3" becomes door 3 and "03" is refused.
            if (args.size() != 2 || args[0].size() != 1 || args[0][0] < '1' || args[0][0] > '4' ||
                !ParseOnOff(args[1], failed))
                return "error usage: lockfault <door 1-4> <0|1>";
            std::shared_ptr<SimIoControlModule> m = IoControlModel();
            if (!m)
                return "error no I/O control module";
            m->SetLockDeviceFailed(static_cast<unsigned>(args[0][0] - '0'), failed);
            return "";
        });
    BoardControlSocket::RegisterStatus("locks", [] {
        std::shared_ptr<SimIoControlModule> m = IoControlModel();
        return m ? m->LocksJson() : std::string();
    });
    BoardControlSocket::RegisterStatus("relays", [] {
        std::shared_ptr<SimIoControlModule> m = IoControlModel();
        return m ? m->RelaysJson() : std::string();
    });
    return model;
}
