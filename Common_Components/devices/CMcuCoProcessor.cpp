/*
 * Talks to a co-processor on an SPI device: it sends command frames, collects answers, passes on
 * what the co-processor reports, and programs its firmware. Public commands end in Send or
 * ExpansionExchange, which hold the link mutex and go through RunTries, while the event thread
 * makes the actual transfer. A driver signal raises a count in the shared Mailbox; the event
 * thread then reads either an acknowledgement, which wakes the waiting sender, or a set of bits,
 * which it hands to the interrupt thread. That thread reads the readers and inputs through the
 * same Send path and posts the results to the controller. Open must have started the event thread
 * before Send can work.
 */
#include "devices/CMcuCoProcessor.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "core/CController.h"
#include "platform/BoardData.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadCondition.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"

namespace {

const DWORD kIcmReadJumpers = 0xc0104908u;
// Sent while bytes are being received, so the reads made in OnNotification put nothing but zero
// bytes on the line.
const uint8_t kZeros[kMcuMaxExchange] = {};
const uint8_t kPollByte[1] = {kMcuStatusPoll};
// Up to 20 waits of 100 ms for a thread to run, looked at every millisecond.
const unsigned kThreadStartWaits = 2000;
const unsigned kThreadStartPause = 1;
const unsigned kTransferEndWaitMs = 1000;
const unsigned kResetWait = 10;
// With the clock in manual mode a try's wait looks at the clock this often,
// and ends after this much real time even when the clock is not moved on.
const unsigned kManualTrySliceMs = 5;
const unsigned kManualTryLimitMs = 1000;
// Image offset at which CheckFirmware stops looking for filler bytes.
const unsigned kFirmwareCheckEnd = 12288;
const unsigned kBlockSize = 32;
// 16 blocks of 32 bytes; a failed write goes back to the start of its group of 16.
const unsigned kPageBlocks = 512 / kBlockSize;
const unsigned kProgrammingRuns = 3;
// Counted over a whole programming run, not per block.
const unsigned kBlockFailureLimit = 20;

// Configuration block defaults from byte 3 on.
const uint8_t kConfigTail[17] = {0x05, 0x3D, 0x3D, 0x3D, 0x3D, 0x02, 0x19, 0x32, 0x96,
                                 0x03, 0x00, 0x02, 0x52, 0x01, 0xCA, 0x00, 0xE1};

// Set by the constructor before the link is opened, and cleared by the destructor.
std::atomic<CMcuCoProcessor*> g_instance(nullptr);

// High byte first: the bytes 0x12 0x34 give 0x1234.
uint16_t BigEndian16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool ReadImageFile(const char* boardPath, uint8_t* image)
{
    int fd = ::open(BoardPath(boardPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Exactly the image size: one byte more or less is no image.
    uint8_t extra;
    ssize_t got = read(fd, image, kMcuImageSize);
    // The second read must return 0, which proves the end of the file; a short first read fails as
    // well.
    bool whole = got == static_cast<ssize_t>(kMcuImageSize) && read(fd, &extra, 1) == 0;
    close(fd);
    return whole;
}

}  // namespace

// Wake-ups of the two threads. Shared with the signal handler, which may
// still run after the link is gone.
struct CMcuCoProcessor::Mailbox {
    // Also guards m_pendingBits, m_workBits and m_againBits, which both threads change.
    PThreadMutex mutex;
    PThreadCondition eventCond;
    PThreadCondition interruptCond;
    unsigned notifications = 0;   // signals not yet taken (message bit 0)
    bool send = false;            // message bit 1
    // The event thread works on a frame or an acknowledgement (from taking
    // the message to the end of its transfers): the frame, its descriptor
    // and the answer buffer are its until then.
    bool sending = false;
    PThreadCondition sentCond;
    bool interrupt = false;
    // Set once by StopThreads and not taken back; it ends both threads and also the wait inside
    // RunTries.
    bool stop = false;

    void Notify()
    {
        MutexLocker lock(mutex);
        // A count and not a flag: two signals that arrive before the event thread runs must lead
        // to two reads from the co-processor.
        ++notifications;
        eventCond.Signal();
    }
};

CMcuCoProcessor::CMcuCoProcessor(const uint8_t* pcbData)
    : m_handle(INVALID_HANDLE_VALUE), m_mailbox(std::make_shared<Mailbox>())
{
    memset(m_flagA, 1, sizeof(m_flagA));
    // Byte 2 is written again by Open, once the trim value is known.
    SetDefaultConfiguration();
    g_instance = this;
    m_initialized = Open(pcbData) ? 1 : 0;
    // When Open leaves m_present at 0, Send refuses this at once and the version fields keep their
    // initial values.
    ReadVersion(false);
}

// The order matters: m_stop makes running tries give up, the signal source is taken away, the
// threads are joined, and only then is the handle closed, because both threads use it until they
// end.
CMcuCoProcessor::~CMcuCoProcessor()
{
    m_stop = true;
    if (m_handle != INVALID_HANDLE_VALUE)
        Register(0);
    SignalThread::SetHandler(kMcuSignal, SignalThread::Handler());
    StopThreads();
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    CMcuCoProcessor* self = this;
    // Cleared only if it still points to this object, so a later instance that has replaced it
    // stays reachable.
    g_instance.compare_exchange_strong(self, nullptr);
}

CMcuCoProcessor* CMcuCoProcessor::Instance()
{
    return g_instance.load();
}

void CMcuCoProcessor::SetDefaultConfiguration()
{
    memset(m_config, 0, sizeof(m_config));
    // The high four bits are the power bits of the reader channels, the same ones SetReaderPower
    // switches; kConfigTail then fills bytes 3 to 19.
    m_config[0] = 0xF0;
    m_config[1] = 0;
    m_config[2] = m_trim;
    memcpy(m_config + 3, kConfigTail, sizeof(kConfigTail));
}

bool CMcuCoProcessor::Open(const uint8_t* pcbData)
{
    uint32_t trim = 0;
    // Without board data both the co-processor and the expansion are taken to be there. With it,
    // bit 30 of Options1 means present, while bit 2 of Options2 means there is no expansion.
    if (pcbData != nullptr) {
        PCB_DATA pcb;
        memcpy(&pcb, pcbData, sizeof(pcb));
        m_present = (pcb.Options1 >> 30) & 1u;
        m_expansion = (pcb.Options2 & 0x4u) ? 0 : 1;
        trim = pcb.MCUTrimValue;
    } else {
        m_present = 1;
        m_expansion = 1;
    }
    // The trim must fit one byte and not be zero: 200 is kept, 0 and 300 both become 128.
    m_trim = static_cast<uint8_t>(trim == 0 || trim > 255 ? 128 : trim);
    m_config[2] = m_trim;
    if (!m_present && !m_expansion)
        return false;
    m_handle = CreateFile("/dev/SPI0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    if (m_handle == INVALID_HANDLE_VALUE) {
        ZR5_LOG(1, "/dev/SPI0 cannot be opened\n");
        m_present = 0;
        return false;
    }
    // With the expansion alone the device stays open, but no thread is started and nothing is
    // registered.
    if (!m_present)
        return m_expansion != 0;
    bool ok = Start();
    // The threads may already be running here; they stay until the destructor joins them, while
    // unforced commands are refused from now on.
    if (!ok)
        m_present = 0;
    return ok;
}

bool CMcuCoProcessor::Start()
{
    // A co-processor that is not ready does not stop the setup: registration and threads still
    // follow, so notifications are served and forced reads go out, but Start ends with false
    // below.
    if (!WaitReady()) {
        ZR5_LOG(1, "the co-processor is not ready\n");
        m_present = 0;
    }
    if (!Register(static_cast<uint32_t>(getpid()))) {
        ZR5_LOG(1, "co-processor notifications cannot be registered\n");
        return false;
    }
    std::shared_ptr<Mailbox> mailbox = m_mailbox;
    SignalThread::SetHandler(kMcuSignal, [mailbox](const siginfo_t&) { mailbox->Notify(); });
    // The event thread comes first because every Send depends on it, including those made by the
    // interrupt thread. Nothing below could be sent before both are up.
    if (!StartThread(&CMcuCoProcessor::EventEntry, m_eventRunning, m_eventThread, m_eventStarted) ||
        !StartThread(&CMcuCoProcessor::InterruptEntry, m_interruptRunning, m_interruptThread, m_interruptStarted))
        return false;
    if (!m_present)
        return false;
    CheckFirmware();
    uint8_t status[2] = {0, 0};
    // Failed programming ends the start only when the status says there is no application. If the
    // status cannot be read, or an application is there, the start goes on with the firmware in
    // place.
    if (m_firmwareResult == MCU_FIRMWARE_FAILED && ReadStatus(status) && (status[0] & kMcuStatusNoApplication)) {
        ZR5_LOG(1, "the co-processor has no application\n");
        return false;
    }
    SetDefaultConfiguration();
    m_config[0] |= 0xF0;
    return SendConfiguration();
}

// Creates the thread, waits until it has set its running flag, then gives it the highest
// SCHED_FIFO priority. False means one of these steps failed, and the thread may still exist.
bool CMcuCoProcessor::StartThread(void* (*entry)(void*), std::atomic<uint8_t>& running, pthread_t& thread,
                                  bool& started)
{
    if (pthread_create(&thread, nullptr, entry, this) != 0)
        return false;
    // Set before the later steps can fail, so that StopThreads joins the thread in those cases
    // too.
    started = true;
    for (unsigned i = 0; i < kThreadStartWaits && !running.load(); ++i)
        Sleep(kThreadStartPause);
    if (!running.load())
        return false;
    sched_param param;
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // Linux refuses this to a process without the right to real-time priorities; the start then
    // counts as failed although the thread runs.
    int rc = pthread_setschedparam(thread, SCHED_FIFO, &param);
    if (rc != 0) {
        ZR5_LOG(1, "co-processor thread: real-time priority refused (%d)\n", rc);
        return false;
    }
    return true;
}

void CMcuCoProcessor::StopThreads()
{
    {
        // The flag changes under the mutex the threads hold while they test it, so a thread about
        // to wait cannot miss the broadcast.
        MutexLocker lock(m_mailbox->mutex);
        m_mailbox->stop = true;
        m_mailbox->eventCond.Broadcast();
        m_mailbox->interruptCond.Broadcast();
    }
    // A sender may be waiting for an answer that will not come.
    m_answerEvent.Set();
    // The interrupt thread may be inside Send. It gets out because the destructor has set m_stop,
    // which RunTries looks at after each wait.
    if (m_interruptStarted)
        pthread_join(m_interruptThread, nullptr);
    if (m_eventStarted)
        pthread_join(m_eventThread, nullptr);
    m_interruptStarted = m_eventStarted = false;
}

// ---- transfers ----

bool CMcuCoProcessor::Request(unsigned long request, void* in, unsigned inSize)
{
    if (m_handle == INVALID_HANDLE_VALUE)
        return false;
    return DeviceIoControl(m_handle, static_cast<DWORD>(request), in, inSize, nullptr, 0, nullptr, nullptr) != 0;
}

// One transfer sends and receives the same number of bytes, so both buffers must hold length
// bytes.
bool CMcuCoProcessor::Transfer(uint32_t length, const uint8_t* transmit, uint8_t* receive)
{
    SpiTransferDescriptor d;
    d.length = length;
    d.transmit = reinterpret_cast<uintptr_t>(transmit);
    d.receive = reinterpret_cast<uintptr_t>(receive);
    return Request(kMcuSpiTransfer, &d, sizeof(d));
}

// Goes straight to the driver in the caller's thread, not by way of the event thread, so it works
// before the threads exist.
bool CMcuCoProcessor::PollStatus(uint8_t* status)
{
    return Transfer(1, kPollByte, status);
}

// Polls up to kReadyPolls times without a pause; a refused transfer uses up a poll. The latest
// status is handed back even when the ready bit never came, because ProgramImage compares the
// whole byte.
bool CMcuCoProcessor::WaitReady(uint8_t* last)
{
    uint8_t status = 0;
    for (unsigned i = 0; i < kReadyPolls; ++i) {
        if (!PollStatus(&status))
            continue;
        if (status & kMcuReady) {
            if (last != nullptr)
                *last = status;
            return true;
        }
    }
    if (last != nullptr)
        *last = status;
    return false;
}

bool CMcuCoProcessor::Register(uint32_t processId)
{
    SpiRegistration r;
    // Fields not set below, and any padding, reach the driver as zero.
    memset(&r, 0, sizeof(r));
    r.signal = kMcuSignal;
    r.processId = processId;
    return Request(kMcuSpiRegister, &r, sizeof(r));
}

// Sends one frame, the code followed by the payload, and waits for its acknowledgement and answer.
// It takes m_linkMutex for the whole exchange, so m_command, m_expected, m_frame and m_answer
// belong to one command at a time; callers must have released that mutex first.
bool CMcuCoProcessor::Send(uint8_t code, const uint8_t* payload, unsigned payloadSize, unsigned answerLength,
                           uint8_t* answer, unsigned answerSize, bool force)
{
    // force skips only this test. The interrupt thread's reads use it, so a notification can be
    // served while m_present is 0.
    if (!m_present && !force)
        return false;
    // Without a running event thread nobody would take the frame, and every try would just run
    // out.
    if (m_handle == INVALID_HANDLE_VALUE || m_stop || !m_eventRunning.load())
        return false;
    unsigned length = 1 + payloadSize;
    if (length > kMcuFrameSize || (payloadSize != 0 && payload == nullptr)) {
        ZR5_LOG(3, "co-processor command %u: frame of %u bytes refused\n", code, length);
        return false;
    }
    if (answerLength > kMcuAnswerSize) {
        ZR5_LOG(3, "co-processor command %u: answer of %u bytes is beyond the buffer\n", code, answerLength);
        return false;
    }
    MutexLocker lock(m_linkMutex);
    m_command = code;
    m_expected = answerLength;
    // The frame is built anew for each try, at a moment when RunTries knows that the event thread
    // is not using it.
    bool ok = RunTries(McuTryWait(code, 0), [&]() {
        memset(m_frame, 0, sizeof(m_frame));
        m_frame[0] = code;
        if (payloadSize != 0)
            memcpy(m_frame + 1, payload, payloadSize);
        m_descriptor.length = length;
        m_descriptor.transmit = reinterpret_cast<uintptr_t>(m_frame);
        m_descriptor.receive = reinterpret_cast<uintptr_t>(m_answer);
    });
    if (ok) {
        if (answer != nullptr && answerSize != 0) {
            // The answer is copied while the link is still locked, since the next command
            // overwrites m_answer. A short answer leaves zeros behind it, a long one is cut to
            // answerSize.
            kmemset_s(answer, answerSize, 0, answerSize);
            kmemcpy_s(answer, answerSize, m_answer, answerLength < answerSize ? answerLength : answerSize);
        }
    } else {
        // A later command that succeeds does not clear this here.
        m_commFailure = 1;
        ZR5_LOG(3, "co-processor command %u not answered\n", code);
    }
    // With the command back at 0, an acknowledgement that arrives late matches nothing and is
    // dropped by OnNotification.
    m_command = 0;
    m_expected = 0;
    return ok;
}

bool CMcuCoProcessor::RunTries(unsigned waitMs, const std::function<void()>& prepare)
{
    // The frame, its descriptor and the answer buffer are the event thread's
    // from the send message until its transfer ends. Before a try, and
    // before the caller gets the answer (or the failure), a try still on its
    // way is settled: one not yet taken is not sent any more, one in
    // transfer is waited for (the event thread's turn, not the
    // co-processor's). False when it does not end within a second (or the
    // link stops).
    auto settle = [this]() {
        MutexLocker wait(m_mailbox->mutex);
        // Takes back a try the event thread has not picked up yet.
        m_mailbox->send = false;
        while (m_mailbox->sending && !m_mailbox->stop)
            if (m_mailbox->sentCond.TimedWait(m_mailbox->mutex, kTransferEndWaitMs) != 0)
                break;
        return !m_mailbox->sending && !m_mailbox->stop;
    };
    for (unsigned attempt = 0; attempt < kTries; ++attempt) {
        if (!settle())
            return false;
        prepare();
        // Cleared only after the old try has settled; otherwise its late result could be taken for
        // the answer to this one.
        m_answered = false;
        m_answerEvent.Reset();
        // The try's time counts from before the frame goes out.
        const uint64_t until = PlatformClock::MonotonicMs() + waitMs;
        {
            MutexLocker wake(m_mailbox->mutex);
            m_mailbox->send = true;
            m_mailbox->eventCond.Signal();
        }
        bool signalled = WaitAnswer(waitMs, until);
        if (m_stop)
            return false;
        // Both are needed: the event is also set for a failed transfer, which leaves m_answered
        // false. The event thread sets it before it has finished its turn, so settle waits for
        // that end before the caller touches the buffers.
        if (signalled && m_answered)
            return settle();
        // Another try makes sense only once the co-processor reports ready; if it does not, the
        // remaining tries are given up.
        if (!WaitReady())
            break;
    }
    // Even on failure the caller must not get its buffers back while a transfer may be using them.
    // The result stays false either way.
    settle();
    return false;
}

bool CMcuCoProcessor::WaitAnswer(unsigned waitMs, uint64_t untilMs)
{
    if (!PlatformClock::IsManual())
        return m_answerEvent.TimedWait(waitMs) == 0;
    // The manual clock moves only when a test moves it: the try ends once it
    // is past the try's time, or after the real-time limit, so that a test
    // that leaves the clock alone never holds the link (a loaded machine
    // may take longer than a try's time to deliver an acknowledgement).
    for (unsigned waited = 0; waited < kManualTryLimitMs; waited += kManualTrySliceMs) {
        // At most 200 waits of 5 ms. The event is asked first, so an answer that is already there
        // wins over a clock that has moved past the end.
        if (m_answerEvent.TimedWait(kManualTrySliceMs) == 0)
            return true;
        // A switch back to the running clock ends the try as well.
        if (m_stop || !PlatformClock::IsManual() || PlatformClock::MonotonicMs() >= untilMs)
            return false;
    }
    return false;
}

// ---- threads ----

void* CMcuCoProcessor::EventEntry(void* self)
{
    static_cast<CMcuCoProcessor*>(self)->EventThread();
    return nullptr;
}

void* CMcuCoProcessor::InterruptEntry(void* self)
{
    static_cast<CMcuCoProcessor*>(self)->InterruptThread();
    return nullptr;
}

// Each pass takes at most one frame and one notification. The transfers run without the mutex, so
// signals can still be counted in the meantime.
void CMcuCoProcessor::EventThread()
{
    m_eventRunning = 1;
    Mailbox& box = *m_mailbox;
    for (;;) {
        bool notify = false, send = false;
        {
            MutexLocker lock(box.mutex);
            while (!box.stop && box.notifications == 0 && !box.send)
                box.eventCond.Wait(box.mutex);
            if (box.stop)
                break;
            if (box.notifications != 0) {
                --box.notifications;
                notify = true;
            }
            send = box.send;
            box.send = false;
            // send is cleared and sending set under one lock, so settle sees a try either as not
            // yet taken or as in transfer, with no gap between the two.
            box.sending = send || notify;
        }
        // When both are due the frame goes first, so m_answered already holds its result when the
        // notification is read.
        if (send)
            OnSend();
        if (notify)
            OnNotification();
        if (send || notify) {
            MutexLocker lock(box.mutex);
            box.sending = false;
            // Wakes a sender that waits in settle for the buffers to be free.
            box.sentCond.Broadcast();
        }
    }
    m_eventRunning = 0;
}

void CMcuCoProcessor::OnSend()
{
    // An expansion exchange gets its answer in the same transfer, between switching the expansion
    // on and off, so the event is set here. For other commands the answer comes with a later
    // notification, and OnNotification sets it.
    bool exchange = m_command == MCU_EXPANSION_EXCHANGE;
    if (exchange)
        Request(kMcuSpiExpansionOn, nullptr, 0);
    SpiTransferDescriptor d = m_descriptor;
    bool ok = Request(kMcuSpiTransfer, &d, sizeof(d));
    m_answered = ok;
    if (!ok)
        ZR5_LOG(3, "co-processor frame %u refused by the driver\n", m_command.load());
    if (exchange) {
        Request(kMcuSpiExpansionOff, nullptr, 0);
        m_answerEvent.Set();
    }
}

// Reads one byte to learn why the co-processor signalled. Without the ready bit it is the code of
// the command being acknowledged, and the answer follows; with the ready bit a second byte tells
// which readers, inputs or events need work.
void CMcuCoProcessor::OnNotification()
{
    uint8_t head = 0;
    if (!Transfer(1, kZeros, &head))
        return;
    if ((head & kMcuReady) == 0) {
        uint8_t command = m_command.load();
        // Zero is refused separately because m_command is 0 between commands and a zero byte would
        // match it.
        if (head == 0 || head != command) {
            ZR5_LOG(5, "co-processor acknowledgement %u without its command\n", head);
            return;
        }
        // Starts from the result of sending the frame, so an acknowledgement cannot turn a refused
        // frame into a success.
        bool ok = m_answered.load();
        unsigned length = m_expected.load();
        if (length > kMcuAnswerSize) {
            ZR5_LOG(3, "co-processor answer of %u bytes is beyond the buffer: refused\n", length);
            ok = false;
        } else if (length != 0) {
            memset(m_answer, 0, sizeof(m_answer));
            if (!Transfer(length, kZeros, m_answer))
                ok = false;
        }
        m_answered = ok;
        // Set last: the waiting sender copies m_answer as soon as it has seen this and the turn
        // has ended.
        m_answerEvent.Set();
        return;
    }
    uint8_t bits = 0;
    if (!Transfer(1, kZeros, &bits) || (bits & 0x80))
        return;   // the status byte: nothing to report
    MutexLocker lock(m_mailbox->mutex);
    // A bit still in work is taken again when its work ends.
    m_againBits |= bits & m_workBits;
    // With bit 0 in work and 0x03 reported, bit 0 goes to m_againBits and bit 1 to m_pendingBits,
    // so no report is lost and none is worked on twice at once.
    m_pendingBits |= bits & static_cast<uint8_t>(~m_workBits);
    m_mailbox->interrupt = true;
    m_mailbox->interruptCond.Signal();
}

void CMcuCoProcessor::InterruptThread()
{
    m_interruptRunning = 1;
    Mailbox& box = *m_mailbox;
    for (;;) {
        uint8_t work;
        {
            MutexLocker lock(box.mutex);
            while (!box.stop && m_pendingBits == 0)
                box.interruptCond.Wait(box.mutex);
            if (box.stop)
                break;
            box.interrupt = false;
            work = m_pendingBits;
            m_pendingBits = 0;
            // All pending bits are taken together and marked as in work until each one is done.
            m_workBits |= work;
        }
        // The reads below run without the mutex: they wait for the event thread, which needs it to
        // take their frames. The low bits stand for reader channels, bits 4 and 5 for the two
        // input groups, bit 6 for a status event.
        for (unsigned bit = 0; bit < 7; ++bit) {
            uint8_t mask = static_cast<uint8_t>(1u << bit);
            if ((work & mask) == 0)
                continue;
            if (bit < kMcuReaderChannels) {
                uint8_t data[kMcuAnswerSize];
                if (ReadReaderChannel(bit, data)) {
                    m_activity[bit] = 25;
                    Post(CONTROLLER_EVENT_READER_DATA, static_cast<uint16_t>(bit), 0, data);
                }
            } else if (bit < 6) {
                uint32_t word = 0;
                unsigned group = bit - 4;
                if (ReadInputGroup(group, &word))
                    Post(CONTROLLER_EVENT_MCU_DATA, static_cast<uint16_t>(group), word, nullptr);
            } else {
                // Posted once, until m_eventReported is cleared again; the wake-up for Reset is
                // given each time.
                if (m_eventReported.exchange(1) == 0)
                    Post(CONTROLLER_EVENT_MCU_STATUS, 0, 1, nullptr);
                m_resetWait.Set();
            }
            MutexLocker lock(box.mutex);
            m_workBits &= static_cast<uint8_t>(~mask);
            // A report that came in during the work becomes pending again, and the next pass takes
            // it without needing another signal.
            if (m_againBits & mask) {
                m_againBits &= static_cast<uint8_t>(~mask);
                m_pendingBits |= mask;
            }
        }
    }
    m_interruptRunning = 0;
}

void CMcuCoProcessor::Post(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload)
{
    // Without a controller the event is dropped.
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(type, sub, value, payload);
}

// ---- commands ----

bool CMcuCoProcessor::ReadVersion(bool force)
{
    uint8_t v[kMcuVersionSize];
    if (!Send(MCU_READ_VERSION, nullptr, 0, kMcuVersionSize, v, sizeof(v), force))
        return false;
    memcpy(m_versionAnswer, v, sizeof(m_versionAnswer));
    // Fields change only after a successful read. The high four bits are the major number, the low
    // four the minor: 0x12 gives 1 and 2.
    m_versionMajor = v[0] >> 4;
    m_versionMinor = v[0] & 0x0F;
    // Each half of the byte becomes two digits: 0x34 gives "0304".
    snprintf(m_versionBuild, sizeof(m_versionBuild), "%02d%02d", (v[1] >> 4) % 100, (v[1] & 0x0F) % 100);
    m_versionValue1 = BigEndian16(v + 2);
    snprintf(m_versionDate, sizeof(m_versionDate), "20%02d%02d%02d", v[4] % 100, v[5] % 100, v[6] % 100);
    // The remainder keeps every part at two digits, so the text length is fixed: 9, 5 and 7 give
    // "090507".
    snprintf(m_versionTime, sizeof(m_versionTime), "%02d%02d%02d", v[7] % 100, v[8] % 100, v[9] % 100);
    m_versionValue2 = BigEndian16(v + 10);
    return true;
}

void CMcuCoProcessor::GetIdentification(uint8_t* out) const
{
    if (out == nullptr)
        return;
    // Fills 24 bytes, which out must have room for. The number is copied in the machine's byte
    // order and the texts go without their terminating zero.
    memcpy(out, &m_versionValue1, 2);
    memcpy(out + 2, m_versionDate, 8);
    memcpy(out + 10, m_versionTime, 8);
    memcpy(out + 18, m_versionBuild, 4);
    out[22] = m_versionMajor;
    out[23] = m_versionMinor;
}

bool CMcuCoProcessor::ReadStatus(uint8_t* answer)
{
    uint8_t status[2];
    bool ok = Send(MCU_READ_STATUS, nullptr, 0, 2, status, sizeof(status), false);
    // On failure answer is left as it was, so callers fill it with zeros beforehand.
    if (ok && answer != nullptr)
        memcpy(answer, status, 2);
    return ok;
}

bool CMcuCoProcessor::SendConfiguration()
{
    uint8_t block[kMcuConfigurationSize];
    {
        // Copied under the lock and released before Send, which takes the same mutex. The block
        // sent is therefore one consistent state.
        MutexLocker lock(m_linkMutex);
        memcpy(block, m_config, sizeof(block));
    }
    return Send(MCU_CONFIGURATION, block, sizeof(block), 0, nullptr, 0, false);
}

bool CMcuCoProcessor::SetOutputFlags(unsigned output, bool flagA, bool flagB)
{
    if (output >= kMcuOutputCount)
        return false;
    uint32_t mask = 0;
    {
        MutexLocker lock(m_linkMutex);
        m_flagA[output] = flagA ? 1 : 0;
        m_flagB[output] = flagB ? 1 : 0;
        // The mask is rebuilt from all outputs because the command carries all of them. The flags
        // stay stored even if sending fails, and then go out with the next call.
        for (unsigned i = 0; i < kMcuOutputCount; ++i) {
            // Outputs 0 to 7 use the upper byte of each half, the others the lower. Output 3 has
            // flag A in bit 11 and flag B in bit 27; output 10 has them in bits 2 and 18.
            unsigned a = i < 8 ? 8 + i : i - 8;
            unsigned b = i < 8 ? 24 + i : 16 + (i - 8);
            if (m_flagA[i])
                mask |= 1u << a;
            if (m_flagB[i])
                mask |= 1u << b;
        }
    }
    uint8_t payload[4] = {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                          static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 24)};
    return Send(MCU_OUTPUT_FLAGS, payload, sizeof(payload), 0, nullptr, 0, false);
}

bool CMcuCoProcessor::ConfigureInput(unsigned input)
{
    if (input >= kMcuInputCount || !hooks.inputDefinition)
        return false;
    uint8_t def[10] = {};
    if (!hooks.inputDefinition(input, def, sizeof(def)))
        return false;
    // Packs five definition bytes into one. With def[0] = 1, def[3] = 2 and def[4] = 1 the result
    // is 0x80 | 0x02 | 0x10 = 0x92.
    uint8_t flags = static_cast<uint8_t>(((def[0] & 1) << 7) | ((def[1] & 1) << 6) | ((def[2] & 1) << 5) |
                                         ((def[4] & 1) << 4) | (def[3] & 3));
    // The bytes of each of the two last pairs are swapped on their way into the payload.
    uint8_t payload[6] = {static_cast<uint8_t>(input), flags, def[7], def[6], def[9], def[8]};
    return Send(MCU_INPUT_CONFIGURATION, payload, sizeof(payload), 0, nullptr, 0, false);
}

bool CMcuCoProcessor::ConfigureReaderChannel(unsigned channel, uint8_t flagA, uint8_t flagB, uint8_t clockData,
                                             uint8_t length)
{
    // Channels count from 1 here, whereas ReadReaderChannel counts from 0.
    if (channel < 1 || channel > kMcuReaderChannels) {
        ZR5_LOG(3, "co-processor reader channel %u refused\n", channel);
        return false;
    }
    {
        MutexLocker lock(m_linkMutex);
        // For channel 2, n is 1: flagA goes to bit 1 of byte 0 and power to bit 5, flagB and
        // clockData go to bits 2 and 3 of byte 1, and the length to byte 5. The power bit is set
        // whatever the flags are.
        unsigned n = channel - 1;
        uint8_t bitA = static_cast<uint8_t>(1u << n);
        m_config[0] = static_cast<uint8_t>(flagA ? (m_config[0] | bitA) : (m_config[0] & ~bitA));
        m_config[0] |= static_cast<uint8_t>(1u << (channel + 3));
        uint8_t bitB = static_cast<uint8_t>(1u << (2 * n));
        uint8_t bitC = static_cast<uint8_t>(1u << (2 * n + 1));
        m_config[1] = static_cast<uint8_t>(flagB ? (m_config[1] | bitB) : (m_config[1] & ~bitB));
        m_config[1] = static_cast<uint8_t>(clockData ? (m_config[1] | bitC) : (m_config[1] & ~bitC));
        m_config[3 + channel] = length;
    }
    return SendConfiguration();
}

bool CMcuCoProcessor::SetReaderPower(bool on)
{
    {
        MutexLocker lock(m_linkMutex);
        // Switches all four power bits and keeps the low four, which hold flagA of each channel.
        m_config[0] = static_cast<uint8_t>(on ? (m_config[0] | 0xF0) : (m_config[0] & 0x0F));
    }
    return SendConfiguration();
}

void CMcuCoProcessor::SetReaderFormatSource(ReaderFormatSource source)
{
    MutexLocker lock(m_hookMutex);
    m_readerFormat = std::move(source);
}

bool CMcuCoProcessor::HasReaderFormatSource() const
{
    MutexLocker lock(const_cast<PThreadMutex&>(m_hookMutex));
    return static_cast<bool>(m_readerFormat);
}

unsigned CMcuCoProcessor::ReaderAnswerLength(const McuReaderFormat& format)
{
    switch (format.kind) {
    case McuReaderFormat::Wiegand: {
        // Bits rounded up to whole bytes, plus one byte: largest = 26 gives 27 bits, 4 bytes, and
        // a length of 5.
        unsigned n = format.largest + 1;
        return (n + 7) / 8 + 1;
    }
    case McuReaderFormat::ClockData: {
        // Two units to a byte, rounded up, plus one byte: largest = 37 gives 40 units, 20 bytes,
        // and a length of 21.
        unsigned n = format.largest + 3;
        return (n + 1) / 2 + 1;
    }
    case McuReaderFormat::Other:
        return 7;
    default:
        return 6;
    }
}

bool CMcuCoProcessor::ReadReaderChannel(unsigned channel, uint8_t* data)
{
    // data must have room for kMcuAnswerSize bytes, however short the answer is, since Send clears
    // that many.
    if (channel >= kMcuReaderChannels || data == nullptr) {
        ZR5_LOG(3, "co-processor reader channel %u refused\n", channel);
        return false;
    }
    // The reader's format is taken before the link is locked (the hook may
    // take the component lock, which is always taken before the link's).
    ReaderFormatSource source;
    {
        MutexLocker lock(m_hookMutex);
        // Copied so that the hook is called without m_hookMutex. With no hook set, a default
        // format decides the length.
        source = m_readerFormat;
    }
    McuReaderFormat format;
    if (source)
        format = source(channel);
    unsigned length = ReaderAnswerLength(format);
    uint8_t code = static_cast<uint8_t>(MCU_READ_READER_0 + channel);
    if (length > kMcuAnswerSize) {
        // Refused; the channel is still read (as far as the buffer goes) so
        // that the co-processor hands over its next read.
        ZR5_LOG(3, "reader channel %u: answer of %u bytes is beyond the buffer: refused\n", channel + 1, length);
        uint8_t discard[kMcuAnswerSize];
        Send(code, nullptr, 0, kMcuAnswerSize, discard, sizeof(discard), true);
        return false;
    }
    return Send(code, nullptr, 0, length, data, kMcuAnswerSize, true);
}

bool CMcuCoProcessor::ReadInputGroup(unsigned group, uint32_t* word)
{
    if (group > 1)
        return false;
    uint8_t a[4];
    if (!Send(static_cast<uint8_t>(MCU_READ_INPUTS_0 + group), nullptr, 0, 4, a, sizeof(a), true))
        return false;
    // Low byte first: 01 00 02 00 gives 0x00020001. ProcessInputStatus expects this order, one
    // byte each for alarm, tamper, trouble and supervision.
    if (word != nullptr)
        *word = static_cast<uint32_t>(a[0]) | (static_cast<uint32_t>(a[1]) << 8) | (static_cast<uint32_t>(a[2]) << 16) |
                (static_cast<uint32_t>(a[3]) << 24);
    return true;
}

bool CMcuCoProcessor::SendCommand(uint8_t code, const uint8_t* payload, unsigned payloadSize, uint8_t* answer,
                                  unsigned answerSize)
{
    const unsigned frame = McuFrameLength(code);
    // A frame length of 0 marks a code that cannot be sent this way. A payload that is too long is
    // refused, not cut.
    if (frame == 0 || payloadSize + 1 > frame || (payloadSize != 0 && payload == nullptr)) {
        ZR5_LOG(3, "co-processor command %u with %u payload bytes refused\n", code, payloadSize);
        return false;
    }
    uint8_t padded[kMcuFrameSize] = {};
    if (payloadSize != 0)
        memcpy(padded, payload, payloadSize);
    // The payload is filled up with zeros to the fixed length of the command: for a frame of 5
    // bytes, 2 payload bytes go out as 4, the last two zero.
    return Send(code, padded, frame - 1, McuFixedAnswerLength(code), answer, answerSize, false);
}

bool CMcuCoProcessor::SetConfigurationByte(unsigned index, uint8_t value)
{
    if (index >= kMcuConfigurationSize)
        return false;
    MutexLocker lock(m_linkMutex);
    // Changes only the stored block; the co-processor gets it with the next SendConfiguration.
    m_config[index] = value;
    return true;
}

bool CMcuCoProcessor::OutputsOff(uint32_t mask)
{
    // Low byte first: mask 0x00000102 is sent as 02 01 00 00.
    uint8_t payload[4] = {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                          static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 24)};
    return Send(MCU_OUTPUTS_OFF, payload, sizeof(payload), 0, nullptr, 0, false);
}

bool CMcuCoProcessor::OutputOn(unsigned output, const uint8_t* timing)
{
    if (output >= kMcuOutputCount || timing == nullptr)
        return false;
    // timing must point to at least three bytes, which are sent as they are.
    uint8_t payload[4] = {static_cast<uint8_t>(output), timing[0], timing[1], timing[2]};
    return Send(MCU_OUTPUT_ON, payload, sizeof(payload), 0, nullptr, 0, false);
}

bool CMcuCoProcessor::OutputPattern(unsigned output, const uint8_t* pattern)
{
    if (output >= kMcuOutputCount || pattern == nullptr)
        return false;
    uint8_t payload[6] = {static_cast<uint8_t>(output)};
    // pattern must point to at least five bytes.
    memcpy(payload + 1, pattern, 5);
    return Send(MCU_OUTPUT_PATTERN, payload, sizeof(payload), 0, nullptr, 0, false);
}

bool CMcuCoProcessor::ReadValue(uint8_t selector, uint16_t* value)
{
    uint8_t a[2];
    if (!Send(MCU_READ_VALUE, &selector, 1, 2, a, sizeof(a), false))
        return false;
    if (value != nullptr)
        *value = BigEndian16(a);
    return true;
}

bool CMcuCoProcessor::ExpansionExchange(const uint8_t* transmit, uint8_t* receive, unsigned length)
{
    if (transmit == nullptr || receive == nullptr || length == 0 || length > kMcuMaxExchange) {
        ZR5_LOG(3, "expansion exchange of %u bytes refused\n", length);
        return false;
    }
    if (!m_present || m_handle == INVALID_HANDLE_VALUE || m_stop || !m_eventRunning.load())
        return false;
    // The driver works directly on the caller's buffers, with no command code in front. They must
    // stay valid until this returns, and RunTries settles the transfer before that. Tries that
    // failed may already have written to receive.
    MutexLocker lock(m_linkMutex);
    m_command = MCU_EXPANSION_EXCHANGE;
    // No answer is to be read after an exchange, as the data has come with the transfer itself.
    m_expected = 0;
    bool ok = RunTries(McuTryWait(MCU_EXPANSION_EXCHANGE, length), [&]() {
        m_descriptor.length = length;
        m_descriptor.transmit = reinterpret_cast<uintptr_t>(transmit);
        m_descriptor.receive = reinterpret_cast<uintptr_t>(receive);
    });
    if (!ok)
        m_commFailure = 1;
    m_command = 0;
    return ok;
}

bool CMcuCoProcessor::Reset()
{
    if (!Request(kMcuSpiReset, nullptr, 0))
        return false;
    CController::ReportControllerEvent(71);
    // The wait may end early through the status bit or simply run out; its result is not used,
    // because the poll below decides.
    m_resetWait.TimedWait(kResetWait);
    uint8_t status = 0;
    // The whole status byte must match; the ready bit alone is not enough.
    return PollStatus(&status) && status == kMcuStatusRunning;
}

// ---- inputs ----

void CMcuCoProcessor::ProcessInputStatus(const ControllerEvent& record)
{
    if (record.sub > 1) {
        ZR5_LOG(3, "co-processor input group %u refused\n", record.sub);
        return;
    }
    // kept holds what was last accepted for each input, w the new word, and only differences lead
    // to hooks and events. If input 0 gets tamper (w = 0x100), kinds 3 and 2 are reported; when w
    // returns to 0, kinds 5 and 0 follow.
    unsigned group = record.sub;
    uint32_t w = static_cast<uint32_t>(record.value);
    uint32_t& kept = m_inputWords[group];
    auto report = [this](unsigned input, uint64_t kind) {
        Post(CONTROLLER_EVENT_INPUT, static_cast<uint16_t>(input), kind, nullptr);
    };
    for (unsigned i = 0; i < 8; ++i) {
        unsigned n = 8 * group + i;
        uint32_t alarm = 1u << i, tamper = 1u << (8 + i), trouble = 1u << (16 + i), supervision = 1u << (24 + i);
        auto allClear = [&]() { return (kept & (tamper | trouble | supervision)) == 0; };
        // Handled first because allClear looks at this bit in the steps below. It calls the hook
        // but posts no event of its own.
        if ((w ^ kept) & supervision) {
            kept ^= supervision;
            if (hooks.setInputSupervision)
                hooks.setInputSupervision(n, (kept & supervision) != 0);
        }
        if ((w ^ kept) & tamper) {
            kept ^= tamper;
            if (hooks.setInputTamper)
                hooks.setInputTamper(n, (kept & tamper) != 0);
            // Kind 5 is reported when none of the three fault bits is left, kind 3 otherwise. In
            // that case the alarm bit is forced on in w, so that the alarm step below sees an
            // alarm too.
            if (allClear()) {
                report(n, 5);
            } else {
                report(n, 3);
                w |= alarm;
            }
        }
        uint8_t configuration = hooks.inputConfiguration ? hooks.inputConfiguration(n) : 0;
        // Inputs with configuration 1 ignore trouble: kept does not take the bit over, so it does
        // not hold up the end of an alarm either.
        if (((w ^ kept) & trouble) && configuration != 1) {
            kept ^= trouble;
            if (hooks.setInputTrouble)
                hooks.setInputTrouble(n, (kept & trouble) != 0);
            if (allClear()) {
                report(n, 6);
            } else {
                report(n, 4);
                w |= alarm;
            }
        }
        if ((w ^ kept) & alarm) {
            if (w & alarm) {
                kept |= alarm;
                report(n, 2);
            } else if (allClear()) {
                kept &= ~alarm;
                report(n, 0);
            }
        }
    }
}

// ---- firmware ----

void CMcuCoProcessor::CheckFirmware()
{
    std::vector<uint8_t> image(kMcuImageSize);
    // The RAM disk comes first; the other path is tried only if no complete image is there.
    if (!ReadImageFile("/RamDisk/MCU.BIN", image.data()) && !ReadImageFile("/windows/MCU.BIN", image.data())) {
        m_firmwareResult = MCU_FIRMWARE_NO_IMAGE;
        return;
    }
    uint16_t end = BigEndian16(&image[28]);
    if (end < kMcuImageBase) {
        ZR5_LOG(3, "MCU.BIN: end address 0x%04X below the image\n", end);
        return;
    }
    // end is the first address after the content, so every byte from there up to the check limit
    // must be 0xFF. With end 32 above kMcuImageBase the check starts at image[32].
    for (unsigned i = end - kMcuImageBase; i < kFirmwareCheckEnd; ++i) {
        if (image[i] != 0xFF) {
            ZR5_LOG(3, "MCU.BIN fails its check\n");
            return;
        }
    }
    uint8_t result = MCU_FIRMWARE_FAILED;
    // Repeated only after a failure; an up-to-date or updated co-processor ends it at once.
    for (unsigned run = 0; run < kProgrammingRuns && result == MCU_FIRMWARE_FAILED; ++run)
        result = ProgramImage(image.data());
    m_firmwareResult = result;
}

bool CMcuCoProcessor::WriteBlock(const uint8_t* image, unsigned block)
{
    // The address is the offset in the image: block 5 gives 160, sent as 0x00 0xA0 before its 32
    // bytes.
    uint16_t address = static_cast<uint16_t>(block * kBlockSize);
    uint8_t payload[2 + kBlockSize];
    payload[0] = static_cast<uint8_t>(address >> 8);
    payload[1] = static_cast<uint8_t>(address);
    memcpy(payload + 2, image + address, kBlockSize);
    return Send(MCU_WRITE_BLOCK, payload, sizeof(payload), 0, nullptr, 0, false);
}

uint8_t CMcuCoProcessor::ProgramImage(const uint8_t* image)
{
    uint8_t version[kMcuVersionSize];
    uint8_t status[2] = {0, 0};
    bool haveVersion = Send(MCU_READ_VERSION, nullptr, 0, kMcuVersionSize, version, sizeof(version), false);
    bool haveStatus = ReadStatus(status);
    // The image carries its version answer from byte 18 on, so it can be compared directly. Equal
    // versions count as up to date only if an application is there.
    if (haveVersion && haveStatus && memcmp(version, image + 18, kMcuVersionSize) == 0 &&
        (status[0] & kMcuStatusNoApplication) == 0)
        return MCU_FIRMWARE_UP_TO_DATE;

    uint16_t end = BigEndian16(image + 28);
    // Bytes 10 and 11 of the version answer are the same field as image bytes 28 and 29, the end
    // address. Without an answer only the new end counts.
    uint16_t oldEnd = haveVersion ? BigEndian16(version + 10) : 0;
    uint16_t top = oldEnd > end ? oldEnd : end;
    // Covers the larger of the old and new contents, so remains of a longer old firmware are
    // overwritten too. An end 100 bytes above the base gives 100 / 32 + 1 = 4 blocks.
    unsigned count = (top - kMcuImageBase) / kBlockSize + 1;   // at most the whole image

    uint8_t erase[3] = {0, static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)};
    if (!Send(MCU_PROGRAM_CONTROL, erase, sizeof(erase), 0, nullptr, 0, false))
        return MCU_FIRMWARE_FAILED;
    m_resetWait.Reset();
    // The result is not looked at: the status after the pause tells whether the co-processor has
    // gone into programming.
    WriteBlock(image, 0);
    Sleep(25);
    uint8_t last = 0;
    WaitReady(&last);
    if (last != kMcuStatusProgramming) {
        ZR5_LOG(3, "co-processor programming: status 0x%02X after the first block\n", last);
        return MCU_FIRMWARE_FAILED;
    }
    unsigned written = 1;
    unsigned failures = 0;
    for (unsigned block = 1; block < count;) {
        if (WriteBlock(image, block)) {
            ++written;
            ++block;
            continue;
        }
        // After more than 20 failures a block is passed over instead of repeated. This ends the
        // loop, and since written then stays below count, the run fails.
        if (++failures > kBlockFailureLimit) {
            ++block;   // passed over
            continue;
        }
        // The whole group is written again. If block 21 fails, first is 16 and written goes from
        // 21 back to 16. In the first group it restarts at 1, because block 0 has already been
        // sent.
        unsigned first = block / kPageBlocks * kPageBlocks;
        if (first == 0)
            first = 1;
        written -= block - first;
        block = first;
    }
    if (written != count) {
        ZR5_LOG(3, "co-processor programming: %u of %u blocks written\n", written, count);
        return MCU_FIRMWARE_FAILED;
    }
    uint8_t finish[3] = {9, image[20], image[21]};
    if (!Send(MCU_PROGRAM_CONTROL, finish, sizeof(finish), 0, nullptr, 0, false))
        return MCU_FIRMWARE_FAILED;
    Sleep(25);
    WaitReady(&last);
    if (last != kMcuStatusProgrammed)
        return MCU_FIRMWARE_FAILED;
    if (!Send(MCU_READ_VERSION, nullptr, 0, kMcuVersionSize, version, sizeof(version), false))
        return MCU_FIRMWARE_FAILED;
    // Success needs the version read back to equal the one in the image, not just accepted blocks.
    return memcmp(version, image + 18, kMcuVersionSize) == 0 ? MCU_FIRMWARE_UPDATED : MCU_FIRMWARE_FAILED;
}

// ---- factory-test jumper ----

bool CMcuCoProcessor::IsAteJumperSet()
{
    HANDLE h = CreateFile("/dev/ICM0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    // A device that cannot be opened or read counts as a set jumper.
    if (h == INVALID_HANDLE_VALUE)
        return true;
    uint8_t jumpers = 0;
    BOOL ok = DeviceIoControl(h, kIcmReadJumpers, nullptr, 0, &jumpers, sizeof(jumpers), nullptr, nullptr);
    CloseHandle(h);
    if (!ok)
        return true;
    // The bit is low when the jumper is set: 0x00 gives true, 0x08 gives false.
    return (jumpers & 0x08) == 0;
}
