// The data-link layer of the serial host protocol: the controller's answer
// to each host frame (a control byte or an answer frame), the order in
// which a poll is answered, the host's retries, the hand-over of host
// messages to the protocol object, the link statistics and the relays of a
// bridge between the RS-232 and the RS-485 host links.
//
// A concrete link supplies the port, the byte-level receiver and the timers.
// Every operation here runs under the link lock (LinkLock), which the links
// of one bridge share; the component lock is taken inside it while host
// messages are executed or answered, never the other way round.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include "host/CLinkStatistics.h"
#include "host/CSerialFrameBuilder.h"
#include "host/CSerialFrameReceiver.h"
#include "host/SerialLinkFrame.h"
#include "platform/PThreadMutex.h"

class CCoreProtocol;

#pragma pack(push, 1)
struct SerialLinkDefinition {
    uint8_t baudIndex;          // 0..7 into BaudRateTable
    uint8_t unused;             // not used by the link; kept by the defaults
    uint16_t shortInterByte;    // 10 ms ticks, after a bad frame or a stray byte
    uint16_t interByte;         // 10 ms ticks
    uint16_t kept;              // stored, not used by the link
};
#pragma pack(pop)
static_assert(sizeof(SerialLinkDefinition) == 8, "SerialLinkDefinition is 8 bytes");
static_assert(offsetof(SerialLinkDefinition, shortInterByte) == 2, "short time-out at 2");
static_assert(offsetof(SerialLinkDefinition, interByte) == 4, "inter-byte time-out at 4");
static_assert(offsetof(SerialLinkDefinition, kept) == 6, "kept word at 6");

struct SerialReplyState {
    uint8_t replyDue;
    uint8_t broadcastReply;
    uint8_t messageError;
    uint8_t checkError;
    uint8_t awaitingControlByte;
    uint8_t resynchronising;
};

class CCorvaneCommon {
public:
    enum Role { kRoleOther = 0, kRoleRs485 = 1, kRoleRs232 = 2 };
    static constexpr unsigned kMaxHostRetries = 5;
    static constexpr unsigned kMaxUnansweredFrames = 5;

    // partner: the RS-485 link for the RS-232 link of a bridge, else null.
    CCorvaneCommon(CCoreProtocol* protocol, CCorvaneCommon* partner, Role role);
    virtual ~CCorvaneCommon();
    CCorvaneCommon(const CCorvaneCommon&) = delete;
    CCorvaneCommon& operator=(const CCorvaneCommon&) = delete;

    // Sets H and the check byte of the data already in the answer buffer.
    bool BuildFrame(bool broadcast);
    static bool CheckFrame(const SerialLinkFrame& frame) { return SerialLinkCheckFrame(frame); }
    // A complete frame from the receiver (whatever its check): filters and
    // classifies it; true when it passed its check.
    bool ProcessFrame(CSerialFrameReceiver::Result result, const SerialLinkFrame& frame);
    // Executes a frame addressed to this controller and answers it.
    void ProcessHostFrame();
    // After the receiver completed a frame (whatever its check): processes
    // it and answers it when it is for this controller. True when it passed.
    bool TakeFrame(CSerialFrameReceiver::Result result);
    // One received byte for a link whose timers are its own business: the
    // awaited control byte first, then the frame receiver.
    void FeedLinkByte(uint8_t byte);
    // While an answer frame awaits the host's control byte: true when the
    // byte was taken here.
    bool HandleAwaitedAnswer(uint8_t byte);
    void OnHostControlByte(uint8_t byte);
    void EndAnswer(bool acknowledged);
    // Splits the data of the received frame: the message at offset in the
    // data, its size on the wire, and the message to execute (the work
    // buffer when it had to be zero-extended). False: message error.
    bool NextMessage(unsigned offset, unsigned* size, const uint8_t** message, unsigned* executeSize);

    // Statistics; any thread.
    void UpdateLinkStatistics(unsigned kind, bool reset = false);
    uint16_t TakeStatisticsReport();
    LinkStatistics Statistics() const;

    // 0: sends the delayed discovery answer; else starts the response timer.
    void OnResponseTimer(unsigned ticks);
    unsigned RandomAnswerDelay() const;
    // Copies a whole frame into this link's answer buffer and sends it
    // awaiting the host's control byte.
    void RelayFrame(const SerialLinkFrame& frame);

    // Random values for the discovery delay (getrandom unless replaced).
    static void SetRandomSource(std::function<uint32_t()> source);

    // The lock of this link (shared with the partner of a bridge).
    PThreadMutex& LinkLock() { return *m_lock; }
    Role LinkRole() const { return m_role; }
    CCoreProtocol* Protocol() const { return m_protocol; }
    CCorvaneCommon* Partner() const { return m_partner; }
    SerialReplyState ReplyState() const { return m_reply; }
    unsigned HostRetryCount() const { return m_hostRetries; }
    const SerialLinkFrame& AnswerFrame() const { return m_answer.Frame(); }
    const CSerialFrameReceiver& Receiver() const { return m_receiver; }
    // The link's settings; any thread.
    SerialLinkDefinition Definition() const;

protected:
    virtual void ApplyPendingBaudRate() = 0;
    virtual void StartReceiveTimer(unsigned ticks) = 0;
    virtual void CountBadFrame() = 0;
    virtual void SendFrame(bool noAwait) = 0;
    virtual void SendControlByte(uint8_t byte) = 0;
    virtual void OnValidFrame() = 0;
    virtual void StartResponseTimer(unsigned ticks) = 0;
    // The short inter-byte time of the link's definition.
    virtual unsigned ShortInterByteTicks() const = 0;

    void ClearReply();
    void Resynchronise();
    void SendAnswer();
    void CountUnansweredFrame();
    void ClearSessionRequests();
    void RestartHostTimeout();
    bool IsPacingActive();
    uint32_t PacingStartTick() const;
    uint8_t HostLinkMode() const;
    uint8_t AddressByte() const;
    bool InBridgeMode() const { return HostLinkMode() == 2; }
    void RelayAfterFrame(bool passed, const SerialLinkFrame& frame);
    // Answers a poll; true when the link paces its catching-up (the caller
    // pauses after the component lock is released).
    bool AnswerPoll();
    void ExecuteFrameMessages();

    CCoreProtocol* m_protocol;
    CCorvaneCommon* m_partner;
    CCorvaneCommon* m_relayTarget;   // the RS-232 link that bridges to this RS-485 link
    Role m_role;
    std::shared_ptr<PThreadMutex> m_lock;
    SerialReplyState m_reply;
    SerialReplyState m_savedBroadcast;
    bool m_savedBroadcastPending;
    bool m_answerRelayed;            // the awaited answer is a relayed frame
    SerialLinkDefinition m_definition;   // under m_definitionLock
    mutable PThreadMutex m_definitionLock;
    SerialLinkFrame m_frame;         // the frame being processed
    CSerialFrameBuilder m_answer;
    uint8_t m_work[256];
    uint8_t m_hostRetries;
    uint8_t m_unanswered;
    std::atomic<uint8_t> m_searchIndex;   // read by SearchIndex() from any thread
    uint8_t m_activity;
    CSerialFrameReceiver m_receiver;
    CLinkStatistics m_statistics;
};
