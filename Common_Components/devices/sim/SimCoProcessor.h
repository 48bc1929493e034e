// Model of the co-processor and its SPI driver (/dev/SPI0) on the simulated
// board. It takes the link's command frames, acknowledges them through
// signal 40 with their answers (bus protocol in devices/McuCommand.h),
// serves the four reader channels and the sixteen on-board inputs, raises
// its interrupts when a card, a key or an input change is there, and holds
// a boot loader that takes a new firmware image.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "devices/McuCommand.h"
#include "platform/BoardDevice.h"
#include "platform/PThreadMutex.h"

class SimCoProcessor : public SimDevice {
public:
    SimCoProcessor();

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

    // What the readers and inputs deliver; "" when taken, else the reason of
    // the refusal. Readers 0..3 are the co-processor's channels.
    std::string PresentWiegand(unsigned reader, unsigned bits, const std::string& hex);
    std::string PresentDigits(unsigned reader, const std::string& digits);
    std::string PresentKey(unsigned reader, char key);
    // The reader's own tamper switch: it reports an alarm or its restoral
    // with key code 15 or 14, the way its channel hands in keys.
    std::string PresentReaderTamper(unsigned reader, bool alarm);
    std::string SetInput(unsigned input, bool open);

    // State for tests and the control socket.
    std::vector<uint8_t> Configuration() const;
    bool InputOpen(unsigned input) const;
    uint32_t InputWord(unsigned group) const;
    uint32_t OutputFlagMask() const;
    uint16_t OutputsOn() const;
    // The payload of the last output command of code 18, 19 or 20 (empty when none came).
    std::vector<uint8_t> LastOutputCommand(uint8_t code) const;
    // Frames of a code that arrived whole / that were acknowledged.
    unsigned FramesReceived(uint8_t code) const;
    unsigned FramesTaken(uint8_t code) const;
    unsigned FramesRefused() const;
    std::vector<uint8_t> Flash() const;
    // Test levers: a co-processor that stays silent, that lets the first
    // frames pass without acknowledgement, whose status never shows ready.
    void SetAnswering(bool on);
    void SetIgnoredFrames(unsigned count);
    void SetReady(bool on);
    // The co-processor hangs: it takes no frame and its status never shows
    // ready. Restart: it starts again as after its own reset (answering,
    // ready, its configuration, input and output settings lost) and raises
    // its event interrupt.
    void Hang();
    void Restart();
    // While held, interrupts gather and are presented together on release.
    void HoldInterrupts(bool on);
    // The firmware the co-processor runs: bytes 18..29 are its version.
    void SetFlash(const std::vector<uint8_t>& image);
    // What sits on the expansion port: it takes the bytes of an exchange in
    // the expansion transfer mode and fills the received bytes.
    typedef std::function<void(const uint8_t* transmit, uint8_t* receive, unsigned length)> ExpansionPort;
    void SetExpansionPort(ExpansionPort port);

private:
    struct Presentation {
        uint8_t head;
        bool hasBody;
        std::vector<uint8_t> body;
        bool interrupt;
    };
    enum Mode { Running, Programming, Programmed };

    int Transfer(const SpiTransferDescriptor& d);
    int Frame(const uint8_t* frame, uint32_t length);
    bool Execute(uint8_t code, const uint8_t* p, std::vector<uint8_t>& answer);
    // A read of a reader channel: held until the channel's earlier reads are taken.
    void Deliver(unsigned channel, const std::vector<uint8_t>& frame);
    // A key code (0..15) as the channel hands keys in; m_mutex held.
    void DeliverKeyCode(unsigned reader, uint8_t raw);
    void Load(unsigned channel, const std::vector<uint8_t>& frame);
    void RaiseInterrupt(uint8_t bits);
    void Signal();
    uint8_t StatusByte() const;
    uint32_t InputWordLocked(unsigned group) const;
    void Reset();

    mutable PThreadMutex m_mutex;
    Mode m_mode = Running;
    bool m_answering = true;
    bool m_ready = true;
    unsigned m_ignore = 0;
    bool m_expansionMode = false;
    uint32_t m_pid = 0;
    std::deque<Presentation> m_queue;
    bool m_bodyPending = false;
    bool m_bodyIsInterrupt = false;
    std::vector<uint8_t> m_body;
    bool m_loaded[kMcuReaderChannels] = {};
    std::vector<uint8_t> m_frames[kMcuReaderChannels];
    std::deque<std::vector<uint8_t>> m_waiting[kMcuReaderChannels];
    uint8_t m_config[kMcuConfigurationSize] = {};
    uint8_t m_inputFlags[kMcuInputCount] = {};
    bool m_contacts[kMcuInputCount] = {};
    uint32_t m_outputFlags = 0;
    uint16_t m_outputsOn = 0;
    std::vector<uint8_t> m_lastOutput[3];
    uint8_t m_registers[16] = {};
    unsigned m_received[256] = {};
    unsigned m_taken[256] = {};
    bool m_holdInterrupts = false;
    uint8_t m_heldBits = 0;
    unsigned m_refused = 0;
    std::vector<uint8_t> m_flash;
    ExpansionPort m_expansionPort;
};

// Registers the model under /dev/SPI0 with its control-socket commands
// (wiegand, digits, key, input) and the "inputs" part of the status.
std::shared_ptr<SimCoProcessor> RegisterCoProcessorModel();
void UnregisterCoProcessorModel();
// The registered model, or null.
std::shared_ptr<SimCoProcessor> CoProcessorModel();
