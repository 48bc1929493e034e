// Model of one flash partition (/dev/mtdN) over the file <root>/dev/mtdN.
// Serves the geometry, erase and bad-block requests; writes into a bad block
// or past the partition end fail as the driver's do.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include "platform/BoardDevice.h"

class SimMtdDevice : public SimDevice {
public:
    SimMtdDevice(int index, uint32_t size, uint32_t eraseSize);

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t Write(int fd, const void* buffer, size_t length) override;
    void Closed(int fd) override;

    // Board paths of the partition's file and of its bad-block list.
    std::string DevicePath() const;
    std::string BadListPath() const { return DevicePath() + ".bad"; }
    // Erase-block indexes listed in a bad-block list file (empty when none).
    static std::set<uint32_t> ReadBadBlockList(const std::string& boardPath);

private:
    bool IsBad(int fd, uint64_t offset);

    int m_index;
    uint32_t m_size;
    uint32_t m_eraseSize;
    std::mutex m_lock;
    std::map<int, std::set<uint32_t>> m_badBlocks;   // per open descriptor
};
