// The two intrusion panels of the controller and their components: the
// download and loading of their plug-in libraries, their configuration and
// component bytes, and Integration.DAT (component type 25).
//
// The manager has no lock of its own: its users (CIntegration) hold the
// component lock. The component table locks itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>
#include "host/CEpi.h"
#include "platform/AnsiString.h"
#include "platform/CFile.h"
#include "platform/CSortedIndex.h"

enum IntegrationPanelState : uint32_t {
    kPanelLoaded = 5,        // the library is usable
    kPanelEmpty = 6,         // no library object; also a panel without record
    kPanelNotLoaded = 7,     // the library did not load
    kPanelDownloading = 9,   // download in progress
    kPanelRemoving = 10,     // being removed (passing)
};

#pragma pack(push, 1)
// The part of a panel record that Integration.DAT stores (77 bytes plus the
// configuration bytes that the length gives).
struct IntegrationPanelImage {
    uint32_t panelId;          // 0 = free record
    char libraryName[64];      // NUL-terminated, a file in "/RamDisk/"
    uint32_t librarySize;
    uint32_t librarySum;
    uint8_t configurationLength;   // 0..240
    uint8_t configuration[240];    // the last EPI_EMB_CONFIG_PANEL_CMD buffer
};
#pragma pack(pop)
static_assert(sizeof(IntegrationPanelImage) == 317, "IntegrationPanelImage is 317 bytes");
static_assert(offsetof(IntegrationPanelImage, libraryName) == 4, "name at 4");
static_assert(offsetof(IntegrationPanelImage, librarySize) == 68, "size at 68");
static_assert(offsetof(IntegrationPanelImage, librarySum) == 72, "sum at 72");
static_assert(offsetof(IntegrationPanelImage, configurationLength) == 76, "configuration length at 76");
static_assert(offsetof(IntegrationPanelImage, configuration) == 77, "configuration at 77");

struct IntegrationPanelRecord {
    IntegrationPanelImage image;
    uint32_t state = kPanelEmpty;
    std::unique_ptr<CEpi> epi;   // null while no library is loaded
    EpiEventCallback callback = nullptr;
    // The download: the library file open for writing, bytes received, and
    // the size and byte sum announced.
    std::unique_ptr<CFile> download;
    uint32_t received = 0;
    uint32_t expectedSize = 0;
    uint32_t expectedSum = 0;
};

// One stored component: u32 panel id, u8 length L, then the component bytes
// in a room of (byte 1 of those bytes + 15) bytes fixed when the entry was
// made (entry size 20 + that byte 1). Bytes 2 to 5 of the component bytes
// are its u32 component id.
class IntegrationComponentEntry {
public:
    static const unsigned kHeaderSize = 5;
    // Bytes without the component id are no component.
    static const unsigned kMinimumLength = 6;

    IntegrationComponentEntry(uint32_t panelId, const uint8_t* bytes, uint8_t length);
    uint32_t PanelId() const;
    uint8_t Length() const { return m_raw[4]; }
    const uint8_t* Bytes() const { return m_raw.data() + kHeaderSize; }
    uint32_t ComponentId() const;
    // Rewrites panel id and bytes (length bytes, which fit the room).
    void Rewrite(uint32_t panelId, const uint8_t* bytes, uint8_t length);
    // The whole entry as Integration.DAT holds it.
    const std::vector<uint8_t>& Raw() const { return m_raw; }
    // The room that bytes of this shape need: byte 1 + 15.
    static unsigned RoomFor(const uint8_t* bytes) { return bytes[1] + 15u; }

private:
    std::vector<uint8_t> m_raw;
};

class CEpiMgr {
public:
    static const uint32_t kComponentType = 25;
    static const unsigned kRecordCount = 2;
    static const unsigned kStartBufferSize = 75;
    static const unsigned kBlockHeaderSize = 9;
    static const unsigned kTableCapacity = 200;

    CEpiMgr();
    // ClearAll, then the component table is deleted.
    virtual ~CEpiMgr();
    CEpiMgr(const CEpiMgr&) = delete;
    CEpiMgr& operator=(const CEpiMgr&) = delete;

    // The library object of a known panel in state 5, else null.
    virtual CEpi* GetPanelEpi(uint32_t id);
    // GetPanelEpi (id), else that of the panel owning component id.
    virtual CEpi* GetComponentPanelEpi(uint32_t id);
    // From *position (start with 0) the next loaded panel's library object;
    // *position becomes its record index + 1. Null when none is left.
    virtual CEpi* NextLoadedPanel(uint32_t* position);
    // The start buffer of length bytes: [6][u32 size][u32 byte sum][64-byte
    // name][u16 not 0]. A buffer shorter than that, or a name that is not a
    // plain file name NUL-terminated within its 64 bytes, does nothing.
    virtual void StartLibraryDownload(uint32_t id, const uint8_t* buffer, unsigned length, EpiEventCallback callback);
    // The block buffer of length bytes: [7][u32 offset][u32 count][data].
    // True when the download finished (completed or failed). A block whose
    // count exceeds the data it carries changes nothing.
    virtual bool DownloadLibraryBlock(uint32_t id, const uint8_t* buffer, unsigned length);
    virtual void SetPanelConfiguration(uint32_t id, const uint8_t* bytes, unsigned length);
    virtual void SetComponent(uint32_t id, const uint8_t* bytes, unsigned length);
    virtual void DeletePanel(uint32_t id);
    virtual void ClearAll();
    virtual void EndOfConfiguration();
    virtual bool Load();
    virtual bool Save();

    // 0 or 1, -1 when no record holds the id (id 0 finds the first free record).
    int FindPanel(uint32_t id) const;
    uint32_t GetPanelState(uint32_t id) const;
    bool AddComponent(uint32_t id, const uint8_t* bytes, unsigned length);
    IntegrationComponentEntry* FindComponent(uint32_t componentId);
    uint32_t ComponentCount();
    bool ValidateLibraryFile(const char* name, uint32_t size, uint32_t sum);
    bool LoadPanelLibrary(uint32_t id);
    void UnloadPanel(uint32_t id);
    void RemovePanel(uint32_t id);
    // The record picked for a new panel, -1 when it is refused.
    int ChoosePanelSlot(uint32_t id, const char* name64);

    void SetEventCallback(EpiEventCallback callback) { m_callback = callback; }
    bool HasComponentTable() const { return m_table != nullptr; }
    const IntegrationPanelRecord& Record(unsigned index) const { return m_records[index]; }

    // A name that stays in its folder: not empty, not "." or "..", without
    // '/', '\' or "..", NUL-terminated within the 64 bytes.
    static bool IsPlainLibraryName(const char* name64);
    // "/RamDisk/" + name as the program opens it.
    static std::string LibraryPath(const char* name);
    static const char kFileName[];

private:
    void ClearRecord(IntegrationPanelRecord& record);
    void Announce(uint32_t id, uint32_t kind, uint32_t length);
    void PostModified();
    bool SetUpDownload(int slot, uint32_t id, const uint8_t* buffer, EpiEventCallback callback);
    void RemoveEntry(uint32_t componentId);
    // Entries of the table in component-id order.
    std::vector<IntegrationComponentEntry*> Entries();
    bool LoadPanelEntry(unsigned index, class TFileStreamParity& file);

    IntegrationPanelRecord m_records[kRecordCount];
    std::unique_ptr<CSortedIndex> m_table;
    // The table's values are handles of these entries.
    std::unordered_map<uint32_t, std::unique_ptr<IntegrationComponentEntry>> m_entries;
    uint32_t m_nextHandle = 1;
    EpiEventCallback m_callback = nullptr;
};
