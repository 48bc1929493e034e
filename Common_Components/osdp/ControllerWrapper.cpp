#include "osdp/ControllerWrapper.h"

#include <cstring>
#include "core/CController.h"

ControllerWrapper::ControllerWrapper(CController* controller) : m_controller(controller) {}

void ControllerWrapper::OnCardData(uint8_t reader, const uint8_t* data, uint32_t length)
{
    if (m_controller == nullptr || reader >= CController::kReaderCount || data == nullptr)
        return;
    uint8_t payload[32];
    memset(payload, 0, sizeof(payload));
    memcpy(payload, data, length < sizeof(payload) ? length : sizeof(payload));
    m_controller->PostControllerEvent(CONTROLLER_EVENT_READER_DATA, reader, 0, payload);
}

void ControllerWrapper::OnKey(uint8_t reader, uint8_t key)
{
    if (m_controller == nullptr || reader >= CController::kReaderCount)
        return;
    m_controller->PostControllerEvent(CONTROLLER_EVENT_KEYPAD_KEY, reader, key, nullptr);
}

void ControllerWrapper::OnReaderStatus(uint8_t reader, uint8_t status)
{
    (void)reader;
    (void)status;
}

void ControllerWrapper::OnDefinitionsApplied() {}
