// How the simulated board takes the program's external commands.
#pragma once
#include <string>
#include <vector>

// words: the program and its arguments (for a shell text, its words);
// line: the text to record. Returns true when the simulation took the
// command (status set; reboot and poweroff end the
// program, through its shut-down hook when it has one), false when the
// command is to run for real.
bool SimulateCommand(const std::vector<std::string>& words, const std::string& line, std::string* output,
                     int& status);
