// The SCGI server library over real loopback sockets: requests, answers,
// refused and truncated netstrings, the idle rule.
#include <string>
#include "GatewayTestSupport.h"

using namespace gateway_test;

namespace {

class ScgiLibTest : public ScgiFixture {};

TEST_F(ScgiLibTest, RequestHeadersBodyAndAnswer)
{
    // The zero in the middle shows that the body is measured by content_length and not by string
    // length; the library adds a zero after it, at index 5.
    std::string body("a\0b=c", 5);
    int fd = Post(ScgiRequest("POST", body,
                              {{"HTTP_HOST", "panel"}, {"USER_AGENT", "x"}, {"HTTP_USER_AGENT", "browser"},
                               {"REMOTE_ADDR", "127.0.0.1"}, {"QUERY_STRING", ""}}));
    SCGI_REQUEST* r = WaitRequest();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(SCGI_METHOD_POST, r->method);
    EXPECT_EQ(5, r->content_length);
    EXPECT_EQ(body, std::string(r->body, 5));
    EXPECT_EQ('\0', r->body[5]);
    EXPECT_EQ(1, r->scgi);
    EXPECT_STREQ("panel", r->host);
    EXPECT_STREQ("browser", r->user_agent);  // the later of the two names
    EXPECT_STREQ("127.0.0.1", r->remote_addr);
    // A header sent with an empty value gives an empty string, while one that was not sent leaves
    // a null pointer, as cookie shows.
    EXPECT_STREQ("", r->query_string);
    EXPECT_EQ(nullptr, r->cookie);
    EXPECT_STREQ("CONTENT_LENGTH", r->first_header->name);
    EXPECT_STREQ("QUERY_STRING", r->last_header->name);
    EXPECT_EQ(1, r->desc->state);

    // The library sets this int to 1 when the request goes away. The test can then see the end of
    // r without touching r, which must not be used after the answer is out.
    int dead = 0;
    r->dead = &dead;
    ASSERT_EQ(1, scgi_write(r, "first answer"));
    ASSERT_EQ(1, scgi_write(r, "Status: 200 OK\r\n\r\nsecond"));  // replaces the first
    bool closed = false;
    EXPECT_EQ("Status: 200 OK\r\n\r\nsecond", Answer(fd, &closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, dead);
    EXPECT_EQ(0, OpenConnections());
    EXPECT_EQ(nullptr, first_scgi_req);
}

TEST_F(ScgiLibTest, PiecesLargeBodiesAndLargeAnswers)
{
    // Byte by byte: the request is queued once, when its last byte is in.
    std::string request = ScgiRequest("PUT", "body");
    int fd = Connect();
    for (char c : request) {
        // Checked before every byte, so a request handed out too early fails at the byte that
        // caused it.
        EXPECT_EQ(nullptr, scgi_recv());
        ASSERT_TRUE(SendAll(fd, std::string(1, c)));
        usleep(500);
        Pump(2);
    }
    SCGI_REQUEST* r = WaitRequest();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(SCGI_METHOD_PUT, r->method);
    EXPECT_STREQ("body", r->body);
    // A second call finds nothing, which shows the request was queued only once.
    EXPECT_EQ(nullptr, scgi_recv());

    // A body several input steps long; an answer larger than the output buffer.
    std::string big(3 * SCGI_INPUT_STEP + 77, 'x');
    // Every 4093rd byte gets the low eight bits of its index (0, 253, 250 and so on), so a lost,
    // repeated or shifted block shows up in the comparison. Some of these bytes are zero, hence
    // memcmp and an explicit length in scgi_send.
    for (size_t i = 0; i < big.size(); i += 4093)
        big[i] = static_cast<char>(i);
    int fd2 = PostPumping(ScgiRequest("POST", big));
    SCGI_REQUEST* r2 = WaitRequest();
    ASSERT_NE(nullptr, r2);
    ASSERT_EQ(static_cast<int>(big.size()), r2->content_length);
    EXPECT_EQ(0, memcmp(big.data(), r2->body, big.size()));
    ASSERT_EQ(1, scgi_send(r2, big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(big, Answer(fd2));
    // The first request stayed open during the whole second exchange and can still be answered, so
    // requests need not be answered in the order they arrived.
    ASSERT_EQ(1, scgi_write(r, "ok"));
    EXPECT_EQ("ok", Answer(fd));
}

TEST_F(ScgiLibTest, EmptyBodyMethodsAndOrderOfCompletion)
{
    // Method names are case-sensitive: "post" counts as OTHER, just like an unknown name, while an
    // empty name gives NONE.
    struct Case {
        const char* method;
        SCGI_METHOD expected;
    } cases[] = {{"GET", SCGI_METHOD_GET},         {"POST", SCGI_METHOD_POST},       {"DELETE", SCGI_METHOD_DELETE},
                 {"HEAD", SCGI_METHOD_HEAD},       {"OPTIONS", SCGI_METHOD_OPTIONS}, {"post", SCGI_METHOD_OTHER},
                 {"PATCH", SCGI_METHOD_OTHER},     {"", SCGI_METHOD_NONE}};
    for (const Case& c : cases) {
        Post(ScgiRequest(c.method, ""));
        SCGI_REQUEST* r = WaitRequest();
        ASSERT_NE(nullptr, r) << c.method;
        EXPECT_EQ(c.expected, r->method) << c.method;
        EXPECT_EQ(0, r->content_length);
        // Even an empty body is a valid pointer, with two zero bytes to read.
        EXPECT_EQ('\0', r->body[0]);
        EXPECT_EQ('\0', r->body[1]);
    }

    // The second connection completes first and is handed out first.
    std::string a = ScgiRequest("POST", "first-connected");
    std::string b = ScgiRequest("POST", "second-connected");
    // Holds back the last three body bytes. The Pump below lets the second request complete before
    // they are sent, which fixes the order of completion.
    int fa = Post(a.substr(0, a.size() - 3));
    Post(b);
    Pump();
    ASSERT_TRUE(SendAll(fa, a.substr(a.size() - 3)));
    SCGI_REQUEST* r1 = WaitRequest();
    SCGI_REQUEST* r2 = WaitRequest();
    ASSERT_NE(nullptr, r1);
    ASSERT_NE(nullptr, r2);
    EXPECT_STREQ("second-connected", r1->body);
    EXPECT_STREQ("first-connected", r2->body);
}

// Requests the library must refuse: the connection is closed, nothing is
// handed out and nothing is read outside the received bytes.
TEST_F(ScgiLibTest, BadRequestsCloseTheConnection)
{
    // A separate one-byte string, because a zero written inside a literal would end it early, and
    // "\0" followed by a digit would be read as one octal escape.
    std::string z("\0", 1);
    // The block CONTENT_LENGTH, 0, SCGI, 1 with its four zeros is 14+1+1+1+4+1+1+1 = 24 bytes. The
    // hand-written lengths 24, 25 and 26 therefore fit their bytes, with one more for the extra
    // zero and two more for XY, and the refusal must come from the defect named. 4294967296 is 2
    // to the power 32, which becomes 0 when cut to 32 bits.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"length with a leading zero", "05:" + std::string("SCGI") + z + "1" + z + ","},
        {"empty header block", "0:,"},
        {"empty length", ":abc,"},
        {"non-digit in the length", "1x:" + z + ","},
        {"first header not CONTENT_LENGTH", Netstring({{"SCGI", "1"}, {"CONTENT_LENGTH", "0"}})},
        {"empty CONTENT_LENGTH", Netstring({{"CONTENT_LENGTH", ""}, {"SCGI", "1"}})},
        {"CONTENT_LENGTH not numeric", Netstring({{"CONTENT_LENGTH", "12a"}, {"SCGI", "1"}})},
        {"negative CONTENT_LENGTH", Netstring({{"CONTENT_LENGTH", "-5"}, {"SCGI", "1"}})},
        {"CONTENT_LENGTH wrapping to 0", Netstring({{"CONTENT_LENGTH", "4294967296"}, {"SCGI", "1"}}) + "x"},
        {"CONTENT_LENGTH beyond any request", Netstring({{"CONTENT_LENGTH", "99999999999"}, {"SCGI", "1"}})},
        {"no SCGI header", Netstring({{"CONTENT_LENGTH", "0"}})},
        {"SCGI not 1", Netstring({{"CONTENT_LENGTH", "0"}, {"SCGI", "2"}})},
        {"block not ended by a comma", "24:CONTENT_LENGTH" + z + "0" + z + "SCGI" + z + "1" + z + ";"},
        {"no zero before the comma", "26:CONTENT_LENGTH" + z + "0" + z + "SCGI" + z + "1" + z + "XY,"},
        {"empty header name", "25:CONTENT_LENGTH" + z + "0" + z + z + "SCGI" + z + "1" + z + ","},
        {"block ends inside a value", "22:CONTENT_LENGTH" + z + "0" + z + "SCGI" + z + "1,"},
        {"header block longer than any request", "999999999:CONTENT_LENGTH"},
    };
    for (const Case& c : cases) {
        int fd = Post(c.bytes);
        bool closed = false;
        EXPECT_EQ("", Answer(fd, &closed, 200)) << c.what;
        EXPECT_TRUE(closed) << c.what;
        EXPECT_EQ(nullptr, scgi_recv()) << c.what;
        // Counted after each case, so a connection left behind is reported under the case that
        // caused it.
        EXPECT_EQ(0, OpenConnections()) << c.what;
    }
    EXPECT_EQ(nullptr, first_scgi_req);
}

TEST_F(ScgiLibTest, TruncatedRequestsWaitAndEndOfStreamCloses)
{
    std::string request = ScgiRequest("POST", "0123456789");
    // Cut inside the length, the headers and the body.
    for (size_t cut : {size_t(1), size_t(10), request.size() - 1}) {
        int fd = Post(request.substr(0, cut));
        Pump();
        // An incomplete request is not an error: it is not handed out, and its connection stays
        // open for the rest.
        EXPECT_EQ(nullptr, scgi_recv()) << cut;
        EXPECT_EQ(1, OpenConnections()) << cut;
        // Closes only the sending side. The library sees the end of the stream, while the client
        // can still read and so notice the library closing its end.
        shutdown(fd, SHUT_WR);
        bool closed = false;
        EXPECT_EQ("", Answer(fd, &closed, 200)) << cut;
        EXPECT_TRUE(closed) << cut;
        EXPECT_EQ(0, OpenConnections()) << cut;
    }
}

TEST_F(ScgiLibTest, IdleConnectionsCloseAfterSixtySeconds)
{
    // The manual clock starts before the connections exist, so their idle time is measured on the
    // clock the test moves.
    PlatformClock::StartManual();
    int waiting = Post(ScgiRequest("POST", "0123456789").substr(0, 20));  // never completes
    // This request is complete and is handed out below but never answered; the idle rule covers it
    // just as it covers the half-received one.
    int unanswered = Post(ScgiRequest("POST", "x"));
    SCGI_REQUEST* r = WaitRequest();
    ASSERT_NE(nullptr, r);
    // Exactly 60000 ms is still within the limit and both connections stay; the further 1000 ms
    // takes them past it.
    PlatformClock::Advance(60000);
    Pump(3);
    EXPECT_EQ(2, OpenConnections());
    PlatformClock::Advance(1000);
    bool closed = false;
    EXPECT_EQ("", Answer(waiting, &closed, 50));
    EXPECT_TRUE(closed);
    EXPECT_EQ("", Answer(unanswered, &closed, 50));
    EXPECT_TRUE(closed);
    EXPECT_EQ(0, OpenConnections());
}

// Index 0 counts calls for listening ports, index 1 those for accepted connections.
int g_newCalls[2];
int g_freed;
// The returned value, 40 for a port or 41 for a connection, is kept by the library as user_data
// and given back to FreeDescriptor, so the test can tell which descriptor was freed.
int NewDescriptor(int, int isConnection)
{
    ++g_newCalls[isConnection ? 1 : 0];
    return 40 + isConnection;
}
void FreeDescriptor(int, int userData)
{
    g_freed = userData;
}

TEST_F(ScgiLibTest, RedirectAndDescriptorHooks)
{
    // The hooks have to be registered before scgi_initialize, because the new port gets its
    // user_data while it is being set up.
    scgi_register_fd_callbacks(NewDescriptor, FreeDescriptor);
    ASSERT_EQ(1, scgi_initialize(0));
    EXPECT_EQ(1, g_newCalls[0]);
    EXPECT_EQ(40, last_scgi_port->user_data);
    // Port 0 lets the system choose a free port, so the actual number is read back from
    // last_scgi_port.
    int fd = ConnectLoopback(last_scgi_port->port);
    clients.push_back(fd);
    ASSERT_TRUE(SendAll(fd, ScgiRequest("GET", "")));
    SCGI_REQUEST* r = WaitRequest();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, g_newCalls[1]);
    EXPECT_EQ(41, r->desc->user_data);
    ASSERT_EQ(1, scgi_302_redirect(r, "/index.html"));
    EXPECT_EQ("Status: 302 Found\r\nLocation: /index.html\r\nContent-Length: 0\r\n\r\n", Answer(fd));
    // Sending the answer also closes the connection, and the hook then receives that connection's
    // own value.
    EXPECT_EQ(41, g_freed);
}

// Does without ScgiFixture so that the last check can expect an empty port list: a failed start
// must leave no entry behind.
TEST(ScgiLibStartup, BusyPortFailsWithTheProfilesMessage)
{
    TempBoardRoot root;
    int port = 0;
    // Keeps the port occupied until the end of the test, so each start below fails.
    int holder = ListenLoopback(&port);
    scgi_set_profile(SCGI_PROFILE_POSTRELAY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, scgi_initialize(port));
    EXPECT_EQ("scgi_initialize: 3\n", testing::internal::GetCapturedStderr());
    // The profile is global and decides what is printed. A failed start is silent under CHUNKSAVE
    // but prints a line under POSTRELAY, and scgi_perror adds the "(postrelay)" prefix only under
    // the latter.
    scgi_set_profile(SCGI_PROFILE_CHUNKSAVE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, scgi_initialize(port));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    scgi_perror("message");
    EXPECT_EQ("message\n", testing::internal::GetCapturedStderr());
    scgi_set_profile(SCGI_PROFILE_POSTRELAY);
    testing::internal::CaptureStderr();
    scgi_perror("message");
    EXPECT_EQ("(postrelay)message\n", testing::internal::GetCapturedStderr());
    // A program whose port is taken ends at once with exit code 0.
    testing::internal::CaptureStderr();
    // The callback fails the test if it ever runs, since no work may be done without a port. The
    // message is searched for rather than compared whole, as other lines may be printed with it.
    EXPECT_EQ(0, scgi_program_main("postrelay", port, SCGI_PROFILE_POSTRELAY, [] { ADD_FAILURE(); }));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Failed postrelay.dll port " + std::to_string(port) + ".\n"));
    close(holder);
    EXPECT_EQ(nullptr, first_scgi_port);
}

}  // namespace
