// The IP host link's packets: the block cipher, the sum, building and
// sending a packet, checking a received one and acting on its message.
#include <arpa/inet.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <new>
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/NetworkIdentityRecord.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvaneIP.h"
#include "host/SerialLinkFrame.h"
#include "platform/BoundedMemory.h"
#include "platform/CLedPatternDevice.h"
#include "platform/CryptoLibrary.h"
#include "platform/CQueue.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/NetworkInfo.h"
#include "platform/WinApi.h"

namespace {
const uint16_t kModifiedSubType = 4;
const unsigned kDefinitionSize = sizeof(IpLinkDefinition);
const unsigned kIdentitySize = 128;

unsigned SessionSize(bool longForm)
{
    return longForm ? IpLink::kLongSessionSize : IpLink::kShortSessionSize;
}

std::string AddressText(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}
}  // namespace

// ---- block cipher and sums ----

int CCorvaneIP::AesEcbCrypt(int direction, uint8_t* buffer, unsigned length, const uint8_t* key)
{
    // Direction 0 encrypts and 1 decrypts, always in whole blocks: with 16-byte AES blocks, a
    // length of 19 processes 32 bytes. The buffer must therefore be readable and writable up to
    // the rounded size. The result is that size, or 0 on bad arguments, lack of memory or a cipher
    // failure.
    if (buffer == nullptr || key == nullptr || length == 0 || (direction != 0 && direction != 1))
        return 0;
    const unsigned rounded = (length + IpLink::kBlockSize - 1) / IpLink::kBlockSize * IpLink::kBlockSize;
    // Through a copy: on a failure the caller's buffer is left as it was.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[rounded]);
    if (!work)
        return 0;
    kmemcpy_s(work.get(), rounded, buffer, rounded);
    const bool ok = CryptoLibrary::AesEcb(key, work.get(), work.get(), rounded, direction == 0);
    if (ok)
        kmemcpy_s(buffer, rounded, work.get(), rounded);
    // The copy can hold clear text after a decryption, so it is wiped on success and failure alike
    // before it is freed.
    kmemset_s(work.get(), rounded, 0, rounded);
    return ok ? static_cast<int>(rounded) : 0;
}

uint16_t CCorvaneIP::Sum16(const uint8_t* bytes, unsigned count)
{
    // The sum is cut to its low 16 bits only at the end: 300 bytes of 0xFF add up to 76500 and
    // give 10964.
    uint32_t sum = 0;
    for (unsigned i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<uint16_t>(sum);
}

bool CCorvaneIP::VerifySum(const uint8_t* packet, unsigned length)
{
    if (packet == nullptr || length < IpLink::kHeaderSize + IpLink::kSumSize)
        return false;
    // The length field n counts the body and the two sum bytes, but not the header. With n = 34
    // the packet is 41 bytes long: the sum covers bytes 0 to 38 and is stored at 39. Both tests on
    // n must come before the sum is read, or a wrong length field would lead past the packet.
    const unsigned n = IpLinkGetU16(packet + 1);
    if (n + IpLink::kHeaderSize != length || n < IpLink::kSumSize)
        return false;
    return Sum16(packet, n + 5) == IpLinkGetU16(packet + n + 5);
}

char CCorvaneIP::NibbleToHexChar(unsigned value)
{
    value &= 15u;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

// ---- sending ----

uint16_t CCorvaneIP::NextPacketNumber()
{
    // Zero is skipped on a wrap, because ParseSession accepts packet number 0 only for an identity
    // exchange. SendPacket calls this with m_sendLock held, which keeps the numbers unique between
    // threads.
    if (++m_packetNumber == 0)
        m_packetNumber = 1;
    return m_packetNumber;
}

void CCorvaneIP::CopyDefinitionForSend(uint8_t code, IpLinkDefinition* out, uint8_t* headerLinkId)
{
    RefreshLocalAddresses();
    MutexLocker lock(m_definitionLock);
    *out = m_definition;
    // Until the host has registered the link, discovery and locate answers carry link ID 0 in the
    // record and in the packet header. A plain read of the definition keeps the real ID. Only the
    // copy is changed, not m_definition.
    const bool unregistered = !m_registered.load();
    if (unregistered && (code == kIpMsgDiscover || code == kIpMsgLocateSerial || code == kIpMsgLocateMac ||
                         code == kIpMsgDiscover2)) {
        kmemset_s(out->linkId, sizeof(out->linkId), 0, sizeof(out->linkId));
        kmemset_s(headerLinkId, 4, 0, 4);
    }
    // Entries in use are reported as 1 while the poller runs and as kEntryChanged otherwise;
    // unused entries stay 0. Reporting an entry also clears its slave flag in the poller, so
    // building this answer has a side effect.
    const bool running = m_poller && m_poller->IsRunning();
    for (unsigned i = 0; i < IpLink::kControllerEntries; ++i) {
        if (out->controllers[i].state == 0)
            continue;
        out->controllers[i].state = running ? 1 : IpLink::kEntryChanged;
        if (m_poller)
            m_poller->ClearSlaveFlag(i);
    }
    // Stored little-endian like every other u32 of the record.
    out->controllers[0].serial = m_serial;
}

unsigned CCorvaneIP::BuildPayload(uint8_t code, const uint8_t* data, uint8_t* payload, uint8_t* headerLinkId)
{
    // The result is the payload size, and 0 for a code that has no payload; SendPacket treats 0 as
    // a failure for kIpMsgFrame alone. The fixed-size cases copy without looking at data, so the
    // caller must supply at least the bytes copied there. In a frame, data[1] counts what follows
    // the first two bytes: a value of 10 copies 12.
    switch (code) {
    case kIpMsgFrame: {
        if (data == nullptr || data[1] < SerialLink::kMinLength || data[1] > SerialLink::kMaxLength)
            return 0;
        const unsigned n = data[1] + 2u;
        kmemcpy_s(payload, n, data, n);
        return n;
    }
    case kIpMsgNotQueued:
    case kIpMsgAck:
        kmemcpy_s(payload, 2, data, 2);
        return 2;
    case kIpMsgSlaveLost:
    case kIpMsgSlaveBack:
        payload[0] = data[0];
        return 1;
    case kIpMsgHello:
        kmemcpy_s(payload, 4, data, 4);
        return 4;
    case kIpMsgNewKey:
        kmemcpy_s(payload, IpLink::kKeySize, data, IpLink::kKeySize);
        return IpLink::kKeySize;
    case kIpMsgIdentity:
        kmemcpy_s(payload, kIdentitySize, data, kIdentitySize);
        return kIdentitySize;
    case kIpMsgDiscover:
    case kIpMsgLocateSerial:
    case kIpMsgLocateMac:
    case kIpMsgReadDefinition:
    case kIpMsgDiscover2: {
        IpLinkDefinition copy;
        CopyDefinitionForSend(code, &copy, headerLinkId);
        kmemcpy_s(payload, kDefinitionSize, &copy, kDefinitionSize);
        return kDefinitionSize;
    }
    default:
        return 0;
    }
}

bool CCorvaneIP::SendPacket(uint8_t code, const uint8_t* data, uint32_t requestValue, bool queue, const uint8_t* key,
                            const sockaddr_in* destination, bool forceUdp)
{
    uint8_t configured[IpLink::kKeySize];
    // A null key selects the configured one; the local array holds it until the encryption at the
    // end.
    if (key == nullptr)
        key = ConfiguredKey(configured);
    // The lock covers m_packet, the one buffer in which packets are built, and the packet number.
    // m_definitionLock is taken inside it further down, so a caller must not hold m_definitionLock
    // when it calls this method.
    MutexLocker lock(m_sendLock);
    uint8_t* p = m_packet;
    kmemset_s(p, sizeof(m_packet), 0, sizeof(m_packet));
    const bool longForm = m_longForm.load();
    unsigned clear = 0;   // session + payload
    if (code == kIpMsgResend) {
        if (data == nullptr)
            return false;
        // A queued packet was stored in clear, with a length field that already counts the sum.
        // Taking the sum size off again gives the bytes of session and payload.
        const unsigned queuedClear = IpLinkGetU16(data + 1) - IpLink::kSumSize;
        if (queuedClear < IpLink::kShortSessionSize || queuedClear + IpLink::kHeaderSize > CQueueNode::kDataSize)
            return false;
        kmemcpy_s(p, sizeof(m_packet), data, IpLink::kHeaderSize + queuedClear);
        clear = queuedClear;
        const uint16_t kind = IpLinkGetU16(p + IpLink::kHeaderSize);
        // The packet was queued in short form, but the link has since changed to long form. The
        // payload moves up 8 bytes to make room for the two sequence numbers, which are filled in
        // before encryption. Source and target overlap, hence memmove. A packet queued in long
        // form stays long.
        if (kind == IpLink::kShortKind && longForm) {
            const unsigned payload = clear - IpLink::kShortSessionSize;
            memmove(p + IpLink::kLongPayloadOffset, p + IpLink::kShortPayloadOffset, payload);
            kmemset_s(p + IpLink::kShortPayloadOffset, 8, 0, 8);
            IpLinkPutU16(p + IpLink::kHeaderSize, IpLink::kLongKind);
            clear = IpLink::kLongSessionSize + payload;
        } else if (kind != IpLink::kShortKind && kind != IpLink::kLongKind) {
            return false;
        }
        p[0] = m_lossRecovery.load() ? IpLink::kFlagsRecovery : IpLink::kFlags;
    } else {
        IpLinkPacketHeader header;
        header.flags = m_lossRecovery.load() ? IpLink::kFlagsRecovery : IpLink::kFlags;
        header.length = 0;
        {
            MutexLocker definitionLock(m_definitionLock);
            kmemcpy_s(header.linkId, 4, m_definition.linkId, 4);
            if (code == kIpMsgHello && !m_registered.load() &&
                !(m_definition.transport == IpLink::kTransportTcp && m_definition.defaultKeyAllowed == 0))
                kmemset_s(header.linkId, 4, 0, 4);
        }
        IpLinkSession session;
        kmemset_s(&session, sizeof(session), 0, sizeof(session));
        session.kind = longForm ? IpLink::kLongKind : IpLink::kShortKind;
        kmemcpy_s(session.mac, sizeof(session.mac), m_mac, sizeof(m_mac));
        session.packetNumber = NextPacketNumber();
        session.requestValue = requestValue;
        session.code = code;
        const unsigned sessionSize = SessionSize(longForm);
        // The payload has to be built before the header is copied into the packet, because a
        // discovery or locate answer may set header.linkId to zero on the way.
        const unsigned payload = BuildPayload(code, data, p + IpLink::kHeaderSize + sessionSize, header.linkId);
        if (code == kIpMsgFrame && payload == 0)
            return false;
        kmemcpy_s(p, IpLink::kHeaderSize, &header, IpLink::kHeaderSize);
        kmemcpy_s(p + IpLink::kHeaderSize, sessionSize, &session, sessionSize);
        clear = sessionSize + payload;
        // A queued packet is kept unencrypted and without its sum. Sequence numbers, key and flags
        // are thus those in force when it is sent with kIpMsgResend, while its packet number stays
        // the same. That number is also the queue tag by which ProcessAcknowledge removes it.
        if (queue) {
            IpLinkPutU16(p + 1, static_cast<uint16_t>(clear + IpLink::kSumSize));
            if (m_queueOut == nullptr || m_queueOut->Push(p, IpLink::kHeaderSize + clear, session.packetNumber) ==
                                             nullptr) {
                ZR5_LOG(3, "packet %u (code %u) for the host could not be queued\n", session.packetNumber, code);
                return false;
            }
            // Only the first packet queued during loss recovery is remembered, by its packet
            // number; later ones leave the tag alone.
            if (m_lossRecovery.load() && !m_firstRecoveryQueued) {
                m_firstRecoveryQueued = true;
                m_firstRecoveryTag = session.packetNumber;
            }
            // The main thread sends the queue's head after its wait; without
            // this the packet would sit until the receive wait times out.
            WakeMainLoop();
            return true;
        }
    }
    uint8_t* body = p + IpLink::kHeaderSize;
    // The test looks at the packet's own kind, not at m_longForm, since a resent packet may differ
    // from the link's present form. Each transmission takes a new sequence number, including a
    // resend; with the old one, AcceptSequence on the other side could refuse it as a repeat.
    if (IpLinkGetU16(body) == IpLink::kLongKind) {
        const uint32_t own = m_ownSequence.load() + 1;
        m_ownSequence = own;
        IpLinkPutU32(body + 15, own);
        IpLinkPutU32(body + 19, m_peerSequence);
    }
    // The cipher pads to whole blocks with the zeros set in m_packet at the start. A short-form
    // hello has 15 session and 4 payload bytes, so 19 become 32, n is 34 and 41 bytes go out. The
    // sum is formed over the encrypted bytes, which lets the receiver check it before decrypting.
    const int encrypted = AesEcbCrypt(0, body, clear, key);
    if (encrypted <= 0 || static_cast<unsigned>(encrypted) > IpLink::kMaxBody)
        return false;
    const unsigned n = static_cast<unsigned>(encrypted) + IpLink::kSumSize;
    IpLinkPutU16(p + 1, static_cast<uint16_t>(n));
    IpLinkPutU16(p + n + 5, Sum16(p, n + 5));
    return Transmit(p, n + IpLink::kHeaderSize, destination, forceUdp);
}

bool CCorvaneIP::SendHello(const uint8_t* key, const sockaddr_in* destination, bool forceUdp)
{
    uint8_t hello[4];
    hello[0] = m_poller && m_poller->IsRunning() ? 1 : 0;
    hello[1] = m_helloFlags.load();
    hello[2] = 0;
    {
        // The lock is released before SendPacket, which takes m_sendLock first and
        // m_definitionLock after it.
        MutexLocker lock(m_definitionLock);
        hello[3] = m_definition.capability & 0x0F;
    }
    return SendPacket(kIpMsgHello, hello, 0, false, key, destination, forceUdp);
}

bool CCorvaneIP::QueueFrameForHost(const uint8_t* frame)
{
    // True means that the frame is in the queue, not that it was sent. A frame whose length byte
    // is out of range is refused.
    return SendPacket(kIpMsgFrame, frame, 0, true, nullptr, nullptr, false);
}

bool CCorvaneIP::SendNetworkIdentity(int mode, const NetworkIdentityRecord* record)
{
    NetworkIdentityRecord own;
    if (record == nullptr) {
        if (g_Controller == nullptr)
            return false;
        g_Controller->BuildNetworkIdentity(&own, nullptr);
    }
    const NetworkIdentityRecord* r = record != nullptr ? record : &own;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r);
    // Mode 0 sends to the whole subnet over UDP, even on a TCP link. The address combined with the
    // inverted mask sets all host bits: with a 24-bit mask the last byte becomes 255.
    if (mode == 0) {
        const uint32_t address = CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress);
        const uint32_t mask = CIpConfig::GetNetworkAddress("eth0", CIpConfig::kNetmask);
        sockaddr_in to;
        kmemset_s(&to, sizeof(to), 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address | ~mask;
        to.sin_port = htons(m_ports.hostUdp);
        return SendPacket(kIpMsgIdentity, bytes, 0, false, nullptr, &to, true);
    }
    // On a TCP link the controller's own record is only stored here, so true does not mean it was
    // sent. A record supplied by the caller goes out at once. A zero length field at offset 2 is
    // set to 128, the size of the record.
    if (IsTcpMode() && record == nullptr) {
        // Sent first thing after the next connection.
        MutexLocker lock(m_identityLock);
        kmemcpy_s(m_pendingIdentity, sizeof(m_pendingIdentity), bytes, sizeof(m_pendingIdentity));
        if (IpLinkGetU16(m_pendingIdentity + 2) == 0)
            IpLinkPutU16(m_pendingIdentity + 2, 128);
        return true;
    }
    return SendPacket(kIpMsgIdentity, bytes, 0, false, nullptr, nullptr, false);
}

// ---- receiving ----

uint32_t CCorvaneIP::ProcessDatagram(const uint8_t* data, unsigned length, Source source, const sockaddr_in& from)
{
    // One datagram may hold several packets. A refused packet does not stop the ones after it, but
    // a failed split does, because the start of the next packet is then unknown. The result is the
    // link ID of the last accepted packet that had a nonzero one, otherwise 0.
    uint32_t last = 0;
    unsigned at = 0;
    uint8_t packet[IpLink::kMaxN + IpLink::kHeaderSize];
    while (at < length) {
        unsigned size = 0;
        const IpLinkSplit split = IpLinkNextPacket(data + at, length - at, &size);
        if (split != kIpSplitPacket) {
            // A remainder shorter than a header is dropped without being counted, unless the split
            // reports it as too long.
            if (split == kIpSplitTooLong || length - at >= IpLink::kHeaderSize) {
                MutexLocker lock(m_countersLock);
                ++m_counters.badLength;
            }
            break;
        }
        // CheckPacket decrypts in place, so it works on a copy and the received data stays
        // unchanged.
        kmemcpy_s(packet, sizeof(packet), data + at, size);
        const uint32_t id = CheckPacket(packet, size, source, from);
        if (id != 0)
            last = id;
        at += size;
    }
    return last;
}

uint32_t CCorvaneIP::CheckPacket(uint8_t* packet, unsigned length, Source source, const sockaddr_in& from)
{
    // Every refusal raises exactly one counter and returns 0, the same value as for an accepted
    // packet with link ID 0. The checks run from sum and length through decryption and session to
    // the sequence and the message itself, each relying on the ones before it.
    auto refuse = [this](uint32_t IpLinkCounters::*counter) {
        MutexLocker lock(m_countersLock);
        ++(m_counters.*counter);
        return 0u;
    };
    if (!VerifySum(packet, length)) {
        ZR5_LOG(3, "IP link packet with a bad sum from %s dropped\n", AddressText(from).c_str());
        return refuse(&IpLinkCounters::badSum);
    }
    IpLinkPacketHeader header;
    kmemcpy_s(&header, sizeof(header), packet, sizeof(header));
    const unsigned n = header.length;
    const unsigned body = n - IpLink::kSumSize;
    if (n >= IpLink::kMaxN || body < IpLink::kBlockSize || body % IpLink::kBlockSize != 0)
        return refuse(&IpLinkCounters::badLength);
    const uint32_t linkId = IpLinkGetU32(header.linkId);
    uint8_t configured[IpLink::kKeySize];
    const uint8_t* key;
    bool defaultAllowed;
    {
        MutexLocker lock(m_definitionLock);
        defaultAllowed = m_definition.defaultKeyAllowed != 0;
    }
    // The key must be chosen from the clear header, before anything is decrypted. Discovery
    // traffic uses the built-in key, as does link ID 0 while the link is unregistered and the
    // definition allows the default key. All other packets need the configured key.
    if (source == kFromDiscovery || (linkId == 0 && defaultAllowed && !m_registered.load()))
        key = IpLinkBuiltInKey();
    else
        key = ConfiguredKey(configured);
    uint8_t* clear = packet + IpLink::kHeaderSize;
    if (AesEcbCrypt(1, clear, body, key) != static_cast<int>(body))
        return refuse(&IpLinkCounters::badDecrypt);
    IpLinkSession session;
    kmemset_s(&session, sizeof(session), 0, sizeof(session));
    // The short session fits in a single block, so it can be read at once to learn the kind. The
    // long form is copied again only after the body has proved long enough.
    kmemcpy_s(&session, sizeof(session), clear, IpLink::kShortSessionSize);
    const bool longForm = session.kind == IpLink::kLongKind;
    if (longForm) {
        if (body < IpLink::kLongSessionSize)
            return refuse(&IpLinkCounters::badLength);
        kmemcpy_s(&session, sizeof(session), clear, IpLink::kLongSessionSize);
    }
    const unsigned sessionSize = SessionSize(longForm);
    const uint8_t* payload = clear + sessionSize;
    // This length includes the cipher's padding: a 2-byte acknowledgement in short form arrives as
    // 32 bytes, which leaves 17 here. Handlers can therefore test only for a minimum and must take
    // exact sizes from the payload.
    const unsigned payloadLength = body - sessionSize;
    if (!ParseSession(header, session, n, payload, payloadLength, from))
        return refuse(&IpLinkCounters::badSession);
    // Later packets are built in the form the peer used last. The form is set before the sequence
    // check, so even a packet refused as replayed changes it.
    if (!longForm) {
        m_longForm = false;
    } else {
        m_longForm = true;
        if (!AcceptSequence(session))
            return refuse(&IpLinkCounters::replayed);
    }
    if (!ProcessMessage(header, session, payload, payloadLength, source, from))
        return refuse(&IpLinkCounters::refused);
    // Reached only when ProcessMessage accepted the packet, so refused packets do not hold off the
    // host timeout.
    m_hostTimeoutCounter = 0;
    {
        MutexLocker lock(m_countersLock);
        ++m_counters.received;
    }
    m_validSeen = true;
    return linkId;
}

bool CCorvaneIP::ParseSession(const IpLinkPacketHeader& header, const IpLinkSession& session, unsigned n,
                              const uint8_t* payload, unsigned payloadLength, const sockaddr_in& from)
{
    if (header.flags != IpLink::kFlags)
        return false;
    if (session.kind != IpLink::kShortKind && session.kind != IpLink::kLongKind)
        return false;
    const uint32_t linkId = IpLinkGetU32(header.linkId);
    const bool factory = FactoryDefault();
    bool defaultAllowed;
    uint32_t ownLinkId;
    {
        MutexLocker lock(m_definitionLock);
        defaultAllowed = m_definition.defaultKeyAllowed != 0;
        ownLinkId = IpLinkGetU32(m_definition.linkId);
    }
    // Outside the factory state, a packet must carry this link's ID, unless it has ID 0 and the
    // default key is allowed. That case and the factory state admit only the codes listed below,
    // each with its own condition.
    if (!factory && (linkId != 0 || !defaultAllowed)) {
        if (linkId != ownLinkId)
            return false;
    } else {
        bool pass = false;
        switch (session.code) {
        case kIpMsgIdentityExchange:
            pass = true;
            break;
        case kIpMsgDiscover:
        case kIpMsgDiscover2:
            pass = defaultAllowed && MacMatches(payload, payloadLength);
            break;
        case kIpMsgLocateSerial:
            pass = SerialMatches(payload, payloadLength);
            if (pass)
                AdoptHostAddress(from);
            break;
        case kIpMsgLocateMac:
            pass = MacMatches(payload, payloadLength);
            if (pass)
                AdoptHostAddress(from);
            break;
        case kIpMsgWriteDefinition:
        case kIpMsgReRegister:
        case kIpMsgWriteDefinition2:
        case kIpMsgReadDefinition:
            // Link ID 0 may read or write the definition only until the link is registered; in the
            // factory state, any nonzero ID is accepted as well.
            pass = linkId != 0 || !m_registered.load();
            break;
        default:
            break;
        }
        if (!pass)
            return false;
        // A unit in the factory state takes the sender of an admitted packet as its host, but with
        // the configured UDP port instead of the port it was sent from.
        if (factory) {
            sockaddr_in host = from;
            host.sin_port = htons(m_ports.hostUdp);
            SetHostAddress(host);
        }
    }
    if (n >= IpLink::kMaxN)
        return false;
    return session.code == kIpMsgIdentityExchange || session.packetNumber != 0;
}

bool CCorvaneIP::AcceptSequence(const IpLinkSession& session)
{
    // The peer's own sequence travels at offset 15, its echo of ours at 19:
    // the layout the sender writes (and the session record fixes). A reading
    // with the two swapped would refuse every long-form packet of another
    // panel of this kind (master and IP slave speak the same code), so the
    // receiving side follows the sending side.
    const uint32_t peer = session.ownSequence;
    const uint32_t echo = session.echoSequence;
    // The first long-form packet sets our own counter to the number the peer echoes, so that
    // counting goes on from what the peer last saw, for example after a restart.
    if (!m_sequenceStarted) {
        m_sequenceStarted = true;
        m_ownSequence = echo;
    }
    // The echo must lie between the last accepted echo and our own latest number; unsigned
    // differences keep this right across a wrap. With a previous echo of 10 and an own number of
    // 15, 12 passes (2 <= 5), 16 fails (6 > 5) and 9 fails because its difference wraps to a huge
    // value. An echo of 0 passes this test.
    bool pass = echo == 0 || static_cast<uint32_t>(echo - m_previousEcho) <=
                                 static_cast<uint32_t>(m_ownSequence.load() - m_previousEcho);
    if (m_peerSeen && peer == m_peerSequence)
        pass = false;
    if (!pass)
        return false;
    // These values change only for an accepted packet, so a refused one cannot shift the window
    // for the next.
    m_previousEcho = echo;
    m_peerSequence = peer;
    m_peerSeen = true;
    return true;
}

bool CCorvaneIP::MacMatches(const uint8_t* payload, unsigned length) const
{
    return length >= 6 && memcmp(payload, m_mac, 6) == 0;
}

bool CCorvaneIP::SerialMatches(const uint8_t* payload, unsigned length) const
{
    if (length < 4)
        return false;
    // The payload names the serial with its high byte first, whatever the byte order of the
    // processor: 00 01 E2 40 stands for 123456.
    const uint32_t named = static_cast<uint32_t>(payload[0]) << 24 | static_cast<uint32_t>(payload[1]) << 16 |
                           static_cast<uint32_t>(payload[2]) << 8 | payload[3];
    return named == m_serial;
}

bool CCorvaneIP::ArpMacOf(uint32_t address, uint64_t* mac) const
{
    uint8_t buffer[6] = {0};
    uint32_t length = sizeof(buffer);
    if (SendArpRequest(address, 0, buffer, &length) != 0)
        return false;
    uint64_t value = 0;
    // The first byte of the hardware address ends up lowest: 01 02 03 04 05 06 gives
    // 0x060504030201. m_hostMac is compared with this form. An all-zero result counts as not
    // found.
    for (int i = 5; i >= 0; --i)
        value = (value << 8) | buffer[i];
    *mac = value;
    return value != 0;
}

void CCorvaneIP::AdoptHostAddress(const sockaddr_in& from)
{
    // Follows a registered host that has moved to another IP address. The sender is adopted only
    // if ARP gives the hardware address remembered in m_hostMac; otherwise the definition stays as
    // it is. An adopted address also requests a restart.
    if (!m_registered.load() || m_firstContact.load())
        return;
    const sockaddr_in host = HostAddress();
    if (from.sin_addr.s_addr == host.sin_addr.s_addr)
        return;
    uint64_t mac = 0;
    if (!ArpMacOf(from.sin_addr.s_addr, &mac) || mac != m_hostMac)
        return;
    m_restartRequest = true;
    {
        MutexLocker lock(m_definitionLock);
        kmemcpy_s(m_definition.hostAddress, 4, &from.sin_addr.s_addr, 4);
    }
    PostEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kModifiedSubType, 0);
}

// ---- messages ----

bool CCorvaneIP::Answer(uint8_t code, const uint8_t* data, const IpLinkSession& request, const uint8_t* key,
                        const sockaddr_in* destination, bool forceUdp)
{
    return SendPacket(code, data, request.requestValue, false, key, destination, forceUdp);
}

bool CCorvaneIP::Acknowledge(const IpLinkSession& request, const uint8_t* key, bool forceUdp)
{
    // The payload is the number of the packet being acknowledged, and Answer returns the request
    // value that came with it.
    uint8_t number[2];
    IpLinkPutU16(number, request.packetNumber);
    return Answer(kIpMsgAck, number, request, key, nullptr, forceUdp);
}

bool CCorvaneIP::ProcessMessage(const IpLinkPacketHeader&, const IpLinkSession& session, const uint8_t* payload,
                                unsigned payloadLength, Source, const sockaddr_in& from)
{
    // Answers sent to this address go to the configured host UDP port, not to the port the request
    // came from.
    sockaddr_in source = from;
    source.sin_port = htons(m_ports.hostUdp);
    const bool factory = FactoryDefault();
    switch (session.code) {
    case kIpMsgFrame:
        return ProcessHostData(session, payload, payloadLength);
    case kIpMsgAck:
        ProcessAcknowledge(payload, payloadLength);
        return true;
    case kIpMsgIdentityExchange: {
        if (payloadLength < kIdentitySize)
            return false;
        if (m_poller)
            m_poller->TakeIdentityRecord(payload);
        // The exchange ends here only if the record carries this controller's own serial; records
        // of other units are just passed to the poller.
        const uint32_t serial = IpLinkGetU32(payload + offsetof(NetworkIdentityRecord, serial));
        if (g_Controller != nullptr && g_Controller->GetIdentityExchangeState() != 0 && serial == m_serial) {
            std::unique_ptr<MutexLocker> lock = LockComponents();
            g_Controller->EndIdentityExchange(true);
        }
        return true;
    }
    case kIpMsgDiscover:
    case kIpMsgDiscover2:
        Answer(session.code, nullptr, session, IpLinkBuiltInKey(), &source, true);
        FlashLed();
        return true;
    case kIpMsgWriteDefinition:
    case kIpMsgWriteDefinition2:
        return ProcessNewDefinition(session, payload, payloadLength, false);
    case kIpMsgReRegister:
        return ProcessNewDefinition(session, payload, payloadLength, true);
    case kIpMsgLocateSerial:
    case kIpMsgLocateMac: {
        if (IsTcpMode())
            return true;
        // A registered unit answers a locate request with a hello. Otherwise it sends its
        // definition, under the built-in key if it has no link ID or is not registered.
        if (m_registered.load() && !factory) {
            SendHello(nullptr, &source, true);
            return true;
        }
        const bool builtIn = LinkId() == 0 || !m_registered.load();
        Answer(kIpMsgLocateMac, nullptr, session, builtIn ? IpLinkBuiltInKey() : nullptr, &source, true);
        FlashLed();
        return true;
    }
    case kIpMsgNothing:
        return true;
    case kIpMsgReadDefinition:
        Answer(kIpMsgReadDefinition, nullptr, session, nullptr, &source, false);
        return true;
    case kIpMsgRestart:
    case kIpMsgRestartHard:
        // The acknowledgement is sent directly, not queued, and before the event, because a queued
        // packet might not leave before the restart.
        Acknowledge(session);
        Sleep(1);
        PostEvent(CONTROLLER_EVENT_RESTART, session.code == kIpMsgRestart ? 4 : 2, 0);
        return true;
    case kIpMsgFactoryReset:
        // This must precede DefaultDefinition: the acknowledgement is encrypted with the
        // configured key, which the defaults may replace.
        Acknowledge(session);
        Sleep(1);
        DefaultDefinition();
        if (!SaveDefinition())
            ZR5_LOG(3, "the IP link definition's defaults could not be saved\n");
        // The restart a changed link definition takes: the hard restart
        // would wipe the RAM disk, the database and every event still owed
        // to the host, on one datagram under the built-in key.
        PostEvent(CONTROLLER_EVENT_RESTART, kRestartReasonLink, 0);
        return true;
    case kIpMsgAckOnly:
    case kIpMsgAckOnly2:
        Acknowledge(session);
        return true;
    case kIpMsgPollerStart:
        // If the poller fails to start, the message still counts as accepted but gets no
        // acknowledgement, and that silence is all the host sees. In the factory state the poller
        // is left alone and the request is simply acknowledged. Stopping works the same way.
        if (!factory && m_poller && !m_poller->IsRunning() && !m_poller->Start(true))
            return true;
        Acknowledge(session);
        return true;
    case kIpMsgPollerStop:
        if (!factory && m_poller && !m_poller->Stop(false))
            return true;
        Acknowledge(session);
        return true;
    default:
        return false;
    }
}

bool CCorvaneIP::ProcessHostData(const IpLinkSession& session, const uint8_t* payload, unsigned payloadLength)
{
    // The second byte counts the rest of the frame, so the frame takes payload[1] + 2 bytes;
    // padding may follow it.
    if (payloadLength < 2 || payload[1] > SerialLink::kMaxLength || payload[1] + 2u > payloadLength)
        return false;
    // A host frame starts a stopped poller. Before the first acknowledgement from the host, the
    // frame is instead dropped without an answer, though the packet still counts as received.
    if (!m_poller || !m_poller->IsRunning()) {
        if (m_firstContact.load())
            return true;
        if (!m_poller || !m_poller->Start(false))
            return false;
    }
    uint8_t number[2];
    IpLinkPutU16(number, session.packetNumber);
    // The acknowledgement means queued, not carried out. If the queue does not take the frame, the
    // host is told only when answerBusy is set; otherwise it gets no answer.
    if (QueueHostFrame(payload, session.packetNumber)) {
        Answer(kIpMsgAck, number, session, nullptr, nullptr, false);
    } else if (g_Controller != nullptr && g_Controller->definition.answerBusy != 0) {
        Answer(kIpMsgNotQueued, number, session, nullptr, nullptr, false);
    }
    return true;
}

void CCorvaneIP::ProcessAcknowledge(const uint8_t* payload, unsigned payloadLength)
{
    if (payloadLength >= 2 && m_queueOut)
        m_queueOut->Remove(IpLinkGetU16(payload));
    if (g_Controller != nullptr && (g_Controller->GetStatus() & kStatusNameUnresolved) != 0)
        SetStatusBit(kStatusNameUnresolved, false);
    // The exchange lets this block run only for the first acknowledgement after m_firstContact was
    // set. It clears bit 0 of the hello flags and stores the host's hardware address, which
    // AdoptHostAddress later compares with.
    if (m_firstContact.exchange(false)) {
        m_helloFlags = static_cast<uint8_t>(m_helloFlags.load() & ~1u);
        uint64_t mac = 0;
        if (ArpMacOf(HostAddress().sin_addr.s_addr, &mac) && mac != m_hostMac) {
            m_hostMac = mac;
            PostEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kModifiedSubType, 0);
        }
    }
    // A newly resolved host address is kept for good only now that the host has acknowledged a
    // packet.
    if (m_pendingResolvedAddress != 0) {
        m_savedResolvedAddress = m_pendingResolvedAddress;
        m_pendingResolvedAddress = 0;
        m_dnsArmed = false;
        PostEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kModifiedSubType, 0);
    }
    // The first acknowledgement registers the link. From then on CheckPacket no longer uses the
    // built-in key for link ID 0, except for discovery traffic.
    if (!m_registered.exchange(true))
        PostEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kModifiedSubType, 0);
}

bool CCorvaneIP::ProcessNewDefinition(const IpLinkSession& session, const uint8_t* payload, unsigned payloadLength,
                                      bool unregister)
{
    if (payloadLength < 2)
        return false;
    // The record starts with its own length and may be shorter than ours. It is laid over a copy
    // of the current definition, so fields beyond its end keep their values. A length of 2 changes
    // no setting.
    const unsigned length = IpLinkGetU16(payload);
    if (length < 2 || length > kDefinitionSize || length > payloadLength)
        return false;
    // Done only after the length checks, so a malformed record cannot unregister the link.
    if (unregister)
        m_registered = false;
    const IpLinkDefinition current = Definition();
    IpLinkDefinition next = current;
    kmemcpy_s(&next, sizeof(next), payload, length);
    // Length and version fields describe this unit, so whatever the host sent there is
    // overwritten. The host name gets a terminator because the received bytes may lack one.
    next.length = kDefinitionSize;
    kmemset_s(next.linkVersion, sizeof(next.linkVersion), 0, sizeof(next.linkVersion));
    kmemcpy_s(next.linkVersion, sizeof(next.linkVersion), "1.00", 4);
    kmemset_s(next.firmwareVersion, sizeof(next.firmwareVersion), 0, sizeof(next.firmwareVersion));
    const std::string firmware = CController::GetFirmwareVersion().std_str();
    kmemcpy_s(next.firmwareVersion, sizeof(next.firmwareVersion) - 1, firmware.data(),
              firmware.size() < sizeof(next.firmwareVersion) - 1 ? firmware.size() : sizeof(next.firmwareVersion) - 1);
    next.hostName[sizeof(next.hostName) - 1] = '\0';
    if (NetworkSettingsDiffer(current, next)) {
        m_restartRequest = true;
        if (g_Controller != nullptr && g_Controller->GetIdentityExchangeState() != 0 &&
            (g_Controller->GetStatus() & kStatusQuietIdentity) == 0) {
            std::unique_ptr<MutexLocker> lock = LockComponents();
            g_Controller->EndIdentityExchange(false);
        }
    }
    // The new key goes out encrypted with the old one, so this has to happen before
    // ApplyDefinition. The acknowledgement further down already uses the new key.
    if (memcmp(next.key, current.key, sizeof(next.key)) != 0)
        SendPacket(kIpMsgNewKey, next.key, 0, false, current.key, nullptr, false);
    for (unsigned i = 0; i < IpLink::kControllerEntries; ++i)
        if (next.controllers[i].state != 0)
            next.controllers[i].state = IpLink::kEntryChanged;
    ApplyDefinition(next);
    // The acknowledgement is forced to UDP when the new link ID is the serial with its bytes
    // reversed, for example 0x45230100 for serial 0x00012345.
    const bool forceUdp = IpLinkGetU32(next.linkId) == __builtin_bswap32(m_serial);
    Acknowledge(session, next.key, forceUdp);
    if (m_poller)
        m_poller->RecheckSlaves();
    return true;
}

unsigned CCorvaneIP::ClassifyHostFrame(const uint8_t* frame)
{
    // An address past the table (a broadcast header) names no known type.
    const unsigned address = frame[0] & 0x7Fu;
    uint8_t type = IpLink::kEntryNone;
    if (address < IpLink::kControllerEntries) {
        MutexLocker lock(m_definitionLock);
        type = m_definition.controllers[address].type;
    }
    // A frame with a length byte below 2 counts as code 0 and falls into class 1.
    const uint8_t code = frame[1] >= 2 ? frame[2] : 0;
    // These types compare the low 6 bits of the code, the others the low 7, so the entry's type
    // can change the class. Code 94 becomes 30 here and gives class 2, but stays 94 below and
    // gives class 1.
    if (type == 0 || type == 1 || type == 2 || type == 8) {
        const unsigned c = code & 0x3F;
        if (c == 48 || c == 63)
            return 0;
        // Code 60 depends on the byte after it: 28 gives class 0, anything else class 1. The
        // length is tested first, so that frame[3] is read only if the frame has it.
        if (c == 60)
            return frame[1] >= 3 && frame[3] == 28 ? 0 : 1;
        if (c >= 24 && c <= 39)
            return 2;
        return 1;
    }
    const unsigned c = code & 0x7F;
    if (c == 48 || c == 50 || c == 59 || c == 63 || c == 72)
        return 0;
    if ((c >= 24 && c <= 29) || (c >= 31 && c <= 40) || c == 66)
        return 2;
    return 1;
}

bool CCorvaneIP::QueueHostFrame(const uint8_t* frame, uint16_t tag)
{
    // Address 0 and empty frames are refused before classification, which reads the bytes behind
    // them. Class 2 goes to queue B, class 1 to A and class 0 to C. The tag is the number of the
    // packet that brought the frame. False also covers a missing queue or a failed push.
    if (frame == nullptr || frame[0] == 0 || frame[1] == 0 || frame[1] > SerialLink::kMaxLength)
        return false;
    CQueue* queue = nullptr;
    switch (ClassifyHostFrame(frame)) {
    case 2:
        queue = m_queueB.get();
        break;
    case 1:
        queue = m_queueA.get();
        break;
    default:
        queue = m_queueC.get();
        break;
    }
    return queue != nullptr && queue->Push(frame, frame[1] + 2u, tag) != nullptr;
}
