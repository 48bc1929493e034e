// The administration page: the web site's own settings (the installer and
// operator logins, the session time-out, the card-number text forms, PIN
// duplication, the date form, daylight saving, the system PIN length and the
// site language) and the controller's date, versions and serial number.
#pragma once
#include <cstdint>
#include <functional>
#include "platform/AnsiString.h"
#include "web/WebDefinitions.h"

class CController;
class CWebProtocol;

struct AdministrationPageServices {
    // The retained factory block (the serial number); null: none.
    const uint8_t* boardData = nullptr;
    // The users page rewrites its list header (a card form or the PIN length changed).
    std::function<void()> userListHeaderChanged;
};

// Handler of "WebGetAdmin"; with asSave the complete "WebSaveAdmin" request,
// passwords in their stored form.
AnsiString WebGetAdmin(CWebProtocol& web, bool asSave, const AdministrationPageServices& services);
// Handler of "WebSaveAdmin" (the request is web.Request()). {"Result":"Success"},
// with the key "Error" added when a login was refused.
AnsiString WebSaveAdmin(CWebProtocol& web, bool restore, const AdministrationPageServices& services);
// The controller definition's long-card option from the card forms: set when
// CF1 or CF2 is other than 0, 1 and 5; stored (no re-apply) only when it changes.
void ApplyCardFormatFlag(CController& controller, const WebDefinitions& definitions);
