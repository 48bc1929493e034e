// The process-wide OSDP reader controller on "com2:". This build holds the
// controller's view of it: it is created at start-up and keeps the reader
// definitions; the bus protocol and the secure channel come with the OSDP
// reader side.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "osdp/IControllerWrapper.h"

struct OsdpDefinition {
    uint32_t firstWord = 0;
    uint8_t address = 0;
    uint8_t readerNumber = 0;   // controller reader 0 to 15
    uint32_t baudRate = 0;
    uint32_t options[3] = {0, 0, 0};
    uint8_t optionByte = 0;
};

struct OsdpDeviceDetails {
    uint8_t address = 0;
    uint8_t modelVersion = 0;
    uint32_t serialNumber = 0;
    uint32_t vendorCode = 0;
    uint8_t modelNumber = 0;
    uint8_t firmwareMajor = 0;
    uint8_t firmwareMinor = 0;
    uint8_t firmwareBuild = 0;
    uint8_t secureChannel = 0;
    uint8_t ledControl = 0;
    uint8_t audibleOutput = 0;
    uint8_t online = 0;
    uint16_t extra = 0;
};

class OsdpController {
public:
    static void CreateInstance(std::shared_ptr<IControllerWrapper> listener);
    static std::shared_ptr<OsdpController> GetInstance();

    void Initialize();
    void Stop();
    void SetBaudRate(uint32_t baud);
    uint32_t GetBaudRate();
    std::vector<std::shared_ptr<OsdpDefinition>> GetDefinitions();
    void ApplyDefinitions(const std::vector<std::shared_ptr<OsdpDefinition>>& definitions);
    void StartScan();
    std::shared_ptr<OsdpDeviceDetails> GetDeviceDetails(uint8_t address);
    bool Save(const std::string& directory);
    bool Load(const std::string& directory);
    bool IsStarted();

    explicit OsdpController(std::shared_ptr<IControllerWrapper> listener);

private:
    std::mutex m_lock;
    std::shared_ptr<IControllerWrapper> m_listener;
    std::vector<std::shared_ptr<OsdpDefinition>> m_definitions;
    uint32_t m_baudRate = 9600;
    bool m_started = false;
};
