// What the secure-channel set-up needs of the poll engine: queue a command
// for the reader line and learn its answer, and install a reader's session.
#pragma once
#include <cstdint>
#include <future>
#include <memory>

class OsdpCommand;
class OsdpReply;
class OsdpSecureChannel;

class IOsdpCommandQueue {
public:
    virtual ~IOsdpCommandQueue() {}
    // Queues the command for its reader; the future receives the reply, or
    // an empty pointer when the reader is unknown or offline.
    virtual std::future<std::shared_ptr<OsdpReply>> Enqueue(std::shared_ptr<OsdpCommand> command) = 0;
    // Replaces the reader's session (empty: clear line); nothing for an
    // unknown address.
    virtual void SetSecureChannel(uint8_t address, std::shared_ptr<OsdpSecureChannel> channel) = 0;
};
