// Readers of the kernel's protocol counter files.
#pragma once
#include <list>
#include <string>

class NetworkFileReader {
public:
    virtual ~NetworkFileReader() {}
    // Reads every line of the file; false when it cannot be opened.
    virtual bool ReadLines() = 0;
    // The lines of interest, in file order.
    virtual void FilterLines(std::list<std::string>& out) = 0;
};

// /proc/net/snmp: FilterLines keeps the lines of the "Tcp" table.
class SnmpFileReader : public NetworkFileReader {
public:
    explicit SnmpFileReader(const std::string& path = "/proc/net/snmp") : m_path(path) {}
    bool ReadLines() override;
    void FilterLines(std::list<std::string>& out) override;

protected:
    std::list<std::string> m_lines;

private:
    std::string m_path;
};
