// postrelay against a small stand-in for the controller's web request
// server on a loopback port: the body goes over unchanged, the framed answer
// comes back as the body of "200 OK", and every broken answer gives 503.
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "GatewayTestSupport.h"
#include "postrelay/PostRelay.h"

using namespace gateway_test;

namespace {

const std::string kOk = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string k503 = "Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\n";

// Builds a length-prefixed frame: four bytes, lowest first, that count themselves as well as the
// payload. An 11-byte payload gives 15, stored as 0F 00 00 00, and an empty one gives 4.
std::string Frame(const std::string& payloadAndMode)
{
    uint32_t total = static_cast<uint32_t>(payloadAndMode.size() + 4);
    std::string frame = {static_cast<char>(total), static_cast<char>(total >> 8), static_cast<char>(total >> 16),
                         static_cast<char>(total >> 24)};
    return frame + payloadAndMode;
}

// Accepts one connection, reads what comes within a short time, then sends
// the pieces 50 ms apart and closes (unless told to stay silent).
class FakeController {
public:
    explicit FakeController(std::vector<std::string> pieces, bool silent = false)
        : m_pieces(std::move(pieces)), m_silent(silent)
    {
        // The socket is listening and port is filled in before the thread starts, so a test can
        // use port as soon as the constructor returns.
        m_listen = ListenLoopback(&port);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeController()
    {
        // Only the silent loop in Run looks at m_stop. It has to be set before the join, or a
        // silent controller whose peer stays connected would never finish.
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    std::string Received()
    {
        // Joining first means m_received is read only after Run has stopped writing it.
        m_thread.join();
        // The destructor joins again, and joining a finished std::thread object throws, so an
        // empty thread takes its place.
        m_thread = std::thread([] {});
        return m_received;
    }

    int port = 0;

private:
    void Run()
    {
        pollfd p = {m_listen, POLLIN, 0};
        // The three second limit lets the join end even when a test never connects.
        if (poll(&p, 1, 3000) <= 0)
            return;
        int fd = accept(m_listen, nullptr, nullptr);
        char buffer[65536];
        pollfd q = {fd, POLLIN, 0};
        // The request has no end mark that Run knows of: 50 ms without new bytes, or the end of
        // the stream, counts as its end.
        while (poll(&q, 1, 50) > 0) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            m_received.append(buffer, static_cast<size_t>(n));
        }
        if (m_silent) {
            // Holds the connection open without sending; it ends when the test sets m_stop or the
            // peer sends more or closes.
            while (!m_stop && poll(&q, 1, 10) == 0) {
            }
        }
        for (size_t i = 0; i < m_pieces.size(); ++i) {
            if (i > 0)
                usleep(50000);
            SendAll(fd, m_pieces[i]);
        }
        close(fd);
    }

    std::vector<std::string> m_pieces;
    bool m_silent;
    int m_listen = -1;
    std::string m_received;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class PostRelayTest : public ScgiFixture {
protected:
    void TearDown() override
    {
        // Tests change these two globals, so they are put back here for whichever test runs next.
        postrelay_controller_port = kControllerWebPort;
        postrelay_answer_wait_ms = 5000;
        ScgiFixture::TearDown();
    }
    // Posts body through the relay and returns what the web server gets.
    std::string Relay(const std::string& method, const std::string& body, bool* closed = nullptr)
    {
        int fd = Post(ScgiRequest(method, body));
        // Runs the library until a complete request is queued, for at most 200 rounds of about 1
        // ms, since PostRelayPass needs one to work on.
        for (int i = 0; i < 200 && first_scgi_unrecved_req == nullptr; ++i) {
            scgi_update_connections();
            usleep(1000);
        }
        PostRelayPass();
        return Answer(fd, closed, 300);
    }
};

TEST_F(PostRelayTest, AnswerBodyIsTheFrameAfterItsLength)
{
    std::string answer = Frame(std::string("ab\0d", 4) + '\x01');  // length 9, 9 bytes in all
    FakeController controller({answer});
    postrelay_controller_port = controller.port;
    // The count of 26 is 4 length bytes, 20 of JSON, the 01 byte and the literal's own ending
    // zero. Passing it explicitly keeps the zeros inside.
    std::string body("\x10\x00\x00\x00{\"FunctionCall\":\"x\"}\x01", 26);
    bool closed = false;
    EXPECT_EQ(kOk + answer.substr(4), Relay("POST", body, &closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(body, controller.Received());
}

TEST_F(PostRelayTest, OnlyPostIsRelayed)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ("Status: 501 Not Implemented\r\nContent-Type: text/plain\r\n\r\n", Relay("GET", ""));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, errors.find("Only POST supported\n"));
}

TEST_F(PostRelayTest, AnswersInPieces)
{
    // The frame is 15 bytes long. Split as 2+5+8 it is accepted, but the same bytes split as
    // 2+3+3+7 give 503, so the number of pieces matters and not just the content.
    std::string answer = Frame("0123456789" + std::string(1, '\0'));
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string expected;
    } cases[] = {
        {"three pieces", {answer.substr(0, 2), answer.substr(2, 5), answer.substr(7)}, kOk + answer.substr(4)},
        {"four pieces", {answer.substr(0, 2), answer.substr(2, 3), answer.substr(5, 3), answer.substr(8)}, k503},
        {"shorter than its length field", {answer.substr(0, answer.size() - 1)}, k503},
        {"longer than its length field", {answer + "x"}, k503},
        {"length field below 5", {Frame("")}, k503},
        {"two bytes only", {std::string("\x02\x00", 2)}, k503},
        {"length field beyond the buffer", {Frame(std::string(32765, 'a'))}, k503},
    };
    for (const Case& c : cases) {
        FakeController controller(c.pieces);
        postrelay_controller_port = controller.port;
        EXPECT_EQ(c.expected, Relay("POST", "request")) << c.what;
    }
    // The largest answer that fits.
    std::string largest = Frame(std::string(32764, 'z'));
    // 32764 payload bytes plus 4 make a frame of 32768; the refused case above is one byte longer.
    FakeController controller({largest});
    postrelay_controller_port = controller.port;
    EXPECT_EQ(kOk + largest.substr(4), Relay("POST", "request"));
}

TEST_F(PostRelayTest, SilentControllerTimesOut)
{
    // With no pieces and the connection held open, only the relay's own timeout can end the wait,
    // not a close by the controller.
    FakeController controller({}, true);
    postrelay_controller_port = controller.port;
    postrelay_answer_wait_ms = 50;
    testing::internal::CaptureStderr();
    EXPECT_EQ(k503, Relay("POST", "request"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("postrelay(Receive timeout !)\n"));
}

TEST_F(PostRelayTest, NoControllerNoAnswerUntilIdleClose)
{
    PlatformClock::StartManual();
    int unused = 0;
    close(ListenLoopback(&unused));  // a port nobody listens on
    postrelay_controller_port = unused;
    int fd = Post(ScgiRequest("POST", "request"));
    for (int i = 0; i < 200 && first_scgi_unrecved_req == nullptr; ++i) {
        scgi_update_connections();
        usleep(1000);
    }
    testing::internal::CaptureStderr();
    PostRelayPass();
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("unable to connect"));
    // Starts as true so that the check below proves Answer reported an open connection.
    bool closed = true;
    EXPECT_EQ("", Answer(fd, &closed, 20));
    EXPECT_FALSE(closed);
    // A failed connect leaves the web request unanswered, and it is the library's idle rule that
    // finally closes it, once the manual clock has passed 60 seconds.
    PlatformClock::Advance(61000);
    EXPECT_EQ("", Answer(fd, &closed, 20));
    EXPECT_TRUE(closed);
}

}  // namespace
