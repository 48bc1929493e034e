/*
 * Ties one event archive and one configuration backup object to a web protocol. Registration
 * builds both and gives the protocol's hooks lambdas that share ownership of them, so a hook and a
 * web operation on the returned parts act on the same object.
 */
#include "web/EventsBackupPages.h"

#include "web/CWebProtocol.h"

AnsiString WebEventsBackup::Operation(const AnsiString& operationType, const JSON& request) const
{
    if (operationType == "GetEvents" && archive) {
        AnsiString answer;
        // The mode is the low byte of the number, so 257 arrives as mode 1.
        archive->GetEvents(answer, static_cast<uint8_t>(request.ValueFromFieldName("ComponentNumber") & 0xFF));
        return answer;
    }
    if (operationType == "DeleteEvents" && archive)
        return archive->DeleteEvents();
    if (operationType == "GetBackupSerialNumber" && backup)
        return backup->GetBackupSerialNumber(request.AnsiStringFromFieldName("ComponentNumber"));
    // A known operation whose object is null also ends here.
    return AnsiString();
}

WebEventsBackup RegisterEventsBackupPages(CWebProtocol& web, const WebBackupServices& services)
{
    WebEventsBackup parts;
    parts.archive = std::make_shared<CWebEventArchive>(web, services.controller);
    parts.archive->takeActionsTimeRefresh = services.takeActionsTimeRefresh;
    parts.backup = std::make_shared<CWebConfigBackup>(web, services);
    std::shared_ptr<CWebEventArchive> archive = parts.archive;
    std::shared_ptr<CWebConfigBackup> backup = parts.backup;
    WebProtocolHooks& hooks = web.Hooks();
    hooks.archiveEvents = [archive] { archive->ArchiveEvents(); };
    hooks.deleteArchives = [archive] { archive->DeleteArchives(); };
    hooks.saveConfigurationFile = [backup](uint8_t flag) { backup->SaveConfigurationFile(flag); };
    hooks.restoreConfigurationFile = [backup](const AnsiString& fileName, uint8_t flag) {
        // Any nonzero flag byte counts as true.
        backup->RestoreConfigurationFile(fileName, flag != 0);
    };
    hooks.deleteBackupFile = [backup] { backup->DeleteBackupFile(); };
    return parts;
}
