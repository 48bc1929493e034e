// The card reader of one door: its configuration (CardReaders.DAT), its
// card-format driver, its keypad, and the handling of every reader-data
// controller event of the reader (keys, reader replies, tamper reports,
// card data for the driver, one raw capture for diagnostics).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include "access/CCardDriver.h"
#include "access/ReaderConfiguration.h"
#include "core/ControllerEvent.h"

class CController;
class CKeypad;

// One raw read as the host gets it with event record 21.
struct RawCardCapture {
    uint16_t door;         // door index
    uint8_t flags;         // bit 4 clock-and-data, 5 read flag, 6 count overflow, 7 error
    uint8_t length;        // bits or digits
    uint8_t count;         // bytes taken
    uint8_t bytes[32];
};

// What the readers need from components beside and above them. Unset hooks
// answer "not there".
struct CardReaderHooks {
    // The keypad of a reader (created when the configuration asks for one).
    std::function<CKeypad*(unsigned door)> createKeypad;
    std::function<void(CKeypad*)> deleteKeypad;
    // The board status LED flashes for ms.
    std::function<void(unsigned ms)> flashStatusLed;
    // A door event (reader tamper 51/52, keypad activations 30..33).
    std::function<void(unsigned door, unsigned code)> postDoorEvent;
    // Relay and relay-group actions (on, source).
    std::function<void(unsigned relay, bool on, unsigned source)> relayEventAction;
    std::function<void(unsigned group, bool on, unsigned source)> relayGroupEventAction;
    // The current access of the door came from its paired reader.
    std::function<bool(unsigned door)> pairedAccess;
    // The host's raw-capture mode: asked, cleared, and the captured read.
    std::function<bool()> rawCaptureMode;
    std::function<void()> clearRawCaptureMode;
    std::function<void(const RawCardCapture&)> reportRawCardData;
    // One byte of the door's definition (arm-request key 743, postpone key 747).
    std::function<uint8_t(unsigned door, unsigned offset)> doorDefinitionByte;
};

class CCardReader {
public:
    static const unsigned kReaderCount = 16;
    static const uint32_t kComponentType = 6;
    static const uint8_t kKindKey = 4;
    static const uint8_t kKindWiegandKey = 5;
    static const uint8_t kKindReply = 13;

    explicit CCardReader(unsigned door);
    ~CCardReader();
    CCardReader(const CCardReader&) = delete;
    CCardReader& operator=(const CCardReader&) = delete;

    bool IsReady() const { return m_ready != 0; }
    unsigned GetDoorIndex() const { return m_door; }
    CCardDriver& Driver() { return *m_driver; }
    CKeypad* GetKeypad() const { return m_keypad; }

    void ResetConfiguration();
    void GetConfiguration(ReaderConfiguration* out) const;
    const ReaderConfiguration& Configuration() const { return m_config; }
    void SetConfiguration(const ReaderConfiguration& in, bool apply);
    void ApplyConfiguration();

    bool HasKeypad() const { return m_config.keypadPresent != 0; }
    uint8_t GetKeypadType() const { return m_config.keypadType; }
    uint8_t GetCardReaderPresent() const { return m_config.cardReader; }
    uint8_t GetTwoCardSchedule() const { return m_config.twoCardSchedule; }
    uint8_t GetOption3() const { return m_config.option; }
    uint8_t GetCardPlusPinSchedule() const { return m_config.cardPlusPinSchedule; }
    uint8_t GetKeyCode(unsigned i) const { return i < 4 ? m_config.keys[i].keyCode : 0; }
    uint8_t GetArmRequestKey() const;
    uint8_t GetPostponeRequestKey() const;

    // A reader reply is awaited (the next kind-13 read is taken as the reply).
    void SetReplyWait(bool on) { m_replyWait = on ? 1 : 0; }
    bool IsReplyWait() const { return m_replyWait != 0; }
    uint16_t GetReplyValue() const { return m_replyValue; }
    uint8_t GetTamperState() const { return m_tamperState; }

    void ProcessReaderBufferEvent(const ControllerEvent& record);
    uint8_t TranslateKey(uint8_t raw);
    void ActivateKeypadKey(unsigned i);
    void ReportRawCardData(const ControllerEvent& record);

    // The readers of the process, reader n of door n.
    static void CreateReaders();
    static void DeleteReaders();
    static CCardReader* GetReader(unsigned door);
    static void ApplyAllConfigurations();
    // Controller event 4 to the reader of its sub-code; owner of CardReaders.DAT.
    static void InstallHandlers(CController* controller);
    static void RemoveHandlers(CController* controller);
    static int SaveCardReaders();
    static bool LoadCardReaders();

    static CardReaderHooks& Hooks();

private:
    void Post(uint16_t type, uint16_t sub, uint64_t value) const;
    void PostKey(unsigned door, uint8_t key) const;

    uint8_t m_ready = 0;
    uint32_t m_door = 0;
    CKeypad* m_keypad = nullptr;
    std::unique_ptr<CCardDriver> m_driver;
    ReaderConfiguration m_config = {};
    uint8_t m_replyWait = 0;
    uint16_t m_replyValue = 0;
    uint8_t m_tamperState = 0;   // 0 not yet reported, 1 in alarm, 2 normal
};
