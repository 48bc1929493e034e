/*
 * Routes device calls to an in-process model or to the kernel. BoardOpen chooses by board path and
 * records the descriptor a model returned; later calls look up that descriptor, so they follow the
 * choice made at open until BoardClose removes the entry. One mutex guards both tables and is
 * released before a model serves a request, so a slow model does not block other devices.
 */
#include "platform/BoardDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <map>
#include <mutex>
#include "platform/BoardPath.h"

namespace {
// The tables live until the process ends: a device thread (the power
// monitor's, for one) may still call in while exit() runs the destructors
// of static objects.
std::mutex& Lock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::map<std::string, std::shared_ptr<SimDevice>>& Models()
{
    static auto* models = new std::map<std::string, std::shared_ptr<SimDevice>>;
    return *models;
}
std::map<int, std::shared_ptr<SimDevice>>& OpenModels()
{
    static auto* open = new std::map<int, std::shared_ptr<SimDevice>>;
    return *open;
}
// Returns a shared pointer, so the model stays alive through the call even if another thread
// closes or unregisters it meanwhile. Null means the descriptor belongs to the kernel.
std::shared_ptr<SimDevice> ModelOf(int fd)
{
    std::lock_guard<std::mutex> lock(Lock());
    auto it = OpenModels().find(fd);
    return it == OpenModels().end() ? nullptr : it->second;
}
}  // namespace

int SimDevice::Ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    (void)request;
    (void)arg;
    // ENOTTY is the usual answer to a request that a device does not support.
    errno = ENOTTY;
    return -1;
}

ssize_t SimDevice::Read(int fd, void* buffer, size_t length)
{
    return ::read(fd, buffer, length);
}

ssize_t SimDevice::Write(int fd, const void* buffer, size_t length)
{
    return ::write(fd, buffer, length);
}

void* SimDevice::Mmap(int fd, size_t length, int prot, int flags, off_t offset)
{
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

void RegisterSimDevice(const std::string& boardPath, std::shared_ptr<SimDevice> device)
{
    std::lock_guard<std::mutex> lock(Lock());
    Models()[boardPath] = std::move(device);
}

void UnregisterSimDevice(const std::string& boardPath)
{
    // Descriptors already open keep working, because OpenModels holds its own reference to the
    // model.
    std::lock_guard<std::mutex> lock(Lock());
    Models().erase(boardPath);
}

std::shared_ptr<SimDevice> FindSimDevice(const std::string& boardPath)
{
    std::lock_guard<std::mutex> lock(Lock());
    auto it = Models().find(boardPath);
    return it == Models().end() ? nullptr : it->second;
}

int BoardOpen(const std::string& boardPath, int flags, mode_t mode)
{
    if (IsSimulatedBoard()) {
        std::shared_ptr<SimDevice> model = FindSimDevice(boardPath);
        if (model) {
            int fd = model->Open(flags);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(Lock());
                OpenModels()[fd] = model;
            }
            return fd;
        }
    }
    // Also reached on the simulated board when no model is registered for the path.
    return ::open(BoardPath(boardPath).c_str(), flags, mode);
}

int BoardIoctl(int fd, unsigned long request, void* arg)
{
    std::shared_ptr<SimDevice> model = ModelOf(fd);
    if (model)
        return model->Ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

ssize_t BoardRead(int fd, void* buffer, size_t length)
{
    std::shared_ptr<SimDevice> model = ModelOf(fd);
    return model ? model->Read(fd, buffer, length) : ::read(fd, buffer, length);
}

ssize_t BoardWrite(int fd, const void* buffer, size_t length)
{
    std::shared_ptr<SimDevice> model = ModelOf(fd);
    return model ? model->Write(fd, buffer, length) : ::write(fd, buffer, length);
}

void* BoardMmap(int fd, size_t length, int prot, int flags, off_t offset)
{
    std::shared_ptr<SimDevice> model = ModelOf(fd);
    return model ? model->Mmap(fd, length, prot, flags, offset) : ::mmap(nullptr, length, prot, flags, fd, offset);
}

int BoardClose(int fd)
{
    std::shared_ptr<SimDevice> model;
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto it = OpenModels().find(fd);
        if (it != OpenModels().end()) {
            model = it->second;
            // The entry goes before the descriptor is closed. Afterwards the kernel may give the
            // same number to another thread, whose new entry would then be erased.
            OpenModels().erase(it);
        }
    }
    // The model is told while the descriptor is still open, and outside the lock.
    if (model)
        model->Closed(fd);
    return ::close(fd);
}
