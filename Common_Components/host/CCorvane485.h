// One serial host link: owns its serial port, turns the received bytes into
// frames, runs the receive, answer and housekeeping countdowns on a 10 ms
// tick thread, searches the host's baud rate, and keeps its settings in
// /RamDisk/SerialLink<n>.DAT.
//
// Time: the tick thread counts 10 ms ticks of the platform clock, so that
// with the clock in manual mode the countdowns move only when a test
// advances it (WaitTicksDone returns once the thread has caught up).
//
// A port is closed and reopened (baud changes) only on the tick thread and
// never under the link lock: the port's receive thread may be waiting for
// that lock. Delete a link without holding its link lock or the component
// lock, the RS-232 link of a bridge before its RS-485 partner.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include "host/CCorvaneCommon.h"
#include "platform/AnsiString.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CSerialPort;

extern const uint32_t BaudRateTable[8];

class CCorvane485 : public CCorvaneCommon {
public:
    static constexpr unsigned kTickMs = 10;
    static constexpr unsigned kHousekeepingTicks = 50;   // 500 ms steps
    static constexpr unsigned kSearchArmSteps = 10;      // 5 s
    static constexpr unsigned kSearchStepSteps = 12;     // 6 s
    static constexpr unsigned kBadFrameLimit = 100;
    static constexpr unsigned kNoiseLimit = 252;
    static constexpr uint8_t kSearchArmed = 8;

    // port 1..3 ("com1:".."com3:"), any other value: no port.
    CCorvane485(unsigned port, CCoreProtocol* protocol, CCorvane485* partner);
    ~CCorvane485() override;

    // Opens the port and starts the tick thread. False for no port, a port
    // that cannot be opened, or no thread.
    bool Start();
    bool IsStarted() const { return m_started.load(); }
    unsigned PortNumber() const { return m_portNumber; }
    static const char* PortName(unsigned port);

    // Settings (any thread).
    void DefaultDefinition();
    bool SaveDefinition();
    bool LoadDefinition();
    static AnsiString DefinitionPath(unsigned port);
    void ApplyDefinition(const SerialLinkDefinition& definition, bool reopen);
    // Host query [60][6][b]: low nibble the baud index (0..7), high nibble
    // the delay in 500 ms steps before this port changes rate.
    bool ChangeBaudRate(const uint8_t* message);
    // Host communication was lost: the session is reset on the link's
    // threads; counts kind 3 at once.
    void OnHostCommunicationLost();
    // The link stops serving (another host link took over) and closes its
    // port on its own thread.
    void Retire();

    // Called by the port's receive thread for every byte.
    static void OnByteReceived(void* self, unsigned char byte);
    void ReceiveByte(uint8_t byte);

    // Tests: wait until the tick thread has worked off the platform clock
    // and any pending port change (true) or time ran out (false).
    bool WaitTicksDone(unsigned timeoutMs = 2000);
    // Link state for tests and diagnostics.
    uint8_t SearchIndex() const { return m_searchIndex; }
    unsigned SearchCountdown() const { return m_searchCountdown.load(); }
    unsigned ReinitialiseCountdown() const { return m_reinitCountdown.load(); }
    unsigned BadFrameCount() const { return m_badFrames; }
    uint32_t PortBaudRate() const;
    static uint16_t NoiseCount();
    // Bytes the port's receive thread has handed to the link.
    uint32_t BytesReceived() const { return m_bytesReceived.load(); }

protected:
    void ApplyPendingBaudRate() override;
    void StartReceiveTimer(unsigned ticks) override;
    void CountBadFrame() override;
    void SendFrame(bool noAwait) override;
    void SendControlByte(uint8_t byte) override;
    void OnValidFrame() override;
    void StartResponseTimer(unsigned ticks) override;
    unsigned ShortInterByteTicks() const override;

private:
    static void* TickEntry(void* self);
    void TickLoop();
    // One tick: the countdowns armed before it move on.
    void TickOnce(uint32_t tick);
    void ArmInterByte(unsigned ticks);
    // A countdown was armed: wakes the tick thread from a long wait.
    void NoteCountdownArmed();
    void OnReceiveTimeout();
    void ResetSession();
    void ArmBaudSearch();
    void BaudSearchStep();
    void Reinitialise();
    void SetPortBaudRate(unsigned index);
    void PerformPortChange();
    void ApplyPendingRequests();
    void WakeTicks();
    void NoteNoise();

    std::unique_ptr<CSerialPort> m_port;
    unsigned m_portNumber;
    std::atomic<bool> m_started;
    std::atomic<bool> m_retired;
    std::atomic<bool> m_hostLostPending;
    // Countdowns in ticks or 500 ms steps; set from other threads too.
    std::atomic<unsigned> m_responseCountdown;
    std::atomic<unsigned> m_interByteCountdown;
    unsigned m_housekeepingCountdown;
    std::atomic<unsigned> m_reinitCountdown;
    std::atomic<unsigned> m_searchCountdown;
    unsigned m_badFrames;
    // A rate the port is to change to (0: none); done on the tick thread.
    std::atomic<uint32_t> m_pendingRate;
    std::atomic<bool> m_portChanging;
    std::atomic<uint8_t> m_stopRequest;
    std::atomic<uint8_t> m_threadRunning;
    std::atomic<uint32_t> m_tickedTo;   // platform tick of the last tick worked off
    // When the answer and inter-byte countdowns were armed (link lock).
    uint32_t m_responseArmedAt = 0;
    uint32_t m_interByteArmedAt = 0;
    std::atomic<bool> m_tickLongWait{false};
    bool m_tickWakePending = false;   // tick mutex
    PThreadCondition m_tickCondition;
    PThreadMutex m_tickMutex;
    pthread_t m_thread;
    bool m_threadCreated;
    int m_advanceListener;
    std::atomic<uint32_t> m_bytesReceived{0};
};
