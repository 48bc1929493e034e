/*
 * Loads a counter file into memory line by line, then picks out the lines starting with "Tcp";
 * filtering uses what the last ReadLines kept.
 */
#include "platform/SnmpFileReader.h"

#include <fstream>

bool SnmpFileReader::ReadLines()
{
    m_lines.clear();
    std::ifstream in(m_path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line))
        m_lines.push_back(line);
    return true;
}

void SnmpFileReader::FilterLines(std::list<std::string>& out)
{
    out.clear();
    for (const std::string& line : m_lines)
        if (line.compare(0, 3, "Tcp") == 0)
            out.push_back(line);
}
