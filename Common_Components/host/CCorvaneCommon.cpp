/*
 * Turns the bytes of a serial host link into replies, leaving the port and the timers to virtual
 * methods. FeedLinkByte takes each byte under the link lock; a completed frame is judged by
 * ProcessFrame, which leaves its decision in m_reply, and ProcessHostFrame then answers a poll or
 * executes the commands. The answer stays in m_answer until the host's control byte arrives, so
 * that it can be repeated, and EndAnswer then settles its source. In bridge mode two links share
 * one lock and pass frames and control bytes to each other. Locks are taken in the order link,
 * components, statistics.
 */
#include "host/CCorvaneCommon.h"

#include <sys/random.h>
#include <cstring>
#include <memory>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "host/CCoreProtocol.h"
#include "host/HostCommandHelpers.h"
#include "host/HostMessage.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

namespace {
const uint64_t kStatusHostLost = 1ull << 15;
const uint8_t kQueryBaudRate = 6;
const uint8_t kQueryDiscovery = 29;
const uint8_t kQueryAssignAddress = 30;
const uint8_t kQueryLocate = 31;
const uint8_t kQueryIdentity = 40;
const uint8_t kQueryIdentityAccept = 41;
const uint8_t kQueryIdentityRefuse = 42;
// Has the same value as kQueryLocate, but it follows a maintenance code and not a query code, so
// the two are not confused.
const uint8_t kNullMaintenance = 31;
const unsigned kPacingSleepMs = 10;

// Statistics are shared by the links, the poller and host commands of
// other links; one lock serves them all.
PThreadMutex& StatisticsLock()
{
    static PThreadMutex lock(false);
    return lock;
}

// Falls back to the tick count when the system delivers fewer than four bytes, so a caller gets a
// value in either case.
uint32_t RandomFromSystem()
{
    uint32_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value)))
        value = static_cast<uint32_t>(GetTickCount());
    return value;
}

// Holds an empty function until SetRandomSource fills it; while it is empty, RandomAnswerDelay
// draws from the system.
std::function<uint32_t()>& RandomSource()
{
    static std::function<uint32_t()> source;
    return source;
}

uint32_t StatisticsClock()
{
    return static_cast<uint32_t>(GetTickCount());
}

}  // namespace

void CCorvaneCommon::SetRandomSource(std::function<uint32_t()> source)
{
    RandomSource() = std::move(source);
}

// A link with a partner adopts the partner's lock instead of creating one, so the pair can call
// into each other while only one mutex is involved. The partner must therefore exist first.
CCorvaneCommon::CCorvaneCommon(CCoreProtocol* protocol, CCorvaneCommon* partner, Role role)
    : m_protocol(protocol),
      m_partner(partner),
      m_relayTarget(nullptr),
      m_role(role),
      m_lock(partner != nullptr ? partner->m_lock : std::make_shared<PThreadMutex>(true)),
      m_savedBroadcastPending(false),
      m_answerRelayed(false),
      m_definitionLock(false),
      m_hostRetries(0),
      m_unanswered(0),
      m_searchIndex(0),
      m_activity(0),
      m_receiver(nullptr, false),
      m_statistics(nullptr, &StatisticsClock)
{
    kmemset_s(&m_reply, sizeof(m_reply), 0, sizeof(m_reply));
    kmemset_s(&m_savedBroadcast, sizeof(m_savedBroadcast), 0, sizeof(m_savedBroadcast));
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    kmemset_s(&m_frame, sizeof(m_frame), 0, sizeof(m_frame));
    kmemset_s(m_work, sizeof(m_work), 0, sizeof(m_work));
    // The partner was built without knowing this link. Entering it here gives the bridge its
    // upward path; the downward path is m_partner.
    if (partner != nullptr) {
        MutexLocker lock(*m_lock);
        partner->m_relayTarget = this;
    }
}

CCorvaneCommon::~CCorvaneCommon()
{
    if (m_partner != nullptr) {
        MutexLocker lock(*m_lock);
        // The entry is cleared only if it still names this link, so a link registered later is not
        // cut off. The partner must still be alive here.
        if (m_partner->m_relayTarget == this)
            m_partner->m_relayTarget = nullptr;
    }
}

// Returns a copy under a lock of its own, so a reader need not wait for the link lock, which can
// be held for a whole answer.
SerialLinkDefinition CCorvaneCommon::Definition() const
{
    MutexLocker lock(m_definitionLock);
    return m_definition;
}

uint8_t CCorvaneCommon::HostLinkMode() const
{
    return g_Controller != nullptr ? g_Controller->CurrentHostLinkMode() : 0;
}

uint8_t CCorvaneCommon::AddressByte() const
{
    return g_Controller != nullptr ? g_Controller->CurrentAddress() : 0;
}

void CCorvaneCommon::ClearReply()
{
    kmemset_s(&m_reply, sizeof(m_reply), 0, sizeof(m_reply));
}

void CCorvaneCommon::Resynchronise()
{
    // Clearing comes first because it zeroes the whole reply state, the resynchronising mark
    // included.
    ClearReply();
    m_reply.resynchronising = 1;
    m_receiver.Resynchronise();
}

bool CCorvaneCommon::BuildFrame(bool broadcast)
{
    return m_answer.Build(broadcast, AddressByte());
}

void CCorvaneCommon::UpdateLinkStatistics(unsigned kind, bool reset)
{
    MutexLocker lock(StatisticsLock());
    m_statistics.Update(kind, reset);
}

uint16_t CCorvaneCommon::TakeStatisticsReport()
{
    MutexLocker lock(StatisticsLock());
    return m_statistics.TakeReport();
}

LinkStatistics CCorvaneCommon::Statistics() const
{
    MutexLocker lock(StatisticsLock());
    return m_statistics.Values();
}

// Spreads the discovery answers of several boards over 1 to 16 ticks. With r = 300 and serial 1000
// the sum is 44 + 1000 + 3 = 1047, its low four bits give 7, and the delay is 8 ticks. The added 1
// matters: OnResponseTimer takes 0 as the order to answer now.
unsigned CCorvaneCommon::RandomAnswerDelay() const
{
    const uint32_t r = RandomSource() ? RandomSource()() : RandomFromSystem();
    uint32_t serial = 0;
    if (m_protocol != nullptr && m_protocol->BoardSerialNumber(&serial))
        return (((r & 255u) + serial + (serial >> 8)) & 15u) + 1u;
    return (r & 15u) + 1u;
}

// Returns whether the frame passed its check. It sends no answer of its own on this link; the
// decision is left in m_reply for TakeFrame, and a discovery query only arms the response timer.
bool CCorvaneCommon::ProcessFrame(CSerialFrameReceiver::Result result, const SerialLinkFrame& frame)
{
    kmemcpy_s(&m_frame, sizeof(m_frame), &frame, sizeof(frame));
    const bool passed = result == CSerialFrameReceiver::kFrame;
    if (!passed) {
        UpdateLinkStatistics(kLinkCheckError);
        // A repeated check failure waits again with the short inter-byte time and is counted. A
        // first failure drops the reply state and marks the link as resynchronising.
        if (result == CSerialFrameReceiver::kBadCheckAgain) {
            StartReceiveTimer(ShortInterByteTicks());
            CountBadFrame();
        } else {
            ClearReply();
            m_reply.resynchronising = 1;
        }
        RelayAfterFrame(false, m_frame);
        return false;
    }
    ClearReply();
    OnValidFrame();
    UpdateLinkStatistics(kLinkFramePassed);

    const uint8_t h = m_frame.header;
    const uint8_t address = AddressByte();
    const bool addressed = SerialLinkAddressedTo(h, address);
    // The length counts one byte besides the data, so a length of 3 means two data bytes.
    const unsigned dataLength = m_frame.length - 1u;
    const uint8_t* d = m_frame.data;
    // The size test guards the reads of d[1] below, which are all made after query has been found
    // true.
    const bool query = (d[0] & HostMessage::kCodeMask) == HostMessage::kQuery && dataLength >= 2;
    if (h & SerialLink::kBroadcastBit) {
        // A broadcast gets a reply only for these four queries. The first byte must equal the
        // query code exactly here, while the branches below accept it with the bits outside the
        // mask set.
        if (query && d[0] == HostMessage::kQuery &&
            (d[1] == kQueryBaudRate || d[1] == kQueryIdentity || d[1] == kQueryIdentityAccept ||
             d[1] == kQueryIdentityRefuse))
            m_reply.broadcastReply = 1;
        else
            StartReceiveTimer(0);
    } else if (query && d[1] == kQueryDiscovery && (address & SerialLink::kHeaderBit) == 0) {
        // Only a board whose address lacks the header bit comes here. replyDue stays clear, so
        // TakeFrame sends nothing now; the answer is built when OnResponseTimer is called with 0.
        OnResponseTimer(RandomAnswerDelay());
        StartReceiveTimer(0);
    } else if (query && (d[1] == kQueryAssignAddress || d[1] == kQueryLocate)) {
        uint32_t serial = 0;
        const bool known = m_protocol != nullptr && m_protocol->BoardSerialNumber(&serial);
        // The serial number is sent high byte first: 00 01 02 03 reads as 66051. With fewer than
        // six data bytes there is none to compare.
        const uint32_t named = dataLength >= 6 ? (static_cast<uint32_t>(d[2]) << 24 | static_cast<uint32_t>(d[3]) << 16 |
                                                  static_cast<uint32_t>(d[4]) << 8 | d[5])
                                               : 0;
        // The serial number alone selects the board here; the address in the header does not
        // matter.
        if (known && dataLength >= 6 && named == serial) {
            m_reply.replyDue = 1;
        } else if (d[1] == kQueryAssignAddress && addressed && g_Controller != nullptr) {
            // Another controller takes this address: give it up, no answer.
            std::unique_ptr<MutexLocker> lock = LockComponents();
            ControllerDefinition copy = g_Controller->definition;
            copy.controllerAddress = 0;
            g_Controller->SetControllerDefinition(copy, true);
            StartReceiveTimer(0);
        } else {
            StartReceiveTimer(0);
        }
    } else if (addressed) {
        m_reply.replyDue = 1;
    } else {
        StartReceiveTimer(0);
    }
    // Must follow the decision above: the RS-232 side reads replyDue to choose what the loop
    // hears, and the RS-485 side clears it.
    RelayAfterFrame(true, m_frame);
    return true;
}

// Returns whether the frame was good, not whether an answer was sent.
bool CCorvaneCommon::TakeFrame(CSerialFrameReceiver::Result result)
{
    if (!ProcessFrame(result, m_receiver.Frame()))
        return false;
    if (m_reply.replyDue || m_reply.broadcastReply) {
        StartReceiveTimer(0);
        ProcessHostFrame();
    }
    return true;
}

void CCorvaneCommon::FeedLinkByte(uint8_t byte)
{
    MutexLocker lock(*m_lock);
    // While a control byte is awaited, the byte goes there first. If it is not consumed, it falls
    // through to the receiver as a possible first byte of a frame.
    if (m_reply.awaitingControlByte && HandleAwaitedAnswer(byte))
        return;
    const CSerialFrameReceiver::Result r = m_receiver.Feed(byte);
    if (r == CSerialFrameReceiver::kFrame || r == CSerialFrameReceiver::kBadCheck ||
        r == CSerialFrameReceiver::kBadCheckAgain)
        TakeFrame(r);
}

// The check result, the unnamed argument, plays no part in the relaying. Outside bridge mode
// nothing happens.
void CCorvaneCommon::RelayAfterFrame(bool, const SerialLinkFrame& frame)
{
    if (!InBridgeMode())
        return;
    if (m_role == kRoleRs485) {
        // The controller never answers on the loop: what it hears goes to the host.
        if (m_relayTarget != nullptr)
            m_relayTarget->RelayFrame(frame);
        // With both marks cleared, TakeFrame sends no reply onto the loop.
        m_reply.replyDue = 0;
        m_reply.broadcastReply = 0;
        return;
    }
    if (m_role != kRoleRs232 || m_partner == nullptr)
        return;
    const bool broadcast = (frame.header & SerialLink::kBroadcastBit) != 0;
    // Frames this controller does not answer, and all broadcasts, go on to the loop unchanged.
    if (!m_reply.replyDue || broadcast) {
        m_partner->RelayFrame(frame);
        return;
    }
    // Answered here; the loop hears a null message under this controller's header.
    CSerialFrameBuilder& out = m_partner->m_answer;
    out.Clear();
    const uint8_t nullMessage[2] = {HostMessage::kMaintenance, kNullMaintenance};
    out.Append(nullMessage, sizeof(nullMessage));
    if (m_partner->BuildFrame(false)) {
        // Marks the partner's buffer as not holding an answer of its own, so that a later control
        // byte does not settle events or requests for it.
        m_partner->m_answerRelayed = true;
        m_partner->SendFrame(true);
    }
}

// Overwrites m_answer, so an own answer waiting to be repeated is lost. The relayed mark makes
// AnswerPoll build a fresh one instead of repeating another controller's frame.
void CCorvaneCommon::RelayFrame(const SerialLinkFrame& frame)
{
    if (SerialLinkFrameSize(frame) == 0)
        return;
    if (!m_answer.CopyFrom(frame))
        return;
    m_answerRelayed = true;
    SendFrame(false);
}

void CCorvaneCommon::RestartHostTimeout()
{
    if (g_Controller != nullptr)
        g_Controller->hostTimeoutCountdown = g_Controller->definition.hostTimeout;
}

// Holds the component lock while the frame is handled. A reply marked with a check error is
// answered without restarting the host timeout.
void CCorvaneCommon::ProcessHostFrame()
{
    std::unique_ptr<MutexLocker> lock = LockComponents();
    if (m_reply.checkError) {
        SendAnswer();
        return;
    }
    RestartHostTimeout();
    const uint8_t code = m_frame.data[0] & HostMessage::kCodeMask;
    if (code == HostMessage::kPoll) {
        const bool broadcast = m_reply.broadcastReply != 0;
        ClearReply();
        // A poll is one data byte, so length 2 is accepted and length 3 is a message error. The
        // reply was cleared before, so the marks have to be set again here.
        if (m_frame.length - 1u > 1u || broadcast) {
            m_reply.messageError = 1;
            m_reply.broadcastReply = broadcast ? 1 : 0;
            SendAnswer();
            return;
        }
        // Only the component lock is released for the pause; a link lock taken by FeedLinkByte
        // stays held.
        if (AnswerPoll()) {
            // The pause of the slow catching-up is taken without the lock.
            lock.reset();
            Sleep(kPacingSleepMs);
        }
        return;
    }
    if (code >= HostMessage::kFirstCommand && code <= HostMessage::kLastCommand) {
        ExecuteFrameMessages();
        return;
    }
    m_reply.messageError = 1;
    SendAnswer();
}

// Executes the messages packed one after another in the frame: sizes 2 and 5 in seven data bytes
// move the offset from 0 to 2 to 7. The first failure stops the loop and turns the answer into
// ENQ, but messages already executed keep their effect.
void CCorvaneCommon::ExecuteFrameMessages()
{
    m_answer.Clear();
    m_answerRelayed = false;
    const unsigned dataLength = m_frame.length - 1u;
    unsigned offset = 0;
    while (offset < dataLength) {
        unsigned size = 0;
        unsigned executeSize = 0;
        const uint8_t* message = nullptr;
        if (!NextMessage(offset, &size, &message, &executeSize)) {
            m_reply.messageError = 1;
            break;
        }
        if (m_protocol == nullptr ||
            m_protocol->ExecuteCommand(message, executeSize, m_frame.header, &m_answer.Frame().header) == 0) {
            m_reply.messageError = 1;
            break;
        }
        offset += size;
    }
    // A handler's answer must leave a frame that can be sent.
    const uint8_t l = m_answer.Frame().length;
    // Length 0 is allowed and means no answer data. A cleared answer also has length 0, so the
    // host then gets a plain ACK, unless an error was marked.
    if (l != 0 && (l < SerialLink::kMinLength || l > SerialLink::kMaxLength))
        m_answer.Clear();
    SendAnswer();
}

// size is the length in the frame, by which the caller advances; executeSize is the length the
// handler sees. The returned pointer may be to m_work, which the next call can overwrite.
bool CCorvaneCommon::NextMessage(unsigned offset, unsigned* size, const uint8_t** message, unsigned* executeSize)
{
    const unsigned dataLength = m_frame.length - 1u;
    *size = 0;
    *message = nullptr;
    *executeSize = 0;
    // A frame length of 0 makes dataLength wrap to a huge value, which the second test rejects.
    if (offset >= dataLength || dataLength > sizeof(m_frame.data))
        return false;
    const uint8_t* p = m_frame.data + offset;
    unsigned zeroExtendTo = 0;
    if (!HostMessageIncomingSize(p, dataLength - offset, size, &zeroExtendTo))
        return false;
    // A short form is padded with zeros in m_work. With four bytes received and six wanted, size
    // is 4, executeSize is 6 and the last two bytes are zero.
    if (zeroExtendTo > *size) {
        kmemset_s(m_work, sizeof(m_work), 0, sizeof(m_work));
        kmemcpy_s(m_work, sizeof(m_work), p, *size);
        *message = m_work;
        *executeSize = zeroExtendTo;
    } else {
        *message = p;
        *executeSize = *size;
    }
    return true;
}

void CCorvaneCommon::SendAnswer()
{
    const SerialReplyState state = m_reply;
    // Cleared before sending, so that anything the send records in m_reply is not wiped
    // afterwards.
    ClearReply();
    if (state.broadcastReply) {
        const SerialLinkFrame& f = m_answer.Frame();
        // An identity answer goes out at once as a broadcast frame. Any other broadcast result is
        // kept for the next poll, and its answer data is dropped.
        if (f.length >= 3 && f.data[0] == HostMessage::kQuery && f.data[1] == kQueryIdentity) {
            if (BuildFrame(true))
                SendFrame(true);
            return;
        }
        m_savedBroadcast = state;
        m_savedBroadcastPending = true;
        m_answer.Clear();
        return;
    }
    // Errors win over answer data, and a message error wins over a check error. A frame that
    // cannot be built is reported as ENQ too.
    if (state.messageError) {
        SendControlByte(SerialLink::kEnq);
    } else if (state.checkError) {
        SendControlByte(SerialLink::kEot);
    } else if (m_answer.Frame().length == 0) {
        SendControlByte(SerialLink::kAck);
    } else if (BuildFrame(false)) {
        SendFrame(false);
    } else {
        SendControlByte(SerialLink::kEnq);
    }
}

// Tries the sources in a fixed order and serves at most one per poll. Returns true only while
// pacing, to ask the caller for the pause.
bool CCorvaneCommon::AnswerPoll()
{
    // 1. The result of a broadcast, saved for this poll.
    if (m_savedBroadcastPending) {
        uint8_t ack[2];
        m_protocol->BuildAcknowledge(m_savedBroadcast.messageError != 0, m_savedBroadcast.checkError != 0, ack);
        m_savedBroadcastPending = false;
        kmemset_s(&m_savedBroadcast, sizeof(m_savedBroadcast), 0, sizeof(m_savedBroadcast));
        m_answer.Clear();
        m_answerRelayed = false;
        m_answer.Append(ack, sizeof(ack));
        if (BuildFrame(false))
            SendFrame(false);
        return false;
    }
    // 2. The host asked for the last answer again.
    if (m_hostRetries != 0) {
        // The stored frame is sent again as it is, without packing new events. That works only
        // while no relayed frame has replaced it.
        if (m_answer.Size() != 0 && !m_answerRelayed) {
            SendFrame(false);
            return false;
        }
        m_hostRetries = 0;   // nothing left to repeat: answer afresh
    }
    // Events packed earlier but never acknowledged lie behind the read cursor; rewinding includes
    // them again.
    CEventBuffer* events = m_protocol->EventBuffer();
    if (events != nullptr)
        events->RewindRead();
    // 3. Catching up after a loss of host contact goes slowly.
    if (IsPacingActive()) {
        SendControlByte(SerialLink::kAck);
        return true;
    }
    m_answer.Clear();
    m_answerRelayed = false;
    SerialLinkFrame& f = m_answer.Frame();
    // 4. A statistics report.
    const uint16_t reasons = TakeStatisticsReport();
    if (reasons != 0) {
        const LinkStatistics values = Statistics();
        const unsigned n = m_protocol->BuildLinkStatisticsMessage(f.data, reasons, values);
        f.length = static_cast<uint8_t>(n + 1);
        if (BuildFrame(false))
            SendFrame(false);
        return false;
    }
    // 5. Events.
    if (m_protocol->PackEvents(&f.length, HostMessage::kMaxEventPack)) {
        // If the packed events make no frame that can be sent, the poll moves on to the next
        // source.
        if (f.length >= SerialLink::kMinLength && BuildFrame(false)) {
            SendFrame(false);
            MutexLocker lock(StatisticsLock());
            // Set after the events are sent, so that the next polls get only ACK until the pacing
            // time has passed. PacingStartTick gives 0, which switches pacing off, unless the host
            // is marked lost.
            m_statistics.Shared().pacingStart = PacingStartTick();
            return false;
        }
        m_answer.Clear();
    }
    // 6. The component-status answer.
    HostProtocolState& state = m_protocol->HostState();
    if (state.status.pending) {
        if (m_protocol->ProcessComponentStatusRequest(&f.length, HostMessage::kMaxEventPack) &&
            f.length >= SerialLink::kMinLength && BuildFrame(false)) {
            SendFrame(false);
        } else {
            // A request that yields no frame is dropped; left pending, it would keep later polls
            // from reaching the card list.
            kmemset_s(&state.status, sizeof(state.status), 0, sizeof(state.status));
            m_answer.Clear();
        }
        return false;
    }
    // 7. The card list.
    if (state.cardListRequested) {
        const unsigned n = m_protocol->BuildCardListMessage(f.data);
        // A list that yields nothing, or no valid frame, falls through to the plain ACK.
        if (n != 0) {
            f.length = static_cast<uint8_t>(n + 1);
            if (BuildFrame(false)) {
                SendFrame(false);
                return false;
            }
        }
        m_answer.Clear();
    }
    // 8. Nothing to say.
    SendControlByte(SerialLink::kAck);
    return false;
}

uint32_t CCorvaneCommon::PacingStartTick() const
{
    if (g_Controller == nullptr || g_Controller->definition.failSoftPacing == 0 ||
        (g_Controller->GetStatus() & kStatusHostLost) == 0)
        return 0;
    const uint32_t now = static_cast<uint32_t>(GetTickCount());
    // 0 means no pacing, so a clock that happens to read 0 is stored as 1.
    return now != 0 ? now : 1;
}

bool CCorvaneCommon::IsPacingActive()
{
    MutexLocker lock(StatisticsLock());
    uint32_t& start = m_statistics.Shared().pacingStart;
    if (start == 0)
        return false;
    const uint32_t pacing = g_Controller != nullptr ? g_Controller->definition.failSoftPacing * 10u : 0u;
    // The unsigned difference survives the wrap of the tick count: from 0xFFFFFFF0 to 0x00000010
    // is 32 ms. With failSoftPacing 5 the limit is 50 ms, so pacing goes on. Without a controller
    // the limit is 0 and pacing ends.
    if (static_cast<uint32_t>(static_cast<uint32_t>(GetTickCount()) - start) < pacing)
        return true;
    start = 0;
    return false;
}

// Returns true when the byte is used up here, and false when the frame receiver should still see
// it.
bool CCorvaneCommon::HandleAwaitedAnswer(uint8_t byte)
{
    const bool loopSide = m_role == kRoleRs485 && InBridgeMode();
    if (!SerialLinkIsControlByte(byte)) {
        UpdateLinkStatistics(kLinkUnexpectedByte);
        m_reply.awaitingControlByte = 0;
        if (loopSide)
            return false;   // a controller on the loop answers with a frame
        // On the host side any other byte counts as a missed answer, and the receiver has to find
        // the start of a frame again.
        CountUnansweredFrame();
        m_reply.resynchronising = 1;
        m_receiver.Resynchronise();
        return true;
    }
    if (byte == SerialLink::kEot)
        UpdateLinkStatistics(kLinkEotReceived);
    else if (byte == SerialLink::kEnq)
        UpdateLinkStatistics(kLinkEnqReceived);
    // Any control byte, even a refusal, shows that the other side reacts, so the run of unanswered
    // frames starts over.
    m_unanswered = 0;
    if (loopSide) {
        m_reply.awaitingControlByte = 0;
        m_answerRelayed = false;
        // On the loop the byte concerns the host's frame, so it is passed up and no answer of this
        // controller is settled.
        if (m_relayTarget != nullptr)
            m_relayTarget->SendControlByte(byte);
        return true;
    }
    StartReceiveTimer(0);
    OnHostControlByte(byte);
    // The loop hears the host's control byte too, whether the answer was this controller's or a
    // relayed one.
    if (m_role == kRoleRs232 && InBridgeMode() && m_partner != nullptr)
        m_partner->SendControlByte(byte);
    return true;
}

// Counts misses in a row only. At the limit the answer is given up as unacknowledged, and its
// events stay in the buffer.
void CCorvaneCommon::CountUnansweredFrame()
{
    if (++m_unanswered >= kMaxUnansweredFrames) {
        m_unanswered = 0;
        EndAnswer(false);
    }
}

void CCorvaneCommon::OnHostControlByte(uint8_t byte)
{
    ClearReply();
    if (m_answerRelayed) {
        // The answer was another controller's: its fate is theirs.
        m_answerRelayed = false;
        m_answer.Clear();
        return;
    }
    if (byte == SerialLink::kAck) {
        EndAnswer(true);
        return;
    }
    // Below the limit m_answer is kept, and the non-zero count makes the next poll repeat it. The
    // refusal that reaches kMaxHostRetries gives the answer up.
    if (++m_hostRetries >= kMaxHostRetries)
        EndAnswer(false);
}

// Settles the source of the last answer. Marks left by the status and card-list builders tell
// which one it was; without them it is taken to be events.
void CCorvaneCommon::EndAnswer(bool acknowledged)
{
    std::unique_ptr<MutexLocker> lock = LockComponents();
    m_answer.Clear();
    m_hostRetries = 0;
    if (m_answerRelayed) {
        m_answerRelayed = false;
        return;
    }
    HostProtocolState& state = m_protocol->HostState();
    if (state.status.answerCarriedData) {
        state.status.answerCarriedData = 0;
        // An answered request is cleared even if the host did not acknowledge it; one not yet
        // fully answered stays for the next poll.
        if (state.status.answered)
            kmemset_s(&state.status, sizeof(state.status), 0, sizeof(state.status));
        if (!acknowledged)
            UpdateLinkStatistics(kLinkComponentStatusGivenUp);
        return;
    }
    if (state.cardListProduced) {
        state.cardListProduced = 0;
        // Only a complete list ends the request; otherwise a later poll can continue it.
        if (state.cardListComplete)
            ClearCardListFields(state);
        if (!acknowledged)
            UpdateLinkStatistics(kLinkCardListGivenUp);
        return;
    }
    CEventBuffer* events = m_protocol->EventBuffer();
    if (events == nullptr)
        return;
    if (!acknowledged) {
        // Events the host never confirmed stay for a later poll.
        if (events->GetReadCursor() != 0)
            UpdateLinkStatistics(kLinkEventsGivenUp);
        events->RewindRead();
        return;
    }
    if (!events->AcknowledgeRead())
        ZR5_LOG(3, "acknowledged events could not be removed from the event buffer\n");
    // Contact counts as restored only when the backlog is empty, not at the first acknowledged
    // event.
    if (!events->HasUnsentEvents() && g_Controller != nullptr && (g_Controller->GetStatus() & kStatusHostLost) != 0 &&
        m_protocol->onHostCommunicationRestored)
        m_protocol->onHostCommunicationRestored();
}

// Resets the marks of an answer in progress. The requests themselves, status.pending and
// cardListRequested, are left standing and can be served in the next session.
void CCorvaneCommon::ClearSessionRequests()
{
    if (m_protocol == nullptr)
        return;
    std::unique_ptr<MutexLocker> lock = LockComponents();
    HostProtocolState& state = m_protocol->HostState();
    state.cardListComplete = 0;
    state.cardListProduced = 0;
    state.status.answered = 0;
    state.status.answerCarriedData = 0;
}

// Serves two purposes: a non-zero value arms the delay, and 0 builds and sends the discovery
// answer. It replaces whatever m_answer held.
void CCorvaneCommon::OnResponseTimer(unsigned ticks)
{
    if (ticks != 0) {
        StartResponseTimer(ticks);
        return;
    }
    if (m_protocol == nullptr)
        return;
    m_answer.Clear();
    m_answerRelayed = false;
    uint8_t message[6];
    const unsigned n = m_protocol->BuildDiscoveryAnswer(message);
    m_answer.Append(message, n);
    if (BuildFrame(false))
        SendFrame(false);
}
