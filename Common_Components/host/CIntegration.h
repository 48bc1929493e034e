// The bridge between the controller and its intrusion panels: panel
// commands from the doors, readers, keypads, the access decision and the
// controller's own handlers; host message 88 in both directions; the
// panels' announcements as event records with code 88.
//
// Every operation holds the lock it was given (the controller's component
// lock; a recursive lock of its own until one is set), so panel records are
// never changed by one thread while another sends them a command.
#pragma once
#include <cstdint>
#include <memory>
#include "host/CEpiMgr.h"
#include "platform/Mutex.h"
#include "platform/PThreadMutex.h"

class CIntegration {
public:
    static constexpr uint8_t kEventCode = 88;

    // Creates the manager and gives it OnPanelEvent for the libraries.
    CIntegration();
    // Destroys the manager (every panel removed, every library closed).
    virtual ~CIntegration();
    CIntegration(const CIntegration&) = delete;
    CIntegration& operator=(const CIntegration&) = delete;

    // An event record with code 88: data byte 2 kind, 3 length, 4..7 panel id.
    virtual void PostPanelEvent(uint32_t id, uint32_t kind, uint32_t length);
    // The same, as the event callback of the libraries (any thread).
    static void OnPanelEvent(uint32_t id, uint32_t kind, uint32_t length);

    // A panel command. Code 19: component is the handle of a raw buffer of
    // value & 0xFF bytes, sent unchanged to every loaded panel. Otherwise an
    // element that is not 0 reaches only the panel with that id or owning
    // that component; element 0 reaches every loaded panel.
    void SendToPanels(uint32_t component, uint32_t code, uint32_t value);
    // Host message 88 to a panel: n bytes. 0 (refused) for n = 0, else 1.
    int HostToPanel(uint32_t id, const uint8_t* bytes, uint8_t n);
    // The data of host message 88 for an announcement of that kind: out is
    // the message from byte 7 (zeroed), *count its byte 6 (the room, at most
    // 240), lowered or set to what was written.
    void PanelToHost(uint32_t id, uint8_t kind, uint8_t* out, uint8_t* count);

    void ClearAll();
    void EndOfConfiguration();
    bool Save();
    bool Load();

    // The lock every operation holds (null: the bridge's own).
    void SetLock(Mutex* lock) { m_lock = lock != nullptr ? lock : &m_ownLock; }
    CEpiMgr& Manager() { return *m_manager; }

private:
    PThreadMutex m_ownLock{true};
    Mutex* m_lock = &m_ownLock;
    std::shared_ptr<CEpiMgr> m_manager;
};
