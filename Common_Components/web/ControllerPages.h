// The controller settings page (expansion-module bus speed, the relays of
// three controller troubles, the smart-card reader modules and the two
// card-format drivers of the board readers) and the reader driver list
// built from the uploaded driver files.
//
// Threads: the handlers run on the web server or service thread under the
// request mutex and take the controller's component lock around their work.
#pragma once
#include <cstdint>
#include <functional>
#include "access/DriverRecord.h"
#include "platform/AnsiString.h"
#include "web/CWebProtocol.h"

// The module bus as the controller page reaches it; unset hooks mean the
// controller has no module poller (the serials are then left as they are).
struct ControllerPageHooks {
    // CModulesPoll::SetModuleDefinition (address 2..5, 224-byte record).
    std::function<bool(uint8_t address, const uint8_t* record224)> setModuleDefinition;
    // CModulesPoll::DeleteModule.
    std::function<bool(uint8_t address)> deleteModule;
};

extern const char kDriversFolder[];      // "/RamDisk/HTML/Drivers/"
extern const char kDriverListFolder[];   // "/NandDisk/HTML/Data/"
extern const char kDriverListFile[];     // "DriverList.JSON"

static const unsigned kSmartcardReaders = 4;
static const unsigned kSmartcardSerialSize = 9;
static const unsigned kSmartcardModuleRecordSize = 224;

// FunctionCall "WebGetController"; asSave gives the "WebSaveController" request.
AnsiString WebGetController(CWebProtocol& web, bool asSave);
// FunctionCall "WebSaveController" (request keys from web.Request()).
AnsiString WebSaveController(CWebProtocol& web, const ControllerPageHooks& hooks);

// Lists the ".DRV" files of the driver folder, writes DriverList.JSON and
// returns the array of descriptions (item 0 the "no driver" text); "" when
// the folder holds no driver file.
AnsiString BuildDriverList(CWebProtocol& web);
// Loads the named file of the driver folder into slot 0 or 1 of the board
// readers 0..3 (an empty name clears the slot). False for a slot above 1, a
// name that leaves the folder, an unreadable file or a damaged record.
bool SetReaderDriver(uint8_t slot, const AnsiString& fileName);
// Reads up to 242 bytes of the file at the board path; true when the record
// reaches its name field (more than 207 bytes). Bytes not read are zero.
bool ReadDriverRecordFile(const AnsiString& path, DriverRecord* buffer);
// The description of a driver record: its name, cut at the first NUL, with
// trailing blanks, tabs and line feeds removed.
AnsiString DriverDescription(const DriverRecord& record);

// The module definition of smart-card reader r (0..3) with that serial text.
void MakeSmartcardReaderDefinition(uint8_t* record224, const AnsiString& serial, uint8_t reader);
// "YYDDDNNN" read as eight hexadecimal digits: family << 28, the day count
// since 2014 << 12 and the NNN nibbles.
uint32_t ParseSerialNumberText(const AnsiString& text, uint8_t family);

// Installs the handlers of "WebGetController" and "WebSaveController".
void RegisterControllerPages(CWebProtocol& web, const ControllerPageHooks& hooks = ControllerPageHooks());
