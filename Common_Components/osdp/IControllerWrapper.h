// What the OSDP reader side reports to the rest of the controller.
#pragma once
#include <cstdint>
#include <memory>

class OsdpReply;
struct OsdpDefinition;

class IControllerWrapper {
public:
    virtual ~IControllerWrapper() {}
    // An unsolicited reply of a reader (the engine's dispatch thread).
    virtual void OnReply(std::shared_ptr<OsdpReply> reply) = 0;
    // The reader definitions changed: the reader outputs are attached again.
    virtual void OnDefinitionsApplied() = 0;
    virtual void OnReaderStateChanged(const OsdpDefinition& definition, bool online) = 0;
    // Whether at least one configured reader is not online.
    virtual void OnReadersTrouble(bool trouble) = 0;
    virtual void OnReaderIdentified(uint8_t address, uint32_t identifier) = 0;
};
