// The reader outputs of an OSDP reader: output 2 of a reader drives its
// LED, output 3 its buzzer (osdp_LED, osdp_BUZ queued on the poll engine
// without waiting), outputs 0 and 1 do nothing. Colours and times come from
// the reader's definition, looked up by address each time.
#pragma once
#include <cstdint>
#include <memory>
#include "core/IOutputControl.h"
#include "platform/PThreadMutex.h"

class OsdpCommand;
class OsdpDeviceDetails;
class OsdpImpl;
struct OsdpDefinition;

class OsdpOutput : public IOutputControl {
public:
    static constexpr uint8_t kLedOutput = 2;
    static constexpr uint8_t kBuzzerOutput = 3;

    OsdpOutput(std::shared_ptr<OsdpImpl> engine, uint8_t address);
    ~OsdpOutput() override;
    OsdpOutput(const OsdpOutput&) = delete;
    OsdpOutput& operator=(const OsdpOutput&) = delete;

    // Queues the command (the answer is not awaited); remember makes it the
    // driver's steady state.
    void Send(std::shared_ptr<OsdpCommand> command, bool remember);
    // Queues the steady state again (the reader came back).
    void Resend();
    std::shared_ptr<OsdpCommand> LastCommand();
    uint8_t Address() const { return m_address; }
    const std::shared_ptr<OsdpImpl>& Engine() const { return m_engine; }

    // Milliseconds in tenths of a second: 1 up to 99, else rounded, 8 bits.
    static uint8_t ToTenths(uint32_t ms);
    // An output-layer time (10 ms units) in tenths of a second, rounded up, 8 bits.
    static uint8_t ToOsdpTime(uint32_t value);
    // The LED colour of a stored condition byte (3 and 4 exchanged).
    static uint8_t Colour(uint8_t stored);

    // The card-read signal and a reader condition (controller adapter).
    virtual void SignalCardRead() = 0;
    virtual void ShowCondition(uint8_t condition) = 0;

protected:
    std::shared_ptr<OsdpDefinition> Definition() const;
    std::shared_ptr<OsdpDeviceDetails> Details() const;
    // 6 tamper, 5 power failure, else 0.
    uint8_t CurrentCondition() const;

    std::shared_ptr<OsdpImpl> m_engine;
    uint8_t m_address;

private:
    // Queues the command; a NAK in answer is logged.
    void Queue(const std::shared_ptr<OsdpCommand>& command);

    PThreadMutex m_lock;
    std::shared_ptr<OsdpCommand> m_lastCommand;
};

// The driver of output index 0..3 of the reader at that address (engine
// empty for a reader number without definition).
std::shared_ptr<IOutputControl> CreateOsdpOutput(std::shared_ptr<OsdpImpl> engine, uint8_t address, uint8_t index);
