// The module poller's handling of the modules' replies, after the frame
// check: replies are built here under the key and with the SEQ the poller
// expects (or taken raw), then worked off in the reply window of a poll-all
// or of the transaction the poller selects next, with the housekeeping
// seconds in between. A new poller is made for every input.
//
// Input: a setup byte (bit n: a module is defined at address 1 + n, of
// class 1 + n for n = 0..3 and of class n + 3 for n = 4..7), then records
// [op][length][bytes]:
//   op bit 0     the window of a transaction (else of a poll-all)
//   op bit 1     the bytes are replies: [address][key][code][n][n bytes] ...
//                (address low 6 bits; key 0 broadcast, 1 session,
//                2..6 frame keys, bit 7: a SEQ one too far); else raw bytes
//   op bits 2..4 that many seconds pass afterwards
//   op bit 5     a module scan is asked for first
//   op bit 6     the identification of address (op >> 2 & 7) is asked for
// Whatever state the replies leave, it must stay within its tables.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "FuzzBoard.h"
#include "FuzzInput.h"
#include "devices/CModulesPoll.h"
#include "devices/ModuleDefinition.h"

namespace {

using fuzzinput::Require;

void Setup()
{
    static bool done = false;
    if (!done) {
        fuzzboard::MakeBoard("modulereply-fuzz");
        done = true;
    }
}

void FillHooks(CModulesPoll& poll)
{
    ModulesPollHooks& h = poll.hooks;
    static uint64_t status = 0;
    status = 0;
    h.status = [] { return status; };
    h.setStatusBits = [](uint64_t mask, bool set) { status = set ? (status | mask) : (status & ~mask); };
    h.busEnabled = [] { return true; };
    h.busSpeed = [] { return static_cast<uint16_t>(1152); };
    h.featureLevel = [] { return static_cast<uint8_t>(9); };
    h.moduleTime = [](int16_t* zone, uint32_t* seconds) {
        *zone = 60;
        *seconds = 1700000000u;
        return true;
    };
    ModulePointHooks& p = poll.points;
    p.relayOn = [](unsigned relay) { return (relay & 1) != 0; };
    p.inputDefinition = [](unsigned input, uint8_t* d) {
        memset(d, 0, 10);
        d[0] = static_cast<uint8_t>(1 + input % 4);
        return true;
    };
    p.translateKey = [](unsigned, uint8_t raw) { return static_cast<uint8_t>('0' + raw % 10); };
    p.doorLockState = [](unsigned door) { return static_cast<uint8_t>(door & 1); };
    p.lockDeviceStatus = [](unsigned) { return static_cast<uint8_t>(0); };
}

void Define(CModulesPoll& poll, uint8_t address, uint8_t moduleClass)
{
    Rs485ModuleDefinition d;
    memset(&d, 0, sizeof(d));
    d.flags = Rs485ModuleDefinition::kDefined;
    d.moduleClass = moduleClass;
    d.serial = 0x12340000u + address;
    for (unsigned i = 0; i < sizeof(d.points); ++i)
        d.points[i] = static_cast<uint8_t>(i % 3 == 0 ? 1 : 0);
    poll.SetModuleDefinition(address, reinterpret_cast<const uint8_t*>(&d));
}

// The replies of a record, each with the SEQ the poller awaits.
std::vector<uint8_t> Replies(CModulesPoll& poll, const uint8_t* data, size_t size, bool transaction)
{
    std::vector<uint8_t> out;
    uint8_t next[ModuleBus::kModuleAddressCount];
    for (uint8_t a = 0; a < ModuleBus::kModuleAddressCount; ++a) {
        const ModuleRuntimeState& r = poll.Runtime(a);
        next[a] = static_cast<uint8_t>((transaction ? r.transactionCounter : r.pollCounter) + 1);
    }
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t address = data[at] & 0x3F;
        const uint8_t key = data[at + 1];
        const uint8_t code = data[at + 2];
        size_t n = data[at + 3];
        at += 4;
        if (n > size - at)
            n = size - at;
        uint8_t seq = next[address];
        if (key & 0x80)
            ++seq;
        else
            ++next[address];
        const uint8_t keyIndex = (key & 7) == 0 ? ModuleBus::kKeyBroadcast : static_cast<uint8_t>(key & 7);
        uint8_t frame[ModuleBus::kMaxFrame];
        const unsigned built = poll.Codec().BuildFrame(frame, sizeof(frame), address, code, seq, data + at,
                                                       static_cast<unsigned>(n), keyIndex);
        out.insert(out.end(), frame, frame + built);
        at += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    Setup();
    std::unique_ptr<CModulesPoll> poll(new CModulesPoll(0));
    FillHooks(*poll);
    for (unsigned n = 0; n < 8; ++n)
        if (data[0] & (1u << n))
            Define(*poll, static_cast<uint8_t>(1 + n), static_cast<uint8_t>(n < 4 ? 1 + n : n + 3));

    fuzzinput::Records records(data + 1, size - 1, 1);
    fuzzinput::Record record;
    while (records.Next(&record)) {
        const uint8_t op = record.op;
        const bool transaction = (op & 1) != 0;
        std::vector<uint8_t> bytes;
        if (op & 2)
            bytes = Replies(*poll, record.bytes, record.length, transaction);
        else
            bytes.assign(record.bytes, record.bytes + record.length);
        if (op & 0x20)
            poll->StartModuleScan();
        if (op & 0x40)
            poll->RequestModuleIdentification(static_cast<uint8_t>((op >> 2) & 7), 0);
        const int address = poll->TakeReplyWindow(bytes.data(), static_cast<unsigned>(bytes.size()), transaction);
        Require(address >= -1 && address < 256);
        for (unsigned s = 0; s < ((op >> 2) & 7u); ++s)
            poll->ProcessTimers();
        for (uint8_t a = 0; a < CModulesPoll::kAddresses; ++a)
            Require(poll->Runtime(a).replyState == MODULE_REPLY_ACCEPTED);
    }
    return 0;
}
