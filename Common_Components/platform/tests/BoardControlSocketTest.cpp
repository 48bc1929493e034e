/*
 * Exercises the board's control socket on three levels: Execute called directly, raw bytes sent
 * over a Unix socket by Talk, and the client script run as a child process. The socket file lies
 * under the temporary root of the test. Commands and status parts are registered through static
 * calls and outlast a single board object, so TearDown stops the board and then removes what the
 * tests may have registered.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "platform/BoardPath.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/tests/TempBoardRoot.h"

namespace {
class BoardControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(IsSimulatedBoard());
        // With the zone fixed to UTC, the local time set and printed by the clock test does not
        // depend on the machine.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        board.Stop();
        for (const char* key : {"locks", "leds"})
            BoardControlSocket::UnregisterStatus(key);
        // The handler of this command refers to a local variable of its test and must not stay
        // callable in later ones.
        BoardControlSocket::UnregisterCommand("input");
    }

    // Connects, sends the bytes and ends its side, reads answer lines until `lines` arrived or
    // the board closes.
    std::string Talk(const std::string& bytes, int lines)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is not copied to, so the path stays terminated.
        strncpy(address.sun_path, root.Path("/sim/board.sock").c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return "no connection";
        }
        // If the board has already closed the connection, MSG_NOSIGNAL turns the SIGPIPE that
        // would end the test program into a plain error.
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Only the sending side is closed. The board sees the end of the input, which lets it
        // answer a last line without a newline, and its answers can still be read.
        shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[512];
        while (std::count(answer.begin(), answer.end(), '\n') < lines) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    }

    TempBoardRoot root;
    BoardControlSocket board;
};
}  // namespace

TEST_F(BoardControlSocketTest, CommandsAndStatusComeFromTheRegistry)
{
    EXPECT_EQ(BoardControlSocket::Execute("status"), "{}");
    BoardControlSocket::RegisterStatus("locks", [] { return std::string("[1,0]"); });
    BoardControlSocket::RegisterStatus("leds", [] { return std::string("[0]"); });
    BoardControlSocket::RegisterStatus("locks", [] { return std::string("[0,1]"); });   // replaces in place
    // Registering "locks" again keeps its first place in the output and changes only the value.
    EXPECT_EQ(BoardControlSocket::Execute("status"), "{\"locks\":[0,1],\"leds\":[0]}");

    std::vector<std::string> got;
    BoardControlSocket::RegisterCommand("input", "input <number> <0|1>", [&](const std::vector<std::string>& args) {
        got = args;
        if (args.size() != 2)
            return std::string("error usage: input <number> <0|1>");
        // An empty result is reported as "ok". A newline within a result becomes a space, so that
        // one command gives exactly one answer line.
        return std::string(args[1] == "1" ? "" : "two\nlines");
    });
    EXPECT_EQ(BoardControlSocket::Execute("  input\t7  1 "), "ok");
    EXPECT_EQ(got, (std::vector<std::string>{"7", "1"}));
    EXPECT_EQ(BoardControlSocket::Execute("input 7 0"), "two lines");
    EXPECT_EQ(BoardControlSocket::Execute("input"), "error usage: input <number> <0|1>");
    EXPECT_EQ(BoardControlSocket::Execute("reboot now"), "error unknown command reboot");
    EXPECT_EQ(BoardControlSocket::Execute("   "), "error empty command");
    std::string help = BoardControlSocket::Execute("help");
    for (const char* name : {"help - ", "status - ", "clock - ", "input - input <number> <0|1>"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

TEST_F(BoardControlSocketTest, ServesLinesOverTheSocket)
{
    // An earlier run left its socket file behind.
    root.Write("/sim/board.sock", "");
    ASSERT_TRUE(board.Start());
    EXPECT_EQ(board.Path(), root.Path("/sim/board.sock"));
    // The third field is the day of the week, so this is 2 January 2031, 03:04:05.
    SYSTEMTIME t = {2031, 1, 0, 2, 3, 4, 5, 0};
    ASSERT_TRUE(SetLocalTime(&t));
    std::string answer = Talk("status\r\nnope\nclock", 3);
    // The last digit of the seconds and the newline are cut off before comparing, so the check
    // still holds if the clock moves on from :05 to :09 meanwhile.
    EXPECT_EQ(answer.substr(0, answer.size() - 2), "{}\nerror unknown command nope\n2031-01-02 03:04:0");

    EXPECT_EQ(Talk(std::string(BoardControlSocket::kMaxLine + 10, 'a'), 1), "error line too long\n");
    // Only one program serves a board.
    BoardControlSocket second;
    // The refused start must also leave the first board's socket file alone, which the next
    // request proves by still getting an answer.
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(Talk("status\n", 1), "{}\n");
    board.Stop();
    EXPECT_FALSE(root.Exists("/sim/board.sock"));
}

TEST_F(BoardControlSocketTest, ClientScriptPrintsTheAnswerAndFailsOnError)
{
    ASSERT_TRUE(board.Start());
    std::string client = std::string(ZR5_SOURCE_DIR) + "/scripts/board";
    struct Case {
        std::string args;
        std::string printed;
        // The exit status is 0 for a normal answer, 1 for an answer that reports an error and 2
        // when no command is given. In the last case nothing goes to standard output.
        int status;
    } cases[] = {{"status", "{}\n", 0}, {"no such", "error unknown command no\n", 1}, {"", "", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        FILE* p = popen((client + " " + c.args + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string printed;
        char buffer[256];
        size_t n;
        // The output is read to its end before pclose waits for the script. Its result is a wait
        // status, so a normal exit is checked before the exit code is taken from it.
        while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
            printed.append(buffer, n);
        int status = pclose(p);
        EXPECT_EQ(printed, c.printed);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}
