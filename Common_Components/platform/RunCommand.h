// Every external command of the program runs through RunCommand.
//
// On the board the command runs. On the simulated board the commands that
// would act on the machine (reboot, poweroff, ifconfig, avahi-set-host-name,
// the init scripts under /etc/init.d/, and anything else not known to be
// harmless) are recorded one line each in sim/commands.log and not run;
// reboot and poweroff then end the program (exit codes 64 and 65): at once,
// or, with a shut-down hook, through the hook. 7zr and wget run for real.
#pragma once
#include <functional>
#include <string>
#include <vector>

// Exit codes of a simulated restart and power-off.
const int kSimRebootExitCode = 64;
const int kSimPowerOffExitCode = 65;

// Runs a program with its arguments, without a shell; argv[0] is the program
// (looked up in PATH when it holds no '/'). Outside input belongs in its own
// argument, after "--" where the program reads options. When output is given,
// the command's standard output is collected there (at most 4 MiB).
// Returns the exit status (0-255), 128 + n when killed by signal n, or -1
// when it could not be run.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs a fixed text of the program through "/bin/sh -c". Never build the
// text from outside input: use the argument form for that.
int RunShellCommand(const std::string& fixedText);

// The program's own shut-down on a simulated reboot or power-off, called
// once with the exit code. As on the board, where the system stops the
// program before it restarts or powers off, the reboot or poweroff command
// returns (status 0) to its caller and the hook ends the process with the
// exit code when the program has stopped; a later reboot or poweroff while
// it stops changes nothing.
void SetShutdownHook(std::function<void(int exitCode)> hook);
bool HasShutdownHook();

// Simulated board: a model that answers a command in place of the recorded
// no-op (exit status 0). The command is still recorded. An empty handler
// removes it.
typedef std::function<int(const std::vector<std::string>& argv, std::string* output)> SimCommandHandler;
void SetSimCommandHandler(const std::string& name, SimCommandHandler handler);
