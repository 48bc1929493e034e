/*
 * Keeps a small fixed set of panel records, each with a saved image, a state and, while loaded,
 * its open library, plus the components that belong to the panels. A library arrives as a download
 * start followed by blocks, is checked by size and byte sum, and is then opened. Load() only
 * restores records and components from the data file; EndOfConfiguration() opens the libraries and
 * replays the configuration to them. Components are held twice, as a handle in the sorted table
 * and as an entry in a map, and both must change together. Changes from outside are reported by a
 * posted controller event.
 */
#include "host/CEpiMgr.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include "access/DriverFileIo.h"
#include "core/CController.h"
#include "core/CRamdiskBackup.h"
#include "core/ComponentFile.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/TFileStreamParity.h"

namespace {
// The part of an image ahead of its configuration. Save() writes this much plus the used
// configuration bytes, and LoadPanelEntry() refuses a smaller size.
const unsigned kImageFixedSize = offsetof(IntegrationPanelImage, configuration);
const unsigned kMaxConfiguration = sizeof(IntegrationPanelImage::configuration);
const unsigned kMaxEntrySize = 256;
const unsigned kReadPiece = 1024;

// Assembles the value lowest byte first, whatever the byte order or alignment of the host: 0x10
// 0x27 0 0 gives 10000. PutU32() is its inverse.
uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool ReadU32(TFileStreamParity& file, uint32_t* value)
{
    uint8_t b[4];
    // A short read counts as a failure and leaves *value unchanged.
    if (file.Read(b, sizeof(b)) != static_cast<int>(sizeof(b)))
        return false;
    *value = GetU32(b);
    return true;
}

bool WriteU32(TFileStreamParity& file, uint32_t value)
{
    uint8_t b[4];
    PutU32(b, value);
    return file.Write(b, sizeof(b)) == sizeof(b);
}
}  // namespace

const char CEpiMgr::kFileName[] = "Integration.DAT";

// The buffer gets its size here once; Rewrite() does not resize it and cuts longer input to the
// room.
IntegrationComponentEntry::IntegrationComponentEntry(uint32_t panelId, const uint8_t* bytes, uint8_t length)
    : m_raw(kHeaderSize + RoomFor(bytes), 0)
{
    Rewrite(panelId, bytes, length);
}

uint32_t IntegrationComponentEntry::PanelId() const
{
    return GetU32(m_raw.data());
}

uint32_t IntegrationComponentEntry::ComponentId() const
{
    return GetU32(Bytes() + 2);
}

void IntegrationComponentEntry::Rewrite(uint32_t panelId, const uint8_t* bytes, uint8_t length)
{
    PutU32(m_raw.data(), panelId);
    const unsigned room = static_cast<unsigned>(m_raw.size()) - kHeaderSize;
    const unsigned n = length < room ? length : room;
    // Stores the length that was really copied, so the length byte cannot claim more than the
    // buffer holds.
    m_raw[4] = static_cast<uint8_t>(n);
    memcpy(m_raw.data() + kHeaderSize, bytes, n);
}

CEpiMgr::CEpiMgr()
{
    for (IntegrationPanelRecord& r : m_records)
        ClearRecord(r);
    m_table.reset(new CSortedIndex(kTableCapacity, true));
    if (!m_table->IsInitialized()) {
        ZR5_LOG(3, "integration: the component table could not be made\n");
        // A null table is a valid state that the other methods test for: components are then
        // refused, and Save() and Load() fail.
        m_table.reset();
    }
}

CEpiMgr::~CEpiMgr()
{
    // Must run before the table goes, because RemovePanel() finds a panel's components through it.
    ClearAll();
    m_table.reset();
}

void CEpiMgr::ClearRecord(IntegrationPanelRecord& record)
{
    record.epi.reset();
    // Zeroes the panel id too, and id 0 is what marks a record as free.
    memset(&record.image, 0, sizeof(record.image));
    record.state = kPanelEmpty;
    record.callback = nullptr;
    record.download.reset();
    record.received = 0;
    record.expectedSize = 0;
    record.expectedSum = 0;
}

int CEpiMgr::FindPanel(uint32_t id) const
{
    // Looking for id 0 finds the first free record, which is why the methods that change a record
    // refuse id 0 themselves.
    for (unsigned i = 0; i < kRecordCount; ++i)
        if (m_records[i].image.panelId == id)
            return static_cast<int>(i);
    return -1;
}

uint32_t CEpiMgr::GetPanelState(uint32_t id) const
{
    int slot = FindPanel(id);
    return slot < 0 ? static_cast<uint32_t>(kPanelEmpty) : m_records[slot].state;
}

CEpi* CEpiMgr::GetPanelEpi(uint32_t id)
{
    int slot = FindPanel(id);
    // A library that is being removed is not handed out, although its object may still exist.
    if (slot < 0 || m_records[slot].state != kPanelLoaded)
        return nullptr;
    return m_records[slot].epi.get();
}

CEpi* CEpiMgr::GetComponentPanelEpi(uint32_t id)
{
    // The id is tried as a panel first and as a component second, so a loaded panel wins when both
    // share a number.
    if (CEpi* epi = GetPanelEpi(id))
        return epi;
    IntegrationComponentEntry* entry = FindComponent(id);
    return entry != nullptr ? GetPanelEpi(entry->PanelId()) : nullptr;
}

// Walks the loaded panels with a position that starts at 0 and is left one past the record
// returned. If only record 1 is loaded, the first call returns it and leaves 2. At the end the
// position is kRecordCount, so further calls give null again.
CEpi* CEpiMgr::NextLoadedPanel(uint32_t* position)
{
    for (uint32_t i = *position; i < kRecordCount; ++i) {
        IntegrationPanelRecord& r = m_records[i];
        if (r.image.panelId != 0 && r.epi && r.state == kPanelLoaded) {
            *position = i + 1;
            return r.epi.get();
        }
    }
    *position = kRecordCount;
    return nullptr;
}

IntegrationComponentEntry* CEpiMgr::FindComponent(uint32_t componentId)
{
    // The table turns the component id into a handle, and the map turns the handle into the entry.
    uint32_t handle = 0;
    if (!m_table || !m_table->Find(componentId, 0, &handle))
        return nullptr;
    auto it = m_entries.find(handle);
    return it != m_entries.end() ? it->second.get() : nullptr;
}

uint32_t CEpiMgr::ComponentCount()
{
    return m_table ? m_table->Count() : 0;
}

// Returns a snapshot in table order. The entries stay owned by m_entries, so a pointer is dead
// once RemoveEntry() has run for its component.
std::vector<IntegrationComponentEntry*> CEpiMgr::Entries()
{
    std::vector<IntegrationComponentEntry*> out;
    if (!m_table)
        return out;
    uint32_t index = 0, value = 0;
    uint64_t key = 0;
    for (bool more = m_table->GetFirst(index, key, value); more; more = m_table->GetNext(index, key, value)) {
        auto it = m_entries.find(value);
        if (it != m_entries.end())
            out.push_back(it->second.get());
    }
    return out;
}

void CEpiMgr::RemoveEntry(uint32_t componentId)
{
    uint32_t handle = 0;
    if (!m_table || !m_table->Find(componentId, 0, &handle))
        return;
    m_table->Remove(componentId, 0);
    m_entries.erase(handle);
}

bool CEpiMgr::AddComponent(uint32_t id, const uint8_t* bytes, unsigned length)
{
    if (!m_table || bytes == nullptr)
        return false;
    // The component id lies in bytes 2 to 5.
    if (length < IntegrationComponentEntry::kMinimumLength || length > IntegrationComponentEntry::RoomFor(bytes))
        return false;
    // Read only after the length check above, which makes sure that these bytes are there.
    const uint32_t componentId = GetU32(bytes + 2);
    const uint8_t l = static_cast<uint8_t>(length);
    if (IntegrationComponentEntry* entry = FindComponent(componentId)) {
        // A known component is rewritten only with the same length and different bytes. In the
        // other cases false tells SetComponent() that there is no change to post.
        if (entry->Length() != l || memcmp(entry->Bytes(), bytes, l) == 0)
            return false;
        entry->Rewrite(id, bytes, l);
        return true;
    }
    uint32_t handle = m_nextHandle;
    // Skips 0 and handles still in use, so a handle stays unique even after the 32-bit counter has
    // wrapped.
    while (handle == 0 || m_entries.count(handle) != 0)
        ++handle;
    m_nextHandle = handle + 1;
    // The table comes first: when it is full, no entry is left in the map without a key that leads
    // to it.
    if (m_table->Insert(componentId, 0, handle) != CSortedIndex::kInserted) {
        ZR5_LOG(3, "integration: component %u not stored, the table is full\n", componentId);
        return false;
    }
    m_entries[handle].reset(new IntegrationComponentEntry(id, bytes, l));
    return true;
}

void CEpiMgr::PostModified()
{
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kComponentType, 0, nullptr);
}

void CEpiMgr::Announce(uint32_t id, uint32_t kind, uint32_t length)
{
    if (m_callback != nullptr)
        m_callback(id, kind, length);
}

void CEpiMgr::SetPanelConfiguration(uint32_t id, const uint8_t* bytes, unsigned length)
{
    int slot = FindPanel(id);
    if (slot < 0 || id == 0 || bytes == nullptr || length > kMaxConfiguration)
        return;
    IntegrationPanelImage& image = m_records[slot].image;
    // Compares only the given bytes; a match changes nothing and posts no event.
    if (memcmp(image.configuration, bytes, length) == 0)
        return;
    image.configurationLength = static_cast<uint8_t>(length);
    memcpy(image.configuration, bytes, length);
    PostModified();
}

void CEpiMgr::SetComponent(uint32_t id, const uint8_t* bytes, unsigned length)
{
    if (AddComponent(id, bytes, length))
        PostModified();
}

void CEpiMgr::DeletePanel(uint32_t id)
{
    if (id == 0 || FindPanel(id) < 0)
        return;
    RemovePanel(id);
    PostModified();
}

void CEpiMgr::ClearAll()
{
    for (unsigned i = 0; i < kRecordCount; ++i)
        if (m_records[i].image.panelId != 0)
            RemovePanel(m_records[i].image.panelId);
    // Takes out what RemovePanel() leaves behind, such as components of a panel whose library was
    // not open.
    if (m_table)
        m_table->Clear();
    m_entries.clear();
}

bool CEpiMgr::IsPlainLibraryName(const char* name64)
{
    // The terminator must lie within the fixed-size name field before a string function may run
    // over it.
    if (name64 == nullptr || memchr(name64, '\0', sizeof(IntegrationPanelImage::libraryName)) == nullptr)
        return false;
    // "." would name the directory itself and not a file in it.
    return driver_file_io::IsPlainFileName(name64) && strcmp(name64, ".") != 0;
}

std::string CEpiMgr::LibraryPath(const char* name)
{
    return BoardPath(std::string("/RamDisk/") + name);
}

// Compares the file with its expected length and the sum of its bytes modulo 2^32. A file of the
// bytes 1, 2 and 255 matches only size 3 and sum 258. The name is checked first, because it
// becomes part of a path.
bool CEpiMgr::ValidateLibraryFile(const char* name, uint32_t size, uint32_t sum)
{
    if (!IsPlainLibraryName(name))
        return false;
    CFile file;
    if (!file.Open(LibraryPath(name), CFile::modeRead))
        return false;
    uint8_t piece[kReadPiece];
    // Counted in 64 bits, so a very long file cannot wrap around to the expected 32-bit size.
    uint64_t count = 0;
    uint32_t total = 0;
    for (;;) {
        int n = file.Read(piece, sizeof(piece));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        count += static_cast<unsigned>(n);
        for (int i = 0; i < n; ++i)
            total += piece[i];
    }
    return count == size && total == sum;
}

// True means that a load was tried, not that it worked; the record's state tells that. False means
// there is no such panel or its library is already open.
bool CEpiMgr::LoadPanelLibrary(uint32_t id)
{
    int slot = FindPanel(id);
    if (slot < 0 || id == 0 || m_records[slot].epi)
        return false;
    IntegrationPanelRecord& r = m_records[slot];
    if (!IsPlainLibraryName(r.image.libraryName)) {
        r.state = kPanelNotLoaded;
        return true;
    }
    // The record's callback goes to the library here, so it has to be set before this call.
    r.epi.reset(new CEpi(AnsiString(LibraryPath(r.image.libraryName)), r.callback, id));
    if (r.epi->IsUsable()) {
        r.state = kPanelLoaded;
    } else {
        // An unusable library is closed at once, so a record in kPanelNotLoaded holds no library
        // object.
        r.epi.reset();
        r.state = kPanelNotLoaded;
    }
    ZR5_LOG(4, "panel %u: library %s %s\n", id, r.image.libraryName,
            r.state == kPanelLoaded ? "loaded" : "did not load");
    return true;
}

// Closes the library but keeps the panel id, the image and the components, so the same panel can
// be set up again. RemovePanel() gives up the whole record.
void CEpiMgr::UnloadPanel(uint32_t id)
{
    int slot = FindPanel(id);
    if (slot < 0 || id == 0)
        return;
    IntegrationPanelRecord& r = m_records[slot];
    // The destructor still sends the library a command. With the state changed first,
    // GetPanelEpi() and NextLoadedPanel() no longer hand the library out meanwhile.
    if (r.state == kPanelLoaded)
        r.state = kPanelRemoving;
    r.epi.reset();
    r.state = kPanelEmpty;
}

void CEpiMgr::RemovePanel(uint32_t id)
{
    int slot = FindPanel(id);
    if (slot < 0 || id == 0)
        return;
    IntegrationPanelRecord& r = m_records[slot];
    // Components are dropped only along with an open library. For a record without one, they stay
    // in the table under their panel id.
    if (r.epi) {
        if (r.state == kPanelLoaded)
            r.state = kPanelRemoving;
        // Entries() returns a separate list of pointers, so removing from the table does not
        // disturb the walk.
        for (IntegrationComponentEntry* entry : Entries())
            if (entry->PanelId() == id)
                RemoveEntry(entry->ComponentId());
        r.epi.reset();
    }
    ClearRecord(r);
}

// Finds a record for a new panel or gives -1. The order is: a record that already uses the same
// library name, then a free one, then the one with the smaller panel id.
int CEpiMgr::ChoosePanelSlot(uint32_t id, const char* name64)
{
    const size_t nameSize = sizeof(IntegrationPanelImage::libraryName);
    auto displace = [this](int slot) {
        // Copied first, because RemovePanel() zeroes the id that the announcement needs.
        const uint32_t old = m_records[slot].image.panelId;
        RemovePanel(old);
        Announce(old, EPI_EMB_COMM_STATUS_EVENT, 7);
        return slot;
    };
    for (int slot = 0; slot < static_cast<int>(kRecordCount); ++slot) {
        const IntegrationPanelImage& image = m_records[slot].image;
        if (image.panelId != 0 && image.panelId != id && memcmp(image.libraryName, name64, nameSize) == 0) {
            // Two panels cannot share one library file, and the larger id wins: panel 9 displaces
            // a holder with id 5, but panel 5 is refused against a holder with id 9.
            if (id <= image.panelId)
                return -1;
            return displace(slot);
        }
    }
    for (int slot = 0; slot < static_cast<int>(kRecordCount); ++slot)
        if (m_records[slot].image.panelId == 0)
            return slot;
    // No record is free, so again the larger ids stay. With holders 3 and 8, panel 5 displaces 3
    // and panel 2 gets -1.
    const int smaller = m_records[1].image.panelId < m_records[0].image.panelId ? 1 : 0;
    if (m_records[smaller].image.panelId > id)
        return -1;
    return displace(smaller);
}

void CEpiMgr::StartLibraryDownload(uint32_t id, const uint8_t* buffer, unsigned length, EpiEventCallback callback)
{
    if (buffer == nullptr || callback == nullptr || id == 0)
        return;
    // Tested before the fields are read: size at byte 1, sum at 5, the name at 9 to 72 and the
    // marker at 73.
    if (length < kStartBufferSize) {
        ZR5_LOG(3, "panel %u: library download start of %u bytes refused\n", id, length);
        return;
    }
    const uint32_t size = GetU32(buffer + 1);
    const uint32_t sum = GetU32(buffer + 5);
    const char* name = reinterpret_cast<const char*>(buffer + 9);
    const uint16_t marker = static_cast<uint16_t>(buffer[73] | (buffer[74] << 8));
    // A repeated start for a panel that is already downloading is ignored, so the bytes received
    // so far are kept.
    if (marker == 0 || GetPanelState(id) == kPanelDownloading)
        return;
    if (!IsPlainLibraryName(name)) {
        ZR5_LOG(3, "panel %u: library name refused\n", id);
        return;
    }
    int slot = FindPanel(id);
    if (slot >= 0) {
        IntegrationPanelRecord& r = m_records[slot];
        // Same size and sum as before: a loaded library is only asked for its status. One that is
        // not loaded goes through SetUpDownload(), which can reuse the file on disk.
        if (r.image.librarySize == size && r.image.librarySum == sum) {
            if (r.state == kPanelLoaded) {
                const uint8_t status = EPI_EMB_COMM_STATUS_CMD;
                r.epi->Command(&status, 1);
                return;
            }
            UnloadPanel(id);
        } else {
            // Another library for the same panel: the record is cleared, but its slot is kept for
            // the new download.
            RemovePanel(id);
        }
    } else {
        slot = ChoosePanelSlot(id, name);
        if (slot < 0) {
            ZR5_LOG(4, "panel %u: no record for its library\n", id);
            return;
        }
        if (m_records[slot].image.panelId != 0)
            RemovePanel(m_records[slot].image.panelId);
    }
    SetUpDownload(slot, id, buffer, callback);
}

bool CEpiMgr::SetUpDownload(int slot, uint32_t id, const uint8_t* buffer, EpiEventCallback callback)
{
    IntegrationPanelRecord& r = m_records[slot];
    const uint32_t size = GetU32(buffer + 1);
    const uint32_t sum = GetU32(buffer + 5);
    r.image.panelId = id;
    r.callback = callback;
    memcpy(r.image.libraryName, buffer + 9, sizeof(r.image.libraryName));
    // If the right file is already there, it is loaded at once and no block is needed. Size and
    // sum enter the image only after this check.
    if (ValidateLibraryFile(r.image.libraryName, size, sum)) {
        r.image.librarySize = size;
        r.image.librarySum = sum;
        LoadPanelLibrary(id);
        return true;
    }
    UnloadPanel(id);
    r.expectedSize = size;
    r.expectedSum = sum;
    r.received = 0;
    r.download.reset();
    // A library still mapped by the loader keeps its own copy: the old file
    // is unlinked, never truncated under it.
    const std::string path = LibraryPath(r.image.libraryName);
    unlink(path.c_str());
    std::unique_ptr<CFile> file(new CFile());
    if (!file->Open(path, CFile::modeWrite | CFile::modeCreate)) {
        ZR5_LOG(3, "panel %u: %s not created\n", id, path.c_str());
        // Clears the record again, since the panel id was already entered above.
        RemovePanel(id);
        return false;
    }
    r.download = std::move(file);
    // Set only once the file is open, because DownloadLibraryBlock() accepts blocks in this state
    // alone.
    r.state = kPanelDownloading;
    // The image claims no library until the whole file has been checked; the announced values wait
    // in expectedSize and expectedSum.
    r.image.librarySize = 0;
    r.image.librarySum = 0;
    return true;
}

// Returns true when this block ended the download, whether with success or failure. False means
// that the block was ignored or more are awaited.
bool CEpiMgr::DownloadLibraryBlock(uint32_t id, const uint8_t* buffer, unsigned length)
{
    int slot = FindPanel(id);
    if (slot < 0 || id == 0 || buffer == nullptr || m_records[slot].state != kPanelDownloading)
        return false;
    if (length < kBlockHeaderSize) {
        ZR5_LOG(3, "panel %u: library block of %u bytes refused\n", id, length);
        return false;
    }
    IntegrationPanelRecord& r = m_records[slot];
    const uint32_t offset = GetU32(buffer + 1);
    const uint32_t count = GetU32(buffer + 5);
    // The length was checked against the header above, so this subtraction cannot wrap below zero.
    if (count > length - kBlockHeaderSize) {
        ZR5_LOG(3, "panel %u: library block of %u bytes carries only %u\n", id, count, length - kBlockHeaderSize);
        return false;
    }
    // Blocks must come in order. With 2048 bytes received, a block at 1024 is a repeat and is
    // ignored, one at 2048 is appended, and one at 3072 leaves a gap and ends the download as
    // failed.
    if (offset < r.received)
        return false;
    bool completed = false;
    if (offset == r.received && r.download) {
        if (r.download->Write(buffer + kBlockHeaderSize, count)) {
            r.received += count;
            if (r.received != r.expectedSize)
                return false;
            completed = true;
        } else {
            ZR5_LOG(3, "panel %u: library block not written\n", id);
        }
    }
    // Closed before ValidateLibraryFile() opens the same path for reading.
    if (r.download) {
        r.download->Close();
        r.download.reset();
    }
    if (completed && ValidateLibraryFile(r.image.libraryName, r.expectedSize, r.expectedSum)) {
        r.image.librarySize = r.expectedSize;
        r.image.librarySum = r.expectedSum;
        const AnsiString name(r.image.libraryName);
        LoadPanelLibrary(id);
        // The file passed its check, so it is queued for backup even if the library did not prove
        // usable.
        if (g_Controller != nullptr && g_Controller->Backup() != nullptr)
            g_Controller->Backup()->QueueExtraFile(name);
    } else {
        ZR5_LOG(3, "panel %u: library download failed\n", id);
        RemovePanel(id);
    }
    return true;
}

// Opens the library of each record that has none open and replays the stored setup to it. A record
// whose library is already open is removed instead, as is one whose file no longer matches its
// size and sum.
void CEpiMgr::EndOfConfiguration()
{
    if (!m_table)
        return;
    for (unsigned i = 0; i < kRecordCount; ++i) {
        IntegrationPanelRecord& r = m_records[i];
        const uint32_t id = r.image.panelId;
        if (id == 0)
            continue;
        if (r.epi) {
            RemovePanel(id);
            continue;
        }
        if (!ValidateLibraryFile(r.image.libraryName, r.image.librarySize, r.image.librarySum)) {
            // The precision limits the output to the name field, since a name taken from the data
            // file may lack its terminator.
            ZR5_LOG(3, "panel %u: library %.64s missing or changed\n", id, r.image.libraryName);
            RemovePanel(id);
            continue;
        }
        // A function pointer is not kept across a restart, and LoadPanelLibrary() passes on
        // whatever the record holds.
        r.callback = m_callback;
        LoadPanelLibrary(id);
        // A panel whose library does not open keeps its record and stays in kPanelNotLoaded.
        if (r.state != kPanelLoaded || !r.epi)
            continue;
        // The library gets its own configuration first, then its components, then the end mark.
        // The pointer is tested again between commands, because a command may call back into the
        // host.
        r.epi->Command(r.image.configuration, r.image.configurationLength);
        for (IntegrationComponentEntry* entry : Entries())
            if (entry->PanelId() == id && r.epi)
                r.epi->Command(entry->Bytes(), entry->Length());
        if (r.epi)
            r.epi->SendEndOfConfiguration();
    }
}

// Writes the component type and the panel count, then for each panel its size, its image, a
// component count and the components, each with its size ahead. LoadPanelEntry() reads in the same
// order, so the two must change together.
bool CEpiMgr::Save()
{
    TFileStreamParity file(BoardPath(ComponentFile::PathOf(kComponentType)), TFileStreamParity::modeCreate, false);
    if (!file.IsValidFile() || !m_table) {
        file.Close();
        return false;
    }
    uint32_t panels = 0;
    for (const IntegrationPanelRecord& r : m_records)
        if (r.image.panelId != 0)
            ++panels;
    bool ok = WriteU32(file, kComponentType) && WriteU32(file, panels);
    const std::vector<IntegrationComponentEntry*> entries = Entries();
    for (unsigned i = 0; ok && i < kRecordCount; ++i) {
        const IntegrationPanelImage& image = m_records[i].image;
        if (image.panelId == 0)
            continue;
        // Only the used part of the configuration is written, so the size differs from panel to
        // panel.
        const unsigned n = kImageFixedSize + image.configurationLength;
        ok = WriteU32(file, n) && file.Write(&image, n) == n;
        uint32_t count = 0;
        for (IntegrationComponentEntry* e : entries)
            if (e->PanelId() == image.panelId)
                ++count;
        ok = ok && WriteU32(file, count);
        for (IntegrationComponentEntry* e : entries) {
            if (!ok)
                break;
            if (e->PanelId() != image.panelId)
                continue;
            // The raw bytes include the panel id and the length byte, from which loading rebuilds
            // the entry.
            const unsigned m = static_cast<unsigned>(e->Raw().size());
            ok = WriteU32(file, m) && file.Write(e->Raw().data(), m) == m;
        }
    }
    // Closed even after a failed write, and a failed close also makes the save fail.
    const bool closed = file.Close();
    if (!ok || !closed)
        ZR5_LOG(3, "integration: %s not written\n", kFileName);
    return ok && closed;
}

bool CEpiMgr::LoadPanelEntry(unsigned index, TFileStreamParity& file)
{
    uint32_t n = 0;
    // The size comes from the file and is checked before it is used to fill the fixed buffer.
    if (!ReadU32(file, &n) || n < kImageFixedSize || n > sizeof(IntegrationPanelImage))
        return false;
    // Zeroed so that the configuration bytes beyond a shorter saved image come out as 0.
    uint8_t bytes[sizeof(IntegrationPanelImage)] = {};
    if (file.Read(bytes, n) != static_cast<int>(n))
        return false;
    IntegrationPanelRecord& r = m_records[index];
    // From here on the record carries its panel id, so Load() finds and removes it if a later
    // check fails.
    memcpy(&r.image, bytes, sizeof(r.image));
    const unsigned configuration = r.image.configurationLength;
    // Byte 1 of the configuration must be its length less 8: a length of 20 needs a 12 there, and
    // 8 is the shortest accepted. The bytes must also lie within the saved size.
    if (configuration <= 7 || configuration != r.image.configuration[1] + 8u || kImageFixedSize + configuration > n)
        return false;
    if (!ValidateLibraryFile(r.image.libraryName, r.image.librarySize, r.image.librarySum))
        return false;
    uint32_t count = 0;
    if (!ReadU32(file, &count))
        return false;
    // A wrong count does not loop for long, since the first read past the end of the file fails
    // the entry.
    for (uint32_t c = 0; c < count; ++c) {
        uint32_t m = 0;
        if (!ReadU32(file, &m) || m > kMaxEntrySize)
            return false;
        uint8_t entry[kMaxEntrySize];
        if (file.Read(entry, m) != static_cast<int>(m))
            return false;
        // The length byte and the component bytes it counts lie in the entry.
        if (m < IntegrationComponentEntry::kHeaderSize || entry[4] > m - IntegrationComponentEntry::kHeaderSize)
            return false;
        // AddComponent() also gives false for an identical repeat, so a file that lists the same
        // component twice is refused.
        if (!AddComponent(GetU32(entry), entry + IntegrationComponentEntry::kHeaderSize, entry[4]))
            return false;
    }
    return true;
}

// Restores records and components without opening a library. A missing file gives false without a
// log entry.
bool CEpiMgr::Load()
{
    const std::string path = BoardPath(ComponentFile::PathOf(kComponentType));
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    bool ok = false;
    {
        // The inner block closes the file before records are removed on failure.
        TFileStreamParity file(path, TFileStreamParity::modeRead, false);
        uint32_t type = 0, panels = 0;
        if (!file.IsValidFile() || !m_table || file.GetFileLengthWithoutChecksumParity() == 0) {
            // The panel count is checked here because it becomes an index into the records.
            ok = false;
        } else if (!ReadU32(file, &type) || type != kComponentType || !ReadU32(file, &panels) ||
                   panels > kRecordCount) {
            ok = false;
        } else if (panels == 0) {
            ok = true;
        } else {
            // Any panel entry that fails fails the load (not only the last one).
            ok = true;
            for (unsigned i = 0; ok && i < panels; ++i)
                ok = LoadPanelEntry(i, file);
        }
    }
    if (!ok) {
        ZR5_LOG(3, "integration: %s not loaded\n", kFileName);
        // One bad entry gives up every record, also those that were read without error before it.
        for (IntegrationPanelRecord& r : m_records)
            if (r.image.panelId != 0)
                RemovePanel(r.image.panelId);
    }
    return ok;
}
