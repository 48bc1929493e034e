/*
 * Runs the controller's side of an OSDP bus: one poll thread visits the readers in turn, sends a
 * command and reads its answer before moving on. Other threads queue commands per reader and get a
 * future, while answers to plain polls go through a second queue to the reply callback. When a
 * reader comes online or goes offline, the state callback runs on a detached thread, so it can
 * wait for commands that the poll thread must send. m_readersLock covers a whole exchange and the
 * reader map, m_queueLock the readers' state; where both are needed, m_readersLock is taken first.
 */
#include "osdp/OsdpImpl.h"

#include <cerrno>
#include <chrono>
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpCommand.h"
#include "osdp/OsdpCommandPoll.h"
#include "osdp/OsdpReply.h"
#include "osdp/OsdpReplyFactory.h"
#include "osdp/OsdpReplyNAK.h"
#include "osdp/OsdpSecureChannel.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"

// Readers store an index into this table, not the rate. Index 0 doubles as the fallback for an
// unknown rate, so the order matters.
const uint32_t OsdpImpl::kBaudTable[OsdpImpl::kBaudCount] = {9600, 14400, 19200, 38400, 57600, 115200};

// readersLock taken from outside the poll thread: the poll thread sees
// the waiter and yields the lock between two exchanges.
class ReadersLockGuard {
public:
    explicit ReadersLockGuard(OsdpImpl& engine) : m_engine(engine)
    {
        // Counted before blocking, because Run looks at the count to decide whether to pause after
        // an exchange.
        ++m_engine.m_readersWaiters;
        m_engine.m_readersLock.Lock();
        --m_engine.m_readersWaiters;
    }
    ~ReadersLockGuard() { m_engine.m_readersLock.Unlock(); }
    ReadersLockGuard(const ReadersLockGuard&) = delete;
    ReadersLockGuard& operator=(const ReadersLockGuard&) = delete;

private:
    OsdpImpl& m_engine;
};

// What a state thread needs, held by value or shared pointer: the reader stays valid even if it is
// removed from the map while the callback runs. The engine is a plain pointer, which is why Stop
// waits for these threads.
struct OsdpImpl::StateChange {
    OsdpImpl* engine;
    StateCallback callback;
    ReaderPtr reader;
    bool online;
    uint32_t baud;
};

// Answers a command once; later calls do nothing, since setting a promise twice would throw. The
// hook runs before the promise is set, so a woken waiter finds the hook's work done. The callers
// hold m_queueLock, so a slow hook holds up all queue users.
void OsdpImpl::QueueElement::Complete(ReplyPtr reply)
{
    if (completed)
        return;
    completed = true;
    if (onAnswer)
        onAnswer(reply);
    promise.set_value(std::move(reply));
}

void OsdpImpl::ReaderInfo::DropCommands()
{
    for (const ElementPtr& e : queue)
        e->Complete(nullptr);
    queue.clear();
    if (pending)
        pending->Complete(nullptr);
    pending.reset();
}

// Returns the link to its starting state and answers the queued commands empty. It leaves the
// pending command alone: a caller that may have one completes it first, or it would be sent again
// as the first command to the offline reader.
void OsdpImpl::ReaderInfo::SetOffline(uint64_t now)
{
    // From here on this field times the polls to the offline reader, see NextCommand.
    lastReplyTime = now;
    sequence = 0;
    state = ReaderOffline;
    // Polls to an offline reader carry no security block of the old session.
    secureChannel.reset();
    useCrc = false;
    refusedInRow = 0;
    repeat.reset();
    for (const ElementPtr& e : queue)
        e->Complete(nullptr);
    queue.clear();
}

OsdpImpl::OsdpImpl(std::shared_ptr<IOsdpCommunication> transport)
    : m_transport(std::move(transport)), m_queueLock(false), m_dispatchLock(false), m_readersLock(false),
      m_threadLock(false)
{
    m_cursor = m_readers.end();
}

OsdpImpl::~OsdpImpl()
{
    // The threads use this object and its callbacks, so they must have ended before anything else
    // is torn down.
    Stop();
    ClearReplyCallback();
    ClearStateCallback();
    ClearReaders();
    m_transport.reset();
}

// Gives the table index of a rate, for example 38400 gives 3. A rate that is not in the table
// gives 0, which is 9600.
uint8_t OsdpImpl::BaudIndex(uint32_t baud)
{
    for (unsigned i = 0; i < kBaudCount; ++i)
        if (kBaudTable[i] == baud)
            return static_cast<uint8_t>(i);
    return 0;
}

// Nanoseconds with millisecond steps: 250 ms gives 250000000. It is a monotonic clock, so changes
// to the time of day do not disturb the timeouts.
uint64_t OsdpImpl::NowNs()
{
    return PlatformClock::MonotonicMs() * 1000000ull;
}

// ---------------------------------------------------------------------------
// Start and stop

bool OsdpImpl::Start()
{
    // A cleared stop flag means the engine is running already; a second Start succeeds without new
    // threads.
    if (!m_stopFlag.load())
        return true;
    if (!m_transport || !m_transport->Open())
        return false;
    // Cleared before the thread is created, or Run could see the old flag and leave at once.
    m_stopFlag = false;
    if (pthread_create(&m_pollThread, nullptr, &OsdpImpl::PollEntry, this) != 0) {
        ZR5_LOG(3, "OSDP: the poll thread could not be started\n");
        m_stopFlag = true;
        return false;
    }
    m_pollStarted = true;
    bool withDispatch;
    {
        MutexLocker lock(m_dispatchLock);
        // The dispatch thread exists only if a reply callback was set before Start. With one set
        // later, the answers stay queued until DispatchQueuedReplies is called.
        withDispatch = static_cast<bool>(m_replyCallback);
    }
    if (withDispatch) {
        if (pthread_create(&m_dispatchThread, nullptr, &OsdpImpl::DispatchEntry, this) != 0) {
            ZR5_LOG(3, "OSDP: the reply dispatch thread could not be started\n");
            Stop();
            return false;
        }
        m_dispatchStarted = true;
    }
    return !m_stopFlag.load();
}

// Ends the threads in order: the poll thread first, as it feeds the others, then dispatch, then
// the state threads. It must not be called from a state callback, because it would wait for that
// callback's own thread to finish.
void OsdpImpl::Stop()
{
    // From here Queue answers new commands empty, so a state callback that is sending its set-up
    // commands runs to its end quickly instead of waiting out each timeout.
    m_draining = true;
    m_stopFlag = true;
    if (m_pollStarted) {
        pthread_join(m_pollThread, nullptr);
        m_pollStarted = false;
    }
    if (m_dispatchStarted) {
        {
            // With the lock held, the dispatch thread is either already waiting and gets the
            // signal, or has yet to test the stop flag, which is set by now.
            MutexLocker lock(m_dispatchLock);
            m_dispatchSignal.Signal();
        }
        pthread_join(m_dispatchThread, nullptr);
        m_dispatchStarted = false;
    }
    {
        // Nobody sends them any more: their waiters get an empty reply now.
        ReadersLockGuard readers(*this);
        MutexLocker queue(m_queueLock);
        for (auto& entry : m_readers)
            entry.second->DropCommands();
    }
    {
        // State threads are detached and cannot be joined, so they are counted instead.
        MutexLocker lock(m_threadLock);
        while (m_stateThreads != 0)
            m_threadsDone.TimedWait(m_threadLock, 100);
    }
    {
        MutexLocker lock(m_dispatchLock);
        m_dispatchQueue.clear();
    }
    if (m_transport)
        m_transport->Close();
    // Cleared last; from here commands for readers that are not offline are queued again and wait
    // for the next Start.
    m_draining = false;
}

// ---------------------------------------------------------------------------
// Callbacks and readers

void OsdpImpl::SetReplyCallback(ReplyCallback callback)
{
    MutexLocker lock(m_dispatchLock);
    m_replyCallback = std::move(callback);
    // A copy of the fact that a callback is set, which NextCommand can test without taking
    // m_dispatchLock.
    m_hasReplyCallback = static_cast<bool>(m_replyCallback);
}

void OsdpImpl::ClearReplyCallback()
{
    MutexLocker lock(m_dispatchLock);
    m_replyCallback = nullptr;
    m_hasReplyCallback = false;
}

void OsdpImpl::SetStateCallback(StateCallback callback)
{
    // The state callback is under m_queueLock, not m_dispatchLock, because changeReaderState
    // copies it together with the reader's state.
    MutexLocker lock(m_queueLock);
    m_stateCallback = std::move(callback);
}

void OsdpImpl::ClearStateCallback()
{
    MutexLocker lock(m_queueLock);
    m_stateCallback = nullptr;
}

void OsdpImpl::DropReader(const ReaderPtr& reader)
{
    if (reader)
        reader->DropCommands();
}

// Puts a fresh entry in the map; an earlier one with the same address is replaced and its waiters
// get an empty reply. Baud 0 means the rate the line is using at this moment.
void OsdpImpl::AddReader(uint8_t address, uint32_t baud)
{
    ReadersLockGuard readers(*this);
    MutexLocker queue(m_queueLock);
    auto reader = std::make_shared<ReaderInfo>();
    reader->address = address;
    reader->baudIndex = baud == 0 ? m_currentBaudIndex : BaudIndex(baud);
    auto it = m_readers.find(address);
    if (it != m_readers.end())
        DropReader(it->second);
    m_readers[address] = reader;
    m_cursor = m_readers.begin();
}

void OsdpImpl::RemoveReader(uint8_t address)
{
    ReadersLockGuard readers(*this);
    MutexLocker queue(m_queueLock);
    auto it = m_readers.find(address);
    if (it == m_readers.end())
        return;
    DropReader(it->second);
    m_readers.erase(it);
    // The cursor may have pointed at the erased entry, and such an iterator must not be used
    // again.
    m_cursor = m_readers.begin();
}

void OsdpImpl::ClearReaders()
{
    ReadersLockGuard readers(*this);
    MutexLocker queue(m_queueLock);
    for (auto& entry : m_readers)
        DropReader(entry.second);
    m_readers.clear();
    m_cursor = m_readers.end();
}

// Only records the rate; Run switches the line when this reader next has a command to send.
void OsdpImpl::SetReaderBaudRate(uint8_t address, uint32_t baud)
{
    ReadersLockGuard readers(*this);
    MutexLocker queue(m_queueLock);
    auto it = m_readers.find(address);
    if (it != m_readers.end())
        it->second->baudIndex = BaudIndex(baud);
}

void OsdpImpl::SetSecureChannel(uint8_t address, std::shared_ptr<OsdpSecureChannel> channel)
{
    // m_queueLock alone is enough: Run copied the channel at the start of the turn, so an exchange
    // under way finishes with the old one and the next turn uses the new one.
    MutexLocker queue(m_queueLock);
    auto it = m_readers.find(address);
    if (it != m_readers.end())
        it->second->secureChannel = std::move(channel);
}

void OsdpImpl::SetUseCrc(uint8_t address, bool useCrc)
{
    MutexLocker queue(m_queueLock);
    auto it = m_readers.find(address);
    if (it != m_readers.end())
        it->second->useCrc = useCrc;
}

void OsdpImpl::SetClearRefused(uint8_t address, bool refused)
{
    MutexLocker queue(m_queueLock);
    auto it = m_readers.find(address);
    if (it != m_readers.end())
        it->second->clearRefused = refused;
}

void OsdpImpl::ResetSequence(uint8_t address)
{
    ReadersLockGuard readers(*this);
    MutexLocker queue(m_queueLock);
    auto it = m_readers.find(address);
    if (it == m_readers.end())
        return;
    // Inside a secure session the number runs on, since sequence 0 would restart the link and end
    // the session.
    if (!it->second->secureChannel)
        it->second->sequence = 0;
    m_cursor = m_readers.begin();
}

bool OsdpImpl::GetReaderStatus(uint8_t address, ReaderStatus* out)
{
    MutexLocker queue(m_queueLock);
    auto it = m_readers.find(address);
    if (it == m_readers.end() || out == nullptr)
        return false;
    out->state = it->second->state;
    out->sequence = it->second->sequence;
    out->baudIndex = it->second->baudIndex;
    // Includes the command being sent: three waiting and one pending give 4.
    out->queued = it->second->queue.size() + (it->second->pending ? 1u : 0u);
    out->secure = static_cast<bool>(it->second->secureChannel);
    out->useCrc = it->second->useCrc;
    return true;
}

std::vector<uint8_t> OsdpImpl::ReaderAddresses()
{
    MutexLocker queue(m_queueLock);
    std::vector<uint8_t> out;
    for (auto& entry : m_readers)
        out.push_back(entry.first);
    return out;
}

// ---------------------------------------------------------------------------
// Commands

std::future<OsdpImpl::ReplyPtr> OsdpImpl::Enqueue(std::shared_ptr<OsdpCommand> command)
{
    return Queue(std::move(command), nullptr);
}

// The returned future is dropped here; one that comes from a promise does not block when it is
// destroyed.
void OsdpImpl::EnqueueWithHook(std::shared_ptr<OsdpCommand> command, AnswerHook hook)
{
    Queue(std::move(command), std::move(hook));
}

// Returns a future that is answered in every case: by the poll thread if the reader is known and
// not offline, otherwise empty at once. A null command also ends as an empty reply.
std::future<OsdpImpl::ReplyPtr> OsdpImpl::Queue(std::shared_ptr<OsdpCommand> command, AnswerHook hook)
{
    auto element = std::make_shared<QueueElement>(command);
    element->onAnswer = std::move(hook);
    std::future<ReplyPtr> future = element->promise.get_future();
    {
        // The state test and the push share one lock section. Otherwise the reader could go
        // offline between them, after SetOffline had emptied the queue, and the command would stay
        // behind.
        MutexLocker queue(m_queueLock);
        // A stopping engine sends nothing more: its commands are answered at once.
        if (command && !m_draining.load()) {
            auto it = m_readers.find(command->Address());
            if (it != m_readers.end() && it->second->state != ReaderOffline) {
                it->second->queue.push_back(element);
                return future;
            }
        }
        element->Complete(nullptr);
    }
    return future;
}

// Gives null for a timeout, an empty reply and an invalid one alike. A timeout ends only the wait:
// the command stays queued or pending and may still be sent later. Called on the poll thread it
// would time out, because nobody else sends.
OsdpImpl::ReplyPtr OsdpImpl::SendAndWait(std::shared_ptr<OsdpCommand> command, uint32_t ms)
{
    std::future<ReplyPtr> future = Enqueue(std::move(command));
    if (future.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready)
        return nullptr;
    ReplyPtr reply = future.get();
    return reply && reply->IsValid() ? reply : nullptr;
}

// Chooses what to send this turn: a pending command until it is completed, then an unanswered
// poll, then something new. For example, a poll sent with sequence 2 and not answered leaves the
// sequence at 2, so the same poll goes again; once the sequence has moved, it no longer matches
// and is not repeated.
std::shared_ptr<OsdpCommand> OsdpImpl::TurnCommand(ReaderInfo& reader)
{
    std::shared_ptr<OsdpCommand> command;
    if (reader.pending)
        command = reader.pending->command;
    else if (reader.repeat && reader.repeatSequence == reader.sequence && reader.state != ReaderOffline)
        command = reader.repeat;
    else
        command = NextCommand(reader);
    reader.repeat = command;
    reader.repeatSequence = reader.sequence;
    return command;
}

// Takes the next queued command and makes it pending, or makes a poll if one is due. Null means
// this reader has nothing to send and its turn passes.
std::shared_ptr<OsdpCommand> OsdpImpl::NextCommand(ReaderInfo& reader)
{
    if (!reader.queue.empty()) {
        reader.pending = reader.queue.front();
        reader.queue.pop_front();
        return reader.pending->command;
    }
    if (reader.state == ReaderOffline) {
        const uint64_t now = NowNs();
        if (now - reader.lastReplyTime > kOfflinePollNs) {
            // Counts the poll as made now; without this, once the interval had passed, the offline
            // reader would be polled at every turn and slow down the others.
            reader.lastReplyTime = now;
            return std::make_shared<OsdpCommandPoll>(reader.address);
        }
        return nullptr;
    }
    // A connecting reader gets no polls, only the commands its set-up queues. Without a reply
    // callback no reader in service is polled, as nobody would take the answers.
    if ((reader.state == ReaderNew || reader.state == ReaderOnline) && m_hasReplyCallback.load())
        return std::make_shared<OsdpCommandPoll>(reader.address);
    return nullptr;
}

bool OsdpImpl::SendCommand(const LinkState& link, const std::shared_ptr<OsdpCommand>& command,
                           const std::shared_ptr<OsdpSecureChannel>& channel)
{
    // The sequence and CRC choice come from the copy made at the start of the turn, so a setter
    // called meanwhile cannot mix two settings in one frame.
    command->Encode(m_transmitBuffer, link.sequence, link.useCrc, channel);
    const int written = m_transport->Write(m_transmitBuffer.data(), static_cast<int>(m_transmitBuffer.size()));
    if (written <= 0)
        return false;
    // Recorded only once the frame was written; a failed write leaves the channel at the last
    // command that went out.
    if (channel)
        channel->SetCommandMac(command->Mac());
    return true;
}

// Counts a bad answer and, inside a secure session, ends the session after kMaxRefusedReplies in a
// row. It returns false while the session goes on, so that Run applies its silence check, and true
// once the reader has been set offline here.
bool OsdpImpl::RefuseReply(const ReaderPtr& reader, const ReplyPtr& reply, const char* why)
{
    ++m_badReplies;
    bool endSession = false;
    {
        MutexLocker queue(m_queueLock);
        if (reader->secureChannel && reader->refusedInRow < 0xFF)
            endSession = ++reader->refusedInRow >= kMaxRefusedReplies;
        // SetOffline does not touch the pending command, so its waiter is answered here.
        if (endSession && reader->pending) {
            reader->pending->Complete(nullptr);
            reader->pending.reset();
        }
    }
    ZR5_LOG(5, "OSDP: reader %u answer refused (code 0x%02X, %s)\n", reader->address, reply->Code(), why);
    if (!endSession)
        return false;
    ZR5_LOG(3, "OSDP: reader %u: %u answers in a row refused inside the secure session; the session ends\n",
            reader->address, static_cast<unsigned>(kMaxRefusedReplies));
    // Called after the lock section, because changeReaderState takes m_queueLock itself.
    changeReaderState(reader, false);
    return true;
}

void OsdpImpl::RestartLink(const ReaderPtr& reader, const ReplyPtr& nak)
{
    ZR5_LOG(3, "OSDP: reader %u reports a sequence error; its link starts again\n", reader->address);
    MutexLocker queue(m_queueLock);
    // The reader lost the link (a restart): sequence 0 opens a new one, and
    // an online reader is brought into service again when it answers.
    reader->sequence = 0;
    reader->secureChannel.reset();
    reader->useCrc = false;
    reader->refusedInRow = 0;
    reader->repeat.reset();
    if (reader->pending) {
        // The waiter gets the NAK itself, not an empty reply, and can tell a restart from silence.
        // Commands still queued stay for the new link.
        reader->pending->Complete(nak);
        reader->pending.reset();
    }
    if (reader->state == ReaderOnline)
        reader->state = ReaderNew;
}

// Reads one answer and decides what it means for the reader. False means nothing usable came, and
// Run then checks how long the reader has been silent; true means the turn is settled, even if the
// answer was not the expected one. The checks run from frame to session to sequence, and only an
// answer that passes them moves the link on.
bool OsdpImpl::ReceiveReply(const ReaderPtr& reader, const std::shared_ptr<OsdpCommand>& command,
                            const std::shared_ptr<OsdpSecureChannel>& channel)
{
    const int count = m_transport->Read(m_receiveBuffer, static_cast<int>(sizeof(m_receiveBuffer)));
    if (count < kShortestAnswer)
        return false;
    const std::vector<uint8_t> received(m_receiveBuffer, m_receiveBuffer + count);
    uint32_t state;
    bool clearRefused;
    {
        MutexLocker queue(m_queueLock);
        state = reader->state;
        clearRefused = reader->clearRefused;
    }
    // Here the answer is only a sign of life: it is not decoded and completes nothing. A pending
    // command therefore stays pending and goes out again at the next turn.
    if (state == ReaderNew || state == ReaderOffline) {
        // Only a whole frame of this reader with the right check brings it
        // online; junk on the line does not.
        if (!OsdpReply::IsFrameFrom(received, command->Address())) {
            ++m_badReplies;
            return false;
        }
        {
            // Its link starts here (sequence 0): nothing to repeat.
            MutexLocker queue(m_queueLock);
            reader->repeat.reset();
        }
        changeReaderState(reader, true);
        return true;
    }
    ReplyPtr reply = CreateOsdpReply(received, channel);
    // The two handshake commands set the session up, so their answers cannot be held to the MAC
    // rule below.
    const bool handshake = command->Code() == OsdpCode::kChlng || command->Code() == OsdpCode::kScrypt;
    if (!reply->IsValid())
        return RefuseReply(reader, reply, "invalid");
    if (reply->Address() != command->Address())
        return RefuseReply(reader, reply, "another address");
    auto nak = std::dynamic_pointer_cast<OsdpReplyNAK>(reply);
    // A reader that lost its session (it restarted) can only say so in
    // clear: such a NAK carries nothing but a new start of the link.
    const bool lostSession =
        nak && (nak->ErrorCode() == kNakSequenceError || nak->ErrorCode() == kNakSecurityConditions);
    if (channel && !handshake && !reply->HasMac() && !lostSession) {
        // Inside a session every answer must prove itself with its MAC.
        ++m_unauthenticated;
        ZR5_LOG(3, "OSDP: reader %u answered without MAC inside the secure session; refused\n", reader->address);
        return RefuseReply(reader, reply, "no MAC");
    }
    // Only a valid answer counts as the reader being alive.
    {
        MutexLocker queue(m_queueLock);
        reader->lastReplyTime = NowNs();
        reader->refusedInRow = 0;
    }
    // Handled before the sequence comparison: a reader that has lost count cannot be expected to
    // answer with the matching number.
    if (nak && nak->ErrorCode() == kNakSequenceError) {
        RestartLink(reader, reply);
        return true;
    }
    if (reply->Sequence() != command->Sequence()) {
        // Nothing changes: the same command goes again at the reader's next
        // turn, under the same sequence number.
        ++m_badReplies;
        ZR5_LOG(5, "OSDP: reader %u answer refused (code 0x%02X, not the answer to the command)\n",
                reader->address, reply->Code());
        return true;
    }
    // Taken over only after all checks, so a refused answer does not move the channel's MAC state.
    if (channel && reply->HasMac())
        channel->SetReplyMac(reply->Mac());
    ElementPtr pending;
    {
        MutexLocker queue(m_queueLock);
        // The numbers run 0, 1, 2, 3, 1, 2, 3: 0 is used only to open a link, so 3 is followed by
        // 1.
        reader->sequence = static_cast<uint8_t>(reader->sequence == 3 ? 1 : reader->sequence + 1);
        reader->repeat.reset();
        pending = reader->pending;
        reader->pending.reset();
        if (pending)
            pending->Complete(reply);
    }
    // The answer to a queued command goes to its waiter alone, not to the reply callback as well.
    if (pending)
        return true;
    if (command->Code() != OsdpCode::kPoll) {
        // The repeat of a command whose waiter was answered empty when the
        // engine stopped: its answer is for nobody.
        ZR5_LOG(5, "OSDP: reader %u answer 0x%02X to a dropped command not used\n", reader->address, reply->Code());
        return true;
    }
    // As the answer to a poll this NAK means the session is gone. Going offline drops the channel,
    // and the reader's next good answer runs the set-up again.
    if (nak && nak->ErrorCode() == kNakSecurityConditions) {
        changeReaderState(reader, false);
        return true;
    }
    // Tested only for poll answers; answers to queued commands were handed over above, so a reader
    // can still be set up in clear.
    if (clearRefused && !channel) {
        ++m_badReplies;
        ZR5_LOG(3, "OSDP: reader %u: reply 0x%02X in clear not used (the reader must use its secure channel)\n",
                reader->address, reply->Code());
        return true;
    }
    MutexLocker lock(m_dispatchLock);
    m_dispatchQueue.push_back(reply);
    m_dispatchSignal.Signal();
    return true;
}

// ---------------------------------------------------------------------------
// Threads

void* OsdpImpl::PollEntry(void* self)
{
    static_cast<OsdpImpl*>(self)->Run();
    return nullptr;
}

void* OsdpImpl::DispatchEntry(void* self)
{
    static_cast<OsdpImpl*>(self)->DispatchReplies();
    return nullptr;
}

// Makes one exchange per pass with m_readersLock held throughout, so neither the map nor the
// cursor can change while an answer is awaited. m_queueLock is held only for short steps, so
// callers can queue commands during the exchange.
void OsdpImpl::Run()
{
    while (!m_stopFlag.load()) {
        bool sent = false;
        {
            MutexLocker readers(m_readersLock);
            if (!m_readers.empty()) {
                if (m_cursor == m_readers.end())
                    m_cursor = m_readers.begin();
                ReaderPtr reader = m_cursor->second;
                std::shared_ptr<OsdpCommand> command;
                std::shared_ptr<OsdpSecureChannel> channel;
                LinkState link;
                {
                    MutexLocker queue(m_queueLock);
                    command = TurnCommand(*reader);
                    channel = reader->secureChannel;
                    link.sequence = reader->sequence;
                    link.useCrc = reader->useCrc;
                }
                if (command) {
                    // The readers share one line, so its rate is switched when the next reader to
                    // be addressed uses another one.
                    if (reader->baudIndex != m_currentBaudIndex) {
                        m_currentBaudIndex = reader->baudIndex;
                        m_transport->SetBaudRate(kBaudTable[m_currentBaudIndex]);
                    }
                    bool answered = false;
                    if (SendCommand(link, command, channel)) {
                        sent = true;
                        answered = ReceiveReply(reader, command, channel);
                    }
                    if (!answered) {
                        bool goOffline;
                        {
                            MutexLocker queue(m_queueLock);
                            // A single missed answer changes nothing; the reader goes offline once
                            // its last valid answer is older than kOfflineSilenceNs.
                            goOffline = reader->state != ReaderOffline &&
                                        NowNs() - reader->lastReplyTime > kOfflineSilenceNs;
                            if (goOffline && reader->pending) {
                                reader->pending->Complete(nullptr);
                                reader->pending.reset();
                            }
                        }
                        if (goOffline)
                            changeReaderState(reader, false);
                    }
                }
                ++m_cursor;
                if (m_cursor == m_readers.end())
                    m_cursor = m_readers.begin();
            }
        }
        // Without a send, the loop would spin, so it sleeps. After a send it pauses 1 ms if
        // someone waits for m_readersLock; otherwise it could take the lock back before the waiter
        // wakes.
        if (!sent && !m_stopFlag.load())
            Sleep(kIdleSleepMs);
        else if (m_readersWaiters.load() != 0)
            Sleep(1);
    }
}

// Moves a reader online or offline and starts the state callback. With a callback the reader first
// becomes connecting and RunStateChange puts it online when the callback returns; without one it
// is online at once. It must be called without m_queueLock.
void OsdpImpl::changeReaderState(const ReaderPtr& reader, bool online)
{
    StateCallback callback;
    uint32_t baud;
    {
        MutexLocker queue(m_queueLock);
        callback = m_stateCallback;
        if (online) {
            if (callback) {
                reader->state = ReaderConnecting;
            } else {
                reader->state = ReaderOnline;
                reader->sequence = 0;
            }
        } else {
            reader->SetOffline(NowNs());
        }
        baud = kBaudTable[reader->baudIndex < kBaudCount ? reader->baudIndex : 0];
    }
    ZR5_LOG(5, "OSDP: reader %u %s\n", reader->address, online ? "online" : "offline");
    if (!callback)
        return;
    // Belongs to the new thread, which deletes it; if no thread starts, it is deleted below.
    StateChange* change = new StateChange{this, callback, reader, online, baud};
    {
        // Counted before the thread exists, so that Stop cannot miss it and the thread cannot
        // count itself out first.
        MutexLocker lock(m_threadLock);
        ++m_stateThreads;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &OsdpImpl::StateChangeEntry, change) != 0) {
        ZR5_LOG(3, "OSDP: no thread for the state change of reader %u\n", reader->address);
        // The reader is served without its set-up rather than left connecting.
        {
            MutexLocker queue(m_queueLock);
            if (online && reader->state == ReaderConnecting) {
                reader->state = ReaderOnline;
                reader->sequence = 0;
            }
        }
        delete change;
        StateThreadDone();
        return;
    }
    pthread_detach(thread);
}

void* OsdpImpl::StateChangeEntry(void* argument)
{
    StateChange* change = static_cast<StateChange*>(argument);
    OsdpImpl* engine = change->engine;
    engine->RunStateChange(*change);
    // Deleted before the thread is counted out: after that Stop may return and the engine may be
    // destroyed. The engine pointer was copied above because the change is gone by then.
    delete change;
    engine->StateThreadDone();
    return nullptr;
}

void OsdpImpl::RunStateChange(StateChange& change)
{
    // Runs with no engine lock held, so the callback may send commands and wait for them.
    change.callback(change.reader->address, change.online, change.baud);
    if (!change.online)
        return;
    ReadersLockGuard readers(*this);
    MutexLocker queue(m_queueLock);
    // A reader that went offline meanwhile stays offline. The sequence runs
    // on: sequence 0 would restart the reader's link and end its session.
    if (change.reader->state == ReaderConnecting)
        change.reader->state = ReaderOnline;
}

void OsdpImpl::StateThreadDone()
{
    MutexLocker lock(m_threadLock);
    if (m_stateThreads > 0)
        --m_stateThreads;
    m_threadsDone.Broadcast();
}

// Holds m_dispatchLock except while waiting and during callbacks, as HandOutReplies requires. The
// limited wait makes it look at the stop flag again even without a signal.
void OsdpImpl::DispatchReplies()
{
    m_dispatchLock.Lock();
    while (!m_stopFlag.load()) {
        if (m_dispatchQueue.empty())
            m_dispatchSignal.TimedWait(m_dispatchLock, kDispatchWaitMs);
        HandOutReplies(true);
    }
    m_dispatchLock.Unlock();
}

// Expects m_dispatchLock held and returns with it held, but gives it up around each callback so
// that the poll thread can add answers. With whileRunning it stops at the stop flag; without it,
// it goes on until the queue is empty.
void OsdpImpl::HandOutReplies(bool whileRunning)
{
    while (!m_dispatchQueue.empty() && !(whileRunning && m_stopFlag.load())) {
        ReplyPtr reply = m_dispatchQueue.front();
        m_dispatchQueue.pop_front();
        // Copied under the lock, so clearing the callback cannot destroy it during the call; a
        // call already begun may therefore still run after ClearReplyCallback returns. With no
        // callback set the answer is discarded.
        ReplyCallback callback = m_replyCallback;
        m_dispatchLock.Unlock();
        if (callback)
            callback(reply);
        m_dispatchLock.Lock();
    }
}

// Hands out the queued answers on the caller's own thread, whether or not the engine is running,
// including those that arrive meanwhile.
void OsdpImpl::DispatchQueuedReplies()
{
    m_dispatchLock.Lock();
    HandOutReplies(false);
    m_dispatchLock.Unlock();
}
