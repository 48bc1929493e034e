// One of the panel's 64 outputs, four per card reader (output 4 r + k of
// reader r; k = 2 the LED and k = 3 the buzzer of an OSDP reader). Outputs
// follow the output events of the doors they are assigned to; outputs 0..15
// are driven through an output driver, every output hands its state message
// to the module poller.
//
// Threads: every operation expects the caller to hold the controller's
// component lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include "access/RelayOutputServices.h"
#include "core/IOutputControl.h"

class CController;
class CTimerService;
struct TimerMessage;

static const unsigned kOutputEventCount = 40;

#pragma pack(push, 1)
struct OutputDefinition {
    uint8_t defined;                          // 0
    uint8_t idleOption;                       // 1
    uint8_t followsDoor[16];                  // 2
    uint8_t followsEvent[kOutputEventCount];  // 18
    uint8_t mode[kOutputEventCount];          // 58: OutputMode per output event
};
#pragma pack(pop)
static_assert(sizeof(OutputDefinition) == 98, "OutputDefinition is 98 bytes");
static_assert(offsetof(OutputDefinition, followsDoor) == 2, "doors at 2");
static_assert(offsetof(OutputDefinition, followsEvent) == 18, "events at 18");
static_assert(offsetof(OutputDefinition, mode) == 58, "modes at 58");

enum OutputMode : uint8_t {
    OUTPUT_MODE_STEADY = 0,
    OUTPUT_MODE_STEADY_TIMED = 1,
    OUTPUT_MODE_PATTERN = 2,
    OUTPUT_MODE_PATTERN_TIMED = 3,
};

// States of the module poller's state message.
enum OutputPointState : uint8_t {
    OUTPUT_POINT_OFF = 0,
    OUTPUT_POINT_ON = 1,
    OUTPUT_POINT_PATTERN = 3,
};

class COutput {
public:
    static constexpr unsigned kOutputCount = 64;
    static constexpr unsigned kDrivenCount = 16;      // outputs with an output driver
    static constexpr uint8_t kFileType = 9;
    static constexpr uint8_t kRecordCode = 18;
    static constexpr uint8_t kNoEvent = 40;
    static constexpr uint8_t kPermanentEvent = 31;
    static constexpr uint8_t kPointKind = 2;

    explicit COutput(uint8_t number);
    ~COutput();
    COutput(const COutput&) = delete;
    COutput& operator=(const COutput&) = delete;

    // Process-wide parts the start-up sets (the services are the relays').
    static void SetController(CController* controller);
    static void SetTimerService(CTimerService* service);
    static void SetOutputTable(COutput* const outputs[kOutputCount]);
    static COutput* Get(unsigned number);

    void SetOutputControl(std::shared_ptr<IOutputControl> control);
    const std::shared_ptr<IOutputControl>& OutputControl() const { return m_control; }

    // Definition.
    void GetDefinition(OutputDefinition* out) const;
    const OutputDefinition& Definition() const { return m_definition; }
    void SetDefinition(const OutputDefinition& definition, bool apply);
    void SetDefaultDefinition();
    static void SetDefaultDefinitions();
    void ApplyDefinition();
    static bool SaveOutputs();
    static bool LoadOutputs();

    // Output events: every output (door 0..15, event 0..39; others ignored).
    static void ProcessOutputEvents(uint8_t door, uint8_t outputEvent, bool on);
    void OnDoorEvent(uint8_t door, uint8_t outputEvent, bool on);
    void Activate(uint8_t mode, uint8_t outputEvent);
    void EvaluateDoorEvents();
    void TurnOff();

    // Host actions.
    void PermanentAction(uint8_t mode, bool on);
    void TemporaryAction(uint32_t time);

    // The module poller's refresh: the 8-byte state message.
    void CopyStateMessage(uint8_t* destination) const;
    uint8_t GetNumber() const { return m_number; }
    bool IsTimerRunning() const;

    void OnTimer();
    // A fired output timer (owner handle); false when the owner is no output.
    static bool OnTimerMessage(uint32_t owner, const TimerMessage& message);

    // An output event's time in seconds (event 3: the keypad's first-digit
    // time, event 24: the second-card time).
    static uint8_t EventTime(uint8_t outputEvent);

private:
    bool EventHolds(uint8_t door, uint8_t outputEvent) const;
    void SendStateMessage(uint8_t state, uint16_t time, const uint8_t* pattern);
    void WriteRecord(bool on, uint8_t outputEvent);
    void StartTimer(uint32_t seconds);
    void StopTimer();

    uint8_t m_number;
    OutputDefinition m_definition;
    uint8_t m_stateMessage[8];
    std::shared_ptr<IOutputControl> m_control;
    uint32_t m_handle;
};
