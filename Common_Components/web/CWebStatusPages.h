// The status pages: the state of the four board relays, the web inputs and
// the four doors, an expansion module's state and identity (and its reset),
// and the controller summary. They only read component state.
#pragma once
#include <cstdint>
#include <functional>
#include "platform/AnsiString.h"

class CWebProtocol;
struct ApplicationImageInfoRecord;

// What the status pages read beside the controller's components; an unset
// part reads as missing.
struct StatusPageSources {
    const uint8_t* boardData = nullptr;                        // the PCB_DATA block
    const ApplicationImageInfoRecord* application = nullptr;   // the application file's sum and time
    // The module poller: the 64-bit status word and the 100-byte identity of
    // the module at an address. Unset: the controller has no module poller.
    std::function<void(uint8_t address, uint64_t* status, uint8_t* identity100)> moduleData;
    // Asks the poller for a reset of the module (request bit 1 soft, 2 hard).
    std::function<void(uint8_t address, uint32_t requestBits)> postModuleRequest;
};

class CWebStatusPages {
public:
    static constexpr unsigned kModuleIdentitySize = 100;
    static constexpr unsigned kMaxWebInputs = 16;

    CWebStatusPages(CWebProtocol& web, const StatusPageSources& sources);

    AnsiString WebGetCoStatus(const AnsiString& kind, uint16_t number);
    AnsiString BuildCoStatusList();
    AnsiString ModuleStatus(uint8_t address);
    AnsiString ModuleReset(const AnsiString& operation, uint8_t address);
    AnsiString ControllerStatus();

    // "%1X.%02d.%02d" of the major byte, 10 x tens + units and the build byte;
    // empty when all four bytes are 0 and emptyWhenZero is set.
    static AnsiString ModuleVersionText(const uint8_t* bytes4, bool emptyWhenZero);

private:
    // The web input count, at most 16 (the web definitions name 16 inputs).
    unsigned WebInputCount() const;
    AnsiString StatusWord(unsigned entry) const;
    AnsiString RelayStatus(unsigned n) const;
    AnsiString InputStatus(unsigned n) const;
    AnsiString DoorStatus(unsigned n) const;

    CWebProtocol& m_web;
    StatusPageSources m_sources;
};
