// The replies of the modules and the module status codes.
#include <cstring>
#include "devices/CModulesPoll.h"
#include "platform/DebugLog.h"

using namespace ModuleBus;

namespace {
const uint8_t kBusyCountdown = 2;
const uint64_t kStatusTamper = 1ull << 2;
const uint8_t kMinFeatureLevel = 9;

enum : uint8_t {
    kReplySensor = 66,
    kReplyLockStatus = 67,
    kReplyInput = 68,
    kReplyCard = 69,
    kReplyReaderData = 70,
    kReplyAccepted65 = 65,
    kReplyAccepted101 = 101,
};

// How a status code changes the status word: the byte, the bits it
// clears and the bits it sets.
struct StatusCodeEffect {
    uint8_t byte;
    uint8_t clear;
    uint8_t set;
};
// The index is the status code. Code 1 on a byte of 0x08 gives (0x08 & ~0x0C) | 0x04 = 0x04, so a
// two-bit field is replaced as a whole. Entries 22, 25 and 32 change no bit but still count as
// accepted codes, while 36 to 41 just keep the later indices in place.
const StatusCodeEffect kStatusCodes[44] = {
    {0, 0x0C, 0x00}, {0, 0x0C, 0x04}, {0, 0x0C, 0x08}, {0, 0x00, 0x30}, {0, 0x30, 0x10},  // 0..4
    {0, 0x30, 0x20}, {0, 0x30, 0x00}, {0, 0xC0, 0x40}, {0, 0xC0, 0x80}, {0, 0xC0, 0x00},  // 5..9
    {0, 0x00, 0x02}, {0, 0x02, 0x00}, {0, 0x00, 0x01}, {0, 0x01, 0x00},                   // 10..13
    {1, 0x00, 0x01}, {1, 0x01, 0x00}, {1, 0x00, 0x02}, {1, 0x02, 0x00}, {1, 0x00, 0x04},  // 14..18
    {1, 0x04, 0x00}, {1, 0x08, 0x00}, {1, 0x00, 0x08}, {0, 0x00, 0x00}, {1, 0x10, 0x00},  // 19..23
    {1, 0x00, 0x10}, {0, 0x00, 0x00}, {1, 0x00, 0x20}, {1, 0x20, 0x00}, {1, 0x00, 0x40},  // 24..28
    {1, 0x40, 0x00}, {1, 0x00, 0x80}, {1, 0x80, 0x00}, {0, 0x00, 0x00}, {2, 0x03, 0x02},  // 29..33
    {2, 0x03, 0x00}, {2, 0x03, 0x01}, {0, 0, 0},       {0, 0, 0},       {0, 0, 0},        // 34..38
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {2, 0x00, 0x04}, {2, 0x04, 0x00},  // 39..43
};
}  // namespace

// Applies one status code to the module's stored status word and records it as event 5. A refused
// address or code changes nothing, records nothing and leaves *handled false; handled may be null.
void CModulesPoll::SetModuleStatusCode(uint8_t address, uint8_t code, bool* handled)
{
    if (handled != nullptr)
        *handled = false;
    // 43 is the last index of kStatusCodes, so this check must come before the lookup.
    if (address >= kAddresses || code > 43 || (code >= 36 && code <= 41))
        return;
    const StatusCodeEffect& e = kStatusCodes[code];
    uint8_t& b = m_statusWords[address][e.byte];
    // Clearing comes before setting, since a code may do both to the same field: code 4 on 0x3F
    // clears 0x30, then sets 0x10, giving 0x1F.
    b = static_cast<uint8_t>((b & ~e.clear) | e.set);
    // Code 2 also drops the stored identification: bytes[0] is the mark that OnIdentification sets
    // to 1, and the request bit asks for a new one.
    if (code == 2) {
        m_identifications[address].bytes[0] = 0;
        m_runtime[address].requestA |= MODULE_REQ_IDENTIFY;
    }
    uint8_t data[16] = {};
    Put16(data, address);
    Put16(data + 2, code);
    RecordEvent(5, data);
    if (handled != nullptr)
        *handled = true;
}

// Routes the reply held in m_frame by its reply code. The result tells whether the reply was
// accepted; unknown codes give false.
bool CModulesPoll::DispatchReply(uint8_t address)
{
    const uint8_t* data = m_frame.Data();
    switch (m_frame.ReplyCode()) {
    case MODULE_REPLY_STATUS: {
        ModuleRuntimeState& r = m_runtime[address];
        switch (data[0]) {
        case 9:
            if (address != 0 && m_definitions.IsDefined(address))
                OnGoodAnswer(address);
            return true;
        case 10:
            if (address == 0)
                return false;
            InitializeModule(address);
            return true;
        // Codes 7 and 8 are a pair: 7 marks the module busy and loads the countdown, 8 clears
        // both.
        case 7:
            r.busy = 1;
            r.busyCountdown = kBusyCountdown;
            return true;
        case 8:
            r.busy = 0;
            r.busyCountdown = 0;
            return true;
        case 1: case 3: case 4: case 5: case 6:
            return true;
        default:
            return false;
        }
    }
    case MODULE_REPLY_IDENTIFICATION:
        return OnIdentification(address, data);
    // The address test comes first, so a reply from address 0 never reaches the authentication
    // state.
    case MODULE_REPLY_MODULE_CHALLENGE:
        return address != 0 && m_auth[address].OnModuleChallenge(data);
    case MODULE_REPLY_CHALLENGE_ANSWER:
        return address != 0 && m_auth[address].OnChallengeAnswer(data, m_codec.SessionKeySlot(address));
    case MODULE_REPLY_BACKPLANE:
        return address == 1;
    // SetModuleStatusCode reports through the flag, so a code such as 36 makes the whole reply
    // refused.
    case MODULE_REPLY_STATUS_CODE: {
        bool handled = false;
        SetModuleStatusCode(address, data[0], &handled);
        return handled;
    }
    case kReplyAccepted65:
    case kReplyAccepted101:
        return true;
    case kReplySensor:
        return OnSensor(address, data);
    case kReplyLockStatus:
        return OnLockStatus(address, data);
    case kReplyInput:
        return OnInput(address, data);
    case kReplyCard:
        return OnCard(address, data);
    case kReplyReaderData:
        return OnReaderData(address, data);
    case MODULE_REPLY_STATUS_WORD:
        return OnStatusWord(address, data);
    default:
        return false;
    }
}

// Takes an identification by one of three routes: a module with an address is stored under it, an
// unaddressed one completes the entry that asked for it, and an unexpected serial gets a new
// entry. All of them return true, even when the table is full.
bool CModulesPoll::OnIdentification(uint8_t address, const uint8_t* data)
{
    ModuleIdentification id;
    memset(&id, 0, sizeof(id));
    id.bytes[0] = 1;
    // The serial comes from data bytes 8 to 11 and the rest from 16 to 104, so bytes 12 to 15 are
    // left out and data must hold at least 105 bytes.
    memcpy(id.bytes + ModuleIdentification::kSerial, data + 8, 4);
    memcpy(id.bytes + 8, data + 16, 89);
    const uint32_t serial = id.Serial();
    if (address != 0) {
        ModuleRuntimeState& r = m_runtime[address];
        m_identifications[address] = id;
        if (!r.identificationNoticeSuppressed && id.ModuleClass() != MODULE_CLASS_BACKPLANE)
            RecordIdentification(address, serial);
        // The suppression lasts for one identification; the next one is recorded again.
        r.identificationNoticeSuppressed = 0;
        ForgetSerial(serial);
        CheckModuleFirmware(address);
        return true;
    }
    for (UnaddressedModule& u : m_unaddressed) {
        if (!u.inUse || u.serial != serial || !u.identificationRequested)
            continue;
        u.identification = id;
        u.expiry = 0;
        if (id.ModuleClass() != MODULE_CLASS_BACKPLANE && !IsKnownSerial(serial) && !SerialInDefinitions(serial))
            RecordIdentification(0, serial);
        return true;
    }
    // An unset hook counts as a disabled bus, and then an unexpected module is ignored.
    const bool busEnabled = hooks.busEnabled && hooks.busEnabled();
    if (!busEnabled || serial == kBackplaneSerial6 || serial == kBackplaneSerial48 || IsKnownSerial(serial) ||
        SerialInDefinitions(serial))
        return true;
    for (UnaddressedModule& u : m_unaddressed) {
        if (u.inUse)
            continue;
        u.inUse = true;
        u.identificationRequested = true;
        u.serial = serial;
        u.identification = id;
        u.expiry = 0;
        RecordIdentification(0, serial);
        // A full serial list is only logged; the entry made above stays in use and the scan is
        // still requested.
        if (!RememberSerial(serial))
            ZR5_LOG(4, "known module serial list full\n");
        RequestScan();
        return true;
    }
    ZR5_LOG(4, "no room for unaddressed module %08X\n", serial);
    return true;
}

// Replaces all eight bytes of the status word, where SetModuleStatusCode edits single bits, and
// records event 73 with the address at byte 0 and the word at bytes 4 to 11.
bool CModulesPoll::OnStatusWord(uint8_t address, const uint8_t* data)
{
    memcpy(m_statusWords[address], data, 8);
    uint8_t record[16] = {};
    Put16(record, address);
    memcpy(record + 4, data, 8);
    RecordEvent(73, record);
    // Each hook is tested before it is called. The event is posted only if the tamper bit was
    // found set, so a status word arriving with the bit clear posts nothing.
    if (address == 1 && hooks.featureLevel && hooks.featureLevel() >= kMinFeatureLevel && hooks.status &&
        (hooks.status() & kStatusTamper) != 0) {
        // The backplane's tamper contact always reads closed here.
        if (hooks.setStatusBits)
            hooks.setStatusBits(kStatusTamper, false);
        Post(24, 0, kStatusTamper);
    }
    return true;
}
