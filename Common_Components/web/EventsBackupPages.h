// The event log and the backup of the web pages, installed into one web
// protocol object: the service-thread hooks (event archive, archive
// deletion, configuration save and restore jobs, backup-file deletion) and
// the web operations "GetEvents", "DeleteEvents" and
// "GetBackupSerialNumber".
#pragma once
#include <memory>
#include "json/JSON.h"
#include "platform/AnsiString.h"
#include "web/CWebConfigBackup.h"
#include "web/CWebEventArchive.h"

class CWebProtocol;

struct WebEventsBackup {
    std::shared_ptr<CWebEventArchive> archive;
    std::shared_ptr<CWebConfigBackup> backup;
    // The answer of a web operation served here, empty for any other
    // operation type. The request's "ComponentNumber" carries the GetEvents
    // mode (its low 8 bits) or the uploaded backup file's name.
    AnsiString Operation(const AnsiString& operationType, const JSON& request) const;
};

// Sets the hooks archiveEvents, deleteArchives, saveConfigurationFile,
// restoreConfigurationFile and deleteBackupFile of web (before
// StartWebServices); the hooks keep the objects alive as long as web.
WebEventsBackup RegisterEventsBackupPages(CWebProtocol& web, const WebBackupServices& services);
