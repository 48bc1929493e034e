#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include "platform/BoardPath.h"
#include "platform/RunCommand.h"
#include "platform/ServiceControl.h"
#include "platform/tests/TempBoardRoot.h"

namespace {
// The processes this program makes.
std::atomic<unsigned> g_forks{0};
[[maybe_unused]] const int kForkCounter = pthread_atfork([] { ++g_forks; }, nullptr, nullptr);

// Commands of the machine are shadowed by stand-ins at the front of PATH
// that leave a trace when they run, so a test sees whether a command ran
// and with which arguments.
class RunCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(IsSimulatedBoard());
        m_oldPath = getenv("PATH") ? getenv("PATH") : "";
        bin = root.Path("/fakebin");
        setenv("PATH", (bin + ":" + m_oldPath).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", m_oldPath.c_str(), 1);
        SetShutdownHook(nullptr);
    }
    // A stand-in that writes one line per argument to <root>/ran.<name>.
    void StandIn(const std::string& name, const std::string& extra = "")
    {
        root.Write("/fakebin/" + name,
                   "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + root.Path("/ran." + name) + "\n" + extra,
                   0755);
    }
    bool Ran(const std::string& name) { return root.Exists("/ran." + name); }

    // Runs the call in a child; gives its exit status (-1 when it did not exit).
    template <typename F>
    int ExitOf(F call)
    {
        pid_t child = fork();
        if (child == 0) {
            call();
            _exit(1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    TempBoardRoot root;
    std::string bin;

private:
    std::string m_oldPath;
};
}  // namespace

TEST_F(RunCommandTest, MachineCommandsAreRecordedNeverRun)
{
    for (const char* name : {"ifconfig", "avahi-set-host-name", "hwclock"})
        StandIn(name);
    EXPECT_EQ(RunCommand({"ifconfig", "eth0", "127.0.0.2", "netmask", "255.0.0.0"}), 0);
    EXPECT_EQ(RunShellCommand("ifconfig eth0 down"), 0);
    EXPECT_EQ(RunCommand({"avahi-set-host-name", "panel\nforged line"}), 0);
    EXPECT_EQ(RunCommand({"hwclock", "-w"}), 0);   // not known harmless: recorded
    EXPECT_FALSE(Ran("ifconfig"));
    EXPECT_FALSE(Ran("avahi-set-host-name"));
    EXPECT_FALSE(Ran("hwclock"));
    EXPECT_EQ(root.Read("/sim/commands.log"),
              "ifconfig eth0 127.0.0.2 netmask 255.0.0.0\n"
              "ifconfig eth0 down\n"
              "avahi-set-host-name panel?forged line\n"
              "hwclock -w\n");
}

TEST_F(RunCommandTest, RebootAndPoweroffEndTheProgramAtOnceOrThroughItsShutDown)
{
    // Without a shut-down hook the process ends at once with the code. With
    // one, the command returns 0 to its caller and the hook (called once,
    // however often the command comes) ends the process.
    struct Case {
        bool shell;
        bool hook;
        const char* command;
        int code;
    } cases[] = {{false, false, "reboot", 64}, {true, false, "poweroff", 65},
                 {false, true, "reboot", 64},  {true, true, "reboot", 64},
                 {false, true, "poweroff", 65}, {true, true, "poweroff", 65}};
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.hook ? " with the hook" : ""));
        std::string marker = root.Path("/shutdown");
        unlink(marker.c_str());
        int code = ExitOf([&] {
            int calls = 0, requested = 0;
            if (c.hook)
                SetShutdownHook([&](int exitCode) {
                    ++calls;
                    requested = exitCode;
                });
            for (int i = 0; i < 2; ++i) {
                const int status = c.shell ? RunShellCommand(c.command) : RunCommand({c.command});
                if (status != 0)
                    _exit(2);
            }
            FILE* f = fopen(marker.c_str(), "w");
            fprintf(f, "%d %d", calls, requested);
            fclose(f);
            _exit(requested);
        });
        EXPECT_EQ(code, c.code);
        if (c.hook)
            EXPECT_EQ(root.Read("/shutdown"), "1 " + std::to_string(c.code));
        else
            EXPECT_FALSE(root.Exists("/shutdown"));
        expected += std::string(c.command) + "\n";
        if (c.hook)
            expected += std::string(c.command) + "\n";
    }
    EXPECT_EQ(root.Read("/sim/commands.log"), expected);
}

TEST_F(RunCommandTest, RealCommandsRunWithoutShellAndReportStatusAndOutput)
{
    StandIn("7zr", "echo listed; exit 3\n");
    std::string output;
    EXPECT_EQ(RunCommand({"7zr", "l", "/tmp/a b.7z", "$(touch x)"}, &output), 3);
    EXPECT_EQ(output, "listed\n");
    EXPECT_EQ(root.Read("/ran.7zr"), "l\n/tmp/a b.7z\n$(touch x)\n");
    EXPECT_FALSE(root.Exists("/sim/commands.log"));

    // A shell text that runs for real on the simulated board gets no shell:
    // nothing can be chained past the simulation.
    std::string marker = root.Path("/chained");
    EXPECT_EQ(RunShellCommand("7zr x a.7z;touch " + marker), 3);
    EXPECT_FALSE(root.Exists("/chained"));
    EXPECT_EQ(root.Read("/ran.7zr"), "x\na.7z;touch\n" + marker + "\n");

    StandIn("7zr", "kill -9 $$\n");
    EXPECT_EQ(RunCommand({"7zr"}), 128 + 9);
    unlink(root.Path("/fakebin/7zr").c_str());
    setenv("PATH", bin.c_str(), 1);
    // Not found: no process is made for it (a copy of a large program
    // costs its whole address space).
    const unsigned forks = g_forks.load();
    EXPECT_EQ(RunCommand({"7zr", "--help"}), 127);
    root.Write("/fakebin/7zr", "not a program", 0644);
    EXPECT_EQ(RunCommand({"7zr", "--help"}), 127);
    EXPECT_EQ(RunCommand({root.Path("/fakebin/7zr"), "--help"}), 127);
    EXPECT_EQ(g_forks.load(), forks);
    EXPECT_EQ(RunCommand({}), -1);
}

TEST_F(RunCommandTest, WgetTakesItsUrlAsTheOneArgumentAfterDashes)
{
    StandIn("wget");
    const std::string url = "http://127.0.0.1:1/a b;touch /tmp/x";
    EXPECT_EQ(RunCommand({"wget", "-q", "-O", "/tmp/out", "--", url}), 0);
    EXPECT_EQ(root.Read("/ran.wget"), "-q\n-O\n/tmp/out\n--\n" + url + "\n");
    unlink(root.Path("/ran.wget").c_str());
    EXPECT_EQ(RunCommand({"wget", "-O", "/tmp/out", url}), -1);
    EXPECT_EQ(RunShellCommand("wget -- http://127.0.0.1/"), -1);
    EXPECT_FALSE(Ran("wget"));
}

TEST_F(RunCommandTest, SimulatedCommandModelAnswersInPlaceOfTheMachine)
{
    StandIn("ifconfig");
    SetSimCommandHandler("ifconfig", [](const std::vector<std::string>& argv, std::string* output) {
        if (output)
            *output = "eth0 " + argv.back();
        return 2;
    });
    std::string output;
    EXPECT_EQ(RunCommand({"/sbin/ifconfig", "eth0"}, &output), 2);
    EXPECT_EQ(output, "eth0 eth0");
    SetSimCommandHandler("ifconfig", nullptr);
    EXPECT_EQ(RunCommand({"ifconfig", "eth0"}, &output), 0);
    EXPECT_EQ(output, "");
    EXPECT_FALSE(Ran("ifconfig"));
    EXPECT_EQ(root.Read("/sim/commands.log"), "/sbin/ifconfig eth0\nifconfig eth0\n");
}

TEST_F(RunCommandTest, ServiceControlRunsInitScriptsThroughTheRecord)
{
    ServiceControl services;
    EXPECT_EQ(services.BuildCommand("lighttpd", "stop"), "/etc/init.d/lighttpd stop");
    EXPECT_FALSE(services.Start("missing"));
    // A script of the root stands for the board's; it is never run.
    root.Write("/etc/init.d/lighttpd", "#!/bin/sh\ntouch " + root.Path("/ran.script") + "\n", 0755);
    EXPECT_TRUE(services.Start("lighttpd"));
    EXPECT_TRUE(services.Status("lighttpd"));
    EXPECT_TRUE(services.Restart("lighttpd"));
    services.Stop("lighttpd");
    EXPECT_FALSE(Ran("script"));
    EXPECT_EQ(root.Read("/sim/commands.log"),
              "/etc/init.d/missing start\n"
              "/etc/init.d/lighttpd start\n"
              "/etc/init.d/lighttpd status\n"
              "/etc/init.d/lighttpd restart\n"
              "/etc/init.d/lighttpd stop\n");
}
