// Model of a status-light pattern driver (/dev/VLM10, /dev/VLM00) of the
// simulated board. It keeps the pattern it plays and the flashes it was
// asked for; the pattern repeats from the moment it was set, on the
// platform clock.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "platform/BoardDevice.h"
#include "platform/CLedPatternDevice.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class SimLedPatternDevice : public SimDevice {
public:
    explicit SimLedPatternDevice(const std::string& name);

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

    const std::string& Name() const { return m_name; }
    // The pattern being played (empty: lights off) and every pattern taken.
    std::vector<LedPatternStep> Pattern() const;
    // The pattern being played as the words the driver took.
    std::vector<uint32_t> PatternWords() const;
    std::vector<std::vector<LedPatternStep>> Patterns() const;
    std::vector<uint32_t> Flashes() const;
    // The light state now: the value of the pattern step that plays.
    uint32_t Value() const;
    // {"device":"VLM10","value":...,"pattern":[[ms,value],...],"flash":...}
    std::string StatusJson() const;

    // Tests: while held, requests wait in the driver (a busy driver).
    void Hold(bool held);
    // Tests: waits until the driver has taken count requests or until
    // waitMs of real time have passed; true when it has.
    bool WaitForRequests(size_t count, unsigned waitMs) const;
    size_t Requests() const;
    // Tests: waits until a request waits in the held driver.
    bool WaitForHeldRequest(unsigned waitMs) const;

private:
    std::string m_name;
    mutable PThreadMutex m_lock;
    mutable PThreadCondition m_changed;
    bool m_held;
    unsigned m_waiting;
    std::vector<LedPatternStep> m_pattern;
    std::vector<uint32_t> m_words;
    uint64_t m_patternStartMs;
    std::vector<std::vector<LedPatternStep>> m_patterns;
    std::vector<uint32_t> m_flashes;
    size_t m_requests;
};

// Registers the models of both pattern devices and the status part
// "statusled" (element 0 = device index 0, /dev/VLM10). A later call
// replaces the models.
void RegisterLedPatternModels();
// The reverse: both devices and the status part go.
void UnregisterLedPatternModels();
// The model of a device index (0 or 1) last registered, or null.
std::shared_ptr<SimLedPatternDevice> LedPatternModel(int index);
