// Watches the kernel's routing socket for IPv4 and IPv6 address messages
// and, when a new address differs from the one it knows, signals a
// condition that its owner waits on.
#pragma once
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
    void Cancel() override;

    // Takes one received block of routing messages; true when it changed the
    // current address (and the condition was signalled).
    bool HandleMessages(const uint8_t* data, size_t length);

    bool IsSocketOpen() const { return m_socket >= 0; }
    // The socket's netlink port id (0 when closed).
    uint32_t PortId() const;
    std::string CurrentAddress() const;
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
    std::shared_ptr<PThreadCondition> m_condition;
    std::shared_ptr<PThreadMutex> m_mutex;
};
