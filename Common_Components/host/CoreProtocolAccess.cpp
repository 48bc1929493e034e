// The host acting on the running installation: a decision on a pending
// access, permanent and temporary door actions, enabling and disabling
// doors, the outputs that follow a door event, single cards, and the quick
// queries of code 60. Every handler checks its numbers before anything
// changes and answers 1 (accepted) or 0 (refused).
#include <cstring>
#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "core/CController.h"
#include "core/NetworkIdentityRecord.h"
#include "host/CCoreProtocol.h"
#include "host/HostCommandHelpers.h"
#include "host/HostPayload.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

namespace {
const uint8_t kLastOutputEvent = 39;
const uint8_t kHostFloorGroup = 1;        // the floor group of a host grant
const uint8_t kOperatorParam = 1;         // param of a door's permanent action
const unsigned kCardAnswerLength = 12;    // [60][7][number (8)][area][flags]
// 2 code bytes, 1 type byte and 4 offset bytes leave 240 bytes for the packet's data.
const unsigned kProgressAnswerLength = 247;
const unsigned kIdentityAnswerLength = 2 + sizeof(NetworkIdentityRecord);
const uint8_t kCardNotFound = 0xFF;
const uint8_t kIdentityThroughIpLink = 2;

// Gives null without a controller or manager and also while the manager is not ready, so one null
// test in the handlers covers all these cases.
CCardManager* Cards()
{
    CCardManager* cards = g_Controller != nullptr ? g_Controller->CardManager() : nullptr;
    return cards != nullptr && cards->IsReady() ? cards : nullptr;
}

void SwitchDoorOutputs(uint8_t door, uint8_t event, bool on)
{
    if (IDoorOutputs* outputs = CDoor::Services().outputs)
        outputs->ProcessOutputEvents(door, event, on);
}

// Byte 1 of the answer buffer is the answer's frame length (bytes + 1),
// the answer itself starts at byte 2.
void PutAnswer(uint8_t* answer, const uint8_t* bytes, unsigned count)
{
    answer[1] = static_cast<uint8_t>(count + 1);
    kmemcpy_s(answer + 2, HostMessage::kMaxMessage - 2, bytes, count);
}

// Cards 48 and 50: the basic or the extended record from byte 3.
int CardDefinition(const HostPayload& m, bool extended, const char* name)
{
    ZR5_LOG(5, "%s%d\n", name, m.B(0) & HostMessage::kCodeMask);
    CCardManager* cards = Cards();
    if (cards == nullptr)
        return HostCommandResult(name, 0);
    HostCardRecord host;
    m.Copy(3, &host, sizeof(host));
    CardRecord record;
    kmemset_s(&record, sizeof(record), 0, sizeof(record));
    record.flags = extended ? kCardFlagExtended : 0;
    cards->ConvertHostCardRecord(record, host, m.B(1));
    // Any non-zero byte 2 adds or updates, 0 deletes. Both need the conversion first, because it
    // yields the card number they use.
    if (m.B(2) != 0) {
        if (extended)
            ZR5_LOG(5, "Add/modify Card %lld\n", static_cast<long long>(record.cardNumber));
        else
            ZR5_LOG(5, "Add Card %lld\n", static_cast<long long>(record.cardNumber));
        return HostCommandResult(name, cards->AddOrUpdateCard(&record, host.sector, true, false));
    }
    // The number as the card was stored: without long card numbers only
    // its low 24 bits were kept.
    ZR5_LOG(5, "Delete Card %lld\n", static_cast<long long>(record.cardNumber));
    // The outcome of the deletion is not looked at, so deleting a card that is not stored also
    // gives 1.
    cards->DeleteCard(record.cardNumber);
    return HostCommandResult(name, 1);
}
}  // namespace

// The door object is looked up only to check the number; m_access works with the number itself.
// Byte 3 carries the decision in bits 7, 3 and 2, passed on in that order, while the floor group
// is fixed and not taken from the message.
int CCoreProtocol::ProcessHostAccessDecision(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessHostAccessDecision24\n");
    const uint8_t door = m.B(2);
    if (HostCommandDoor(door) == nullptr || m_access == nullptr)
        return HostCommandResult("ProcessHostAccessDecision", 0);
    m_access->ProcessRemoteAccessDecision(door, m.Bit(3, 7) != 0, m.Bit(3, 3) != 0, m.Bit(3, 2) != 0,
                                          kHostFloorGroup, UNLOCK_SOURCE_NONE);
    return HostCommandResult("ProcessHostAccessDecision", 1);
}

// Unlike the door actions, this needs only a door number in range, not a door object. The answer
// is what the card manager returns.
int CCoreProtocol::LoadAndProcessCard(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "LoadAndProcessCard26(%02X)%2X:%05d\n", m.B(14), m.B(13), m.U16(11));
    CCardManager* cards = Cards();
    const uint8_t door = m.B(2);
    if (cards == nullptr || door >= CController::kDoorCount)
        return HostCommandResult("LoadAndProcessCard", 0);
    HostCardRecord record;
    m.Copy(4, &record, sizeof(record));
    const bool add = m.Bit(3, 0) != 0;
    // Bit 7 has an inverted sense: clear means present. Byte 3 = 0x01 gives add and present, 0x80
    // gives neither.
    const bool present = m.Bit(3, 7) == 0;
    return HostCommandResult("LoadAndProcessCard", cards->ProcessHostCardRecord(add, record, present, door, m.B(1)));
}

int CCoreProtocol::ProcessPermanentDoorAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessPermanentDoorAction27\n");
    CDoor* door = HostCommandDoor(m.B(2));
    if (door == nullptr)
        return HostCommandResult("ProcessPermanentDoorAction", 0);
    // Bit 4 wins over bit 3, and with both clear the action counts as the operator's. Byte 3 =
    // 0x58 has bits 6, 4 and 3 set: mode 1, flag in bit 5 false, triple swipe.
    const uint16_t source = m.Bit(3, 4)   ? UNLOCK_SOURCE_TRIPLE_SWIPE
                            : m.Bit(3, 3) ? UNLOCK_SOURCE_DOUBLE_SWIPE
                                          : UNLOCK_SOURCE_OPERATOR;
    door->PermanentAction(m.Bit(3, 5) != 0, static_cast<uint8_t>(m.B(3) >> 6), kOperatorParam, source);
    return HostCommandResult("ProcessPermanentDoorAction", 1);
}

// Bytes 3 and 4 hold the time and bit 0 of byte 5 the flag. The last argument is the floor group,
// which ProcessTemporaryElevatorAction fills from its message; a plain door action passes 0.
int CCoreProtocol::ProcessTemporaryDoorAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessTemporaryDoorAction28\n");
    CDoor* door = HostCommandDoor(m.B(2));
    if (door == nullptr)
        return HostCommandResult("ProcessTemporaryDoorAction", 0);
    door->TemporaryAction(m.U16(3), m.Bit(5, 0) != 0, UNLOCK_SOURCE_OPERATOR, 0);
    return HostCommandResult("ProcessTemporaryDoorAction", 1);
}

// Bit 5 of byte 3 gives the direction, set for disable, and bit 1 what it applies to: the door's
// contact or the door itself. Each branch changes the state first and reports last, so the report
// follows the change.
int CCoreProtocol::ProcessEnableDisableDoor(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessEnableDisableDoor29\n");
    const uint8_t number = m.B(2);
    CDoor* door = HostCommandDoor(number);
    if (door == nullptr)
        return HostCommandResult("ProcessEnableDisableDoor", 0);
    const bool disable = m.Bit(3, 5) != 0;
    if (m.Bit(3, 1)) {
        door->EnableDisableDoorContact(disable);
        door->ReportDisabledStatus(true, false, true);
    } else {
        SwitchDoorOutputs(number, DOOR_OUTPUT_DISABLED, disable);
        door->SetDisabled(disable);
        door->ReportDisabledStatus(true, false, false);
    }
    return HostCommandResult("ProcessEnableDisableDoor", 1);
}

// Byte 4 names the event, 0 to 39, and bit 5 of byte 3 switches it on or off. The range test
// stands before the hold and the outputs, so a refused message leaves both as they were.
int CCoreProtocol::ProcessOutputActionOnEvent(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessOutputActionOnEvent37\n");
    const uint8_t number = m.B(2);
    const uint8_t event = m.B(4);
    CDoor* door = HostCommandDoor(number);
    if (door == nullptr || event > kLastOutputEvent)
        return HostCommandResult("ProcessOutputActionOnEvent", 0);
    const bool on = m.Bit(3, 5) != 0;
    // While the host decides, the alarm-system states it switches are held
    // for the door until the host switches them off.
    const bool alarmState =
        event == DOOR_OUTPUT_ARMED || event == DOOR_OUTPUT_EXIT_DELAY || event == DOOR_OUTPUT_ENTRY_DELAY;
    if (alarmState && !g_Controller->DecidesLocally())
        door->SetHostHeldOutputEvent(on ? event : static_cast<uint8_t>(DOOR_OUTPUT_NONE_HELD));
    SwitchDoorOutputs(number, event, on);
    return HostCommandResult("ProcessOutputActionOnEvent", 1);
}

int CCoreProtocol::ReceiveCorporateCardDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return CardDefinition(HostPayload(message, size), false, "ReceiveCorporateCardDefinition");
}

// Takes the same path as the basic card but with the extended flag set in the record, which
// ProcessCardQuery later reports back to the host.
int CCoreProtocol::ReceiveGlobalCardDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return CardDefinition(HostPayload(message, size), true, "ReceiveGlobalCardDefinition");
}

// --- queries ---------------------------------------------------------------

int CCoreProtocol::ProcessCardQuery(const uint8_t* message, unsigned size, uint8_t, uint8_t* answer)
{
    // The number asked for is echoed in the answer, so the host can match the two. A card that is
    // not found still gives 1; area 0xFF with zero flags tells it apart.
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessCardQuery\n");
    CCardManager* cards = Cards();
    if (cards == nullptr || answer == nullptr)
        return HostCommandResult("ProcessCardQuery", 0);
    uint8_t out[kCardAnswerLength];
    out[0] = HostMessage::kQuery;
    out[1] = 7;
    m.Copy(2, out + 2, 8);
    out[10] = kCardNotFound;
    out[11] = 0;
    CardHandle* handle = nullptr;
    if (cards->FindCard(m.U64(2), handle) != 0 && handle != nullptr) {
        const uint8_t flags = handle->record.flags;
        out[10] = handle->flags & kHandleSectorMask;
        // Bits 0 to 4 of the stored flags go out unchanged, the extended flag is reported as bit
        // 7, and bits 5 and 6 of the answer stay 0.
        out[11] = static_cast<uint8_t>((flags & 0x1F) | ((flags & kCardFlagExtended) ? 0x80 : 0));
    }
    PutAnswer(answer, out, sizeof(out));
    return HostCommandResult("ProcessCardQuery", 1);
}

int CCoreProtocol::ProcessFirmwareProgressQuery(const uint8_t*, unsigned, uint8_t, uint8_t* answer)
{
    ZR5_LOG(5, "ProcessFirmwareProgressQuery\n");
    if (answer == nullptr)
        return HostCommandResult("ProcessFirmwareProgressQuery", 0);
    // [60][8][download type][u32 offset of the last packet][its data]; only
    // [60][8] and zeros while no download is open or nothing was received.
    uint8_t out[kProgressAnswerLength];
    kmemset_s(out, sizeof(out), 0, sizeof(out));
    out[0] = HostMessage::kQuery;
    out[1] = 8;
    const unsigned n = m_download.lastPacketLength;
    // The sum is taken in 64 bits: an offset of 0xFFFFFFF0 with 0x20 bytes would wrap to 0x10 in
    // 32 bits and pass the test, and the copy would read far outside the buffer.
    if (m_download.downloadActive && m_firmwareBuffer != nullptr && n != 0 &&
        uint64_t(m_lastPacketOffset) + n <= m_firmwareBufferSize) {
        out[2] = static_cast<uint8_t>(m_download.downloadType);
        // Lowest byte first: offset 0x00012340 goes out as 40 23 01 00.
        for (unsigned i = 0; i < 4; ++i)
            out[3 + i] = static_cast<uint8_t>(m_lastPacketOffset >> (8 * i));
        kmemcpy_s(out + 7, sizeof(out) - 7, m_firmwareBuffer + m_lastPacketOffset, n);
    }
    PutAnswer(answer, out, sizeof(out));
    return HostCommandResult("ProcessFirmwareProgressQuery", 1);
}

int CCoreProtocol::ProcessSetControllerAddress(const uint8_t*, unsigned, uint8_t header, uint8_t*)
{
    ZR5_LOG(5, "ProcessSetControllerAddress\n");
    if (g_Controller == nullptr)
        return HostCommandResult("ProcessSetControllerAddress", 0);
    // The link answers this query only when its serial number named this
    // controller; the address is the header of the frame that carried it.
    ControllerDefinition copy = g_Controller->definition;
    // The definition is copied, changed in this one field and handed back whole, so its other
    // fields keep their values.
    copy.controllerAddress = header;
    g_Controller->SetControllerDefinition(copy, false);
    return HostCommandResult("ProcessSetControllerAddress", 1);
}

int CCoreProtocol::ProcessNetworkIdentityQuery(const uint8_t*, unsigned, uint8_t, uint8_t* answer)
{
    ZR5_LOG(5, "ProcessNetworkIdentityQuery\n");
    // Outside the exchange through the IP link the answer buffer stays untouched, yet the message
    // counts as accepted.
    if (g_Controller == nullptr || answer == nullptr ||
        g_Controller->GetIdentityExchangeState() != kIdentityThroughIpLink)
        return HostCommandResult("ProcessNetworkIdentityQuery", 1);
    uint8_t out[kIdentityAnswerLength];
    out[0] = HostMessage::kQuery;
    out[1] = 40;
    NetworkIdentityRecord record;
    // Zeroed first, so bytes the builder does not fill go out as 0 and not as old stack content.
    kmemset_s(&record, sizeof(record), 0, sizeof(record));
    g_Controller->BuildNetworkIdentity(&record, nullptr);
    kmemcpy_s(out + 2, sizeof(out) - 2, &record, sizeof(record));
    PutAnswer(answer, out, sizeof(out));
    return HostCommandResult("ProcessNetworkIdentityQuery", 1);
}

// Ends the exchange as accepted only when the message names this board's serial number in bytes 2
// to 5. Another serial number, a failed read of the board's own or another exchange state changes
// nothing and still gives 1.
int CCoreProtocol::ProcessIdentityAccept(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessIdentityAccept\n");
    uint32_t serial = 0;
    // The order of the tests matters: serial is compared only after BoardSerialNumber has reported
    // success, so its starting 0 cannot match a message of zeros.
    if (g_Controller != nullptr && g_Controller->GetIdentityExchangeState() == kIdentityThroughIpLink &&
        BoardSerialNumber(&serial) && m.U32(2) == serial)
        g_Controller->EndIdentityExchange(true);
    return HostCommandResult("ProcessIdentityAccept", 1);
}

// No serial number is compared here, unlike in ProcessIdentityAccept: during an exchange through
// the IP link this message alone ends it with false.
int CCoreProtocol::ProcessIdentityReject(const uint8_t*, unsigned, uint8_t, uint8_t*)
{
    ZR5_LOG(5, "ProcessIdentityReject\n");
    if (g_Controller != nullptr && g_Controller->GetIdentityExchangeState() == kIdentityThroughIpLink)
        g_Controller->EndIdentityExchange(false);
    return HostCommandResult("ProcessIdentityReject", 1);
}
