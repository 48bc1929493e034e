// Turns the controller's event records into the flat JSON objects by which
// the web pages show the event log:
//   {"DT":"2021/02/17, 19:01:05","Co":"0","Ct":"Controller","Sn":"12",
//    "St":"Critical battery","Cc":"4"}
// "DT" date and time, "Co" component number, "Ct" component type word,
// "Sn" status number, "St" status text in the site language, "Cc" colour
// class, "Ex" extra text. The pair order differs by event code as the pages
// expect it. Texts are escaped for JSON (quote, backslash, control
// characters), so that a user name cannot break the object.
#pragma once
#include <cstdint>
#include "core/EventRecord.h"
#include "platform/AnsiString.h"
#include "web/CWebLanguage.h"
#include "web/WebEventLookup.h"

class CWebEventJson {
public:
    // Event codes that have an object.
    enum EventCode : uint8_t {
        kControllerEvent = 2,
        kDoorEvent = 3,
        kInputEvent = 4,
        kModuleEvent = 5,
        kAccessEvent = 9,
        kAccessResultEvent = 10,
        kDoorLockEvent = 15,
        kRelayEvent = 17,
    };

    CWebEventJson(const CWebLanguage& texts, const IWebEventLookup& lookup);

    // Appends the object of the record to out; nothing at all for a code
    // without an object. Holds the texts' lock while it reads them.
    void FormatEventJson(AnsiString& out, EventRecord record) const;

    // The text of an input state (status word) and its status number
    // (0 normal, 2 alarm, 3 tamper, 4 trouble).
    AnsiString InputStateText(uint16_t status, uint8_t& number) const;
    // What shunted an input.
    AnsiString ShuntSourceText(uint16_t source) const;
    // What activated a relay.
    AnsiString RelaySourceText(uint16_t source) const;
    // The web name of the door that modules 2 to 5 serve (door module - 2);
    // empty for any other module number.
    AnsiString ModuleDoorName(unsigned module) const;

private:
    const CWebLanguage& m_texts;
    const IWebEventLookup& m_lookup;
};
