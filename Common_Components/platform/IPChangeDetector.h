// Watches the kernel's routing socket for IPv4 and IPv6 address messages
// and, when a new address differs from the one it knows, signals a
// condition that its owner waits on.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "platform/PThreadCondition.h"
#include "platform/PThreadControl.h"
#include "platform/PThreadMutex.h"

class IPChangeDetector : public PThreadControl {
public:
    // Opens the routing socket; a failure leaves it closed and the thread,
    // once started, ends at once.
    IPChangeDetector(std::shared_ptr<PThreadCondition> condition, std::shared_ptr<PThreadMutex> mutex,
                     const std::string& currentIp, const std::string& interfaceName);
    ~IPChangeDetector() override;
    IPChangeDetector(const IPChangeDetector&) = delete;
    IPChangeDetector& operator=(const IPChangeDetector&) = delete;

    bool Start() override;
    void Run() override;
    // Ends the thread: its wait is woken at once and it returns.
    void Cancel() override;

    // Takes one received block of routing messages; true when it changed the
    // current address (and the condition was signalled).
    bool HandleMessages(const uint8_t* data, size_t length);

    bool IsSocketOpen() const { return m_socket >= 0; }
    // The socket's netlink port id (0 when closed).
    uint32_t PortId() const;
    std::string CurrentAddress() const;
    // Blocks the board drivers' real-time signals 36 to 43 in the calling
    // thread (they belong to the signal thread); for the entries of threads
    // that serve the address watch.
    static void BlockDriverSignals();
    const std::string& InterfaceName() const { return m_interfaceName; }

private:
    static const size_t kReceiveSize = 4096;

    void OpenSocket();
    void NotifyAddressChange();
    static void* Entry(void* self);

    mutable PThreadMutex m_addressLock;
    std::string m_currentIp;
    std::string m_interfaceName;
    int m_socket;
    // Wakes the thread's wait when it is to end.
    int m_wake;
    std::atomic<bool> m_stop;
    std::shared_ptr<PThreadCondition> m_condition;
    std::shared_ptr<PThreadMutex> m_mutex;
};
