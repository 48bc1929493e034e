// Files of the simulated board itself, kept in sim/ under the board root
// (the command record, the clock offset, the control socket).
#pragma once
#include <string>

// Path of a file in sim/ under the root, creating the sim/ folder when
// asked. Empty on the board (no root).
std::string SimFilePath(const std::string& name, bool createFolder = true);

// Reads a small file whole; false when it cannot be read.
bool ReadSimFile(const std::string& name, std::string& content);

// Replaces a file atomically (temporary file, flush, rename).
bool ReplaceSimFile(const std::string& name, const std::string& content);

// Appends one line (a newline is added) in a single write.
bool AppendSimLine(const std::string& name, const std::string& line);
