/*
 * Plays the co-processor behind /dev/SPI0 in memory. Ioctl passes transfers to Transfer: one that
 * starts with a non-zero byte is a frame, checked by Frame and carried out by Execute, while a
 * leading zero clocks out what waits in m_queue, first a head byte and in the next transfer its
 * body. The Present methods and SetInput play the outside world and report through RaiseInterrupt
 * into the same queue. Entry points that touch the state take m_mutex; helpers such as Deliver,
 * Load and Reset expect it held.
 */
#include "devices/sim/SimCoProcessor.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"

namespace {

// A Wiegand frame's head byte is the bit count less 3, at most 248 - 3 = 245, so it cannot be
// mistaken for kReadError.
const unsigned kMaxWiegandBits = 248;   // 31 data bytes
const unsigned kMaxDigits = 59;         // 62 nibbles with sentinels and check digit
const uint8_t kReadError = 0xFF;

// The firmware the model comes with: version 2.1, build 13, 2026-01-15
// 10:30:00, program up to 0xEFFF.
const uint8_t kFactoryVersion[kMcuVersionSize] = {0x21, 0x13, 0x00, 0x01, 26, 1, 15, 10, 30, 0, 0xEF, 0xFF};

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Follows the ioctl convention: -1 with the reason in errno.
int Fail(int error)
{
    errno = error;
    return -1;
}

}  // namespace

SimCoProcessor::SimCoProcessor() : m_flash(kMcuImageSize, 0xFF)
{
    // The order matters: the version lies at offset 18, inside the filled range, and would be
    // overwritten by a later fill. MCU_READ_VERSION reads it back from the same place.
    memset(m_flash.data(), 0x5A, 0xEFFF - kMcuImageBase);
    memcpy(&m_flash[18], kFactoryVersion, sizeof(kFactoryVersion));
    m_config[0] = 0xF0;
}

// Hands out a real descriptor that can be closed like any other; the behaviour of the device is
// all in Ioctl.
int SimCoProcessor::Open(int)
{
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

// Holds the lock for the whole request, so a transfer and a reader or input change from another
// thread cannot mix.
int SimCoProcessor::Ioctl(int, unsigned long request, void* arg)
{
    const DeviceIoBlock* block = static_cast<const DeviceIoBlock*>(arg);
    if (block == nullptr)
        return Fail(EFAULT);
    MutexLocker lock(m_mutex);
    switch (request) {
    case kMcuSpiTransfer: {
        // The size must match exactly, and the descriptor is copied to a local so that the
        // caller's buffer needs no alignment.
        if (block->inBuffer == 0 || block->inSize != sizeof(SpiTransferDescriptor))
            return Fail(EINVAL);
        SpiTransferDescriptor d;
        memcpy(&d, reinterpret_cast<const void*>(block->inBuffer), sizeof(d));
        return Transfer(d);
    }
    case kMcuSpiReset:
        Reset();
        return 0;
    case kMcuSpiRegister: {
        if (block->inBuffer == 0 || block->inSize != sizeof(SpiRegistration))
            return Fail(EINVAL);
        SpiRegistration r;
        memcpy(&r, reinterpret_cast<const void*>(block->inBuffer), sizeof(r));
        // Signal compares this process id with its own before it raises anything.
        m_pid = r.processId;
        return 0;
    }
    case kMcuSpiExpansionOn:
        m_expansionMode = true;
        return 0;
    case kMcuSpiExpansionOff:
        m_expansionMode = false;
        return 0;
    default:
        return Fail(ENOTTY);
    }
}

// The port is called from Transfer with m_mutex held.
void SimCoProcessor::SetExpansionPort(ExpansionPort port)
{
    MutexLocker lock(m_mutex);
    m_expansionPort = std::move(port);
}

// Decides what a transfer means, in a fixed order: expansion mode, status poll, frame, pending
// body, next queue entry. An earlier case hides the later ones.
int SimCoProcessor::Transfer(const SpiTransferDescriptor& d)
{
    if (d.length == 0 || d.length > kMcuMaxExchange || d.transmit == 0 || d.receive == 0)
        return Fail(EINVAL);
    const uint8_t* tx = reinterpret_cast<const uint8_t*>(d.transmit);
    uint8_t* rx = reinterpret_cast<uint8_t*>(d.receive);
    // In this mode even a status poll or a frame goes to the port, and the queue is left alone.
    if (m_expansionMode) {
        // The modules on the expansion port answer; without any, the input
        // states read all clear.
        memset(rx, 0, d.length);
        if (m_expansionPort)
            m_expansionPort(tx, rx, d.length);
        ++m_taken[MCU_EXPANSION_EXCHANGE];
        return 0;
    }
    // A poll takes nothing from the queue, so it can be repeated without losing an answer.
    if (d.length == 1 && tx[0] == kMcuStatusPoll) {
        rx[0] = StatusByte();
        return 0;
    }
    if (tx[0] != 0) {
        // The receive buffer is filled only when the frame was well formed; a frame that was
        // ignored or not acknowledged also gets here with 0.
        int rc = Frame(tx, d.length);
        if (rc == 0)
            memset(rx, StatusByte(), d.length);
        return rc;
    }
    // Clocking out what the co-processor presents.
    if (m_bodyPending) {
        memset(rx, 0, d.length);
        // A short body is padded with zeros and a long one is cut at the transfer length. The rest
        // is dropped, because the body counts as read after one transfer.
        memcpy(rx, m_body.data(), m_body.size() < d.length ? m_body.size() : d.length);
        m_bodyPending = false;
        return 0;
    }
    // With an empty queue the whole answer is the status byte; otherwise the head replaces the
    // first byte.
    memset(rx, StatusByte(), d.length);
    if (!m_queue.empty()) {
        Presentation p = m_queue.front();
        m_queue.pop_front();
        rx[0] = p.head;
        if (p.hasBody) {
            m_body = p.body;
            m_bodyPending = true;
            // Remembered so that Frame can drop an unread answer body but keep an interrupt's
            // body.
            m_bodyIsInterrupt = p.interrupt;
        }
    }
    return 0;
}

// Checks and counts one frame, executes it and queues its acknowledgement. Only a wrong code or
// length fails the transfer; a frame that is swallowed or rejected returns 0, and the sender
// notices by the missing acknowledgement.
int SimCoProcessor::Frame(const uint8_t* frame, uint32_t length)
{
    uint8_t code = frame[0];
    unsigned expected = McuFrameLength(code);
    if (expected == 0 || length != expected) {
        ++m_refused;
        ZR5_LOG(3, "co-processor model: frame %u of %u bytes refused\n", code, length);
        return Fail(EINVAL);
    }
    // Counted before the frame can be swallowed, so FramesReceived may exceed FramesTaken.
    ++m_received[code];
    if (!m_answering)
        return 0;
    if (m_ignore != 0) {
        --m_ignore;
        return 0;
    }
    std::vector<uint8_t> answer;
    if (!Execute(code, frame + 1, answer)) {
        ++m_refused;
        return 0;   // not acknowledged
    }
    ++m_taken[code];
    // A new frame ends whatever acknowledgement was left unread.
    for (auto it = m_queue.begin(); it != m_queue.end();)
        it = it->interrupt ? it + 1 : m_queue.erase(it);
    if (!m_bodyIsInterrupt)
        m_bodyPending = false;
    // Reader answers vary in length, so they are named here beside the codes with a fixed answer
    // length.
    bool hasBody = McuFixedAnswerLength(code) != 0 || (code >= MCU_READ_READER_0 && code < MCU_READ_READER_0 + 4);
    m_queue.push_back(Presentation{code, hasBody, answer, false});
    Signal();
    // The acknowledgement is queued first; loading the next waiting frame can then raise the
    // channel's interrupt again for a further read.
    if (code >= MCU_READ_READER_0 && code < MCU_READ_READER_0 + 4) {
        unsigned c = code - MCU_READ_READER_0;
        if (!m_waiting[c].empty()) {
            std::vector<uint8_t> next = m_waiting[c].front();
            m_waiting[c].pop_front();
            Load(c, next);
        }
    }
    return 0;
}

// Carries out one frame; p points behind the code byte and answer receives the body. False means
// no acknowledgement, and it leaves the state as it was.
bool SimCoProcessor::Execute(uint8_t code, const uint8_t* p, std::vector<uint8_t>& answer)
{
    // Outside Running only the version, status and programming frames are taken.
    if (m_mode != Running && code != MCU_READ_VERSION && code != MCU_READ_STATUS && code != MCU_PROGRAM_CONTROL &&
        code != MCU_WRITE_BLOCK)
        return false;
    switch (code) {
    case MCU_READ_VERSION:
        answer.assign(m_flash.begin() + 18, m_flash.begin() + 30);
        // Reading the version after programming has ended is what puts the model back into
        // Running.
        if (m_mode == Programmed)
            m_mode = Running;
        return true;
    case MCU_READ_STATUS:
        answer = {static_cast<uint8_t>(m_mode == Running ? kMcuStatusApplicationRunning : kMcuStatusNoApplication), 0};
        return true;
    case MCU_REGISTER:
        // The mask keeps the index in 0 to 15; the value written is echoed as the answer.
        m_registers[p[0] & 0x0F] = p[1];
        answer = {p[1]};
        return true;
    case MCU_PROGRAM_CONTROL:
        // 0 erases the flash and opens programming from any mode; 9 closes it and is refused
        // unless programming is open.
        if (p[0] == 0) {
            std::fill(m_flash.begin(), m_flash.end(), 0xFF);
            m_mode = Programming;
            return true;
        }
        if (p[0] == 9 && m_mode == Programming) {
            m_mode = Programmed;
            return true;
        }
        return false;
    case MCU_WRITE_BLOCK: {
        // The address is high byte first and is an offset into m_flash: 0x01, 0x20 gives 288, a
        // multiple of 32. A block that is unaligned or runs past the image is refused.
        unsigned address = (p[0] << 8) | p[1];
        if (m_mode != Programming || address % 32 != 0 || address + 32 > kMcuImageSize)
            return false;
        memcpy(&m_flash[address], p + 2, 32);
        return true;
    }
    case MCU_CONFIGURATION:
        memcpy(m_config, p, sizeof(m_config));
        return true;
    case MCU_OUTPUT_FLAGS:
        m_outputFlags = Le32(p);
        return true;
    case MCU_INPUT_CONFIGURATION: {
        if (p[0] >= kMcuInputCount)
            return false;
        unsigned group = p[0] / 8;
        // A changed flag can turn the reported state around although the contact did not move, so
        // the word is compared before and after.
        uint32_t before = InputWordLocked(group);
        m_inputFlags[p[0]] = p[1];
        if (InputWordLocked(group) != before)
            RaiseInterrupt(group ? kMcuIrqInputs1 : kMcuIrqInputs0);
        return true;
    }
    case 10: case 11: case 12: case 13: {
        unsigned c = code - MCU_READ_READER_0;
        // Reading empties the channel, and Frame then loads the next waiting frame. An empty
        // channel answers with the single byte kReadError.
        answer = m_loaded[c] ? m_frames[c] : std::vector<uint8_t>{kReadError};
        m_loaded[c] = false;
        return true;
    }
    case MCU_OUTPUTS_OFF: {
        // Output m is bit 8 + m of the mask below 8, bit m - 8 from 8 up.
        uint32_t mask = Le32(p);
        // A mask of 0x0101, for example, switches off output 0 (bit 8) and output 8 (bit 0).
        for (unsigned m = 0; m < kMcuOutputCount; ++m)
            if (mask & (1u << (m < 8 ? 8 + m : m - 8)))
                m_outputsOn &= static_cast<uint16_t>(~(1u << m));
        m_lastOutput[0].assign(p, p + 4);
        return true;
    }
    case MCU_OUTPUT_ON: case MCU_OUTPUT_PATTERN:
        if (p[0] >= kMcuOutputCount)
            return false;
        m_outputsOn |= static_cast<uint16_t>(1u << p[0]);
        // The other parameter bytes are only stored for LastOutputCommand; no timing is played, so
        // the output stays on until an off command or Restart.
        m_lastOutput[code - MCU_OUTPUTS_OFF].assign(p, p + (code == MCU_OUTPUT_ON ? 4 : 6));
        return true;
    case MCU_READ_INPUTS_0: case MCU_READ_INPUTS_1: {
        uint32_t w = InputWordLocked(code - MCU_READ_INPUTS_0);
        // Sent low byte first. InputWordLocked fills only the low eight bits, so the upper three
        // bytes are zero.
        answer = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                  static_cast<uint8_t>(w >> 24)};
        return true;
    }
    case MCU_READ_VALUE:
        answer = {0, 0};
        return true;
    default:   // settings the model only takes
        return true;
    }
}

// A channel holds one frame at a time. Later ones wait in order until the loaded one has been
// read, so none is overwritten.
void SimCoProcessor::Deliver(unsigned channel, const std::vector<uint8_t>& frame)
{
    if (m_loaded[channel])
        m_waiting[channel].push_back(frame);
    else
        Load(channel, frame);
}

void SimCoProcessor::Load(unsigned channel, const std::vector<uint8_t>& frame)
{
    m_frames[channel] = frame;
    m_loaded[channel] = true;
    // Bit 0 to 3 of the interrupt byte names the channel: channel 2 raises 0x04.
    RaiseInterrupt(static_cast<uint8_t>(1u << channel));
}

// Adds the bits to an interrupt still in the queue, or queues a new one and signals. Merging needs
// no second signal, since that entry was signalled when queued. An interrupt whose head has
// already been clocked out is no longer in the queue, so new bits then get their own entry.
void SimCoProcessor::RaiseInterrupt(uint8_t bits)
{
    if (m_holdInterrupts) {
        m_heldBits |= bits;
        return;
    }
    for (Presentation& p : m_queue) {
        if (p.interrupt) {
            p.body[0] |= bits;
            return;
        }
    }
    m_queue.push_back(Presentation{kMcuStatusRunning, true, {bits}, true});
    Signal();
}

void SimCoProcessor::Signal()
{
    // Only a registered process that takes the signal on its signal thread
    // is notified; any other would be ended by it.
    if (m_pid == 0 || m_pid != static_cast<uint32_t>(getpid()) || !SignalThread::IsRunning())
        return;
    SignalThread::Raise(kMcuSignal);
}

// The programming modes come before m_ready, so SetReady shows only while the model is running.
uint8_t SimCoProcessor::StatusByte() const
{
    switch (m_mode) {
    case Programming: return kMcuStatusProgramming;
    case Programmed: return kMcuStatusProgrammed;
    default: return m_ready ? kMcuStatusRunning : 0x40;
    }
}

// Builds the states of the eight inputs of a group, 1 for a contact away from its normal position.
// Input 10 is bit 2 of group 1; set as normally open, it reads 1 while closed and 0 while open.
uint32_t SimCoProcessor::InputWordLocked(unsigned group) const
{
    uint32_t w = 0;
    for (unsigned i = 0; i < 8; ++i) {
        unsigned n = 8 * group + i;
        // Bit 6 of the input's flags: the contact is normally open.
        bool normallyOpen = (m_inputFlags[n] & 0x40) != 0;
        if (m_contacts[n] != normallyOpen)
            w |= 1u << i;
    }
    return w;
}

// Drops the queue, the reader frames and the configuration, but keeps the flash, the contacts and
// the outputs. The caller holds the lock.
void SimCoProcessor::Reset()
{
    m_mode = Running;
    m_queue.clear();
    m_bodyPending = false;
    m_expansionMode = false;
    for (unsigned c = 0; c < kMcuReaderChannels; ++c) {
        m_loaded[c] = false;
        m_waiting[c].clear();
    }
    memset(m_config, 0, sizeof(m_config));
    m_config[0] = 0xF0;
    // Must come after the queue is cleared, or the event would be lost with it.
    RaiseInterrupt(kMcuIrqEvent);
}

// ---- what the readers and inputs deliver ----

std::string SimCoProcessor::PresentWiegand(unsigned reader, unsigned bits, const std::string& hex)
{
    if (reader >= kMcuReaderChannels)
        return "reader " + std::to_string(reader + 1) + " is not on the co-processor";
    if (bits < 3 || bits > kMaxWiegandBits)
        return "bit count must be 3-" + std::to_string(kMaxWiegandBits);
    std::string digits = hex;
    // A bare "0x" is not stripped and fails below, because x is no hex digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 2 * (kMaxWiegandBits / 8))
        return "bad hex value";
    // The value is right-aligned, with its lowest bit in bit 0 of frame[1]. For 26 bits and "1A"
    // the frame has 5 bytes: 23, 0x1A and three zeros.
    std::vector<uint8_t> frame(1 + (bits + 7) / 8, 0);
    frame[0] = static_cast<uint8_t>(bits - 3);
    unsigned bit = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, bit += 4) {
        int v = HexDigit(*it);
        if (v < 0)
            return "bad hex value";
        for (unsigned k = 0; k < 4; ++k) {
            // Only set bits are held against the bit count, so leading zeros are allowed: "07"
            // fits 3 bits, "8" does not.
            if (((v >> k) & 1) == 0)
                continue;
            if (bit + k >= bits)
                return "value has more than " + std::to_string(bits) + " bits";
            frame[1 + (bit + k) / 8] |= static_cast<uint8_t>(1u << ((bit + k) % 8));
        }
    }
    // Everything before this works on locals, so a refused value never takes the lock.
    MutexLocker lock(m_mutex);
    Deliver(reader, frame);
    return "";
}

std::string SimCoProcessor::PresentDigits(unsigned reader, const std::string& digits)
{
    if (reader >= kMcuReaderChannels)
        return "reader " + std::to_string(reader + 1) + " is not on the co-processor";
    if (digits.empty() || digits.size() > kMaxDigits)
        return "1-" + std::to_string(kMaxDigits) + " digits";
    // Start sentinel, the digits, end sentinel, check digit (exclusive-or).
    std::vector<uint8_t> nibbles = {15};
    for (char c : digits) {
        if (c < '0' || c > '9')
            return "digits must be 0-9";
        nibbles.push_back(static_cast<uint8_t>(c - '0'));
    }
    nibbles.push_back(15);
    uint8_t check = 0;
    for (uint8_t n : nibbles)
        check ^= n;
    nibbles.push_back(check);
    std::vector<uint8_t> frame(1 + (nibbles.size() + 1) / 2, 0);
    frame[0] = static_cast<uint8_t>(digits.size() + 3);
    for (size_t k = 0; k < nibbles.size(); ++k)
        frame[1 + k / 2] |= static_cast<uint8_t>(nibbles[k] << ((k % 2) ? 4 : 0));
    MutexLocker lock(m_mutex);
    Deliver(reader, frame);
    return "";
}

// Turns the character into a key code, 0 to 9 for digits, 10 for * and 11 for #, and leaves the
// framing to DeliverKeyCode.
std::string SimCoProcessor::PresentKey(unsigned reader, char key)
{
    if (reader >= kMcuReaderChannels)
        return "reader " + std::to_string(reader + 1) + " is not on the co-processor";
    uint8_t raw;
    if (key >= '0' && key <= '9')
        raw = static_cast<uint8_t>(key - '0');
    else if (key == '*')
        raw = 10;
    else if (key == '#')
        raw = 11;
    else
        return "key must be 0-9, * or #";
    MutexLocker lock(m_mutex);
    DeliverKeyCode(reader, raw);
    return "";
}

std::string SimCoProcessor::PresentReaderTamper(unsigned reader, bool alarm)
{
    if (reader >= kMcuReaderChannels)
        return "reader " + std::to_string(reader + 1) + " is not on the co-processor";
    MutexLocker lock(m_mutex);
    // The tamper state travels as a key code; 14 and 15 lie above the keys' 0 to 11.
    DeliverKeyCode(reader, alarm ? 15 : 14);
    return "";
}

void SimCoProcessor::DeliverKeyCode(unsigned reader, uint8_t raw)
{
    // A clock-and-data channel hands in one key; a Wiegand keypad sends the
    // key and its complement in one 8-bit frame.
    bool clockData = (m_config[1] >> (2 * reader + 1)) & 1;
    std::vector<uint8_t> frame;
    if (clockData)
        frame = {4, 0, raw};
    else
        frame = {5, static_cast<uint8_t>(((~raw & 0x0F) << 4) | raw)};
    Deliver(reader, frame);
}

// Moves a contact and raises its group's interrupt only if the reported word changed; setting the
// same state twice is silent.
std::string SimCoProcessor::SetInput(unsigned input, bool open)
{
    if (input >= kMcuInputCount)
        return "input " + std::to_string(input + 1) + " is not on the co-processor";
    MutexLocker lock(m_mutex);
    unsigned group = input / 8;
    uint32_t before = InputWordLocked(group);
    m_contacts[input] = open;
    if (InputWordLocked(group) != before)
        RaiseInterrupt(group ? kMcuIrqInputs1 : kMcuIrqInputs0);
    return "";
}

// ---- state ----

std::vector<uint8_t> SimCoProcessor::Configuration() const
{
    MutexLocker lock(m_mutex);
    return std::vector<uint8_t>(m_config, m_config + sizeof(m_config));
}

// Gives the contact itself, true for open, without the normally-open flag that InputWord applies.
// A number out of range reads false.
bool SimCoProcessor::InputOpen(unsigned input) const
{
    MutexLocker lock(m_mutex);
    return input < kMcuInputCount && m_contacts[input];
}

uint32_t SimCoProcessor::InputWord(unsigned group) const
{
    MutexLocker lock(m_mutex);
    return group < 2 ? InputWordLocked(group) : 0;
}

uint32_t SimCoProcessor::OutputFlagMask() const
{
    MutexLocker lock(m_mutex);
    return m_outputFlags;
}

uint16_t SimCoProcessor::OutputsOn() const
{
    MutexLocker lock(m_mutex);
    return m_outputsOn;
}

std::vector<uint8_t> SimCoProcessor::LastOutputCommand(uint8_t code) const
{
    MutexLocker lock(m_mutex);
    // The range check keeps the index inside m_lastOutput; other codes give an empty result.
    if (code < MCU_OUTPUTS_OFF || code > MCU_OUTPUT_PATTERN)
        return {};
    return m_lastOutput[code - MCU_OUTPUTS_OFF];
}

unsigned SimCoProcessor::FramesReceived(uint8_t code) const
{
    MutexLocker lock(m_mutex);
    return m_received[code];
}

unsigned SimCoProcessor::FramesTaken(uint8_t code) const
{
    MutexLocker lock(m_mutex);
    return m_taken[code];
}

// Counts both malformed frames and well-formed ones that Execute turned down.
unsigned SimCoProcessor::FramesRefused() const
{
    MutexLocker lock(m_mutex);
    return m_refused;
}

std::vector<uint8_t> SimCoProcessor::Flash() const
{
    MutexLocker lock(m_mutex);
    return m_flash;
}

// While off, well-formed frames are counted as received and then dropped without an
// acknowledgement.
void SimCoProcessor::SetAnswering(bool on)
{
    MutexLocker lock(m_mutex);
    m_answering = on;
}

// The next count well-formed frames are dropped. The number does not run down while answering is
// off.
void SimCoProcessor::SetIgnoredFrames(unsigned count)
{
    MutexLocker lock(m_mutex);
    m_ignore = count;
}

void SimCoProcessor::SetReady(bool on)
{
    MutexLocker lock(m_mutex);
    m_ready = on;
}

// Stops the acknowledgements and changes the status byte of a running model; queued entries can
// still be clocked out.
void SimCoProcessor::Hang()
{
    MutexLocker lock(m_mutex);
    m_answering = false;
    m_ready = false;
}

// Undoes Hang and also clears what Reset keeps: input flags, output flags and switched outputs.
// The contacts stay, as they belong to the outside world.
void SimCoProcessor::Restart()
{
    MutexLocker lock(m_mutex);
    m_answering = true;
    m_ready = true;
    m_ignore = 0;
    memset(m_inputFlags, 0, sizeof(m_inputFlags));
    m_outputFlags = 0;
    m_outputsOn = 0;
    Reset();
}

void SimCoProcessor::HoldInterrupts(bool on)
{
    MutexLocker lock(m_mutex);
    m_holdInterrupts = on;
    // The hold is lifted and the held bits are cleared before raising; otherwise RaiseInterrupt
    // would only store them again. All that was held comes out as one interrupt.
    if (!on && m_heldBits != 0) {
        uint8_t bits = m_heldBits;
        m_heldBits = 0;
        RaiseInterrupt(bits);
    }
}

void SimCoProcessor::SetFlash(const std::vector<uint8_t>& image)
{
    MutexLocker lock(m_mutex);
    // A short image is padded with 0xFF and a long one is cut, so m_flash keeps the size that the
    // offsets in Execute rely on.
    m_flash.assign(kMcuImageSize, 0xFF);
    memcpy(m_flash.data(), image.data(), image.size() < kMcuImageSize ? image.size() : kMcuImageSize);
}

// ---- registration and the control socket ----

namespace {

std::mutex g_modelLock;
std::shared_ptr<SimCoProcessor> g_model;

// A decimal number in [low, high]; false for anything else.
bool ParseNumber(const std::string& text, unsigned low, unsigned high, unsigned& value)
{
    // Six digits reach at most 999999, so the sum below cannot overflow. On failure value is left
    // as it was.
    if (text.empty() || text.size() > 6)
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

// An empty refusal means success, the convention of the Present methods and SetInput.
std::string Answer(const std::string& refusal)
{
    return refusal.empty() ? "ok" : "error " + refusal;
}

}  // namespace

// Creates a model, makes it the current one and attaches it to the device path and the control
// socket. The commands check the form of their arguments and convert numbers from 1-based to
// 0-based; limits of the hardware are left to the model's methods.
std::shared_ptr<SimCoProcessor> RegisterCoProcessorModel()
{
    std::shared_ptr<SimCoProcessor> model = std::make_shared<SimCoProcessor>();
    {
        std::lock_guard<std::mutex> lock(g_modelLock);
        g_model = model;
    }
    RegisterSimDevice("/dev/SPI0", model);
    // The commands hold weak references, so they do not keep the model alive; once it is gone they
    // answer with an error.
    std::weak_ptr<SimCoProcessor> weak = model;
    auto readerArgs = [](const std::vector<std::string>& args, size_t count, unsigned& reader) -> std::string {
        if (args.size() != count)
            return "expected " + std::to_string(count) + " arguments";
        // Accepts up to 16; a reader beyond the co-processor's channels is refused by the Present
        // method with its own text.
        if (!ParseNumber(args[0], 1, 16, reader))
            return "reader must be 1-16";
        return "";
    };
    BoardControlSocket::RegisterCommand(
        "wiegand", "<reader 1-16> <bit count> <hex value>: the reader delivers a Wiegand frame",
        [weak, readerArgs](const std::vector<std::string>& args) {
            std::shared_ptr<SimCoProcessor> m = weak.lock();
            if (!m)
                return std::string("error no co-processor");
            unsigned reader = 0, bits = 0;
            std::string bad = readerArgs(args, 3, reader);
            if (bad.empty() && !ParseNumber(args[1], 1, 9999, bits))
                bad = "bad bit count";
            // Only the chosen branch is evaluated, so the model is not called when an argument was
            // bad.
            return Answer(bad.empty() ? m->PresentWiegand(reader - 1, bits, args[2]) : bad);
        });
    BoardControlSocket::RegisterCommand(
        "digits", "<reader 1-16> <decimal digits>: a clock-and-data card",
        [weak, readerArgs](const std::vector<std::string>& args) {
            std::shared_ptr<SimCoProcessor> m = weak.lock();
            if (!m)
                return std::string("error no co-processor");
            unsigned reader = 0;
            std::string bad = readerArgs(args, 2, reader);
            return Answer(bad.empty() ? m->PresentDigits(reader - 1, args[1]) : bad);
        });
    BoardControlSocket::RegisterCommand(
        "key", "<reader 1-16> <key>: a keypad key (0-9, *, #)",
        [weak, readerArgs](const std::vector<std::string>& args) {
            std::shared_ptr<SimCoProcessor> m = weak.lock();
            if (!m)
                return std::string("error no co-processor");
            unsigned reader = 0;
            std::string bad = readerArgs(args, 2, reader);
            // Checked before args[1][0] is taken, so an empty or longer key argument is refused
            // here.
            if (bad.empty() && args[1].size() != 1)
                bad = "key must be 0-9, * or #";
            return Answer(bad.empty() ? m->PresentKey(reader - 1, args[1][0]) : bad);
        });
    BoardControlSocket::RegisterCommand(
        "readertamper", "<reader 1-16> <0|1>: the reader's tamper switch in alarm (1) or restored (0)",
        [weak, readerArgs](const std::vector<std::string>& args) {
            std::shared_ptr<SimCoProcessor> m = weak.lock();
            if (!m)
                return std::string("error no co-processor");
            unsigned reader = 0, state = 0;
            std::string bad = readerArgs(args, 2, reader);
            if (bad.empty() && !ParseNumber(args[1], 0, 1, state))
                bad = "state must be 0 or 1";
            return Answer(bad.empty() ? m->PresentReaderTamper(reader - 1, state == 1) : bad);
        });
    BoardControlSocket::RegisterCommand(
        "input", "<number 1-256> <0|1>: the input's contact open (1) or closed (0)",
        [weak](const std::vector<std::string>& args) {
            std::shared_ptr<SimCoProcessor> m = weak.lock();
            if (!m)
                return std::string("error no co-processor");
            unsigned input = 0, state = 0;
            if (args.size() != 2)
                return std::string("error expected 2 arguments");
            if (!ParseNumber(args[0], 1, 256, input))
                return std::string("error input must be 1-256");
            if (!ParseNumber(args[1], 0, 1, state))
                return std::string("error state must be 0 or 1");
            return Answer(m->SetInput(input - 1, state == 1));
        });
    BoardControlSocket::RegisterCommand(
        "mcu", "<0|1>: the co-processor hangs (0) or starts again (1)",
        [weak](const std::vector<std::string>& args) {
            std::shared_ptr<SimCoProcessor> m = weak.lock();
            if (!m)
                return std::string("error no co-processor");
            unsigned state = 0;
            if (args.size() != 1 || !ParseNumber(args[0], 0, 1, state))
                return std::string("error expected 0 or 1");
            if (state == 1)
                m->Restart();
            else
                m->Hang();
            return std::string("ok");
        });
    BoardControlSocket::RegisterStatus("inputs", [weak]() {
        std::shared_ptr<SimCoProcessor> m = weak.lock();
        std::string json = "[";
        // The test of m is part of the loop condition, so a model that is gone gives an empty
        // list.
        for (unsigned i = 0; m && i < kMcuInputCount; ++i)
            json += std::string(i ? "," : "") + (m->InputOpen(i) ? "1" : "0");
        return json + "]";
    });
    return model;
}

// Detaches the device, commands and status before dropping the reference here; a caller that still
// holds the shared pointer keeps the object alive.
void UnregisterCoProcessorModel()
{
    UnregisterSimDevice("/dev/SPI0");
    for (const char* name : {"wiegand", "digits", "key", "readertamper", "input", "mcu"})
        BoardControlSocket::UnregisterCommand(name);
    BoardControlSocket::UnregisterStatus("inputs");
    std::lock_guard<std::mutex> lock(g_modelLock);
    g_model.reset();
}

// Returns a shared pointer copied under the lock, or null without a registered model; it stays
// valid for the caller after UnregisterCoProcessorModel.
std::shared_ptr<SimCoProcessor> CoProcessorModel()
{
    std::lock_guard<std::mutex> lock(g_modelLock);
    return g_model;
}
