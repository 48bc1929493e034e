/*
 * Builds the settings answer from the web definitions and writes a submitted page back into them.
 * WebGetAdmin with asSave writes the keys that WebSaveAdmin reads, so its text can be replayed
 * with restore set. Both take the components lock before touching the definitions and hold it
 * until they return. A save handles the logins first, then the plain settings; the user list
 * header, the controller definition and the language are touched only when their values change.
 * The modified event and the daylight saving update come last, when the new values are in place.
 */
#include "web/AdministrationPage.h"

#include <cstdio>
#include <memory>
#include "core/CController.h"
#include "platform/BoardData.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/CWebProtocol.h"
#include "web/ComponentList.h"
#include "web/ControllerIdentity.h"
#include "web/WebPassword.h"
#include "web/WebValueConversions.h"

namespace {
// The longest login name or password the page may set: what its field holds.
const int kLongestCredential = static_cast<int>(kWebTextSize) - 1;
const uint16_t kWebDefinitionsSave = static_cast<uint16_t>(kWebDefinitionsComponentType);

AnsiString Decimal(unsigned value)
{
    return AnsiString(static_cast<int>(value));
}

AnsiString Flag(uint8_t value)
{
    return value != 0 ? "1" : "0";
}

// A version text "a.b.c" shown through its packed form.
AnsiString VersionText(const AnsiString& version)
{
    // Each byte of the packed form is one version part, printed in hex because the digits are BCD:
    // 0x010203 gives "1.02.03". The longest result, "ff.ff.ff", fits the buffer easily.
    const uint32_t bcd = CController::VersionTextToBcd(version);
    char text[16];
    snprintf(text, sizeof text, "%1x.%02x.%02x", static_cast<unsigned>((bcd >> 16) & 0xFF),
             static_cast<unsigned>((bcd >> 8) & 0xFF), static_cast<unsigned>(bcd & 0xFF));
    return AnsiString(text);
}

uint8_t NumberOf(const JSON& request, const char* key)
{
    // Only the low byte is kept, since the fields are eight bits wide: 300 would be stored as 44.
    return static_cast<uint8_t>(request.ValueFromFieldName(key) & 0xFF);
}

uint8_t FlagOf(const JSON& request, const char* key)
{
    // Pos counts from 1 and gives 0 when nothing is found, so a text holding a "1" anywhere counts
    // as set, and an empty text as clear.
    return request.AnsiStringFromFieldName(key).Pos("1") != 0 ? 1 : 0;
}

// One login: checked and stored, or the error text. Passwords are kept in
// their stored form only.
AnsiString StoreCredentials(const JSON& request, const char* userKey, const char* passwordKey,
                            const char* confirmKey, char* userField, char* passwordField)
{
    const AnsiString user = request.AnsiStringFromFieldName(userKey);
    const AnsiString password = request.AnsiStringFromFieldName(passwordKey);
    // All checks come before the first write, so a refused login leaves both the user name and the
    // password field as they were.
    if (user.Length() > kLongestCredential || password.Length() > kLongestCredential)
        return "Error";
    if (request.AnsiStringFromFieldName(confirmKey) != password)
        return "Passwords missmatch";
    // An empty password skips Secure and is stored as an empty text. This keeps it apart from the
    // case below, where an empty result for a password that was given means that Secure failed.
    const AnsiString stored = password.IsEmpty() ? AnsiString() : WebPassword::Secure(password);
    if (!password.IsEmpty() && stored.IsEmpty()) {
        ZR5_LOG(3, "a web password could not be stored\n");
        return "Error";
    }
    CWebProtocol::SetFieldText(userField, user);
    CWebProtocol::SetFieldText(passwordField, stored);
    return AnsiString();
}

void StoreDaylightSavingDates(const AnsiString& list, WebDefinitions& d)
{
    // Cuts the list at "," or "|" and fills the slots in order. With "A,B", slot 0 gets A and the
    // rest becomes "B"; no separator is left, so slot 1 gets B and the loop ends. Dates beyond
    // kWebDstDateCount are ignored.
    std::string rest = list.std_str();
    for (unsigned slot = 0; slot < kWebDstDateCount; ++slot) {
        const size_t at = rest.find_first_of(",|");
        if (at == std::string::npos) {
            d.DaylightSavingTimeDates[slot] = ParseDateText(AnsiString(rest));
            return;
        }
        d.DaylightSavingTimeDates[slot] = ParseDateText(AnsiString(rest.substr(0, at)));
        rest.erase(0, at + 1);
    }
}
}  // namespace

void ApplyCardFormatFlag(CController& controller, const WebDefinitions& definitions)
{
    auto isShort = [](uint8_t code) { return code == 0 || code == 1 || code == 5; };
    // Both forms must be short for the flag to be 0: CF1 = 1 with CF2 = 5 gives 0, while CF1 = 1
    // with CF2 = 2 gives 1.
    const uint8_t flag = isShort(definitions.CF1) && isShort(definitions.CF2) ? 0 : 1;
    if (controller.definition.acceptLongCards == flag)
        return;
    // The definition is changed in a copy and handed over whole, so SetControllerDefinition
    // receives every other field unchanged.
    ControllerDefinition copy = controller.definition;
    copy.acceptLongCards = flag;
    controller.SetControllerDefinition(copy, false);
}

AnsiString WebGetAdmin(CWebProtocol& web, bool asSave, const AdministrationPageServices& services)
{
    std::unique_ptr<MutexLocker> lock = LockComponents();
    const WebDefinitions& d = web.Definitions();
    AnsiString a("{");
    a += JSON::AddValuePair("FunctionCall", asSave ? "WebSaveAdmin" : "WebGetAdmin", false);
    a += JSON::AddValuePair("InUser", CWebProtocol::FieldText(d.InUser), false);
    a += JSON::AddValuePair("OpUser", CWebProtocol::FieldText(d.OpUser), false);
    // The stored password goes out twice because StoreCredentials compares the password with its
    // confirmation and would refuse a replay that lacked the second one.
    if (asSave) {
        const AnsiString in = CWebProtocol::FieldText(d.InPassword);
        const AnsiString op = CWebProtocol::FieldText(d.OpPassword);
        a += JSON::AddValuePair("InPassword", in, false);
        a += JSON::AddValuePair("InConfirmPassword", in, false);
        a += JSON::AddValuePair("OpPassword", op, false);
        a += JSON::AddValuePair("OpConfirmPassword", op, false);
    }
    a += JSON::AddValuePair("CF1", Decimal(d.CF1), false);
    a += JSON::AddValuePair("CF2", Decimal(d.CF2), false);
    a += JSON::AddValuePair("AllowPinDuplication", Flag(d.AllowPinDuplication), false);
    a += JSON::AddValuePair("SessionTimeout", Decimal(d.SessionTimeout), false);
    a += JSON::AddValuePair("DateFormat", Decimal(d.DateFormat), false);
    if (asSave) {
        // Slots without a date text are skipped, and the comma goes in only before a further date,
        // so the list has no empty entries for StoreDaylightSavingDates to split. Without any date
        // the key is left out.
        AnsiString dates;
        for (unsigned slot = 0; slot < kWebDstDateCount; ++slot) {
            const AnsiString text = PackedDateToText(d.DaylightSavingTimeDates[slot]);
            if (text.IsEmpty())
                continue;
            if (!dates.IsEmpty())
                dates += ",";
            dates += text;
        }
        if (!dates.IsEmpty())
            a += JSON::AddValuePair("DaylightSavingTimeDates", dates, false);
    }
    // The date and time, the versions and the serial number are for display; WebSaveAdmin reads
    // none of them back.
    a += JSON::AddValuePair("ControllerDateTime", CurrentDateTimeText(), false);
    a += JSON::AddValuePair("UseDST", Flag(d.UseDST), false);
    a += JSON::AddValuePair("DaylightSavingTimeZone", CWebProtocol::FieldText(d.DaylightSavingTimeZone), false);
    a += JSON::AddValuePair("SystemPINlength",
                            Decimal(g_Controller != nullptr ? g_Controller->definition.pinLength : 0), false);
    a += JSON::AddValuePair("ApplicationFirmwareVersion", VersionText(CController::GetFirmwareVersion()), false);
    a += JSON::AddValuePair("ImageVersion", VersionText(CController::GetImageVersion()), false);
    const PCB_DATA* board = reinterpret_cast<const PCB_DATA*>(services.boardData);
    a += JSON::AddValuePair("SerialNumber",
                            board != nullptr ? CWebProtocol::SerialNumberText(PackedSerialNumber(board)) : "", false);
    // The true marks the last pair, which closes the object opened with "{" above. A new pair must
    // go before this one and pass false.
    a += JSON::AddValuePair("SiteLanguage", Decimal(d.SiteLanguage), true);
    return a;
}

AnsiString WebSaveAdmin(CWebProtocol& web, bool restore, const AdministrationPageServices& services)
{
    const JSON& request = web.Request();
    const uint8_t level = web.SessionLevel();
    std::unique_ptr<MutexLocker> lock = LockComponents();
    WebDefinitions& d = web.Definitions();
    AnsiString answer(kJsonResultSuccess);
    AnsiString error;

    // The installer login only from the installer (or a replay); the
    // operator login from either level.
    if (restore || (level == kWebSessionInstaller && !request.AnsiStringFromFieldName("InPassword").IsEmpty()))
        error = StoreCredentials(request, "InUser", "InPassword", "InConfirmPassword", d.InUser, d.InPassword);
    // A login sent by the page with an empty password is skipped, so its user name stays unchanged
    // too; a replay stores what the request holds. The operator login is not tried once the
    // installer login has failed, so the first error is the one reported.
    if (error.IsEmpty() &&
        (restore || (level != kWebSessionNone && !request.AnsiStringFromFieldName("OpPassword").IsEmpty())))
        error = StoreCredentials(request, "OpUser", "OpPassword", "OpConfirmPassword", d.OpUser, d.OpPassword);
    if (!error.IsEmpty()) {
        // Drops the closing brace of the success text so that another pair can follow; the true in
        // the next call closes the object again. The answer then holds both "Result" and "Error".
        answer = answer.Left(answer.Length() - 1) + ",";
        answer += JSON::AddValuePair("Error", error, true);
        ZR5_LOG(4, "web login settings refused: %s\n", error.c_str());
    }

    // From here on the settings are stored even when a login was refused; the error concerns the
    // logins alone.
    d.SessionTimeout = NumberOf(request, "SessionTimeout");
    const uint8_t cf1 = NumberOf(request, "CF1"), cf2 = NumberOf(request, "CF2");
    // The comparison must come before the two assignments below, which overwrite the old forms.
    const bool formsChanged = cf1 != d.CF1 || cf2 != d.CF2;
    d.CF1 = cf1;
    d.CF2 = cf2;
    if (formsChanged) {
        // The hook may be unset, so it is tested before the call. ApplyCardFormatFlag needs the
        // new CF1 and CF2 already in the definitions.
        if (services.userListHeaderChanged)
            services.userListHeaderChanged();
        if (g_Controller != nullptr)
            ApplyCardFormatFlag(*g_Controller, d);
    }
    d.AllowPinDuplication = FlagOf(request, "AllowPinDuplication");
    d.DateFormat = NumberOf(request, "DateFormat");
    d.UseDST = FlagOf(request, "UseDST");
    CWebProtocol::SetFieldText(d.DaylightSavingTimeZone, request.AnsiStringFromFieldName("DaylightSavingTimeZone"));
    StoreDaylightSavingDates(request.AnsiStringFromFieldName("DaylightSavingTimeDates"), d);

    const uint8_t pinLength = NumberOf(request, "SystemPINlength");
    // The PIN length lives in the controller definition, not in the web definitions, so without a
    // controller it is not stored.
    if (g_Controller != nullptr && pinLength != g_Controller->definition.pinLength) {
        ControllerDefinition copy = g_Controller->definition;
        copy.pinLength = pinLength;
        g_Controller->SetControllerDefinition(copy, false);
        if (services.userListHeaderChanged)
            services.userListHeaderChanged();
    }

    const uint8_t language = NumberOf(request, "SiteLanguage");
    if (language != d.SiteLanguage) {
        // The new number is stored before the texts are loaded and the component list is rebuilt,
        // so the hook already finds the new language in the definitions.
        d.SiteLanguage = language;
        web.LoadLanguage(language, kWebsitePath);
        web.SetWebPagesLanguage(language, kWebsitePath);
        if (web.Hooks().buildComponentList)
            web.Hooks().buildComponentList();
    }

    // Posted on every save, whether or not a value changed.
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kWebDefinitionsSave, 0, nullptr);
    // Needs the dates, the zone and the UseDST flag stored above, so it must stay after them.
    web.ApplyDaylightSavingDates(false);
    return answer;
}
