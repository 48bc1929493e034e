// The reports a host link builds on demand: the controller status and
// information, the component-status answer, the card list, and the two
// commands that arm them (component-status request, card-area request).
#include <cstdio>
#include <cstring>
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "core/ApplicationImageInfo.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "host/CLinkStatistics.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/FileSystem.h"
#include "platform/SystemMemory.h"
#include "platform/WinApi.h"

namespace {
const unsigned kTimeStampSize = 9;            // message 13 with its header
const unsigned kInformationSize = 196;        // message 12 with its header
const unsigned kCardListSize = 250;           // message 20 with its header
// Two header bytes plus 31 slots of 8 bytes give exactly the 250 bytes of the message.
const unsigned kCardListSlots = 31;
// Used only as a room test before the Wi-Fi flag is dropped; no section of this size is built.
const unsigned kWiFiMargin = 41;

// Takes 64 bits so that a full controller status can be passed without losing its upper half.
inline uint8_t Bit(uint64_t v, unsigned bit)
{
    return static_cast<uint8_t>((v >> bit) & 1u);
}

// Keeps the low 16 bits and drops the rest; PutLe32 relies on this when it passes its whole value
// for the lower half.
inline void PutLe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe32(uint8_t* p, uint32_t v)
{
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

inline void PutLe64(uint8_t* p, uint64_t v)
{
    PutLe32(p, static_cast<uint32_t>(v));
    PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The repeated component types: how many there are, the room check of
// each section (a section is added while position + margin < limit) and
// the bytes a section takes.
struct SectionLayout {
    unsigned count;
    unsigned margin;
    unsigned size;
    const char* log;
};

// Rows are indexed by kind, so their order must follow the kStatus numbering. Size must equal what
// BuildComponentStatusSection adds to the position. The two rows with count 1 and size 0 don't
// reach the loop, as their length is worked out separately.
const SectionLayout kLayouts[CCoreProtocol::kStatusKindCount] = {
    {256, 7, 7, "[COMPONENT_TYPE_INPUT] ->\n"},
    {1, 0, 0, "[COMPONENT_TYPE_CONTROLLER] ->\n"},
    {16, 14, 16, "[COMPONENT_TYPE_DOOR_STATUS] ->\n"},
    {16, 39, 38, "[COMPONENT_TYPE_DOOR_LOCK] ->\n"},
    {16, 13, 12, "[COMPONENT_TYPE_DOOR_DISABLED] ->\n"},
    {256, 6, 6, "[COMPONENT_TYPE_RELAY] ->\n"},
    {0, 0, 0, "[COMPONENT_TYPE_OUTPUT] (Unsupported)->\n"},
    {9, 7, 7, "[COMPONENT_TYPE_SECTOR_COUNTERS] ->\n"},
    {1, 0, 0, "[COMPONENT_TYPE_SIGNATURE_TABLE] ->\n"},
    {0, 0, 0, "[COMPONENT_TYPE_WIFI_STATUS] ->\n"},
};

// Gives null when there is no controller, so callers need just one null test for both cases.
CDoor* DoorOf(unsigned n)
{
    return g_Controller != nullptr ? g_Controller->Door(n) : nullptr;
}

CCardManager* CardDatabase()
{
    return g_Controller != nullptr ? g_Controller->CardManager() : nullptr;
}

}  // namespace

// Writes two characters without a terminator. Only the last two decimal digits survive: 7 gives
// "07" and 123 gives "23".
void CCoreProtocol::FormatTwoDigits(unsigned value, uint8_t* out)
{
    out[0] = static_cast<uint8_t>('0' + (value / 10) % 10);
    out[1] = static_cast<uint8_t>('0' + value % 10);
}

// Writes the highest of six digits first, without a terminator: 0x012345 gives "012345". Bits
// above 23 are ignored.
void CCoreProtocol::FormatSixHexDigits(uint32_t bcd, uint8_t* out)
{
    static const char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(kHex[(bcd >> (20 - 4 * i)) & 15u]);
}

// Builds message 14 at m and returns its length, which the caller adds to its position. The
// message is zeroed first, so a field whose source is missing reads as zero unless a line below
// sets it otherwise.
unsigned CCoreProtocol::SendControllerStatus(uint8_t* m)
{
    const unsigned size = GetMessageLength(HostMessage::kControllerStatus) + 1u;
    kmemset_s(m, size, 0, size);
    SetMessageHeader(HostMessage::kControllerStatus, m);
    CController* c = g_Controller;
    const uint64_t st = c != nullptr ? c->GetStatus() : 0;

    m[2] = m_imageInfo != nullptr ? m_imageInfo->status : 0;
    if (c != nullptr) {
        m[3] = static_cast<uint8_t>(c->GetResetCause() & 0x7F);
        m[4] = c->GetEventBufferState();
    }
    // Status bits 29 to 31 become a number from 0 to 7.
    m[5] = static_cast<uint8_t>((st >> 29) & 7u);
    m[6] = Bit(st, 8) ? 2 : 0;
    const bool noBackup = c == nullptr || c->Backup() == nullptr;
    // Gathers scattered status bits into one byte. Bit 6 is inverted in sense: it is set when
    // there is no controller or no backup object.
    m[7] = static_cast<uint8_t>(Bit(st, 2) | (Bit(st, 4) << 1) | (Bit(st, 18) << 2) | (Bit(st, 5) << 3) |
                                (Bit(st, 6) << 4) | (Bit(st, 7) << 5) | ((noBackup ? 1 : 0) << 6));
    const bool ipValid = c != nullptr && c->IpConfig() != nullptr && c->IpConfig()->WasFlashRecordValid();
    // Status bits 9 to 14 move together into bits 0 to 5. Bit 3 goes to bit 6, and bit 7 tells
    // whether the stored IP record was valid.
    m[8] = static_cast<uint8_t>(((st >> 9) & 0x3Fu) | (Bit(st, 3) << 6) | ((ipValid ? 1 : 0) << 7));
    const uint8_t longCards = c != nullptr ? static_cast<uint8_t>(c->definition.acceptLongCards & 3u) : 0;
    // Bit 4 is set when the board data is missing. The two-bit long card setting sits in bits 5
    // and 6, so a value of 2 adds 0x40.
    m[9] = static_cast<uint8_t>(Bit(st, 15) | (Bit(st, 16) << 1) | (Bit(st, 17) << 2) | (Bit(st, 19) << 3) |
                                ((m_pcbData == nullptr ? 1 : 0) << 4) | (longCards << 5));
    m[10] = c != nullptr ? c->definition.hostLinkMode : 0;
    CCardManager* cards = CardDatabase();
    PutLe32(m + 11, cards != nullptr ? cards->GetCardCount() : 0);
    uint8_t firmwareResult = 0;
    if (m_components.coProcessorFirmwareResult && m_components.coProcessorFirmwareResult(&firmwareResult))
        m[15] = firmwareResult;

    // Interface addresses in network byte order, as they lie in memory.
    const uint32_t addresses[4] = {
        CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress), CIpConfig::GetNetworkAddress("eth0", CIpConfig::kNetmask),
        CIpConfig::GetNetworkAddress("eth1", CIpConfig::kAddress), CIpConfig::GetNetworkAddress("eth1", CIpConfig::kNetmask)};
    // Copied as raw memory because the byte order is already the one to send. Bytes 16 to 31 hold
    // address and mask of eth0, then of eth1.
    for (unsigned i = 0; i < 4; ++i)
        kmemcpy_s(m + 16 + 4 * i, 4, &addresses[i], 4);

    SYSTEMTIME now;
    GetLocalTime(&now);
    // The year takes two bytes, century first: 2024 is sent as 20 and 24.
    m[32] = static_cast<uint8_t>(now.wYear / 100);
    m[33] = static_cast<uint8_t>(now.wYear % 100);
    m[34] = static_cast<uint8_t>(now.wMonth);
    m[35] = static_cast<uint8_t>(now.wDay);
    m[36] = static_cast<uint8_t>(now.wHour);
    m[37] = static_cast<uint8_t>(now.wMinute);
    m[38] = static_cast<uint8_t>(now.wSecond);

    SystemMemoryInfo memory;
    if (GetSystemMemoryInfo(memory)) {
        PutLe32(m + 39, static_cast<uint32_t>(memory.total));
        PutLe32(m + 43, static_cast<uint32_t>(memory.free));
    }
    const DiskSpaceInfo disk = GetDiskSpace("/RamDisk/");
    PutLe32(m + 47, static_cast<uint32_t>(disk.capacity));
    PutLe32(m + 51, static_cast<uint32_t>(disk.free));

    uint8_t b55 = 0x90;
    // A missing hook counts as -1, the same as no reading, and leaves both jumper bits clear.
    const int jumpers = m_components.moduleJumpers ? m_components.moduleJumpers() : -1;
    if (jumpers >= 0) {
        // The jumper bits count when they are 0. A reading of 0x10 therefore sets bit 0 but not
        // bit 1, giving 0x91 before the pending flags.
        if ((jumpers & 0x20) == 0)
            b55 |= 0x01;
        if ((jumpers & 0x10) == 0)
            b55 |= 0x02;
    }
    if (m_download.applicationPending)
        b55 |= 0x20;
    if (m_download.imagePending)
        b55 |= 0x40;
    m[55] = b55;
    printf("CCoreProtocol::SendControllerStatus  App, OS %d, %d\r\n", m_download.applicationPending,
           m_download.imagePending);
    // The length doesn't depend on this option: without it these bytes are still sent, as zeros.
    if (m_hostState.status.extendedStatus) {
        // Bit 7 would carry the alternate IP mode in host-link mode 3; this
        // controller has none.
        m[56] = 0x0F;
        PutLe32(m + 57, c != nullptr ? c->Uptime() : 0);
    }
    ZR5_LOG(5, "CCoreProtocol::SendControllerStatus14 ->\n");
    return size;
}

// Builds message 12 at a fixed 196 bytes. Sources that are missing leave their ranges zero, so the
// positions of later fields don't shift.
unsigned CCoreProtocol::BuildControllerInformation(uint8_t* m)
{
    kmemset_s(m, kInformationSize, 0, kInformationSize);
    SetMessageHeader(12, m);
    if (m_pcbData != nullptr) {
        const PCB_DATA* pcb = reinterpret_cast<const PCB_DATA*>(m_pcbData);
        // CompanyID to the first word of the serial number lie in one run.
        kmemcpy_s(m + 2, 96, m_pcbData, 96);
        char text[18];
        // The eth1 address is given only in host link mode 3; otherwise bytes 98 to 114 stay zero.
        // The eth2 address is sent in either case.
        if (g_Controller != nullptr && g_Controller->definition.hostLinkMode == 3) {
            CIpConfig::FormatMacAddress(reinterpret_cast<const uint8_t*>(pcb->MACAddrEth1), text);
            // The text buffer has 18 bytes, but only the 17 visible characters go out; the
            // terminator stays behind.
            kmemcpy_s(m + 98, 17, text, 17);
        }
        CIpConfig::FormatMacAddress(reinterpret_cast<const uint8_t*>(pcb->MACAddrEth2), text);
        kmemcpy_s(m + 115, 17, text, 17);
        PutLe32(m + 132, pcb->PCBSignVersion);
    }
    if (m_imageInfo != nullptr) {
        const ApplicationImageInfoRecord& info = *m_imageInfo;
        PutLe32(m + 136, info.checksum);
        // Both halves are two digits, so 2024 becomes "2024" in bytes 140 to 143. The six parts
        // that follow take bytes 144 to 155.
        FormatTwoDigits(info.year / 100u, m + 140);
        FormatTwoDigits(info.year % 100u, m + 142);
        const uint8_t parts[6] = {info.month, info.day, info.hour, info.minute, info.second, info.zero};
        for (unsigned i = 0; i < 6; ++i)
            FormatTwoDigits(parts[i], m + 144 + 2 * i);
    }
    FormatSixHexDigits(CController::VersionTextToBcd(CController::GetFirmwareVersion()), m + 156);
    FormatSixHexDigits(CController::VersionTextToBcd(CController::GetImageVersion()), m + 166);
    uint8_t identification[24];
    // The 24 bytes fill 172 to 195, exactly the end of the message.
    if (m_components.coProcessorIdentification && m_components.coProcessorIdentification(identification))
        kmemcpy_s(m + 172, 24, identification, sizeof(identification));
    return kInformationSize;
}

// Clears the section before writing the header, so callers set only the bytes that differ from
// zero. The index must fit one byte; the largest count in kLayouts, 256, ends at index 255.
void CCoreProtocol::StartSection(uint8_t code, unsigned size, unsigned index, uint8_t* m) const
{
    kmemset_s(m, size, 0, size);
    SetMessageHeader(code, m);
    m[2] = static_cast<uint8_t>(index);
}

// Writes one section at the current position and moves the position past it. It makes no room
// check, so AddComponentStatusSections must do that first. A kind without a case leaves the
// position unchanged.
void CCoreProtocol::BuildComponentStatusSection(unsigned kind, unsigned index, unsigned* position, uint8_t* pack)
{
    uint8_t* m = pack + *position;
    switch (kind) {
    case kStatusInput: {
        HostInputStatus s;
        if (m_components.inputStatus)
            m_components.inputStatus(index, &s);
        // Byte 3 isn't set for an input and stays zero from the clearing.
        StartSection(4, 7, index, m);
        m[4] = s.flags;
        PutLe16(m + 5, s.shuntSource);
        *position += 7;
        return;
    }
    case kStatusController:
        *position += SendControllerStatus(m);
        return;
    case kStatusDoor: {
        CDoor* door = DoorOf(index);
        const uint8_t d = static_cast<uint8_t>(index & 0x1F);
        // A door that doesn't exist is reported as closed, and the tests below then give the
        // normal code for its lock device.
        const uint8_t stateEvent = door != nullptr ? door->GetStateEvent() : static_cast<uint8_t>(DOOR_EVENT_CLOSED);
        const bool contact = door != nullptr && door->EventCarriesContactState(stateEvent);
        const bool failed = door != nullptr && door->IsLockDeviceFailed();
        const bool armed = m_components.doorArmed && m_components.doorArmed(index);
        const bool lockedOut = m_components.keypadLockedOut && m_components.keypadLockedOut(index);
        // Four separate messages of 4 bytes carry one door's state. Each condition has a pair of
        // codes, the even one for active and the odd one for normal, for example 16 for a failed
        // lock device and 17 otherwise.
        const uint8_t codes[4] = {stateEvent, static_cast<uint8_t>(failed ? 16 : 17), static_cast<uint8_t>(armed ? 22 : 23),
                                  static_cast<uint8_t>(lockedOut ? 28 : 29)};
        for (unsigned i = 0; i < 4; ++i) {
            uint8_t* part = m + 4 * i;
            SetMessageHeader(3, part);
            // The contact flag belongs to the first part only, since that one carries the door
            // event. Door 5 with the flag gives 0x45.
            part[2] = static_cast<uint8_t>(d | (i == 0 && contact ? 0x40 : 0));
            part[3] = codes[i];
        }
        *position += 16;
        return;
    }
    case kStatusDoorLock: {
        CDoor* door = DoorOf(index);
        StartSection(15, 38, index, m);
        // A locked or absent door sends its section with zeros after the index.
        if (door != nullptr && door->IsUnlocked()) {
            const uint8_t lockStatus = static_cast<uint8_t>(door->GetLockStatus() & 3u);
            // Bit 5 says unlocked and bits 6 and 7 hold the lock status. Status 1 gives 0x60, with
            // 0x08 added if that status is ACTIVATION_MODE_EVENT.
            m[3] = static_cast<uint8_t>(0x20 | (lockStatus << 6) | (lockStatus == ACTIVATION_MODE_EVENT ? 0x08 : 0));
            PutLe16(m + 4, door->GetUnlockSource());
            uint64_t masks[kFloorMaskCount];
            if (DoorFloorMasks(index, masks)) {
                // Manual and temporary manual floors share one field, so the receiver can't tell
                // them apart.
                PutLe64(m + 6, masks[kFloorMaskManual] | masks[kFloorMaskManualTemporary]);
                PutLe64(m + 14, masks[kFloorMaskSchedule]);
                PutLe64(m + 22, masks[kFloorMaskEvent]);
            }
        }
        *position += 38;
        return;
    }
    case kStatusDoorDisabled: {
        CDoor* door = DoorOf(index);
        StartSection(16, 12, index, m);
        if (door != nullptr && door->IsDisabled())
            m[3] = 0x40;
        uint64_t masks[kFloorMaskCount];
        // Floors can be disabled while the door itself isn't. Bit 6 stands for the door and bit 7
        // for floors, so both together give 0xC0.
        if (door != nullptr && DoorFloorMasks(index, masks) && masks[kFloorMaskDisabled] != 0) {
            m[3] |= 0x80;
            PutLe64(m + 4, masks[kFloorMaskDisabled]);
        }
        *position += 12;
        return;
    }
    case kStatusRelay: {
        HostRelayStatus s;
        if (m_components.relayStatus)
            m_components.relayStatus(index, &s);
        StartSection(17, 6, index, m);
        if (s.active) {
            m[3] = static_cast<uint8_t>(0x20 | ((s.activationMode & 3u) << 6));
            PutLe16(m + 4, s.activationCode);
        } else {
            // An idle relay has bits 6 and 7 set but not bit 5. An active relay with mode 3 gives
            // 0xE0, so the two stay distinct.
            m[3] = 0xC0;
        }
        *position += 6;
        return;
    }
    case kStatusSectorCounters:
        StartSection(19, 7, index, m);
        PutLe32(m + 3, m_components.sectorCount ? m_components.sectorCount(index) : 0);
        *position += 7;
        return;
    case kStatusInformation:
        *position += BuildControllerInformation(m);
        return;
    default:
        return;
    }
}

// Applies the request's two filters to one component: definedOnly drops undefined ones, and
// abnormalOnly drops those in their normal state. Kinds without a case, such as the sector
// counters, are not filtered.
bool CCoreProtocol::ComponentStatusWanted(unsigned kind, unsigned index)
{
    const ComponentStatusRequest& r = m_hostState.status;
    switch (kind) {
    case kStatusInput: {
        HostInputStatus s;
        const bool exists = m_components.inputStatus && m_components.inputStatus(index, &s);
        if (r.definedOnly && !(exists && s.defined))
            return false;
        return !(r.abnormalOnly && s.state == 0);
    }
    case kStatusRelay: {
        HostRelayStatus s;
        const bool exists = m_components.relayStatus && m_components.relayStatus(index, &s);
        if (r.definedOnly && !(exists && s.defined))
            return false;
        return !(r.abnormalOnly && !s.active);
    }
    case kStatusDoor:
    case kStatusDoorLock:
    case kStatusDoorDisabled: {
        CDoor* door = DoorOf(index);
        if (door == nullptr || (r.definedOnly && !door->IsDefined()))
            return false;
        if (!r.abnormalOnly)
            return true;
        if (kind == kStatusDoorLock)
            return door->IsUnlocked();
        if (kind == kStatusDoorDisabled)
            return door->IsDisabled();
        // The door counts as abnormal if at least one of the four conditions reported in its
        // status section is active.
        return door->GetState() != DOOR_STATE_CLOSED || door->IsLockDeviceFailed() ||
               (m_components.doorArmed && m_components.doorArmed(index)) ||
               (m_components.keypadLockedOut && m_components.keypadLockedOut(index));
    }
    default:
        return true;
    }
}

// Adds as many sections of one kind as fit and returns whether it added something. The kind's flag
// is cleared once it is finished; otherwise it stays set and a later answer continues.
bool CCoreProtocol::AddComponentStatusSections(unsigned kind, unsigned* position, uint8_t* pack, unsigned limit)
{
    ComponentStatusRequest& r = m_hostState.status;
    const SectionLayout& layout = kLayouts[kind];
    ZR5_LOG(5, "%s", layout.log);
    switch (kind) {
    case kStatusController:
    case kStatusInformation: {
        const unsigned size =
            kind == kStatusController ? GetMessageLength(HostMessage::kControllerStatus) + 1u : kInformationSize;
        // This message can't be split, so it goes in whole or waits with its flag still set.
        if (*position + size >= limit)
            return false;   // left for an answer with more room
        BuildComponentStatusSection(kind, 0, position, pack);
        r.resumeIndex = 0;
        r.typeFlags[kind] = 0;
        return true;
    }
    case kStatusOutput:
        // No section exists for this kind, so its flag is dropped; left set, it would keep the
        // request from being answered.
        r.typeFlags[kind] = 0;
        return false;
    case kStatusWiFi:
        if (*position + kWiFiMargin < limit)
            r.typeFlags[kind] = 0;
        return false;
    case kStatusSectorCounters:
        if (m_components.cancelSectorCountReport)
            m_components.cancelSectorCountReport();
        break;
    default:
        break;
    }
    bool added = false;
    // With room limited to 250 bytes and a start at 10, 34 wanted input sections fit. resumeIndex
    // becomes 34, and the next answer starts there.
    for (unsigned index = r.resumeIndex; index < layout.count; ++index) {
        if (!ComponentStatusWanted(kind, index))
            continue;
        // Both tests are needed. A door status at position 235 with limit 250 passes the margin
        // (249) but would end at 251. An input at 243 would end exactly at 250, yet the margin
        // test refuses it.
        if (*position + layout.margin >= limit || *position + layout.size > limit) {
            r.resumeIndex = static_cast<uint16_t>(index);
            return added;
        }
        BuildComponentStatusSection(kind, index, position, pack);
        added = true;
    }
    r.resumeIndex = 0;
    r.typeFlags[kind] = 0;
    return added;
}

// Builds one answer: a length byte, a time stamp message, then sections of a single component
// type. It is called again until r.answered is set, with the progress kept in m_hostState.status.
bool CCoreProtocol::ProcessComponentStatusRequest(uint8_t* pack, unsigned limit)
{
    // The time stamp takes bytes 1 to 9, so a limit of 10 would leave no room for a section.
    if (pack == nullptr || limit <= 1 + kTimeStampSize)
        return false;
    if (limit > HostMessage::kMaxEventPack)
        limit = HostMessage::kMaxEventPack;
    ComponentStatusRequest& r = m_hostState.status;
    SYSTEMTIME now;
    GetLocalTime(&now);
    EventRecord stamp;
    kmemset_s(&stamp, sizeof(stamp), 0, sizeof(stamp));
    StampEventRecord(stamp, now);
    kmemset_s(pack + 1, kTimeStampSize, 0, kTimeStampSize);
    BuildEventMessage(HostMessage::kTimeStamp, stamp, pack + 1);
    unsigned position = 1 + kTimeStampSize;
    bool added = false;
    // One component type per answer: the first that adds a section ends it.
    for (unsigned kind = 0; kind < kStatusKindCount && !added; ++kind)
        if (r.typeFlags[kind])
            added = AddComponentStatusSections(kind, &position, pack, limit);
    if (added) {
        // The length counts this byte too. It is written only when a section was added; on a false
        // result the pack must not be sent, although the time stamp is already in it.
        pack[0] = static_cast<uint8_t>(position);
        r.answerCarriedData = 1;
    }
    bool left = false;
    // Looks at the flags after the sections were built, so an answer that finished the last type
    // closes the request. A request that produced no data closes the same way.
    for (uint8_t flag : r.typeFlags)
        left = left || flag != 0;
    r.answered = left ? 0 : 1;
    return added;
}

// Builds one card list message of fixed length and keeps its place in cardListCursor for the next.
// It returns 0 only when the buffer or the card manager is missing, not when no card matches.
unsigned CCoreProtocol::BuildCardListMessage(uint8_t* m)
{
    CCardManager* cards = CardDatabase();
    if (m == nullptr || cards == nullptr)
        return 0;
    HostProtocolState& state = m_hostState;
    // Unused slots stay at 0xFF throughout, which marks them as empty.
    kmemset_s(m, kCardListSize, 0xFF, kCardListSize);
    SetMessageHeader(HostMessage::kCardList, m);
    unsigned found = 0;
    // The limit is the count taken at the request, so cards that raise the count later don't
    // prolong the list.
    while (state.cardListCursor < state.cardCountAtRequest) {
        CardHandle* handle = cards->GetCardAtPosition(state.cardListCursor);
        if (handle == nullptr)
            break;
        // Moved on before the filter, so a card that is skipped isn't looked at again by the next
        // message.
        ++state.cardListCursor;
        // The filter is one higher than the area, because 0 means no filter: filter 3 lets through
        // cards of area 2.
        if (state.cardAreaFilter != 0 && (handle->flags & kHandleSectorMask) != state.cardAreaFilter - 1)
            continue;
        const uint64_t number = handle->record.cardNumber;
        uint8_t* slot = m + 2 + 8 * found;
        PutLe32(slot, static_cast<uint32_t>(number));
        PutLe32(slot + 4, static_cast<uint32_t>(number >> 32));
        if (++found == kCardListSlots)
            break;
    }
    state.cardListProduced = 1;
    // With 70 matching cards the messages hold 31, 31 and 8, and the short one ends the list. With
    // 62, the second is full, and the cursor at the end completes it without an empty third
    // message.
    state.cardListComplete = found < kCardListSlots || state.cardListCursor >= state.cardCountAtRequest ? 1 : 0;
    return kCardListSize;
}

// Turns a host request into the flags that ProcessComponentStatusRequest works through. Kind 2
// cancels, 1 and 8 ask for defined components only, and 7 and 8 ask for the extended status.
int CCoreProtocol::ReceiveComponentStatusRequest(const uint8_t* message, unsigned size)
{
    if (message == nullptr || size < HostMessageTableLength(30) + 1u)
        return 0;
    const uint8_t types = message[2];
    const uint8_t kind = message[3];
    const uint8_t more = message[9];
    if (kind > 8)
        return 0;
    ComponentStatusRequest& old = m_hostState.status;
    if (kind == 2) {
        kmemset_s(&old, sizeof(old), 0, sizeof(old));
        return 1;
    }
    ComponentStatusRequest r;
    // A fresh request starts with resumeIndex at 0, so a list that was partly sent begins again
    // from its first component.
    kmemset_s(&r, sizeof(r), 0, sizeof(r));
    r.definedOnly = kind == 1 || kind == 8;
    r.extendedStatus = kind == 7 || kind == 8 || (more & 1) != 0;
    r.abnormalOnly = message[4] != 0;
    r.typeFlags[kStatusInput] = types & 1;
    r.typeFlags[kStatusController] = (types >> 1) & 1;
    // One request bit covers three kinds of door section, and these are then answered one kind at
    // a time.
    r.typeFlags[kStatusDoor] = r.typeFlags[kStatusDoorLock] = r.typeFlags[kStatusDoorDisabled] = (types >> 2) & 1;
    r.typeFlags[kStatusRelay] = (types >> 3) & 1;
    r.typeFlags[kStatusOutput] = (types >> 4) & 1;
    r.typeFlags[kStatusSectorCounters] = (types >> 5) & 1;
    r.typeFlags[kStatusInformation] = (types >> 6) & 1;
    r.typeFlags[kStatusWiFi] = (more >> 1) & 1;
    // A controller status still waiting from the previous request is carried over, so a new
    // request can't drop it before it is sent. The information message gets the same treatment.
    if (old.typeFlags[kStatusController])
        r.typeFlags[kStatusController] = 1;
    if (old.typeFlags[kStatusInformation])
        r.typeFlags[kStatusInformation] = 1;
    r.pending = 1;
    old = r;
    // Tests the received byte, not the merged flags, so a carried-over status isn't counted as
    // asked for again.
    if (types & 2)
        UpdateHostLinkStatistics(kLinkReportAsked, false);
    return 1;
}

// Sub-codes 0 to 8 move cards at once, 9 arms a card list for BuildCardListMessage and 10 drops
// it. The argument is range-checked for 0 to 9 and ignored for 10.
int CCoreProtocol::ProcessCardAreaRequest(const uint8_t* message, unsigned size)
{
    if (message == nullptr || size < HostMessageTableLength(40) + 1u)
        return 0;
    const uint8_t sub = message[2];
    const uint8_t argument = message[3];
    // Areas are 0..8, named 1..9 here (0: every area).
    if (sub > 10 || (sub <= 9 && argument > 9))
        return 0;
    CCardManager* cards = CardDatabase();
    if (sub <= 8) {
        // The argument is one higher than the area, so 3 means area 2 and 0 means all of them.
        if (cards != nullptr)
            cards->MoveSectorCards(sub, argument == 0 ? CCardManager::kAllSectors : static_cast<uint8_t>(argument - 1));
        return 1;
    }
    if (sub == 10) {
        ClearCardListFields(m_hostState);
        return 1;
    }
    if (cards == nullptr)
        return 1;
    ClearCardListFields(m_hostState);
    m_hostState.cardCountAtRequest = cards->GetCardCount();
    // With no cards the list isn't armed, but the command still returns 1.
    if (m_hostState.cardCountAtRequest != 0) {
        m_hostState.cardListRequested = 1;
        m_hostState.cardAreaFilter = argument;
    }
    return 1;
}

// The RS-485 link takes the count when it exists, and the poller hook is used only without it, so
// one event isn't counted in both. With neither present the call does nothing.
void CCoreProtocol::UpdateHostLinkStatistics(unsigned kind, bool reset)
{
    if (m_rs485 != nullptr)
        m_rs485->UpdateLinkStatistics(kind, reset);
    else if (m_components.pollerStatistics)
        m_components.pollerStatistics(kind, reset);
}
