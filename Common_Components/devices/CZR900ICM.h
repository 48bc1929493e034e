// The board's I/O control module behind /dev/ICM0: the four on-board relays,
// the eight lock outputs, lock power, cabinet tamper, the lock-device status
// of doors 1..4 and the jumper byte. The driver's change notifications arrive
// as signal 37 on the signal thread.
#pragma once
#include <signal.h>
#include <cstdint>
#include <functional>
#include "platform/WinTypes.h"

class CZR900ICM {
public:
    // ControllerStatus bits this module writes.
    static constexpr uint64_t kStatusTamper = 1ull << 2;
    static constexpr uint64_t kStatusLockPower = 1ull << 3;

    // Opens the device; when that succeeds the object becomes the one the
    // notifications reach, otherwise it stays closed and every read gives 0.
    CZR900ICM();
    ~CZR900ICM();
    CZR900ICM(const CZR900ICM&) = delete;
    CZR900ICM& operator=(const CZR900ICM&) = delete;

    // Opens /dev/ICM0, installs the signal handler and registers for the
    // notifications. False on any failure.
    bool Open();
    // Unregisters and closes the device (also done by the destructor).
    void Close();
    bool IsOpen() const { return m_open != 0; }

    // Lock 1..8, state 1 (on) or 3 (off), or 6/7 for the output mode. With the
    // paired-reader option on, locks 5..8 switched on or off are sent as 1..4.
    // False when closed, out of range or refused by the driver.
    bool SetLockOutput(int lock, uint8_t state);
    // Relay 1..4, state 1 (on) or 3 (off): the request's result, 0 when
    // closed or out of range.
    int SetRelayOutput(int relay, uint8_t state);
    // Door 1..4: the lock-device status (2 = failure), 0 when unreadable.
    uint8_t ReadDoorStatus(int door);
    // Non-zero while lock power has failed / the cabinet tamper is in alarm.
    uint8_t ReadLockPower();
    uint8_t ReadTamper();
    // The jumper byte, 0 when closed.
    uint8_t ReadJumpers();
    // Start-up poll: reports lock power failure and tamper (only when set) and
    // gives the existing doors 1..4 their lock-failed flag.
    void ReadInitialStates();

    // Work of one notification code (runs on the signal thread).
    void HandleNotification(int code);
    // The signal-37 handler: passes the code to the registered object.
    static void OnSignal(const siginfo_t& info);

    // Doors are reached through these hooks, set by the door component.
    // Door index 0..3 (door 1..4). Both run on the caller's thread, for
    // notifications the signal thread: keep them short and never wait on
    // the component lock there.
    static std::function<bool(unsigned door)> s_doorExists;
    static std::function<void(unsigned door, bool failed)> s_setDoorLockFailed;

private:
    bool Request(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize);
    bool Register(uint32_t code, uint32_t door, uint32_t processId);
    void Unregister();

    uint8_t m_open;
    HANDLE m_handle;
};

// The registered module object (null when none is open).
extern CZR900ICM* g_ZR900ICM;

// Start-up: creates the controller's module object (closed when the device
// is missing). The caller owns it and runs ReadInitialStates once the doors
// have their definitions.
CZR900ICM* CreateIoControlModule();
