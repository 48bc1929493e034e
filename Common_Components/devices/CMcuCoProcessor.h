// Link to the MCU co-processor behind /dev/SPI0: 40-byte command frames,
// the co-processor's acknowledgements through signal 40, its interrupts
// turned into controller events (reader data, input states, MCU events),
// and the check and programming of its firmware from MCU.BIN.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include "core/ControllerEvent.h"
#include "devices/McuCommand.h"
#include "platform/PThreadEvent.h"
#include "platform/PThreadMutex.h"
#include "platform/WinTypes.h"

enum McuFirmwareResult : uint8_t {
    MCU_FIRMWARE_FAILED = 0,
    MCU_FIRMWARE_UPDATED = 1,
    MCU_FIRMWARE_UP_TO_DATE = 2,
    MCU_FIRMWARE_NO_IMAGE = 3,
};

// What the reader of a channel expects, for the answer length of its read.
struct McuReaderFormat {
    enum Kind : uint8_t { NotReady = 0, Wiegand = 1, ClockData = 2, Other = 3 };
    uint8_t kind = NotReady;
    unsigned largest = 0;   // largest bit count (Wiegand) or digit count (clock-and-data)
};

// What the link needs from components above it. Unset hooks answer "not
// there": a reader that is not ready, an input without definition.
struct McuLinkHooks {
    // The input's definition (at least 10 bytes); false without one.
    std::function<bool(unsigned input, uint8_t* definition, unsigned size)> inputDefinition;
    // The input's configuration byte (trouble changes are not reported for 1).
    std::function<uint8_t(unsigned input)> inputConfiguration;
    // The input's supervision, tamper and trouble flags follow the co-processor.
    std::function<void(unsigned input, bool on)> setInputSupervision;
    std::function<void(unsigned input, bool on)> setInputTamper;
    std::function<void(unsigned input, bool on)> setInputTrouble;
};

class CMcuCoProcessor {
public:
    static const unsigned kTries = 3;
    static const unsigned kReadyPolls = 102;

    // pcbData: the 1024-byte board data block, or null without one.
    explicit CMcuCoProcessor(const uint8_t* pcbData = nullptr);
    virtual ~CMcuCoProcessor();
    CMcuCoProcessor(const CMcuCoProcessor&) = delete;
    CMcuCoProcessor& operator=(const CMcuCoProcessor&) = delete;

    // The link object of the process (the last one built), or null.
    static CMcuCoProcessor* Instance();

    bool IsInitialized() const { return m_initialized != 0; }
    bool IsEnabled() const { return m_present.load() != 0; }
    void SetEnabled(bool on) { m_present = on ? 1 : 0; }
    bool IsExpansionEnabled() const { return m_expansion != 0; }
    bool GetCommunicationFailure() const { return m_commFailure.load() != 0; }
    void SetCommunicationFailure(bool on) { m_commFailure = on ? 1 : 0; }
    uint8_t GetFirmwareUpdateResult() const { return m_firmwareResult; }
    // The co-processor's next event is posted as controller event 3 again
    // (once one was posted, later ones wait until the controller handled it).
    void ClearRestartPending() { m_eventReported = 0; }
    bool IsRestartPending() const { return m_eventReported.load() != 0; }

    // Commands; true when the co-processor acknowledged (and answered).
    bool ReadVersion(bool force);
    bool ReadStatus(uint8_t* answer);   // 2 bytes
    bool SendConfiguration();
    bool SetOutputFlags(unsigned output, bool flagA, bool flagB);
    bool ConfigureInput(unsigned input);
    bool ConfigureReaderChannel(unsigned channel, uint8_t flagA, uint8_t flagB, uint8_t clockData, uint8_t length);
    bool SetReaderPower(bool on);
    // Reads channel 0..3 into data (kMcuAnswerSize bytes, zero behind the answer).
    bool ReadReaderChannel(unsigned channel, uint8_t* data);
    bool ReadInputGroup(unsigned group, uint32_t* word);
    bool OutputsOff(uint32_t mask);
    bool OutputOn(unsigned output, const uint8_t* timing);     // 3 bytes
    bool OutputPattern(unsigned output, const uint8_t* pattern); // 5 bytes
    bool ReadValue(uint8_t selector, uint16_t* value);
    // One expansion exchange: transmit[0] is the exchange code; the receive
    // buffer takes the same number of bytes.
    bool ExpansionExchange(const uint8_t* transmit, uint8_t* receive, unsigned length);
    bool Reset();
    // Any command sent with the fixed frame length of its code (the payload
    // zero-padded; factory test: register access, bare settings). The fixed
    // answer of the code goes to answer. False for an unknown code or a
    // payload longer than the frame.
    bool SendCommand(uint8_t code, const uint8_t* payload, unsigned payloadSize, uint8_t* answer = nullptr,
                     unsigned answerSize = 0);
    // Sets one byte of the configuration block (sent by SendConfiguration).
    bool SetConfigurationByte(unsigned index, uint8_t value);

    // Controller event 1 (sub = input group, value = the group's state word).
    void ProcessInputStatus(const ControllerEvent& record);

    // Answer length of a reader-channel read for the reader's format.
    static unsigned ReaderAnswerLength(const McuReaderFormat& format);

    // Polls the status until the co-processor shows ready (bounded); the
    // last status read goes to last when not null.
    bool WaitReady(uint8_t* last = nullptr);
    // The last version answer as received (kMcuVersionSize bytes).
    const uint8_t* VersionAnswer() const { return m_versionAnswer; }
    // Version texts of the last version answer.
    const char* VersionDate() const { return m_versionDate; }
    const char* VersionTime() const { return m_versionTime; }
    const char* VersionBuild() const { return m_versionBuild; }
    uint8_t VersionMajor() const { return m_versionMajor; }
    uint8_t VersionMinor() const { return m_versionMinor; }
    // The identification of the host's controller information: u16 (version
    // answer bytes 2-3), date, time, build, major, minor (24 bytes).
    void GetIdentification(uint8_t* out) const;
    const uint8_t* Configuration() const { return m_config; }
    uint8_t ReaderActivity(unsigned channel) const { return channel < kMcuReaderChannels ? m_activity[channel] : 0; }

    // True when /dev/ICM0 cannot be opened or its jumper byte has bit 3
    // clear: the factory-test jumper is set.
    static bool IsAteJumperSet();

    McuLinkHooks hooks;
    // The format of the reader on channel 0..3 (its card-format driver);
    // may be set and cleared while the link runs.
    typedef std::function<McuReaderFormat(unsigned channel)> ReaderFormatSource;
    void SetReaderFormatSource(ReaderFormatSource source);
    bool HasReaderFormatSource() const;
    // Ends the link's event and interrupt threads (done by the destructor;
    // the orderly stop does it before the controller and the inputs go, to
    // which those threads post and report). Commands get no answer after it.
    void StopThreads();

private:
    struct Mailbox;

    bool Open(const uint8_t* pcbData);
    bool Start();
    bool StartThread(void* (*entry)(void*), std::atomic<uint8_t>& running, pthread_t& thread, bool& started);
    void CheckFirmware();
    uint8_t ProgramImage(const uint8_t* image);
    bool WriteBlock(const uint8_t* image, unsigned block);
    void SetDefaultConfiguration();

    // One command under the link mutex: frame = code + payload; the answer
    // (answerSize bytes at most) is copied to answer.
    bool Send(uint8_t code, const uint8_t* payload, unsigned payloadSize, unsigned answerLength, uint8_t* answer,
              unsigned answerSize, bool force);
    // Up to three tries of the frame that prepare sets up, under the link mutex.
    bool RunTries(unsigned waitMs, const std::function<void()>& prepare);
    // Waits for the acknowledgement of one try (waitMs long; the program's
    // clock reaches untilMs at its end); true when it came.
    bool WaitAnswer(unsigned waitMs, uint64_t untilMs);
    bool Transfer(uint32_t length, const uint8_t* transmit, uint8_t* receive);
    bool Request(unsigned long request, void* in, unsigned inSize);
    bool PollStatus(uint8_t* status);
    bool Register(uint32_t processId);

    static void* EventEntry(void* self);
    static void* InterruptEntry(void* self);
    void EventThread();
    void InterruptThread();
    void OnNotification();
    void OnSend();
    void Post(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload);

    PThreadMutex m_hookMutex;
    ReaderFormatSource m_readerFormat;
    uint8_t m_initialized = 0;
    std::atomic<uint8_t> m_present{0};
    uint8_t m_expansion = 0;
    std::atomic<uint8_t> m_eventReported{0};
    char m_versionDate[9] = {};
    char m_versionTime[9] = {};
    char m_versionBuild[5] = {};
    uint8_t m_versionMajor = 0;
    uint8_t m_versionMinor = 0;
    uint16_t m_versionValue1 = 0;
    uint16_t m_versionValue2 = 0;
    uint8_t m_versionAnswer[kMcuVersionSize] = {};
    PThreadEvent m_resetWait;
    std::atomic<uint8_t> m_commFailure{0};
    HANDLE m_handle;
    pthread_t m_eventThread{};
    std::shared_ptr<Mailbox> m_mailbox;
    pthread_t m_interruptThread{};
    PThreadEvent m_answerEvent;
    uint8_t m_firmwareResult = MCU_FIRMWARE_NO_IMAGE;
    uint8_t m_trim = 128;
    uint8_t m_config[kMcuConfigurationSize] = {};
    uint8_t m_flagA[kMcuOutputCount];
    uint8_t m_flagB[kMcuOutputCount] = {};
    PThreadMutex m_linkMutex{true};
    uint8_t m_frame[kMcuFrameSize] = {};
    uint8_t m_answer[kMcuAnswerSize] = {};
    SpiTransferDescriptor m_descriptor = {};
    std::atomic<uint8_t> m_command{0};
    std::atomic<unsigned> m_expected{0};
    std::atomic<bool> m_stop{false};
    std::atomic<uint8_t> m_eventRunning{0};
    std::atomic<uint8_t> m_interruptRunning{0};
    std::atomic<bool> m_answered{false};
    uint8_t m_pendingBits = 0;   // under the mailbox lock
    uint8_t m_workBits = 0;
    uint8_t m_againBits = 0;
    uint8_t m_activity[kMcuReaderChannels] = {};
    uint32_t m_inputWords[2] = {0, 0};
    bool m_eventStarted = false;
    bool m_interruptStarted = false;
};
