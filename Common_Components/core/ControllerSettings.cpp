// The controller definition: factory values, replacement and the local
// decision rule.
#include <cstring>
#include "core/CController.h"

namespace {
// One set of five bytes and the output events that receive it. Unused places in entries are 0,
// which is also a real entry number, so count must limit the loop.
struct OutputEventDefault {
    uint8_t bytes[5];
    uint8_t entries[20];
    uint8_t count;
};
// Factory output-event entries, grouped by their bytes.
const OutputEventDefault kOutputEventDefaults[] = {
    {{80, 15, 5, 1, 5}, {0, 6, 9, 11, 13, 39}, 6},
    {{5, 15, 5, 1, 5}, {1, 2, 4, 7, 8, 10, 12, 14, 15, 25, 26, 27, 31, 32, 33, 34, 35, 36}, 18},
    {{20, 15, 5, 1, 0}, {3}, 1},
    {{5, 15, 5, 1, 10}, {5}, 1},
    {{5, 90, 5, 1, 5}, {16, 21}, 2},
    {{10, 35, 5, 1, 5}, {17, 19, 20, 22}, 4},
    {{10, 85, 5, 1, 5}, {18}, 1},
    {{50, 45, 5, 1, 5}, {23, 28, 29}, 3},
    {{30, 15, 5, 1, 0}, {24}, 1},
    {{5, 5, 100, 4, 1}, {30}, 1},
    {{10, 10, 250, 2, 1}, {37}, 1},
    {{10, 10, 250, 3, 1}, {38}, 1},
};
const uint64_t kHostLostBit = 1ull << 15;
}  // namespace

void CController::SetDefaultControllerDefinition()
{
    // These four values survive a return to factory settings; everything else in the definition is
    // cleared.
    uint16_t kept[4] = {definition.webInputCount, definition.kept[0], definition.kept[1], definition.kept[2]};
    memset(&definition, 0, sizeof(definition));
    definition.webInputCount = kept[0];
    definition.kept[0] = kept[1];
    definition.kept[1] = kept[2];
    definition.kept[2] = kept[3];

    definition.keypadLockoutMinutes = 5;
    definition.keypadLockoutSecond = 30;
    definition.pinLength = 5;
    definition.pinEntryTime = 15;
    definition.duressWindow = 8;
    definition.duressKey = 42;
    definition.restartKey = 35;
    for (const auto& d : kOutputEventDefaults)
        for (uint8_t i = 0; i < d.count; ++i)
            memcpy(definition.outputEvents[d.entries[i]].bytes, d.bytes, 5);
    definition.localDecisionMode = 1;
    definition.hostTimeout = 20;
    // In hundreds of baud: SetControllerDefinition multiplies by 100, so 1152 becomes 115200.
    definition.busSpeed = 1152;
    definition.secondCardWait = 30;
    definition.acFailureSchedule = 1;
    definition.statusLightModes[0] = 1;
    definition.statusLightModes[1] = 1;
    // Without a source the mode stays 0 from the memset. The apply hook is told the mode in either
    // case.
    if (linkModeSource)
        definition.hostLinkMode = linkModeSource();
    if (onApplyLinkMode)
        onApplyLinkMode(definition.hostLinkMode);
}

void CController::SetControllerDefinition(const ControllerDefinition& def, bool apply)
{
    // Differences are taken before the definition is overwritten. The OSDP mode is compared as on
    // or off, so going from 1 to 2 is no change.
    bool osdpChanged = (def.osdpMode != 0) != (definition.osdpMode != 0);
    bool speedChanged = def.busSpeed != definition.busSpeed;
    if (osdpChanged && onOsdpModeChange)
        onOsdpModeChange(def.osdpMode != 0);
    // Runs whenever OSDP is on, even if the speed is the same as before.
    if (def.osdpMode != 0 && onOsdpBaudRate)
        onOsdpBaudRate(static_cast<uint32_t>(def.busSpeed) * 100u);
    definition = def;
    // Posted whether or not apply is set; apply governs only the hook that follows.
    PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, 1, 0, nullptr);
    if (apply && onApplyDefinition)
        onApplyDefinition(definition);
    if (speedChanged && onBusSpeedChange)
        onBusSpeedChange(def.busSpeed);
}

uint8_t CController::CurrentHostLinkMode() const
{
    // The lock is held until the value has been copied out.
    MutexLocker lock(m_componentLock);
    return definition.hostLinkMode;
}

uint8_t CController::CurrentAddress() const
{
    MutexLocker lock(m_componentLock);
    return definition.controllerAddress;
}

bool CController::DecidesLocally() const
{
    // Mode 0 decides locally only while the host is lost, mode 1 at all times, any other mode not
    // at all.
    switch (definition.localDecisionMode) {
    case 0:
        return (GetStatus() & kHostLostBit) != 0;
    case 1:
        return true;
    default:
        return false;
    }
}
