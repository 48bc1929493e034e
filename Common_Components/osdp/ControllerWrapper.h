#pragma once
#include "osdp/IControllerWrapper.h"

class CController;

// The OSDP side's adapter to the controller: reports become controller events.
class ControllerWrapper : public IControllerWrapper {
public:
    explicit ControllerWrapper(CController* controller);
    void OnCardData(uint8_t reader, const uint8_t* data, uint32_t length) override;
    void OnKey(uint8_t reader, uint8_t key) override;
    void OnReaderStatus(uint8_t reader, uint8_t status) override;
    void OnDefinitionsApplied() override;

private:
    CController* m_controller;
};
