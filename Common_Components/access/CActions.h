// The table of 1,500 programmed actions on doors and relays. Timed actions
// run at their minute (the controller asks once a minute), recurring ones
// then move on to their next time; event actions run when their key is
// raised. The table is kept in ActionDefs.DAT.
//
// Threads: the Execute thread runs the table; host and web callers hold the
// controller's component lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include "access/ActionDefinition.h"
#include "platform/WinTypes.h"

class CController;

// What an action drives outside the doors. An unset hook does nothing.
struct ActionServices {
    // Arms the door's alarm system.
    std::function<void(uint8_t door)> requestArming;
    // Relay state 0 off, 1 on, 2 toggle, with the activation code.
    std::function<void(uint8_t relay, uint8_t state, uint16_t code)> relayManualAction;
    // Relay on for time units, with the activation code.
    std::function<void(uint8_t relay, uint32_t time, uint16_t code)> relayActivateTemporarily;
};

class CActions {
public:
    static constexpr uint32_t kActionCount = 1500;
    static constexpr uint32_t kComponentType = 30;          // COMPONENT_ACTIONS
    static constexpr uint16_t kUnlockSourceAction = 271;    // "by action"
    static constexpr uint16_t kRelayCodeAction = 313;
    typedef void (*ChangeCallback)(void* argument, uint32_t index, uint16_t remaining);

    // Comparison of an entry with the current minute.
    enum When : uint8_t { PAST = 0, THIS_MINUTE = 1, FUTURE = 2 };

    explicit CActions(CController* controller);
    CActions(const CActions&) = delete;
    CActions& operator=(const CActions&) = delete;

    void SetServices(const ActionServices& services) { m_services = services; }
    const ActionServices& Services() const { return m_services; }

    void ClearAll();
    // First free index; kActionCount when the table is full.
    uint32_t FindFreeSlot() const;
    bool IsSlotUsed(uint32_t index) const;
    // The entry with its day lowered to its month's length; zeros past the table.
    void GetAction(ActionDefinition* out, uint32_t index) const;
    // False (nothing stored) for an index past the table.
    bool SetAction(const ActionDefinition& entry, uint32_t index, bool catchUp);
    void SetChangeCallback(ChangeCallback callback, void* argument);

    // Mode 1: the minute tick; mode 2: the event key for that target.
    void Run(uint8_t mode, uint8_t target, uint64_t key);
    // A recurring timed entry whose time has passed moves on until it is due
    // or in the future.
    void CatchUpAction(uint32_t index);
    // Every entry (start-up).
    void CatchUpAll();
    void AdvanceAction(uint32_t index);
    void ExecuteAction(uint32_t index);
    When Compare(const ActionDefinition& entry, const SYSTEMTIME& now) const;

    bool SaveActionDefs() const;
    bool LoadActionDefs();

    // Days of a month (1..12) in year 2000 + year; 31 for a month out of range.
    static unsigned DaysInMonth(unsigned month, unsigned year);

private:
    // One advance; post: whether the table change is posted now.
    void Advance(uint32_t index, bool post);
    void CatchUp(uint32_t index);
    void PostModified() const;

    // Set by the web session (its server and timer threads, outside the
    // component lock) and called on the Execute thread.
    std::atomic<ChangeCallback> m_callback{nullptr};
    std::atomic<void*> m_argument{nullptr};
    ActionDefinition m_entries[kActionCount];
    CController* m_controller;
    ActionServices m_services;
};
