/*
 * Reads network interface figures from small text files in one directory, opening the file again
 * for each query, so nothing is cached and each result is current. The getters go through
 * ReadAttribute, and numeric ones then through ReadNumber (signed) or ReadCounter (unsigned),
 * which turn unusable text into 0. A caller therefore cannot tell a missing file from a real zero.
 * The ready flag is only reported; no getter checks it.
 */
#include "platform/CNdisStatistics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "platform/BoardNetwork.h"

CNdisStatistics::CNdisStatistics(int mode)
    : m_ready(mode == 1), m_directory("/sys/class/net/" + BoardNetInterface("eth0"))
{
}

CNdisStatistics::CNdisStatistics(int mode, const std::string& directory) : m_ready(mode == 1), m_directory(directory)
{
}

std::string CNdisStatistics::ReadAttribute(const std::string& name) const
{
    // The "e" flag sets close-on-exec, so a program started meanwhile does not inherit the
    // descriptor.
    FILE* file = fopen((m_directory + "/" + name).c_str(), "re");
    if (file == nullptr)
        return std::string();
    char line[256] = {0};
    if (fgets(line, sizeof(line), file) == nullptr)
        line[0] = '\0';
    fclose(file);
    // Cuts the line ending, so "up\n" becomes "up". The comparison in IsMediaConnected and the
    // end-of-text checks of the number readers depend on this.
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

int64_t CNdisStatistics::ReadNumber(const std::string& name) const
{
    std::string text = ReadAttribute(name);
    if (text.empty())
        return 0;
    char* end = nullptr;
    // strtoll sets errno only on failure, so a leftover ERANGE would turn a valid number into 0.
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "100" gives 100, "100x" gives 0. A value out of range gives
    // 0 instead of the clamped limit.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
        return 0;
    return value;
}

uint64_t CNdisStatistics::ReadCounter(const std::string& name) const
{
    std::string text = ReadAttribute(name);
    // strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" would otherwise
    // read as 18446744073709551615.
    if (text.empty() || text[0] == '-')
        return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
        return 0;
    return value;
}

bool CNdisStatistics::IsMediaConnected() const
{
    // An unreadable file gives an empty text and so counts as not connected.
    return ReadAttribute("operstate") == "up";
}

int CNdisStatistics::GetLinkSpeed() const
{
    // The signed reader keeps a negative value, so a file holding "-1" yields -1 and not 0.
    return static_cast<int>(ReadNumber("speed"));
}

int CNdisStatistics::GetMediaSenseConnectCount() const
{
    return static_cast<int>(ReadNumber("carrier_up_count"));
}

int CNdisStatistics::GetMediaSenseDisconnectCount() const
{
    return static_cast<int>(ReadNumber("carrier_down_count"));
}

uint32_t CNdisStatistics::GetPacketsReceiveErrors() const
{
    // The sum is formed in 64 bits and then cut to the low 32, so the result wraps: 4294967290
    // errors plus 10 drops give 4.
    return static_cast<uint32_t>(ReadCounter("statistics/rx_errors") + ReadCounter("statistics/rx_dropped"));
}

uint32_t CNdisStatistics::GetPacketsSendErrors() const
{
    return static_cast<uint32_t>(ReadCounter("statistics/tx_errors") + ReadCounter("statistics/tx_dropped"));
}

uint64_t CNdisStatistics::GetPacketsReceived() const
{
    return ReadCounter("statistics/rx_packets");
}

uint64_t CNdisStatistics::GetPacketsSent() const
{
    return ReadCounter("statistics/tx_packets");
}

uint64_t CNdisStatistics::GetBytesReceived() const
{
    return ReadCounter("statistics/rx_bytes");
}

uint64_t CNdisStatistics::GetBytesSent() const
{
    return ReadCounter("statistics/tx_bytes");
}

void CNdisStatistics::PrintStatistics() const
{
    // Each line reads its file separately, so the figures may stem from slightly different moments
    // while traffic flows.
    printf("Ndis module statistics: \n");
    printf("IsReady:%d\n", IsReady() ? 1 : 0);
    printf("Link speed:%d\n", GetLinkSpeed());
    printf("Media connected:%d\n", IsMediaConnected() ? 1 : 0);
    printf("MediaSenseConnectCount:%d\n", GetMediaSenseConnectCount());
    printf("MediaSenseDisconnectCount:%d\n", GetMediaSenseDisconnectCount());
    printf("PacketsReceived:%llu\n", static_cast<unsigned long long>(GetPacketsReceived()));
    printf("PacketsReceiveErrors:%u\n", GetPacketsReceiveErrors());
    printf("PacketsSendErrors:%u\n", GetPacketsSendErrors());
    printf("PacketsSent:%llu\n", static_cast<unsigned long long>(GetPacketsSent()));
    printf("BytesReceived:%llu\n", static_cast<unsigned long long>(GetBytesReceived()));
    printf("BytesSent:%llu\n", static_cast<unsigned long long>(GetBytesSent()));
}
