// Helpers shared by the simulated board-device drivers of this area: the
// notification of the registered process and the parsing of the control
// socket's on/off argument.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <string>

// Raises signo with the code as value for the registered process. The models
// live in the program, so only its own process can be signalled; another
// target is logged and skipped. device names the driver in the log.
void NotifyRegisteredProcess(pid_t target, int signo, uint32_t code, const char* device);
// One argument "0" or "1"; false for anything else.
bool ParseOnOff(const std::string& word, bool& value);
