// Runs one external command of the board (reboot, ifconfig ...).
#pragma once
#include <string>

int RunCommand(const std::string& commandLine);
