// The component list: the one model of the panel that the web pages work
// from (controller, relays, inputs, doors and schedules with their names
// and defined flags, the fixed choices of the drop-down lists, firmware
// identifiers, reader drivers and the upload folders), built as one flat
// JSON text and cached as /RamDisk/HTML/ComponentList.JSON with the
// checksum trailer.
#pragma once
#include <functional>
#include "json/JSON.h"
#include "platform/AnsiString.h"

class CController;

// The cloud gateway's list of data centres (a setting of the product).
extern const char kCloudDataCentresUrl[];

struct ComponentListModel {
    static const unsigned kRelays = 4;
    static const unsigned kDoors = 4;
    static const unsigned kInputNames = 16;
    static const unsigned kSchedules = 20;
    static const unsigned kMultiswipeOptions = 10;

    AnsiString controllerName;
    AnsiString relayNames[kRelays];
    AnsiString inputNames[kInputNames];
    AnsiString doorNames[kDoors];
    AnsiString scheduleNames[kSchedules];
    bool relayDefined[kRelays] = {};
    bool inputDefined[kInputNames] = {};
    bool doorDefined[kDoors] = {};
    // The controller's web input count; the list shows at most kInputNames.
    unsigned inputCount = kInputNames;
    // The language texts: the multi-swipe options (entry 0 is the fixed
    // "None" choice of every list) and the always-valid schedule's text.
    AnsiString multiswipeOptions[kMultiswipeOptions];
    AnsiString alwaysValidText;
    // The reader driver list as an array text ("[...]"); "" when there is
    // no driver file.
    AnsiString driverList;
};

// The defined flags of relays, inputs and doors 0.. and the web input count,
// read from the controller's component tables.
void ReadComponentFlags(const CController& controller, ComponentListModel* model);

extern const char kComponentListFile[];     // "ComponentList.JSON"
extern const char kWebsitePath[];           // "/RamDisk/HTML/"
extern const char kWebsiteUsersPath[];      // "/NandDisk/HTML/Users/"

// Builds the model text, writes the file (when the pool gives a buffer)
// and returns the text whether or not the file was written.
AnsiString BuildComponentList(const ComponentListModel& model);

// Handler of FunctionCall "GetComponentList" (no request keys): the cached
// file's text, or, when it is missing or damaged, the text freshly built
// from the model that model() gives (the file is written again).
AnsiString GetComponentList(const JSON& request, const std::function<ComponentListModel()>& model);
