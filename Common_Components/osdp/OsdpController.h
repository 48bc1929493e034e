// The process-wide manager of the OSDP readers on "com2:": the configured
// readers (OsdpReaders.DAT), what each reported about itself, the address
// scan and the bringing of readers into service (identity, capabilities,
// secure channel, local status, rate); it reports upward through its
// listener.
//
// Lock order: this manager's lock, then its details lock, then the
// engine's locks. The listener is called without the lock wherever it may
// call back (the definitions applied).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>
#include "osdp/IControllerWrapper.h"
#include "osdp/OsdpDefinition.h"
#include "osdp/OsdpDeviceDetails.h"
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

class OsdpImpl;

class OsdpController {
public:
    static constexpr uint8_t kScanEnd = 12;          // addresses 0..11 are scanned
    static constexpr uint8_t kHighestAddress = 126;  // 127 is the broadcast address
    static constexpr uint32_t kComponentType = 35;
    static constexpr uint32_t kRecordSize = sizeof(OsdpDefinition);
    static constexpr unsigned kReplyWaitMs = 1000;
    static const char* const kFileName;              // "OsdpReaders.DAT"

    typedef std::shared_ptr<OsdpDefinition> DefinitionPtr;
    typedef std::vector<DefinitionPtr> DefinitionList;

    // Creates, once per process, the transport on "com2:", the engine over
    // it and the manager; nothing is started.
    static void CreateInstance(std::shared_ptr<IControllerWrapper> listener);
    static std::shared_ptr<OsdpController> GetInstance();
    // Stops and releases the process-wide manager (shut-down and tests).
    static void DestroyInstance();

    OsdpController(std::shared_ptr<IControllerWrapper> listener, std::shared_ptr<OsdpImpl> engine);
    ~OsdpController();
    OsdpController(const OsdpController&) = delete;
    OsdpController& operator=(const OsdpController&) = delete;

    // Registers the callbacks and starts the engine; true when it runs.
    bool Initialize();
    void Stop();
    bool IsStarted();

    void SetBaudRate(uint32_t baud);
    uint32_t GetBaudRate();

    // Updates, adds and removes readers to match the list; an empty list
    // removes every reader. Definitions whose address or reader number is
    // out of range are refused.
    void ApplyDefinitions(const DefinitionList& definitions);
    DefinitionList GetDefinitions();
    DefinitionPtr GetDefinition(uint8_t address);
    std::shared_ptr<OsdpDeviceDetails> GetDeviceDetails(uint8_t address);
    size_t HasDefinitions();

    // Scans the unconfigured addresses from 0 when no scan runs.
    void StartScan();
    // The address being scanned, 12 when none.
    uint8_t ScanAddress();

    // directory + "OsdpReaders.DAT" (a board path such as "/RamDisk/").
    bool Save(const AnsiString& directory);
    bool Load(const AnsiString& directory);

    // The engine's state callback (a state-change thread).
    void OnReaderStateChanged(uint8_t address, bool online, uint32_t baud);

    std::shared_ptr<OsdpImpl> Engine() const { return m_engine; }

private:
    uint8_t NextFreeAddress(uint8_t from);
    bool SendComSet(uint8_t address, uint8_t newAddress, uint32_t baud);
    // The secure-channel part of a reader's bring-up (under the lock); the
    // online state to report.
    uint32_t BringUpSecureChannel(const OsdpDefinition& definition, OsdpDeviceDetails& details);
    void MarkKeyGiven(uint8_t address);
    void ReportTrouble();
    std::shared_ptr<OsdpDeviceDetails> DetailsOf(uint8_t address);

    std::shared_ptr<IControllerWrapper> m_listener;
    std::shared_ptr<OsdpImpl> m_engine;
    std::map<uint8_t, DefinitionPtr> m_definitions;
    // The details map has its own short lock so that the host can read it
    // while a reader is brought into service.
    PThreadMutex m_detailsLock;
    std::map<uint8_t, std::shared_ptr<OsdpDeviceDetails>> m_details;
    PThreadMutex m_lock;
    uint32_t m_baudRate = 9600;
    uint8_t m_scanAddress = kScanEnd;
    bool m_started = false;
};
