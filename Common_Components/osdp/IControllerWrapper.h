// What the OSDP reader side reports to the controller.
#pragma once
#include <cstdint>

class IControllerWrapper {
public:
    virtual ~IControllerWrapper() {}
    // Raw card data of a reader, in the co-processor's reader-frame layout.
    virtual void OnCardData(uint8_t reader, const uint8_t* data, uint32_t length) = 0;
    virtual void OnKey(uint8_t reader, uint8_t key) = 0;
    virtual void OnReaderStatus(uint8_t reader, uint8_t status) = 0;
    virtual void OnDefinitionsApplied() = 0;
};
