// The OSDP side's adapter to the controller: card data and keys become
// controller events 4 and 10 as those of a board reader, tamper and power
// become door events, online state and identity become event records, and
// the controller status learns whether every OSDP reader is present. It
// also keeps the OSDP drivers it attached to the reader outputs.
//
// Threads: OnReply on the engine's dispatch thread; the state reports on
// state-change threads (which hold the reader manager's lock, so nothing
// here waits for the component lock there); the definitions report on the
// thread that applied them.
#pragma once
#include <functional>
#include <atomic>
#include <memory>
#include "osdp/IControllerWrapper.h"
#include "osdp/OsdpDefinition.h"
#include "osdp/OsdpOutput.h"
#include "platform/PThreadMutex.h"

class CController;

class ControllerWrapper : public IControllerWrapper {
public:
    static constexpr unsigned kReaderCount = 16;
    static constexpr unsigned kOutputsPerReader = 4;
    static constexpr unsigned kOutputCount = 64;
    static constexpr uint8_t kRecordReaderIdentity = 7;
    static constexpr uint8_t kRecordReaderOnline = 96;
    static constexpr uint8_t kDoorTamperAlarm = 51;
    static constexpr uint8_t kDoorTamperRestored = 52;
    static constexpr uint8_t kDoorPowerLow = 36;
    static constexpr uint8_t kDoorPowerNormal = 37;
    static constexpr uint64_t kTroubleBit = 0x20000;   // status bit 17
    static constexpr uint32_t kLedFlashValue = 500;
    static constexpr uint32_t kWiegandFormat = 1;

    // What the program provides of the areas above the OSDP side.
    struct Hooks {
        // Gives reader output n its driver and applies its definition.
        std::function<void(unsigned output, std::shared_ptr<IOutputControl> driver)> attachOutput;
        // The board's own drivers of the reader outputs (OSDP mode off).
        std::function<void()> attachBoardOutputs;
        // A door event of the door (= reader) number.
        std::function<void(unsigned door, uint8_t event)> postDoorEvent;
    };

    explicit ControllerWrapper(CController* controller);

    Hooks& GetHooks() { return m_hooks; }

    void OnReply(std::shared_ptr<OsdpReply> reply) override;
    void OnDefinitionsApplied() override;
    void OnReaderStateChanged(const OsdpDefinition& definition, uint32_t state) override;
    void OnDefinitionLearnt() override;
    void OnReadersTrouble(bool trouble) override;
    void OnReaderIdentified(uint8_t address, uint32_t identifier) override;

    // The drivers of the reader outputs for the OSDP mode: in OSDP mode an
    // OSDP driver for each of the 4 outputs of the 16 readers, else the
    // board's own drivers.
    void AttachReaderOutputs(bool osdpMode);
    // The OSDP driver of output index 0..3 of a reader, empty when none.
    std::shared_ptr<OsdpOutput> GetReaderOutput(uint8_t reader, uint8_t index);

    // The bit counts an osdp_RAW Wiegand read may have: the event carries
    // bit count - 3 and at most 31 bytes of bits.
    static constexpr uint16_t kMinCardBits = 3;
    static constexpr uint16_t kMaxCardBits = 31 * 8;
    // True when a read of that bit count in that many bytes is a card read:
    // a bit count the event carries, and the bytes hold every bit.
    static bool ReaderDataFits(size_t bytes, uint16_t bitCount);
    // The event 4 payload of an osdp_RAW Wiegand read: bit count - 3, then
    // the card bits as a little-endian number (bit 0 the last bit sent).
    static void BuildReaderData(const uint8_t* card, size_t bytes, uint16_t bitCount, uint8_t payload[32]);
    // The controller's key of an OSDP key code.
    static uint8_t TranslateKey(uint8_t key);

    // Card reads refused for their format (only Wiegand bit strings are
    // used) or for a bit count that is not a card read.
    uint32_t RefusedCardFormats() const { return m_refusedCardFormats.load(); }

private:
    void AddRecord(uint8_t code, uint8_t address, uint32_t value);
    void FlashStatusLed();

    CController* m_controller;
    Hooks m_hooks;
    PThreadMutex m_outputsLock;
    std::shared_ptr<IOutputControl> m_outputs[kOutputCount];
    // What the attached drivers of each reader were made for.
    bool m_osdpAttached = false;
    const OsdpImpl* m_attachedEngines[kReaderCount] = {};
    uint8_t m_attachedAddresses[kReaderCount] = {};
    uint8_t m_attachedConditions[kReaderCount][OsdpDefinition::kConditionCount] = {};
    PThreadMutex m_troubleLock;
    std::atomic<uint32_t> m_refusedCardFormats{0};
};
