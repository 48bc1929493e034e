/*
 * Runs the controller's link to its host over IP, with UDP packets or a TCP connection that the
 * controller opens itself. One thread repeats RunOnce, which looks up the host name, steps through
 * connecting, connected and lost, waits on the sockets and sends the head of the outgoing queue. A
 * second thread makes and renews the TCP connection, and the two meet in atomic flags and in
 * settings copied under locks. TickSecond advances the counters that decide keep-alive, resend and
 * host loss. CreateIpHostLink loads the settings and installs hooks holding a plain pointer to the
 * link, so ReleaseIpHostLink has to run before the link is destroyed.
 */
#include "host/CCorvaneIP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/ComponentFile.h"
#include "core/NetworkIdentityRecord.h"
#include "host/CCoreProtocol.h"
#include "platform/BoardData.h"
#include "platform/BoardNetwork.h"
#include "platform/BoardServices.h"
#include "platform/BoundedMemory.h"
#include "platform/BrokenPipe.h"
#include "platform/CHandleTable.h"
#include "platform/CNdisStatistics.h"
#include "platform/CQueue.h"
#include "platform/CTimerService.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/TimerMessage.h"
#include "platform/WinApi.h"

// While this factory is empty the constructor leaves m_poller null. The code below therefore tests
// the pointer before use, and ServiceOutgoing does no timed resends outside first contact and
// loss.
std::function<IIpLinkPoller*(CCorvaneIP*, CCoreProtocol*)> CCorvaneIP::s_createPoller;

namespace {
const unsigned kMainWaitMs = 2500;
const unsigned kMainStepMs = 3;
const unsigned kTcpStepMs = 100;
const unsigned kBindAttempts = 40;
const unsigned kConnectAttempts = 10;
const unsigned kConnectWaitMs = 1000;
const unsigned kFirstContactResendSeconds = 60;
const unsigned kTcpResendSeconds = 2;
const unsigned kDnsGiveUpSeconds = 300;
const uint16_t kModifiedSubType = 4;
const uint8_t kSupervisionSavedHostAddress = 69;

// Setting the descriptor to -1 makes a second close do nothing and lets the other methods test for
// "not open" with a sign check.
void CloseSocket(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Both link threads can close the TCP socket. The exchange hands the descriptor to just one of
// them, because a second close of the same number could hit a descriptor opened in the meantime.
void CloseSocket(std::atomic<int>& fd)
{
    const int old = fd.exchange(-1);
    if (old >= 0)
        close(old);
}

uint32_t AddressOfText(const char* text, size_t size)
{
    char copy[17] = {0};
    kmemcpy_s(copy, sizeof(copy) - 1, text, size < sizeof(copy) - 1 ? size : sizeof(copy) - 1);
    in_addr a;
    return inet_pton(AF_INET, copy, &a) == 1 ? a.s_addr : 0;
}

// The whole field is cleared and at most size - 1 characters are copied, so the text ends in a
// zero and no remains of a longer old address follow it. The size must be at least 1.
void AddressToText(const uint8_t* address, char* out, size_t size)
{
    in_addr a;
    kmemcpy_s(&a.s_addr, 4, address, 4);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a, text, sizeof(text));
    kmemset_s(out, size, 0, size);
    kmemcpy_s(out, size - 1, text, strlen(text) < size - 1 ? strlen(text) : size - 1);
}

// Without interface statistics the cable counts as connected, so a board where they cannot be read
// still gets its link.
bool EthernetUp(const CNdisStatistics* ndis)
{
    if (ndis == nullptr)
        return true;
    // Loopback and some virtual interfaces carry traffic in state "unknown".
    return ndis->IsMediaConnected() || ndis->ReadAttribute("operstate") == "unknown";
}

// Asks the system for the real port, which matters when the socket was bound to port 0 and the
// system chose one. The result is in host byte order, and 0 means closed or unknown.
uint16_t BoundPort(int fd)
{
    if (fd < 0)
        return 0;
    sockaddr_in a;
    socklen_t size = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Returns a bound socket or -1. The bind is tried 40 times with 1 ms between tries, which bridges
// about 40 ms during which the port is still held elsewhere. Address reuse has to be set before
// the bind to have an effect on it.
int OpenUdp(uint16_t port, bool broadcast)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (broadcast)
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = BoardBindAddress();
    a.sin_port = htons(port);
    for (unsigned attempt = 0; attempt < kBindAttempts; ++attempt) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
            return fd;
        Sleep(1);
    }
    ZR5_LOG(3, "UDP port %u could not be bound: %s\n", port, strerror(errno));
    close(fd);
    return -1;
}
}  // namespace

// ---- life cycle ----

CCorvaneIP::CCorvaneIP(CCoreProtocol* protocol, const IpLinkPorts& ports)
    : m_protocol(protocol),
      m_ports(ports),
      m_ipConfig(g_Controller != nullptr ? g_Controller->IpConfig() : nullptr),
      m_timerHandle(CHandleTable::Instance().Register(this)),
      m_queueA(new CQueue(kQueueA)),
      m_queueB(new CQueue(kQueueB)),
      m_queueC(new CQueue(kQueueC)),
      m_queueOut(new CQueue(kQueueOut)),
      m_packetNumber(10000),
      m_hostLock(false),
      m_udpSocket(-1),
      m_tcpSocket(-1),
      m_discoverySocket(-1),
      m_hostMac(0),
      m_previousEcho(0),
      m_peerSequence(0),
      m_sequenceStarted(false),
      m_peerSeen(false),
      m_definitionLock(true),
      m_sendLock(true),
      m_firstRecoveryTag(0),
      m_firstRecoveryQueued(false),
      m_savedResolvedAddress(0),
      m_pendingResolvedAddress(0),
      m_dnsFailures(0),
      m_savedAddressUsed(false),
      m_dnsCount(0),
      m_dnsNext(0),
      m_headSent(false),
      m_headTag(0),
      m_mainThread(0),
      m_tcpThread(0),
      m_mainThreadStarted(false),
      m_tcpThreadStarted(false),
      m_identityLock(false),
      m_serial(0),
      m_countersLock(false)
{
    kmemset_s(&m_host, sizeof(m_host), 0, sizeof(m_host));
    m_host.sin_family = AF_INET;
    m_host.sin_port = htons(m_ports.hostUdp);
    kmemset_s(m_dnsAddresses, sizeof(m_dnsAddresses), 0, sizeof(m_dnsAddresses));
    kmemset_s(m_pendingIdentity, sizeof(m_pendingIdentity), 0, sizeof(m_pendingIdentity));
    kmemset_s(m_mac, sizeof(m_mac), 0, sizeof(m_mac));
    // Both pipe ends are non-blocking: WakeMainLoop must not hang on a full pipe, and the drain
    // loop in WaitAndReceive ends when the pipe is empty. If the pipe cannot be made, both ends
    // stay -1 and are skipped, and the main loop then notices a stop when its wait runs out.
    m_wakePipe[0] = m_wakePipe[1] = -1;
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wakePipe[0] = m_wakePipe[1] = -1;
    PCB_DATA pcb;
    kmemset_s(&pcb, sizeof(pcb), 0, sizeof(pcb));
    if (KernelIoControl(OALIoCtlGetPcbData, nullptr, 0, &pcb, sizeof(pcb))) {
        kmemcpy_s(m_mac, sizeof(m_mac), pcb.MACAddrEth1, sizeof(m_mac));
        m_serial = pcb.ProductSerialNumber[0];
    }
    // A serial number supplied by the protocol object takes precedence over the one from the board
    // data.
    uint32_t serial = 0;
    if (protocol != nullptr && protocol->BoardSerialNumber(&serial))
        m_serial = serial;
    m_ndis.reset(new CNdisStatistics(1));
    if (!m_ndis->IsReady())
        m_ndis.reset();
    InstallSigPipeHandler();
    // The defaults are set before the factory gets this object, so a poller that reads the
    // definition while it is being created finds it filled in.
    DefaultDefinition();
    if (s_createPoller)
        m_poller.reset(s_createPoller(this, protocol));
    if (CTimerService* service = g_Controller != nullptr ? g_Controller->TimerService() : nullptr) {
        TimerMessage timer = {};
        // The handle stands for this link in timer messages; the handler set by CreateIpHostLink
        // compares it before it calls TickSecond.
        timer.owner = m_timerHandle;
        timer.kind = kTimerIpLink;
        timer.count = 1;
        timer.mode = kTimerPeriodic;
        if (service->StartTimer(&timer) != 1)
            ZR5_LOG(3, "IP link timer could not be started\n");
    }
}

CCorvaneIP::~CCorvaneIP()
{
    // The order matters: first no more ticks are requested, then both threads are joined, and
    // after that the poller and the sockets they use are released.
    if (CTimerService* service = g_Controller != nullptr ? g_Controller->TimerService() : nullptr)
        service->StopTimer(m_timerHandle, kTimerIpLink);
    Stop();
    m_poller.reset();
    CloseSocket(m_udpSocket);
    CloseSocket(m_tcpSocket);
    CloseSocket(m_discoverySocket);
    CloseSocket(m_wakePipe[0]);
    CloseSocket(m_wakePipe[1]);
    CHandleTable::Instance().Unregister(m_timerHandle);
}

void CCorvaneIP::SetBoardIdentity(uint32_t serial, const uint8_t* mac6)
{
    m_serial = serial;
    if (mac6 != nullptr)
        kmemcpy_s(m_mac, sizeof(m_mac), mac6, sizeof(m_mac));
}

IpLinkCounters CCorvaneIP::Counters() const
{
    MutexLocker lock(m_countersLock);
    return m_counters;
}

uint32_t CCorvaneIP::LinkId() const
{
    MutexLocker lock(m_definitionLock);
    return IpLinkGetU32(m_definition.linkId);
}

bool CCorvaneIP::IsTcpMode() const
{
    MutexLocker lock(m_definitionLock);
    return m_definition.transport == IpLink::kTransportTcp;
}

bool CCorvaneIP::FactoryDefault() const
{
    return g_Controller != nullptr && (g_Controller->GetStatus() & kStatusFactoryDefault) != 0;
}

// The status changes before the event is posted, so a handler of the event finds the new state.
// The event goes out even when the bit already had that value, which is why some callers test the
// status first.
void CCorvaneIP::SetStatusBit(uint64_t bit, bool set)
{
    if (g_Controller == nullptr)
        return;
    g_Controller->SetStatusBits(bit, set);
    g_Controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, bit, nullptr);
}

void CCorvaneIP::PostEvent(uint16_t type, uint16_t sub, uint64_t value)
{
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(type, sub, value, nullptr);
}

void CCorvaneIP::FlashLed()
{
    if (g_Controller != nullptr)
        g_Controller->FlashStatusLight();
}

// Copies the key under the lock, so a definition being replaced at that moment cannot yield a
// mixed key. The caller's buffer must hold kKeySize bytes, and the same pointer is returned.
const uint8_t* CCorvaneIP::ConfiguredKey(uint8_t* copy16) const
{
    MutexLocker lock(m_definitionLock);
    kmemcpy_s(copy16, IpLink::kKeySize, m_definition.key, IpLink::kKeySize);
    return copy16;
}

bool CCorvaneIP::HasHostAddress() const
{
    MutexLocker lock(m_definitionLock);
    return IpLinkGetU32(m_definition.hostAddress) != 0 || m_definition.hostName[0] != '\0';
}

// Returns a copy, because the main thread can change the address after a name lookup while the TCP
// thread is about to connect to it.
sockaddr_in CCorvaneIP::HostAddress() const
{
    MutexLocker lock(m_hostLock);
    return m_host;
}

void CCorvaneIP::SetHostAddress(const sockaddr_in& host)
{
    MutexLocker lock(m_hostLock);
    m_host = host;
}

uint16_t CCorvaneIP::BoundUdpPort() const
{
    return BoundPort(m_udpSocket);
}

uint16_t CCorvaneIP::BoundDiscoveryPort() const
{
    return BoundPort(m_discoverySocket);
}

void CCorvaneIP::SetSequences(uint32_t own, uint32_t previousEcho, uint32_t peer)
{
    m_ownSequence = own;
    m_previousEcho = previousEcho;
    m_peerSequence = peer;
    m_sequenceStarted = true;
    m_peerSeen = true;
}

void CCorvaneIP::ResetSession()
{
    m_longForm = false;
    m_ownSequence = 0;
    m_previousEcho = 0;
    m_peerSequence = 0;
    m_sequenceStarted = false;
    m_peerSeen = false;
}

void CCorvaneIP::InitialiseHostAddress()
{
    ResetSession();
    IpLinkDefinition d = Definition();
    if (IpLinkGetU32(d.hostAddress) != 0 || d.hostName[0] != '\0') {
        m_packetNumber = 10000;
        sockaddr_in host;
        kmemset_s(&host, sizeof(host), 0, sizeof(host));
        host.sin_family = AF_INET;
        host.sin_port = htons(m_ports.hostUdp);
        kmemcpy_s(&host.sin_addr.s_addr, 4, d.hostAddress, 4);
        SetHostAddress(host);
        if (d.hostName[0] != '\0')
            m_dnsArmed = true;
        return;
    }
    if (!CController::JumpersMatch(16) && g_Controller != nullptr)
        SetStatusBit(kStatusFactoryDefault, true);
}

bool CCorvaneIP::OpenSockets()
{
    IpLinkDefinition d = Definition();
    // Port 0 lets the system pick a free port; BoundUdpPort tells which one it became.
    const uint16_t local = m_ports.localAny ? 0 : d.localPort;
    CloseSocket(m_udpSocket);
    m_udpSocket = OpenUdp(local, true);
    // The discovery port is opened while the controller may still have to be found or set up: in
    // factory default, unregistered, or with the default key allowed.
    if (FactoryDefault() || !m_registered.load() || d.defaultKeyAllowed != 0) {
        CloseSocket(m_discoverySocket);
        m_discoverySocket = OpenUdp(m_ports.discovery, true);
    }
    CloseSocket(m_tcpSocket);
    m_tcpConnected = false;
    InitialiseHostAddress();
    m_state = kConnecting;
    // The result speaks for the host socket alone; a discovery port that could not be opened is
    // not reported here.
    return m_udpSocket >= 0;
}

bool CCorvaneIP::Start()
{
    if (m_started.load())
        return true;
    if (m_retired.load())
        return false;
    OpenSockets();
    m_mainStop = false;
    m_tcpStop = false;
    // Set before the thread is created, since the thread clears it as it ends. Set afterwards, it
    // could overwrite the clearing done by a thread that had already finished. The same holds for
    // m_mainRunning.
    m_tcpRunning = true;
    if (pthread_create(&m_tcpThread, nullptr, &CCorvaneIP::TcpEntry, this) != 0) {
        m_tcpRunning = false;
        ZR5_LOG(3, "IP link TCP thread could not be started\n");
        return false;
    }
    m_tcpThreadStarted = true;
    m_mainRunning = true;
    if (pthread_create(&m_mainThread, nullptr, &CCorvaneIP::MainEntry, this) != 0) {
        m_mainRunning = false;
        ZR5_LOG(3, "IP link main thread could not be started\n");
        return false;
    }
    m_mainThreadStarted = true;
    m_started = true;
    return true;
}

// Raises both stop flags, wakes the main loop out of its select and waits for the threads. The two
// "thread started" flags decide what is joined, so repeated calls do no harm and a Start that got
// just the TCP thread going is undone too. Neither link thread may call this, as it would wait for
// itself.
void CCorvaneIP::Stop()
{
    m_tcpStop = true;
    m_mainStop = true;
    WakeMainLoop();
    if (m_tcpThreadStarted) {
        pthread_join(m_tcpThread, nullptr);
        m_tcpThreadStarted = false;
    }
    if (m_mainThreadStarted) {
        pthread_join(m_mainThread, nullptr);
        m_mainThreadStarted = false;
    }
    m_started = false;
}

// Asks both threads to end without waiting for them, so unlike Stop it can be called from one of
// them. The exchange lets the first call alone act, and Start refuses a retired link.
void CCorvaneIP::Retire()
{
    if (m_retired.exchange(true))
        return;
    ZR5_LOG(4, "IP host link retired: another host link is in use\n");
    m_tcpStop = true;
    m_mainStop = true;
    WakeMainLoop();
}

void CCorvaneIP::WakeMainLoop()
{
    if (m_wakePipe[1] >= 0) {
        const uint8_t b = 1;
        if (write(m_wakePipe[1], &b, 1) < 0) {
            // The pipe is full: the loop wakes anyway.
        }
    }
}

void* CCorvaneIP::MainEntry(void* self)
{
    static_cast<CCorvaneIP*>(self)->MainLoop();
    return nullptr;
}

void* CCorvaneIP::TcpEntry(void* self)
{
    static_cast<CCorvaneIP*>(self)->TcpLoop();
    return nullptr;
}

void CCorvaneIP::MainLoop()
{
    sigset_t set;
    sigemptyset(&set);
    // Keeps signals 36 to 43 from interrupting this thread's select. WaitAndReceive takes a failed
    // select in TCP mode as a lost connection, so an interruption would drop a working one.
    for (int s = 36; s <= 43; ++s)
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    CWatchdog* watchdog = g_Controller != nullptr ? g_Controller->Watchdog() : nullptr;
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTaskIpLink);
    CheckNetworkAddress();
    while (!m_mainStop.load()) {
        if (watchdog != nullptr)
            watchdog->ReportAlive(kWatchdogTaskIpLink);
        RunOnce(kMainWaitMs);
        // A requested restart ends this loop and the TCP thread, and the posted event passes the
        // restart on to the controller.
        if (m_restartRequest.load()) {
            m_tcpStop = true;
            PostEvent(CONTROLLER_EVENT_RESTART, kRestartReasonLink, 0);
            break;
        }
        Sleep(kMainStepMs);
    }
    // The queues are emptied after the last pass, when this thread no longer looks at a queue
    // head.
    for (CQueue* q : {m_queueA.get(), m_queueB.get(), m_queueC.get(), m_queueOut.get()})
        q->FreeAll();
    CloseSocket(m_udpSocket);
    if (IsTcpMode() || m_retired.load())
        CloseTcp();
    if (FactoryDefault() || m_retired.load())
        CloseSocket(m_discoverySocket);
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTaskIpLink);
    // Cleared last, so whoever sees it false knows that the queues and sockets above have been
    // dealt with.
    m_mainRunning = false;
}

void CCorvaneIP::RunOnce(unsigned waitMs)
{
    const IpLinkDefinition d = Definition();
    // While first contact is pending a lookup is due after more than 15 ticks or after more than
    // keepAlive ticks, whichever comes first; later keepAlive alone counts. With the default of 20
    // that means at tick 16 and at tick 21. The counter restarts before the lookup, so a failed
    // one waits a full period again.
    if (d.hostName[0] != '\0' && m_dnsArmed.load() && EthernetUp(m_ndis.get()) &&
        ((m_firstContact.load() && m_dnsCounter.load() > 15) || m_dnsCounter.load() > d.keepAlive)) {
        m_dnsCounter = 0;
        ResolveHostName();
    }
    // Cleared on each pass, so a valid packet from an earlier pass cannot count as a sign of life
    // in this one.
    m_validSeen = false;
    switch (m_state.load()) {
    case kConnecting:
        // Nothing is sent until eth0 has an address of its own, but packets are still received so
        // that the controller can be reached for setup. The hello alone leads to kConnected,
        // without waiting for an answer; whether the host is really there shows later in
        // ServiceOutgoing.
        if (!FactoryDefault() && CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress) != 0 &&
            CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress) != INADDR_NONE) {
            SendHello(nullptr);
            m_keepAliveCounter = 0;
            m_state = kConnected;
        } else {
            WaitAndReceive(waitMs);
        }
        break;
    case kConnected:
        WaitAndReceive(waitMs);
        // Any valid packet puts off the next hello. Where the default key is not allowed, it also
        // ends the need for the discovery port.
        if (m_validSeen) {
            m_keepAliveCounter = 0;
            if (d.defaultKeyAllowed == 0)
                CloseSocket(m_discoverySocket);
        }
        if (!ServiceOutgoing(false))
            OnHostLost();
        break;
    case kLost:
        // While the cable is out nothing is sent or received and MainLoop's short sleep paces the
        // passes. Otherwise sending comes first, so the answer can arrive in the same pass. The
        // result of ServiceOutgoing is not needed, because with "lost" set it returns before its
        // time-out check.
        if (EthernetUp(m_ndis.get())) {
            ServiceOutgoing(true);
            WaitAndReceive(waitMs);
            if (m_validSeen)
                m_state = kConnected;
        }
        break;
    }
}

void CCorvaneIP::OnHostLost()
{
    if (m_poller)
        m_poller->Stop(false);
    // The loss is reported for a registered controller and just once, since the status bit shows
    // that it is already known. The component lock covers both calls, so the loss and the end of
    // an identity exchange take effect together.
    if (g_Controller != nullptr && m_registered.load() && (g_Controller->GetStatus() & CCoreProtocol::kStatusHostLost) == 0) {
        MutexLocker lock(g_Controller->ComponentLock());
        g_Controller->HostCommunicationLost();
        g_Controller->EndIdentityExchange(false);
    }
    // Recovery lasts until the queue runs empty or the first message queued after the loss reaches
    // the head; ServiceOutgoing ends it in both cases.
    m_lossRecovery = true;
    m_firstRecoveryQueued = false;
    // The host may have moved to another address, so its name is looked up again.
    if (HasHostName())
        m_dnsArmed = true;
    m_state = kLost;
    ZR5_LOG(3, "IP link: host lost\n");
}

bool CCorvaneIP::HasHostName() const
{
    MutexLocker lock(m_definitionLock);
    return m_definition.hostName[0] != '\0';
}

// Sends a copy of the oldest queued message and leaves the message itself in the queue. The resend
// counter restarts before the send, so a failed attempt also waits a full interval. False comes
// back for an empty queue as well as for a failed send.
bool CCorvaneIP::ResendHead()
{
    CQueueNode* head = m_queueOut ? m_queueOut->First() : nullptr;
    if (head == nullptr)
        return false;
    uint8_t copy[CQueueNode::kDataSize];
    const unsigned length = head->length < sizeof(copy) ? head->length : sizeof(copy);
    kmemcpy_s(copy, sizeof(copy), head->data, length);
    m_retransmitCounter = 0;
    return SendPacket(kIpMsgResend, copy, 0, false, nullptr, nullptr, false);
}

// Works on one message at a time, the head of the queue, and picks the resend interval that fits
// the link's condition. False means that the host counts as lost, after which RunOnce calls
// OnHostLost.
bool CCorvaneIP::ServiceOutgoing(bool lost)
{
    CQueueNode* head = m_queueOut ? m_queueOut->First() : nullptr;
    const IpLinkDefinition d = Definition();
    if (head == nullptr) {
        m_lossRecovery = false;
        m_headSent = false;
        // With nothing to send, a hello every keepAlive seconds, 20 by default, keeps the link in
        // use.
        if (m_keepAliveCounter.load() >= d.keepAlive) {
            SendHello(nullptr);
            m_keepAliveCounter = 0;
        }
        return true;
    }
    const uint16_t tag = head->tag;
    // A different tag at the head means that the previous message is gone from the queue. The new
    // one goes out at once and its time-out starts from zero, so it does not inherit the waiting
    // time of its predecessor.
    if (!m_headSent || tag != m_headTag) {
        m_headSent = true;
        m_headTag = tag;
        ResendHead();
        m_hostTimeoutCounter = 0;
        m_keepAliveCounter = 0;
        m_retransmitCounter = 0;
        if (m_lossRecovery.load() && m_firstRecoveryQueued && tag == m_firstRecoveryTag)
            m_lossRecovery = false;
        return true;
    }
    // During first contact the message is repeated every 60 seconds without end: this branch lies
    // before the time-out check, so a host that has not yet answered is not declared lost.
    if (m_firstContact.load()) {
        if (m_retransmitCounter.load() >= kFirstContactResendSeconds)
            ResendHead();
        return true;
    }
    if (lost) {
        if (m_retransmitCounter.load() >= d.keepAlive)
            ResendHead();
        return true;
    }
    if (m_hostTimeoutCounter.load() >= d.hostTimeout) {
        m_tcpConnected = false;
        return false;
    }
    // Without a running poller the message is not repeated here; it waits for its answer or for
    // the host time-out above.
    if (!m_poller || !m_poller->IsRunning())
        return true;
    // Over TCP a broken connection counts as host loss at once, without waiting for the time-out.
    if (d.transport == IpLink::kTransportTcp) {
        if (!m_tcpConnected.load())
            return false;
        if (m_retransmitCounter.load() >= kTcpResendSeconds)
            ResendHead();
        return true;
    }
    // Spreads the repeats over the time-out. With the defaults, 60 / 6 gives 10 seconds: the
    // message is repeated after 10, 20, 30, 40 and 50 seconds, and at 60 the check above reports
    // the loss. With 0 retries the time-out itself is used, which also avoids a division by zero.
    const unsigned period = d.retries != 0 ? d.hostTimeout / d.retries : d.hostTimeout;
    if (m_retransmitCounter.load() >= period)
        ResendHead();
    return true;
}

void CCorvaneIP::WaitAndReceive(unsigned waitMs)
{
    if (!m_enabled.load()) {
        Sleep(waitMs < 10 ? waitMs : 10);
        return;
    }
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    auto add = [&set, &top](int fd) {
        // A closed socket is -1 and must not reach FD_SET, which would write outside the set.
        if (fd >= 0) {
            FD_SET(fd, &set);
            if (fd > top)
                top = fd;
        }
    };
    add(m_discoverySocket);
    add(m_udpSocket);
    // The descriptor is read once, so the one tested after the select is the one that was put into
    // the set, even if the TCP thread changes m_tcpSocket meanwhile.
    const int tcp = m_tcpConnected.load() ? m_tcpSocket.load() : -1;
    add(tcp);
    add(m_wakePipe[0]);
    if (top < 0)
        return;
    timeval tv;
    // With a resend pending the sockets are just polled, so that the loop gets back to sending
    // without delay.
    const unsigned ms = m_resendPending.load() ? 0 : waitMs;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    const int ready = select(top + 1, &set, nullptr, nullptr, &tv);
    if (ready < 0) {
        if (IsTcpMode())
            m_tcpConnected = false;
        return;
    }
    if (ready == 0)
        return;
    if (m_wakePipe[0] >= 0 && FD_ISSET(m_wakePipe[0], &set)) {
        uint8_t drain[16];
        while (read(m_wakePipe[0], drain, sizeof(drain)) > 0) {
        }
    }
    sockaddr_in from;
    socklen_t size = sizeof(from);
    kmemset_s(&from, sizeof(from), 0, sizeof(from));
    // One socket is served per call, in the order discovery, UDP, TCP. Data on the others stays in
    // the system's buffers and makes the next select return at once.
    if (m_discoverySocket >= 0 && FD_ISSET(m_discoverySocket, &set)) {
        const ssize_t n = recvfrom(m_discoverySocket, m_receive, sizeof(m_receive), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
        if (n > 0)
            ProcessDatagram(m_receive, static_cast<unsigned>(n), kFromDiscovery, from);
    } else if (m_udpSocket >= 0 && FD_ISSET(m_udpSocket, &set)) {
        const ssize_t n =
            recvfrom(m_udpSocket, m_receive, sizeof(m_receive), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n > 0)
            ProcessDatagram(m_receive, static_cast<unsigned>(n), kFromHost, from);
    } else if (tcp >= 0 && FD_ISSET(tcp, &set)) {
        ReceiveTcp();
    }
}

void CCorvaneIP::ReceiveTcp()
{
    int waiting = 0;
    if (ioctl(m_tcpSocket, FIONREAD, &waiting) != 0) {
        m_tcpConnected = false;
        return;
    }
    // Up to 6 bytes are left in the socket until more have arrived. The peek takes nothing out; it
    // merely tells a closed connection from an idle one.
    if (waiting <= 6) {
        uint8_t probe;
        // Readable with nothing waiting: the peer closed the connection.
        if (waiting == 0 && recv(m_tcpSocket, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
            m_tcpConnected = false;
        return;
    }
    if (recv(m_tcpSocket, m_receive, IpLink::kHeaderSize, 0) != static_cast<ssize_t>(IpLink::kHeaderSize)) {
        m_tcpConnected = false;
        return;
    }
    // The header's second and third bytes give the number of bytes that follow it. At least one
    // cipher block and the sum must fit, and the upper limit keeps the packet within what the link
    // accepts.
    const unsigned n = IpLinkGetU16(m_receive + 1);
    if (n >= IpLink::kMaxN || n < IpLink::kBlockSize + IpLink::kSumSize) {
        // The stream cannot be followed past a bad length.
        MutexLocker lock(m_countersLock);
        ++m_counters.badLength;
        m_tcpConnected = false;
        return;
    }
    // Gives the rest of the packet about 10 ms to arrive. The header has already been taken from
    // the stream, so an incomplete packet cannot be resumed on a later call, and the connection is
    // dropped instead.
    for (int i = 0; i < 10; ++i) {
        if (ioctl(m_tcpSocket, FIONREAD, &waiting) == 0 && waiting >= static_cast<int>(n))
            break;
        Sleep(1);
    }
    unsigned got = 0;
    while (got < n) {
        const ssize_t r = recv(m_tcpSocket, m_receive + IpLink::kHeaderSize + got, n - got, MSG_DONTWAIT);
        if (r <= 0)
            break;
        got += static_cast<unsigned>(r);
    }
    if (got + IpLink::kHeaderSize <= 8 || got < n) {
        m_tcpConnected = false;
        return;
    }
    // A TCP packet carries no sender address of its own here, so the configured or resolved host
    // stands in for it.
    sockaddr_in from = HostAddress();
    ProcessDatagram(m_receive, n + IpLink::kHeaderSize, kFromTcp, from);
}

// An existing TCP connection is used even when UDP is configured, unless forceUdp is set. A null
// destination means the current host on its UDP port, while a given destination keeps its own
// port. A packet written in part counts as failed.
bool CCorvaneIP::Transmit(const uint8_t* packet, unsigned length, const sockaddr_in* destination, bool forceUdp)
{
    const bool tcp = (IsTcpMode() || m_tcpConnected.load()) && !forceUdp;
    bool ok = false;
    sockaddr_in to = destination != nullptr ? *destination : HostAddress();
    if (tcp) {
        if (!m_tcpConnected.load() || m_tcpSocket < 0)
            return false;
        // MSG_NOSIGNAL makes a closed connection show up as an error of this call instead of
        // raising SIGPIPE.
        ok = send(m_tcpSocket, packet, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    } else {
        if (destination == nullptr)
            to.sin_port = htons(m_ports.hostUdp);
        ok = m_udpSocket >= 0 && to.sin_addr.s_addr != 0 &&
             sendto(m_udpSocket, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
                 static_cast<ssize_t>(length);
    }
    // A send has been tried with the present address, so ResolveHostName may move on to the next
    // one.
    if (m_dnsArmed.load())
        m_dnsStepAllowed = true;
    if (!ok) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text));
        ZR5_LOG(4, "IP link packet to %s:%u not sent\n", text, ntohs(to.sin_port));
        MutexLocker lock(m_countersLock);
        ++m_counters.sendFailures;
        // Clearing the flag makes the TCP thread replace the connection on its next step.
        if (IsTcpMode())
            m_tcpConnected = false;
    }
    return ok;
}

// ---- TCP client ----

void CCorvaneIP::TcpLoop()
{
    CWatchdog* watchdog = g_Controller != nullptr ? g_Controller->Watchdog() : nullptr;
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTaskIpTcp);
    while (!m_tcpStop.load()) {
        if (watchdog != nullptr)
            watchdog->ReportAlive(kWatchdogTaskIpTcp);
        TcpClientStep();
        Sleep(kTcpStepMs);
    }
    CloseTcp();
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTaskIpTcp);
    m_tcpRunning = false;
}

// The flag falls before the socket is closed, because the main thread tests it before it uses the
// descriptor.
void CCorvaneIP::CloseTcp()
{
    m_tcpConnected = false;
    CloseSocket(m_tcpSocket);
}

void CCorvaneIP::TcpClientStep()
{
    const bool tcpMode = IsTcpMode();
    // In UDP mode without a live connection, or before a restart, there is nothing to connect; a
    // socket left over from earlier is closed.
    if ((!tcpMode && !m_tcpConnected.load()) || m_restartRequest.load()) {
        if (m_tcpSocket >= 0)
            CloseTcp();
        return;
    }
    bool identityPending;
    {
        MutexLocker lock(m_identityLock);
        // A non-zero 16-bit value at offset 2 marks an identity record waiting to be sent. Such a
        // record gets a fresh connection even when one is already up.
        identityPending = IpLinkGetU16(m_pendingIdentity + 2) != 0;
    }
    if (m_tcpConnected.load() && !identityPending)
        return;
    if (HostAddress().sin_addr.s_addr == 0 || !m_enabled.load() || !EthernetUp(m_ndis.get()))
        return;
    CloseTcp();
    if (!ConnectTcp()) {
        CloseTcp();
        if (HasHostName())
            m_dnsArmed = true;
        if (m_poller && m_poller->IsRunning())
            m_poller->Stop(false);
        return;
    }
    m_tcpConnected = true;
    if (identityPending) {
        uint8_t record[128];
        {
            // The record is taken out and cleared in one step under the lock, so it goes out once
            // and the lock is not held during the send.
            MutexLocker lock(m_identityLock);
            kmemcpy_s(record, sizeof(record), m_pendingIdentity, sizeof(record));
            kmemset_s(m_pendingIdentity, sizeof(m_pendingIdentity), 0, sizeof(m_pendingIdentity));
        }
        SendPacket(kIpMsgIdentity, record, 0, false, nullptr, nullptr, false);
        return;
    }
    const IpLinkDefinition d = Definition();
    // An unregistered controller that allows the default key greets the host with the built-in
    // key; otherwise a null key is passed on.
    const bool builtIn = !m_registered.load() && d.defaultKeyAllowed != 0;
    SendHello(builtIn ? IpLinkBuiltInKey() : nullptr);
}

// Makes up to 10 attempts of roughly one second each, so an unresponsive host can hold the TCP
// thread for about 10 seconds. The stop flag is looked at between attempts, and Stop may have to
// wait for the current one.
bool CCorvaneIP::ConnectTcp()
{
    sockaddr_in to = HostAddress();
    to.sin_port = htons(m_ports.hostTcp);
    for (unsigned attempt = 0; attempt < kConnectAttempts && !m_tcpStop.load(); ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        int r = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (r != 0 && (errno == EINPROGRESS || errno == EALREADY)) {
            // Calling connect again on the non-blocking socket reports its progress: EALREADY
            // while it is under way, success or EISCONN once connected, and any other error ends
            // the attempt.
            for (unsigned waited = 0; waited < kConnectWaitMs; ++waited) {
                r = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                if (r == 0 || errno == EISCONN) {
                    r = 0;
                    break;
                }
                if (errno != EINPROGRESS && errno != EALREADY)
                    break;
                Sleep(1);
            }
        }
        if (r == 0 || errno == EISCONN) {
            // Blocking from here on: packets are written whole.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Stored before the caller raises m_tcpConnected, so the main thread does not see a
            // connection without its socket.
            m_tcpSocket = fd;
            return true;
        }
        close(fd);
        Sleep(1);
    }
    return false;
}

// Reaches further than the TCP client: while this is false, WaitAndReceive reads none of the
// sockets, UDP and discovery included.
void CCorvaneIP::EnableTcpClient(bool enable)
{
    m_enabled = enable;
}

// Just drops the flag; the socket is closed by the TCP thread when it next runs its step.
void CCorvaneIP::OnBrokenPipe()
{
    m_tcpConnected = false;
}

// The counters stop at 65535 instead of wrapping, since a wrap to 0 would make a long overdue
// time-out look as if it had just begun.
void CCorvaneIP::TickSecond()
{
    for (std::atomic<uint16_t>* c :
         {&m_dnsCounter, &m_sinceDnsArmed, &m_hostTimeoutCounter, &m_retransmitCounter, &m_keepAliveCounter}) {
        const uint16_t v = c->load();
        if (v != 0xFFFF)
            *c = static_cast<uint16_t>(v + 1);
    }
}

// ---- addresses and names ----

void CCorvaneIP::RefreshLocalAddresses()
{
    // The record is read and converted before the lock is taken, which keeps the lock to the four
    // copies. Text that is no address ends up as 0.0.0.0.
    if (m_ipConfig == nullptr)
        return;
    _VarlixSystem record;
    m_ipConfig->GetIpBlock(&record);
    const uint32_t address = AddressOfText(record.eth0Ip, sizeof(record.eth0Ip));
    const uint32_t mask = AddressOfText(record.eth0Netmask, sizeof(record.eth0Netmask));
    const uint32_t gateway = AddressOfText(record.eth0Gateway, sizeof(record.eth0Gateway));
    const uint32_t dns = AddressOfText(record.dnsServer, sizeof(record.dnsServer));
    MutexLocker lock(m_definitionLock);
    kmemcpy_s(m_definition.address, 4, &address, 4);
    kmemcpy_s(m_definition.netmask, 4, &mask, 4);
    kmemcpy_s(m_definition.gateway, 4, &gateway, 4);
    kmemcpy_s(m_definition.dns, 4, &dns, 4);
}

void CCorvaneIP::CheckNetworkAddress()
{
    const uint8_t mode = g_Controller != nullptr ? g_Controller->CurrentHostLinkMode() : 0;
    if (mode != 0 && mode != 3 && mode != 5)
        return;
    if (Definition().dhcp == 0 || !m_ndis || !EthernetUp(m_ndis.get()))
        return;
    AnsiString text;
    CIpConfig::GetNetworkParameter("eth0", text, CIpConfig::kAddress);
    const std::string& s = text.std_str();
    // An address in 169.254.x.x is one the interface gave itself for want of a DHCP answer, so it
    // counts as no address.
    const bool none = s.empty() || s == "0.0.0.0" || s.compare(0, 8, "169.254.") == 0;
    const bool set = g_Controller != nullptr && (g_Controller->GetStatus() & kStatusNoAddress) != 0;
    if (none)
        SetStatusBit(kStatusNoAddress, true);
    else if (set)
        SetStatusBit(kStatusNoAddress, false);
}

void CCorvaneIP::ResolveHostName()
{
    if (CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress) == 0)
        return;
    const IpLinkDefinition d = Definition();
    if (d.hostName[0] == '\0' || !m_dnsStepAllowed.load())
        return;
    // Each call hands out one address, and a new lookup is made when all have been used. For a
    // name with three addresses, three calls try them in turn and the fourth asks the name server
    // again.
    if (m_dnsNext >= m_dnsCount) {
        char name[sizeof(d.hostName)];
        kmemcpy_s(name, sizeof(name), d.hostName, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        addrinfo hints;
        kmemset_s(&hints, sizeof(hints), 0, sizeof(hints));
        // Limiting the lookup to IPv4 is what allows each result to be read as a sockaddr_in
        // below.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        m_dnsCount = 0;
        m_dnsNext = 0;
        if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
            for (addrinfo* a = list; a != nullptr && m_dnsCount < 16; a = a->ai_next)
                m_dnsAddresses[m_dnsCount++] = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(list);
            m_dnsFailures = 0;
            if (g_Controller != nullptr && (g_Controller->GetStatus() & kStatusNameUnresolved) != 0)
                SetStatusBit(kStatusNameUnresolved, false);
        } else {
            ++m_dnsFailures;
            if (m_dnsArmed.load())
                SetStatusBit(kStatusNameUnresolved, true);
            // After 300 seconds without success the address saved from earlier use is tried, and
            // the flag keeps this from being repeated on each further failure. It joins the empty
            // list as its sole entry and is used just below.
            if (m_sinceDnsArmed.load() >= kDnsGiveUpSeconds && !m_savedAddressUsed && m_savedResolvedAddress != 0) {
                m_savedAddressUsed = true;
                m_dnsAddresses[m_dnsCount++] = m_savedResolvedAddress;
                CController::ReportControllerEvent(kSupervisionSavedHostAddress);
            }
        }
    }
    if (m_dnsNext < m_dnsCount) {
        sockaddr_in host = HostAddress();
        host.sin_addr.s_addr = m_dnsAddresses[m_dnsNext++];
        SetHostAddress(host);
        m_pendingResolvedAddress = host.sin_addr.s_addr;
    }
    // Closes the gate until Transmit has tried a send, so that an address is not passed over
    // before it has been used.
    m_dnsStepAllowed = false;
}

// ---- definition ----

void CCorvaneIP::DefaultDefinition()
{
    IpLinkDefinition d;
    kmemset_s(&d, sizeof(d), 0, sizeof(d));
    d.length = sizeof(IpLinkDefinition);
    d.reserved10 = 18001;
    d.capability = 0x01;
    kmemcpy_s(d.linkVersion, sizeof(d.linkVersion), "1.00", 4);
    const std::string firmware = CController::GetFirmwareVersion().std_str();
    // At most one byte less than the field is copied into the zeroed structure, which keeps the
    // version text terminated.
    kmemcpy_s(d.firmwareVersion, sizeof(d.firmwareVersion) - 1, firmware.data(),
              firmware.size() < sizeof(d.firmwareVersion) - 1 ? firmware.size() : sizeof(d.firmwareVersion) - 1);
    const uint8_t address[4] = {192, 168, 1, 2};
    const uint8_t mask[4] = {255, 255, 255, 0};
    kmemcpy_s(d.address, 4, address, 4);
    kmemcpy_s(d.netmask, 4, mask, 4);
    d.dhcp = 1;
    d.localPort = IpLink::kLocalUdpPort;
    d.defaultKeyAllowed = 1;
    kmemcpy_s(d.key, sizeof(d.key), IpLinkBuiltInKey(), IpLink::kKeySize);
    d.transport = IpLink::kTransportUdp;
    d.slaveBaudIndex = 4;
    // The times are compared with the second counters: a hello after 20 seconds of silence, and
    // the host lost after 60 seconds, with 6 retries giving a resend every 10.
    d.keepAlive = 20;
    d.slaveInterval = 20;
    d.lostSlaveRetry = 120;
    d.hostTimeout = 60;
    d.retries = 6;
    for (IpLinkControllerEntry& e : d.controllers)
        e.type = IpLink::kEntryNone;
    SetDefinition(d);
    ZR5_LOG(4, "IP link definition set to its defaults\n");
}

IpLinkDefinition CCorvaneIP::Definition() const
{
    MutexLocker lock(m_definitionLock);
    return m_definition;
}

void CCorvaneIP::SetDefinition(const IpLinkDefinition& definition)
{
    MutexLocker lock(m_definitionLock);
    m_definition = definition;
}

void CCorvaneIP::SetControllerState(unsigned index, uint8_t state)
{
    if (index >= IpLink::kControllerEntries)
        return;
    MutexLocker lock(m_definitionLock);
    m_definition.controllers[index].state = state;
}

// Compares the addresses, the host name, DHCP, the local port and the default key permission. The
// link key, the transport and the timings do not count as a difference. Bytes after the end of a
// host name are ignored.
bool CCorvaneIP::NetworkSettingsDiffer(const IpLinkDefinition& a, const IpLinkDefinition& b)
{
    return a.dhcp != b.dhcp || memcmp(a.hostAddress, b.hostAddress, 4) != 0 ||
           strncmp(a.hostName, b.hostName, sizeof(a.hostName)) != 0 || memcmp(a.address, b.address, 4) != 0 ||
           memcmp(a.netmask, b.netmask, 4) != 0 || memcmp(a.gateway, b.gateway, 4) != 0 ||
           memcmp(a.dns, b.dns, 4) != 0 || a.localPort != b.localPort || a.defaultKeyAllowed != b.defaultKeyAllowed;
}

// Takes over a new definition in memory; writing it to storage is left to SaveDefinition. The old
// baud index is read before it is overwritten, because a change of it restarts a running poller.
void CCorvaneIP::ApplyDefinition(const IpLinkDefinition& definition)
{
    uint8_t oldBaud;
    {
        MutexLocker lock(m_definitionLock);
        oldBaud = m_definition.slaveBaudIndex;
        m_definition = definition;
    }
    // With DHCP the addresses in the given definition do not count: they are replaced by those the
    // interface really has.
    if (definition.dhcp != 0 && m_ipConfig != nullptr) {
        m_ipConfig->RefreshFromInterface();
        RefreshLocalAddresses();
    }
    PostEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kModifiedSubType, 0);
    if (oldBaud != definition.slaveBaudIndex && m_poller && m_poller->IsRunning()) {
        m_poller->Stop(true);
        m_poller->Start(true);
    }
    // A controller that has received a definition is no longer in factory default.
    if (FactoryDefault())
        SetStatusBit(kStatusFactoryDefault, false);
}

// Begins with the defaults, so whatever cannot be read keeps a usable value. False does not mean
// that nothing was loaded: if just the component file is missing, the settings from the IP
// configuration record are already in force.
bool CCorvaneIP::LoadDefinition()
{
    DefaultDefinition();
    if (m_ipConfig == nullptr)
        return false;
    _VarlixSystem r;
    m_ipConfig->GetIpBlock(&r);
    {
        MutexLocker lock(m_definitionLock);
        IpLinkDefinition& d = m_definition;
        const uint32_t host = AddressOfText(r.hostIp, sizeof(r.hostIp));
        kmemcpy_s(d.hostAddress, 4, &host, 4);
        if (r.hostName[0] != '\0') {
            kmemset_s(d.hostName, sizeof(d.hostName), 0, sizeof(d.hostName));
            kmemcpy_s(d.hostName, 50, r.hostName, 50);
        }
        d.dhcp = r.eth0Dhcp;
        const uint32_t address = AddressOfText(r.eth0Ip, sizeof(r.eth0Ip));
        const uint32_t mask = AddressOfText(r.eth0Netmask, sizeof(r.eth0Netmask));
        const uint32_t gateway = AddressOfText(r.eth0Gateway, sizeof(r.eth0Gateway));
        // A DNS address counts only when the record says that one was given; SaveDefinition
        // derives that mark from a non-zero address.
        const uint32_t dns = r.dnsGiven ? AddressOfText(r.dnsServer, sizeof(r.dnsServer)) : 0;
        kmemcpy_s(d.address, 4, &address, 4);
        kmemcpy_s(d.netmask, 4, &mask, 4);
        kmemcpy_s(d.gateway, 4, &gateway, 4);
        kmemcpy_s(d.dns, 4, &dns, 4);
        d.localPort = r.localUdpPort;
        kmemcpy_s(d.key, sizeof(d.key), r.linkKey, sizeof(r.linkKey));
        kmemcpy_s(d.linkId, 4, &r.linkId, 4);
        d.slaveBaudIndex = r.slaveBaudIndex;
        d.keepAlive = r.keepAlive;
        d.slaveInterval = r.linkValue232;
        d.lostSlaveRetry = r.lostSlaveRetry;
        d.hostTimeout = r.hostTimeout;
        d.retries = r.retries;
        d.reserved203 = r.linkValue240;
        d.defaultKeyAllowed = r.defaultKeyAllowed;
        d.transport = static_cast<uint8_t>(r.transport);
    }
    m_registered = r.registered != 0;
    kmemcpy_s(&m_hostMac, sizeof(m_hostMac), r.hostMac, sizeof(r.hostMac));
    // The file holds the controller table followed by the 4 bytes of the last saved host address.
    // SaveDefinition writes the same layout, so the two have to be changed together.
    uint8_t file[196];
    if (!ComponentFileRead(file))
        return false;
    MutexLocker lock(m_definitionLock);
    kmemcpy_s(m_definition.controllers, sizeof(m_definition.controllers), file, sizeof(m_definition.controllers));
    m_savedResolvedAddress = IpLinkGetU32(file + sizeof(m_definition.controllers));
    return true;
}

bool CCorvaneIP::SaveDefinition()
{
    if (m_ipConfig == nullptr)
        return false;
    _VarlixSystem r;
    uint8_t file[196];
    {
        MutexLocker lock(m_definitionLock);
        const IpLinkDefinition& d = m_definition;
        // The present record is read first and then changed, so fields that this link does not set
        // keep their values.
        m_ipConfig->GetIpBlock(&r);
        AddressToText(d.hostAddress, r.hostIp, sizeof(r.hostIp));
        kmemset_s(r.hostName, sizeof(r.hostName), 0, sizeof(r.hostName));
        kmemcpy_s(r.hostName, sizeof(r.hostName), d.hostName, 50);
        r.configured = 1;
        r.eth0Dhcp = d.dhcp;
        AddressToText(d.address, r.eth0Ip, sizeof(r.eth0Ip));
        AddressToText(d.netmask, r.eth0Netmask, sizeof(r.eth0Netmask));
        AddressToText(d.gateway, r.eth0Gateway, sizeof(r.eth0Gateway));
        r.localUdpPort = d.localPort;
        r.linkMode = m_ipConfig->GetLinkMode();
        r.dnsGiven = IpLinkGetU32(d.dns) != 0 ? 1 : 0;
        AddressToText(d.dns, r.dnsServer, sizeof(r.dnsServer));
        kmemcpy_s(r.linkKey, sizeof(r.linkKey), d.key, sizeof(d.key));
        kmemcpy_s(&r.linkId, 4, d.linkId, 4);
        r.slaveBaudIndex = d.slaveBaudIndex;
        r.keepAlive = d.keepAlive;
        r.linkValue232 = d.slaveInterval;
        r.lostSlaveRetry = d.lostSlaveRetry;
        r.hostTimeout = d.hostTimeout;
        r.retries = d.retries;
        r.linkValue240 = d.reserved203;
        r.defaultKeyAllowed = d.defaultKeyAllowed;
        r.transport = d.transport;
        r.registered = m_registered.load() ? 1 : 0;
        kmemcpy_s(r.hostMac, sizeof(r.hostMac), &m_hostMac, sizeof(m_hostMac));
        kmemcpy_s(file, sizeof(file), d.controllers, sizeof(d.controllers));
        IpLinkPutU32(file + sizeof(d.controllers), m_savedResolvedAddress);
    }
    m_ipConfig->SetIpBlock(&r);
    if (m_ipConfig->LastWriteError() != 0)
        ZR5_LOG(3, "IP link settings not written to the IP configuration (%u)\n", m_ipConfig->LastWriteError());
    return ComponentFile::Write(ComponentFile::PathOf(kComponentType), kComponentType, sizeof(file), file);
}

// The buffer must hold 196 bytes, the size SaveDefinition writes.
bool CCorvaneIP::ComponentFileRead(uint8_t* file196)
{
    return ComponentFile::Read(ComponentFile::PathOf(kComponentType), kComponentType, 196, file196);
}

// ---- installation ----

std::unique_ptr<CCorvaneIP> CreateIpHostLink(CController* controller, CCoreProtocol* protocol, bool cloudProduct)
{
    // A missing controller counts as mode 0. For a cloud product, or a mode other than 0, 3 or 5,
    // no link is made and null is returned.
    const uint8_t mode = controller != nullptr ? controller->definition.hostLinkMode : 0;
    if (cloudProduct || (mode != 0 && mode != 3 && mode != 5))
        return nullptr;
    std::unique_ptr<CCorvaneIP> link(new CCorvaneIP(protocol));
    CCorvaneIP* ip = link.get();
    if (!ip->LoadDefinition())
        ZR5_LOG(4, "IP link definition incomplete: defaults kept where missing\n");
    // The hooks from here on capture a plain pointer while the caller receives ownership, so they
    // are valid only as long as the link lives.
    SetBrokenPipeHook([ip] { ip->OnBrokenPipe(); });
    if (controller == nullptr)
        return link;
    CController::ComponentOwner owner;
    owner.save = [ip](uint8_t) { return ip->SaveDefinition(); };
    owner.load = [ip]() { return ip->LoadDefinition(); };
    // The factory state of the link keeps what the IP configuration record
    // holds (host, link id, key, registration): a hard start must not cut
    // the panel off from its host.
    owner.setDefault = [ip]() { ip->LoadDefinition(); };
    controller->SetComponentOwner(CCorvaneIP::kComponentType, owner);
    const uint32_t handle = CHandleTable::Instance().HandleOf(ip);
    // The handle is compared because the handler is called for the timer kind; a message for
    // another owner must not advance this link's counters.
    controller->SetTimerHandler(kTimerIpLink, [ip, handle](uint32_t owner, const TimerMessage&) {
        if (owner == handle)
            ip->TickSecond();
    });
    CController::HostLinkHooks& h = controller->hostLinkHooks;
    h.ipLinkExists = [] { return true; };
    h.ipLinkHasHostAddress = [ip] { return ip->HasHostAddress(); };
    h.ipLinkHasPoller = [ip] { return ip->Poller() != nullptr; };
    h.pollerIsOwnSerialNumber = [ip] { return ip->Poller() != nullptr && ip->Poller()->IsOwnSerialNumber(0); };
    h.pollerIsRunning = [ip] { return ip->Poller() != nullptr && ip->Poller()->IsRunning(); };
    h.setSerialIdentityState = [ip](uint8_t s) {
        if (ip->Poller() != nullptr)
            ip->Poller()->SetSerialIdentityState(s);
    };
    h.setUdpIdentityState = [ip](uint8_t s) {
        if (ip->Poller() != nullptr)
            ip->Poller()->SetUdpIdentityState(s);
    };
    h.sendNetworkIdentity = [ip](bool toHost) { ip->SendNetworkIdentity(toHost ? 1 : 0, nullptr); };
    h.ethernetConnected = [ip] { return ip->EthernetConnected(); };
    h.ipLinkIdentity = [ip](CController::IpLinkIdentity* out) {
        const IpLinkDefinition d = ip->Definition();
        IpLinkPutU16(out->localPort, d.localPort);
        kmemcpy_s(out->hostAddress, 4, d.hostAddress, 4);
        out->linkType = d.transport;
        return true;
    };
    CIpConfig::s_hooks.refreshHostLinkAddresses = [ip] { ip->RefreshLocalAddresses(); };
    return link;
}

// Takes back what CreateIpHostLink installed but does not delete the link. The process-wide hooks
// are removed even without a controller, since they were set in that case or may have been. A null
// link means that nothing was installed.
void ReleaseIpHostLink(CController* controller, CCorvaneIP* link)
{
    if (link == nullptr)
        return;
    SetBrokenPipeHook(nullptr);
    CIpConfig::s_hooks.refreshHostLinkAddresses = nullptr;
    if (controller == nullptr)
        return;
    controller->SetComponentOwner(CCorvaneIP::kComponentType, CController::ComponentOwner());
    controller->SetTimerHandler(kTimerIpLink, nullptr);
    CController::HostLinkHooks& h = controller->hostLinkHooks;
    h.ipLinkExists = nullptr;
    h.ipLinkHasHostAddress = nullptr;
    h.ipLinkHasPoller = nullptr;
    h.pollerIsOwnSerialNumber = nullptr;
    h.pollerIsRunning = nullptr;
    h.setSerialIdentityState = nullptr;
    h.setUdpIdentityState = nullptr;
    h.sendNetworkIdentity = nullptr;
    h.ethernetConnected = nullptr;
    h.ipLinkIdentity = nullptr;
}

bool CCorvaneIP::EthernetConnected() const
{
    return EthernetUp(m_ndis.get());
}
