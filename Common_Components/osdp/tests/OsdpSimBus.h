// A simulated OSDP reader bus for the engine and manager tests: readers
// that answer the controller's commands from their own side (identity,
// capabilities, local status, rate change, LED, buzzer, polls with queued
// card reads and keys, the secure channel), and two lines to reach them: in
// memory (the engine's transport interface) or over a pseudo-terminal on
// "com2:" of a test board root.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include "osdp/IOsdpCommunication.h"
#include "osdp/tests/OsdpTestSupport.h"
#include "platform/WinApi.h"

namespace osdptest {

// One command as a reader received it.
struct Received {
    uint8_t code = 0;
    uint8_t sequence = 0;
    bool secure = false;
    bool repeat = false;   // taken for a repeat and answered with the last answer
    bool lost = false;     // acted on, its answer lost on the way back
    Bytes data;   // in clear, padding removed
};

class SimReader {
public:
    explicit SimReader(uint8_t address, bool secureCapable = true, uint32_t serial = 0x00C0FFEE)
        : m_secureCapable(secureCapable)
    {
        core.address = address;
        // Vendor 0x0A0B0C, model 7, version 3, serial, firmware 1.2.3: the
        // first eight bytes are the reader's cUID.
        pdid = Bytes{0x0C, 0x0B, 0x0A, 7, 3, static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8),
                     static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 24), 1, 2, 3};
        core.cUid.assign(pdid.begin(), pdid.begin() + 8);
        core.onCommand = [this](uint8_t code, const Bytes& data) { return OnCommand(code, data); };
    }

    // The answer to one command frame (0xFF mark first); empty for none.
    Bytes Answer(const Bytes& frame)
    {
        std::function<void()> onLost;
        Bytes answer;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            bool lost = false;
            answer = AnswerLocked(frame, &lost);
            if (lost) {
                onLost = m_onLostAnswer;
                answer.clear();
            }
        }
        if (onLost)
            onLost();
        return answer;
    }

    // The next count answers the reader gives (not its repeats) are lost on
    // the way back: the reader acted on the command and keeps its answer for
    // a repeat. onLost runs on the line's thread once an answer was lost,
    // while the controller waits for it.
    void LoseAnswers(unsigned count, std::function<void()> onLost = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_loseAnswers = count;
        m_onLostAnswer = std::move(onLost);
    }

    void QueueReply(uint8_t code, const Bytes& data)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_replies.push_back(std::make_pair(code, data));
    }
    // An osdp_RAW read in Wiegand format (1) or another format.
    void QueueCard(uint16_t bits, const Bytes& bytes, uint8_t format = 1)
    {
        Bytes d{0, format, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
        d.insert(d.end(), bytes.begin(), bytes.end());
        QueueReply(0x50, d);
    }
    void QueueKeys(const Bytes& keys)
    {
        Bytes d{0, static_cast<uint8_t>(keys.size())};
        d.insert(d.end(), keys.begin(), keys.end());
        QueueReply(0x53, d);
    }
    void SetLocalStatus(bool tamper, bool power)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_tamper = tamper;
        m_power = power;
    }
    // The reader restarts: its session is gone.
    void DropSession()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        core.sessionOpen = false;
        m_answeredSequence = -1;
    }

    std::vector<Received> ReceivedCommands()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }
    std::vector<Received> ReceivedOf(uint8_t code)
    {
        std::vector<Received> out;
        for (const Received& r : ReceivedCommands())
            if (r.code == code)
                out.push_back(r);
        return out;
    }
    void ClearReceived()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_received.clear();
    }
    bool SessionOpen()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return core.sessionOpen;
    }
    uint8_t Address() const { return core.address; }
    // Reads or changes the reader's own side under its lock (the engine's
    // poll thread may be answering meanwhile).
    template <class F>
    auto WithCore(F use) -> decltype(use(std::declval<TestReader&>()))
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return use(core);
    }

    std::atomic<bool> silent{false};
    // Faults: 7 bytes of garbage, osdp_BUSY, or the answer under another
    // sequence number; for the commands of faultCode only, or all (0).
    std::atomic<bool> garbage{false};
    std::atomic<bool> answerBusy{false};
    std::atomic<bool> wrongSequence{false};
    std::atomic<uint8_t> faultCode{0};
    std::atomic<uint32_t> comBaud{0};   // the last rate set by osdp_COMSET
    Bytes pdid;
    TestReader core;

private:
    Bytes AnswerLocked(const Bytes& frame, bool* lost)
    {
        if (silent)
            return Bytes();
        Received r;
        const uint8_t* f = frame.data() + 1;
        r.sequence = f[4] & 3;
        const uint8_t code = (f[4] & 8) ? f[5 + f[5]] : f[5];
        const bool faulty = faultCode == 0 || faultCode == code;
        m_busy = faulty && answerBusy;
        core.sequenceOverride = faulty && wrongSequence ? 0 : -1;
        if (r.sequence != 0 && r.sequence == m_answeredSequence) {
            // The controller sends a command again under the same sequence
            // number when the answer did not reach it (lost, or too late on
            // a busy line): the reader repeats that answer.
            r.code = code;
            r.secure = (f[4] & 8) != 0;
            r.repeat = true;
            m_received.push_back(r);
            if (faulty && garbage)
                return Garbage();
            return m_answer;
        }
        const bool encrypted = (f[4] & 8) && f[6] == 0x17;
        r.secure = (f[4] & 8) != 0;
        m_current = &r;
        Bytes answer = core.Answer(frame);
        m_current = nullptr;
        if (r.code == 0)
            r.code = core.codes.back();
        if (encrypted && r.data.empty())
            r.data = Unpad(core.lastClearData);
        // An answer under the command's number is repeated for a repeated
        // command; osdp_BUSY and an answer under another number are not.
        const bool repeatable = answer.size() > 4 && (answer[4] & 3) == r.sequence && !m_busy;
        m_answeredSequence = repeatable ? r.sequence : -1;
        m_answer = answer;
        if (r.code == 0x75)
            core.CommitKey();
        if (m_loseAnswers > 0 && !answer.empty()) {
            --m_loseAnswers;
            r.lost = true;
            *lost = true;
        }
        m_received.push_back(r);
        if (faulty && garbage)
            return Garbage();
        return answer;
    }
    Bytes Garbage() const { return Bytes{0x53, static_cast<uint8_t>(core.address | 0x80), 7, 0, 0, 0x40, 0x00}; }

    static Bytes Unpad(Bytes b)
    {
        while (!b.empty() && b.back() == 0)
            b.pop_back();
        if (!b.empty() && b.back() == 0x80)
            b.pop_back();
        return b;
    }

    Bytes OnCommand(uint8_t code, const Bytes& data)
    {
        if (m_current != nullptr) {
            m_current->code = code;
            m_current->data = data;
        }
        if (m_busy)
            return Reply(core.address, 0x79, Bytes(), false, core.replySequence);
        switch (code) {
        case 0x60:
            if (!m_replies.empty()) {
                auto next = m_replies.front();
                m_replies.pop_front();
                return core.SecureReply(next.first, next.second);
            }
            return core.SecureReply(0x40, Bytes());
        case 0x61:
            return core.SecureReply(0x45, pdid);
        case 0x62:
            return core.SecureReply(0x46, Bytes{4, 1, 1, 5, 1, 1, 8, 0, 0, 9, m_secureCapable ? uint8_t(1) : uint8_t(0), 0});
        case 0x64:
            return core.SecureReply(0x48, Bytes{m_tamper ? uint8_t(1) : uint8_t(0), m_power ? uint8_t(1) : uint8_t(0)});
        case 0x6E:
            if (data.size() >= 5) {
                comBaud = static_cast<uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)) |
                          (static_cast<uint32_t>(data[4]) << 24);
                return core.SecureReply(0x54, Bytes(data.begin(), data.begin() + 5));
            }
            return core.SecureReply(0x41, Bytes{1});
        default:
            return core.SecureReply(0x40, Bytes());
        }
    }

    std::mutex m_lock;
    bool m_secureCapable;
    bool m_tamper = false;
    bool m_power = false;
    std::deque<std::pair<uint8_t, Bytes>> m_replies;
    std::vector<Received> m_received;
    Received* m_current = nullptr;
    // The sequence number of the last command answered (-1: none to
    // repeat) and its answer.
    int m_answeredSequence = -1;
    Bytes m_answer;
    bool m_busy = false;   // this command is answered with osdp_BUSY
    unsigned m_loseAnswers = 0;
    std::function<void()> m_onLostAnswer;
};

// The readers on one bus by address; frames with a bad check are dropped.
class SimBus {
public:
    std::shared_ptr<SimReader> Add(uint8_t address, bool secureCapable = true, uint32_t serial = 0x00C0FFEE)
    {
        auto reader = std::make_shared<SimReader>(address, secureCapable, serial);
        std::lock_guard<std::mutex> lock(m_lock);
        m_readers[address] = reader;
        return reader;
    }
    // Addresses of the frames seen, in order.
    std::vector<uint8_t> Addresses()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_addresses;
    }
    void ClearAddresses()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_addresses.clear();
    }
    unsigned BadFrames() const { return m_badFrames.load(); }

    Bytes Answer(const Bytes& frame)
    {
        // frame: 0xFF, SOM, ADDR, LEN(2), CTRL ... check
        if (frame.size() < 8 || frame[1] != 0x53) {
            ++m_badFrames;
            return Bytes();
        }
        const bool crc = (frame[5] & 4) != 0;
        const size_t n = frame.size() - 1;
        bool ok;
        if (crc) {
            const uint16_t c = BitwiseCrc(frame.data() + 1, n - 2);
            ok = frame[n - 1] == (c & 0xFF) && frame[n] == (c >> 8);
        } else {
            ok = Sum8(frame.data() + 1, n - 1) == frame[n];
        }
        if (!ok) {
            ++m_badFrames;
            return Bytes();
        }
        std::shared_ptr<SimReader> reader;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_addresses.push_back(frame[2]);
            auto it = m_readers.find(frame[2]);
            if (it != m_readers.end())
                reader = it->second;
        }
        return reader ? reader->Answer(frame) : Bytes();
    }

private:
    std::mutex m_lock;
    std::map<uint8_t, std::shared_ptr<SimReader>> m_readers;
    std::vector<uint8_t> m_addresses;
    std::atomic<unsigned> m_badFrames{0};
};

// The bus as the engine's transport, without a serial line: each written
// frame is answered at once, a silent reader costs nothing.
class MemoryLine : public IOsdpCommunication {
public:
    explicit MemoryLine(SimBus& bus) : m_bus(bus) {}
    bool Open() override { return opens.load(); }
    void Close() override { ++closes; }
    int Read(uint8_t* destination, int capacity) override
    {
        Bytes answer;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            answer.swap(m_answer);
        }
        if (answer.empty()) {
            Sleep(1);
            return 0;
        }
        const int n = static_cast<int>(answer.size()) < capacity ? static_cast<int>(answer.size()) : capacity;
        memcpy(destination, answer.data(), static_cast<size_t>(n));
        return n;
    }
    int Write(const uint8_t* bytes, int length) override
    {
        Bytes answer = m_bus.Answer(Bytes(bytes, bytes + length));
        std::lock_guard<std::mutex> lock(m_lock);
        m_answer = answer;
        return length;
    }
    void SetBaudRate(uint32_t baud) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        bauds.push_back(baud);
    }
    std::vector<uint32_t> Bauds()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return bauds;
    }

    std::atomic<bool> opens{true};
    std::atomic<int> closes{0};

private:
    SimBus& m_bus;
    std::mutex m_lock;
    Bytes m_answer;
    std::vector<uint32_t> bauds;
};

// The bus behind "com2:" of the board root: a pseudo-terminal whose master
// end a thread serves, frame by frame.
class PtyBus {
public:
    PtyBus(SimBus& bus, const std::string& root) : m_bus(bus)
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            return;
        mkdir((root + "/dev").c_str(), 0755);
        m_link = root + "/dev/ttyS3";
        unlink(m_link.c_str());
        if (symlink(ptsname(m_master), m_link.c_str()) != 0)
            return;
        m_ok = true;
        m_thread = std::thread([this] { Serve(); });
    }
    ~PtyBus()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_master >= 0)
            close(m_master);
        if (!m_link.empty())
            unlink(m_link.c_str());
    }
    bool IsOk() const { return m_ok; }

private:
    void Serve()
    {
        Bytes pending;
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buf[512];
            const ssize_t r = read(m_master, buf, sizeof(buf));
            if (r <= 0) {
                Sleep(5);
                continue;
            }
            pending.insert(pending.end(), buf, buf + r);
            for (;;) {
                size_t som = 0;
                while (som < pending.size() && pending[som] != 0x53)
                    ++som;
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(som));
                if (pending.size() < 4)
                    break;
                const size_t length = pending[2] | (static_cast<size_t>(pending[3]) << 8);
                if (length < 6 || length > 256) {
                    pending.erase(pending.begin());
                    continue;
                }
                if (pending.size() < length)
                    break;
                Bytes frame{0xFF};
                frame.insert(frame.end(), pending.begin(), pending.begin() + static_cast<long>(length));
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
                const Bytes answer = m_bus.Answer(frame);
                if (!answer.empty() && write(m_master, answer.data(), answer.size()) < 0)
                    break;
            }
        }
    }

    SimBus& m_bus;
    int m_master = -1;
    std::string m_link;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Polls a condition every millisecond, for up to about ms of real time: the
// bound only ends a test that fails, a slow machine (the sanitizers) needs
// it wide.
template <typename F>
bool WaitFor(F condition, int ms = 20000)
{
    for (int i = 0; i < ms; ++i) {
        if (condition())
            return true;
        Sleep(1);
    }
    return condition();
}

}  // namespace osdptest
