// The real ZR-5 program on a simulated board, met by a host on its two host
// links: the RS-485 link through a pseudo-terminal and the IP link over UDP
// on the loopback interface of a network namespace the test makes. The host
// side is written here from the published protocol alone (frames, check
// bytes, packets, AES in ECB mode, message layouts); it shares no code with
// the program. The host configures a door, a schedule, an access level and a
// card, the program is stopped (SIGTERM) and killed (SIGKILL) and started
// again, and each time the card is granted again, the serial address is
// kept, and every grant reaches the host exactly once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>
#include "BuildSettings.h"
#include "main/tests/ExecBuiltProgram.h"
#include "platform/tests/PrivateNetwork.h"
#include "platform/tests/TempBoardRoot.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

const uint8_t kAck = 6;
const uint8_t kAddress = 0x85;      // the serial address the host gives the panel
const uint32_t kCard = 0x0A0001;    // a 24-bit card number
const uint8_t kLevel = 5;           // its access level
const uint8_t kSchedule = 2;        // valid all day, every day
const uint16_t kPanelUdpPort = 18810, kHostUdpPort = 18801;
// How long a presented card may take to be reported: a hang guard only (an
// emulated panel on a loaded machine took more than 10 s after a restart).
const long kGrantGuardMs = 60000;

long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// ---- serial frames -------------------------------------------------------

// Check byte: rotate the accumulator left, add each data byte; one more
// rotation; C = NOT (H + acc).
uint8_t CheckByte(uint8_t header, const uint8_t* data, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = static_cast<uint8_t>((acc << 1) | (acc >> 7));
        acc = static_cast<uint8_t>(acc + data[i]);
    }
    acc = static_cast<uint8_t>((acc << 1) | (acc >> 7));
    return static_cast<uint8_t>(~(header + acc));
}

Bytes Frame(uint8_t header, const Bytes& data)
{
    Bytes f{header, static_cast<uint8_t>(data.size() + 1)};
    f.reserve(f.size() + data.size());
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(CheckByte(header, data.data(), data.size()));
    return f;
}

// A message of the given code with its length byte, then the payload
// (message bytes 2..) zero-filled to length + 1 bytes.
Bytes Message(uint8_t code, uint8_t length, const Bytes& payload)
{
    Bytes m(length + 1u, 0);
    m[0] = code;
    m[1] = length;
    for (size_t i = 0; i < payload.size() && 2 + i < m.size(); ++i)
        m[2 + i] = payload[i];
    return m;
}

// The messages of a panel's answer frame (each occupies its length byte + 1
// bytes; the acknowledge message 1 is two bytes).
std::vector<Bytes> SplitMessages(const Bytes& data)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 1 < data.size()) {
        const uint8_t code = data[at] & 0x7F;
        const size_t size = code == 1 ? 2 : data[at + 1] + 1u;
        if (size < 2 || at + size > data.size())
            break;
        out.emplace_back(data.begin() + at, data.begin() + at + size);
        at += size;
    }
    return out;
}

// A grant of the card: access status report 9, access status 0, card
// number in bytes 5-8.
bool IsGrantOfCard(const Bytes& m)
{
    if (m.size() < 9 || (m[0] & 0x7F) != 9 || m[4] != 0)
        return false;
    const uint32_t card = m[5] | m[6] << 8 | m[7] << 16 | static_cast<uint32_t>(m[8]) << 24;
    return card == kCard;
}

// ---- the host's side of the serial line -----------------------------------

class SerialHost {
public:
    bool Create(const std::string& linkPath)
    {
        m_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_fd < 0 || grantpt(m_fd) != 0 || unlockpt(m_fd) != 0)
            return false;
        const char* name = ptsname(m_fd);
        return name != nullptr && symlink(name, linkPath.c_str()) == 0;
    }
    ~SerialHost()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    void Send(const Bytes& b) const
    {
        if (write(m_fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
            // A short write shows as a missing answer.
        }
    }
    // One byte within waitMs; -1 when none. While nobody holds the panel's
    // end the master reads fail: that counts as silence.
    int ReadByte(int waitMs) const
    {
        const auto start = Clock::now();
        while (MsSince(start) <= waitMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                uint8_t b;
                if (read(m_fd, &b, 1) == 1)
                    return b;
            }
            if (p.revents & (POLLHUP | POLLERR))
                usleep(20000);
        }
        return -1;
    }
    void Drain() const
    {
        while (ReadByte(30) >= 0) {
        }
    }
    // The panel's answer: a control byte, or a whole frame (checked).
    struct Answer {
        int control = -1;     // 4, 5, 6; -1 when a frame came or nothing
        bool frame = false;
        bool checkOk = false;
        uint8_t header = 0;
        Bytes data;
    };
    Answer Read(int waitMs) const
    {
        Answer a;
        const int first = ReadByte(waitMs);
        if (first < 0)
            return a;
        if ((first & 0x80) == 0) {
            a.control = first;
            return a;
        }
        const int length = ReadByte(500);
        if (length < 2)
            return a;
        Bytes rest;
        for (int i = 0; i < length; ++i) {
            const int b = ReadByte(500);
            if (b < 0)
                return a;
            rest.push_back(static_cast<uint8_t>(b));
        }
        a.frame = true;
        a.header = static_cast<uint8_t>(first);
        a.data.assign(rest.begin(), rest.end() - 1);
        a.checkOk = CheckByte(a.header, a.data.data(), a.data.size()) == rest.back();
        return a;
    }
    Answer Exchange(const Bytes& frame, int waitMs = 1500) const
    {
        Send(frame);
        return Read(waitMs);
    }

private:
    int m_fd = -1;
};

// ---- IP packets ------------------------------------------------------------

Bytes Ecb(bool encrypt, const Bytes& in, const uint8_t* key)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

void Put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

struct Packet {
    uint8_t linkId[4] = {0, 0, 0, 0};
    uint16_t number = 0;
    uint32_t request = 0;
    uint8_t code = 0;
    Bytes payload;
};

const uint8_t kHostMac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

// Flags 0x98, N, link id; the short session (kind 12321, MAC, packet
// number, request value, code), the payload, zero padded and encrypted;
// the 16-bit sum of everything before it.
Bytes EncodePacket(const Packet& p, const uint8_t* key)
{
    Bytes body;
    Put16(body, 12321);
    body.insert(body.end(), kHostMac, kHostMac + 6);
    Put16(body, p.number);
    Put16(body, static_cast<uint16_t>(p.request));
    Put16(body, static_cast<uint16_t>(p.request >> 16));
    body.push_back(p.code);
    body.insert(body.end(), p.payload.begin(), p.payload.end());
    body.resize((body.size() + 15) / 16 * 16, 0);
    const Bytes secret = Ecb(true, body, key);
    Bytes out{0x98};
    Put16(out, static_cast<uint16_t>(secret.size() + 2));
    out.insert(out.end(), p.linkId, p.linkId + 4);
    out.insert(out.end(), secret.begin(), secret.end());
    uint16_t sum = 0;
    for (uint8_t b : out)
        sum = static_cast<uint16_t>(sum + b);
    Put16(out, sum);
    return out;
}

// Every packet of a datagram that passes its sum and decrypts to a session.
std::vector<Packet> DecodeDatagram(const uint8_t* d, size_t n, const uint8_t* key)
{
    std::vector<Packet> out;
    size_t at = 0;
    while (at + 7 <= n) {
        const size_t bodyAndSum = Get16(d + at + 1);
        const size_t total = bodyAndSum + 7 - 2 + 2;   // header 7, body N - 2, sum 2
        if (bodyAndSum < 2 || at + total > n)
            break;
        uint16_t sum = 0;
        for (size_t i = 0; i < total - 2; ++i)
            sum = static_cast<uint16_t>(sum + d[at + i]);
        if (sum == Get16(d + at + total - 2) && (bodyAndSum - 2) % 16 == 0) {
            const Bytes body = Ecb(false, Bytes(d + at + 7, d + at + 7 + bodyAndSum - 2), key);
            const uint16_t kind = body.size() >= 15 ? Get16(body.data()) : 0;
            const size_t session = kind == 12321 ? 15 : kind == 23432 ? 23 : 0;
            if (session != 0 && body.size() >= session) {
                Packet p;
                memcpy(p.linkId, d + at + 3, 4);
                p.number = Get16(body.data() + 8);
                p.request = Get16(body.data() + 10) | static_cast<uint32_t>(Get16(body.data() + 12)) << 16;
                p.code = body[14];
                p.payload.assign(body.begin() + session, body.end());
                out.push_back(p);
            }
        }
        at += total;
    }
    return out;
}

class IpHost {
public:
    // The host's port 18801: on every address, or (beside a master
    // panel's slave poller, which holds 18801 on every address) on the
    // loopback address only.
    bool Open(bool loopbackOnly = false)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (loopbackOnly)
            setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kHostUdpPort);
        a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        return m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~IpHost()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    void Send(Packet p, const uint8_t* key)
    {
        p.number = ++m_number;
        const Bytes bytes = EncodePacket(p, key);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPanelUdpPort);
        to.sin_addr.s_addr = m_panel;
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        m_lastSent = p.number;
    }
    uint16_t LastSent() const { return m_lastSent; }
    // The panel's address (the simulated board binds to its interface's).
    void SetPanelAddress(const char* dotted) { m_panel = inet_addr(dotted); }
    // The next packet that passes `want` within waitMs; the others are kept
    // in `seen`.
    bool Receive(const uint8_t* key, const std::function<bool(const Packet&)>& want, int waitMs, Packet* got)
    {
        const auto start = Clock::now();
        for (;;) {
            for (size_t i = 0; i < m_pending.size(); ++i) {
                if (want(m_pending[i])) {
                    *got = m_pending[i];
                    m_pending.erase(m_pending.begin() + static_cast<long>(i));
                    return true;
                }
            }
            const long left = waitMs - MsSince(start);
            if (left < 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            uint8_t buffer[2048];
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                continue;
            for (const Packet& packet : DecodeDatagram(buffer, static_cast<size_t>(n), key))
                m_pending.push_back(packet);
        }
    }
    // Drops what came before (hellos of earlier runs).
    void Forget()
    {
        m_pending.clear();
        uint8_t buffer[2048];
        while (recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    }

private:
    int m_fd = -1;
    uint32_t m_panel = htonl(INADDR_LOOPBACK);
    uint16_t m_number = 0;
    uint16_t m_lastSent = 0;
    std::vector<Packet> m_pending;
};

// Whether something listens on a TCP port of the loopback address.
bool TcpConnects(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

const uint16_t kWebRequestPort = 18708;

// ---- the program ----------------------------------------------------------

std::string ControlCommand(const std::string& root, const std::string& line)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = root + "/sim/board.sock";
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            char c;
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 3000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
                answer += c;
        }
    }
    if (fd >= 0)
        close(fd);
    return answer;
}

// The 26-bit Wiegand frame of a 24-bit number: even parity over the first
// twelve data bits in front, odd parity over the last twelve behind.
std::string PresentCard(const std::string& root)
{
    const uint32_t data = kCard & 0xFFFFFF;
    const uint32_t even = __builtin_popcount(data >> 12) & 1;
    const uint32_t odd = (__builtin_popcount(data & 0xFFF) & 1) ^ 1;
    char line[48];
    snprintf(line, sizeof(line), "wiegand 1 26 %X", (even << 25) | (data << 1) | odd);
    return ControlCommand(root, line);
}

class Program {
public:
    explicit Program(std::string root, std::string netif = "lo") : m_root(std::move(root)), m_netif(std::move(netif)) {}
    ~Program() { Stop(SIGKILL); }
    bool Start()
    {
        ++m_starts;
        const std::string log = m_root + "/sim/zr5-" + std::to_string(m_starts) + ".log";
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            setenv("ZR5_ROOT", m_root.c_str(), 1);
            setenv("ZR5_NETIF", m_netif.c_str(), 1);
            // A restart of the program keeps the RAM disk, as a warm restart.
            if (m_starts > 1)
                setenv("ZR5_BOOT", "warm", 1);
            const std::string binary = std::string(ZR5_TEST_BINARY_DIR) + "/ZR-5";
            programtest::ExecBuiltProgram(binary);
            _exit(127);
        }
        if (m_pid < 0)
            return false;
        // Up when its control socket answers.
        const auto start = Clock::now();
        while (MsSince(start) < 30000) {
            if (ControlCommand(m_root, "help").size() > 0)
                return true;
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }
    // The end of the program's output of its last start (for a failure).
    std::string LogTail() const
    {
        std::ifstream f(m_root + "/sim/zr5-" + std::to_string(m_starts) + ".log");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }
    // The exit status, -1 when it had to be killed.
    int Stop(int signo)
    {
        if (m_pid <= 0)
            return 0;
        kill(m_pid, signo);
        int status = 0;
        const auto start = Clock::now();
        while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (MsSince(start) > 30000) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                return -1;
            }
            usleep(20000);
        }
        m_pid = -1;
        return status;
    }

    // A program that ended on its own (a restart it asked for: exit code
    // 64) is started again, as the board's start script does.
    bool KeepRunning()
    {
        int status;
        if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return Start();
        }
        return true;
    }

private:
    std::string m_root;
    std::string m_netif;
    pid_t m_pid = -1;
    int m_starts = 0;
};

// ---- running inside a network namespace of our own ------------------------

// Runs body in a child inside its own network namespace; the result is the
// list of failures ("" when none).
std::string RunInOwnNetwork(const std::function<std::string()>& body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // Where the test may not make a network namespace directly, inside a
        // user namespace of its own (where the program's co-processor thread
        // cannot have its real-time priority, and the program says so).
        std::string result = EnterPrivateNetwork(true);
        if (result.empty())
            result = body();
        if (result.empty())
            result = "ok";
        if (write(pipeFds[1], result.data(), result.size()) < 0) {
            // The parent sees no result.
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        result.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (result.empty())
        return "the host side ended without a result (status " + std::to_string(status) + ")";
    return result == "ok" ? std::string() : result;
}

// ---- the host's session ----------------------------------------------------

class Session {
public:
    explicit Session(const std::string& root) : m_root(root), m_program(root) {}

    std::string Run()
    {
        mkdir((m_root + "/dev").c_str(), 0755);
        mkdir((m_root + "/sim").c_str(), 0755);
        Require(m_serial.Create(m_root + "/dev/ttyS2"), "a pseudo-terminal for com1:");
        Require(m_ip.Open(), "the host's UDP port 18801 on loopback");
        if (!m_failures.empty())
            return m_failures;

        // A factory board: the host finds it, addresses it and loads a door,
        // a schedule, an access level and a card over RS-485.
        Require(m_program.Start(), "the program starts on a factory board");
        if (!m_failures.empty())
            return m_failures;

        DiscoverAndAddress();
        Configure();
        WaitForFiles({"Doors.DAT", "Schedules.DAT", "Cards.DAT", "Index.DAT"});
        StopInOrder("after the RS-485 host configured the panel");

        // Restarted: the address is kept and the card is granted.
        Require(m_program.Start(), "the program starts again after SIGTERM");
        GrantOverSerial("after the orderly stop");
        // Killed and restarted: the same, and nothing seen twice. The
        // definitions that this host never sent have no files (as a panel
        // of the earlier firmware left them, in both copies): they start
        // from their factory values and the rest stays.
        m_program.Stop(SIGKILL);
        for (const char* name : {"CardDrivers.DAT", "Inputs.DAT", "Outputs.DAT", "Relays.DAT", "RuntimeVariables.DAT"}) {
            unlink((m_root + "/RamDisk/" + name).c_str());
            unlink((m_root + "/NandDisk/RamDisk/" + name).c_str());
        }
        Require(m_program.Start(), "the program starts again after SIGKILL");
        GrantOverSerial("after the kill");

        // The IP link: the host takes the panel over by the tunnelled frames.
        m_program.Stop(SIGKILL);
        m_ip.Forget();
        Require(m_program.Start(), "the program starts for the IP host");
        TakeOverIpLink();
        GrantOverIp("over IP");
        StopInOrder("after the IP host took the panel over");
        m_ip.Forget();
        Require(m_program.Start(), "the program starts again for the IP host");
        TakeOverIpLink();
        GrantOverIp("over IP after the orderly stop");
        Check(m_grants == 4, "four grants were reported, saw " + std::to_string(m_grants));

        // A hard start (the database index is gone from both copies): the
        // IP link still knows its host and its link id from the IP record
        // and greets the host at once.
        StopInOrder("with the IP host online");
        unlink((m_root + "/RamDisk/Index.DAT").c_str());
        unlink((m_root + "/NandDisk/RamDisk/Index.DAT").c_str());
        m_ip.Forget();
        Require(m_program.Start(), "the program starts hard");
        Packet hello;
        Check(m_ip.Receive(Key(), [](const Packet& p) { return p.code == 114; }, 10000, &hello) &&
                  memcmp(hello.linkId, m_serialNumber, 4) == 0,
              "after a hard start the IP link sends its hello with its link id to the host of its IP record");
        StopInOrder("after the hard start");
        // For a look at a failed session: ZR5_KEEP_SESSION_ROOT=<folder>
        // keeps a copy of the board root.
        if (getenv("ZR5_KEEP_SESSION_ROOT") != nullptr && !m_failures.empty())
            system(("cp -a " + m_root + " " + getenv("ZR5_KEEP_SESSION_ROOT")).c_str());
        return m_failures;
    }

private:
    void Check(bool ok, const std::string& what)
    {
        if (!ok)
            m_failures += what + "\n";
    }
    // SIGTERM: the program stops its threads before their objects go and
    // exits with 0 (a fault at the stop ends it otherwise).
    void StopInOrder(const std::string& when)
    {
        const int stopped = m_program.Stop(SIGTERM);
        if (stopped != 0)
            Check(false, "an orderly stop " + when + " exits with 0 (status " + std::to_string(stopped) +
                             ")\nprogram output:\n" + m_program.LogTail());
    }
    void Require(bool ok, const std::string& what)
    {
        if (!ok)
            Check(false, "cannot: " + what + "\nprogram output:\n" + m_program.LogTail());
    }

    // Message 14 is the live controller status (the reset cause, the
    // status word ...), never a record of zeros.
    void CheckStatusMessage(const Bytes& m, const std::string& when)
    {
        if ((m[0] & 0x7F) != 14)
            return;
        bool any = false;
        for (size_t i = 2; i < m.size(); ++i)
            any = any || m[i] != 0;
        Check(any, when + ": message 14 carries the controller status");
    }

    // Once a host link has won, the links it excludes are closed: the web
    // request port always, the IP link when the serial link won.
    // The links go one after the other: each is waited for (the bounds only
    // end a failing test; a slow build needs them wide).
    void CheckExcludedLinksClosed(const std::string& when, bool ipToo)
    {
        auto start = Clock::now();
        while (TcpConnects(kWebRequestPort) && MsSince(start) < 20000)
            usleep(50000);
        Check(!TcpConnects(kWebRequestPort), when + ": the web link is closed");
        if (!ipToo)
            return;
        bool answered = true;
        start = Clock::now();
        while (answered && MsSince(start) < 20000) {
            m_ip.Forget();
            Packet read;
            read.code = 102;
            memcpy(read.linkId, m_linkId, 4);
            m_ip.Send(read, Key());
            Packet answer;
            answered = m_ip.Receive(Key(), [](const Packet& p) { return p.code == 102; }, 1000, &answer);
        }
        Check(!answered, when + ": the IP link no longer answers");
    }

    void WaitForFiles(const std::vector<std::string>& names)
    {
        const auto start = Clock::now();
        for (const std::string& name : names) {
            struct stat st;
            while (stat((m_root + "/RamDisk/" + name).c_str(), &st) != 0 && MsSince(start) < 20000)
                usleep(100000);
            Check(stat((m_root + "/RamDisk/" + name).c_str(), &st) == 0, name + " was saved");
        }
        // The delayed save writes every flagged type together; give it its
        // pass over the last of them.
        usleep(1500000);
    }

    // Discovery [60][29] answered with the serial number; then [60][30]
    // with that number gives the address of the header.
    void DiscoverAndAddress()
    {
        m_serial.Drain();
        SerialHost::Answer a;
        const auto start = Clock::now();
        do {
            a = m_serial.Exchange(Frame(0x80, {60, 29}), 1000);
        } while (!a.frame && MsSince(start) < 15000);
        Check(a.frame && a.checkOk && a.data.size() == 6 && a.data[0] == 60 && a.data[1] == 29,
              "the discovery answer [60][29][serial]");
        if (a.data.size() < 6)
            return;
        m_serial.Send({kAck});
        for (int i = 0; i < 4; ++i)
            m_serialNumber[i] = a.data[2 + i];
        const Bytes set = {60, 30, m_serialNumber[0], m_serialNumber[1], m_serialNumber[2], m_serialNumber[3]};
        const SerialHost::Answer b = m_serial.Exchange(Frame(kAddress, set));
        Check(b.control == kAck, "setting the address is acknowledged");
        // The first poll at the new address: the statistics report, then
        // whatever is pending.
        Poll("the first polls");
    }

    void Command(const Bytes& message, const std::string& what)
    {
        const SerialHost::Answer a = m_serial.Exchange(Frame(kAddress, message));
        Check(a.control == kAck, what + " is acknowledged (got " + std::to_string(a.control) + ")");
    }

    void Configure()
    {
        // The clock: the host's own time (a factory start set 2005-01-01).
        const time_t now = time(nullptr);
        tm t;
        localtime_r(&now, &t);
        Command(Message(61, 8,
                        {static_cast<uint8_t>((t.tm_year + 1900) / 100), static_cast<uint8_t>((t.tm_year + 1900) % 100),
                         static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_mday),
                         static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min),
                         static_cast<uint8_t>(t.tm_sec)}),
                "the clock");
        // Schedule 2: 00:00 to 23:59 on every day of the week.
        Command(Message(49, 104, {kSchedule, 0, 0, 23, 59, 0x7F}), "schedule 2");
        // Door 0 in use, opening times 30 and 120 s, unlock 5 and 40 s,
        // requests and cards accepted while open or unlocked, its reader a
        // card reader without keypad.
        Bytes door(126, 0);
        door[0] = 0;           // b2: door 0
        door[1] = 0x80;        // b3 bit 7: defined
        door[6] = 30;          // b8-9: opening time
        door[8] = 120;         // b10-11: extended opening time
        door[32] = 0xC0;       // b34: requests while open, cards while unlocked
        door[94] = 5;          // b96-97: unlock time
        door[96] = 40;         // b98-99: extended unlock time
        Command(Message(44, 127, door), "door 0");
        // Access level 5 at door 0 needs schedule 2 (bank 0: levels 0-124).
        Bytes levels(128, 0);
        levels[0] = 0;         // door
        levels[1] = 0;         // schedules per access level
        levels[2] = 0;         // bank
        levels[3 + kLevel] = kSchedule;
        Command(Message(51, 129, levels), "the access levels of door 0");
        // The card: add, not presented; a basic 40-byte record.
        const uint16_t from = static_cast<uint16_t>(20 | 1 << 7 | 1 << 11);     // 2020-01-01
        const uint16_t until = static_cast<uint16_t>(99 | 12 << 7 | 31 << 11);  // 2099-12-31
        Bytes card = {0, 0x81, 0, kLevel, 0, 0, 0, 0, 0,
                      static_cast<uint8_t>(kCard), static_cast<uint8_t>(kCard >> 8), static_cast<uint8_t>(kCard >> 16),
                      0, 0, 0, 0, 0,
                      static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8),
                      static_cast<uint8_t>(until), static_cast<uint8_t>(until >> 8)};
        card.resize(42, 0);
        Command(Message(26, 43, card), "the card");
    }

    // Polls until the panel has nothing more (ACK); every frame is checked
    // and acknowledged; grants of the card are counted.
    void Poll(const std::string& when, int* grants = nullptr)
    {
        for (int i = 0; i < 40; ++i) {
            const SerialHost::Answer a = m_serial.Exchange(Frame(kAddress, {0}));
            if (a.control == kAck)
                return;
            if (!a.frame) {
                Check(false, when + ": a poll at the address given before is answered (" + std::to_string(a.control) + ")");
                return;
            }
            Check(a.checkOk && a.header == kAddress, when + ": answer frames carry the address and a right check");
            for (const Bytes& m : SplitMessages(a.data)) {
                CheckStatusMessage(m, when);
                if (IsGrantOfCard(m)) {
                    ++m_grants;
                    if (grants)
                        ++*grants;
                }
            }
            m_serial.Send({kAck});
        }
        Check(false, when + ": the events end");
    }

    // After a start: polls at a pace the panel answers well within, until
    // its serial link has opened and answers.
    void WaitForSerialLink(const std::string& when)
    {
        m_serial.Drain();
        const auto start = Clock::now();
        SerialHost::Answer a;
        do {
            a = m_serial.Exchange(Frame(kAddress, {0}), 700);
        } while (a.control < 0 && !a.frame && MsSince(start) < 20000);
        if (a.frame) {
            int again = 0;
            for (const Bytes& m : SplitMessages(a.data))
                again += IsGrantOfCard(m) ? 1 : 0;
            m_grants += again;
            Check(again == 0, when + ": no grant is reported twice");
            m_serial.Send({kAck});
        }
        Check(a.control == kAck || a.frame, when + ": the panel answers at the address given before");
    }

    void GrantOverSerial(const std::string& when)
    {
        WaitForSerialLink(when);
        CheckExcludedLinksClosed(when, true);
        // Whatever the panel still owes (its start-up events) first: no
        // grant may come again.
        int again = 0;
        Poll(when + " (before the card)", &again);
        Check(again == 0, when + ": no grant is reported twice");
        Check(PresentCard(m_root) == "ok", when + ": the board takes the card");
        int grants = 0;
        const auto start = Clock::now();
        while (grants == 0 && MsSince(start) < kGrantGuardMs) {
            Poll(when, &grants);
            usleep(50000);
        }
        Check(grants == 1, when + ": the card is granted once (" + std::to_string(grants) + ")");
    }

    const uint8_t* Key() const { return reinterpret_cast<const uint8_t*>(ZR5_IPLINK_DEFAULT_KEY); }

    // The panel greets the host (hello 114); the host reads its link
    // definition (102), gives it its serial number as link id (101),
    // acknowledges the hello, and polls through the tunnel.
    void TakeOverIpLink()
    {
        Packet hello;
        const bool greeted =
            m_ip.Receive(Key(), [](const Packet& p) { return p.code == 114; }, 15000, &hello);
        Check(greeted, "the panel sends its hello to the host of its IP record");
        if (!greeted)
            return;
        memcpy(m_linkId, hello.linkId, 4);
        const bool registered = m_linkId[0] | m_linkId[1] | m_linkId[2] | m_linkId[3];
        if (!registered) {
            Packet read;
            read.code = 102;
            m_ip.Send(read, Key());
            Packet definition;
            const bool got = m_ip.Receive(
                Key(), [](const Packet& p) { return p.code == 102 && p.payload.size() >= 397; }, 3000, &definition);
            Check(got, "the panel answers 102 with its link definition");
            if (!got)
                return;
            Bytes d(definition.payload.begin(), definition.payload.begin() + 397);
            memcpy(d.data() + 63, m_serialNumber, 4);   // link id: the serial number, most significant first
            Packet write;
            write.code = 101;
            write.payload = d;
            m_ip.Send(write, Key());
            const uint16_t number = m_ip.LastSent();
            Packet ack;
            Check(m_ip.Receive(
                      Key(),
                      [number](const Packet& p) { return p.code == 6 && p.payload.size() >= 2 && Get16(p.payload.data()) == number; },
                      3000, &ack),
                  "the new link definition is acknowledged");
            memcpy(m_linkId, m_serialNumber, 4);
        }
        Packet ackHello;
        memcpy(ackHello.linkId, m_linkId, 4);
        ackHello.code = 6;
        Put16(ackHello.payload, hello.number);
        m_ip.Send(ackHello, Key());
        // The first tunnelled poll starts the poller, which answers its
        // first poll with its link statistics.
        Bytes first;
        Check(TunnelPoll(&first, nullptr, 10000) && !first.empty(), "the first tunnelled poll is answered");
        Check(first.size() >= 3 && (first[2] & 0x7F) == 93, "the first tunnelled answer is the statistics report");
        CheckExcludedLinksClosed("over IP", false);
    }

    // One tunnelled poll. The panel acknowledges the packet (6); an answer
    // frame comes back as message 0 and is acknowledged in turn, which
    // acknowledges the frame; a panel with nothing to say sends nothing
    // more. answer empty: nothing came within half the link's 2.5 s
    // receive wait (an answer that waited for that wait is late whatever
    // the load). False when the poll itself was not acknowledged.
    bool TunnelPoll(Bytes* answer, long* ms, long waitMs = 1250)
    {
        answer->clear();
        Packet poll;
        memcpy(poll.linkId, m_linkId, 4);
        poll.code = 0;
        poll.payload = Frame(kAddress, {0});
        const auto sent = Clock::now();
        m_ip.Send(poll, Key());
        const uint16_t number = m_ip.LastSent();
        Packet got;
        const bool acknowledged = m_ip.Receive(
            Key(), [number](const Packet& p) { return p.code == 6 && p.payload.size() >= 2 && Get16(p.payload.data()) == number; },
            waitMs, &got);
        const long left = waitMs - MsSince(sent);
        if (!m_ip.Receive(Key(), [](const Packet& p) { return p.code == 0 && p.payload.size() >= 3; }, left > 0 ? left : 0, &got))
            return acknowledged;
        if (ms)
            *ms = MsSince(sent);
        Packet ack;
        memcpy(ack.linkId, m_linkId, 4);
        ack.code = 6;
        Put16(ack.payload, got.number);
        m_ip.Send(ack, Key());
        *answer = got.payload;
        return acknowledged;
    }

    // Tunnelled polls until the panel has nothing more; grants are counted
    // and the fastest answer time kept.
    int PollOverIp(const std::string& when, long* fastest)
    {
        int grants = 0;
        for (int i = 0; i < 40; ++i) {
            Bytes a;
            long ms = -1;
            if (!TunnelPoll(&a, &ms))
                Check(false, when + ": a tunnelled poll is acknowledged");
            if (a.empty()) {
                // Nothing more, unless an answer still comes: one that
                // waited for the link's receive time-out.
                Packet late;
                Check(!m_ip.Receive(Key(), [](const Packet& p) { return p.code == 0; }, 3000, &late),
                      when + ": a tunnelled answer came only after the link's receive time-out");
                return grants;
            }
            if (fastest && (*fastest < 0 || ms < *fastest))
                *fastest = ms;
            if (a.size() < 3 || (a[0] & 0x80) == 0 || a[1] < 2 || a[1] + 2u > a.size()) {
                Check(false, when + ": a tunnelled answer is a whole frame");
                return grants;
            }
            a.resize(a[1] + 2u);   // the rest is the packet's padding
            const Bytes data(a.begin() + 2, a.end() - 1);
            Check(CheckByte(a[0], data.data(), data.size()) == a.back() && a[0] == kAddress,
                  when + ": tunnelled answer frames carry the address and a right check");
            for (const Bytes& m : SplitMessages(data)) {
                CheckStatusMessage(m, when);
                if (IsGrantOfCard(m))
                    ++grants;
            }
        }
        Check(false, when + ": the events end");
        return grants;
    }

    void GrantOverIp(const std::string& when)
    {
        long fastest = -1;
        Check(PollOverIp(when + " (before the card)", &fastest) == 0, when + ": no grant is reported twice");
        Check(PresentCard(m_root) == "ok", when + ": the board takes the card");
        int grants = 0;
        const auto start = Clock::now();
        while (grants == 0 && MsSince(start) < kGrantGuardMs) {
            grants += PollOverIp(when, &fastest);
            usleep(50000);
        }
        m_grants += grants;
        Check(grants == 1, when + ": the card is granted once (" + std::to_string(grants) + ")");
        Check(fastest >= 0 && fastest < 50, when + ": the fastest tunnelled answer took " + std::to_string(fastest) + " ms");
    }

    std::string m_root;
    Program m_program;
    SerialHost m_serial;
    IpHost m_ip;
    uint8_t m_serialNumber[4] = {0, 0, 0, 0};
    uint8_t m_linkId[4] = {0, 0, 0, 0};
    int m_grants = 0;
    std::string m_failures;
};

}  // namespace

TEST(HostLinkSession, HostConfiguredPanelKeepsItsCardAddressAndEventsOverRestarts)
{
    TempBoardRoot root;
    const std::string failures = RunInOwnNetwork([&root] { return Session(root.Root()).Run(); });
    EXPECT_EQ(failures, "");
}

namespace {

// Whether a UDP port of the loopback address is held (by the panel).
bool UdpPortHeld(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    if (fd >= 0)
        close(fd);
    return held;
}

// A factory board whose network settings an installer set to the link mode:
// started again, its IP link (its port open either way) answers a host's
// read of its link definition, or not.
std::string IpLinkInLinkMode(const std::string& root, unsigned mode, bool answers)
{
    const std::string when = "link mode " + std::to_string(mode) + ": ";
    mkdir((root + "/sim").c_str(), 0755);
    Program program(root);
    IpHost host;
    if (!host.Open())
        return when + "the host's UDP port 18801 cannot be opened";
    if (!program.Start())
        return when + "the program does not start on a factory board\n" + program.LogTail();
    if (ControlCommand(root, "linkmode " + std::to_string(mode)) != "ok")
        return when + "the board does not take the link mode";
    if (program.Stop(SIGTERM) != 0)
        return when + "the program does not stop in order\n" + program.LogTail();
    if (!program.Start())
        return when + "the program does not start again\n" + program.LogTail();
    const auto start = Clock::now();
    while (!UdpPortHeld(kPanelUdpPort) && MsSince(start) < 30000)
        usleep(50000);
    if (!UdpPortHeld(kPanelUdpPort))
        return when + "the IP link never opened its port\n" + program.LogTail();
    const uint8_t* key = reinterpret_cast<const uint8_t*>(ZR5_IPLINK_DEFAULT_KEY);
    Packet read;
    read.code = 102;
    Packet answer;
    bool answered = false;
    for (int i = 0; i < 5 && !answered; ++i) {
        host.Send(read, key);
        answered = host.Receive(
            key, [](const Packet& p) { return p.code == 102 && p.payload.size() >= 397; }, 1000, &answer);
    }
    const std::string log = program.LogTail();
    if (program.Stop(SIGTERM) != 0)
        return when + "the program does not stop in order\n" + log;
    if (answered != answers)
        return when + (answers ? "the IP link does not answer its host" : "the closed IP link answers") + "\n" + log;
    return "";
}

}  // namespace

TEST(HostLinkSession, TheLinkModeOfTheNetworkSettingsOpensOrClosesTheIpLink)
{
    const struct {
        unsigned mode;
        bool answers;
    } cases[] = {{3, true}, {5, false}};
    for (const auto& c : cases) {
        TempBoardRoot root;
        EXPECT_EQ(RunInOwnNetwork([&] { return IpLinkInLinkMode(root.Root(), c.mode, c.answers); }), "");
    }
}

namespace {

// Gives a factory board its own serial number and MAC address (the board
// data block at the start of its flash partition 3: serial at 92, MAC at
// 100, the byte sum of 0 to 1019 at 1020).
bool GiveBoardItsOwnSerial(const std::string& root, uint32_t serial)
{
    const std::string path = root + "/dev/mtd3";
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    uint8_t pcb[1024];
    bool ok = fd >= 0 && pread(fd, pcb, sizeof(pcb), 0) == static_cast<ssize_t>(sizeof(pcb));
    if (ok) {
        memcpy(pcb + 92, &serial, 4);
        pcb[105] = static_cast<uint8_t>(pcb[105] ^ 0x5A);
        uint32_t sum = 0;
        for (int i = 0; i < 1020; ++i)
            sum += pcb[i];
        memcpy(pcb + 1020, &sum, 4);
        ok = pwrite(fd, pcb, sizeof(pcb), 0) == static_cast<ssize_t>(sizeof(pcb));
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

bool InterfaceUp(const char* name, const char* address)
{
    const std::string cmd = std::string("ip link set lo up && ip addr add ") + address + "/31 dev " + name +
                            " && ip link set " + name + " up";
    return system(cmd.c_str()) == 0;
}

const uint32_t kSlaveSerial = 100002;
const uint8_t kSlaveAddress = 0x81;
const uint8_t kMasterAddress = 0x85;
const uint8_t kSiteId[4] = {0x00, 0x5E, 0x17, 0xE1};   // the host's id of the site: not a panel's serial

// A master panel and an IP slave panel in two network namespaces joined by
// a veth pair, a point-to-point link 10.77.0.0/31 - 10.77.0.1/31; the host,
// beside the master, sends the master the slave's entry and then talks to
// the slave through it. (The simulated boards bind their sockets to their
// interface's address, where a subnet broadcast does not arrive; on a /31
// link the subnet's broadcast address, where the master looks for its
// slave, is the peer itself.)
class MasterAndSlave {
public:
    MasterAndSlave(const std::string& masterRoot, const std::string& slaveRoot)
        : m_masterRoot(masterRoot), m_slaveRoot(slaveRoot), m_master(masterRoot, "zr5m")
    {
    }
    ~MasterAndSlave()
    {
        if (m_slaveSide > 0) {
            kill(m_slaveSide, SIGTERM);
            waitpid(m_slaveSide, nullptr, 0);
        }
    }

    std::string Run()
    {
        if (!StartSlaveSide())
            return m_failures + "cannot: the slave panel in a namespace of its own\n";
        Require(m_ip.Open(true), "the host's UDP port 18801 on the loopback address");
        m_ip.SetPanelAddress("10.77.0.0");
        Require(m_master.Start(), "the master panel starts");
        if (!m_failures.empty())
            return m_failures;
        RegisterMaster();
        if (!m_failures.empty())
            return m_failures;
        // The first tunnelled frame starts the master's poller; it gives
        // the master its serial address. Then the host writes the slave's
        // entry, which the running poller takes up.
        Tunnel(Frame(kMasterAddress, AddressQuery(m_masterSerial)));
        Pump(2000, nullptr);
        WriteMasterDefinition(true);
        // The poller finds the slave by its serial number, writes its link
        // definition (the slave restarts for it) and starts its poller; the
        // host addresses it through the master and polls it until it answers.
        bool online = false;
        const auto start = Clock::now();
        while (!online && MsSince(start) < 90000) {
            Tunnel(Frame(kSlaveAddress, AddressQuery(kSlaveSerial)));
            Tunnel(Frame(kSlaveAddress, {0}));
            online = Pump(1500, [](const Packet& p) { return p.code == 0 && !p.payload.empty() && p.payload[0] == kSlaveAddress; });
        }
        Check(online, "the IP slave answers the host through the master");
        if (!online) {
            if (getenv("ZR5_KEEP_SESSION_ROOT") != nullptr)
                system(("cp -a " + m_masterRoot + " " + getenv("ZR5_KEEP_SESSION_ROOT") + "-master; cp -a " + m_slaveRoot + " " +
                        getenv("ZR5_KEEP_SESSION_ROOT") + "-slave")
                           .c_str());
            return m_failures;
        }
        // Polled through the master (which waits 1 s for an IP slave's
        // answer) it stays online, and a card read at the slave reaches the
        // host.
        m_lost = 0;
        for (int i = 0; i < 10; ++i) {
            Tunnel(Frame(kSlaveAddress, {0}));
            Pump(1000, nullptr);
        }
        Check(ControlCommand(m_slaveRoot, "wiegand 1 26 " + WiegandHex()) == "ok", "the slave's board takes the card");
        // Each of the slave's answers reaches the host well within the
        // link's 2.5 s receive wait, hop by hop; a poll that finds nothing
        // gets no answer, and none comes later either.
        bool reported = false;
        const auto asked = Clock::now();
        const auto isSlaveAnswer = [](const Packet& p) {
            return p.code == 0 && p.payload.size() >= 3 && p.payload[0] == kSlaveAddress;
        };
        while (!reported && MsSince(asked) < 20000) {
            Tunnel(Frame(kSlaveAddress, {0}));
            Packet answer;
            if (!Pump(1250, isSlaveAnswer, &answer)) {
                Check(!Pump(2000, isSlaveAnswer, &answer),
                      "an answer of the slave came only after a link's receive time-out");
                continue;
            }
            const Bytes data(answer.payload.begin() + 2,
                             answer.payload.begin() + std::min<size_t>(answer.payload.size(), answer.payload[1] + 1u));
            for (const Bytes& m : SplitMessages(data))
                if (m.size() >= 9 && (m[0] & 0x7F) == 9 &&
                    (m[5] | m[6] << 8 | m[7] << 16 | static_cast<uint32_t>(m[8]) << 24) == kCard)
                    reported = true;
        }
        Check(reported, "the card read at the slave reaches the host through the master");
        Check(m_lost == 0, "the master reported the slave lost " + std::to_string(m_lost) + " times");
        const int stopped = m_master.Stop(SIGTERM);
        Check(stopped == 0, "the master's orderly stop exits with 0 (status " + std::to_string(stopped) + ")");
        return m_failures;
    }

private:
    void Check(bool ok, const std::string& what)
    {
        if (!ok)
            m_failures += what + "\n";
    }
    void Require(bool ok, const std::string& what)
    {
        if (!ok)
            Check(false, "cannot: " + what + "\nprogram output:\n" + m_master.LogTail());
    }
    const uint8_t* Key() const { return reinterpret_cast<const uint8_t*>(ZR5_IPLINK_DEFAULT_KEY); }

    static std::string WiegandHex()
    {
        const uint32_t data = kCard & 0xFFFFFF;
        const uint32_t even = __builtin_popcount(data >> 12) & 1;
        const uint32_t odd = (__builtin_popcount(data & 0xFFF) & 1) ^ 1;
        char text[16];
        snprintf(text, sizeof(text), "%X", (even << 25) | (data << 1) | odd);
        return text;
    }
    static Bytes AddressQuery(uint32_t serial)
    {
        return {60, 30, static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
    }

    // The slave side: a child in a network namespace of its own holding one
    // end of the veth pair; it prepares the slave's board, then keeps the
    // slave program running (restarting it when it asks for a restart).
    bool StartSlaveSide()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        m_slaveSide = fork();
        if (m_slaveSide == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            if (unshare(CLONE_NEWNET) != 0)
                _exit(2);
            if (write(ready[1], "n", 1) != 1)
                _exit(2);
            for (int i = 0; i < 200 && if_nametoindex("zr5s") == 0; ++i)
                usleep(50000);
            if (!InterfaceUp("zr5s", "10.77.0.1"))
                _exit(3);
            {
                Program factory(m_slaveRoot, "zr5s");
                if (!factory.Start())
                    _exit(4);
                if (factory.Stop(SIGTERM) != 0)
                    _exit(8);
            }
            if (!GiveBoardItsOwnSerial(m_slaveRoot, kSlaveSerial))
                _exit(5);
            Program slave(m_slaveRoot, "zr5s");
            if (!slave.Start())
                _exit(6);
            if (write(ready[1], "s", 1) != 1)
                _exit(7);
            for (;;) {
                slave.KeepRunning();
                usleep(100000);
            }
        }
        close(ready[1]);
        char c = 0;
        bool ok = read(ready[0], &c, 1) == 1 && c == 'n';
        ok = ok && system(("ip link add zr5m type veth peer name zr5s netns " + std::to_string(m_slaveSide)).c_str()) == 0;
        ok = ok && InterfaceUp("zr5m", "10.77.0.0");
        ok = ok && read(ready[0], &c, 1) == 1 && c == 's';
        close(ready[0]);
        if (!ok)
            Check(false, "the veth pair between the namespaces, or the slave's start");
        return ok;
    }

    // The master's link definition written with the site id as link id;
    // its hello is then acknowledged, which registers it.
    void RegisterMaster()
    {
        WriteMasterDefinition(false);
        Packet hello;
        Check(m_ip.Receive(Key(), [](const Packet& p) { return p.code == 114; }, 25000, &hello),
              "the master greets the host");
        Packet ackHello;
        memcpy(ackHello.linkId, kSiteId, 4);
        ackHello.code = 6;
        Put16(ackHello.payload, hello.number);
        m_ip.Send(ackHello, Key());
    }

    // The master's link definition read (102) and written back (101) with
    // the site id as link id and, when asked, the slave at address 1.
    void WriteMasterDefinition(bool withSlave)
    {
        Packet read;
        memcpy(read.linkId, m_linkId, 4);
        // Asked until the master's IP link has started.
        read.code = 102;
        Packet definition;
        bool got = false;
        const auto start = Clock::now();
        while (!got && MsSince(start) < 30000) {
            m_ip.Send(read, Key());
            got = m_ip.Receive(
                Key(), [](const Packet& p) { return p.code == 102 && p.payload.size() >= 397; }, 1000, &definition);
        }
        Check(got, "the master answers 102 with its link definition");
        if (!got) {
            m_failures += m_master.LogTail();
            return;
        }
        Bytes d(definition.payload.begin(), definition.payload.begin() + 397);
        memcpy(&m_masterSerial, d.data() + 205 + 1, 4);   // entry 0 holds the panel's own serial number
        memcpy(d.data() + 63, kSiteId, 4);
        if (withSlave) {
            uint8_t* entry = d.data() + 205 + 6 * 1;
            entry[0] = 0;                                  // type
            memcpy(entry + 1, &kSlaveSerial, 4);           // serial number
            entry[5] = 99;                                 // state: changed (to be set up)
        }
        Packet write;
        memcpy(write.linkId, m_linkId, 4);
        write.code = 101;
        write.payload = d;
        m_ip.Send(write, Key());
        const uint16_t number = m_ip.LastSent();
        Packet ack;
        Check(m_ip.Receive(
                  Key(),
                  [number](const Packet& p) { return p.code == 6 && p.payload.size() >= 2 && Get16(p.payload.data()) == number; },
                  3000, &ack),
              "the master's new link definition is acknowledged");
        memcpy(m_linkId, kSiteId, 4);
    }

    void Tunnel(const Bytes& frame)
    {
        Packet p;
        memcpy(p.linkId, kSiteId, 4);
        p.code = 0;
        p.payload = frame;
        m_ip.Send(p, Key());
    }

    // Takes the master's packets for ms (or until `until` matches one):
    // every packet it queued is acknowledged, lost-slave reports counted.
    bool Pump(long ms, const std::function<bool(const Packet&)>& until, Packet* matched = nullptr)
    {
        const auto start = Clock::now();
        while (MsSince(start) < ms) {
            m_slaveSideAlive = m_slaveSideAlive && waitpid(m_slaveSide, nullptr, WNOHANG) == 0;
            m_master.KeepRunning();
            Packet p;
            if (!m_ip.Receive(Key(), [](const Packet&) { return true; }, 100, &p))
                continue;
            if (p.code == 112)
                ++m_lost;
            if (p.code != 6 && p.code != 114 && p.code != 102) {
                Packet ack;
                memcpy(ack.linkId, kSiteId, 4);
                ack.code = 6;
                Put16(ack.payload, p.number);
                m_ip.Send(ack, Key());
            }
            if (until && until(p)) {
                if (matched)
                    *matched = p;
                return true;
            }
        }
        return false;
    }

    std::string m_masterRoot, m_slaveRoot;
    Program m_master;
    IpHost m_ip;
    pid_t m_slaveSide = -1;
    bool m_slaveSideAlive = true;
    uint32_t m_masterSerial = 0;
    uint8_t m_linkId[4] = {0, 0, 0, 0};
    int m_lost = 0;
    std::string m_failures;
};

}  // namespace

TEST(HostLinkSession, MasterPanelKeepsItsIpSlaveOnline)
{
    TempBoardRoot master;
    TempBoardRoot slave;
    const std::string failures = RunInOwnNetwork([&] { return MasterAndSlave(master.Root(), slave.Root()).Run(); });
    EXPECT_EQ(failures, "");
}
