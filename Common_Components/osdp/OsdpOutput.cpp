/*
 * Queues commands for one reader's LED or buzzer on the poll engine and keeps the last one marked
 * as steady. The drivers build a command and pass it to Send; Resend fetches the kept one and
 * takes the same way through Queue, where a hook receives the answer. Static helpers turn stored
 * times and colours into command bytes, and the factory picks the driver for an output index.
 */
#include "osdp/OsdpOutput.h"

#include "osdp/DummyOutput.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpImpl.h"
#include "osdp/OsdpOutputBuzzer.h"
#include "osdp/OsdpOutputLed.h"
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpCommand.h"
#include "osdp/OsdpReplyNAK.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

OsdpOutput::OsdpOutput(std::shared_ptr<OsdpImpl> engine, uint8_t address)
    : m_engine(std::move(engine)), m_address(address), m_lock(false)
{
}

OsdpOutput::~OsdpOutput()
{
}

void OsdpOutput::Send(std::shared_ptr<OsdpCommand> command, bool remember)
{
    if (remember) {
        // The lock covers only the assignment and is released before Queue, so it is not held
        // while the engine works.
        MutexLocker lock(m_lock);
        m_lastCommand = command;
    }
    Queue(command);
}

void OsdpOutput::Queue(const std::shared_ptr<OsdpCommand>& command)
{
    // A null command is a normal case: Resend passes one until something was sent with remember
    // set.
    if (!m_engine || !command)
        return;
    // Nobody waits for the answer, but a reader's refusal is not lost.
    const uint8_t address = m_address;
    // Address and code are copied into the hook, which runs later on the poll thread and so does
    // not need this object.
    const uint8_t code = command->Code();
    m_engine->EnqueueWithHook(command, [address, code](const OsdpImpl::ReplyPtr& reply) {
        auto nak = std::dynamic_pointer_cast<OsdpReplyNAK>(reply);
        if (nak && nak->IsValid())
            ZR5_LOG(3, "OSDP: reader %u refused command 0x%02X (NAK %u)\n", address, code,
                    static_cast<unsigned>(nak->ErrorCode()));
    });
}

void OsdpOutput::Resend()
{
    std::shared_ptr<OsdpCommand> command = LastCommand();
    Queue(command);
}

std::shared_ptr<OsdpCommand> OsdpOutput::LastCommand()
{
    MutexLocker lock(m_lock);
    return m_lastCommand;
}

uint8_t OsdpOutput::ToTenths(uint32_t ms)
{
    // Short times become 1, since 0 would be no time at all; 149 gives 199 / 100 = 1 and 150 gives
    // 2.
    if (ms <= 99)
        return 1;
    return static_cast<uint8_t>((ms + 50u) / 100u);
}

uint8_t OsdpOutput::ToOsdpTime(uint32_t value)
{
    return static_cast<uint8_t>((value + 9u) / 10u);
}

uint8_t OsdpOutput::Colour(uint8_t stored)
{
    const uint8_t colour = stored & OsdpDefinition::kColourMask;
    if (colour == 3)
        return 4;
    if (colour == 4)
        return 3;
    return colour;
}

std::shared_ptr<OsdpDefinition> OsdpOutput::Definition() const
{
    std::shared_ptr<OsdpController> manager = OsdpController::GetInstance();
    return manager ? manager->GetDefinition(m_address) : nullptr;
}

std::shared_ptr<OsdpDeviceDetails> OsdpOutput::Details() const
{
    std::shared_ptr<OsdpController> manager = OsdpController::GetInstance();
    return manager ? manager->GetDeviceDetails(m_address) : nullptr;
}

uint8_t OsdpOutput::CurrentCondition() const
{
    std::shared_ptr<OsdpDeviceDetails> details = Details();
    if (!details)
        return OsdpDefinition::kConditionNormal;
    bool power = false, tamper = false;
    details->GetPowerAndTamper(&power, &tamper);
    // Tamper is tested first and so hides a power failure present at the same time.
    if (tamper)
        return OsdpDefinition::kConditionTamper;
    return power ? OsdpDefinition::kConditionPowerFailure : OsdpDefinition::kConditionNormal;
}

std::shared_ptr<IOutputControl> CreateOsdpOutput(std::shared_ptr<OsdpImpl> engine, uint8_t address, uint8_t index)
{
    switch (index) {
    case OsdpOutput::kLedOutput:
        return std::make_shared<OsdpOutputLed>(std::move(engine), address);
    case OsdpOutput::kBuzzerOutput:
        return std::make_shared<OsdpOutputBuzzer>(std::move(engine), address);
    default:
        return std::make_shared<DummyOutput>();
    }
}
