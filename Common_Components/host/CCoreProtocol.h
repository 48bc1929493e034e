// The application layer shared by every host link: builds the outgoing
// event messages and packs them for a poll answer, and executes the
// messages the host sends (the command dispatcher).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include "core/EventRecord.h"
#include "host/HostComponentHooks.h"
#include "host/HostMessage.h"
#include "host/HostProtocolState.h"
#include "host/ModuleFirmwareUpload.h"
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

class CAccess;
class CActions;
class CEventBuffer;
class CIntegration;
class CCorvane485;
struct LinkStatistics;
struct ApplicationImageInfoRecord;

// Natural alignment: the three words start at offset 8.
struct FirmwareDownloadState {
    uint8_t flashing;
    uint8_t downloadActive;
    uint8_t spare;
    uint8_t imagePending;
    uint8_t applicationPending;
    uint8_t lastPacketLength;
    uint32_t totalSize;
    uint32_t received;
    uint32_t downloadType;
};
static_assert(sizeof(FirmwareDownloadState) == 20, "FirmwareDownloadState is 20 bytes");
static_assert(offsetof(FirmwareDownloadState, totalSize) == 8, "total size at 8");

class CCoreProtocol {
public:
    CCoreProtocol();
    ~CCoreProtocol();
    CCoreProtocol(const CCoreProtocol&) = delete;
    CCoreProtocol& operator=(const CCoreProtocol&) = delete;

    // --- outgoing messages ---------------------------------------------
    // Bytes after the code byte of an outgoing message of that code; code 88
    // takes its panel data count from the record, code 14 the status size.
    unsigned GetMessageLength(uint8_t code, const EventRecord* record = nullptr) const;
    // Byte 0 = code, byte 1 = its length (not for 88), bit 7 of byte 0 set
    // while host communication is lost.
    void SetMessageHeader(uint8_t code, uint8_t* message) const;
    // Builds the next event message into message (room bytes available).
    // False with outCode 0 when there is no record or it does not fit.
    bool TestNextEventToTransmit(uint8_t* message, unsigned room, uint8_t* outCode, unsigned* outSize);
    // Fills an EventPack of at most limit bytes: byte 0 = 1 + the sizes of
    // the messages behind it. False (pack untouched) when there is no event
    // buffer or nothing unsent.
    bool PackEvents(uint8_t* pack, unsigned limit);

    // Message 93 (52 bytes) from a link's statistics; returns its size.
    unsigned BuildLinkStatisticsMessage(uint8_t* message, uint16_t reasons, const LinkStatistics& statistics) const;
    // Message 1: flags 2 for a check error, else 4 for a message error, else 1.
    unsigned BuildAcknowledge(bool messageError, bool checkError, uint8_t* message) const;
    // [60][29][board serial number, most significant byte first].
    unsigned BuildDiscoveryAnswer(uint8_t* message) const;

    // --- status, information and list reports --------------------------
    // Message 14 (56 bytes, 69 with the extended status); returns its size.
    unsigned SendControllerStatus(uint8_t* message);
    // Message 12 (196 bytes); returns its size.
    unsigned BuildControllerInformation(uint8_t* message);
    // The component-status answer as an EventPack of at most limit bytes:
    // a time stamp, then the sections of one component type. True when
    // sections were added (byte 0 = the pack's size); false leaves byte 0.
    bool ProcessComponentStatusRequest(uint8_t* pack, unsigned limit);
    // One section of a component type at *position (advanced past it).
    void BuildComponentStatusSection(unsigned kind, unsigned index, unsigned* position, uint8_t* pack);
    // Message 20: up to 31 card numbers of the requested list (250 bytes);
    // 0 without a card database.
    unsigned BuildCardListMessage(uint8_t* message);
    // value as two decimal characters, and a packed BCD version as six
    // lower-case hex characters (no terminator).
    static void FormatTwoDigits(unsigned value, uint8_t* out);
    static void FormatSixHexDigits(uint32_t bcd, uint8_t* out);
    // Component types of the component-status request, in answer order.
    enum ComponentStatusKind {
        kStatusInput, kStatusController, kStatusDoor, kStatusDoorLock, kStatusDoorDisabled,
        kStatusRelay, kStatusOutput, kStatusSectorCounters, kStatusInformation, kStatusWiFi,
        kStatusKindCount
    };

    // --- incoming messages ---------------------------------------------
    // Executes one host message of size bytes (already zero-extended to its
    // table length). header is the frame's first byte (0 from links that
    // have none); answer receives an immediate query answer (byte 1 = its
    // length, the message from byte 2). Non-zero when accepted.
    int ExecuteCommand(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer);
    // The operation name of a command code, "" for codes without an entry.
    static const char* CommandName(uint8_t code);

    // Command 30: records which component statuses the host wants.
    int ReceiveComponentStatusRequest(const uint8_t* message, unsigned size);
    // Command 40: moves cards between areas, starts or cancels a card list.
    int ProcessCardAreaRequest(const uint8_t* message, unsigned size);
    // Command 61: sets the board's clock.
    int ReceiveDateAndTime(const uint8_t* message, unsigned size);
    // Command 62: the maintenance sub-codes 0..32.
    int ProcessMaintenanceCommand(uint8_t subCode);
    int ClearResetStatus();
    int ReceiveSoftReset();
    int ReceiveHardReset();

    // --- controller firmware download ----------------------------------
    // Download types of the INIT of command 59 (and 1 for a fetched file).
    enum FirmwareDownloadType : uint32_t {
        kDownloadApplication = 0,
        kDownloadOsImage = 1,
        kDownloadOsImageKept = 24,
        kDownloadApplicationCompressed = 25,
        kDownloadOsImageCompressed = 26,
        kDownloadApplicationKept = 27,
        kDownloadOsImageKeptToo = 28,
    };
    // Spare bytes behind the announced size, so that a last packet fits whole.
    static const uint32_t kFirmwareSpareBytes = 240;
    static const uint32_t kApplicationSizeLimit = 8388608;
    static const uint32_t kOsImageSizeLimit = 22020096;
    // Where a file fetched by URL lands.
    static const char kFetchedFirmwareFile[];

    // The owner's save of component types 26 and 27: the receive buffer is
    // written as the pending file and released, the pending flag set.
    // False (no flag set, the failure reported) when the file was not written.
    bool SaveFirmwareReceiveBufferToRamDisk(uint32_t componentType);
    // Unpacks the pending file into the receive buffer (Execute thread).
    void DecompressFirmwareReceiveBuffer();
    // Check of a stored firmware image / an OS image block in the receive
    // buffer; an accepted one is handed to the controller for installation.
    bool ApplicationDownloadEnd();
    bool ImageDownloadEnd();
    // The OS image block in the receive buffer, checked as ImageDownloadEnd
    // checks it: its payload, or null (the rejection reported).
    const uint8_t* CheckReceivedImageBlock() const;
    // A new receive buffer holding the whole plain file at the board path
    // (at most an OS image's size); false when it was not read.
    bool LoadFirmwareReceiveBuffer(const AnsiString& path) { return TakeFileIntoBuffer(path); }
    // Frees the receive buffer and clears the download state.
    void ReleaseFirmwareReceiveBuffer();
    // The receive buffer and the count of its bytes that hold the file;
    // null (count 0) when there is none.
    const uint8_t* FirmwareReceiveBuffer(uint32_t* length) const;
    // Takes the pending flags back from the controller's runtime variables
    // (after the record was loaded at start-up).
    void RestorePendingFirmwareFlags();
    AnsiString GetPendingFirmwareFileName() const;
    bool PendingFirmwareFileExists() const;
    bool DeletePendingFirmwareFiles();
    // Reads a whole file of exactly size bytes into buffer (bufferSize bytes).
    static bool ReadFileIntoBuffer(const AnsiString& path, uint32_t size, uint8_t* buffer, uint32_t bufferSize);

    // --- state and wiring ----------------------------------------------
    // The floor masks of a door's elevator in report order; false for a
    // door without elevator (the masks untouched).
    enum FloorMaskIndex {
        kFloorMaskManual,
        kFloorMaskSchedule,
        kFloorMaskEvent,
        kFloorMaskManualTemporary,
        kFloorMaskDisabled,
        kFloorMaskCount
    };
    static bool DoorFloorMasks(unsigned door, uint64_t* masks);

    HostProtocolState& HostState() { return m_hostState; }
    void ClearHostState();
    uint8_t* RawCardData() { return m_rawCardData; }
    FirmwareDownloadState& DownloadState() { return m_download; }

    // The board's factory block (PCB_DATA), or null; its first serial word
    // is the controller's serial number on the host links.
    void SetBoardData(const uint8_t* pcbData) { m_pcbData = pcbData; }
    bool BoardSerialNumber(uint32_t* serial) const;
    // The event buffer read for the host: the controller's unless one is set.
    void SetEventBuffer(CEventBuffer* buffer) { m_eventBufferOverride = buffer; }
    CEventBuffer* EventBuffer() const;
    // The serial links that query 60/6 reaches.
    void SetSerialLinks(CCorvane485* rs485, CCorvane485* rs232);
    // The record of the running application (null: reported as 0).
    void SetApplicationImageInfo(const ApplicationImageInfoRecord* info) { m_imageInfo = info; }
    // Components outside the host area that the reports and commands reach.
    HostComponentHooks& ComponentHooks() { return m_components; }
    // The access decision that the host's grant or deny reaches (none: refused).
    void SetAccess(CAccess* access) { m_access = access; }
    // The action table that command 92 fills (none: refused).
    void SetActions(CActions* actions) { m_actions = actions; }
    // The integration panels that message 88 reaches in both directions
    // (none: message 88 is refused, outgoing ones carry no panel data).
    void SetIntegration(CIntegration* integration) { m_integration = integration; }
    CIntegration* Integration() const { return m_integration; }
    // The RS-485 module poller as commands 72 and 89 reach it, and the image
    // upload of command 72 (its buffer is released by ReleaseModuleFirmwareUpload).
    HostModuleFirmwareHooks& ModuleFirmwareHooks() { return m_moduleFirmware; }
    ModuleFirmwareUpload& ModuleUpload() { return m_moduleUpload; }
    void ReleaseModuleFirmwareUpload();

    // Reached when the last unsent event has been acknowledged while host
    // communication was lost (the controller's restore of host contact).
    std::function<void()> onHostCommunicationRestored;
    // Reached after a raw card-data message was built (readers go back to
    // their normal input).
    std::function<void()> onRawCaptureReported;

    static const uint64_t kStatusHostLost = 1ull << 15;

private:
    // One host command: the message (size bytes), the frame header and the
    // answer buffer of ExecuteCommand. Non-zero when accepted.
    typedef int (CCoreProtocol::*CommandHandler)(const uint8_t* message, unsigned size, uint8_t header,
                                                 uint8_t* answer);
    struct CommandEntry {
        const char* name;
        CommandHandler handler;   // null: not served by this build
    };
    static const CommandEntry s_commands[];
    int HandleComponentStatusRequest(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer);
    int HandleCardAreaRequest(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer);
    int HandleDateAndTime(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer);
    int HandleMaintenanceCommand(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer);

    // Access, card and query commands (CoreProtocolAccess.cpp).
    int ProcessHostAccessDecision(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int LoadAndProcessCard(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessPermanentDoorAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessTemporaryDoorAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessEnableDisableDoor(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessOutputActionOnEvent(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveCorporateCardDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveGlobalCardDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessCardQuery(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessFirmwareProgressQuery(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessSetControllerAddress(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessNetworkIdentityQuery(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessIdentityAccept(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessIdentityReject(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);

    // Elevator, relay, output, input, arming and action commands
    // (CoreProtocolComponents.cpp).
    int ProcessPermanentElevatorAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessTemporaryElevatorAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessEnableDisableFloorGroup(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessEnableDisableFloors(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessPermanentRelayAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessTemporaryRelayAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessPermanentOutputAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessTemporaryOutputAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessPermanentZoneShuntAction(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessTemporaryZoneShunt(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessDoorArmingSequence(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveRelayDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveInputDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveOutputDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveActionDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);

    // Definition commands (CoreProtocolDefinitions.cpp).
    int ReceiveEventsDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveControllerDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceivePhysicalLogicalFloorCorrespondance(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveDoorDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveScheduleDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveAllDataOnOneDoor(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveOneDataOnAllDoors(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveAccessLevelGroups(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveFloorGroups(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveHolidaysDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveRelayGroup(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveZoneGroup(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveReaderDriver(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveOsdpReaderDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);

    // Integration pass-through (CoreProtocolIntegration.cpp).
    int ProcessIntegrationPassthroughToPanel(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    // The panel data of an outgoing message 88 (m: the message, count at byte 6).
    void FillIntegrationMessage(const EventRecord& record, uint8_t* m);

    // Controller firmware download (CoreProtocolFirmware.cpp).
    int ReceiveFirmwareDownloadParameters(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveFirmwareData(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveFirmwareBinaryData(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int InitFirmwareDownload(uint8_t type, uint32_t total);
    int InstallStoredImage();
    uint32_t FirmwareDownloadEnd(uint32_t expectedSum);
    void NoFirmwarePendingForFlashing();
    uint32_t ProcessFirmwareUpdateFromFile(const AnsiString& path, uint32_t length);
    // Takes a zeroed receive buffer of size bytes; false when there is no memory.
    bool TakeFirmwareBuffer(uint32_t size);
    // The whole file (at most an OS image's size) in a new receive buffer,
    // total and received set to its length; false when it was not read.
    bool TakeFileIntoBuffer(const AnsiString& path);
    // The pending flags as the controller's runtime variables save them.
    void MirrorPendingFlags();

    // RS-485 module firmware (CoreProtocolModuleFirmware.cpp).
    int ReceiveRs485ModuleFirmware(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int UpdateModuleClassFirmware(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);

    // Module buses (CoreProtocolModules.cpp).
    int ReceiveSpiModuleDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveTemperatureDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveRs485ModuleDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessRs485ModuleDeletion(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessRs485ModuleIdRequest(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ProcessRs485ModuleRequest(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    int ReceiveNetworkDefinition(const uint8_t* m, unsigned size, uint8_t header, uint8_t* answer);
    // Message 7 from its record: the module identification, or in OSDP
    // mode the reader's details.
    void BuildModuleIdReport(const EventRecord& record, uint8_t* m);
    void BuildOsdpReaderIdReport(const EventRecord& record, uint8_t* m);

    void BuildEventMessage(uint8_t code, const EventRecord& record, uint8_t* m);
    bool HostLost() const;
    int ExecuteQuery(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer);
    bool ComponentStatusWanted(unsigned kind, unsigned index);
    // A section's bytes cleared, its header and its component number.
    void StartSection(uint8_t code, unsigned size, unsigned index, uint8_t* m) const;
    bool AddComponentStatusSections(unsigned kind, unsigned* position, uint8_t* pack, unsigned limit);
    void UpdateHostLinkStatistics(unsigned kind, bool reset);
    int PostRestart(uint16_t reason, const char* operation);

    uint8_t* m_firmwareBuffer;
    uint32_t m_firmwareBufferSize = 0;
    uint32_t m_lastPacketOffset = 0;
    // One fetch by URL at a time (the fetch runs without the component lock).
    PThreadMutex m_fetchLock;
    uint8_t m_rawCardData[32];
    FirmwareDownloadState m_download;
    uint32_t m_words[4];

    HostProtocolState m_hostState;
    const uint8_t* m_pcbData;
    CEventBuffer* m_eventBufferOverride;
    CCorvane485* m_rs485;
    CCorvane485* m_rs232;
    CAccess* m_access = nullptr;
    CActions* m_actions = nullptr;
    CIntegration* m_integration = nullptr;
    // The time stamp last put in the pack being built (deciding locally).
    uint8_t m_packStamp[7];
    bool m_packStampValid;
    const ApplicationImageInfoRecord* m_imageInfo;
    HostComponentHooks m_components;
    HostModuleFirmwareHooks m_moduleFirmware;
    ModuleFirmwareUpload m_moduleUpload;
};
