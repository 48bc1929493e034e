// The IP host link: the host protocol over UDP (or TCP) in AES-128 packets.
// It holds the link definition (stored in the IP configuration record and
// in IpLink.DAT), owns the UDP, discovery and TCP sockets, runs a main
// thread (receive, keep-alive, retransmission, host time-out) and a TCP
// client thread, and hands the host's tunnelled serial frames to the slave
// poller through three queues; packets for the host wait in the OUT queue
// for the host's acknowledgement.
//
// Locks: the send lock serialises every packet sent; the definition lock
// guards the definition and its controller table. The component lock of
// the controller is taken around host-visible changes, never while a
// socket is waited on.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include "host/IpLinkPacket.h"
#include "platform/PThreadMutex.h"

class CCoreProtocol;
class CController;
class CIpConfig;
class CNdisStatistics;
class CQueue;
class CCorvaneIP;
struct NetworkIdentityRecord;

// What the link needs of its slave poller (the poller's own object is
// made through CCorvaneIP::s_createPoller).
class IIpLinkPoller {
public:
    virtual ~IIpLinkPoller() {}
    virtual bool Start(bool keep) = 0;
    // announce: the slaves hear the rate change first.
    virtual bool Stop(bool announce) = 0;
    virtual bool IsRunning() const = 0;
    // serial 0: the definition's link id.
    virtual bool IsOwnSerialNumber(uint32_t serial) = 0;
    virtual void SetSerialIdentityState(uint8_t state) = 0;
    virtual void SetUdpIdentityState(uint8_t state) = 0;
    // Message 88: an identity record for the poller's exchange.
    virtual void TakeIdentityRecord(const uint8_t* record128) = 0;
    // The per-slave flag of a controller table entry.
    virtual void ClearSlaveFlag(unsigned index) = 0;
    // The host wrote a new definition: the slaves are checked again.
    virtual void RecheckSlaves() = 0;
};

// Ports of the link. The defaults are the protocol's; tests give others.
struct IpLinkPorts {
    uint16_t hostUdp = IpLink::kHostUdpPort;
    uint16_t hostTcp = IpLink::kHostTcpPort;
    uint16_t discovery = IpLink::kDiscoveryPort;
    // Replaces the definition's local port when non-zero (tests: 0 = any
    // free port is taken when localAny is set).
    bool localAny = false;
};

// Counters of refused packets (diagnostics and tests).
struct IpLinkCounters {
    uint32_t received = 0;       // packets that passed every check
    uint32_t badSum = 0;
    uint32_t badLength = 0;      // N out of range, not whole blocks, shorter than a session
    uint32_t badDecrypt = 0;
    uint32_t badSession = 0;     // flags, kind, link id, packet number
    uint32_t replayed = 0;       // long-form sequence refused
    uint32_t refused = 0;        // ProcessMessage false
    uint32_t sendFailures = 0;
};

class CCorvaneIP {
public:
    enum State { kConnecting = 0, kConnected = 1, kLost = 2 };
    enum Source { kFromHost = 0, kFromDiscovery = 1, kFromTcp = 2 };
    static const unsigned kQueueA = 256, kQueueB = 256, kQueueC = 1024, kQueueOut = 1024;
    static const uint64_t kStatusNoAddress = 1ull << 20;
    static const uint64_t kStatusNameUnresolved = 1ull << 21;
    static const uint64_t kStatusFactoryDefault = 1ull << 23;
    static const uint64_t kStatusQuietIdentity = 1ull << 36;
    static const uint16_t kComponentType = 4;
    // The controller restart the link asks for after its definition changed.
    static constexpr uint16_t kRestartReasonLink = 3;

    explicit CCorvaneIP(CCoreProtocol* protocol, const IpLinkPorts& ports = IpLinkPorts());
    ~CCorvaneIP();
    CCorvaneIP(const CCorvaneIP&) = delete;
    CCorvaneIP& operator=(const CCorvaneIP&) = delete;

    // Made by the constructor when set (the slave poller of the link).
    static std::function<IIpLinkPoller*(CCorvaneIP* link, CCoreProtocol* protocol)> s_createPoller;

    // --- packets --------------------------------------------------------
    // AES-128 ECB in place: direction 0 encrypts, 1 decrypts. Processes
    // length rounded up to whole blocks (the caller's bytes beyond length
    // included) and returns that; 0 (buffer untouched) on failure.
    static int AesEcbCrypt(int direction, uint8_t* buffer, unsigned length, const uint8_t* key);
    static uint16_t Sum16(const uint8_t* bytes, unsigned count);
    // length is the whole packet (N + 7).
    static bool VerifySum(const uint8_t* packet, unsigned length);
    static char NibbleToHexChar(unsigned value);

    // Builds, encrypts and sends (or queues) one packet. destination null:
    // the host. key null: the configured key. True when sent or queued.
    bool SendPacket(uint8_t code, const uint8_t* data, uint32_t requestValue, bool queue, const uint8_t* key,
                    const sockaddr_in* destination, bool forceUdp);
    // One received datagram (or TCP packet): each packet is checked and
    // processed. The result is the last link id returned, 0 when none.
    uint32_t ProcessDatagram(const uint8_t* data, unsigned length, Source source, const sockaddr_in& from);
    // One packet of length bytes (N + 7); the link id, or 0 when refused.
    uint32_t CheckPacket(uint8_t* packet, unsigned length, Source source, const sockaddr_in& from);
    // 1 (mode 0) broadcast, or to the host; record null: this controller's.
    bool SendNetworkIdentity(int mode, const NetworkIdentityRecord* record);
    // A tunnelled frame for the host, waiting in OUT for its acknowledgement.
    bool QueueFrameForHost(const uint8_t* frame);

    // Class 0, 1 or 2 of a host frame, and the frame into its queue.
    unsigned ClassifyHostFrame(const uint8_t* frame);
    bool QueueHostFrame(const uint8_t* frame, uint16_t tag);

    // --- transport -------------------------------------------------------
    // Opens the sockets and starts the TCP and main threads.
    bool Start();
    // Only the sockets (tests drive the main loop with RunOnce).
    bool OpenSockets();
    void Stop();
    // Taken out of service when another host link won: the threads end on
    // their own and close every socket; the object is freed later.
    void Retire();
    bool IsRetired() const { return m_retired.load(); }
    bool IsStarted() const { return m_started.load(); }
    // One pass of the main loop; waitMs bounds the receive wait.
    void RunOnce(unsigned waitMs);
    void EnableTcpClient(bool enable);
    bool IsEnabled() const { return m_enabled.load(); }
    void TickSecond();
    void OnBrokenPipe();
    void RefreshLocalAddresses();
    void CheckNetworkAddress();
    // One step of the TCP client (connect when needed).
    void TcpClientStep();

    // --- definition -------------------------------------------------------
    void DefaultDefinition();
    bool LoadDefinition();
    bool SaveDefinition();
    IpLinkDefinition Definition() const;
    void SetDefinition(const IpLinkDefinition& definition);
    void ApplyDefinition(const IpLinkDefinition& definition);
    // The state of one controller table entry (the slave poller's setter).
    void SetControllerState(unsigned index, uint8_t state);
    // True when the settings that need a restart of the link differ.
    static bool NetworkSettingsDiffer(const IpLinkDefinition& a, const IpLinkDefinition& b);
    void SetIpConfig(CIpConfig* config) { m_ipConfig = config; }
    // Board identity (set from the board data when not given).
    void SetBoardIdentity(uint32_t serial, const uint8_t* mac6);

    // --- state ------------------------------------------------------------
    State MainState() const { return static_cast<State>(m_state.load()); }
    bool IsRegistered() const { return m_registered.load(); }
    void SetRegistered(bool registered) { m_registered = registered; }
    bool InFirstContact() const { return m_firstContact.load(); }
    bool InLossRecovery() const { return m_lossRecovery.load(); }
    bool IsTcpConnected() const { return m_tcpConnected.load(); }
    bool RestartRequested() const { return m_restartRequest.load(); }
    bool IsLongForm() const { return m_longForm.load(); }
    IpLinkCounters Counters() const;
    CQueue* QueueA() const { return m_queueA.get(); }
    CQueue* QueueB() const { return m_queueB.get(); }
    CQueue* QueueC() const { return m_queueC.get(); }
    CQueue* QueueOut() const { return m_queueOut.get(); }
    IIpLinkPoller* Poller() const { return m_poller.get(); }
    bool HasHostAddress() const;
    sockaddr_in HostAddress() const;
    void SetHostAddress(const sockaddr_in& host);
    uint16_t BoundUdpPort() const;
    uint16_t BoundDiscoveryPort() const;
    uint32_t OwnSequence() const { return m_ownSequence.load(); }
    void SetSequences(uint32_t own, uint32_t previousEcho, uint32_t peer);
    uint32_t BoardSerial() const { return m_serial; }
    // The link id as the definition stores it (4 bytes read little-endian).
    uint32_t LinkId() const;
    // The board's Ethernet link is up (or its state is not known).
    bool EthernetConnected() const;

private:
    // Ends the main thread's wait at once (a stop, or a packet queued for the host).
    void WakeMainLoop();
    static void* MainEntry(void* self);
    static void* TcpEntry(void* self);
    void MainLoop();
    void TcpLoop();

    bool IsTcpMode() const;
    bool FactoryDefault() const;
    void SetStatusBit(uint64_t bit, bool set);
    void PostEvent(uint16_t type, uint16_t sub, uint64_t value);
    void FlashLed();
    void InitialiseHostAddress();
    void ResetSession();
    uint16_t NextPacketNumber();
    const uint8_t* ConfiguredKey(uint8_t* copy16) const;

    unsigned BuildPayload(uint8_t code, const uint8_t* data, uint8_t* payload, uint8_t* headerLinkId);
    void CopyDefinitionForSend(uint8_t code, IpLinkDefinition* out, uint8_t* headerLinkId);
    bool Transmit(const uint8_t* packet, unsigned length, const sockaddr_in* destination, bool forceUdp);
    bool SendHello(const uint8_t* key, const sockaddr_in* destination = nullptr, bool forceUdp = false);
    bool HasHostName() const;
    bool ComponentFileRead(uint8_t* file196);

    bool ParseSession(const IpLinkPacketHeader& header, const IpLinkSession& session, unsigned n,
                      const uint8_t* payload, unsigned payloadLength, const sockaddr_in& from);
    bool AcceptSequence(const IpLinkSession& session);
    bool ProcessMessage(const IpLinkPacketHeader& header, const IpLinkSession& session, const uint8_t* payload,
                        unsigned payloadLength, Source source, const sockaddr_in& from);
    bool ProcessHostData(const IpLinkSession& session, const uint8_t* payload, unsigned payloadLength);
    void ProcessAcknowledge(const uint8_t* payload, unsigned payloadLength);
    bool ProcessNewDefinition(const IpLinkSession& session, const uint8_t* payload, unsigned payloadLength,
                              bool unregister);
    bool Answer(uint8_t code, const uint8_t* data, const IpLinkSession& request, const uint8_t* key,
                const sockaddr_in* destination, bool forceUdp);
    bool Acknowledge(const IpLinkSession& request, const uint8_t* key = nullptr, bool forceUdp = false);
    bool MacMatches(const uint8_t* payload, unsigned length) const;
    bool SerialMatches(const uint8_t* payload, unsigned length) const;
    void AdoptHostAddress(const sockaddr_in& from);
    bool ArpMacOf(uint32_t address, uint64_t* mac) const;

    bool ServiceOutgoing(bool lost);
    bool ResendHead();
    void OnHostLost();
    void WaitAndReceive(unsigned waitMs);
    void ReceiveTcp();
    void CloseTcp();
    bool ConnectTcp();
    void ResolveHostName();

    CCoreProtocol* m_protocol;
    IpLinkPorts m_ports;
    CIpConfig* m_ipConfig;
    uint32_t m_timerHandle;

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_firstContact{true};
    std::atomic<uint8_t> m_helloFlags{1};
    std::unique_ptr<CQueue> m_queueA, m_queueB, m_queueC, m_queueOut;
    std::unique_ptr<IIpLinkPoller> m_poller;
    std::atomic<bool> m_registered{false};
    uint16_t m_packetNumber;

    mutable PThreadMutex m_hostLock;   // the host address
    sockaddr_in m_host;
    int m_udpSocket;
    std::atomic<int> m_tcpSocket;   // the TCP loop uses it while the main loop may close it
    int m_discoverySocket;
    std::unique_ptr<CNdisStatistics> m_ndis;
    uint64_t m_hostMac;

    std::atomic<bool> m_longForm{false};
    std::atomic<uint32_t> m_ownSequence{0};
    uint32_t m_previousEcho, m_peerSequence;
    bool m_sequenceStarted, m_peerSeen;

    mutable PThreadMutex m_definitionLock;
    PThreadMutex m_sendLock;
    IpLinkDefinition m_definition;

    std::atomic<bool> m_mainRunning{false}, m_mainStop{false}, m_restartRequest{false};
    std::atomic<bool> m_dnsArmed{false}, m_dnsStepAllowed{false};
    std::atomic<uint16_t> m_dnsCounter{15}, m_sinceDnsArmed{0}, m_hostTimeoutCounter{0};
    std::atomic<uint16_t> m_retransmitCounter{0}, m_keepAliveCounter{0};
    std::atomic<bool> m_lossRecovery{false};
    uint16_t m_firstRecoveryTag;
    bool m_firstRecoveryQueued;
    uint32_t m_savedResolvedAddress;
    uint32_t m_pendingResolvedAddress;
    uint32_t m_dnsFailures;
    bool m_savedAddressUsed;
    uint32_t m_dnsAddresses[16];
    unsigned m_dnsCount, m_dnsNext;
    bool m_headSent;
    uint16_t m_headTag;
    std::atomic<int> m_state{kConnecting};
    bool m_validSeen = false;
    int m_wakePipe[2];

    uint8_t m_packet[IpLink::kPacketBufferSize];
    uint8_t m_receive[IpLink::kReceiveBufferSize];

    pthread_t m_mainThread, m_tcpThread;
    bool m_mainThreadStarted, m_tcpThreadStarted;
    std::atomic<bool> m_tcpConnected{false}, m_enabled{false}, m_tcpRunning{false}, m_tcpStop{false};
    std::atomic<bool> m_resendPending{false};
    std::atomic<bool> m_retired{false};
    PThreadMutex m_identityLock;
    uint8_t m_pendingIdentity[128];

    uint32_t m_serial;
    uint8_t m_mac[6];
    mutable PThreadMutex m_countersLock;
    IpLinkCounters m_counters;
};

// Start-up: the IP host link of the host-link mode (0, 3 and 5 outside the
// cloud product mode), its definition loaded, registered with the
// controller (component type 4, timer kind 2, the IP-link hooks) and with
// the broken-pipe handler. Null when the mode has no IP link.
std::unique_ptr<CCorvaneIP> CreateIpHostLink(CController* controller, CCoreProtocol* protocol, bool cloudProduct);
// Takes the link's hooks back from the controller before it is deleted.
void ReleaseIpHostLink(CController* controller, CCorvaneIP* link);
