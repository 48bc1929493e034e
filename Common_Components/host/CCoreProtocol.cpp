// The protocol object and the outgoing side: event messages, the event
// pack of a poll answer, and the link-level reports.
#include "host/CCoreProtocol.h"

#include <cstring>
#include "access/CDoor.h"
#include "access/CElevator.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "host/CLinkStatistics.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"

namespace {
// Keeps message 88 within its one-byte length: 240 + 6 = 246.
const unsigned kMaxIntegrationData = 240;
const unsigned kStatusLength = 55;   // message 14 without the extended part

inline uint8_t Bit(uint8_t v, unsigned bit)
{
    return static_cast<uint8_t>((v >> bit) & 1u);
}

// Data byte n (0..15) of a record: data bytes 0..11, then the four check bytes.
inline uint8_t D(const EventRecord& r, unsigned n)
{
    // Masking the index with 3 makes an n above 15 wrap round within the check bytes instead of
    // reading past them.
    return n < sizeof(r.data) ? r.data[n] : r.check[(n - sizeof(r.data)) & 3u];
}

// Reads through D, so a range could run on from the data into the check bytes; the ranges used
// below end at data byte 11 at the latest.
void CopyData(uint8_t* to, const EventRecord& r, unsigned first, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        to[i] = D(r, first + i);
}

// Writes byte by byte, low byte first, so the target needs no alignment and the processor's byte
// order does not matter.
inline void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe64(uint8_t* p, uint64_t v)
{
    for (unsigned i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// Fills masks, which must have room for kFloorMaskCount entries, under one component lock held
// until the return. On false the array is left untouched, so callers may use it only after true.
bool CCoreProtocol::DoorFloorMasks(unsigned door, uint64_t* masks)
{
    std::unique_ptr<MutexLocker> lock = LockComponents();
    CDoor* d = g_Controller != nullptr ? g_Controller->Door(door) : nullptr;
    CElevator* elevator = d != nullptr && d->HasElevator() ? d->GetElevator() : nullptr;
    if (elevator == nullptr)
        return false;
    masks[kFloorMaskManual] = elevator->GetFloorMask(FLOOR_MANUAL);
    masks[kFloorMaskSchedule] = elevator->GetFloorMask(FLOOR_SCHEDULE);
    masks[kFloorMaskEvent] = elevator->GetFloorMask(FLOOR_EVENT);
    masks[kFloorMaskManualTemporary] = elevator->GetFloorMask(FLOOR_MANUAL_TEMPORARY);
    masks[kFloorMaskDisabled] = elevator->GetDisabledFloorMask();
    return true;
}

CCoreProtocol::CCoreProtocol()
    : m_firmwareBuffer(nullptr),
      m_pcbData(nullptr),
      m_eventBufferOverride(nullptr),
      m_rs485(nullptr),
      m_rs232(nullptr),
      m_packStampValid(false),
      m_imageInfo(nullptr)
{
    // The plain arrays and structures are cleared by size because the initializer list does not
    // cover them. A cleared m_packStampValid makes the first locally decided event ask for a time
    // stamp.
    kmemset_s(m_rawCardData, sizeof(m_rawCardData), 0, sizeof(m_rawCardData));
    kmemset_s(&m_download, sizeof(m_download), 0, sizeof(m_download));
    kmemset_s(m_words, sizeof(m_words), 0, sizeof(m_words));
    kmemset_s(m_packStamp, sizeof(m_packStamp), 0, sizeof(m_packStamp));
    ClearHostState();
}

// Only the firmware buffer and the module firmware upload are released. The serial links, board
// data and buffer override are borrowed pointers as far as this object goes.
CCoreProtocol::~CCoreProtocol()
{
    if (m_firmwareBuffer != nullptr)
        g_MemoryAllocation.Free(m_firmwareBuffer);
    m_firmwareBuffer = nullptr;
    ReleaseModuleFirmwareUpload();
}

void CCoreProtocol::ClearHostState()
{
    // This also clears the host's choice of extended status, so status messages fall back to the
    // 55-byte length until it is set again.
    kmemset_s(&m_hostState, sizeof(m_hostState), 0, sizeof(m_hostState));
}

bool CCoreProtocol::BoardSerialNumber(uint32_t* serial) const
{
    *serial = 0;
    // The serial was set to 0 first, so a caller such as BuildDiscoveryAnswer can ignore the
    // result and still send a defined value.
    if (m_pcbData == nullptr)
        return false;
    *serial = ReadLe32(m_pcbData + 92);   // ProductSerialNumber[0]
    return true;
}

// The override wins over the controller's buffer. With neither present the result is null, which
// every caller here checks.
CEventBuffer* CCoreProtocol::EventBuffer() const
{
    if (m_eventBufferOverride != nullptr)
        return m_eventBufferOverride;
    return g_Controller != nullptr ? g_Controller->EventBuffer() : nullptr;
}

void CCoreProtocol::SetSerialLinks(CCorvane485* rs485, CCorvane485* rs232)
{
    m_rs485 = rs485;
    m_rs232 = rs232;
}

bool CCoreProtocol::HostLost() const
{
    return g_Controller != nullptr && (g_Controller->GetStatus() & kStatusHostLost) != 0;
}

// The length does not count the code byte, so a whole message takes one byte more. Only the
// integration message needs the record; without one it is taken as having no panel data.
unsigned CCoreProtocol::GetMessageLength(uint8_t code, const EventRecord* record) const
{
    if (code == HostMessage::kIntegration) {
        // Panel data count plus 6, with the count held to what message 88
        // can carry (a larger count would wrap the length byte).
        unsigned count = record != nullptr ? record->data[3] : 0u;
        // A count of 250 would give 256, which is 0 in the length byte; held to 240 it gives 246.
        if (count > kMaxIntegrationData)
            count = kMaxIntegrationData;
        return count + 6u;
    }
    if (code == HostMessage::kControllerStatus && !m_hostState.status.extendedStatus)
        return kStatusLength;
    return HostMessageTableLength(code);
}

void CCoreProtocol::SetMessageHeader(uint8_t code, uint8_t* message) const
{
    message[0] = code;
    // The integration length depends on the record, which is not passed here, so BuildEventMessage
    // writes byte 1 for that message itself.
    if (code != HostMessage::kIntegration)
        message[1] = static_cast<uint8_t>(GetMessageLength(code));
    // The flag shares the byte with the code. After this call, compare the code parameter and not
    // message[0].
    if (HostLost())
        message[0] |= HostMessage::kFlagBit;
}

// Takes one record from the buffer and turns it into one message, or puts a time stamp in front of
// it. False means that the buffer is missing or has no more records, or that the message does not
// fit; a record that does not fit is back in the buffer for the next answer.
bool CCoreProtocol::TestNextEventToTransmit(uint8_t* message, unsigned room, uint8_t* outCode, unsigned* outSize)
{
    *outCode = 0;
    *outSize = 0;
    CEventBuffer* buffer = EventBuffer();
    if (buffer == nullptr)
        return false;
    EventRecord record;
    for (;;) {
        if (!buffer->ReadNextEvent(record))
            return false;
        if (record.code < HostMessage::kTableSize)
            break;
        // A stored code that no message can carry: it goes with the records
        // of this answer when the host acknowledges it.
        ZR5_LOG(3, "event record with code %u has no host message; skipped\n", record.code);
    }
    uint8_t code = record.code;
    // When the controller decides locally, a time stamp goes out whenever the leading bytes of the
    // record differ from the last stamp sent. Records A and B with one stamp and C with another
    // become 13, A, B, 13, C.
    if (g_Controller != nullptr && g_Controller->DecidesLocally() &&
        (!m_packStampValid || memcmp(m_packStamp, &record, sizeof(m_packStamp)) != 0)) {
        // The record is put back because the time stamp takes its place in this call. The next
        // call reads it again, finds the stamp equal and sends the event itself.
        buffer->UnreadEvent();
        code = HostMessage::kTimeStamp;
    }
    const unsigned n = GetMessageLength(code, &record);
    // The message must be smaller than the room, not equal to it, so at least one byte stays spare
    // and PackEvents can subtract without going below zero.
    if (n + 1 >= room) {
        // When a time stamp was put in front, the record is already back in the buffer, and a
        // second UnreadEvent would give back one too many.
        if (code != HostMessage::kTimeStamp)
            buffer->UnreadEvent();
        return false;
    }
    if (code == HostMessage::kTimeStamp) {
        // Remembered only once the time stamp is known to fit; otherwise the next call would take
        // the stamp as sent and leave it out.
        kmemcpy_s(m_packStamp, sizeof(m_packStamp), &record, sizeof(m_packStamp));
        m_packStampValid = true;
    }
    *outCode = code;
    *outSize = n + 1;
    ZR5_LOG(5, "************************ VIRTUAL EVENT ID %d **************************\n", code);
    // BuildEventMessage writes only the bytes that carry something, so everything else must be
    // zero beforehand.
    kmemset_s(message, n + 1, 0, n + 1);
    BuildEventMessage(code, record, message);
    return true;
}

// Fills pack with as many messages as fit, behind a leading length byte. True means that events
// were waiting, not that one fitted: a pack[0] of 1 is an empty pack.
bool CCoreProtocol::PackEvents(uint8_t* pack, unsigned limit)
{
    CEventBuffer* buffer = EventBuffer();
    // The lower bound of 4 keeps limit - 3 from wrapping round as an unsigned number.
    if (buffer == nullptr || !buffer->HasUnsentEvents() || limit < 4)
        return false;
    if (limit > HostMessage::kMaxEventPack)
        limit = HostMessage::kMaxEventPack;
    // Every pack opens with the time stamp of its first record, so that a
    // pack sent again after a rewind reads the same as the first time.
    m_packStampValid = false;
    // Since each message must be smaller than the room left, the finished pack ends at limit - 3
    // at the latest.
    unsigned room = limit - 3;
    unsigned position = 1;
    uint8_t code = 0;
    unsigned size = 0;
    while (TestNextEventToTransmit(pack + position, room, &code, &size) && code != 0) {
        position += size;
        room -= size;
    }
    // The length counts its own byte, because position started at 1.
    pack[0] = static_cast<uint8_t>(position);
    return true;
}

// Translates a record's data bytes into the host's layout for the given code. The bit positions of
// the two often differ, hence the shifting. The message must be zeroed and long enough for
// GetMessageLength plus the code byte.
void CCoreProtocol::BuildEventMessage(uint8_t code, const EventRecord& r, uint8_t* m)
{
    SetMessageHeader(code, m);
    switch (code) {
    case 2:
    case 23:
        m[2] = D(r, 4);
        break;
    case 3:
        // Two fields share the byte: data 0 = 5 and data 3 = 2 give 0x05 + 0x80 = 0x85.
        m[2] = static_cast<uint8_t>((D(r, 0) & 15) | ((D(r, 3) & 3) << 6));
        m[3] = D(r, 2);
        break;
    case 4: {
        m[2] = D(r, 0);
        m[3] = D(r, 3);
        const uint8_t d2 = D(r, 2);
        // Bits 2 and 3 trade places and the others stay: 0x04 becomes 0x08.
        m[4] = static_cast<uint8_t>((d2 & 0xF3) | (Bit(d2, 2) << 3) | (Bit(d2, 3) << 2));
        // Bytes 5 and 6 are filled only for these two values and stay zero otherwise.
        if (D(r, 3) == 3 || D(r, 3) == 4) {
            m[5] = D(r, 4);
            m[6] = D(r, 5);
        }
        break;
    }
    case 5:
        m[2] = D(r, 0);
        m[3] = D(r, 2);
        break;
    case 6:
        m[2] = D(r, 0);
        CopyData(m + 3, r, 4, 4);
        break;
    case 7:   // ModuleIdReport
        if (g_Controller != nullptr && g_Controller->definition.osdpMode != 0)
            BuildOsdpReaderIdReport(r, m);
        else
            BuildModuleIdReport(r, m);
        break;
    case 8:
        m[2] = D(r, 4);
        m[3] = D(r, 10);
        m[4] = D(r, 6);
        m[5] = D(r, 8);
        break;
    case 9: {   // AccessStatusReport
        const uint8_t d2 = D(r, 2);
        m[2] = D(r, 0) & 15;
        // Bits 1..3 keep their places and bit 4 moves down to bit 0, so 0x12 becomes 0x03.
        m[3] = static_cast<uint8_t>((d2 & 0x0E) | Bit(d2, 4));
        m[4] = D(r, 3);
        CopyData(m + 5, r, 4, 8);
        ZR5_LOG(5, "Event09: Door %d, Access Status %d, GracePeriod %d\n", m[2], m[4], Bit(d2, 1));
        break;
    }
    case 10: {   // AccessResultReport
        const uint8_t d2 = D(r, 2);
        m[2] = D(r, 0) & 15;
        // Bits 0 and 1 trade places, so 0x01 becomes 0x02.
        m[3] = static_cast<uint8_t>(Bit(d2, 1) | (Bit(d2, 0) << 1));
        CopyData(m + 4, r, 4, 8);
        ZR5_LOG(5, "Event10: Door %d, Door Opened %d, GracePeriod %d\n", m[2], Bit(d2, 0), Bit(d2, 1));
        break;
    }
    case 11:
        m[2] = D(r, 0) & 15;
        m[3] = static_cast<uint8_t>(Bit(D(r, 2), 0) << 1);
        m[4] = D(r, 1);
        // Byte 5 is skipped and stays zero; the eight data bytes start at 6.
        CopyData(m + 6, r, 4, 8);
        break;
    case 13: {   // TimeStamp
        // Reads seven bytes in a row starting at the seconds, so the record's time fields must
        // stay adjacent and in order. t[6] goes first, then t[5] down to the seconds in byte 8.
        const uint8_t* t = &r.second;
        m[2] = t[6];
        for (unsigned i = 0; i < 6; ++i)
            m[3 + i] = t[5 - i];
        ZR5_LOG(5, "Event13:\n");
        break;
    }
    case 14:   // ControllerStatus: the live status, nothing of the record
        SendControllerStatus(m);
        break;
    case 15: {   // DoorUnlockStatusReport
        const uint8_t d2 = D(r, 2);
        m[2] = D(r, 0) & 15;
        uint8_t b3 = static_cast<uint8_t>(Bit(d2, 5) << 5);
        // The low four bits must match one value exactly; a mixture such as 6 takes the default
        // and adds no cause.
        switch (d2 & 0x0F) {
        case 4:
            b3 |= 0x40;
            // Bit 4 is inverted only for a schedule. 0x24 gives 0x20 + 0x40 + 0x10 = 0x70, while
            // 0x34 gives 0x60.
            b3 |= static_cast<uint8_t>((Bit(d2, 4) ^ 1u) << 4);
            ZR5_LOG(5, "DoorUnlockStatusReport15 Lock activated by schedule\n");
            break;
        case 8:
            b3 = static_cast<uint8_t>((b3 | 0x80) & ~0x40);
            ZR5_LOG(5, "DoorUnlockStatusReport15 Lock activated by event\n");
            break;
        case 2:
            b3 |= static_cast<uint8_t>(Bit(d2, 7) << 2);
            ZR5_LOG(5, "DoorUnlockStatusReport15 Lock activated manually\n");
            break;
        default:
            break;
        }
        // Bit 6 moves to bit 3 whatever the cause was.
        b3 |= static_cast<uint8_t>(Bit(d2, 6) << 3);
        m[3] = b3;
        m[4] = D(r, 4);
        m[5] = D(r, 5);
        // The floor masks follow for a door with an elevator.
        uint64_t masks[kFloorMaskCount];
        // Bit 5 is tested first, so other doors never take the component lock. The masks are the
        // elevator's values at the time of building, not part of the record; if no elevator is
        // found, the bytes stay zero.
        if (Bit(d2, 5) && DoorFloorMasks(m[2], masks)) {
            PutLe64(m + 6, masks[kFloorMaskManual]);
            PutLe64(m + 14, masks[kFloorMaskSchedule]);
            PutLe64(m + 22, masks[kFloorMaskEvent]);
            PutLe64(m + 30, masks[kFloorMaskManualTemporary]);
            ZR5_LOG(5, "DoorUnlockStatusReport15 Door# -> FloorsActivatedManually %llu\n",
                    static_cast<unsigned long long>(masks[kFloorMaskManual]));
            ZR5_LOG(5, "DoorUnlockStatusReport15 Door# -> FloorsActivatedBySchedule %llu\n",
                    static_cast<unsigned long long>(masks[kFloorMaskSchedule]));
            ZR5_LOG(5, "DoorUnlockStatusReport15 Door# -> FloorsActivatedByEvent %llu\n",
                    static_cast<unsigned long long>(masks[kFloorMaskEvent]));
            ZR5_LOG(5, "DoorUnlockStatusReport15 Door# -> FloorsActivatedManuallyTemporarily %llu\n",
                    static_cast<unsigned long long>(masks[kFloorMaskManualTemporary]));
        }
        ZR5_LOG(5, "DoorUnlockStatusReport15 Door# %d->\n", m[2] + 1);
        break;
    }
    case 16: {
        const uint8_t d2 = D(r, 2);
        m[2] = D(r, 0) & 15;
        // Bit 1 moves to bit 2, bits 0 and 4..7 stay, and bits 2 and 3 are dropped: 0x82 becomes
        // 0x84.
        m[3] = static_cast<uint8_t>((d2 & 0xF1) | (Bit(d2, 1) << 2));
        // An elevator door with a disabled floor tells which.
        uint64_t masks[kFloorMaskCount];
        if ((m[3] & 0x80) && DoorFloorMasks(m[2], masks))
            PutLe64(m + 4, masks[kFloorMaskDisabled]);
        break;
    }
    case 17: {
        const uint8_t d2 = D(r, 2);
        m[2] = D(r, 0);
        uint8_t b3 = static_cast<uint8_t>(Bit(d2, 5) << 5);
        // The top two bits choose the form. 0x50 selects 1 and gives 0x40 + 0x10 = 0x50; 0xA0 with
        // data 3 = 1 selects 2 and gives 0x20 + 0x80 + 0x08 = 0xA8. Values 0 and 3 leave only bit
        // 5.
        switch (d2 >> 6) {
        case 1:
            b3 |= static_cast<uint8_t>(0x40 | (Bit(d2, 4) << 4));
            break;
        case 2:
            b3 |= static_cast<uint8_t>(0x80 | (Bit(D(r, 3), 0) << 3));
            break;
        default:
            break;
        }
        m[3] = b3;
        m[4] = D(r, 4);
        m[5] = D(r, 5);
        break;
    }
    case 18: {
        const uint8_t d2 = D(r, 2);
        m[2] = D(r, 0);
        // Without bit 2 both bytes stay zero. With it, 0x0D gives 0x08 + 0x20 + 0x40 = 0x68.
        if (d2 & 4) {
            m[3] = static_cast<uint8_t>((d2 & 8) | 32 | ((d2 & 3) << 6));
            m[4] = static_cast<uint8_t>(D(r, 4) + 1);
        }
        break;
    }
    case 19:
        m[2] = D(r, 0);
        CopyData(m + 3, r, 4, 4);
        break;
    case 21: {   // raw card data
        const uint8_t d2 = D(r, 2);
        m[2] = D(r, 0);
        m[3] = Bit(d2, 4);
        // The low four bits and bit 5 keep their places while bits 6 and 7 trade places: 0x55
        // becomes 0x85. Without bit 4 the byte stays zero.
        if (d2 & 0x10)
            m[4] = static_cast<uint8_t>((d2 & 0x0F) | (Bit(d2, 5) << 5) | (Bit(d2, 7) << 6) | (Bit(d2, 6) << 7));
        m[5] = D(r, 3);
        // The card bits come from the member and not from the record, so the message carries
        // whatever was stored there last.
        kmemcpy_s(m + 6, 32, m_rawCardData, sizeof(m_rawCardData));
        // Called only after the copy, so a handler that changes the raw data cannot disturb this
        // message.
        if (onRawCaptureReported)
            onRawCaptureReported();
        break;
    }
    case 73:
        m[2] = D(r, 0);
        CopyData(m + 3, r, 4, 8);
        break;
    case HostMessage::kIntegration: {
        const unsigned n = GetMessageLength(code, &r);
        m[1] = static_cast<uint8_t>(n);
        CopyData(m + 2, r, 4, 4);
        // Taking the count back from the length gives the limited value, not the record's own data
        // byte 3.
        m[6] = static_cast<uint8_t>(n - 6);   // the panel data stay zero without an integration
        FillIntegrationMessage(r, m);
        break;
    }
    case 90:
        m[2] = D(r, 0);
        // Data bytes 10, 9 and 8 go out in descending order, ahead of bytes 4..7.
        m[3] = D(r, 10);
        m[4] = D(r, 9);
        m[5] = D(r, 8);
        CopyData(m + 6, r, 4, 4);
        break;
    case 91:
        // Data bytes 4..7 come first, then 0..3, then 8..11.
        CopyData(m + 2, r, 4, 4);
        m[6] = D(r, 0);
        m[7] = D(r, 1);
        m[8] = D(r, 2);
        m[9] = D(r, 3);
        CopyData(m + 10, r, 8, 4);
        break;
    case 96:
        m[2] = D(r, 0);
        m[3] = D(r, 4);
        break;
    default:
        // 12 and 14 are built from the controller, not the record; codes
        // without a builder keep their reserved bytes zero.
        break;
    }
}

// Builds the report directly from the statistics, without an event record. The caller's buffer
// must hold the returned size, code byte included.
unsigned CCoreProtocol::BuildLinkStatisticsMessage(uint8_t* m, uint16_t reasons, const LinkStatistics& s) const
{
    const unsigned size = HostMessageTableLength(HostMessage::kLinkStatistics) + 1u;
    kmemset_s(m, size, 0, size);
    SetMessageHeader(HostMessage::kLinkStatistics, m);
    CEventBuffer* buffer = EventBuffer();
    uint32_t count = buffer != nullptr ? buffer->GetEventCount() : 0;
    // The count stops at 65535; cutting it to 16 bits would show 65536 waiting events as 0.
    if (count > 0xFFFF)
        count = 0xFFFF;
    PutLe16(m + 2, reasons);
    PutLe16(m + 4, static_cast<uint16_t>(count));
    // The order of these kinds is the order of the message fields, so it must not be sorted. The
    // totals fill bytes 6..21, the peaks 22..31 and the states 32..37.
    const unsigned totals[] = {4, 5, 6, 10, 11, 12, 8, 9};
    unsigned at = 6;
    for (unsigned kind : totals) {
        PutLe16(m + at, s.totals[kind]);
        at += 2;
    }
    const unsigned peaks[] = {10, 11, 12, 8, 9};
    for (unsigned kind : peaks) {
        PutLe16(m + at, s.hourlyPeaks[kind]);
        at += 2;
    }
    const unsigned states[] = {3, 1, 2};
    for (unsigned kind : states) {
        PutLe16(m + at, s.totals[kind]);
        at += 2;
    }
    return size;
}

unsigned CCoreProtocol::BuildAcknowledge(bool messageError, bool checkError, uint8_t* m) const
{
    m[0] = HostMessage::kAcknowledge;
    if (HostLost())
        m[0] |= HostMessage::kFlagBit;
    // A check error takes precedence when both are set; 1 means neither. The answer has no length
    // byte, so SetMessageHeader is not used.
    m[1] = checkError ? 2 : messageError ? 4 : 1;
    return 2;
}

unsigned CCoreProtocol::BuildDiscoveryAnswer(uint8_t* m) const
{
    uint32_t serial = 0;
    BoardSerialNumber(&serial);
    m[0] = HostMessage::kQuery;
    if (HostLost())
        m[0] |= HostMessage::kFlagBit;
    m[1] = 29;
    // The serial goes out high byte first, unlike the PutLe fields: 0x01020304 is sent as 1, 2, 3,
    // 4. Without board data it is sent as zero.
    m[2] = static_cast<uint8_t>(serial >> 24);
    m[3] = static_cast<uint8_t>(serial >> 16);
    m[4] = static_cast<uint8_t>(serial >> 8);
    m[5] = static_cast<uint8_t>(serial);
    return 6;
}
