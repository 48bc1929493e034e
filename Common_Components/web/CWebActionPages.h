// The actions page: the web's timed actions are entries 0 to 99 of the
// controller's action table; the web keeps their descriptions in the web
// definitions. The service thread rewrites the action list
// /RamDisk/HTML/Actions.json (encrypted with the device key) when the web
// actions changed.
#pragma once
#include <atomic>
#include <cstdint>
#include "access/ActionDefinition.h"
#include "platform/AnsiString.h"
#include "web/WebDefinitions.h"

class CWebProtocol;
class CActions;

class CWebActionPages {
public:
    static constexpr uint32_t kWebActionCount = 100;
    static const char* const kListFolder;   // "/RamDisk/HTML/"
    static const char* const kListFile;     // "Actions.json"
    // Rebuild reasons.
    enum : uint8_t { kStartUp = 1, kPageSave = 2, kTableChanged = 3 };

    CWebActionPages(CWebProtocol& web, CActions* actions);

    AnsiString GetActionIndex();
    AnsiString WebGetAction(uint16_t index, bool asSave);
    AnsiString WebSaveAction(uint32_t index, bool restore);

    // Service thread, once a second. Without a request it still rebuilds
    // (reason 3) when the web entries or their descriptions changed since
    // the last build, so that actions moving on by themselves reach the list.
    void BuildActionsFile();
    // Start-up (1), the end of a restore (2), a clock change (3).
    void RequestRebuild(uint8_t reason) { m_request = reason; }
    uint8_t RebuildRequest() const { return m_request.load(); }
    // The reason of the last rebuild; the event query clears a 3.
    uint8_t LastRebuildReason() const { return m_lastReason.load(); }
    void ClearLastRebuildReason() { m_lastReason = 0; }

    // The list text of the used web entries; empty when there is none.
    AnsiString ActionsListText();

private:
    typedef char Descriptions[kWebActionCount][kWebTextSize];
    // The web entries and their descriptions, copied under the component
    // lock (the service thread builds the list from the copy).
    bool Snapshot(ActionDefinition (&entries)[kWebActionCount], Descriptions& descriptions);
    static AnsiString ListText(const ActionDefinition (&entries)[kWebActionCount], const Descriptions& descriptions);

    CWebProtocol& m_web;
    CActions* m_actions;
    std::atomic<uint8_t> m_request{0};
    std::atomic<uint8_t> m_lastReason{0};
    // What the last build saw (service thread only).
    ActionDefinition m_built[kWebActionCount] = {};
    Descriptions m_builtDescriptions = {};
    bool m_everBuilt = false;
};
