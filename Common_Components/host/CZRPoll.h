// The slave-controller poller of the IP host link: this controller acts as
// the master of up to 31 other controllers. The host's tunnelled serial
// frames arrive in the link's queues; each is executed here (through the
// host protocol), written to the slave bus, or handed to an IP slave over
// UDP, and every answer goes back to the host as a tunnelled frame. Between
// host frames the slaves are polled, lost and restored slaves reported, and
// IP slaves located and configured by writing their link definitions.
//
// Threads: a 10 ms tick thread (reception countdown, second counters), the
// serial poll thread (host frames, polls, the answer wait), the UDP send
// thread and the UDP receive thread (IP slaves). Time-outs are measured on
// the platform clock.
//
// Locks: the link lock of CCorvaneCommon around local execution (the
// component lock is taken inside it); m_sessionLock guards the slave
// sessions, the slave definitions and the per-slave flags and counters; the
// controller table is read and written through the link's definition.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include "host/CCorvaneCommon.h"
#include "host/CCorvaneIP.h"
#include "host/IpLinkPacket.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CSerialPort;

#pragma pack(push, 1)
// One slave as this master knows it (index = slave address).
struct SlaveDefinition {
    IpLinkDefinition definition;   // the slave's link definition
    uint8_t mac[6];
    uint8_t spare;
    uint32_t kind;                 // 0 none yet, 1 answered on the bus, 2 IP slave
};
#pragma pack(pop)
static_assert(sizeof(SlaveDefinition) == 408, "SlaveDefinition is 408 bytes");
static_assert(offsetof(SlaveDefinition, mac) == 397, "MAC at 397");
static_assert(offsetof(SlaveDefinition, kind) == 404, "kind at 404");

// The UDP session with one IP slave (not stored).
struct SlaveSession {
    uint8_t defaultKeyMode;     // built-in key and link id 0
    uint8_t definitionRead;
    uint8_t ackDue;
    uint8_t sequenceStarted;
    uint8_t capabilityMark;
    uint16_t ackNumber;         // the slave's packet to acknowledge
    uint8_t state;
    uint16_t packetCounter;     // own packet numbers (0 skipped)
    uint16_t awaitedNumber;     // the packet the slave's acknowledgement must repeat
    uint8_t framePending;
    uint8_t frame[256];
    uint16_t secondsInState;    // counts while non-zero
    uint16_t port;              // the slave's UDP port (host order)
    uint32_t address;           // the slave's IPv4 address (network order)
    uint32_t peerSequence;
    uint32_t ownSequence;
    uint32_t kind;              // 12321 or 23432
    uint32_t payloadOffset;     // 22 or 30
};

// Ports of the poller. The defaults are the protocol's; tests give others.
struct ZRPollPorts {
    uint16_t udp = IpLink::kHostUdpPort;          // bound; 0 = any free port
    uint16_t slaveDiscovery = IpLink::kDiscoveryPort;
    // Destination of the locate broadcast (network order); 0 = the subnet
    // broadcast address of eth0.
    uint32_t broadcastAddress = 0;
};

class CZRPoll : public CCorvaneCommon, public IIpLinkPoller {
public:
    static const unsigned kSlaves = 32;
    static const uint32_t kComponentType = 29;
    static const unsigned kTickMs = 10;
    static const unsigned kTicksPerSecond = 100;
    static const unsigned kReceiveTicks = 25;
    static const unsigned kMaxTries = 6;
    static const uint64_t kStatusSlaveLost = 1ull << 16;
    enum Kind { kKindNone = 0, kKindBus = 1, kKindIp = 2 };
    enum AnswerSource { kAnswerNone = 0, kAnswerBus = 1, kAnswerIp = 2 };
    // Session states of an IP slave.
    enum {
        kLocate = 0, kAwaitLocated = 1, kRegister = 2, kAwaitRegistered = 3, kRegistered = 4, kAwaitHello = 5,
        kReadDefinition = 6, kAwaitDefinition = 7, kRewrite = 8, kStartPoller = 9, kAwaitPollerStart = 10,
        kOnline = 11, kUpdate = 12, kAwaitUpdate = 13, kStopPoller = 14, kAwaitPollerStop = 15, kIdle = 16,
        kIdentity = 17
    };

    // port 1..3 is the slave bus ("com1:".."com3:"). The tick thread is
    // started unless startTicks is false.
    CZRPoll(unsigned port, CCoreProtocol* protocol, CCorvaneIP* link, const ZRPollPorts& ports = ZRPollPorts(),
            bool startTicks = true);
    ~CZRPoll() override;

    // --- IIpLinkPoller --------------------------------------------------
    bool Start(bool keep) override;
    bool Stop(bool announce) override;
    bool IsRunning() const override { return m_running.load(); }
    bool IsOwnSerialNumber(uint32_t serial) override;
    void SetSerialIdentityState(uint8_t state) override { m_serialIdentity = state; }
    void SetUdpIdentityState(uint8_t state) override { m_udpIdentity = state; }
    void TakeIdentityRecord(const uint8_t* record128) override;
    void ClearSlaveFlag(unsigned index) override;
    void RecheckSlaves() override;

    // --- slave definitions (component type 29) ---------------------------
    bool SaveSlaveDefinitions();
    bool LoadSlaveDefinitions();
    void ClearSlaveDefinitions();
    SlaveDefinition Slave(unsigned index) const;
    void SetSlave(unsigned index, const SlaveDefinition& slave);

    // --- pieces (tests and diagnostics) ------------------------------------
    // The answer time-out of a frame of length byte L to a slave.
    unsigned ResponseTimeout(unsigned slave, unsigned length, bool hostFrame, uint8_t code) const;
    static unsigned ByteTimeMicroseconds(unsigned baudIndex);
    // One second of the tick thread (tests call it with the clock stopped).
    void TickSecond();
    // Waits until the tick thread has worked off the platform clock.
    bool WaitTicksDone(unsigned timeoutMs = 2000);
    SlaveSession Session(unsigned index) const;
    uint8_t SlaveFlag(unsigned index) const;
    uint8_t PollCountLastSecond() const { return m_pollsLastSecond.load(); }
    uint16_t BoundUdpPort() const;
    // Answers taken so far (from the bus, local execution or an IP slave).
    uint32_t AnswerCount();
    // Counters of refused slave packets.
    uint32_t RefusedPackets() const { return m_refused.load(); }
    uint32_t AcceptedPackets() const { return m_accepted.load(); }
    // The IP slaves' sessions as the UDP threads start them.
    void ResetSessions();
    // One datagram from an IP slave, as the UDP receive thread hands it on.
    void ReceiveDatagram(const uint8_t* data, unsigned length, const sockaddr_in& from);
    // One step of the UDP send thread for one slave.
    void UdpSendStep(unsigned slave);

    // Called by the bus port's receive thread for every byte.
    static void OnBusByte(void* self, unsigned char byte);

    // The poller that exists (at most one), for the program's hooks.
    static CZRPoll* Instance();
    static PThreadMutex& InstanceLock();

protected:
    void ApplyPendingBaudRate() override {}
    void StartReceiveTimer(unsigned ticks) override;
    void CountBadFrame() override {}
    void SendFrame(bool noAwait) override;
    void SendControlByte(uint8_t byte) override;
    void OnValidFrame() override {}
    void StartResponseTimer(unsigned ticks) override;
    unsigned ShortInterByteTicks() const override { return kReceiveTicks; }

    virtual void TickLoop();
    // One step of the serial poll thread: a host frame, then the next poll.
    void SerialStep();
    // Bytes to the slave bus (none without a port).
    virtual void WriteBus(const uint8_t* bytes, unsigned count);
    // Arms the receive countdown (answer mutex held) and wakes the tick
    // thread from a long wait.
    void ArmReceiveCountdown(unsigned ticks);
    void WakeTicks();

private:
    struct HostFrame {
        CQueue* queue;
        uint16_t tag;
        uint8_t bytes[256];
    };

    static void* TickEntry(void* self);
    static void* SerialEntry(void* self);
    static void* UdpSendEntry(void* self);
    static void* UdpReceiveEntry(void* self);

    // Serial poll thread.
    void SerialPollLoop();
    bool TakeNextHostFrame(HostFrame* out);
    void ServeHostFrame(HostFrame& frame);
    bool NextPollFrame(uint8_t* frame, unsigned* slave, bool* identityBroadcast);
    void BuildFrame(uint8_t* frame, uint8_t header, const uint8_t* data, unsigned count) const;
    void SendOnBus(const uint8_t* frame);
    void ExecuteLocally(const uint8_t* frame);
    // 0: done; 1: try again.
    int Transact(unsigned slave, unsigned timeoutMs, bool local);
    void AfterAnswer(unsigned slave);
    void AfterSilence(unsigned slave);
    void ResetReception(bool awaiting);
    void ReceiveBusByte(uint8_t byte);
    void CompleteAnswer(AnswerSource source);
    void SlaveLost(unsigned slave);
    void SlaveRestored(unsigned slave);
    void ServeIdentityAnswer();

    // IP slaves.
    bool StartUdpPolling();
    void StopUdp();
    void UdpSendLoop();
    void UdpReceiveLoop();
    bool ReceivePacket(uint8_t* packet, unsigned length, const sockaddr_in& from);
    bool CheckSlavePacket(const IpLinkPacketHeader& header, const IpLinkSession& session, int slave,
                          unsigned payloadOffset);
    void HandleSlaveMessage(int slave, const IpLinkSession& session, const uint8_t* payload, unsigned payloadLength,
                            const sockaddr_in& from);
    bool SendToSlave(unsigned slave, uint8_t code, const uint8_t* data);
    IpLinkDefinition PrepareSlaveDefinition(unsigned slave) const;
    bool SlaveDefinitionDiffers(unsigned slave, const IpLinkDefinition& received) const;
    void SetSessionState(unsigned slave, uint8_t state);
    int SlaveBySerial(uint32_t serial) const;
    int SlaveByLinkId(const uint8_t* linkId) const;
    int SlaveByMac(const uint8_t* mac) const;
    void SlaveKey(unsigned slave, uint8_t* key16) const;

    // Table and controller.
    IpLinkControllerEntry Entry(unsigned slave) const;
    void SetEntryState(unsigned slave, uint8_t state);
    bool LinkIdIsOwnSerial();
    void PostModified();
    void SetSlaveLostBit(bool set);

    CCorvaneIP* m_link;
    ZRPollPorts m_ports;
    unsigned m_portNumber;
    std::unique_ptr<CSerialPort> m_port;
    uint32_t m_boardSerial;
    uint8_t m_mac[6];

    mutable PThreadMutex m_sessionLock;
    SlaveDefinition m_slaves[kSlaves];
    SlaveSession m_sessions[kSlaves];
    std::atomic<uint8_t> m_flags[kSlaves];   // read and cleared without a lock
    uint32_t m_counters[kSlaves];
    bool m_udpStarted;

    // The answer wait.
    PThreadMutex m_answerMutex;
    PThreadCondition m_answerCondition;
    uint32_t m_answerCounter;
    std::atomic<int> m_answerSource{kAnswerNone};
    bool m_awaiting;
    bool m_partial;
    unsigned m_rxPosition;
    SerialLinkFrame m_rx;
    uint8_t m_rxControl;   // a control byte answer, else 0

    std::atomic<uint8_t> m_serialIdentity{0};
    std::atomic<uint8_t> m_udpIdentity{0};
    uint8_t m_identity[128];
    std::atomic<uint16_t> m_receiveCountdown{0};
    // The tick at which the receive countdown was last armed: ticks before it
    // do not count it down.
    std::atomic<uint32_t> m_receiveArmedAt{0};
    uint16_t m_secondCountdown;
    std::atomic<uint32_t> m_tickedTo{0};
    // The tick thread's wait: up to the next second's tick while no receive
    // countdown runs (m_tickLongWait), else one tick.
    PThreadMutex m_tickWaitLock{false};
    PThreadCondition m_tickWait;
    std::atomic<bool> m_tickLongWait{false};
    int m_advanceListener = -1;
    unsigned m_pollIndex;
    std::atomic<uint8_t> m_pollCount{0};
    std::atomic<uint8_t> m_pollsLastSecond{0};

    int m_udpSocket;
    int m_wakePipe[2];
    std::atomic<bool> m_running{false}, m_stopRequest{false}, m_tickStop{false};
    std::atomic<bool> m_serialRunning{false};
    std::atomic<bool> m_udpSendRunning{false}, m_udpReceiveRunning{false}, m_udpStop{false};
    std::atomic<uint32_t> m_refused{0}, m_accepted{0};
    pthread_t m_tickThread, m_serialThread, m_udpSendThread, m_udpReceiveThread;
    bool m_tickStarted, m_serialStarted, m_udpSendStarted, m_udpReceiveStarted;
    PThreadMutex m_startLock;
};

// Sets CCorvaneIP::s_createPoller (call before the IP link is created),
// the owner of component type 29 and the host reports' poller statistics.
void RegisterSlavePoller(CController* controller, CCoreProtocol* protocol);
// Takes them back (after the IP link was deleted).
void ReleaseSlavePoller(CController* controller, CCoreProtocol* protocol);
