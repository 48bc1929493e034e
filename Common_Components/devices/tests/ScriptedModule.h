// An expansion module on the far end of a pseudo-terminal: it speaks the
// module bus from the module's side (scan, address assignment,
// authentication, parameters, configuration and state commands, poll-all
// answers) with the same codec, and records what it was sent.
//
// Like a module on a real bus it copes with a controller whose windows it
// missed: a command that comes again with the same SEQ (the controller's
// next attempt) is answered with the answer already given, not acted on
// twice; a poll-all answer that was not acknowledged is sent again (at the
// second poll-all after it); an address assignment keeps the module's keys
// and set-up unless it answers asking to be set up again.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "BuildSettings.h"
#include "devices/CModuleAuthentication.h"
#include "devices/CModuleBusCodec.h"
#include "devices/ModuleBusFrame.h"

struct ReceivedCommand {
    uint8_t address;
    uint8_t command;
    uint8_t keyIndex;
    std::vector<uint8_t> data;   // body bytes after the length byte
};

class ScriptedModule {
public:
    ScriptedModule(uint32_t serial, uint8_t moduleClass) : m_serial(serial), m_class(moduleClass)
    {
        memset(m_version, 0, sizeof(m_version));
    }
    ~ScriptedModule() { Stop(); }

    // Links root + device to a new pty and starts answering on its master end.
    bool Attach(const std::string& root, const std::string& device)
    {
        m_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_fd < 0 || grantpt(m_fd) != 0 || unlockpt(m_fd) != 0)
            return false;
        const char* name = ptsname(m_fd);
        if (name == nullptr || symlink(name, (root + device).c_str()) != 0)
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    // Behaviour.
    std::atomic<bool> silent{false};          // answers nothing at all
    std::atomic<uint8_t> assignAnswer{1};     // status sub-code answering an assignment (10: set me up again)
    void SetFirmware(const uint8_t* version4, uint32_t checksum)
    {
        std::lock_guard<std::mutex> l(m_lock);
        memcpy(m_version, version4, 4);
        m_checksum = checksum;
    }
    // A reply sent in the next poll-all window (code, body data).
    void QueuePollAnswer(uint8_t code, const std::vector<uint8_t>& data)
    {
        std::lock_guard<std::mutex> l(m_lock);
        Outgoing o;
        o.code = code;
        o.data = data;
        m_outbox.push_back(o);
    }
    // A raw frame sent in the next poll-all window in place of a reply.
    void QueueRawPollAnswer(const std::vector<uint8_t>& frame)
    {
        std::lock_guard<std::mutex> l(m_lock);
        Outgoing o;
        o.raw = frame;
        m_outbox.push_back(o);
    }
    // Builds a reply as this module would send it in the poll window
    // (without sending or counting it).
    std::vector<uint8_t> BuildReply(uint8_t code, const std::vector<uint8_t>& data, uint8_t seq)
    {
        uint8_t out[ModuleBus::kMaxFrame];
        unsigned n = m_keys.BuildFrame(out, sizeof(out), m_address, code, seq, data.data(),
                                       static_cast<unsigned>(data.size()), ModuleBus::kKeyBroadcast);
        return std::vector<uint8_t>(out, out + n);
    }
    // A reply sent twice with the same SEQ in the next poll-all window.
    void QueueRepeatedPollAnswer(uint8_t code, const std::vector<uint8_t>& data)
    {
        std::lock_guard<std::mutex> l(m_lock);
        Outgoing o;
        o.code = code;
        o.data = data;
        o.repeat = true;
        m_outbox.push_back(o);
    }

    uint8_t Address() const { return m_address.load(); }
    // Authenticated since the last assignment that asked to be set up again.
    bool Authenticated() const { return m_authenticated.load(); }
    // Handshakes completed so far.
    unsigned Authentications() const { return m_authentications.load(); }
    // Commands that came again with the SEQ of the one handled before them
    // (answered again, not recorded among the commands).
    unsigned Repeats() const { return m_repeats.load(); }
    // Poll-all answers sent again because no acknowledgement came for them.
    unsigned Resends() const { return m_resends.load(); }
    bool HasFrameKeys() const { return m_frameKeys.load(); }

    std::vector<ReceivedCommand> Commands()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_received;
    }
    std::vector<ReceivedCommand> CommandsOf(uint8_t command)
    {
        std::vector<ReceivedCommand> out;
        for (const ReceivedCommand& c : Commands())
            if (c.command == command)
                out.push_back(c);
        return out;
    }
    void ClearCommands()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_received.clear();
    }
    // The default is generous: it only runs out when the condition never comes.
    bool WaitFor(const std::function<bool()>& done, int ms = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool WaitForCommand(uint8_t command, int ms = 30000)
    {
        return WaitFor([&] { return !CommandsOf(command).empty(); }, ms);
    }

private:
    struct Outgoing {
        uint8_t code = 0;
        std::vector<uint8_t> data;
        bool repeat = false;
        std::vector<uint8_t> raw;   // a raw frame in place of a reply
        // Once sent: its SEQ, the assignment it was numbered under and the
        // poll-alls seen since it went.
        bool sent = false;
        uint8_t seq = 0;
        unsigned assignment = 0;
        unsigned pollAlls = 0;
    };
    // An answer that got no acknowledgement goes again at the second
    // poll-all after it: the first may have been sent before the answer
    // reached the controller, which acknowledges it behind that window.
    static constexpr unsigned kResendAfterPollAlls = 2;

    void Run()
    {
        std::vector<uint8_t> buffer;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0 || (p.revents & POLLIN) == 0)
                continue;
            uint8_t chunk[512];
            ssize_t n = read(m_fd, chunk, sizeof(chunk));
            if (n <= 0)
                continue;
            buffer.insert(buffer.end(), chunk, chunk + n);
            for (;;) {
                while (!buffer.empty() && buffer[0] != ModuleBus::kStartByte)
                    buffer.erase(buffer.begin());
                if (buffer.size() < ModuleBus::kFrameOverhead)
                    break;
                const unsigned size = buffer[1] + ModuleBus::kFrameOverhead;
                if (buffer.size() < size)
                    break;
                std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + size);
                buffer.erase(buffer.begin(), buffer.begin() + size);
                Handle(frame);
            }
        }
    }

    const uint8_t* KeyOf(uint8_t keyIndex)
    {
        if (keyIndex == ModuleBus::kKeySession)
            return m_keys.Key(ModuleBus::kKeySession, 0);
        return m_keys.Key(keyIndex, 0);
    }

    void Handle(const std::vector<uint8_t>& f)
    {
        using namespace ModuleBus;
        const unsigned len = f[1];
        if (Get16(f.data() + kHeaderSize + len) != FrameCrc(f.data(), kHeaderSize + len))
            return;
        const uint8_t to = f[2];
        ReceivedCommand c;
        c.address = to;
        c.keyIndex = f[3];
        uint8_t seq = 0;
        if (len == 0) {
            c.command = 0;
        } else {
            uint8_t plain[kBlockRoom] = {};
            const uint8_t* key = KeyOf(f[3]);
            if (key == nullptr || !AesEcb(key, f.data() + kHeaderSize, plain, len, false))
                return;
            if (Get16(plain + kMarkerOffset) != static_cast<uint16_t>(ZR5_MODULE_FRAME_MARKER)) {
                // The controller's next attempt at the challenge still comes
                // under the initial key after the session key has replaced it.
                if (f[3] != kKeySession || !m_haveInitialKey ||
                    !AesEcb(m_initialKey, f.data() + kHeaderSize, plain, len, false) ||
                    Get16(plain + kMarkerOffset) != static_cast<uint16_t>(ZR5_MODULE_FRAME_MARKER))
                    return;
            }
            c.command = plain[kCodeOffset];
            seq = plain[kSeqOffset];
            const uint8_t body = plain[kBodyOffset];
            c.data.assign(plain + kBodyOffset + 1, plain + kBodyOffset + (body != 0 ? body : 1));
        }
        if (to != kAddressPollAll && to != kAddressBroadcast && (to != m_address || m_address == 0))
            return;
        const bool addressed = to == m_address && len != 0 && !silent;
        if (addressed && m_haveLast && seq == m_lastSeq && c.command == m_lastCommand) {
            // The controller's next attempt at a command already handled:
            // the answer it missed goes again; the command is not done twice.
            ++m_repeats;
            if (!m_lastAnswer.empty())
                (void)!write(m_fd, m_lastAnswer.data(), m_lastAnswer.size());
            return;
        }
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_received.push_back(c);
        }
        if (silent)
            return;
        if (addressed)
            m_lastAnswer.clear();
        m_capture = addressed;
        Respond(c);
        m_capture = false;
        if (addressed) {
            m_haveLast = true;
            m_lastSeq = seq;
            m_lastCommand = c.command;
        }
    }

    void Send(uint8_t from, uint8_t code, const std::vector<uint8_t>& data, uint8_t seq)
    {
        uint8_t out[ModuleBus::kMaxFrame];
        unsigned n = m_keys.BuildFrame(out, sizeof(out), from, code, seq, data.data(),
                                       static_cast<unsigned>(data.size()), ModuleBus::kKeyBroadcast);
        if (n == 0)
            return;
        if (m_capture)
            m_lastAnswer.insert(m_lastAnswer.end(), out, out + n);
        if (write(m_fd, out, n) != static_cast<ssize_t>(n))
            return;
    }
    void Answer(uint8_t code, const std::vector<uint8_t>& data) { Send(m_address, code, data, ++m_txnSeq); }
    void Status(uint8_t sub) { Answer(1, {sub, 0}); }

    std::vector<uint8_t> Identification()
    {
        std::lock_guard<std::mutex> l(m_lock);
        std::vector<uint8_t> d(105, 0);
        ModuleBus::Put32(d.data() + 8, m_serial);
        ModuleBus::Put32(d.data() + 64, m_checksum);
        memcpy(d.data() + 84, m_version, 4);
        d[88] = m_class;
        return d;
    }

    void Respond(const ReceivedCommand& c)
    {
        using namespace ModuleBus;
        switch (c.command) {
        case 0: {
            if (m_address == 0)
                return;
            std::vector<Outgoing> out;
            {
                std::lock_guard<std::mutex> l(m_lock);
                // What was not acknowledged goes again under its SEQ, or
                // under a new one when an assignment has handed out new
                // counters since (the controller has not taken it then).
                for (Outgoing& o : m_outbox) {
                    const bool renumber = !o.sent || (o.raw.empty() && o.assignment != m_assignments);
                    if (!renumber && ++o.pollAlls < kResendAfterPollAlls)
                        continue;
                    if (o.sent)
                        ++m_resends;
                    if (renumber && o.raw.empty())
                        o.seq = ++m_pollSeq;
                    o.assignment = m_assignments;
                    o.sent = true;
                    o.pollAlls = 0;
                    out.push_back(o);
                }
            }
            for (const Outgoing& o : out) {
                if (!o.raw.empty()) {
                    if (write(m_fd, o.raw.data(), o.raw.size()) != static_cast<ssize_t>(o.raw.size()))
                        return;
                    continue;
                }
                Send(m_address, o.code, o.data, o.seq);
                if (o.repeat)
                    Send(m_address, o.code, o.data, o.seq);
            }
            return;
        }
        case 1: {
            // The acknowledgement names the poll counter of the answer
            // taken; a raw frame has none, any acknowledgement after it
            // answers it.
            std::lock_guard<std::mutex> l(m_lock);
            for (auto it = m_outbox.begin(); it != m_outbox.end();) {
                const bool answered = it->sent && (!it->raw.empty() || (it->assignment == m_assignments &&
                                                                        c.data.size() >= 2 && it->seq == c.data[1]));
                it = answered ? m_outbox.erase(it) : it + 1;
            }
            return;
        }
        case 3:
            if (m_address == 0)
                Send(0, 11, Identification(), 0);
            return;
        case 5:
            if (Get32(c.data.data() + 1) != m_serial)
                return;
            m_address = c.data[0];
            m_txnSeq = c.data[5];
            m_pollSeq = c.data[6];
            m_haveLast = false;
            {
                std::lock_guard<std::mutex> l(m_lock);
                ++m_assignments;
            }
            if (assignAnswer == 10)
                m_authenticated = false;
            Status(assignAnswer);
            return;
        case 10:
            if (Get32(c.data.data()) != m_serial)
                return;
            if (c.address == kAddressBroadcast && m_address == 0)
                Send(0, 11, Identification(), 0);
            else
                Answer(11, Identification());
            return;
        case 13: {
            uint8_t key[16];
            CModuleAuthentication::DeriveInitialKey(m_serial, key);
            m_keys.SetSessionKey(0, key);
            memcpy(m_initialKey, key, sizeof(m_initialKey));
            m_haveInitialKey = true;
            RandomBytes(m_challenge, sizeof(m_challenge));
            Answer(14, std::vector<uint8_t>(m_challenge, m_challenge + 16));
            return;
        }
        case 15: {
            // The controller's challenge, given back rotated left by one byte.
            const uint8_t* cc = c.data.data();
            std::vector<uint8_t> answer(16);
            for (unsigned i = 0; i < 16; ++i)
                answer[i] = cc[(i + 1) % 16];
            Answer(15, answer);
            uint8_t session[16];
            CModuleAuthentication::DeriveSessionKey(m_challenge, cc, session);
            m_keys.SetSessionKey(0, session);
            m_authenticated = true;
            ++m_authentications;
            return;
        }
        case 32:
            for (uint8_t k = 0; k < 5; ++k)
                m_keys.SetFrameKey(static_cast<uint8_t>(2 + k), c.data.data() + 5 + 16 * k);
            m_frameKeys = true;
            Status(1);
            return;
        default:
            Status(1);
            return;
        }
    }

    uint32_t m_serial;
    uint8_t m_class;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint8_t> m_address{0};
    std::atomic<bool> m_authenticated{false};
    std::atomic<unsigned> m_authentications{0};
    std::atomic<unsigned> m_repeats{0};
    std::atomic<unsigned> m_resends{0};
    std::atomic<bool> m_frameKeys{false};
    uint8_t m_txnSeq = 0;
    uint8_t m_pollSeq = 0;
    // The last addressed command handled (its SEQ and code) and the answer
    // written to it (receive thread only).
    bool m_haveLast = false;
    uint8_t m_lastSeq = 0;
    uint8_t m_lastCommand = 0;
    bool m_capture = false;
    std::vector<uint8_t> m_lastAnswer;
    unsigned m_assignments = 0;   // under m_lock
    uint8_t m_challenge[16] = {};
    uint8_t m_initialKey[16] = {};
    bool m_haveInitialKey = false;
    uint8_t m_version[4];
    uint32_t m_checksum = 0;
    CModuleBusCodec m_keys;
    std::mutex m_lock;
    std::vector<ReceivedCommand> m_received;
    std::deque<Outgoing> m_outbox;
};
