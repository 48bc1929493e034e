// The cloud link against a real mosquitto broker on a loopback port: the
// test plays the cloud service with its own MQTT client.
#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "host/CMQTT.h"
#include "host/CloudLink.h"
#include "platform/DebugLog.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Polls every 5 ms until done() holds or ms have passed on the steady clock. The condition is
// tested before the deadline, so it runs at least once even with ms = 0. Callers use it for state
// that another thread or process changes.
bool WaitFor(const std::function<bool()>& done, int ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the broker can bind the port itself. Returns 0 when a
// step fails.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A completed TCP connect is the whole test: it shows that something listens on the port, without
// exchanging any MQTT packet.
bool Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A mosquitto broker of this test on a free loopback port.
class Broker {
public:
    ~Broker() { Kill(); }
    // The broker program: on PATH, or where Debian installs it (/usr/sbin,
    // which an ordinary user's PATH lacks); empty when it is not installed.
    static std::string Program()
    {
        std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
        // Appended behind the user's entries, so a broker found on PATH wins over the system
        // folders.
        path += ":/usr/sbin:/usr/local/sbin";
        size_t start = 0;
        // Using <= also visits an entry that ends exactly at the end of the text; start then
        // becomes size + 1 and the loop stops. Empty entries are skipped by end > start. With PATH
        // unset, for example, the text begins with ':' and the first entry has start = end = 0,
        // which would otherwise give "/mosquitto" in the root folder.
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string candidate = path.substr(start, end - start) + "/mosquitto";
            if (end > start && access(candidate.c_str(), X_OK) == 0)
                return candidate;
            start = end + 1;
        }
        return std::string();
    }
    bool Start(const std::string& folder)
    {
        const std::string program = Program();
        if (program.empty())
            return false;
        port = FreeLoopbackPort();
        const std::string config = folder + "/mosquitto.conf";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the broker is started and reads it.
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        m_pid = fork();
        // In the child, exec replaces the test program. If exec fails, _exit ends the child
        // without running the exit handlers or flushing the stdio buffers copied from the test
        // process.
        if (m_pid == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execl(program.c_str(), "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid < 0)
            return false;
        // The wait ends when the port accepts or when the broker has exited, so a rejected
        // configuration does not use up the full three seconds. The second Accepts tells the two
        // outcomes apart.
        return WaitFor([this] { return Accepts(port) || waitpid(m_pid, nullptr, WNOHANG) == m_pid; }) && Accepts(port);
    }
    // A stopped process keeps its sockets open, so clients stay connected and can still send, but
    // nothing is confirmed until Resume. The event tests depend on this state.
    void Pause() { kill(m_pid, SIGSTOP); }
    void Resume() { kill(m_pid, SIGCONT); }
    // SIGKILL also ends a broker that is paused, and gives it no chance to close its connections
    // in an orderly way. waitpid collects the exit status, and resetting m_pid makes a second
    // call, such as the destructor's, do nothing.
    void Kill()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    int port = 0;

private:
    pid_t m_pid = -1;
};

struct Received {
    std::string topic;
    Bytes payload;
};

// Runs a program with its arguments; fd 0 and 1 of the child from in/out
// (-1: unchanged). The pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, int in, int out)
{
    // The pointers refer to the strings in args, which stay alive through the exec. The list is
    // built before the fork so that the child allocates nothing, and it must end with a null
    // pointer for execvp.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 leaves the new descriptor without close-on-exec, so a pipe end opened with
        // O_CLOEXEC reaches the program as fd 0 or 1 while the original number is closed by exec.
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The cloud service's side, in processes of its own: mosquitto_sub takes
// everything under the link's topics, mosquitto_pub sends each command.
class CloudPeer {
public:
    ~CloudPeer() { Stop(); }
    bool Start(int port)
    {
        m_port = std::to_string(port);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        // The format prints one line per message with the payload in hex, so binary bytes and
        // newlines in a payload cannot break the line structure that Read() relies on.
        m_sub = Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", m_port, "-V", "5", "-q", "1", "-t", "tembrav1/ctrl/#",
                       "-F", "%t %x"},
                      -1, fds[1]);
        // The parent must give up its copy of the write end. Otherwise Read() would not see the
        // end of the pipe when mosquitto_sub exits, and the join in Stop() would hang.
        close(fds[1]);
        m_out = fds[0];
        if (m_sub < 0)
            return false;
        m_reader = std::thread([this] { Read(); });
        // Subscribed once a probe comes back.
        Bytes probe;
        // A probe published before the subscription is active is not delivered, so it is sent
        // again, up to 60 times with a 50 ms wait each. Probes that arrive late stay in m_received
        // under their own topic and do not disturb the other lookups.
        for (int i = 0; i < 60; ++i) {
            Publish("tembrav1/ctrl/probe", {'p'});
            if (Next("tembrav1/ctrl/probe", &probe, 50))
                return true;
        }
        return false;
    }
    // The order matters: ending mosquitto_sub closes the pipe, which ends the reader thread, and
    // only after the join is the descriptor closed that this thread was reading. Calling it again
    // is harmless, since each step checks its own state.
    void Stop()
    {
        if (m_sub > 0) {
            kill(m_sub, SIGTERM);
            waitpid(m_sub, nullptr, 0);
            m_sub = -1;
        }
        if (m_reader.joinable())
            m_reader.join();
        if (m_out >= 0)
            close(m_out);
        m_out = -1;
    }
    void Publish(const std::string& topic, const Bytes& payload)
    {
        int fds[2];
        // Close-on-exec keeps the write end out of mosquitto_pub. With a copy of it open, the
        // program would not see the end of its own input and would wait forever.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        const pid_t pid = Spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", m_port, "-V", "5", "-q", "1", "-t", topic, "-s"},
                                fds[0], -1);
        close(fds[0]);
        // An empty payload writes nothing; closing the pipe then makes mosquitto_pub send an empty
        // message.
        if (!payload.empty() && write(fds[1], payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
            ADD_FAILURE() << "payload not handed to mosquitto_pub";
        // The option -s takes all of standard input as one message, so this close is what
        // completes the payload. Waiting for the program afterwards keeps successive commands in
        // call order.
        close(fds[1]);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    // The next message on the topic (removed from what arrived).
    bool Next(const std::string& topic, Bytes* payload, int ms = 3000)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The deadline is fixed once, so arrivals on other topics wake the loop without extending
        // the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The list is searched before waiting, so a message that came before the call is found
            // as well. The search runs from the oldest entry, and messages on other topics are
            // left in place for later calls. On a timeout the payload is unchanged.
            for (auto it = m_received.begin(); it != m_received.end(); ++it) {
                if (it->topic == topic) {
                    *payload = it->payload;
                    m_received.erase(it);
                    return true;
                }
            }
            if (m_arrived.wait_until(lock, end) == std::cv_status::timeout)
                return false;
        }
    }
    // Counts what has arrived and was not yet taken by Next(), without waiting. A zero therefore
    // means "none so far", and a test needs an earlier event that makes this conclusive.
    size_t Count(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const Received& r : m_received)
            n += r.topic == topic ? 1 : 0;
        return n;
    }

private:
    // Lines "<topic> <payload in hex>".
    void Read()
    {
        std::string line;
        char c;
        // Runs on the reader thread until the pipe ends or fails, which is how Stop() gets it to
        // finish.
        while (read(m_out, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            const size_t space = line.find(' ');
            Received r;
            r.topic = line.substr(0, space);
            // Each pair of hex digits becomes one byte: "topic 0a1f" gives 0x0A, 0x1F. A line
            // without a space is taken as a topic with an empty payload.
            for (size_t i = space == std::string::npos ? line.size() : space + 1; i + 1 < line.size(); i += 2)
                r.payload.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
            line.clear();
            {
                // Parsing is done outside the lock; it is held just for the append, because the
                // test thread searches the same list.
                std::lock_guard<std::mutex> lock(m_lock);
                m_received.push_back(r);
            }
            m_arrived.notify_all();
        }
    }
    std::string m_port;
    pid_t m_sub = -1;
    int m_out = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    // In order of arrival and guarded by m_lock, since the reader thread adds to it while the test
    // thread searches and removes.
    std::vector<Received> m_received;
};

// The last part of these topics is the device id that CloudRecord() stores for a provisioned
// controller; change both together.
const char kCommandTopic[] = "tembrav1/ctrl/NCMD/dev7";
const char kDataTopic[] = "tembrav1/ctrl/NDATA/dev7";
const char kEventTopic[] = "tembrav1/ctrl/NEVENT/dev7";
const char kBirthTopic[] = "tembrav1/ctrl/NBIRTH/dev7";

// Builds the settings for a link to the test's broker. Without provisioning, the device id,
// customer id and password keep what SetVarlixDefaults left there.
_VarlixSystem CloudRecord(int port, bool provisioned)
{
    _VarlixSystem r;
    memset(&r, 0, sizeof(r));
    SetVarlixDefaults(r);
    // The product mode is reached through its byte offset in the record; IsCloudProductMode() is
    // tested below by changing the same byte.
    reinterpret_cast<uint8_t*>(&r)[kProductModeOffset] = kProductModeCloud;
    strcpy(r.eth0Mac, "00-11-22-33-44-55");
    strcpy(r.cloud.brokerHost, "127.0.0.1");
    r.cloud.brokerPort = static_cast<uint16_t>(port);
    // Exactly ten characters are copied, without a terminating zero.
    memcpy(r.cloud.serialNumber, "SN12345678", 10);
    if (provisioned) {
        strcpy(r.cloud.deviceId, "dev7");
        strcpy(r.cloud.customerId, "cust3");
        strcpy(r.cloud.password, "cloud-pass");
        r.cloud.provisioned = 1;
    }
    return r;
}

// Least significant byte first: 0x1122334455667788 becomes 88 77 66 55 44 33 22 11.
Bytes Le64(uint64_t v)
{
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The inverse of Le64 for the first eight bytes; whatever follows is ignored. A payload shorter
// than eight bytes gives 0, because the size is checked before each access.
uint64_t SequenceOf(const Bytes& payload)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0 && payload.size() >= 8; --i)
        v = (v << 8) | payload[i];
    return v;
}

// A command on the wire is the eight-byte sequence id followed directly by the message, whose
// first byte is the code and whose second is the length.
Bytes Command(uint64_t sequence, const Bytes& message)
{
    Bytes b = Le64(sequence);
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

// Component-status request for the controller status: code 30, length 9.
const Bytes kStatusRequest = {30, 9, 2, 0, 0, 0, 0, 0, 0, 0};

// Gives each test its own controller, event buffer, broker and cloud peer. The link is left to the
// tests, because they need it with different settings.
class CloudLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((root.Root() + "/RamDisk").c_str(), 0755);
        SetLogLevel(5);
        controller.reset(new CController(false));
        g_Controller = controller.get();
        controller->definition.localDecisionMode = 2;   // no time stamps between the events
        events.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
        ASSERT_TRUE(events->Open());
        protocol.SetEventBuffer(events.get());
        ASSERT_FALSE(Broker::Program().empty()) << "mosquitto is not installed (scripts/install-deps installs it)";
        // The broker has to run first, since the peer needs its port. A fatal failure in SetUp
        // skips the test body, while TearDown still runs.
        ASSERT_TRUE(broker.Start(root.Root())) << "mosquitto could not be started on a loopback port";
        ASSERT_TRUE(peer.Start(broker.port)) << "mosquitto_sub did not subscribe";
    }
    // The link's thread changes the host state under the component lock.
    uint8_t StatusPending()
    {
        MutexLocker lock(controller->ComponentLock());
        return protocol.HostState().status.pending;
    }
    void TearDown() override
    {
        // The link goes first because its thread works with the protocol and the event buffer. The
        // protocol then drops its pointer before the buffer is destroyed, and the global pointer
        // is cleared before the controller it refers to.
        link.reset();
        protocol.SetEventBuffer(nullptr);
        events.reset();
        g_Controller = nullptr;
        controller.reset();
        SetLogLevel(1);
    }
    // The provisioned link, connected once its birth message arrived.
    void StartLink()
    {
        // The peer is already subscribed from SetUp, so the birth message cannot be missed. Taking
        // it here also means the link is connected before a test pauses the broker or sends
        // commands.
        link = CreateCloudLink(CloudRecord(broker.port, true), &protocol, nullptr);
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(link->StartThread());
        Bytes birth;
        ASSERT_TRUE(peer.Next(kBirthTopic, &birth));
        EXPECT_EQ(std::string(birth.begin(), birth.end()), "Online");
    }
    // Fills all twelve data bytes with a rising pattern, so 0x10 gives 0x10 to 0x1B. How many of
    // them are sent depends on the code, as the sizes checked in the tests show.
    void AddEvent(uint8_t code, uint8_t first)
    {
        EventRecord r = {};
        r.code = code;
        for (uint8_t i = 0; i < 12; ++i)
            r.data[i] = static_cast<uint8_t>(first + i);
        ASSERT_TRUE(events->AddEvent(r));
    }

    // Declared first and so destroyed last, after the broker and the other members that use files
    // below this folder.
    ScopedBoardRoot root;
    std::unique_ptr<CController> controller;
    std::unique_ptr<CEventBuffer> events;
    CCoreProtocol protocol;
    Broker broker;
    // Declared after the broker, so mosquitto_sub is ended before the broker is killed.
    CloudPeer peer;
    std::unique_ptr<CMQTT> link;
};

}  // namespace

TEST(CloudLinkSettings, BrokerUriClientIdAndProductMode)
{
    struct Case {
        uint8_t uriType;
        uint16_t port;
        const char* uri;
    };
    // Types 0, 1 and 2 select tcp, ssl and wss. Port 443 gives wss whatever the type says, and the
    // unknown type 7 falls back to tcp.
    const Case cases[] = {
        {0, 1883, "tcp://broker.test:1883"}, {1, 8883, "ssl://broker.test:8883"},
        {2, 8080, "wss://broker.test:8080"}, {0, 443, "wss://broker.test:443"},
        {1, 443, "wss://broker.test:443"},   {7, 1, "tcp://broker.test:1"},
    };
    for (const Case& c : cases) {
        _VarlixSystem r = CloudRecord(c.port, false);
        strcpy(r.cloud.brokerHost, "broker.test");
        r.cloud.uriType = c.uriType;
        CMQTT link(nullptr);
        link.SetBrokerConfiguration(r);
        EXPECT_STREQ(link.State().brokerUri, c.uri) << int(c.uriType) << " " << c.port;
        EXPECT_STREQ(link.State().macText, "00:11:22:33:44:55");
        EXPECT_STREQ(link.State().serialText, "SN12345678");
    }
    // A host text that fills its field is cut, never read past.
    _VarlixSystem r = CloudRecord(1883, false);
    // Leaves no terminating zero in the field; the expected address keeps 64 characters of it.
    memset(r.cloud.brokerHost, 'h', sizeof(r.cloud.brokerHost));
    CMQTT link(nullptr);
    link.SetBrokerConfiguration(r);
    EXPECT_EQ(std::string(link.State().brokerUri), "tcp://" + std::string(64, 'h') + ":1883");

    EXPECT_TRUE(IsCloudProductMode(r));
    // With another product mode, no link is created at all.
    reinterpret_cast<uint8_t*>(&r)[kProductModeOffset] = 0;
    EXPECT_FALSE(IsCloudProductMode(r));
    EXPECT_EQ(CreateCloudLink(r, nullptr, nullptr), nullptr);
}

TEST(CloudLinkSettings, ConnackCredentialsAreStoredWithoutLoggingThePassword)
{
    ScopedBoardRoot root;
    SetLogLevel(5);
    CMQTT link(nullptr);
    link.SetBrokerConfiguration(CloudRecord(1883, false));
    EXPECT_FALSE(link.SaveProvisioning());   // nothing arrived yet
    std::vector<VarlixCloudBlock> written;
    // Keeps a copy of each block handed over, so the test can inspect what would be stored;
    // returning true reports the write as successful.
    link.SetCloudBlockWriter([&written](const VarlixCloudBlock& b) {
        written.push_back(b);
        return true;
    });
    MQTTProperties properties = MQTTProperties_initializer;
    auto add = [&properties](const char* name, const char* value) {
        MQTTProperty p;
        memset(&p, 0, sizeof(p));
        p.identifier = MQTTPROPERTY_CODE_USER_PROPERTY;
        p.value.data.data = const_cast<char*>(name);
        p.value.data.len = static_cast<int>(strlen(name));
        p.value.value.data = const_cast<char*>(value);
        p.value.value.len = static_cast<int>(strlen(value));
        MQTTProperties_add(&properties, &p);
    };
    add("customerId", "cust-0123456789");   // longer than its field
    add("deviceId", "d42");
    add("password", "Zq7-unlogged-Secret");
    // Besides logging, this call takes the credentials out of the properties, as the state checked
    // below shows. It stands in for the broker's reply to a connection.
    link.LogProperties(&properties);
    MQTTProperties_free(&properties);
    // The 15-character id is cut to its first seven characters, both in the state and in the
    // stored block.
    EXPECT_STREQ(link.State().customerId, "cust-01");
    EXPECT_STREQ(link.State().deviceId, "d42");

    ASSERT_TRUE(link.SaveProvisioning());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].provisioned, 1);
    EXPECT_STREQ(written[0].customerId, "cust-01");
    EXPECT_STREQ(written[0].deviceId, "d42");
    EXPECT_STREQ(written[0].password, "Zq7-unlogged-Secret");
    EXPECT_EQ(memcmp(written[0].serialNumber, "SN12345678", 10), 0);
    EXPECT_EQ(written[0].userName[0], '\0');   // no connection was made
    EXPECT_TRUE(link.IsProvisioned());

    const DebugLog& log = DebugLog::Instance();
    const std::string text(log.Buffer(), log.Used());
    // Finding the device id proves that the properties were logged at this level. Without that,
    // the missing password in the next check would prove nothing.
    EXPECT_NE(text.find("user property deviceId = d42"), std::string::npos);
    EXPECT_EQ(text.find("Zq7-unlogged-Secret"), std::string::npos);
    SetLogLevel(1);
}

TEST_F(CloudLinkTest, CommandIsExecutedAndAnsweredWithItsSequenceId)
{
    StartLink();
    // All eight bytes differ, so a swapped or dropped byte in the answer would show.
    const uint64_t sequence = 0x1122334455667788ull;
    peer.Publish(kCommandTopic, Command(sequence, kStatusRequest));
    Bytes answer;
    ASSERT_TRUE(peer.Next(kDataTopic, &answer));
    Bytes expected = Le64(sequence);
    // The answer is nine bytes: the id as it was sent, then a result byte, 0 for executed and 1
    // for refused.
    expected.push_back(0);
    EXPECT_EQ(answer, expected);
    // The request was executed: its answer comes as events, a time stamp
    // then the controller status.
    Bytes stamp;
    Bytes status;
    ASSERT_TRUE(peer.Next(kEventTopic, &stamp));
    ASSERT_TRUE(peer.Next(kEventTopic, &status));
    // Byte 8 is the first one behind the sequence id and holds the event code in its low seven
    // bits; the top bit is masked off before comparing.
    EXPECT_EQ(stamp[8] & 0x7F, 13);
    EXPECT_EQ(status[8] & 0x7F, 14);
    // The length in byte 9 counts itself but not the code, so the total is eight for the id, one
    // for the code, plus that length.
    EXPECT_EQ(status.size(), 8u + status[9] + 1u);
    EXPECT_EQ(SequenceOf(status), SequenceOf(stamp) + 1);
    // The link's thread clears the pending bits in its own time, so the test polls instead of
    // checking once.
    EXPECT_TRUE(WaitFor([this] { return StatusPending() == 0; }));

    // A code the command table does not serve is answered "refused".
    peer.Publish(kCommandTopic, Command(42, {25, 3, 1, 2, 3}));
    ASSERT_TRUE(peer.Next(kDataTopic, &answer));
    expected = Le64(42);
    expected.push_back(1);
    EXPECT_EQ(answer, expected);
}

TEST_F(CloudLinkTest, BadCommandPayloadsAreRefused)
{
    StartLink();
    Bytes tooLong = kStatusRequest;
    // The length byte can describe at most 255 bytes behind the code, 256 in all, so a message of
    // 300 bytes cannot be valid.
    tooLong.resize(300, 0);
    tooLong[1] = 255;
    // The length 9 plus the code covers ten bytes, and this message has eleven.
    Bytes trailing = kStatusRequest;
    trailing.push_back(0);
    Bytes lengthPastEnd = kStatusRequest;
    // The length 40 would need 41 bytes, and ten are there.
    lengthPastEnd[1] = 40;
    const Bytes refused[] = {
        Command(1, {}),                         // a sequence id only
        Command(2, {30}),                       // no length byte
        Command(3, lengthPastEnd),              // longer than what came
        Command(4, trailing),                   // bytes behind the message
        Command(5, tooLong),                    // more than one message can hold
        Command(6, {60, 200, 0, 0}),            // a query sub-code without a size
    };
    // Each answer is awaited before the next command goes out, so a missing or doubled answer
    // shows up as a wrong sequence id.
    for (const Bytes& payload : refused) {
        peer.Publish(kCommandTopic, payload);
        Bytes answer;
        ASSERT_TRUE(peer.Next(kDataTopic, &answer));
        ASSERT_EQ(answer.size(), 9u);
        EXPECT_EQ(SequenceOf(answer), SequenceOf(payload));
        EXPECT_EQ(answer[8], 1) << "command " << SequenceOf(payload);
    }
    // Several of the refused payloads begin as a status request; nothing pending shows that none
    // of them was partly executed.
    EXPECT_EQ(StatusPending(), 0);
    // Too short to carry a sequence id: no answer at all; the next command
    // is answered as the next one.
    peer.Publish(kCommandTopic, {1, 2, 3, 4, 5});
    peer.Publish(kCommandTopic, Command(9, {25, 1}));
    Bytes answer;
    ASSERT_TRUE(peer.Next(kDataTopic, &answer));
    // Had the short payload been answered, that answer would have come first and carried another
    // id.
    EXPECT_EQ(SequenceOf(answer), 9u);
    EXPECT_EQ(peer.Count(kDataTopic), 0u);
}

TEST_F(CloudLinkTest, EventsLeaveTheBufferOnlyOnceTheBrokerConfirmedThem)
{
    StartLink();
    // Paused before the events are added, so no confirmation can come back before the count is
    // checked.
    broker.Pause();
    AddEvent(8, 0x10);   // length 5
    AddEvent(5, 0x20);   // length 3
    // The link may pack the first record before the second is there: that
    // pack waits for its confirmation before the next one goes.
    ASSERT_TRUE(WaitFor([this] { return events->GetReadCursor() >= 1; }));
    // Gives the link time in which it would remove the records if sending alone were enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(events->GetEventCount(), 2u);   // sent, not yet confirmed

    broker.Resume();
    Bytes first;
    Bytes second;
    ASSERT_TRUE(peer.Next(kEventTopic, &first));
    ASSERT_TRUE(peer.Next(kEventTopic, &second));
    // Eight bytes of id, one of code and a length of 5 make 14; with length 3 the second message
    // has 12.
    ASSERT_EQ(first.size(), 14u);
    ASSERT_EQ(second.size(), 12u);
    EXPECT_EQ(SequenceOf(second), SequenceOf(first) + 1);
    EXPECT_EQ(first[8], 8);
    EXPECT_EQ(first[9], 5);
    EXPECT_EQ(second[8], 5);
    EXPECT_EQ(second[9], 3);
    // The peer can receive the messages before the link has handled their confirmations, so the
    // emptying is awaited.
    EXPECT_TRUE(WaitFor([this] { return events->GetEventCount() == 0; }));
    EXPECT_EQ(events->GetReadCursor(), 0u);
}

TEST_F(CloudLinkTest, LostBrokerConnectionKeepsTheEvents)
{
    StartLink();
    broker.Pause();
    AddEvent(8, 0x10);
    AddEvent(5, 0x20);
    // Sent and not confirmed: both records, or the first alone when the link
    // packed it before the second was there.
    ASSERT_TRUE(WaitFor([this] { return events->GetReadCursor() >= 1; }));
    // Ending the paused process closes its sockets, which the link sees as a lost connection. No
    // broker is started again, so the link cannot come back during the test.
    broker.Kill();
    // The unconfirmed records are read again once the link is back.
    ASSERT_TRUE(WaitFor([this] { return events->GetReadCursor() == 0; }));
    EXPECT_NE(link->ConnectionState(), kCloudConnected);
    // Setting the read cursor back removes nothing: both records are still there to be sent again.
    EXPECT_EQ(events->GetEventCount(), 2u);
}

TEST_F(CloudLinkTest, ConnectionWithoutCredentialsLeavesTheControllerUnprovisioned)
{
    link = CreateCloudLink(CloudRecord(broker.port, false), &protocol, nullptr);
    ASSERT_NE(link, nullptr);
    int writes = 0;
    // The counter is raised before the comparison, so the writer reports success on each call and
    // a write would be seen in writes.
    link->SetCloudBlockWriter([&writes](const VarlixCloudBlock&) { return ++writes != 0; });
    ASSERT_TRUE(link->StartThread());
    // This broker accepts anonymous clients and returns no credentials; the link's thread is
    // expected to end by itself. Once it has ended, the checks below cannot be overtaken by a late
    // write.
    ASSERT_TRUE(WaitFor([this] { return !link->IsThreadRunning(); }));
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(link->IsProvisioned());
    EXPECT_EQ(peer.Count(kBirthTopic), 0u);
}
