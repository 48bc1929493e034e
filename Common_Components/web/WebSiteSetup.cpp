// Start-up of the web site: the two archives the program carries are
// written to the RAM disk and unpacked, the language texts are loaded, and
// in web mode a configuration saved before a hard reset is replayed or the
// controller is switched into web mode with the web hardware defaults.
#include "web/CWebProtocol.h"

#include <filesystem>
#include <system_error>
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CRelay.h"
#include "core/ArchiveExtraction.h"
#include "core/CController.h"
#include "platform/MutexLocker.h"
#include "core/CIpConfig.h"
#include "core/ControllerEvent.h"
#include "platform/BoardPath.h"
#include "platform/CFile.h"
#include "platform/DebugLog.h"
#include "web/ComponentList.h"
#include "web/ComponentPagesCommon.h"
#include "web/SiteArchives.h"

namespace {
const char kSiteArchive[] = "/RamDisk/WebArchive.7z";
const char kLanguageArchiveFile[] = "/RamDisk/HTML/MessagesLanguage.7z";
const char kSavedConfiguration[] = "/NandDisk/HTML/ZR5Config.TMP";
const char kWebDataFolder[] = "/NandDisk/HTML/Data/";
const char kUsersFile[] = "/NandDisk/HTML/Users.json";

// Reset-cause bits of the controller status word.
const uint64_t kStatusHardReset = 1ull << 22;
const uint64_t kStatusFactoryDefaults = 1ull << 23;
const uint64_t kResetCauseBits = (1ull << 22) | (1ull << 23) | (1ull << 25) | (1ull << 26) | (1ull << 27);

// The component types the web mode saves at once.
const uint16_t kWebModeComponents[] = {20, 5, 6, 9, 21, 24, 32};

bool RemoveFile(const char* boardPath)
{
    std::error_code error;
    return std::filesystem::remove(BoardPath(boardPath), error);
}

bool FileExists(const char* boardPath)
{
    std::error_code error;
    return std::filesystem::exists(BoardPath(boardPath), error);
}
}  // namespace

bool CWebProtocol::ExtractRessourceToArchive(const uint8_t* data, uint32_t length, const AnsiString& path)
{
    CFile file;
    if (!file.Open(BoardPath(path.std_str()), CFile::modeWrite | CFile::modeCreate)) {
        ZR5_LOG(1, "the archive %s cannot be written\n", path.c_str());
        return false;
    }
    const bool written = file.Write(data, length);
    const bool closed = file.Close() == 0;
    if (!written || !closed) {
        ZR5_LOG(1, "the archive %s cannot be written\n", path.c_str());
        return false;
    }
    return true;
}

bool CWebProtocol::UnpackArchive(const AnsiString& archive, const AnsiString& folder)
{
    // Run without a shell, every argument on its own (the archive unpacker
    // refuses entries that would leave the folder).
    return ExtractArchive(archive, folder);
}

uint32_t CWebProtocol::SiteLanguage() const
{
    // The definitions are loaded and restored under the component lock.
    std::unique_ptr<MutexLocker> components = HoldComponentLock();
    return m_definitions->SiteLanguage;
}

bool CWebProtocol::InitWebSite()
{
    bool site = false, language = false;
    if (InitDisks() && CreateWebFolders()) {
        if (ExtractRessourceToArchive(kWebSiteArchive, kWebSiteArchiveSize, kSiteArchive) &&
            UnpackArchive(kSiteArchive, "/RamDisk/")) {
            site = true;
            SetWebPagesLanguage(SiteLanguage(), kWebsitePath);
            if (HostLinkMode() == 4) {
                RestorePossibleBackup();
                UserListRestart = 1;
                m_actionsListFlag = 1;
                WakeService();
            }
            RemoveFile(kSiteArchive);
        }
        if (ExtractRessourceToArchive(kLanguageArchive, kLanguageArchiveSize, kLanguageArchiveFile) &&
            UnpackArchive(kLanguageArchiveFile, kWebsitePath)) {
            language = true;
            if (!LoadLanguage(SiteLanguage(), kWebsitePath))
                ZR5_LOG(1, "the web language texts cannot be loaded\n");
            RemoveFile(kLanguageArchiveFile);
        }
        if (!site || !language)
            ZR5_LOG(1, "the web site is not complete: the %s archive was not unpacked\n", site ? "language" : "site");
    }
    if (m_hooks.scanUserPhotos)
        m_hooks.scanUserPhotos();
    if (m_hooks.buildComponentList)
        m_hooks.buildComponentList();
    return site && language;
}

void CWebProtocol::RestorePossibleBackup()
{
    const uint64_t status = m_controller != nullptr ? m_controller->GetStatus() : 0;
    // The first start after the network settings chose web mode (the saved
    // definition still names another link mode) comes up in web mode as a
    // hard reset does, with the web hardware defaults.
    const bool firstWebModeStart = m_controller != nullptr && m_controller->SavedHostLinkMode() != 4 &&
                                   (status & kStatusHardReset) == 0 && !FileExists(kSavedConfiguration);
    if (firstWebModeStart) {
        ZR5_LOG(4, "first start in web mode: the web hardware defaults are applied\n");
        SetupWebMode();
    } else if ((status & kStatusHardReset) != 0 && (status & kStatusFactoryDefaults) == 0) {
        if (!FileExists(kSavedConfiguration)) {
            SetupWebMode();
        } else {
            ZR5_LOG(4, "CWebProtocol::RestorePossibleBackup\r\n");
            std::error_code error;
            for (std::filesystem::directory_iterator it(BoardPath(kWebDataFolder), error);
                 !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
                std::error_code ignored;
                std::filesystem::remove_all(it->path(), ignored);
            }
            SetWebState(kWebStateSessionEnded);
            if (m_hooks.buildComponentList)
                m_hooks.buildComponentList();
            if (m_hooks.restoreConfigurationFile)
                m_hooks.restoreConfigurationFile("ZR5Config.TMP", 0);
        }
    }
    RemoveFile(kSavedConfiguration);
}

void CWebProtocol::SetupWebMode()
{
    if (m_controller == nullptr)
        return;
    m_controller->SetStatusBits(kResetCauseBits, false);
    {
        // The web server thread changes the components here, while the
        // Execute thread may save them.
        MutexLocker lock(m_controller->ComponentLock());
        MarkWebComponentsModified();
        ApplyWebHardwareDefaults();
        m_controller->SetActiveHostLink(nullptr, "ZR5Web");
    }
    if (CIpConfig* ip = m_controller->IpConfig())
        ip->InitLinkMode();
    RemoveFile(kUsersFile);
    UserListRestart = 1;
    WakeService();
}

void CWebProtocol::MarkWebComponentsModified()
{
    if (m_controller == nullptr)
        return;
    for (uint16_t type : kWebModeComponents)
        m_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, type, 0, nullptr);
}

void CWebProtocol::ApplyWebHardwareDefaults()
{
    if (m_controller == nullptr)
        return;
    ControllerDefinition definition = m_controller->definition;
    definition.pinLength = 4;
    definition.hostTimeout = 0;
    definition.moduleBusEnabled = 1;
    m_controller->SetControllerDefinition(definition, false);

    for (unsigned n = 0; n < 4; ++n) {
        CDoor* door = m_controller->Door(n);
        if (door == nullptr)
            continue;
        DoorDefinition d;
        door->GetDefinition(&d);
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&d);
        bytes[7] = 1;     // the request to exit relocks the door after opening
        bytes[8] = 1;
        bytes[28] = 1;    // pre-alarm on
        bytes[35] = 1;    // the unlock schedule only after a valid access
        bytes[62] = 0;    // the first request to exit does not unlock
        bytes[765] = 1;
        door->SetDefinition(d, true);
    }
    const unsigned inputs = m_controller->definition.webInputCount;
    for (unsigned n = 0; n < inputs; ++n) {
        CInput* input = m_controller->Input(n);
        if (input == nullptr)
            continue;
        InputDefinition d;
        input->GetDefinition(&d);
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&d);
        bytes[0] = 1;     // defined
        bytes[3] = 0;     // configuration
        input->SetDefinition(d, true);
    }
    for (unsigned n = 0; n < 4; ++n) {
        CRelay* relay = CRelay::Get(n);
        if (relay == nullptr)
            continue;
        RelayDefinition d;
        relay->GetDefinition(&d);
        reinterpret_cast<uint8_t*>(&d)[0] = 1;   // defined
        relay->SetDefinition(d, true);
    }
    DeleteComponentList();
}

void CWebProtocol::DeleteComponentList()
{
    componentpages::DeleteComponentList();
}
