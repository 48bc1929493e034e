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
    // How a reader came online or went offline; the value goes to the host
    // with the reader's online event.
    enum ReaderOnlineState : uint32_t {
        kOffline = 0,
        kOnline = 1,
        // A reader that was given its own key came online without a secure
        // session and works in clear.
        kOnlineInClear = 2,
        // The same, but its definition refuses clear operation: its replies
        // are not used.
        kOnlineClearRefused = 3,
    };
    virtual void OnReaderStateChanged(const OsdpDefinition& definition, uint32_t state) = 0;
    // The controller recorded something it learnt in a reader definition
    // (the reader was given its key): the definitions are to be saved.
    virtual void OnDefinitionLearnt() {}
    // Whether at least one configured reader is not online.
    virtual void OnReadersTrouble(bool trouble) = 0;
    virtual void OnReaderIdentified(uint8_t address, uint32_t identifier) = 0;
};
