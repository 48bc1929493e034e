/*
 * Turns reader-data controller events into key events, reply values, tamper reports or card data
 * for the driver, and keeps the configurations of all readers in one checksummed file.
 * InstallHandlers routes each event by its sub-code through g_readers to ProcessReaderBufferEvent,
 * where the reader's mode and the first payload byte choose the path. A reader drops its events
 * until ApplyConfiguration has made it ready, so the readers are created first, then configured or
 * loaded, then applied. The readers share one set of hooks, through which keypads, relays, doors
 * and the LED are reached.
 */
#include "access/CCardReader.h"

#include <cstring>
#include <vector>
#include "access/DriverFileIo.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

namespace {

const char kCardReadersFile[] = "/RamDisk/CardReaders.DAT";
const unsigned kRecordSize = sizeof(ReaderConfiguration);
// Eight header bytes, then one fixed-size record per door. The record size comes from
// ReaderConfiguration, so changing that structure's size makes LoadCardReaders refuse files saved
// before.
const unsigned kFilePayload = 8 + CCardReader::kReaderCount * kRecordSize;
const unsigned kLedFlashMs = 500;
const unsigned kDoorEventTamperAlarm = 51;
const unsigned kDoorEventTamperRestored = 52;
const unsigned kDoorEventKeypadActivation = 30;
const unsigned kActivationSource = 286;
const unsigned kArmRequestKeyOffset = 743;
const unsigned kPostponeRequestKeyOffset = 747;
const unsigned kPairedDoorDistance = 4;

CCardReader* g_readers[CCardReader::kReaderCount] = {};

bool IsWiegandType(uint8_t type)
{
    return type == 1 || type == 2;
}

}  // namespace

// The hooks are built on first use, so they can be set before any reader exists.
CardReaderHooks& CCardReader::Hooks()
{
    static CardReaderHooks hooks;
    return hooks;
}

// A door past the table is clamped to the last one (20 becomes 15), which keeps m_door a valid
// index. The driver is built from m_door, so m_door must stay declared before m_driver.
CCardReader::CCardReader(unsigned door)
    : m_door(door < kReaderCount ? door : kReaderCount - 1), m_driver(new CCardDriver(m_door))
{
    kmemset_s(&m_config, sizeof(m_config), 0, sizeof(m_config));
}

CCardReader::~CCardReader()
{
    if (m_keypad != nullptr && Hooks().deleteKeypad)
        Hooks().deleteKeypad(m_keypad);
    m_keypad = nullptr;
}

void CCardReader::Post(uint16_t type, uint16_t sub, uint64_t value) const
{
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(type, sub, value, nullptr);
}

void CCardReader::ResetConfiguration()
{
    kmemset_s(&m_config, sizeof(m_config), 0, sizeof(m_config));
    // A non-zero type selects the full key set in TranslateKey. The zeroed keypadPresent means no
    // keypad, but an existing one stays until ApplyConfiguration runs.
    m_config.keypadType = 1;
}

void CCardReader::GetConfiguration(ReaderConfiguration* out) const
{
    if (out != nullptr)
        kmemcpy_s(out, sizeof(*out), &m_config, sizeof(m_config));
}

// Without apply, the new values are readable at once, while the keypad object and the ready flag
// still match the previous configuration.
void CCardReader::SetConfiguration(const ReaderConfiguration& in, bool apply)
{
    kmemcpy_s(&m_config, sizeof(m_config), &in, sizeof(in));
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, static_cast<uint16_t>(kComponentType), 0);
    if (apply)
        ApplyConfiguration();
}

void CCardReader::ApplyConfiguration()
{
    // Not ready while the keypad changes, so ProcessReaderBufferEvent ignores reads that arrive in
    // between.
    m_ready = 0;
    CardReaderHooks& hooks = Hooks();
    if (HasKeypad()) {
        if (m_keypad == nullptr && hooks.createKeypad)
            m_keypad = hooks.createKeypad(m_door);
    } else if (m_keypad != nullptr) {
        if (hooks.deleteKeypad)
            hooks.deleteKeypad(m_keypad);
        m_keypad = nullptr;
    }
    // A configured keypad that could not be created keeps the reader out of service; a reader
    // without one is ready at once.
    m_ready = (!HasKeypad() || m_keypad != nullptr) ? 1 : 0;
}

uint8_t CCardReader::GetArmRequestKey() const
{
    return Hooks().doorDefinitionByte ? Hooks().doorDefinitionByte(m_door, kArmRequestKeyOffset) : 0;
}

uint8_t CCardReader::GetPostponeRequestKey() const
{
    return Hooks().doorDefinitionByte ? Hooks().doorDefinitionByte(m_door, kPostponeRequestKeyOffset) : 0;
}

void CCardReader::PostKey(unsigned door, uint8_t key) const
{
    Post(CONTROLLER_EVENT_KEYPAD_KEY, static_cast<uint16_t>(door), key);
}

void CCardReader::ProcessReaderBufferEvent(const ControllerEvent& record)
{
    if (!m_ready)
        return;
    CardReaderHooks& hooks = Hooks();
    if (hooks.rawCaptureMode && hooks.rawCaptureMode()) {
        // The mode is cleared before the report, so one request captures one read. That read is
        // neither decoded nor taken as a key.
        if (hooks.clearRawCaptureMode)
            hooks.clearRawCaptureMode();
        ReportRawCardData(record);
        return;
    }
    const uint8_t* p = record.payload;
    uint8_t kind = p[0];
    // The low byte comes first: 0x34, 0x12 gives 0x1234. When no reply is awaited, a read of this
    // kind goes on to the driver like card data.
    if (m_replyWait && kind == kKindReply) {
        m_replyValue = static_cast<uint16_t>(p[1] | (p[2] << 8));
        m_replyWait = 0;
        return;
    }
    if (hooks.flashStatusLed)
        hooks.flashStatusLed(kLedFlashMs);
    if (kind == kKindKey) {
        PostKey(m_door, TranslateKey(p[2] & 0x0F));
        return;
    }
    if (kind == kKindWiegandKey) {
        if (!IsWiegandType(m_driver->GetSlotType(0)))
            return;
        uint8_t low = p[1] & 0x0F, high = p[1] >> 4;
        // The two halves must add up to 15: 0xA5 (5 and 10) passes, 0x55 is dropped.
        if (((low + high) & 0x0F) != 0x0F)
            return;   // not a key and its complement
        // Door 2 pairs with door 6; doors 12 to 15 have no partner because the sum leaves the
        // table.
        unsigned paired = m_door + kPairedDoorDistance;
        bool toPaired = g_Controller != nullptr && g_Controller->definition.pairedReaders != 0 &&
                        paired < kReaderCount && g_readers[paired] != nullptr && hooks.pairedAccess &&
                        hooks.pairedAccess(paired);
        // The paired door takes the high half, this door the low one. Both are translated with
        // this reader's keypad type and tamper state.
        uint8_t key = TranslateKey(toPaired ? high : low);
        if (key != 0)
            PostKey(toPaired ? paired : m_door, key);
        return;
    }
    if (m_driver->IsReady())
        m_driver->DecodeCardData(p);
    else
        ZR5_LOG(5, "Driver Not Ready for Door %d\n", static_cast<int>(m_door + 1));
}

// Returns the key's character or code, or 0 when there is no key to pass on.
uint8_t CCardReader::TranslateKey(uint8_t raw)
{
    if (raw == 14 || raw == 15) {
        uint8_t state = raw == 15 ? 1 : 2;
        // Repeated reports of the same state are swallowed. The state starts at 0, so the first
        // report is posted even when it says normal.
        if (state != m_tamperState) {
            m_tamperState = state;
            if (Hooks().postDoorEvent)
                Hooks().postDoorEvent(m_door, raw == 15 ? kDoorEventTamperAlarm : kDoorEventTamperRestored);
        }
        return 0;
    }
    if (GetKeypadType() != 0) {
        if (raw <= 9)
            return static_cast<uint8_t>('0' + raw);
        switch (raw) {
        case 10: return '*';
        case 11: return '#';
        case 12: return 1;
        case 13: return 2;
        default: return 0;
        }
    }
    // Raw 1 to 5 index this table, so raw 3 gives '5'.
    static const char kFiveKey[5] = {'1', '3', '5', '7', '9'};
    return raw >= 1 && raw <= 5 ? static_cast<uint8_t>(kFiveKey[raw - 1]) : 0;
}

// The index shifts both the event and the relay source: key 2 posts door event 32 with source 288.
// Relay and group actions share one number and may both run.
void CCardReader::ActivateKeypadKey(unsigned i)
{
    if (i >= 4)
        return;
    CardReaderHooks& hooks = Hooks();
    if (hooks.postDoorEvent)
        hooks.postDoorEvent(m_door, kDoorEventKeypadActivation + i);
    const KeypadKeyActivation& a = m_config.keys[i];
    if (a.relayFlag && hooks.relayEventAction)
        hooks.relayEventAction(a.number, true, kActivationSource + i);
    if (a.groupFlag && hooks.relayGroupEventAction)
        hooks.relayGroupEventAction(a.number, true, kActivationSource + i);
}

void CCardReader::ReportRawCardData(const ControllerEvent& record)
{
    RawCardCapture capture;
    kmemset_s(&capture, sizeof(capture), 0, sizeof(capture));
    capture.door = static_cast<uint16_t>(m_door);
    const uint8_t code = record.payload[0];
    const unsigned dataSize = CCardDriver::kDataSize;
    uint8_t type = m_driver->GetSlotType(0);
    unsigned take = 0;
    if (IsWiegandType(type)) {
        // The code is the bit count less 3: 23 means 26 bits, taken as 4 bytes. Code 0 gives no
        // length, so the whole data area is taken.
        unsigned length = code != 0 ? code + 3u : 0;
        capture.length = static_cast<uint8_t>(length > 255 ? 255 : length);
        take = length != 0 ? (length + 7) / 8 : dataSize;
    } else if (type >= 3 && type <= 6) {
        // The low six bits count digits, and 63 also sets the overflow flag.
        unsigned count = code & 0x3F;
        capture.flags = 0x10;
        capture.length = static_cast<uint8_t>(count);
        if (count == 63)
            capture.flags |= 0x40;
        if (code & 0x80)
            capture.flags |= 0x80;
        if (code & 0x40)
            capture.flags |= 0x20;
        // Two digits per byte, rounded up: bit 0 of the code is also the count's lowest bit, so 37
        // digits take 1 + 18 = 19 bytes.
        take = (code & 1u) + count / 2;
    }
    if (take > dataSize)
        take = dataSize;
    capture.count = static_cast<uint8_t>(take);
    kmemcpy_s(capture.bytes, sizeof(capture.bytes), record.payload + 1, take);
    if (Hooks().reportRawCardData)
        Hooks().reportRawCardData(capture);
}

// ---- the readers of the process ----

void CCardReader::CreateReaders()
{
    // Existing readers are kept, so a repeated call only fills gaps.
    for (unsigned door = 0; door < kReaderCount; ++door)
        if (g_readers[door] == nullptr)
            g_readers[door] = new CCardReader(door);
}

void CCardReader::DeleteReaders()
{
    for (CCardReader*& reader : g_readers) {
        delete reader;
        reader = nullptr;
    }
}

CCardReader* CCardReader::GetReader(unsigned door)
{
    return door < kReaderCount ? g_readers[door] : nullptr;
}

void CCardReader::ApplyAllConfigurations()
{
    for (CCardReader* reader : g_readers)
        if (reader != nullptr)
            reader->ApplyConfiguration();
}

void CCardReader::InstallHandlers(CController* controller)
{
    if (controller == nullptr)
        return;
    controller->SetEventHandler(CONTROLLER_EVENT_READER_DATA, [](const ControllerEvent& record) {
        // The reader is looked up for each event, so events arriving after DeleteReaders are
        // logged and refused.
        CCardReader* reader = GetReader(record.sub);
        if (reader == nullptr) {
            ZR5_LOG(3, "reader data for unknown reader %u refused\n", record.sub + 1u);
            return;
        }
        reader->ProcessReaderBufferEvent(record);
    });
    CController::ComponentOwner owner;
    owner.save = [](uint8_t) { return SaveCardReaders() != 0; };
    owner.load = []() { return LoadCardReaders(); };
    // Defaults only replace the stored values; ApplyAllConfigurations must follow for keypads and
    // ready flags to match.
    owner.setDefault = []() {
        for (CCardReader* reader : g_readers)
            if (reader != nullptr)
                reader->ResetConfiguration();
    };
    controller->SetComponentOwner(kComponentType, owner);
}

void CCardReader::RemoveHandlers(CController* controller)
{
    if (controller == nullptr)
        return;
    controller->SetEventHandler(CONTROLLER_EVENT_READER_DATA, CController::EventHandler());
    controller->SetComponentOwner(kComponentType, CController::ComponentOwner());
}

int CCardReader::SaveCardReaders()
{
    std::vector<uint8_t> payload(kFilePayload, 0);
    const uint32_t header[2] = {kComponentType, kRecordSize};
    // The header is written low byte first whatever the processor's order, while the records are
    // plain memory copies. A door without a reader leaves its record zero.
    for (unsigned i = 0; i < 8; ++i)
        payload[i] = static_cast<uint8_t>(header[i / 4] >> (8 * (i % 4)));
    for (unsigned door = 0; door < kReaderCount; ++door)
        if (g_readers[door] != nullptr)
            kmemcpy_s(&payload[8 + door * kRecordSize], kRecordSize, &g_readers[door]->m_config, kRecordSize);
    return driver_file_io::WriteChecksummedFile(kCardReadersFile, payload.data(), payload.size()) ? 1 : 0;
}

// Every check comes before the first copy, so a refused file leaves all configurations as they
// were. Loading does not apply them.
bool CCardReader::LoadCardReaders()
{
    std::vector<uint8_t> payload;
    if (!driver_file_io::ReadChecksummedFile(kCardReadersFile, payload, kFilePayload))
        return false;
    if (payload.size() != kFilePayload) {
        ZR5_LOG(3, "CardReaders.DAT holds %u bytes, not %u\n", static_cast<unsigned>(payload.size()), kFilePayload);
        return false;
    }
    uint32_t header[2] = {0, 0};
    for (unsigned i = 0; i < 8; ++i)
        header[i / 4] |= static_cast<uint32_t>(payload[i]) << (8 * (i % 4));
    if (header[0] != kComponentType || header[1] != kRecordSize)
        return false;
    for (unsigned door = 0; door < kReaderCount; ++door)
        if (g_readers[door] != nullptr)
            kmemcpy_s(&g_readers[door]->m_config, kRecordSize, &payload[8 + door * kRecordSize], kRecordSize);
    return true;
}
