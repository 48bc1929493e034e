/*
 * Turns what the OSDP readers report into controller events, door events and event records, and
 * gives the reader outputs their drivers. OnReply finds the reader through the reply's bus address
 * and handles card data, keys and local status; the state reports write records and, for a usable
 * reader, resend its LED and buzzer. AttachReaderOutputs fills the driver table that
 * GetReaderOutput serves to both paths, so until an attach in OSDP mode the LED and buzzer are
 * skipped. m_outputsLock guards that table and m_troubleLock the change of the trouble bit; the
 * hooks run with neither held.
 */
#include "osdp/ControllerWrapper.h"

#include <cstring>
#include <vector>
#include "core/CController.h"
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpReplyKeypad.h"
#include "osdp/OsdpReplyLocalStatusReport.h"
#include "osdp/OsdpReplyRawDataReport.h"
#include "platform/BoundedMemory.h"
#include "platform/CLedPatternDevice.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

ControllerWrapper::ControllerWrapper(CController* controller)
    : m_controller(controller), m_outputsLock(false), m_troubleLock(false)
{
}

// ---------------------------------------------------------------------------
// Replies

bool ControllerWrapper::ReaderDataFits(size_t bytes, uint16_t bitCount)
{
    // Bits are rounded up to whole bytes: 26 bits need (26 + 7) / 8 = 4 bytes, so the same count
    // in 3 bytes is refused. The range keeps bitCount - 3 between 0 and 245, which fits the
    // payload's first byte.
    return bitCount >= kMinCardBits && bitCount <= kMaxCardBits && (bitCount + 7u) / 8u <= bytes;
}

// Expects a read that ReaderDataFits accepted; a count below 3 would wrap the first payload byte.
// Example: 20 bits sent as 0x12 0x34 0x50 are the number 0x12345, so the payload is 17, 0x45,
// 0x23, 0x01 and then zeros.
void ControllerWrapper::BuildReaderData(const uint8_t* card, size_t bytes, uint16_t bitCount, uint8_t payload[32])
{
    memset(payload, 0, 32);
    payload[0] = static_cast<uint8_t>(bitCount - 3u);
    const size_t used = (bitCount + 7u) / 8u;
    // The bytes as the reader sent them, last one first: a little-endian
    // number whose lowest bits are padding until shifted out.
    std::vector<uint8_t> number(bytes > used ? bytes : used, 0);
    for (size_t i = 0; i < bytes; ++i)
        number[i] = card[bytes - 1 - i];
    // After the reversal the unused bits of the last byte sent are the lowest ones, and this shift
    // drops them: 26 bits in 4 bytes give 6, in 5 bytes 14, which is one whole byte and 6 bits.
    const size_t shift = bytes * 8 > bitCount ? bytes * 8 - bitCount : 0;
    const size_t byteShift = shift / 8;
    const unsigned bitShift = static_cast<unsigned>(shift % 8);
    // Shifting in place works because step i reads only index i and above, which are not yet
    // rewritten. With bitShift 0 the high part moves up by 8 and is masked away, leaving the low
    // byte as it was.
    for (size_t i = 0; i < number.size(); ++i) {
        const unsigned low = i + byteShift < number.size() ? number[i + byteShift] : 0;
        const unsigned high = i + byteShift + 1 < number.size() ? number[i + byteShift + 1] : 0;
        number[i] = static_cast<uint8_t>(((low >> bitShift) | (high << (8 - bitShift))) & 0xFF);
    }
    // The data go into a 32-byte field of which the event carries 31 bytes
    // (a read that does not fit is refused before; here it would be posted
    // without data).
    uint8_t field[32];
    memset(field, 0, sizeof(field));
    // An accepted read uses at most 31 bytes, so the copy fits and the zeros of the memset fill
    // the payload behind a shorter card.
    kmemcpy_s(field, sizeof(field), number.data(), used);
    memcpy(payload + 1, field, 31);
}

// Only these two codes change; any other code passes through as it came.
uint8_t ControllerWrapper::TranslateKey(uint8_t key)
{
    if (key == 0x0D)
        return '#';
    if (key == 0x7F)
        return '*';
    return key;
}

// Uses m_controller without a check: OnReply, its caller, has already returned when it is null. A
// controller without an LED device is simply skipped.
void ControllerWrapper::FlashStatusLed()
{
    if (CLedPatternDevice* led = m_controller->LedDevice())
        led->Flash(kLedFlashValue, 0);
}

// A reply is dropped silently unless it is valid and its address has a definition naming a reader
// from 0 to 15. Events carry that reader number, while the log lines name the bus address.
void ControllerWrapper::OnReply(std::shared_ptr<OsdpReply> reply)
{
    std::shared_ptr<OsdpController> manager = OsdpController::GetInstance();
    if (m_controller == nullptr || !reply || !reply->IsValid() || !manager || manager->HasDefinitions() == 0)
        return;
    std::shared_ptr<OsdpDefinition> definition = manager->GetDefinition(reply->Address());
    if (!definition)
        return;
    const uint8_t reader = definition->readerNumber;
    if (reader >= kReaderCount)
        return;
    // Either may be empty, as in board mode where the driver table holds nothing, so each use
    // below tests it first.
    std::shared_ptr<OsdpOutput> led = GetReaderOutput(reader, OsdpOutput::kLedOutput);
    std::shared_ptr<OsdpOutput> buzzer = GetReaderOutput(reader, OsdpOutput::kBuzzerOutput);

    switch (reply->Code()) {
    case OsdpCode::kRaw: {
        auto raw = std::dynamic_pointer_cast<OsdpReplyRawDataReport>(reply);
        if (!raw)
            return;
        // The feedback comes before the format and size checks, so a refused card still flashes
        // the LED and signals a read; only the reader data event is withheld.
        FlashStatusLed();
        if (led)
            led->SignalCardRead();
        if (buzzer)
            buzzer->SignalCardRead();
        if (raw->FormatCode() != kWiegandFormat) {
            // Only Wiegand bit strings are card reads here; the installer
            // sees why a reader's cards do nothing.
            ++m_refusedCardFormats;
            ZR5_LOG(3, "OSDP: reader %u sent a card in format %u, which is not used (only format 1)\n",
                    reply->Address(), static_cast<unsigned>(raw->FormatCode()));
            return;
        }
        if (!ReaderDataFits(raw->CardData().size(), raw->BitCount())) {
            // A bit count the event cannot carry, or more bits than the
            // reader sent: no card is made up of it.
            ++m_refusedCardFormats;
            ZR5_LOG(3, "OSDP: reader %u sent a card of %u bits in %u bytes, which is not a card read: refused\n",
                    reply->Address(), static_cast<unsigned>(raw->BitCount()),
                    static_cast<unsigned>(raw->CardData().size()));
            return;
        }
        uint8_t payload[32];
        BuildReaderData(raw->CardData().data(), raw->CardData().size(), raw->BitCount(), payload);
        m_controller->PostControllerEvent(CONTROLLER_EVENT_READER_DATA, reader, 0, payload);
        return;
    }
    case OsdpCode::kKeypad: {
        auto keypad = std::dynamic_pointer_cast<OsdpReplyKeypad>(reply);
        if (!keypad)
            return;
        FlashStatusLed();
        // Each key becomes its own event, in the order of the reply, so a reply with three keys
        // posts three events.
        for (char key : keypad->Keys())
            m_controller->PostControllerEvent(CONTROLLER_EVENT_KEYPAD_KEY, reader,
                                              TranslateKey(static_cast<uint8_t>(key)), nullptr);
        return;
    }
    case OsdpCode::kLstatr: {
        auto status = std::dynamic_pointer_cast<OsdpReplyLocalStatusReport>(reply);
        std::shared_ptr<OsdpDeviceDetails> details = manager->GetDeviceDetails(reply->Address());
        // Leaving here keeps the stored flags untouched: for a reader without a door no change is
        // noted, posted or shown.
        if (!status || !details || m_controller->Door(reader) == nullptr)
            return;
        // The door events go out after the details' lock is released.
        std::vector<uint8_t> events;
        bool tamper, power;
        {
            // Comparing and storing under one lock makes each change count once: tamper reported
            // twice in a row gives a single kDoorTamperAlarm, and kDoorTamperRestored follows when
            // it clears. Both flags are copied out for use after the lock.
            MutexLocker lock(details->Lock());
            if (status->Tamper() != details->tamper) {
                details->tamper = status->Tamper();
                events.push_back(details->tamper ? kDoorTamperAlarm : kDoorTamperRestored);
            }
            if (status->PowerFailure() != details->powerFailure) {
                details->powerFailure = status->PowerFailure();
                events.push_back(details->powerFailure ? kDoorPowerLow : kDoorPowerNormal);
            }
            tamper = details->tamper;
            power = details->powerFailure;
        }
        if (m_hooks.postDoorEvent)
            for (uint8_t event : events)
                m_hooks.postDoorEvent(reader, event);
        // Tamper wins when both flags are set. Unlike the door events, the condition is passed to
        // the outputs on each report, changed or not.
        const uint8_t condition = tamper ? OsdpDefinition::kConditionTamper
                                         : (power ? OsdpDefinition::kConditionPowerFailure
                                                  : OsdpDefinition::kConditionNormal);
        if (led)
            led->ShowCondition(condition);
        if (buzzer)
            buzzer->ShowCondition(condition);
        return;
    }
    default:
        return;
    }
}

// ---------------------------------------------------------------------------
// Reader state

void ControllerWrapper::AddRecord(uint8_t code, uint8_t address, uint32_t value)
{
    if (m_controller == nullptr || m_controller->EventBuffer() == nullptr)
        return;
    uint8_t data[16];
    memset(data, 0, sizeof(data));
    // Byte 0 is the address and bytes 4 to 7 the value, lowest byte first: 0x01020304 is stored as
    // 04 03 02 01. The other bytes stay zero.
    data[0] = address;
    data[4] = static_cast<uint8_t>(value);
    data[5] = static_cast<uint8_t>(value >> 8);
    data[6] = static_cast<uint8_t>(value >> 16);
    data[7] = static_cast<uint8_t>(value >> 24);
    m_controller->AddEventRecord(code, data);
}

void ControllerWrapper::OnReaderStateChanged(const OsdpDefinition& definition, uint32_t state)
{
    AddRecord(kRecordReaderOnline, definition.address, state);
    // Each state is recorded, but the outputs are resent only for a reader that is online and
    // whose replies are used.
    if (state == kOffline || state == kOnlineClearRefused)
        return;
    if (std::shared_ptr<OsdpOutput> led = GetReaderOutput(definition.readerNumber, OsdpOutput::kLedOutput))
        led->Resend();
    if (std::shared_ptr<OsdpOutput> buzzer = GetReaderOutput(definition.readerNumber, OsdpOutput::kBuzzerOutput))
        buzzer->Resend();
}

void ControllerWrapper::OnDefinitionLearnt()
{
    if (m_controller != nullptr)
        m_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, OsdpController::kComponentType, 0,
                                          nullptr);
}

void ControllerWrapper::OnReadersTrouble(bool trouble)
{
    if (m_controller == nullptr)
        return;
    // Reading, comparing and setting the bit must be one step; otherwise two threads could both
    // see the old value and post the same status change twice. A repeated report with the same
    // value ends here without an event.
    MutexLocker lock(m_troubleLock);
    const bool now = (m_controller->GetStatus() & kTroubleBit) != 0;
    if (now == trouble)
        return;
    m_controller->SetStatusBits(kTroubleBit, trouble);
    m_controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kTroubleBit, nullptr);
}

void ControllerWrapper::OnReaderIdentified(uint8_t address, uint32_t identifier)
{
    AddRecord(kRecordReaderIdentity, address, identifier);
}

// ---------------------------------------------------------------------------
// Reader outputs

void ControllerWrapper::OnDefinitionsApplied()
{
    if (m_controller != nullptr)
        AttachReaderOutputs(m_controller->definition.osdpMode != 0);
}

// Works in three steps: choose the drivers, store them, then tell the hooks. With osdpMode off the
// choice is skipped, so empty drivers are stored, GetReaderOutput finds none, and the next attach
// in OSDP mode keeps no reader.
void ControllerWrapper::AttachReaderOutputs(bool osdpMode)
{
    std::shared_ptr<IOutputControl> drivers[kOutputCount];
    bool keep[kReaderCount] = {};
    const OsdpImpl* engines[kReaderCount] = {};
    uint8_t addresses[kReaderCount] = {};
    uint8_t conditions[kReaderCount][OsdpDefinition::kConditionCount] = {};
    bool coloursChanged[kReaderCount] = {};
    std::shared_ptr<OsdpController> manager = OsdpController::GetInstance();
    if (osdpMode) {
        OsdpController::DefinitionList definitions;
        if (manager)
            definitions = manager->GetDefinitions();
        MutexLocker lock(m_outputsLock);
        for (unsigned r = 0; r < kReaderCount; ++r) {
            std::shared_ptr<OsdpImpl> engine;
            uint8_t address = 0;
            // The first definition naming this reader wins. A reader without one keeps a null
            // engine, address 0 and zeroed conditions, which are compared like any other values.
            for (const auto& d : definitions)
                if (d->readerNumber == r) {
                    engine = manager->Engine();
                    address = d->address;
                    memcpy(conditions[r], d->conditionOutputs, sizeof(conditions[r]));
                    break;
                }
            // The raw pointer serves only as an identity to compare at the next attach; it does
            // not keep the engine alive.
            engines[r] = engine.get();
            addresses[r] = address;
            // A reader whose drivers would be the same keeps them: the
            // outputs are not attached again (which would report each of
            // them to the host) for a definition update that leaves them.
            keep[r] = m_osdpAttached && m_attachedEngines[r] == engines[r] && m_attachedAddresses[r] == address;
            // Matters only for a kept reader, since one with new drivers goes through attachOutput
            // anyway.
            coloursChanged[r] = memcmp(m_attachedConditions[r], conditions[r], sizeof(conditions[r])) != 0;
            for (unsigned k = 0; k < kOutputsPerReader; ++k) {
                const unsigned n = r * kOutputsPerReader + k;
                drivers[n] = keep[r] ? m_outputs[n] : CreateOsdpOutput(engine, address, static_cast<uint8_t>(k));
            }
        }
    }
    {
        // The drivers and the notes of what they were made for change under the same lock, so the
        // next attach compares against what is really in the table.
        MutexLocker lock(m_outputsLock);
        for (unsigned n = 0; n < kOutputCount; ++n)
            m_outputs[n] = drivers[n];
        for (unsigned r = 0; r < kReaderCount; ++r) {
            m_attachedEngines[r] = engines[r];
            m_attachedAddresses[r] = addresses[r];
            memcpy(m_attachedConditions[r], conditions[r], sizeof(conditions[r]));
        }
        m_osdpAttached = osdpMode;
    }
    if (!osdpMode) {
        if (m_hooks.attachBoardOutputs)
            m_hooks.attachBoardOutputs();
        return;
    }
    // The lock is released by now, so code behind the hooks can call GetReaderOutput, which takes
    // it. Outputs are numbered reader by reader: output 1 of reader 2 is 2 * 4 + 1 = 9.
    for (unsigned r = 0; r < kReaderCount; ++r) {
        if (!keep[r]) {
            if (m_hooks.attachOutput)
                for (unsigned k = 0; k < kOutputsPerReader; ++k)
                    m_hooks.attachOutput(r * kOutputsPerReader + k, drivers[r * kOutputsPerReader + k]);
            continue;
        }
        if (!coloursChanged[r])
            continue;
        // The LED shows the colours of the new definition (its idle state
        // is the reader's current condition).
        const unsigned n = r * kOutputsPerReader + OsdpOutput::kLedOutput;
        if (drivers[n])
            drivers[n]->SetIdleState(n, 0, 0);
    }
}

std::shared_ptr<OsdpOutput> ControllerWrapper::GetReaderOutput(uint8_t reader, uint8_t index)
{
    const unsigned n = static_cast<unsigned>(reader) * kOutputsPerReader + index;
    // The index needs its own test: index 4 of reader 0 would otherwise yield output 4, which
    // belongs to reader 1. The second test refuses readers from 16 up.
    if (index >= kOutputsPerReader || n >= kOutputCount)
        return nullptr;
    MutexLocker lock(m_outputsLock);
    // Empty when no driver is attached or the driver is of another type. The returned pointer
    // keeps the driver alive even if an attach replaces it meanwhile.
    return std::dynamic_pointer_cast<OsdpOutput>(m_outputs[n]);
}
