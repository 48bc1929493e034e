// Link state and counters of the board's Ethernet interface, read from the
// kernel's attribute files of the interface.
#pragma once
#include <cstdint>
#include <string>

class CNdisStatistics {
public:
    // The board's eth0 (see BoardNetInterface); ready only for mode 1.
    explicit CNdisStatistics(int mode);
    // The attribute folder of another interface.
    CNdisStatistics(int mode, const std::string& directory);

    bool IsReady() const { return m_ready; }
    const std::string& Directory() const { return m_directory; }

    // The first line of the attribute file (at most 255 characters); "" when
    // it cannot be opened.
    std::string ReadAttribute(const std::string& name) const;

    bool IsMediaConnected() const;   // "operstate" is "up"
    int GetLinkSpeed() const;
    int GetMediaSenseConnectCount() const;
    int GetMediaSenseDisconnectCount() const;
    uint32_t GetPacketsReceiveErrors() const;
    uint32_t GetPacketsSendErrors() const;
    uint64_t GetPacketsReceived() const;
    uint64_t GetPacketsSent() const;
    uint64_t GetBytesReceived() const;
    uint64_t GetBytesSent() const;

    void PrintStatistics() const;

private:
    // Attribute as a decimal number; missing or not a number reads as 0.
    int64_t ReadNumber(const std::string& name) const;
    uint64_t ReadCounter(const std::string& name) const;

    bool m_ready;
    std::string m_directory;
};
