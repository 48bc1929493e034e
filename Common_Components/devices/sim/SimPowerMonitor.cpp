/*
 * Derives a set of power events from a few stored conditions and signals the registered process
 * when one of them changes. Setters and the reader power requests alter the conditions, then
 * Refresh recomputes the events through ActiveLocked, compares them with m_shown and passes the
 * differences to Notify. The mains state is not stored here but read from the I/O control module's
 * model, whose observer triggers the same Refresh. Fields are guarded by m_lock, which is released
 * before a signal is raised. While it is held the mains lookup takes the other model's locks, so
 * that model must not call in here with its own lock held.
 */
#include "devices/sim/SimPowerMonitor.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "devices/PowerMonitor.h"
#include "devices/sim/SimDriverHelpers.h"
#include "devices/sim/SimIoControlModule.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimDeviceIo.h"

namespace {
const uint32_t kMaxAnalog = 4095;

uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Lowest byte first, the reverse of ReadU32: 513 is written as 01 02 00 00.
void WriteU32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// At most four characters, digits only, so signs and spaces are refused and strtoul cannot
// overflow. "0012" gives 12; "4096" passes the length check but fails the limit. On refusal value
// keeps its old content.
bool ParseAnalog(const std::string& word, uint32_t& value)
{
    if (word.empty() || word.size() > 4 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long parsed = strtoul(word.c_str(), nullptr, 10);
    if (parsed > kMaxAnalog)
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// Keeps unknown codes out of m_registered and out of the event state answer.
bool KnownEvent(uint32_t code)
{
    for (uint32_t event : kPmmEvents)
        if (event == code)
            return true;
    return false;
}

// Without a registered I/O control module the mains count as present. The pointer copy keeps that
// model alive during the call. Callers here hold the power monitor's m_lock, so the lock order is
// this model first, then the I/O control module.
bool MainsPresent()
{
    std::shared_ptr<SimIoControlModule> icm = IoControlModel();
    return !icm || icm->Mains();
}

// Kept on the heap and not deleted, so it outlasts the destruction of static objects; use it under
// TheModelLock.
std::shared_ptr<SimPowerMonitor>& TheModel()
{
    static std::shared_ptr<SimPowerMonitor>* model = new std::shared_ptr<SimPowerMonitor>();
    return *model;
}

PThreadMutex& TheModelLock()
{
    static PThreadMutex* lock = new PThreadMutex();
    return *lock;
}
}  // namespace

SimPowerMonitor::SimPowerMonitor()
    : m_dcFailed(false), m_auxFailed(false), m_readerSupplyFault(false), m_readerControlStuck(false),
      m_readerOn(true), m_powerDown(false), m_battery(kDefaultBattery), m_supply(kDefaultSupply), m_charger(0),
      m_chargerChanges(0)
{
    // Takes the starting states as already shown, so the first Refresh reports just what has
    // changed since construction. No lock is needed because no other thread has the object yet.
    for (uint32_t event : kPmmEvents)
        m_shown[event] = ActiveLocked(event);
}

int SimPowerMonitor::Open(int flags)
{
    return ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
}

int SimPowerMonitor::Ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    SimDeviceIo io;
    if (!ReadSimDeviceIo(arg, io))
        return -1;
    // Control has released m_lock when it returns, which Refresh needs because it takes the lock
    // itself. The two reader power requests are the ones that can change an event, so the others
    // skip the comparison.
    int result = Control(request, io.in, io.inSize, io.out, io.outSize);
    if (request == kPmmReaderPowerOff || request == kPmmReaderPowerOn)
        Refresh();
    return result;
}

int SimPowerMonitor::Control(unsigned long request, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize)
{
    MutexLocker lock(m_lock);
    switch (request) {
    case kPmmRegister: {
        if (inSize < sizeof(PmmRegistration))
            return RefuseSimRequest(EINVAL);
        // Event code at offset 0 and process id at 12; the bytes between are not looked at.
        uint32_t code = ReadU32(in);
        pid_t pid = static_cast<pid_t>(ReadU32(in + 12));
        if (!KnownEvent(code))
            return RefuseSimRequest(EINVAL);
        // Process id 0 withdraws the registration; otherwise the latest process replaces the one
        // before.
        if (pid == 0)
            m_registered.erase(code);
        else
            m_registered[code] = pid;
        return 0;
    }
    case kPmmReadEventState: {
        if (inSize < 4 || outSize < kPmmEventStateSize)
            return RefuseSimRequest(EINVAL);
        uint32_t code = ReadU32(in);
        if (!KnownEvent(code))
            return RefuseSimRequest(EINVAL);
        memset(out, 0, kPmmEventStateSize);
        WriteU32(out, code);
        // Computed from the current conditions and not taken from m_shown, so the answer is right
        // even if a change has not been through Refresh yet.
        out[kPmmEventActiveByte] = ActiveLocked(code) ? 1 : 0;
        return 0;
    }
    case kPmmReaderPowerOff:
        // Only stored here; Ioctl calls Refresh afterwards, which turns it into a reader power
        // event if the outcome differs.
        m_readerOn = false;
        return 0;
    case kPmmReaderPowerOn:
        m_readerOn = true;
        return 0;
    case kPmmFactorySwitchA:
    case kPmmFactorySwitchB:
        // Accepted without any effect on the model.
        return 0;
    case kPmmSetChargerLevel: {
        if (inSize < 4)
            return RefuseSimRequest(EINVAL);
        uint32_t level = ReadU32(in);
        // A level above the limit is refused before anything is stored, so neither the level nor
        // the change counter moves.
        if (level > kPmmMaxChargerLevel)
            return RefuseSimRequest(EINVAL);
        m_charger = level;
        // Counts accepted requests, also when the level is the same as before: setting level 1
        // twice adds 2.
        ++m_chargerChanges;
        return 0;
    }
    case kPmmReadBattery:
    case kPmmReadSupply:
    case kPmmReadFactoryValue: {
        if (outSize < 4)
            return RefuseSimRequest(EINVAL);
        // Stays 0 for kPmmReadFactoryValue, which has no branch below. The supply reading falls
        // back to the battery value while the mains are lost.
        uint32_t value = 0;
        if (request == kPmmReadBattery)
            value = m_battery;
        else if (request == kPmmReadSupply)
            value = MainsPresent() ? m_supply : m_battery;
        WriteU32(out, value);
        return 0;
    }
    default:
        return RefuseSimRequest(ENOTTY);
    }
}

// The caller holds m_lock, except in the constructor. True means the fault or warning is present,
// not that the power is.
bool SimPowerMonitor::ActiveLocked(uint32_t event) const
{
    switch (event) {
    case kPmmEventAcPower:
        return !MainsPresent();
    case kPmmEventDcSupply:
        return m_dcFailed;
    case kPmmEventAuxPower:
        return m_auxFailed;
    case kPmmEventReaderPower:
        // The reader has power if it is switched on or its switch is stuck, and its supply has no
        // fault. Switched off but stuck gives (false or true) and true, so no event; switched off
        // with a working switch gives an event; a supply fault gives one in either position.
        return !((m_readerOn || m_readerControlStuck) && !m_readerSupplyFault);
    case kPmmEventPowerDown:
        return m_powerDown;
    default:
        return false;
    }
}

bool SimPowerMonitor::Active(uint32_t event) const
{
    MutexLocker lock(m_lock);
    return ActiveLocked(event);
}

// Compares and updates m_shown under one lock, so two threads refreshing at once report a change a
// single time. A condition that flips and returns between two calls leaves no trace.
void SimPowerMonitor::Refresh()
{
    std::vector<uint32_t> changed;
    {
        MutexLocker lock(m_lock);
        for (uint32_t event : kPmmEvents) {
            bool active = ActiveLocked(event);
            if (m_shown[event] != active) {
                m_shown[event] = active;
                changed.push_back(event);
            }
        }
    }
    // Signalled after the lock is released, because Notify takes m_lock for its lookup. Several
    // changes go out in the order of kPmmEvents.
    for (uint32_t event : changed)
        Notify(event);
}

void SimPowerMonitor::Notify(uint32_t event) const
{
    pid_t target;
    {
        MutexLocker lock(m_lock);
        auto it = m_registered.find(event);
        // With nobody registered the change is dropped, though m_shown has already moved on. A
        // process that registers later has to read the event state to learn of it.
        if (it == m_registered.end())
            return;
        target = it->second;
    }
    NotifyRegisteredProcess(target, kPmmSignal, event, "power monitor");
}

// Stores without comparing; Refresh decides whether an event changed. Setting the reader switch to
// stuck while the reader is on, for example, alters the field but raises nothing.
void SimPowerMonitor::Change(bool& state, bool value)
{
    {
        MutexLocker lock(m_lock);
        state = value;
    }
    Refresh();
}

void SimPowerMonitor::SetDcFailed(bool failed)
{
    Change(m_dcFailed, failed);
}

void SimPowerMonitor::SetAuxFailed(bool failed)
{
    Change(m_auxFailed, failed);
}

void SimPowerMonitor::SetReaderSupplyFault(bool fault)
{
    Change(m_readerSupplyFault, fault);
}

void SimPowerMonitor::SetReaderControlStuck(bool stuck)
{
    Change(m_readerControlStuck, stuck);
}

void SimPowerMonitor::SetPowerDownWarning(bool warning)
{
    Change(m_powerDown, warning);
}

void SimPowerMonitor::SetBatteryVoltage(uint32_t value)
{
    // No Refresh follows, since no event depends on the analog values.
    MutexLocker lock(m_lock);
    m_battery = value;
}

void SimPowerMonitor::SetSupplyVoltage(uint32_t value)
{
    MutexLocker lock(m_lock);
    m_supply = value;
}

void SimPowerMonitor::MainsChanged()
{
    // The new mains state is not passed in; ActiveLocked fetches it from the I/O control module
    // during the comparison.
    Refresh();
}

bool SimPowerMonitor::ReaderSwitchedOn() const
{
    MutexLocker lock(m_lock);
    return m_readerOn;
}

uint32_t SimPowerMonitor::ChargerLevel() const
{
    MutexLocker lock(m_lock);
    return m_charger;
}

uint32_t SimPowerMonitor::ChargerChanges() const
{
    MutexLocker lock(m_lock);
    return m_chargerChanges;
}

pid_t SimPowerMonitor::Registered(uint32_t event) const
{
    MutexLocker lock(m_lock);
    auto it = m_registered.find(event);
    return it == m_registered.end() ? 0 : it->second;
}

std::string SimPowerMonitor::StatusJson() const
{
    MutexLocker lock(m_lock);
    auto flag = [](bool present) { return present ? std::string("1") : std::string("0"); };
    // For mains, dc, aux and reader a 1 means in order, so the failure flags are negated.
    // powerDown is the exception: there 1 means the warning is raised.
    return "{\"mains\":" + flag(!ActiveLocked(kPmmEventAcPower)) + ",\"dc\":" + flag(!m_dcFailed) +
           ",\"aux\":" + flag(!m_auxFailed) + ",\"reader\":" + flag(!ActiveLocked(kPmmEventReaderPower)) +
           ",\"readerOn\":" + flag(m_readerOn) + ",\"powerDown\":" + flag(m_powerDown) +
           ",\"charger\":" + std::to_string(m_charger) + ",\"battery\":" + std::to_string(m_battery) +
           ",\"supply\":" + std::to_string(MainsPresent() ? m_supply : m_battery) + "}";
}

std::shared_ptr<SimPowerMonitor> PowerMonitorModel()
{
    MutexLocker guard(TheModelLock());
    return TheModel();
}

std::shared_ptr<SimPowerMonitor> RegisterPowerMonitorModel()
{
    std::shared_ptr<SimPowerMonitor> model = std::make_shared<SimPowerMonitor>();
    {
        MutexLocker guard(TheModelLock());
        TheModel() = model;
    }
    RegisterSimDevice(kPmmDevicePath, model);
    // The observer looks up the model when it runs and does not capture it, so it does not keep a
    // replaced or unregistered model alive. This call displaces an observer set earlier.
    SimIoControlModule::SetMainsObserver([] {
        if (std::shared_ptr<SimPowerMonitor> m = PowerMonitorModel())
            m->MainsChanged();
    });

    // The commands reach whichever model is registered when they run.
    auto bitCommand = [](const char* usage, void (SimPowerMonitor::*set)(bool), bool invert) {
        // With invert set, the command's 1 for "in order" becomes the setter's false for "failed":
        // "dcpower 0" calls SetDcFailed(true). Only powerdown goes without it, as its 1 already
        // means the warning.
        return [usage, set, invert](const std::vector<std::string>& args) -> std::string {
            bool value = false;
            if (args.size() != 1 || !ParseOnOff(args[0], value))
                return std::string("error usage: ") + usage;
            std::shared_ptr<SimPowerMonitor> m = PowerMonitorModel();
            if (!m)
                return "error no power monitor";
            ((*m).*set)(invert ? !value : value);
            return "";
        };
    };
    // Takes no invert flag; the parsed number goes to the setter as it is.
    auto analogCommand = [](const char* usage, void (SimPowerMonitor::*set)(uint32_t)) {
        return [usage, set](const std::vector<std::string>& args) -> std::string {
            uint32_t value = 0;
            if (args.size() != 1 || !ParseAnalog(args[0], value))
                return std::string("error usage: ") + usage;
            std::shared_ptr<SimPowerMonitor> m = PowerMonitorModel();
            if (!m)
                return "error no power monitor";
            ((*m).*set)(value);
            return "";
        };
    };
    BoardControlSocket::RegisterCommand("dcpower", "dcpower <0|1>: DC supply present (1) or failed (0)",
                                        bitCommand("dcpower <0|1>", &SimPowerMonitor::SetDcFailed, true));
    BoardControlSocket::RegisterCommand("auxpower", "auxpower <0|1>: auxiliary power present (1) or failed (0)",
                                        bitCommand("auxpower <0|1>", &SimPowerMonitor::SetAuxFailed, true));
    BoardControlSocket::RegisterCommand(
        "readerpower", "readerpower <0|1>: reader supply in order (1) or short-circuited (0)",
        bitCommand("readerpower <0|1>", &SimPowerMonitor::SetReaderSupplyFault, true));
    BoardControlSocket::RegisterCommand(
        "readercontrol", "readercontrol <0|1>: reader power switch works (1) or stays on when switched off (0)",
        bitCommand("readercontrol <0|1>", &SimPowerMonitor::SetReaderControlStuck, true));
    BoardControlSocket::RegisterCommand("powerdown", "powerdown <0|1>: power-down warning raised (1) or ended (0)",
                                        bitCommand("powerdown <0|1>", &SimPowerMonitor::SetPowerDownWarning, false));
    BoardControlSocket::RegisterCommand("battery", "battery <0-4095>: battery voltage (analog value)",
                                        analogCommand("battery <0-4095>", &SimPowerMonitor::SetBatteryVoltage));
    BoardControlSocket::RegisterCommand("supply", "supply <0-4095>: supply voltage on mains (analog value)",
                                        analogCommand("supply <0-4095>", &SimPowerMonitor::SetSupplyVoltage));
    BoardControlSocket::RegisterStatus("power", [] {
        std::shared_ptr<SimPowerMonitor> m = PowerMonitorModel();
        return m ? m->StatusJson() : std::string();
    });
    return model;
}

// Withdraws the ways in first, meaning the status part, the commands, the mains observer and the
// device, and drops the model last. A command already running then gets a null model and answers
// with an error, or finishes on its own shared pointer.
void UnregisterPowerMonitorModel()
{
    BoardControlSocket::UnregisterStatus("power");
    for (const char* name : {"dcpower", "auxpower", "readerpower", "readercontrol", "powerdown", "battery", "supply"})
        BoardControlSocket::UnregisterCommand(name);
    SimIoControlModule::SetMainsObserver(nullptr);
    UnregisterSimDevice(kPmmDevicePath);
    // Taken only for the reset, so the lock is not held during the calls above; the mains observer
    // itself needs it to look up the model.
    MutexLocker guard(TheModelLock());
    TheModel().reset();
}
