/*
 * Passes commands to the panel libraries and turns what they report into event records.
 * SendToPanels and HostToPanel take the lock, look up library objects in the manager and call
 * them, or let the manager change its records. Announcements go the other way through
 * OnPanelEvent, which takes no lock here, and PanelToHost supplies the message data for such an
 * announcement. Library objects belong to the manager's records, so a pointer to one is used only
 * while the lock is held.
 */
#include "host/CIntegration.h"

#include <cstring>
#include "core/CController.h"
#include "platform/CHandleTable.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

CIntegration::CIntegration() : m_manager(std::make_shared<CEpiMgr>())
{
    // The callback has no context argument, so a static method is registered and finds its way
    // back through g_Controller.
    m_manager->SetEventCallback(&CIntegration::OnPanelEvent);
}

CIntegration::~CIntegration()
{
    MutexLocker lock(*m_lock);
    // The manager is destroyed under the lock so that this cannot overlap an operation still
    // running on another thread.
    m_manager.reset();
}

void CIntegration::OnPanelEvent(uint32_t id, uint32_t kind, uint32_t length)
{
    CController* controller = g_Controller;
    if (controller == nullptr || controller->EventBuffer() == nullptr)
        return;
    // Kind and length are cut to 8 bits, and the bytes not set stay 0. The id goes in low byte
    // first: 0x01020304 becomes 04 03 02 01 in bytes 4 to 7.
    uint8_t data[16] = {};
    data[2] = static_cast<uint8_t>(kind);
    data[3] = static_cast<uint8_t>(length);
    for (int i = 0; i < 4; ++i)
        data[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    if (!controller->AddEventRecord(kEventCode, data))
        ZR5_LOG(3, "panel %u: event of kind %u not stored\n", id, kind);
}

void CIntegration::PostPanelEvent(uint32_t id, uint32_t kind, uint32_t length)
{
    OnPanelEvent(id, kind, length);
}

void CIntegration::SendToPanels(uint32_t component, uint32_t code, uint32_t value)
{
    MutexLocker lock(*m_lock);
    CEpiMgr& manager = *m_manager;
    // Must be tested before the component number, because here component is a handle and not an
    // id.
    if (code == EPI_RAW_STATUS) {
        const uint8_t* buffer = static_cast<const uint8_t*>(CHandleTable::Instance().Lookup(component));
        if (buffer == nullptr) {
            ZR5_LOG(3, "panel status record without a buffer dropped\n");
            return;
        }
        uint32_t position = 0;
        // NextLoadedPanel moves position past the record it returned, which ends the loop. A value
        // of 0x105 sends 5 bytes.
        while (CEpi* epi = manager.NextLoadedPanel(&position))
            epi->Command(buffer, value & 0xFFu);
        return;
    }
    if (component != 0) {
        if (CEpi* epi = manager.GetComponentPanelEpi(component))
            epi->SendControllerCommand(component, code, value);
        return;
    }
    uint32_t position = 0;
    while (CEpi* epi = manager.NextLoadedPanel(&position))
        epi->SendControllerCommand(0, code, value);
}

int CIntegration::HostToPanel(uint32_t id, const uint8_t* bytes, uint8_t n)
{
    if (n == 0 || bytes == nullptr)
        return 0;
    MutexLocker lock(*m_lock);
    CEpiMgr& manager = *m_manager;
    // Null unless the panel's library is loaded. Deleting and downloading work without it, since a
    // panel being downloaded has no library yet.
    CEpi* epi = manager.GetPanelEpi(id);
    switch (bytes[0]) {
    case EPI_EMB_DELETE_PANEL_CMD:
        manager.DeletePanel(id);
        break;
    case EPI_EMB_CONFIG_PANEL_CMD:
        if (epi != nullptr) {
            // The manager records the bytes before the library gets them; without a loaded library
            // neither happens.
            manager.SetPanelConfiguration(id, bytes, n);
            epi->Command(bytes, n);
        }
        break;
    case EPI_EMB_CONFIG_COMPONENT_CMD:
        if (epi != nullptr) {
            manager.SetComponent(id, bytes, n);
            epi->Command(bytes, n);
        }
        break;
    case EPI_EMB_DOWNLOAD_DLL_START_CMD:
        manager.StartLibraryDownload(id, bytes, n, &CIntegration::OnPanelEvent);
        // Posted whether or not the download began; the host learns the outcome from the state
        // byte that PanelToHost reports.
        PostPanelEvent(id, EPI_EMB_DOWNLOAD_DLL_START_EVENT, 4);
        break;
    case EPI_EMB_DOWNLOAD_DLL_BLOCK_CMD:
        // True only at the end of a download, good or bad, so ordinary blocks post nothing.
        if (manager.DownloadLibraryBlock(id, bytes, n))
            PostPanelEvent(id, EPI_EMB_DOWNLOAD_DLL_BLOCK_EVENT, 2);
        break;
    default:
        if (epi != nullptr)
            epi->Command(bytes, n);
        break;
    }
    // Means that the message was taken, not that the panel carried it out.
    return 1;
}

void CIntegration::PanelToHost(uint32_t id, uint8_t kind, uint8_t* out, uint8_t* count)
{
    if (out == nullptr || count == nullptr)
        return;
    MutexLocker lock(*m_lock);
    CEpiMgr& manager = *m_manager;
    const uint8_t state = static_cast<uint8_t>(manager.GetPanelState(id));
    const uint8_t room = *count;
    switch (kind) {
    case EPI_EMB_DOWNLOAD_DLL_START_EVENT:
        if (room >= 4) {
            out[0] = EPI_EMB_DOWNLOAD_DLL_START_EVENT;
            out[1] = state;
            out[2] = 1;
            out[3] = 0;
            *count = 4;
        }
        return;
    case EPI_EMB_DOWNLOAD_DLL_BLOCK_EVENT:
        if (room >= 2) {
            out[0] = EPI_EMB_DOWNLOAD_DLL_BLOCK_EVENT;
            out[1] = state;
            *count = 2;
        }
        return;
    case EPI_EMB_COMM_STATUS_EVENT:
        if (room >= 2)
            out[1] = state;
        // Without a library the answer is made here: kind, state and five bytes left at the zeros
        // the caller supplied.
        if (manager.GetPanelEpi(id) == nullptr) {
            if (room >= 7) {
                out[0] = EPI_EMB_COMM_STATUS_EVENT;
                *count = 7;
            }
            return;
        }
        break;
    default:
        break;
    }
    if (CEpi* epi = manager.GetPanelEpi(id)) {
        // Remaining requests go to the library, which fills out and count itself.
        const uint8_t command[2] = {EPI_EMB_GET_EVENT_CMD, kind};
        epi->Command(command, sizeof(command), out, count);
    }
}

void CIntegration::ClearAll()
{
    MutexLocker lock(*m_lock);
    m_manager->ClearAll();
}

void CIntegration::EndOfConfiguration()
{
    MutexLocker lock(*m_lock);
    m_manager->EndOfConfiguration();
}

bool CIntegration::Save()
{
    MutexLocker lock(*m_lock);
    return m_manager->Save();
}

bool CIntegration::Load()
{
    MutexLocker lock(*m_lock);
    return m_manager->Load();
}
