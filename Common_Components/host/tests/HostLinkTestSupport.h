// Support for the host-link tests: a pseudo-terminal standing in for a
// serial line (the test holds the host's end), and a link without a port
// that records what it would send.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <cstdint>
#include <string>
#include <vector>
#include "host/CCorvaneCommon.h"
#include "host/SerialLinkFrame.h"

typedef std::vector<uint8_t> Bytes;

inline Bytes Frame(uint8_t header, const Bytes& data)
{
    Bytes f{header, static_cast<uint8_t>(data.size() + 1)};
    f.reserve(f.size() + data.size() + 1);
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(SerialLinkCheckByte(header, data.data(), static_cast<unsigned>(data.size())));
    return f;
}

// The host's end of a serial line; the controller's end is linked at a
// board device path (dev/ttyS2 is "com1:", dev/ttyS4 "com3:").
class HostLine {
public:
    HostLine() : m_fd(-1) {}
    ~HostLine()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Create(const std::string& root, const std::string& device)
    {
        m_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_fd < 0 || grantpt(m_fd) != 0 || unlockpt(m_fd) != 0)
            return false;
        const char* name = ptsname(m_fd);
        return name != nullptr && symlink(name, (root + device).c_str()) == 0;
    }
    void Send(const Bytes& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // Reads until count bytes came or waitMs passed without a byte.
    Bytes Receive(size_t count, int waitMs = 1500) const
    {
        Bytes out;
        while (out.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0 || (p.revents & POLLIN) == 0)
                break;
            uint8_t buffer[300];
            const ssize_t n = read(m_fd, buffer, count - out.size() < sizeof(buffer) ? count - out.size() : sizeof(buffer));
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    // What arrives within a short time (for "no answer").
    Bytes Quiet(int waitMs = 120) const { return Receive(512, waitMs); }
    Bytes Exchange(const Bytes& bytes, size_t count) const
    {
        Send(bytes);
        return Receive(count);
    }

private:
    int m_fd;
};

// A link without a port: what it sends is recorded, time-outs are ignored.
class RecordingLink : public CCorvaneCommon {
public:
    explicit RecordingLink(CCoreProtocol* protocol, CCorvaneCommon* partner = nullptr, Role role = kRoleOther)
        : CCorvaneCommon(protocol, partner, role)
    {
    }
    Bytes FeedAll(const Bytes& bytes)
    {
        sent.clear();
        for (uint8_t b : bytes)
            FeedLinkByte(b);
        return sent;
    }
    Bytes sent;
    unsigned responseTicks = 0;

protected:
    void ApplyPendingBaudRate() override {}
    void StartReceiveTimer(unsigned) override { m_receiver.Restart(); }
    void CountBadFrame() override {}
    void SendFrame(bool noAwait) override
    {
        ClearReply();
        if (!noAwait)
            m_reply.awaitingControlByte = 1;
        sent.insert(sent.end(), m_answer.Bytes(), m_answer.Bytes() + m_answer.Size());
    }
    void SendControlByte(uint8_t byte) override { sent.push_back(byte); }
    void OnValidFrame() override {}
    void StartResponseTimer(unsigned ticks) override { responseTicks = ticks; }
    unsigned ShortInterByteTicks() const override { return 5; }
};
