#include "osdp/OsdpController.h"

#include <algorithm>

namespace {
std::mutex g_instanceLock;
std::shared_ptr<OsdpController> g_instance;
}  // namespace

void OsdpController::CreateInstance(std::shared_ptr<IControllerWrapper> listener)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance)
        g_instance = std::make_shared<OsdpController>(std::move(listener));
}

std::shared_ptr<OsdpController> OsdpController::GetInstance()
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    return g_instance;
}

OsdpController::OsdpController(std::shared_ptr<IControllerWrapper> listener) : m_listener(std::move(listener)) {}

void OsdpController::Initialize()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_started = true;
}

void OsdpController::Stop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_started = false;
}

bool OsdpController::IsStarted()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_started;
}

void OsdpController::SetBaudRate(uint32_t baud)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_baudRate = baud;
}

uint32_t OsdpController::GetBaudRate()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_baudRate;
}

std::vector<std::shared_ptr<OsdpDefinition>> OsdpController::GetDefinitions()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_definitions;
}

void OsdpController::ApplyDefinitions(const std::vector<std::shared_ptr<OsdpDefinition>>& definitions)
{
    std::shared_ptr<IControllerWrapper> listener;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_definitions.clear();
        for (const auto& d : definitions)
            if (d && d->readerNumber < 16)
                m_definitions.push_back(d);
        std::sort(m_definitions.begin(), m_definitions.end(),
                  [](const std::shared_ptr<OsdpDefinition>& a, const std::shared_ptr<OsdpDefinition>& b) {
                      return a->address < b->address;
                  });
        listener = m_listener;
    }
    if (listener)
        listener->OnDefinitionsApplied();
}

void OsdpController::StartScan() {}

std::shared_ptr<OsdpDeviceDetails> OsdpController::GetDeviceDetails(uint8_t address)
{
    (void)address;
    return nullptr;
}

bool OsdpController::Save(const std::string& directory)
{
    (void)directory;
    return false;
}

bool OsdpController::Load(const std::string& directory)
{
    (void)directory;
    return false;
}
