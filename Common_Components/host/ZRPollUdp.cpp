// The slave poller's IP slaves: the UDP socket, the send thread that walks
// each slave through location, registration, definition and start of its
// own poller, and the receive thread that checks and acts on the slaves'
// packets.
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/NetworkIdentityRecord.h"
#include "host/CZRPoll.h"
#include "host/SerialLinkFrame.h"
#include "platform/BoardNetwork.h"
#include "platform/BoundedMemory.h"
#include "platform/CSerialPortThread.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

namespace {
const unsigned kSendStepMs = 2;
const unsigned kReceiveWaitMs = 2500;
const unsigned kStartWaits = 20;
const uint16_t kFirstPacketNumber = 9999;
// Time allowed for an answer to a request, before the slave is located again or the stop is
// repeated.
const unsigned kShortWaitSeconds = 5;
// Time allowed for a hello or for the definition, before the slave is located again.
const unsigned kLongWaitSeconds = 30;
// Added to twice the keep-alive time before an online slave counts as lost.
const unsigned kLostMarginSeconds = 15;
const uint8_t kIdentityExchangeForwarding = 3;
const unsigned kDefinitionSize = sizeof(IpLinkDefinition);

bool KeyIsZero(const uint8_t* key)
{
    for (unsigned i = 0; i < IpLink::kKeySize; ++i)
        if (key[i] != 0)
            return false;
    return true;
}

// Link ids hold the serial number most significant byte first, unlike the little-endian integers
// of the packet: 01 02 03 04 is serial 0x01020304. LinkIdOfSerial is the inverse.
uint32_t SerialOfLinkId(const uint8_t* id)
{
    return static_cast<uint32_t>(id[0]) << 24 | static_cast<uint32_t>(id[1]) << 16 |
           static_cast<uint32_t>(id[2]) << 8 | id[3];
}

void LinkIdOfSerial(uint32_t serial, uint8_t* id)
{
    id[0] = static_cast<uint8_t>(serial >> 24);
    id[1] = static_cast<uint8_t>(serial >> 16);
    id[2] = static_cast<uint8_t>(serial >> 8);
    id[3] = static_cast<uint8_t>(serial);
}

// Seconds elapsed in a state whose timer started at 1.
unsigned Elapsed(const SlaveSession& s)
{
    // SetSessionState starts the timer at 1, so 1 means no second has passed yet. A timer at 0 is
    // not running and never lets a state expire.
    return s.secondsInState == 0 ? 0 : s.secondsInState - 1u;
}
}  // namespace

// ---- start and stop ----

bool CZRPoll::StartUdpPolling()
{
    // Having nothing to poll over UDP counts as success, and so does a second call while polling
    // runs.
    if (LinkIdIsOwnSerial() || m_link == nullptr)
        return true;
    if (m_udpStarted)
        return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Without this option the system refuses the broadcast that locates a slave by its serial
    // number.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in a;
    kmemset_s(&a, sizeof(a), 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = BoardBindAddress();
    a.sin_port = htons(m_ports.udp);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ZR5_LOG(3, "slave poller: UDP port %u could not be bound: %s\n", m_ports.udp, strerror(errno));
        close(fd);
        return false;
    }
    // The socket, the sessions and the cleared stop flag must be in place before the threads are
    // created, because both loops use them at once. A stop flag left over from StopUdp would end
    // the loops in their first round.
    m_udpSocket = fd;
    ResetSessions();
    m_udpStop = false;
    // Set before the thread exists, because the loop clears the flag when it ends and a later
    // assignment here could overwrite that.
    m_udpSendRunning = true;
    if (pthread_create(&m_udpSendThread, nullptr, &CZRPoll::UdpSendEntry, this) != 0) {
        m_udpSendRunning = false;
        return false;
    }
    m_udpSendStarted = true;
    m_udpReceiveRunning = true;
    if (pthread_create(&m_udpReceiveThread, nullptr, &CZRPoll::UdpReceiveEntry, this) != 0) {
        m_udpReceiveRunning = false;
        return false;
    }
    m_udpReceiveStarted = true;
    for (unsigned i = 0; i < kStartWaits && !(m_udpSendRunning.load() && m_udpReceiveRunning.load()); ++i)
        Sleep(10);
    m_udpStarted = true;
    return true;
}

void CZRPoll::ResetSessions()
{
    // The definition is fetched before the session lock is taken; without a link it is all zeros.
    const IpLinkDefinition d = m_link != nullptr ? m_link->Definition() : IpLinkDefinition();
    MutexLocker lock(m_sessionLock);
    for (unsigned i = 0; i < kSlaves; ++i) {
        SlaveSession& s = m_sessions[i];
        kmemset_s(&s, sizeof(s), 0, sizeof(s));
        // Slot 0 is not a slave but carries the identity exchange. The other slots send nothing
        // while idle; RecheckSlaves moves the configured ones on to location.
        s.state = i == 0 ? kIdentity : kIdle;
        // The counter is raised before use, so the first packet to a slave has number 10000.
        s.packetCounter = kFirstPacketNumber;
        s.kind = IpLink::kShortKind;
        s.payloadOffset = IpLink::kShortPayloadOffset;
        // A slave without a key of its own gets the link's key; a key already stored is kept.
        if (KeyIsZero(m_slaves[i].definition.key))
            kmemcpy_s(m_slaves[i].definition.key, IpLink::kKeySize, d.key, IpLink::kKeySize);
    }
}

void CZRPoll::StopUdp()
{
    // The flag goes up before the pipe is written, so that the receive thread finds it set when
    // select returns.
    m_udpStop = true;
    if (m_wakePipe[1] >= 0) {
        const uint8_t b = 1;
        if (write(m_wakePipe[1], &b, 1) < 0) {
            // Full: the receive thread wakes anyway.
        }
    }
    // Each thread has its own started flag, so stopping also works after a start that created only
    // one of them, and a repeated stop joins nothing twice.
    if (m_udpSendStarted) {
        pthread_join(m_udpSendThread, nullptr);
        m_udpSendStarted = false;
    }
    if (m_udpReceiveStarted) {
        pthread_join(m_udpReceiveThread, nullptr);
        m_udpReceiveStarted = false;
    }
    // Closed only after both threads are joined, since they use the descriptor without a lock.
    if (m_udpSocket >= 0)
        close(m_udpSocket);
    m_udpSocket = -1;
    m_udpStarted = false;
}

uint16_t CZRPoll::BoundUdpPort() const
{
    // Asks the system for the port instead of returning the configured one, so it is also right
    // when port 0 let the system choose. 0 means no socket or a failed query.
    if (m_udpSocket < 0)
        return 0;
    sockaddr_in a;
    socklen_t size = sizeof(a);
    if (getsockname(m_udpSocket, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return 0;
    return ntohs(a.sin_port);
}

void* CZRPoll::UdpSendEntry(void* self)
{
    CSerialPortThread::BlockDriverSignals();
    static_cast<CZRPoll*>(self)->UdpSendLoop();
    return nullptr;
}

void* CZRPoll::UdpReceiveEntry(void* self)
{
    CSerialPortThread::BlockDriverSignals();
    static_cast<CZRPoll*>(self)->UdpReceiveLoop();
    return nullptr;
}

void CZRPoll::SetSessionState(unsigned slave, uint8_t state)
{
    // m_sessionLock is held.
    m_sessions[slave].state = state;
    // Every state change restarts the timer, even a change to the same state. The value is 1
    // because Elapsed takes 0 for a timer that does not run.
    m_sessions[slave].secondsInState = 1;
}

// ---- the send thread ----

void CZRPoll::UdpSendLoop()
{
    CWatchdog* watchdog = g_Controller != nullptr ? g_Controller->Watchdog() : nullptr;
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTaskSlaveUdpSend);
    while (!m_udpStop.load()) {
        if (watchdog != nullptr)
            watchdog->ReportAlive(kWatchdogTaskSlaveUdpSend);
        // The session lock is taken anew for each slave inside UdpSendStep, which lets the receive
        // thread in between two slaves. The stop flag is checked again before each of them.
        for (unsigned i = 0; i < kSlaves && !m_udpStop.load(); ++i)
            UdpSendStep(i);
        Sleep(kSendStepMs);
    }
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTaskSlaveUdpSend);
    m_udpSendRunning = false;
}

// Does at most one step of a slave's state machine. The usual path is locate, register, wait for
// the hello, read the definition, start the poller, online; the await states are left through
// HandleSlaveMessage or by timeout. The results of SendToSlave are not looked at: a request that
// was not sent shows up as an await state that expires.
void CZRPoll::UdpSendStep(unsigned i)
{
    if (i == 0) {
        MutexLocker lock(m_sessionLock);
        // The exchange goes out only when the identity request stands at 3, and it is reset first
        // so that one request sends one packet. The state stays kIdentity, ready for the next
        // request.
        if (m_sessions[0].state != kIdentity || m_udpIdentity.load() != 3)
            return;
        m_udpIdentity = 0;
        SendToSlave(0, kIpMsgIdentityExchange, m_identity);
        return;
    }
    const IpLinkControllerEntry e = Entry(i);
    const bool configured = e.type != IpLink::kEntryNone && e.state != 0;
    MutexLocker lock(m_sessionLock);
    SlaveSession& s = m_sessions[i];
    // A slave taken out of the configuration is still served while its poller is being stopped;
    // otherwise the stop request would never go out or be repeated.
    if (!configured && s.state != kStopPoller && s.state != kAwaitPollerStop)
        return;
    // The receive thread only notes the acknowledgement; it is sent from here, ahead of whatever
    // the state itself sends.
    if (s.ackDue) {
        s.ackDue = 0;
        uint8_t number[2];
        IpLinkPutU16(number, s.ackNumber);
        SendToSlave(i, kIpMsgAck, number);
    }
    const unsigned elapsed = Elapsed(s);
    switch (s.state) {
    case kLocate:
        if (m_slaves[i].kind != kKindBus) {
            SendToSlave(i, kIpMsgLocateSerial, nullptr);
            SetSessionState(i, kAwaitLocated);
        }
        break;
    case kAwaitLocated:
    case kAwaitRegistered:
    case kAwaitPollerStart:
    case kAwaitUpdate:
        // No answer within 5 seconds starts over at location, since the slave may meanwhile have
        // another address.
        if (elapsed >= kShortWaitSeconds)
            SetSessionState(i, kLocate);
        break;
    case kRegister:
        SendToSlave(i, kIpMsgReRegister, nullptr);
        SetSessionState(i, kAwaitRegistered);
        break;
    case kRegistered:
        // On the first pass the slave is expected to say hello after registration. Once its
        // definition has been read, this state follows a rewrite, and the definition is read again
        // at once to see whether the slave took it over.
        SetSessionState(i, s.definitionRead ? kReadDefinition : kAwaitHello);
        break;
    case kAwaitHello:
    case kAwaitDefinition:
        if (elapsed >= kLongWaitSeconds)
            SetSessionState(i, kLocate);
        break;
    case kReadDefinition:
        SendToSlave(i, kIpMsgReadDefinition, nullptr);
        SetSessionState(i, kAwaitDefinition);
        break;
    case kRewrite:
        // Shares kAwaitRegistered with the registration, so the acknowledgement leads through
        // kRegistered back to reading the definition.
        SendToSlave(i, kIpMsgWriteDefinition2, nullptr);
        SetSessionState(i, kAwaitRegistered);
        break;
    case kStartPoller:
        SendToSlave(i, kIpMsgPollerStart, nullptr);
        SetSessionState(i, kAwaitPollerStart);
        break;
    case kOnline: {
        // A pending frame is handed over once and the flag cleared before sending; this thread
        // does not repeat it.
        if (s.framePending) {
            s.framePending = 0;
            SendToSlave(i, kIpMsgFrame, s.frame);
        }
        // The slave's own keep-alive time counts; if it is 0 the link's slave interval is used, or
        // 20 seconds without a link.
        const unsigned keepAlive = m_slaves[i].definition.keepAlive != 0 ? m_slaves[i].definition.keepAlive
                                                                         : (m_link != nullptr ? m_link->Definition().slaveInterval : 20);
        // With a keep-alive of 20 seconds the slave is lost after 2 * 20 + 15 = 55 seconds without
        // a hello, a frame or a matching acknowledgement, each of which restarts the timer.
        if (elapsed >= 2u * keepAlive + kLostMarginSeconds) {
            SetSessionState(i, kLocate);
            SlaveLost(i);
        }
        break;
    }
    case kUpdate:
        SendToSlave(i, kIpMsgWriteDefinition2, nullptr);
        SetSessionState(i, kAwaitUpdate);
        break;
    case kStopPoller:
        SendToSlave(i, kIpMsgPollerStop, nullptr);
        SetSessionState(i, kAwaitPollerStop);
        break;
    case kAwaitPollerStop:
        // Unlike the other short waits this one repeats its own request, because a slave that is
        // to be stopped must not be located and started again.
        if (elapsed >= kShortWaitSeconds)
            SetSessionState(i, kStopPoller);
        break;
    default:
        break;
    }
}

// Builds what the slave should hold: its stored definition with the fields the master decides laid
// over it. Nothing is stored here, so the same result serves for sending and for comparing.
IpLinkDefinition CZRPoll::PrepareSlaveDefinition(unsigned slave) const
{
    // m_sessionLock is held.
    IpLinkDefinition d = m_slaves[slave].definition;
    const IpLinkDefinition own = m_link != nullptr ? m_link->Definition() : IpLinkDefinition();
    const IpLinkControllerEntry e = own.controllers[slave];
    d.length = kDefinitionSize;
    LinkIdOfSerial(e.serial, d.linkId);
    const uint32_t address = CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress);
    // The slave's host is this controller, named by its eth0 address alone; the host name is
    // cleared.
    kmemcpy_s(d.hostAddress, 4, &address, 4);
    kmemset_s(d.hostName, sizeof(d.hostName), 0, sizeof(d.hostName));
    if (KeyIsZero(d.key))
        kmemcpy_s(d.key, sizeof(d.key), own.key, sizeof(d.key));
    d.transport = IpLink::kTransportUdp;
    // The interval this link keeps for its slaves becomes the keep-alive time of the slave.
    d.keepAlive = own.slaveInterval;
    d.hostTimeout = own.hostTimeout;
    d.retries = own.retries;
    // The slave runs no slaves of its own: its entry 0 is itself.
    for (IpLinkControllerEntry& c : d.controllers) {
        c.type = IpLink::kEntryNone;
        c.serial = 0;
        c.state = 0;
    }
    // Type and serial number come from the link's controller table. The serial in entry 0 is also
    // what identifies the slave when it answers a location.
    d.controllers[0].type = e.type;
    d.controllers[0].serial = e.serial;
    return d;
}

// Compares the definition the slave ought to have with a given one. The caller holds
// m_sessionLock, as PrepareSlaveDefinition requires.
bool CZRPoll::SlaveDefinitionDiffers(unsigned slave, const IpLinkDefinition& received) const
{
    const IpLinkDefinition wanted = PrepareSlaveDefinition(slave);
    return CCorvaneIP::NetworkSettingsDiffer(wanted, received) || memcmp(wanted.linkId, received.linkId, 4) != 0 ||
           memcmp(wanted.key, received.key, sizeof(wanted.key)) != 0 || wanted.keepAlive != received.keepAlive ||
           wanted.controllers[0].type != received.controllers[0].type;
}

void CZRPoll::SlaveKey(unsigned slave, uint8_t* key16) const
{
    kmemcpy_s(key16, IpLink::kKeySize, m_slaves[slave].definition.key, IpLink::kKeySize);
}

// Builds, encrypts and sends one packet. The order is fixed: session and payload are laid out in
// clear, the body is encrypted in place, then N is written, and last the sum, which covers header
// and encrypted body. True only means that the system took the whole packet, not that the slave
// received it.
bool CZRPoll::SendToSlave(unsigned slave, uint8_t code, const uint8_t* data)
{
    // m_sessionLock is held.
    if (m_udpSocket < 0 || slave >= kSlaves)
        return false;
    SlaveSession& s = m_sessions[slave];
    const IpLinkControllerEntry e = Entry(slave);
    sockaddr_in to;
    kmemset_s(&to, sizeof(to), 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = s.address;
    to.sin_port = htons(s.port);
    // These three codes go to the discovery port; the other codes use the port the slave last sent
    // from.
    if (code == kIpMsgIdentityExchange || code == kIpMsgLocateSerial || code == kIpMsgReRegister)
        to.sin_port = htons(m_ports.slaveDiscovery);
    if (code == kIpMsgLocateSerial) {
        uint32_t broadcast = m_ports.broadcastAddress;
        // Unless a broadcast address is configured, it is formed by setting all host bits of the
        // eth0 address; a 24-bit netmask makes the last byte 255.
        if (broadcast == 0) {
            const uint32_t address = CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress);
            const uint32_t mask = CIpConfig::GetNetworkAddress("eth0", CIpConfig::kNetmask);
            broadcast = address | ~mask;
        }
        to.sin_addr.s_addr = broadcast;
    } else if (code == kIpMsgIdentityExchange) {
        kmemcpy_s(&to.sin_addr.s_addr, 4, m_identity + offsetof(NetworkIdentityRecord, address), 4);
    }
    // No address has been learned yet, so nothing is sent and no packet number is used up.
    if (to.sin_addr.s_addr == 0 || to.sin_port == 0)
        return false;
    // The codes that make first contact use the built-in key, since the slave may not have its own
    // key yet. The default key mode extends this to all codes until a new key arrives.
    const bool builtIn = s.defaultKeyMode != 0 || code == kIpMsgIdentityExchange || code == kIpMsgLocateSerial ||
                         code == kIpMsgReRegister;
    uint8_t key[IpLink::kKeySize];
    if (builtIn)
        kmemcpy_s(key, sizeof(key), IpLinkBuiltInKey(), sizeof(key));
    else
        SlaveKey(slave, key);

    uint8_t packet[IpLink::kPacketBufferSize];
    // Clearing the whole buffer provides the zero padding behind the payload and leaves the link
    // id 0 for packets under the built-in key.
    kmemset_s(packet, sizeof(packet), 0, sizeof(packet));
    packet[0] = IpLink::kFlags;
    // The link id tells the receiver which key to use, so it is filled in only with the slave's
    // own key. ReceivePacket applies the same rule in the other direction.
    if (!builtIn)
        LinkIdOfSerial(e.serial, packet + 3);
    const bool longForm = s.kind == IpLink::kLongKind;
    const unsigned sessionSize = longForm ? IpLink::kLongSessionSize : IpLink::kShortSessionSize;
    uint8_t* body = packet + IpLink::kHeaderSize;
    // Packet number 0 is invalid on reception, so the counter goes on with 1 after it wraps.
    if (++s.packetCounter == 0)
        s.packetCounter = 1;
    IpLinkSession session;
    kmemset_s(&session, sizeof(session), 0, sizeof(session));
    session.kind = longForm ? IpLink::kLongKind : IpLink::kShortKind;
    kmemcpy_s(session.mac, sizeof(session.mac), m_mac, sizeof(m_mac));
    session.packetNumber = s.packetCounter;
    session.code = code;
    if (longForm) {
        // The long form numbers its packets separately and returns the last sequence number
        // accepted from the slave.
        session.ownSequence = ++s.ownSequence;
        session.echoSequence = s.peerSequence;
    }
    kmemcpy_s(body, sessionSize, &session, sessionSize);
    uint8_t* payload = body + sessionSize;
    unsigned payloadLength = 0;
    switch (code) {
    case kIpMsgFrame:
        // The second byte of the frame is its length L. It is checked before it sets the copy
        // size, which is L + 2 and so at most 255 bytes.
        if (data == nullptr || data[1] < SerialLink::kMinLength || data[1] > SerialLink::kMaxLength)
            return false;
        payloadLength = data[1] + 2u;
        kmemcpy_s(payload, payloadLength, data, payloadLength);
        break;
    case kIpMsgAck:
        payloadLength = 2;
        kmemcpy_s(payload, 2, data, 2);
        break;
    case kIpMsgLocateSerial:
        payloadLength = 4;
        LinkIdOfSerial(e.serial, payload);
        break;
    case kIpMsgIdentityExchange:
        payloadLength = sizeof(m_identity);
        kmemcpy_s(payload, payloadLength, data, payloadLength);
        break;
    case kIpMsgReRegister:
    case kIpMsgWriteDefinition2: {
        const IpLinkDefinition d = PrepareSlaveDefinition(slave);
        payloadLength = kDefinitionSize;
        kmemcpy_s(payload, payloadLength, &d, payloadLength);
        break;
    }
    default:
        break;
    }
    // Only these codes wait for an acknowledgement. The others leave the awaited number alone, so
    // that an acknowledgement or a read request sent in between does not spoil a wait.
    if (code == kIpMsgFrame || code == kIpMsgReRegister || code == kIpMsgWriteDefinition2 ||
        code == kIpMsgPollerStart || code == kIpMsgPollerStop)
        s.awaitedNumber = s.packetCounter;
    // A definition makes 15 + 397 = 412 bytes in the short form, which becomes 416 in whole
    // blocks. N is then 418, the sum stands at offset 423 and the packet has 425 bytes.
    const int encrypted = CCorvaneIP::AesEcbCrypt(0, body, sessionSize + payloadLength, key);
    kmemset_s(key, sizeof(key), 0, sizeof(key));
    // The largest body is 1008 bytes, 63 blocks, which keeps N below 1024.
    if (encrypted <= 0 || static_cast<unsigned>(encrypted) > IpLink::kMaxBody)
        return false;
    const unsigned n = static_cast<unsigned>(encrypted) + IpLink::kSumSize;
    IpLinkPutU16(packet + 1, static_cast<uint16_t>(n));
    IpLinkPutU16(packet + n + 5, CCorvaneIP::Sum16(packet, n + 5));
    const ssize_t sent =
        sendto(m_udpSocket, packet, n + IpLink::kHeaderSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent != static_cast<ssize_t>(n + IpLink::kHeaderSize)) {
        ZR5_LOG(4, "slave poller: packet %u for slave %u not sent\n", code, slave);
        return false;
    }
    return true;
}

// ---- the receive thread ----

void CZRPoll::UdpReceiveLoop()
{
    CWatchdog* watchdog = g_Controller != nullptr ? g_Controller->Watchdog() : nullptr;
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTaskSlaveUdpReceive);
    // A datagram longer than this buffer is cut off by recvfrom; its last packet then fails the
    // length test in IpLinkNextPacket.
    uint8_t buffer[IpLink::kReceiveBufferSize];
    while (!m_udpStop.load()) {
        if (watchdog != nullptr)
            watchdog->ReportAlive(kWatchdogTaskSlaveUdpReceive);
        fd_set set;
        // select overwrites the set and may change the timeout, so both are filled in again each
        // round.
        FD_ZERO(&set);
        FD_SET(m_udpSocket, &set);
        int top = m_udpSocket;
        // The wake pipe lets StopUdp end the wait at once; without it the thread would notice the
        // stop only after up to 2.5 seconds.
        if (m_wakePipe[0] >= 0) {
            FD_SET(m_wakePipe[0], &set);
            if (m_wakePipe[0] > top)
                top = m_wakePipe[0];
        }
        timeval wait;
        wait.tv_sec = kReceiveWaitMs / 1000;
        wait.tv_usec = (kReceiveWaitMs % 1000) * 1000;
        const int ready = select(top + 1, &set, nullptr, nullptr, &wait);
        // The stop flag comes before the result of select, so that nothing more is read once
        // stopping has begun.
        if (m_udpStop.load())
            break;
        if (ready <= 0 || !FD_ISSET(m_udpSocket, &set))
            continue;
        sockaddr_in from;
        socklen_t size = sizeof(from);
        const ssize_t n =
            recvfrom(m_udpSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n > 0)
            ReceiveDatagram(buffer, static_cast<unsigned>(n), from);
    }
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTaskSlaveUdpReceive);
    m_udpReceiveRunning = false;
}

void CZRPoll::ReceiveDatagram(const uint8_t* data, unsigned length, const sockaddr_in& from)
{
    unsigned at = 0;
    // Room for N = 1024, which IpLinkNextPacket lets through: 1024 + 7 = 1031 bytes. ReceivePacket
    // refuses such a packet afterwards.
    uint8_t packet[IpLink::kMaxN + IpLink::kHeaderSize];
    while (at < length) {
        unsigned size = 0;
        // Without a valid size the start of the next packet is unknown, so the rest of the
        // datagram is dropped and counts as one refusal.
        if (IpLinkNextPacket(data + at, length - at, &size) != kIpSplitPacket) {
            ++m_refused;
            return;
        }
        // ReceivePacket decrypts in place, so it works on a copy and the datagram stays unchanged.
        kmemcpy_s(packet, sizeof(packet), data + at, size);
        if (ReceivePacket(packet, size, from))
            ++m_accepted;
        else
            ++m_refused;
        // A refused packet does not stop the loop; the ones behind it are still tried.
        at += size;
    }
}

int CZRPoll::SlaveBySerial(uint32_t serial) const
{
    if (m_link == nullptr || serial == 0)
        return -1;
    const IpLinkDefinition d = m_link->Definition();
    // Entry 0 is this controller itself, so the search starts at 1. If a serial number occurs
    // twice, the lower entry wins.
    for (unsigned i = 1; i < kSlaves; ++i)
        if (d.controllers[i].type != IpLink::kEntryNone && d.controllers[i].serial == serial)
            return static_cast<int>(i);
    return -1;
}

int CZRPoll::SlaveByLinkId(const uint8_t* linkId) const
{
    return SlaveBySerial(SerialOfLinkId(linkId));
}

int CZRPoll::SlaveByMac(const uint8_t* mac) const
{
    // m_sessionLock is held.
    static const uint8_t kNone[6] = {0, 0, 0, 0, 0, 0};
    // An empty address must not match a slave whose address has not been learned yet.
    if (memcmp(mac, kNone, 6) == 0)
        return -1;
    for (unsigned i = 1; i < kSlaves; ++i)
        if (m_slaves[i].kind == kKindIp && memcmp(m_slaves[i].mac, mac, 6) == 0)
            return static_cast<int>(i);
    return -1;
}

// Checks a packet from the outside in: sum, sizes, link id, then decryption and session. The
// packet buffer is changed by the decryption. True means the packet was accepted, even if
// HandleSlaveMessage then finds nothing to do in the slave's present state.
bool CZRPoll::ReceivePacket(uint8_t* packet, unsigned length, const sockaddr_in& from)
{
    if (!CCorvaneIP::VerifySum(packet, length))
        return false;
    IpLinkPacketHeader header;
    kmemcpy_s(&header, sizeof(header), packet, sizeof(header));
    const unsigned n = header.length;
    // N below 2 wraps round to a huge value here, but its remainder by 16 is 14 or 15, so the next
    // test refuses it.
    const unsigned bodyLength = n - IpLink::kSumSize;
    if (n >= IpLink::kMaxN || bodyLength < IpLink::kBlockSize || bodyLength % IpLink::kBlockSize != 0)
        return false;
    // Used only to tell zero from non-zero, so the byte order does not matter; SlaveByLinkId reads
    // the bytes in serial number order.
    const uint32_t linkId = IpLinkGetU32(header.linkId);
    const int bySerial = linkId != 0 ? SlaveByLinkId(header.linkId) : -1;
    if (linkId != 0 && bySerial < 0)
        return false;   // a link id must belong to a known slave
    // Held from the choice of the key to the end of the handling, so that key, sequence and state
    // belong together.
    MutexLocker lock(m_sessionLock);
    uint8_t key[IpLink::kKeySize];
    if (bySerial >= 0)
        SlaveKey(static_cast<unsigned>(bySerial), key);
    else
        kmemcpy_s(key, sizeof(key), IpLinkBuiltInKey(), sizeof(key));
    uint8_t* body = packet + IpLink::kHeaderSize;
    const int decrypted = CCorvaneIP::AesEcbCrypt(1, body, bodyLength, key);
    kmemset_s(key, sizeof(key), 0, sizeof(key));
    if (decrypted != static_cast<int>(bodyLength))
        return false;
    IpLinkSession session;
    kmemset_s(&session, sizeof(session), 0, sizeof(session));
    // One block of 16 bytes always holds the 15-byte short session. The two sequence fields stay 0
    // until the long form is recognized.
    kmemcpy_s(&session, sizeof(session), body, IpLink::kShortSessionSize);
    const bool longForm = session.kind == IpLink::kLongKind;
    if (longForm) {
        // The long session needs 23 bytes, so a single block is too short for it.
        if (bodyLength < IpLink::kLongSessionSize)
            return false;
        kmemcpy_s(&session, sizeof(session), body, IpLink::kLongSessionSize);
    }
    // A packet without a link id can only be assigned by the MAC address learned at location. -1
    // is still allowed here, since a slave answering a location may not be known by MAC yet.
    const int slave = bySerial >= 0 ? bySerial : SlaveByMac(session.mac);
    const unsigned offset = longForm ? IpLink::kLongPayloadOffset : IpLink::kShortPayloadOffset;
    if (!CheckSlavePacket(header, session, slave, offset))
        return false;
    // The payload length includes the zero padding: a 32-byte body with a short session gives 17
    // bytes however few are used. The handlers therefore test for a minimum, not an exact length.
    HandleSlaveMessage(slave, session, packet + offset, length - IpLink::kSumSize - offset, from);
    return true;
}

// Decides whether a decrypted packet may be handled. The sequence test comes last because it
// changes the session; a packet refused for another reason must not move it.
bool CZRPoll::CheckSlavePacket(const IpLinkPacketHeader& header, const IpLinkSession& session, int slave,
                               unsigned)
{
    // m_sessionLock is held.
    if (header.flags != IpLink::kFlags && header.flags != IpLink::kFlagsRecovery)
        return false;
    if (session.kind != IpLink::kShortKind && session.kind != IpLink::kLongKind)
        return false;
    if (session.packetNumber == 0)
        return false;
    const uint32_t linkId = IpLinkGetU32(header.linkId);
    // Without a link id the packet was under the built-in key, so only codes that belong to making
    // contact are let through, plus the acknowledgement and the identity.
    if (linkId == 0 && session.code != kIpMsgAck && session.code != kIpMsgLocateMac && session.code != kIpMsgHello &&
        session.code != kIpMsgNewKey && session.code != kIpMsgIdentity)
        return false;
    if (session.kind == IpLink::kLongKind && slave >= 0) {
        SlaveSession& s = m_sessions[slave];
        // The first long packet sets the starting point, whatever its number. From then on each
        // must be exactly one higher: after 7 only 8 is accepted.
        if (s.sequenceStarted && session.ownSequence != s.peerSequence + 1)
            return false;
        s.sequenceStarted = 1;
        s.peerSequence = session.ownSequence;
    }
    return true;
}

// Acts on an accepted message and moves the state machine on. Nothing is sent to the slave from
// here: new states and due acknowledgements are picked up by UdpSendStep. slave is -1 for an
// unknown sender, so each case that needs the session tests s first.
void CZRPoll::HandleSlaveMessage(int slave, const IpLinkSession& session, const uint8_t* payload,
                                 unsigned payloadLength, const sockaddr_in& from)
{
    // m_sessionLock is held.
    if (slave >= 0 && session.code != kIpMsgIdentity) {
        // Answers go to where the slave last sent from, so a changed address is followed without a
        // new location.
        m_sessions[slave].address = from.sin_addr.s_addr;
        m_sessions[slave].port = ntohs(from.sin_port);
    }
    SlaveSession* s = slave >= 0 ? &m_sessions[slave] : nullptr;
    // May be called only when s is set. The number is that of the packet being handled, which the
    // slave compares with the one it waits for.
    auto ackDue = [&]() {
        s->ackDue = 1;
        s->ackNumber = session.packetNumber;
    };
    switch (session.code) {
    case kIpMsgSlaveLost:
        if (s != nullptr)
            ackDue();
        break;
    case kIpMsgSlaveBack:
        if (s == nullptr)
            break;
        ackDue();
        SetEntryState(static_cast<unsigned>(slave), 1);
        m_answerSource = kAnswerIp;
        SlaveRestored(static_cast<unsigned>(slave));
        break;
    case kIpMsgHello:
        if (s == nullptr || payloadLength < 4)
            break;
        // The low nibble of the capability byte decides the session form of the packets sent to
        // this slave from now on.
        if ((payload[3] & 0x0F) == 1) {
            s->kind = IpLink::kLongKind;
            s->payloadOffset = IpLink::kLongPayloadOffset;
        } else {
            s->kind = IpLink::kShortKind;
            s->payloadOffset = IpLink::kShortPayloadOffset;
        }
        // A hello during location also shows that the slave is there, so registration is skipped
        // and its definition is read directly.
        if (s->state == kAwaitLocated || s->state == kAwaitHello) {
            SetSessionState(static_cast<unsigned>(slave), kReadDefinition);
        } else if (s->state == kOnline) {
            if (payload[0] == 0) {
                // The slave's own poller is not running.
                SetSessionState(static_cast<unsigned>(slave), kLocate);
                // The state is set back first; the loss is then reported while the slave is
                // already due for location.
                SlaveLost(static_cast<unsigned>(slave));
            } else {
                s->secondsInState = 1;
                // State 5 marks a lost controller, so a hello from it reports it as restored. For
                // other states the hello only restarts the loss timer.
                if (Entry(static_cast<unsigned>(slave)).state == 5) {
                    SetEntryState(static_cast<unsigned>(slave), 1);
                    m_answerSource = kAnswerIp;
                    SlaveRestored(static_cast<unsigned>(slave));
                }
            }
        }
        ackDue();
        break;
    case kIpMsgNewKey:
        if (s == nullptr || payloadLength < IpLink::kKeySize)
            break;
        kmemcpy_s(m_slaves[slave].definition.key, IpLink::kKeySize, payload, IpLink::kKeySize);
        // Ends the use of the built-in key for ordinary packets; the next one carries the slave's
        // link id and uses the key just stored.
        s->defaultKeyMode = 0;
        PostModified();
        break;
    case kIpMsgIdentity:
        // The record is passed to the host only while the controller is forwarding an identity
        // exchange. No slave needs to be known for this.
        if (payloadLength >= sizeof(NetworkIdentityRecord) && g_Controller != nullptr &&
            g_Controller->GetIdentityExchangeState() == kIdentityExchangeForwarding && m_link != nullptr) {
            NetworkIdentityRecord record;
            kmemcpy_s(&record, sizeof(record), payload, sizeof(record));
            m_link->SendNetworkIdentity(1, &record);
        }
        break;
    case kIpMsgFrame:
        if (s == nullptr || s->state != kOnline)
            break;
        // The frame's own length must be valid and its L + 2 bytes must fit the payload: L = 10
        // needs 12 bytes.
        if (payloadLength < 2 || payload[1] < SerialLink::kMinLength || payload[1] > SerialLink::kMaxLength ||
            payload[1] + 2u > payloadLength)
            break;
        if (m_link != nullptr && !m_link->QueueFrameForHost(payload)) {
            ZR5_LOG(3, "slave poller: a frame of slave %d could not be queued for the host\n", slave);
            break;   // not acknowledged: the slave sends it again
        }
        ackDue();
        s->secondsInState = 1;
        break;
    case kIpMsgAck: {
        // Only the number of the last packet that waits for an answer counts, so a late
        // acknowledgement of an earlier one cannot move the state on.
        if (s == nullptr || payloadLength < 2 || IpLinkGetU16(payload) != s->awaitedNumber)
            break;
        switch (s->state) {
        case kAwaitRegistered:
            SetSessionState(static_cast<unsigned>(slave), kRegistered);
            break;
        case kAwaitPollerStart:
        case kAwaitUpdate:
            SetSessionState(static_cast<unsigned>(slave), kOnline);
            break;
        case kOnline: {
            s->secondsInState = 1;
            // Taken while m_sessionLock is held. Code that needs both locks must keep this order,
            // or the two threads could block each other.
            MutexLocker lock(m_answerMutex);
            if (m_awaiting)
                CompleteAnswer(kAnswerIp);
            break;
        }
        case kAwaitPollerStop:
            SetSessionState(static_cast<unsigned>(slave), kIdle);
            break;
        default:
            break;
        }
        break;
    }
    case kIpMsgLocateMac: {
        if (payloadLength < kDefinitionSize)
            break;
        IpLinkDefinition d;
        kmemcpy_s(&d, sizeof(d), payload, sizeof(d));
        // Found by the serial number inside the definition, not by the sender, whose MAC address
        // may still be unknown.
        const int found = SlaveBySerial(d.controllers[0].serial);
        // Accepted only while a location is under way, so a repeated answer does not throw a
        // registered slave back.
        if (found < 0 || m_sessions[found].state != kAwaitLocated)
            break;
        SlaveSession& t = m_sessions[found];
        t.address = from.sin_addr.s_addr;
        t.port = ntohs(from.sin_port);
        SlaveDefinition& sd = m_slaves[found];
        uint8_t key[IpLink::kKeySize];
        kmemcpy_s(key, sizeof(key), sd.definition.key, sizeof(key));
        sd.definition = d;
        // The key stays the one this master gives the slave.
        kmemcpy_s(sd.definition.key, sizeof(key), key, sizeof(key));
        // From here on SlaveByMac can assign this slave's packets that have no link id, provided
        // its kind is kKindIp.
        kmemcpy_s(sd.mac, sizeof(sd.mac), session.mac, sizeof(sd.mac));
        if (sd.kind == kKindNone)
            sd.kind = kKindIp;
        SetSessionState(static_cast<unsigned>(found), kRegister);
        PostModified();
        break;
    }
    case kIpMsgReadDefinition: {
        if (s == nullptr || s->state != kAwaitDefinition || payloadLength < kDefinitionSize)
            break;
        IpLinkDefinition d;
        kmemcpy_s(&d, sizeof(d), payload, sizeof(d));
        // Remembered so that the acknowledged rewrite leads straight to another read instead of a
        // wait for a hello.
        s->definitionRead = 1;
        if (!SlaveDefinitionDiffers(static_cast<unsigned>(slave), d)) {
            SetSessionState(static_cast<unsigned>(slave), kStartPoller);
        } else {
            uint8_t key[IpLink::kKeySize];
            kmemcpy_s(key, sizeof(key), m_slaves[slave].definition.key, sizeof(key));
            // The slave's values are taken over as the new base, with the key kept.
            // PrepareSlaveDefinition lays the master's fields over them, so the rewrite returns
            // the slave's remaining settings unchanged.
            m_slaves[slave].definition = d;
            kmemcpy_s(m_slaves[slave].definition.key, sizeof(key), key, sizeof(key));
            SetSessionState(static_cast<unsigned>(slave), kRewrite);
        }
        PostModified();
        break;
    }
    default:
        break;
    }
}

// ---- definition changes ----

void CZRPoll::RecheckSlaves()
{
    // Brings the sessions in line with a changed link definition. It only sets states; the send
    // thread does the rest.
    if (m_link == nullptr)
        return;
    const IpLinkDefinition d = m_link->Definition();
    MutexLocker lock(m_sessionLock);
    for (unsigned i = 1; i < kSlaves; ++i) {
        SlaveSession& s = m_sessions[i];
        const IpLinkControllerEntry& e = d.controllers[i];
        const bool configured = e.type != IpLink::kEntryNone && e.state != 0;
        // An online slave is not located again for a change: it is stopped if it is no longer
        // configured, or sent the new definition and returned to online by its acknowledgement.
        if (s.state == kOnline) {
            if (!configured)
                SetSessionState(i, kStopPoller);
            else if (SlaveDefinitionDiffers(i, m_slaves[i].definition))
                SetSessionState(i, kUpdate);
        } else if (configured && m_slaves[i].kind != kKindBus) {
            // A slave that is not online starts from the beginning, even in the middle of a
            // registration. Slaves of the bus kind are left out, and unconfigured ones keep their
            // state.
            SetSessionState(i, kLocate);
        }
    }
}
