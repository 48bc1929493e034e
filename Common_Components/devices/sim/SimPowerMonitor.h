// Model of the power-monitoring module driver (/dev/PMM0) of the simulated
// board. Mains power is the one the I/O control module's model keeps (the
// "mains" command); the model follows it. The DC supply, the auxiliary
// output, the reader supply, the battery and supply voltages and the
// power-down warning are set by a test or the control socket. The reader
// power output is switched by the program; switched off, it reads as failed
// unless the power control is set stuck.
//
// Each event is active while its condition holds; a change of an event the
// process registered for raises signal 38 with the event code as value.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include "platform/BoardDevice.h"
#include "platform/PThreadMutex.h"

class SimPowerMonitor : public SimDevice {
public:
    // Analog values of a healthy board (the factory thresholds of the
    // simulated board lie below them).
    static constexpr uint32_t kDefaultBattery = 130;
    static constexpr uint32_t kDefaultSupply = 138;

    SimPowerMonitor();

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

    // Inputs; each change of an event state notifies the registered process.
    void SetDcFailed(bool failed);
    void SetAuxFailed(bool failed);
    // The reader supply is short-circuited: it fails even when switched on.
    void SetReaderSupplyFault(bool fault);
    // The reader power control is stuck: switched off, the supply stays up.
    void SetReaderControlStuck(bool stuck);
    void SetPowerDownWarning(bool warning);
    void SetBatteryVoltage(uint32_t value);
    void SetSupplyVoltage(uint32_t value);
    // Mains power changed (the I/O control module's model calls it).
    void MainsChanged();

    // State as the program set it or as the model shows it.
    bool Active(uint32_t event) const;
    bool ReaderSwitchedOn() const;
    uint32_t ChargerLevel() const;
    uint32_t ChargerChanges() const;
    pid_t Registered(uint32_t event) const;
    // {"mains":1,"dc":1,...}: 1 = present / in order.
    std::string StatusJson() const;

private:
    int Control(unsigned long request, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);
    bool ActiveLocked(uint32_t event) const;
    // Sets one input under the lock, then shows the changed events.
    void Change(bool& state, bool value);
    // Notifies each event whose state differs from the one last shown.
    void Refresh();
    void Notify(uint32_t event) const;

    mutable PThreadMutex m_lock{true};
    bool m_dcFailed;
    bool m_auxFailed;
    bool m_readerSupplyFault;
    bool m_readerControlStuck;
    bool m_readerOn;
    bool m_powerDown;
    uint32_t m_battery;
    uint32_t m_supply;
    uint32_t m_charger;
    uint32_t m_chargerChanges;
    std::map<uint32_t, pid_t> m_registered;
    std::map<uint32_t, bool> m_shown;
};

// Registers the model under /dev/PMM0 with its control-socket commands
// (dcpower, auxpower, readerpower, readercontrol, powerdown, battery,
// supply) and the status part "power"; the "mains" command of the I/O
// control module's model reaches it. Called by the simulated board's
// set-up; a later call replaces the model.
std::shared_ptr<SimPowerMonitor> RegisterPowerMonitorModel();
// The reverse: the device, its commands, its status part and the mains
// observer go.
void UnregisterPowerMonitorModel();
// The model last registered, or null.
std::shared_ptr<SimPowerMonitor> PowerMonitorModel();
