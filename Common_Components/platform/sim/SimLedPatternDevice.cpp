/*
 * Plays the driver of the two status lights. Ioctl takes pattern and flash requests, records them
 * under m_lock and broadcasts m_changed, on which both held requests and waiting tests sleep.
 * Value and StatusJson work out what the light shows from the recorded pattern and the platform
 * clock. The current model of each index is kept here for tests and the status part, and the same
 * object is registered as the device.
 */
#include "platform/sim/SimLedPatternDevice.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimDeviceIo.h"

namespace {
PThreadMutex& TheModelLock()
{
    // The lock, like the model array below, is allocated once and never freed, so it stays usable
    // while static objects are destroyed at exit.
    static PThreadMutex* lock = new PThreadMutex();
    return *lock;
}

std::shared_ptr<SimLedPatternDevice>* TheModels()
{
    static std::shared_ptr<SimLedPatternDevice>* models = new std::shared_ptr<SimLedPatternDevice>[2];
    return models;
}
}  // namespace

SimLedPatternDevice::SimLedPatternDevice(const std::string& name)
    : m_name(name), m_lock(false), m_held(false), m_waiting(0), m_patternStartMs(0), m_requests(0)
{
}

int SimLedPatternDevice::Open(int flags)
{
    return ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
}

int SimLedPatternDevice::Ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    SimDeviceIo io;
    if (!ReadSimDeviceIo(arg, io))
        return -1;

    MutexLocker lock(m_lock);
    // Wait gives up m_lock while a held request sleeps, so Hold and the readers can still get in.
    // The broadcast lets WaitForHeldRequest see the new m_waiting.
    if (m_held) {
        ++m_waiting;
        m_changed.Broadcast();
        while (m_held)
            m_changed.Wait(m_lock);
        --m_waiting;
    }
    switch (request) {
    case kLedSetPattern: {
        // Whole words, at most a full pattern, as the writer sends them
        // (the power-off pattern is one word). Two words make a step; a
        // last word alone is a step with the light off. No words turn the
        // lights off.
        if (io.inSize % sizeof(uint32_t) != 0 || io.inSize > kLedPatternMaxBytes)
            return RefuseSimRequest(EINVAL);
        std::vector<uint32_t> words(io.inSize / sizeof(uint32_t));
        // The step count is rounded up and the steps start as zeros: three words fill one step and
        // the duration of a second, whose value stays 0.
        std::vector<LedPatternStep> steps((io.inSize + sizeof(LedPatternStep) - 1) / sizeof(LedPatternStep),
                                          LedPatternStep{0, 0});
        // With size 0 the input address may be null, which memcpy must not be given.
        if (io.inSize > 0) {
            memcpy(words.data(), io.in, io.inSize);
            memcpy(steps.data(), io.in, io.inSize);
        }
        m_words = words;
        m_pattern = steps;
        m_patternStartMs = PlatformClock::MonotonicMs();
        m_patterns.push_back(steps);
        break;
    }
    case kLedFlash: {
        if (io.inSize != sizeof(uint32_t))
            return RefuseSimRequest(EINVAL);
        uint32_t value;
        memcpy(&value, io.in, sizeof(value));
        m_flashes.push_back(value);
        break;
    }
    default:
        return RefuseSimRequest(ENOTTY);
    }
    // Only served requests get here; a refused one returns earlier, with no count and no
    // broadcast.
    ++m_requests;
    m_changed.Broadcast();
    return 0;
}

std::vector<LedPatternStep> SimLedPatternDevice::Pattern() const
{
    MutexLocker lock(m_lock);
    return m_pattern;
}

std::vector<uint32_t> SimLedPatternDevice::PatternWords() const
{
    MutexLocker lock(m_lock);
    return m_words;
}

std::vector<std::vector<LedPatternStep>> SimLedPatternDevice::Patterns() const
{
    MutexLocker lock(m_lock);
    return m_patterns;
}

std::vector<uint32_t> SimLedPatternDevice::Flashes() const
{
    MutexLocker lock(m_lock);
    return m_flashes;
}

uint32_t SimLedPatternDevice::Value() const
{
    MutexLocker lock(m_lock);
    if (m_pattern.empty())
        return 0;
    uint64_t total = 0;
    for (const LedPatternStep& step : m_pattern)
        total += step.durationMs;
    // A pattern whose durations are all 0 has no round to divide by, so its last value stands.
    if (total == 0)
        return m_pattern.back().value;
    // The time since the start becomes a position in one round: with steps of 200 and 300 ms, 1250
    // ms gives 250, which passes the first step and leaves 50, inside the second.
    uint64_t at = (PlatformClock::MonotonicMs() - m_patternStartMs) % total;
    for (const LedPatternStep& step : m_pattern) {
        if (at < step.durationMs)
            return step.value;
        at -= step.durationMs;
    }
    return m_pattern.back().value;
}

std::string SimLedPatternDevice::StatusJson() const
{
    // Value takes m_lock itself, so it is called before the lock is taken here.
    uint32_t value = Value();
    MutexLocker lock(m_lock);
    std::string json = "{\"device\":\"" + m_name + "\",\"value\":" + std::to_string(value) + ",\"pattern\":[";
    for (size_t i = 0; i < m_pattern.size(); ++i) {
        if (i > 0)
            json += ",";
        json += "[" + std::to_string(m_pattern[i].durationMs) + "," + std::to_string(m_pattern[i].value) + "]";
    }
    json += "],\"flash\":" + std::to_string(m_flashes.empty() ? 0u : m_flashes.back()) + "}";
    return json;
}

void SimLedPatternDevice::Hold(bool held)
{
    MutexLocker lock(m_lock);
    m_held = held;
    m_changed.Broadcast();
}

bool SimLedPatternDevice::WaitForRequests(size_t count, unsigned waitMs) const
{
    MutexLocker lock(m_lock);
    return WaitForSimState(m_changed, m_lock, waitMs, [&]() { return m_requests >= count; });
}

bool SimLedPatternDevice::WaitForHeldRequest(unsigned waitMs) const
{
    MutexLocker lock(m_lock);
    return WaitForSimState(m_changed, m_lock, waitMs, [&]() { return m_waiting > 0; });
}

size_t SimLedPatternDevice::Requests() const
{
    MutexLocker lock(m_lock);
    return m_requests;
}

// The pointer is copied under the lock, so the caller's model stays alive even when it is replaced
// or unregistered meanwhile.
std::shared_ptr<SimLedPatternDevice> LedPatternModel(int index)
{
    if (index < 0 || index > 1)
        return nullptr;
    MutexLocker guard(TheModelLock());
    return TheModels()[index];
}

void RegisterLedPatternModels()
{
    for (int index = 0; index < 2; ++index) {
        std::string path = LedPatternDevicePath(index);
        // Dropping the first five characters, "/dev/", leaves the bare device name for the status
        // text.
        std::shared_ptr<SimLedPatternDevice> model = std::make_shared<SimLedPatternDevice>(path.substr(5));
        {
            MutexLocker guard(TheModelLock());
            TheModels()[index] = model;
        }
        RegisterSimDevice(path, model);
    }
    // The models are looked up at each status request, so the text follows a later registration
    // and shows null for a missing model.
    BoardControlSocket::RegisterStatus("statusled", []() {
        std::string json = "[";
        for (int index = 0; index < 2; ++index) {
            std::shared_ptr<SimLedPatternDevice> model = LedPatternModel(index);
            if (index > 0)
                json += ",";
            json += model ? model->StatusJson() : "null";
        }
        return json + "]";
    });
}

void UnregisterLedPatternModels()
{
    BoardControlSocket::UnregisterStatus("statusled");
    for (int index = 0; index < 2; ++index) {
        UnregisterSimDevice(LedPatternDevicePath(index));
        MutexLocker guard(TheModelLock());
        TheModels()[index].reset();
    }
}
