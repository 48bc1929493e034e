#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include "platform/BoardPath.h"
#include "platform/ProcessLauncher.h"
#include "platform/SignalThread.h"
#include "platform/tests/TempBoardRoot.h"

namespace {
class ProcessLauncherTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(IsSimulatedBoard()); }
    TempBoardRoot root;
};
}  // namespace

TEST_F(ProcessLauncherTest, FailedExecIsSeenByParentAndStartUp)
{
    // Start answers for the fork; the child's failed exec exits non-zero.
    ProcessLauncher waited;
    ASSERT_TRUE(waited.Start(root.Path("/no/such/program")));
    ASSERT_TRUE(waited.IsRunning());
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(waited.ChildId()), &status, 0), waited.ChildId());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ProcessLauncher::kExecFailedStatus);

    // The start-up code learns it and goes on in place.
    root.Write("/not-executable", "data", 0644);
    ProcessLauncher launcher;
    ASSERT_TRUE(launcher.Start(root.Path("/not-executable")));
    EXPECT_FALSE(launcher.ConfirmStarted());
    EXPECT_EQ(launcher.StartError(), EACCES);
    EXPECT_FALSE(launcher.IsRunning());
    EXPECT_FALSE(launcher.Kill(SIGTERM));
}

TEST_F(ProcessLauncherTest, StartedChildRunsDetachedWithCleanSignalsAndIsKilledOnce)
{
    ASSERT_TRUE(SignalThread::BlockSignals());
    std::string out = root.Path("/child");
    // The shell reads its own status with a builtin: a forked helper would
    // see the shell's mask while it forks, not the mask it was started with.
    root.Write("/program",
               "#!/bin/sh\nwhile IFS= read -r l; do case \"$l\" in SigBlk*) printf '%s\\n' \"$l\" > " + out +
                   ".tmp;; esac; done < /proc/self/status\nmv " + out + ".tmp " + out + "\nexec sleep 30\n",
               0755);
    ProcessLauncher launcher;
    ASSERT_TRUE(launcher.Start(root.Path("/program")));
    ASSERT_TRUE(launcher.ConfirmStarted());
    EXPECT_EQ(launcher.StartError(), 0);
    pid_t child = static_cast<pid_t>(launcher.ChildId());
    EXPECT_EQ(getsid(child), child);   // its own session
    for (int i = 0; i < 2000 && !root.Exists("/child"); ++i)
        usleep(1000);
    EXPECT_EQ(root.Read("/child"), "SigBlk:\t0000000000000000\n");

    EXPECT_TRUE(launcher.Kill(SIGKILL));
    EXPECT_FALSE(launcher.IsRunning());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(launcher.Kill(SIGKILL));   // no child held: nothing sent
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
}
