// Access to the board's device nodes. On the board these are the kernel
// drivers; on the simulated board a device node may be served by an
// in-process model registered under its board path ("/dev/mtd3", "/dev/SPI0").
// Every device access of the program goes through these calls.
#pragma once
#include <sys/types.h>
#include <functional>
#include <memory>
#include <string>

// A simulated driver. Open gives a real descriptor (a backing file, a
// socket pair, /dev/null ...); requests on it are routed to the model.
class SimDevice {
public:
    virtual ~SimDevice() {}
    // Opens the node; returns a descriptor or -1 with errno set.
    virtual int Open(int flags) = 0;
    // An io-control request: >= 0 success, -1 with errno set on failure.
    virtual int Ioctl(int fd, unsigned long request, void* arg);
    // Data transfer; the default reads and writes the descriptor itself.
    virtual ssize_t Read(int fd, void* buffer, size_t length);
    virtual ssize_t Write(int fd, const void* buffer, size_t length);
    // Maps a range of the node; the default maps the descriptor itself.
    // Returns MAP_FAILED with errno set on failure.
    virtual void* Mmap(int fd, size_t length, int prot, int flags, off_t offset);
    // Called when a descriptor of this model is closed.
    virtual void Closed(int fd) { (void)fd; }
};

// Registers the model that serves a board path on the simulated board.
// A later registration for the same path replaces the earlier one.
void RegisterSimDevice(const std::string& boardPath, std::shared_ptr<SimDevice> device);
void UnregisterSimDevice(const std::string& boardPath);
std::shared_ptr<SimDevice> FindSimDevice(const std::string& boardPath);

// open(2) of a board path: a registered model on the simulated board,
// otherwise the path resolved by BoardPath.
int BoardOpen(const std::string& boardPath, int flags, mode_t mode = 0644);
int BoardIoctl(int fd, unsigned long request, void* arg);
ssize_t BoardRead(int fd, void* buffer, size_t length);
ssize_t BoardWrite(int fd, const void* buffer, size_t length);
// mmap(2) of an open board node; MAP_FAILED on failure. Unmap with munmap.
void* BoardMmap(int fd, size_t length, int prot, int flags, off_t offset);
int BoardClose(int fd);
