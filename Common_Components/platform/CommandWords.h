// Helpers for command lines: the program's command texts and the lines of
// the simulated board's control socket.
#pragma once
#include <string>
#include <vector>

// The words of a line, split at spaces and tabs (no quoting).
std::vector<std::string> SplitWords(const std::string& line);

// The program's name without its folder ("/sbin/ifconfig" -> "ifconfig").
std::string ProgramName(const std::string& path);
