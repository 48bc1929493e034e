// Model of the I/O control module driver (/dev/ICM0) of the simulated board.
// It keeps the relay and lock outputs as the program sets them and the
// tamper, lock-power, door lock-device and mains states as a test or the
// control socket sets them. A change of tamper, lock power or a door's lock
// device raises signal 37 with the notification code as the signal's value,
// when this process registered for that code (tamper only while tamper
// reporting is on).
//
// The module has no mains input: the mains state is kept here for the power
// monitor's model to read; setting it raises no signal here, a change is
// passed to the mains observer (the power monitor's model, which signals).
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include "platform/BoardDevice.h"
#include "platform/PThreadMutex.h"

class SimIoControlModule : public SimDevice {
public:
    // Jumper byte of a new board: no factory-test jumper, board bits 4 and 5
    // clear (the IP settings are not locked). With ZR5_TEST_JUMPER=1 the
    // model starts with the factory-test jumper fitted.
    static constexpr uint8_t kDefaultJumpers = 0x08;

    SimIoControlModule();

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

    // Outputs as the program set them. Lock 1..8, relay 1..4; false out of range.
    bool LockDriven(unsigned lock) const;
    uint8_t LockMode(unsigned lock) const;   // 6 or 7 once set, else 0
    bool RelayOn(unsigned relay) const;

    // Inputs; each change notifies the registered process.
    void SetTamper(bool alarm);
    void SetLockPowerFailed(bool failed);
    bool SetLockDeviceFailed(unsigned door, bool failed);   // door 1..4
    void SetMains(bool present);
    bool Mains() const;
    // Called after each change of the mains state, on the changing thread.
    static void SetMainsObserver(std::function<void()> observer);
    void SetJumpers(uint8_t jumpers);

    // The process registered for a notification code (0 when none).
    pid_t Registered(uint32_t code) const;
    bool TamperReporting() const;

    // "[1,0,...]": element 0 = lock 1 / relay 1.
    std::string LocksJson() const;
    std::string RelaysJson() const;

private:
    int Control(unsigned long request, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);
    void Notify(uint32_t code) const;
    // Sets one input under the lock; a change notifies its code.
    void Change(bool& state, bool value, uint32_t code);

    mutable PThreadMutex m_lock;
    bool m_locks[8];
    uint8_t m_lockModes[8];
    bool m_relays[4];
    bool m_tamper;
    bool m_lockPowerFailed;
    bool m_lockDeviceFailed[4];
    bool m_mains;
    uint8_t m_jumpers;
    bool m_tamperReporting;
    std::map<uint32_t, pid_t> m_registered;
};

// Registers the model under /dev/ICM0 with its control-socket commands
// (tamper, mains, lockpower, lockfault) and status parts ("locks",
// "relays"). Called by the simulated board's set-up; a later call replaces
// the model.
std::shared_ptr<SimIoControlModule> RegisterIoControlModel();
// The model last registered, or null.
std::shared_ptr<SimIoControlModule> IoControlModel();
