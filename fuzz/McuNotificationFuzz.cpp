// The messages of the co-processor as the link takes them: the model of
// the co-processor on the simulated board raises its interrupts for cards,
// keys, digits, input changes and its own restart, and the bytes the link
// reads from it (notification heads, interrupt bits, reader-channel and
// input-group answers, status and version answers) may be replaced by the
// input's bytes on their way. The reader data and input words the link
// posts are handed on as the controller does (the input words to the
// link's input status), and must stay inside their records.
//
// The link runs its own event and interrupt threads (the co-processor's
// signal), so the order in which they read is the co-processor's; each
// record waits until the link has posted what it brought, or a short time.
//
// Input: a setup byte (the four reader channels' formats, two bits each:
// not ready, Wiegand 26, clock-and-data 10 digits, other), then records
// [op][length][bytes]:
//   op & 7 == 0  a Wiegand card on channel op >> 3 & 3: bytes[0] the bit
//                count, the rest its bits
//   op & 7 == 1  digits on channel op >> 3 & 3 (bytes as digits)
//   op & 7 == 2  a key on channel op >> 3 & 3 (bytes[0])
//   op & 7 == 3  input bytes[0] % 16 opens (bytes[1] bit 0) or closes
//   op & 7 == 4  the next bytes the link reads are replaced: bytes[0] the
//                count of reads to pass first, the rest the bytes
//   op & 7 == 5  the co-processor restarts
//   op & 7 == 6  input words for the link's input status: [group][word u32] ...
//   op & 7 == 7  the reader's tamper switch on channel op >> 3 & 3 (op bit 5:
//                alarm, else restoral)
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "FuzzBoard.h"
#include "FuzzInput.h"
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "platform/BoardDevice.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"

namespace {

using fuzzinput::Require;

// /dev/SPI0: the co-processor model, with the bytes the link receives
// replaced where the input says.
class ReplacedAnswers : public SimDevice {
public:
    explicit ReplacedAnswers(std::shared_ptr<SimCoProcessor> model) : m_model(std::move(model)) {}

    int Open(int flags) override { return m_model->Open(flags); }
    ssize_t Read(int fd, void* buffer, size_t length) override { return m_model->Read(fd, buffer, length); }
    ssize_t Write(int fd, const void* buffer, size_t length) override { return m_model->Write(fd, buffer, length); }
    void Closed(int fd) override { m_model->Closed(fd); }
    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        const int result = m_model->Ioctl(fd, request, arg);
        if (request != kMcuSpiTransfer || arg == nullptr || result < 0)
            return result;
        const SpiTransferDescriptor& d = *static_cast<const SpiTransferDescriptor*>(arg);
        uint8_t* receive = reinterpret_cast<uint8_t*>(d.receive);
        std::lock_guard<std::mutex> lock(m_lock);
        if (receive == nullptr || m_replacements.empty())
            return result;
        if (m_skip > 0) {
            --m_skip;
            return result;
        }
        for (uint32_t i = 0; i < d.length && !m_replacements.empty(); ++i) {
            receive[i] = m_replacements.front();
            m_replacements.pop_front();
        }
        return result;
    }

    void Replace(unsigned skip, const uint8_t* bytes, size_t count)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_skip = skip;
        m_replacements.assign(bytes, bytes + count);
    }
    void Clear() { Replace(0, nullptr, 0); }

private:
    std::shared_ptr<SimCoProcessor> m_model;
    std::mutex m_lock;
    unsigned m_skip = 0;
    std::deque<uint8_t> m_replacements;
};

McuReaderFormat g_formats[kMcuReaderChannels];

struct Fixture {
    std::shared_ptr<SimCoProcessor> model;
    std::shared_ptr<ReplacedAnswers> line;
    CController* controller = nullptr;
    CMcuCoProcessor* link = nullptr;

    Fixture()
    {
        fuzzboard::MakeBoard("mcu-fuzz");
        Require(SignalThread::Start());
        model = RegisterCoProcessorModel();
        line = std::make_shared<ReplacedAnswers>(model);
        RegisterSimDevice("/dev/SPI0", line);
        controller = new CController(false);
        g_Controller = controller;
        link = new CMcuCoProcessor(nullptr);
        Require(link->IsInitialized());
        link->hooks.inputDefinition = [](unsigned input, uint8_t* definition, unsigned size) {
            memset(definition, 0, size);
            definition[0] = static_cast<uint8_t>(1 + input % 3);
            return true;
        };
        link->hooks.inputConfiguration = [](unsigned input) { return static_cast<uint8_t>(input % 3); };
        link->SetReaderFormatSource([](unsigned channel) {
            return channel < kMcuReaderChannels ? g_formats[channel] : McuReaderFormat();
        });
        atexit(TearDown);
    }

    static void TearDown()
    {
        Fixture& f = Get();
        delete f.link;
        f.link = nullptr;
        g_Controller = nullptr;
        delete f.controller;
        f.controller = nullptr;
        UnregisterCoProcessorModel();
        SignalThread::Stop();
    }

    // Takes the events the link posted; true when one came.
    bool TakeEvents()
    {
        bool any = false;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e)) {
            any = true;
            if (e.type == CONTROLLER_EVENT_MCU_DATA) {
                Require(e.sub <= 1);
                link->ProcessInputStatus(e);
            } else if (e.type == CONTROLLER_EVENT_READER_DATA) {
                Require(e.sub < kMcuReaderChannels);
            } else if (e.type == CONTROLLER_EVENT_MCU_STATUS) {
                link->ClearRestartPending();
            }
        }
        return any;
    }

    // Until the link posted something, or about 20 ms.
    void Settle()
    {
        for (int i = 0; i < 20; ++i) {
            if (TakeEvents())
                return;
            Sleep(1);
        }
    }

    static Fixture& Get()
    {
        static Fixture* f = new Fixture();
        return *f;
    }
};

std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s.empty() ? "0" : s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Before any thread of the process exists: the signals go to the
    // signal thread.
    Require(SignalThread::BlockSignals());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    Fixture& f = Fixture::Get();
    for (unsigned c = 0; c < kMcuReaderChannels; ++c) {
        McuReaderFormat format;
        switch ((data[0] >> (2 * c)) & 3) {
        case 1: format.kind = McuReaderFormat::Wiegand; format.largest = 26; break;
        case 2: format.kind = McuReaderFormat::ClockData; format.largest = 10; break;
        case 3: format.kind = McuReaderFormat::Other; break;
        default: break;
        }
        g_formats[c] = format;
    }
    fuzzinput::Records records(data + 1, size - 1, 1);
    fuzzinput::Record record;
    while (records.Next(&record)) {
        const uint8_t op = record.op;
        const size_t length = record.length;
        const uint8_t* bytes = record.bytes;
        const unsigned channel = (op >> 3) & 3;
        bool waits = true;
        switch (op & 7) {
        case 0:
            waits = length >= 1 && f.model->PresentWiegand(channel, bytes[0], Hex(bytes + 1, length - 1)).empty();
            break;
        case 1: {
            std::string digits;
            for (size_t i = 0; i < length; ++i)
                digits += static_cast<char>('0' + bytes[i] % 10);
            waits = f.model->PresentDigits(channel, digits).empty();
            break;
        }
        case 2:
            waits = length >= 1 && f.model->PresentKey(channel, static_cast<char>(bytes[0])).empty();
            break;
        case 3:
            waits = length >= 2 && f.model->SetInput(bytes[0] % kMcuInputCount, (bytes[1] & 1) != 0).empty();
            break;
        case 4:
            if (length >= 1)
                f.line->Replace(bytes[0] % 8, bytes + 1, length - 1);
            waits = false;
            break;
        case 5:
            f.model->Restart();
            break;
        case 6:
            for (size_t i = 0; i + 5 <= length; i += 5) {
                ControllerEvent e;
                memset(&e, 0, sizeof(e));
                e.type = CONTROLLER_EVENT_MCU_DATA;
                e.sub = bytes[i] & 1;
                e.value = static_cast<uint32_t>(bytes[i + 1]) | static_cast<uint32_t>(bytes[i + 2]) << 8 |
                          static_cast<uint32_t>(bytes[i + 3]) << 16 | static_cast<uint32_t>(bytes[i + 4]) << 24;
                f.link->ProcessInputStatus(e);
            }
            waits = false;
            break;
        default:
            waits = f.model->PresentReaderTamper(channel, (op & 0x20) != 0).empty();
            break;
        }
        if (waits)
            f.Settle();
    }
    f.line->Clear();
    f.Settle();
    f.TakeEvents();
    return 0;
}
