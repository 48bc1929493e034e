// The OSDP line master: one poll thread owns the reader line and visits the
// readers in address order, sending each its queued command or a poll; a
// dispatch thread hands unsolicited replies to the reply callback; each
// reader state change runs the state callback on a short-lived thread.
//
// Locks: readersLock (the map and the cursor; the poll thread holds it for
// a whole exchange) before queueLock (queues, pending elements, secure
// channels, reader states and the state callback); dispatchLock alone.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <vector>
#include "osdp/IOsdpCommandQueue.h"
#include "osdp/IOsdpCommunication.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class OsdpCommand;
class OsdpReply;
class OsdpSecureChannel;

class OsdpImpl : public IOsdpCommandQueue {
public:
    enum ReaderState : uint32_t {
        ReaderNew = 0,          // added, has not answered yet; polled every turn
        ReaderConnecting = 1,   // answered; the state callback runs; only queued commands
        ReaderOnline = 2,       // polled every turn, sent its queued commands
        ReaderOffline = 3,      // silent; polled every 3.001 s; commands refused
    };
    static constexpr unsigned kBaudCount = 6;
    static const uint32_t kBaudTable[kBaudCount];
    static constexpr uint64_t kOfflineSilenceNs = 8000999999ull;
    static constexpr uint64_t kOfflinePollNs = 3000999999ull;
    static constexpr unsigned kIdleSleepMs = 50;
    static constexpr unsigned kDispatchWaitMs = 100;
    static constexpr unsigned kReceiveBytes = 128;
    static constexpr int kShortestAnswer = 5;
    static constexpr uint8_t kNakSecurityConditions = 6;
    static constexpr uint8_t kNakSequenceError = 4;
    // Refused answers in a row after which a reader's secure session ends
    // and the reader is taken offline.
    static constexpr uint8_t kMaxRefusedReplies = 4;

    typedef std::shared_ptr<OsdpReply> ReplyPtr;
    typedef std::function<void(ReplyPtr)> ReplyCallback;
    typedef std::function<void(uint8_t address, bool online, uint32_t baud)> StateCallback;
    // Told on the poll thread how a queued command was answered (empty: not at all).
    typedef std::function<void(const ReplyPtr&)> AnswerHook;

    struct QueueElement {
        explicit QueueElement(std::shared_ptr<OsdpCommand> c) : command(std::move(c)) {}
        // Fulfils the promise once; later calls do nothing.
        void Complete(ReplyPtr reply);
        std::shared_ptr<OsdpCommand> command;
        std::promise<ReplyPtr> promise;
        AnswerHook onAnswer;
        bool completed = false;
    };
    typedef std::shared_ptr<QueueElement> ElementPtr;

    struct ReaderInfo {
        uint8_t address = 0;
        uint8_t baudIndex = 0;
        uint8_t sequence = 0;
        uint32_t state = ReaderNew;
        bool useCrc = false;
        // Replies in clear are not handed on (a keyed reader whose secure
        // set-up failed and whose definition refuses clear operation).
        bool clearRefused = false;
        uint8_t refusedInRow = 0;     // refused answers since the last accepted one
        uint64_t lastReplyTime = 0;   // ns of the platform's monotonic clock
        std::shared_ptr<OsdpSecureChannel> secureChannel;
        std::deque<ElementPtr> queue;
        ElementPtr pending;
        // The command last sent under repeatSequence (a queued one or a
        // poll). Until a valid answer under that number comes, it goes again
        // before anything else: a reader that got it and whose answer was
        // lost takes the next frame under the same number for a repeat and
        // answers with its last answer, so another command there would be
        // lost.
        std::shared_ptr<OsdpCommand> repeat;
        uint8_t repeatSequence = 0;
        // lastReplyTime = now, sequence 0, offline, no session and the
        // checksum again (the next link starts afresh, nothing is repeated);
        // every queued command is answered with an empty reply.
        void SetOffline(uint64_t now);
        // Queued and pending commands answered empty and dropped.
        void DropCommands();
    };
    typedef std::shared_ptr<ReaderInfo> ReaderPtr;

    // What a test or the host sees of one reader.
    struct ReaderStatus {
        uint32_t state = ReaderNew;
        uint8_t sequence = 0;
        uint8_t baudIndex = 0;
        size_t queued = 0;
        bool secure = false;
        bool useCrc = false;
    };

    explicit OsdpImpl(std::shared_ptr<IOsdpCommunication> transport);
    ~OsdpImpl() override;
    OsdpImpl(const OsdpImpl&) = delete;
    OsdpImpl& operator=(const OsdpImpl&) = delete;

    // The index of a rate in the baud table, 0 for a rate not in it.
    static uint8_t BaudIndex(uint32_t baud);
    // Monotonic nanoseconds of the platform clock (tests drive it).
    static uint64_t NowNs();

    // Opens the transport and starts the threads; false when the transport
    // did not open or a thread could not be made.
    bool Start();
    // Stops the threads, answers every waiting command empty, waits for the
    // state-change threads and closes the transport.
    void Stop();
    bool IsRunning() const { return !m_stopFlag.load(); }

    void SetReplyCallback(ReplyCallback callback);
    void ClearReplyCallback();
    void SetStateCallback(StateCallback callback);
    void ClearStateCallback();

    void AddReader(uint8_t address, uint32_t baud);
    void RemoveReader(uint8_t address);
    void ClearReaders();
    void SetReaderBaudRate(uint8_t address, uint32_t baud);
    void SetSecureChannel(uint8_t address, std::shared_ptr<OsdpSecureChannel> channel) override;
    // Frames to the reader carry the CRC-16 (true) or the checksum.
    void SetUseCrc(uint8_t address, bool useCrc);
    void SetClearRefused(uint8_t address, bool refused);
    // Sequence 0 for the next command, which restarts the reader's link;
    // a reader in a secure session keeps its running sequence, since a
    // standard reader ends its session on sequence 0.
    void ResetSequence(uint8_t address);

    std::future<ReplyPtr> Enqueue(std::shared_ptr<OsdpCommand> command) override;
    // Queues a command nobody waits for; hook learns its answer.
    void EnqueueWithHook(std::shared_ptr<OsdpCommand> command, AnswerHook hook);
    // The reply when a valid one came within ms, else empty.
    ReplyPtr SendAndWait(std::shared_ptr<OsdpCommand> command, uint32_t ms);

    bool GetReaderStatus(uint8_t address, ReaderStatus* out);
    std::vector<uint8_t> ReaderAddresses();
    // Answers of 5 bytes or more that were refused (invalid, or not the
    // answer to the command sent).
    uint32_t BadReplyCount() const { return m_badReplies.load(); }
    // Replies refused inside a secure session for want of a MAC.
    uint32_t UnauthenticatedReplyCount() const { return m_unauthenticated.load(); }

    // The poll thread's body.
    virtual void Run();

protected:
    // The command of the reader's turn (queueLock held): the pending one, or
    // the one sent last under the reader's sequence number and still
    // unanswered, else NextCommand. Recorded as the command to repeat.
    std::shared_ptr<OsdpCommand> TurnCommand(ReaderInfo& reader);
    std::shared_ptr<OsdpCommand> NextCommand(ReaderInfo& reader);
    // A reader's link fields for one command, taken under the queue lock
    // (the controller side changes them while the poll thread sends).
    struct LinkState {
        uint8_t sequence = 0;
        bool useCrc = false;
    };
    bool SendCommand(const LinkState& link, const std::shared_ptr<OsdpCommand>& command,
                     const std::shared_ptr<OsdpSecureChannel>& channel);
    bool ReceiveReply(const ReaderPtr& reader, const std::shared_ptr<OsdpCommand>& command,
                      const std::shared_ptr<OsdpSecureChannel>& channel);
    // Called by the poll thread holding readersLock.
    void changeReaderState(const ReaderPtr& reader, bool online);
    void DispatchReplies();
    // The replies queued so far, to the reply callback on the caller's
    // thread (tests and fuzzing, while no dispatch thread runs).
    void DispatchQueuedReplies();

private:
    struct StateChange;
    static void* PollEntry(void* self);
    static void* DispatchEntry(void* self);
    static void* StateChangeEntry(void* change);
    void RunStateChange(StateChange& change);
    // Hands the queued replies to the callback (dispatchLock held; it is
    // let go around each call); whileRunning: only until a stop.
    void HandOutReplies(bool whileRunning);
    void StateThreadDone();
    void DropReader(const ReaderPtr& reader);
    // A refused answer: counted; inside a session enough of them in a row
    // end it. True when the reader was taken offline.
    bool RefuseReply(const ReaderPtr& reader, const ReplyPtr& reply, const char* why);
    void RestartLink(const ReaderPtr& reader, const ReplyPtr& nak);
    std::future<ReplyPtr> Queue(std::shared_ptr<OsdpCommand> command, AnswerHook hook);

    std::shared_ptr<IOsdpCommunication> m_transport;
    pthread_t m_pollThread = 0;
    bool m_pollStarted = false;
    std::atomic<bool> m_stopFlag{true};
    // While Stop runs, commands are answered empty at once.
    std::atomic<bool> m_draining{false};
    std::atomic<bool> m_hasReplyCallback{false};
    uint8_t m_currentBaudIndex = 0;

    PThreadMutex m_queueLock;
    uint8_t m_receiveBuffer[kReceiveBytes];
    std::vector<uint8_t> m_transmitBuffer;

    ReplyCallback m_replyCallback;
    pthread_t m_dispatchThread = 0;
    bool m_dispatchStarted = false;
    PThreadMutex m_dispatchLock;
    PThreadCondition m_dispatchSignal;
    std::deque<ReplyPtr> m_dispatchQueue;

    std::map<uint8_t, ReaderPtr> m_readers;
    std::map<uint8_t, ReaderPtr>::iterator m_cursor;
    PThreadMutex m_readersLock;
    StateCallback m_stateCallback;

    PThreadMutex m_threadLock;
    PThreadCondition m_threadsDone;
    unsigned m_stateThreads = 0;
    std::atomic<uint32_t> m_badReplies{0};
    std::atomic<uint32_t> m_unauthenticated{0};
    // Threads waiting for readersLock; the poll thread lets them in between
    // two exchanges.
    std::atomic<unsigned> m_readersWaiters{0};
    friend class ReadersLockGuard;
};
