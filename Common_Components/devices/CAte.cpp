/*
 * Runs the factory test of the board as a command link on com3. A thread sets up the devices,
 * drives 10 ms ticks and carries out reboots, while bytes from com3 are assembled into a frame in
 * m_rx, checked, dispatched to a handler and answered from m_tx on the receive path. A handler
 * that returns false gets an error reply sent in its place. m_tickMutex guards the countdowns, the
 * frame assembly and the last cards; each ring has its own mutex. Commands are ignored until a
 * start command engages the test, and under supervision a silent tester makes the board reboot.
 */
#include "devices/CAte.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/CRamdiskBackup.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/CZR900ICM.h"
#include "devices/CZR900PMM.h"
#include "devices/IoControlModule.h"
#include "devices/McuCommand.h"
#include "platform/BoardData.h"
#include "platform/BoardFlash.h"
#include "platform/BoardPath.h"
#include "platform/CLedPatternDevice.h"
#include "platform/CSerialLineWatcher.h"
#include "platform/CSerialPort.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/I2cClock.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/RunCommand.h"
#include "platform/ServiceControl.h"
#include "platform/WinApi.h"

namespace {

// Top bit of a pattern word: set for lit, clear for dark; the lower bits hold the length of that
// stretch.
const uint32_t kLightOn = 0x80000000u;
const uint32_t kBaudRates[5] = {9600, 19200, 38400, 57600, 115200};
const uint16_t kPcbSize = sizeof(PCB_DATA);
const DWORD kPowerOffFlag = 0x20000;

uint16_t Be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void PutBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

bool PathExists(const std::string& boardPath)
{
    struct stat st;
    return stat(BoardPath(boardPath).c_str(), &st) == 0;
}

uint8_t FromBcd(uint8_t v)
{
    return static_cast<uint8_t>((v >> 4) * 10 + (v & 0x0F));
}

// Both nibbles must be decimal digits. WriteData checks this before it calls FromBcd, which would
// turn 0x1A into 20 without complaint.
bool IsBcd(uint8_t v)
{
    return (v & 0x0F) <= 9 && (v >> 4) <= 9;
}

// The inputs of the factory test: every input debounced 50 ms both ways.
bool FactoryInputDefinition(unsigned input, uint8_t* definition, unsigned size)
{
    if (input >= kMcuInputCount || definition == nullptr || size < 10)
        return false;
    memset(definition, 0, size);
    definition[6] = 50;
    definition[8] = 50;
    return true;
}

}  // namespace

CAte::CAte(CController* controller, const AteServices& services) : m_controller(controller), m_services(services)
{
    ConfigureNetwork(1, "192.168.69.1", "255.255.255.0");
    // Must be in place before the thread starts, as that thread constructs the CZR900PMM; the
    // destructor takes it away last.
    CZR900PMM::s_factoryTestRunning = [] { return true; };
    if (pthread_create(&m_thread, nullptr, &CAte::TestThreadEntry, this) == 0)
        m_threadStarted = true;
    else
        ZR5_LOG(1, "the factory test thread did not start\n");
}

CAte::~CAte()
{
    {
        // m_stop is set under the mutex that TestThread holds while testing it, so the wake-up
        // cannot fall between that test and the wait.
        MutexLocker lock(m_tickMutex);
        m_stop = true;
        m_tickCondition.Broadcast();
    }
    // Wakes a SerialLoopTest still waiting for bytes, which would otherwise hold up the closing of
    // com3 until its deadline.
    for (int r = 0; r < 2; ++r) {
        MutexLocker lock(m_ringMutex[r]);
        m_ringCondition[r].Broadcast();
    }
    if (m_threadStarted)
        pthread_join(m_thread, nullptr);
    // The receive threads reach the rings and the test link: ports first,
    // each closed (its receive thread ended) before any is freed, as a
    // receive thread answers on the test link.
    for (CSerialPort* port : {m_com3.get(), m_com1.get(), m_com2.get()})
        if (port != nullptr)
            port->Close();
    m_com3.reset();
    m_com1.reset();
    m_com2.reset();
    m_flash.reset();
    m_led1.reset();
    m_led0.reset();
    m_pmm.reset();
    if (m_watchdog) {
        m_watchdog->ReportAlive(kWatchdogTaskController);
        m_watchdog->UnregisterTask(kWatchdogTaskController);
        m_watchdog.reset();
    }
    m_icm.reset();
    m_clock.reset();
    m_ipConfig.reset();
    if (m_cardDriversLoaded && m_services.releaseCardDrivers)
        m_services.releaseCardDrivers();
    CZR900PMM::s_factoryTestRunning = nullptr;
}

bool CAte::ConfigureNetwork(int interface, const char* address, const char* netmask)
{
    if (address == nullptr || netmask == nullptr)
        return false;
    const char* name = interface == 2 ? "eth1" : "eth0";
    return RunCommand({"ifconfig", name, address, "netmask", netmask}) == 0;
}

void CAte::Pause(unsigned ms)
{
    if (m_services.sleep)
        m_services.sleep(ms);
    else
        Sleep(static_cast<int>(ms));
}

uint16_t CAte::SupervisionCountdown()
{
    MutexLocker lock(m_tickMutex);
    return m_supervisionCountdown;
}

uint64_t CAte::LastCard(unsigned reader)
{
    MutexLocker lock(m_tickMutex);
    return reader < 4 ? m_lastCard[reader] : 0;
}

// ---- events ----

void CAte::ProcessTestEvent(const ControllerEvent& record)
{
    switch (record.type) {
    case CONTROLLER_EVENT_MCU_DATA:
        if (CMcuCoProcessor* link = CMcuCoProcessor::Instance())
            link->ProcessInputStatus(record);
        break;
    case CONTROLLER_EVENT_INPUT:
        Pause(1);
        break;
    case CONTROLLER_EVENT_READER_DATA:
        if (record.sub < 4 && m_cardDriversLoaded && m_services.decodeReaderData)
            m_services.decodeReaderData(record.sub, record.payload);
        break;
    case CONTROLLER_EVENT_CARD_READ:
        if (record.sub < 4) {
            MutexLocker lock(m_tickMutex);
            m_lastCard[record.sub] = record.value;
        }
        break;
    default:
        break;
    }
}

// ---- test thread ----

void* CAte::TestThreadEntry(void* self)
{
    static_cast<CAte*>(self)->TestThread();
    return nullptr;
}

void CAte::TestThread()
{
    // When set-up fails the loop below runs all the same: handlers that test m_devicesReady
    // refuse, while replies on an open com3, ticks and reboots still work.
    if (InitializeDevices()) {
        m_devicesReady = true;
        InitializeHardwareState();
    } else {
        ZR5_LOG(1, "factory test: a board device could not be set up\n");
    }
    m_started = true;
    while (!m_stop) {
        // The reboot is done here and not where it is requested, since requests come from the
        // receive path and from OnTick. The flag is cleared before the reboot call, so one request
        // leads to one attempt.
        if (m_rebootRequested) {
            RunCommand({"sync"});
            Pause(1000);
            if (m_stop)
                break;
            m_rebootRequested = false;
            ++m_reboots;
            if (m_services.reboot) {
                m_services.reboot();
            } else {
                uint32_t result = CRamdiskBackup::ColdReboot();
                if (result != 0)
                    ZR5_LOG(1, "factory test: reboot failed (%u)\n", result);
            }
            continue;
        }
        if (m_watchdog)
            m_watchdog->ReportAlive(kWatchdogTaskController);
        int rc = 0;
        {
            MutexLocker lock(m_tickMutex);
            if (m_stop)
                break;
            rc = m_tickCondition.TimedWait(m_tickMutex, 10);
        }
        // Only a real timeout of about 10 ms is a tick; a wake-up by Broadcast is not. Without
        // runTicks this thread does not advance the countdowns.
        if (rc == ETIMEDOUT && m_services.runTicks)
            OnTick();
    }
}

bool CAte::OpenPort(CSerialPort* port)
{
    port->SetBaudRate(kBaudRates[0]);
    if (port->Open()) {
        if (port->LineWatcher() != nullptr)
            port->LineWatcher()->Enable(true);
        return true;
    }
    ZR5_LOG(1, "factory test: %s does not open\n", port->GetPortName().c_str());
    return false;
}

// Returns at the first device that fails and leaves those already created in their members for the
// destructor. com3 opens last, so no test byte arrives before the other devices exist.
bool CAte::InitializeDevices()
{
    m_ipConfig.reset(new CIpConfig(std::make_shared<ServiceControl>()));
    m_clock.reset(new CI2cClock());
    if (!m_clock->IsOpen())
        return false;
    m_watchdog.reset(new CWatchdog(kWatchdogTimeoutMs, false));
    if (!m_watchdog->IsOpen() || !m_watchdog->RegisterTask(kWatchdogTaskController))
        return false;
    m_led1.reset(new CLedPatternDevice(1));
    if (!m_led1->IsReady())
        return false;
    m_led0.reset(new CLedPatternDevice(0));
    if (!m_led0->IsReady())
        return false;
    m_flash.reset(new CBoardFlash());
    m_icm.reset(new CZR900ICM());
    if (!m_icm->IsOpen())
        return false;
    uint8_t pcb[kPcbSize] = {};
    // A block that cannot be read is no failure: the CZR900PMM is then constructed with a null
    // pointer.
    const bool havePcb = m_flash->ReadPcbData(pcb) == 0;
    m_pmm.reset(new CZR900PMM(havePcb ? pcb : nullptr));
    if (!m_pmm->IsOpen())
        return false;
    m_com1.reset(new CSerialPort(true));
    m_com1->SetPortName("com1:");
    m_com1->SetReceiveCallback(&CAte::OnRingA, this);
    if (!OpenPort(m_com1.get()))
        return false;
    m_com2.reset(new CSerialPort(true));
    m_com2->SetPortName("com2:");
    m_com2->SetReceiveCallback(&CAte::OnRingB, this);
    if (!OpenPort(m_com2.get()))
        return false;
    m_com3.reset(new CSerialPort(true));
    m_com3->SetPortName("com3:");
    m_com3->SetReceiveCallback(&CAte::OnTestByte, this);
    m_com3->SetLineStateCallback(&CAte::OnLineState, this);
    m_com3->SetSignalCallback(&CAte::OnPortSignal, this);
    return OpenPort(m_com3.get());
}

// Brings the board to a known state: LEDs, 9600 baud, lock, relay and co-processor outputs, then
// reader power and inputs. InitializeDevices must have succeeded, as the ports, m_icm and m_pmm
// are used without null checks.
void CAte::InitializeHardwareState()
{
    if (m_services.loadCardDrivers)
        m_cardDriversLoaded = m_services.loadCardDrivers();
    SetLedPattern(1, 1);
    SetLedPattern(2, 0);
    SetLedPattern(0, 0);
    m_com1->SetBaudRate(kBaudRates[0]);
    m_com2->SetBaudRate(kBaudRates[0]);
    m_com3->SetBaudRate(kBaudRates[0]);
    CMcuCoProcessor* link = CMcuCoProcessor::Instance();
    if (link != nullptr && link->IsEnabled()) {
        // The zero image is sent at once so that the expansion outputs match m_expansionOutputs,
        // which ControlOutputs later changes bit by bit.
        m_expansionOutputs = 0;
        ExchangeImage(nullptr);
    }
    for (int n = 1; n <= 4; ++n) {
        m_icm->SetLockOutput(n, kIcmOutputOff);
        m_icm->SetRelayOutput(n, kIcmOutputOff);
    }
    if (link != nullptr) {
        for (unsigned i = 0; i < kMcuOutputCount; ++i)
            link->SetOutputFlags(i, true, false);
        link->OutputsOff(0xFFFF);
    }
    m_pmm->ReaderPowerOn();
    Pause(100);
    if (link == nullptr)
        return;
    link->SetReaderPower(true);
    link->SendCommand(MCU_REGISTER, nullptr, 0);
    if (!link->hooks.inputDefinition)
        link->hooks.inputDefinition = FactoryInputDefinition;
    for (unsigned i = 0; i < kMcuInputCount; ++i) {
        link->ConfigureInput(i);
        Pause(5);
    }
    Pause(750);
    uint32_t word = 0;
    link->ReadInputGroup(0, &word);
    link->ReadInputGroup(1, &word);
}

// Device 1 is m_led1 and every other number m_led0. Pattern 0 is steady light, 1 steady dark, 2
// long light with a short gap, 3 three short flashes after a long pause. A missing LED is ignored,
// so handlers may call this before set-up is done.
void CAte::SetLedPattern(unsigned pattern, int device)
{
    CLedPatternDevice* led = device == 1 ? m_led1.get() : m_led0.get();
    if (led == nullptr)
        return;
    switch (pattern) {
    case 0: {
        const uint32_t w[2] = {kLightOn | 100, kLightOn | 100};
        led->SetPattern(w, 2);
        break;
    }
    case 1: {
        const uint32_t w[2] = {100, 100};
        led->SetPattern(w, 2);
        break;
    }
    case 2: {
        const uint32_t w[2] = {kLightOn | 1500, 100};
        led->SetPattern(w, 2);
        break;
    }
    case 3: {
        const uint32_t w[6] = {1500, kLightOn | 50, 250, kLightOn | 50, 250, kLightOn | 50};
        led->SetPattern(w, 6);
        break;
    }
    default: {
        const uint32_t w[2] = {0, 0};
        led->SetPattern(w, 2);
        break;
    }
    }
}

// ---- ticks ----

void CAte::OnTick()
{
    // The countdowns change under the lock but are acted on after it: ChangePortSpeed pauses and
    // closes ports, and the receive path of com3 takes the same mutex.
    bool speed = false;
    bool expired = false;
    {
        MutexLocker lock(m_tickMutex);
        // Zero means a stopped countdown, so each one acts once, on the step from 1 to 0. When
        // bytes stop in the middle of a frame, the fragment is dropped and the receiver hunts for
        // a new start byte.
        if (m_interByteCountdown != 0 && --m_interByteCountdown == 0) {
            m_hunting = true;
            m_byteCount = 0;
        }
        if (m_portSpeedCountdown != 0 && --m_portSpeedCountdown == 0)
            speed = true;
        if (m_supervisionCountdown != 0 && --m_supervisionCountdown == 0)
            expired = true;
    }
    if (speed)
        ChangePortSpeed();
    if (expired) {
        // Nothing here clears m_supervisionExpired again, so FrameReceived lets no late start
        // command engage the test while the reboot is pending.
        m_supervisionExpired = true;
        m_engaged = false;
        m_rebootRequested = true;
        ZR5_LOG(3, "factory test: the tester is silent, the board reboots\n");
    }
}

void CAte::ChangePortSpeed()
{
    if (!m_devicesReady)
        return;
    uint32_t baud = kBaudRates[(m_portSpeedIndex >= 1 && m_portSpeedIndex <= 5 ? m_portSpeedIndex : 1) - 1];
    CSerialPort* ports[3] = {m_com3.get(), m_com1.get(), m_com2.get()};
    for (CSerialPort* port : ports) {
        Pause(10);
        port->Close();
        port->SetBaudRate(baud);
        if (!port->Open())
            ZR5_LOG(1, "factory test: %s does not reopen at %u baud\n", port->GetPortName().c_str(), baud);
        else if (port->LineWatcher() != nullptr)
            port->LineWatcher()->Enable(true);
    }
}

// ---- port callbacks ----

void CAte::OnRingA(void* context, unsigned char byte)
{
    static_cast<CAte*>(context)->AppendToRing(0, byte);
}

void CAte::OnRingB(void* context, unsigned char byte)
{
    static_cast<CAte*>(context)->AppendToRing(1, byte);
}

void CAte::AppendToRing(int ring, uint8_t byte)
{
    MutexLocker lock(m_ringMutex[ring]);
    // A full ring drops further bytes until SerialLoopTest empties it. The signal below goes out
    // only while a loop test has set m_loopLength and enough bytes are in.
    if (m_ringFill[ring] >= kFrameSize)
        return;
    m_ring[ring][m_ringFill[ring]++] = byte;
    if (m_loopLength != 0 && m_ringFill[ring] >= m_loopLength)
        m_ringCondition[ring].Signal();
}

void CAte::OnTestByte(void* context, unsigned char byte)
{
    static_cast<CAte*>(context)->ReceiveTestByte(byte);
}

void CAte::OnLineState(void* context, int state)
{
    static_cast<CAte*>(context)->m_dsr = state == 1;
}

void CAte::OnPortSignal(void* context, siginfo_t* info, int value)
{
    (void)context;
    (void)info;
    ZR5_LOG(5, "factory test: test port signal %d\n", value);
}

// ---- receiving ----

void CAte::StartHunting(uint16_t ticks)
{
    // Callers of this and of ArmInterByte hold m_tickMutex, as OnTick changes the same fields.
    m_hunting = true;
    m_byteCount = 0;
    m_interByteCountdown = ticks;
}

void CAte::ArmInterByte(uint16_t ticks)
{
    m_interByteCountdown = ticks;
}

// Assembles one frame byte by byte: 0 start, 1 and 2 length, 3 and 4 command, 5 check byte,
// payload from 6 to length, then a 16-bit sum and the end byte. With length 8 the payload is bytes
// 6 to 8, the sum 9 and 10 and the end byte 11, so 12 bytes in all.
void CAte::ReceiveTestByte(uint8_t byte)
{
    bool accepted = false;
    bool damaged = false;
    {
        MutexLocker lock(m_tickMutex);
        const uint16_t k = m_byteCount;
        if (k == 0) {
            if (byte != kStartByte) {
                if (!m_hunting)
                    StartHunting(kHuntingByteTicks);
                return;
            }
            m_rx[0] = byte;
            m_sum = 0;
            m_byteCount = 1;
            ArmInterByte(m_hunting ? kHuntingByteTicks : kFrameByteTicks);
            return;
        }
        m_rx[k] = byte;
        m_byteCount = static_cast<uint16_t>(k + 1);
        // The header is summed without the start byte. A length out of range is rejected as soon
        // as its second byte is in, before it can decide how far m_rx is filled.
        if (k <= 4) {
            m_sum = static_cast<uint16_t>(m_sum + byte);
            if (k == 2) {
                m_frameLength = Be16(m_rx + 1);
                if (m_frameLength < kMinLength || m_frameLength > kMaxLength) {
                    m_hunting = true;
                    m_byteCount = 0;
                }
            }
            return;
        }
        if (k == 5) {
            // The check byte is the low byte of the sum of bytes 1 to 4: length 0x0008 and command
            // 0x0102 give 0x0B. A mismatch returns to hunting without a reply, since length and
            // command cannot be relied on.
            if (byte != (m_sum & 0xFF)) {
                m_hunting = true;
                m_byteCount = 0;
                return;
            }
            m_hunting = false;
            m_sum = static_cast<uint16_t>(m_sum + byte);
            return;
        }
        ArmInterByte(kFrameByteTicks);
        // The frame sum covers bytes 1 to length, the check byte included; the two sum bytes and
        // the end byte stay out of it.
        if (k <= m_frameLength)
            m_sum = static_cast<uint16_t>(m_sum + byte);
        if (k < m_frameLength + 3u)
            return;
        m_byteCount = 0;
        if (Be16(m_rx + m_frameLength + 1) == m_sum && byte == kEndByte) {
            accepted = true;
        } else {
            m_hunting = true;
            damaged = true;
        }
    }
    // A frame with a good header but a bad sum or end byte is answered, unlike one with a bad
    // header. Replies and handlers run outside the lock, because some handlers take m_tickMutex
    // themselves.
    if (damaged) {
        ZR5_LOG(4, "factory test: damaged frame refused\n");
        BeginReply(ATE_REPLY_BAD_FRAME, 0);
        EndReply();
        SendReply();
        return;
    }
    if (accepted)
        FrameReceived();
}

void CAte::FrameReceived()
{
    const uint16_t command = Be16(m_rx + 3);
    // Until a start command has come, frames are dropped without a reply; once the supervision has
    // expired, a start command no longer engages the test.
    if (command == ATE_START_TEST && !m_supervisionExpired)
        m_engaged = true;
    if (!m_engaged)
        return;
    // The countdown is set before the reply goes out: a tester that has
    // the answer sees the supervision that belongs to it.
    {
        MutexLocker lock(m_tickMutex);
        // In LED mode the countdown is not restarted by ordinary commands; a reboot command sets
        // its own time in either mode.
        if (command == ATE_REBOOT)
            m_supervisionCountdown = kRebootTicks;
        else if (!m_ledMode)
            m_supervisionCountdown = kEngagedTicks;
    }
    ProcessTestCommand(m_frameLength);
}

// ---- dispatch and replies ----

void CAte::ProcessTestCommand(uint16_t length)
{
    m_frameLength = length;
    m_txLength = 0;
    bool ok = false;
    switch (Be16(m_rx + 3)) {
    case ATE_START_TEST: ok = StartTest(); break;
    case ATE_REBOOT:
        ok = Acknowledge();
        m_rebootAfterReply = true;
        break;
    case ATE_SET_PORT_SPEED: ok = SetPortSpeed(); break;
    case ATE_CONTROL_OUTPUTS: ok = ControlOutputs(); break;
    case ATE_EXCHANGE: ok = Exchange(); break;
    case ATE_MEASURE_ANALOG: ok = MeasureAnalog(); break;
    case ATE_READ_DATA: ok = ReadData(); break;
    case ATE_WRITE_DATA: ok = WriteData(); break;
    case ATE_REPORT_STATUS: ok = ReportStatus(); break;
    case ATE_REPORT_VERSIONS: ok = ReportVersions(); break;
    case ATE_SERIAL_LOOP: ok = SerialLoopTest(); break;
    case ATE_SET_LEDS: ok = SetLeds(); break;
    case ATE_SETTINGS: ok = Settings(); break;
    case ATE_STORAGE_SPEED: ok = StorageSpeed(); break;
    case ATE_FINISH_PRODUCTION: ok = FinishProduction(); break;
    case ATE_INSTALL_PART_NUMBER: ok = InstallPartNumber(); break;
    case ATE_REPORT_PART_NUMBER: ok = ReportPartNumber(); break;
    default: break;
    }
    // A failed handler may have left a half-built reply; the error frame replaces it, and a reboot
    // asked for on the way is dropped.
    if (!ok) {
        m_rebootAfterReply = false;
        BeginReply(ATE_REPLY_ERROR, 0);
        EndReply();
    }
    // The reply is written before the reboot is requested, so the tester gets its answer first.
    // The exchange reads and clears the flag in one step, so it does not carry over to the next
    // command.
    SendReply();
    if (m_rebootAfterReply.exchange(false))
        m_rebootRequested = true;
}

// Starts a reply and returns the place for its payload. The whole buffer is zeroed, so bytes a
// handler leaves alone go out as zeros. A payload length above the maximum is cut, so callers must
// keep their writes within that limit. Until EndReply has run, m_txLength is 0 and SendReply sends
// nothing.
uint8_t* CAte::BeginReply(uint16_t command, uint16_t payloadLength)
{
    memset(m_tx, 0, sizeof(m_tx));
    if (payloadLength > kMaxLength - kMinLength)
        payloadLength = kMaxLength - kMinLength;
    const uint16_t length = static_cast<uint16_t>(payloadLength + kMinLength);
    m_tx[0] = kStartByte;
    PutBe16(m_tx + 1, length);
    PutBe16(m_tx + 3, command);
    m_tx[5] = static_cast<uint8_t>(m_tx[1] + m_tx[2] + m_tx[3] + m_tx[4]);
    m_txLength = 0;
    return m_tx + 6;
}

// Takes the length from the frame itself and must follow the last payload write, since the sum
// covers the payload. A reply of length 8 gets its sum at 9 and 10 and the end byte at 11, so 12
// bytes are sent.
void CAte::EndReply()
{
    const uint16_t length = Be16(m_tx + 1);
    uint32_t sum = 2u * m_tx[5];
    for (unsigned i = 6; i <= length; ++i)
        sum += m_tx[i];
    PutBe16(m_tx + length + 1, static_cast<uint16_t>(sum));
    m_tx[length + 3] = kEndByte;
    m_txLength = length + 4u;
}

bool CAte::Acknowledge()
{
    BeginReply(ATE_REPLY_ACK, 0);
    EndReply();
    return true;
}

void CAte::SendReply()
{
    if (m_com3 && m_txLength != 0 && m_com3->Write(m_tx, static_cast<int>(m_txLength)) != static_cast<int>(m_txLength))
        ZR5_LOG(3, "factory test: the reply of %u bytes was not sent\n", m_txLength);
}

// ---- handlers ----

bool CAte::StartTest()
{
    // 0xDB starts the LED mode, which runs without supervision: a countdown that FrameReceived has
    // just set is cleared again, and m_ledMode keeps ordinary commands from restarting it.
    if (PayloadLength() >= 1 && Payload()[0] == 0xDB) {
        SetLedPattern(3, 0);
        SetLedPattern(1, 1);
        m_ledMode = true;
        MutexLocker lock(m_tickMutex);
        m_supervisionCountdown = 0;
    } else {
        SetLedPattern(1, 1);
        SetLedPattern(1, 0);
        m_ledMode = false;
        MutexLocker lock(m_tickMutex);
        m_supervisionCountdown = kEngagedTicks;
    }
    return Acknowledge();
}

bool CAte::SetPortSpeed()
{
    if (PayloadLength() < 1 || Payload()[0] < 1 || Payload()[0] > 5)
        return false;
    MutexLocker lock(m_tickMutex);
    // The change waits for the second tick, roughly 10 to 20 ms later, so that the acknowledgement
    // can still leave at the old speed.
    m_portSpeedIndex = Payload()[0];
    m_portSpeedCountdown = 2;
    BeginReply(ATE_REPLY_ACK, 0);
    EndReply();
    return true;
}

// The low 16 bits select the outputs, the high 16 carry the wanted state. Output 3 on gives
// 0x00040004, off gives 0x00000004.
bool CAte::SwitchCoProcessorOutput(unsigned output, bool on)
{
    CMcuCoProcessor* link = CMcuCoProcessor::Instance();
    if (link == nullptr || output < 1 || output > kMcuOutputCount)
        return false;
    uint32_t mask = 1u << (output - 1);
    if (on)
        mask |= 1u << (output - 1 + 16);
    return link->OutputsOff(mask);
}

// Sends m_expansionOutputs and receives the input image in the same exchange, both high byte
// first. On failure m_expansionInputs keeps its old value; inputs may be null.
bool CAte::ExchangeImage(uint16_t* inputs)
{
    CMcuCoProcessor* link = CMcuCoProcessor::Instance();
    if (link == nullptr)
        return false;
    uint8_t transmit[2];
    uint8_t receive[2] = {0, 0};
    PutBe16(transmit, m_expansionOutputs);
    if (!link->ExpansionExchange(transmit, receive, sizeof(transmit)))
        return false;
    m_expansionInputs = Be16(receive);
    if (inputs != nullptr)
        *inputs = m_expansionInputs;
    return true;
}

bool CAte::ControlOutputs()
{
    if (PayloadLength() < 5 || !m_devicesReady)
        return false;
    const uint8_t* p = Payload();
    const uint8_t kind = p[0];
    const uint16_t mask = Be16(p + 1);
    const uint16_t values = Be16(p + 3);
    const bool v = (values & 1) != 0;
    // Kinds 7 to 14 each switch one thing by bit 0 of values, so bit 0 of the mask must be set.
    if (kind >= 7 && kind <= 14 && (mask & 1) == 0)
        return false;
    CMcuCoProcessor* link = CMcuCoProcessor::Instance();
    bool ok = true;
    switch (kind) {
    case 0: case 1: case 2: case 3: {
        // Mask bit i picks a group of four outputs and kind the place within it: kind 2 with bit 1
        // is output 12 + 2 + 1 = 15. Here and in kinds 4 and 5 the call stands before ok, so one
        // failure does not keep the rest from being switched.
        static const unsigned kBase[4] = {8, 12, 0, 4};
        for (unsigned i = 0; i < 4; ++i)
            if (mask & (1u << i))
                ok = SwitchCoProcessorOutput(kBase[i] + kind + 1, (values & (1u << i)) != 0) && ok;
        break;
    }
    case 4:
        for (int i = 0; i < 4; ++i)
            if (mask & (1u << i))
                ok = m_icm->SetRelayOutput(i + 1, (values & (1u << i)) ? kIcmOutputOn : kIcmOutputOff) != 0 &&
                     ok;
        break;
    case 5:
        for (int i = 0; i < 4; ++i)
            if (mask & (1u << i))
                ok = m_icm->SetLockOutput(i + 1, (values & (1u << i)) ? kIcmOutputOn : kIcmOutputOff) && ok;
        break;
    case 6:
        m_expansionOutputs = static_cast<uint16_t>((m_expansionOutputs & ~mask) | (values & mask));
        ok = ExchangeImage(nullptr);
        break;
    case 7:
        m_com3->SetDtr(v);
        break;
    case 8:
        ok = v ? m_pmm->ReaderPowerOn() : m_pmm->ReaderPowerOff();
        Pause(100);
        ok = link != nullptr && link->SetReaderPower(v) && ok;
        break;
    case 9:
        ok = m_pmm->FactoryTestSwitch();
        break;
    case 10:
        RunCommand({"sync"});
        if (v)
            return false;
        SetSystemPowerState(nullptr, kPowerOffFlag);
        break;
    case 11:
        m_com1->SetRts(!v);
        break;
    case 12:
        m_com2->SetRts(!v);
        break;
    case 13:
        if (!v)
            return false;
        // The reset request of the co-processor takes no argument: byte 3 only travels.
        ok = link != nullptr && link->Reset();
        break;
    case 14:
        ok = v ? m_watchdog->Enable(kWatchdogTimeoutMs) : m_watchdog->Disable();
        break;
    default:
        return false;
    }
    return ok && Acknowledge();
}

bool CAte::Exchange()
{
    if (PayloadLength() < 1)
        return false;
    const uint8_t which = Payload()[0];
    if (which == 1) {
        uint16_t inputs = 0;
        if (!ExchangeImage(&inputs))
            return false;
        uint8_t* out = BeginReply(ATE_EXCHANGE + 1, 3);
        out[0] = 1;
        PutBe16(out + 1, inputs);
        EndReply();
        return true;
    }
    if (which == 2) {
        uint8_t* out = BeginReply(ATE_EXCHANGE + 1, 3);
        out[0] = 2;
        out[1] = 0;
        out[2] = m_dsr ? 1 : 0;
        EndReply();
        return true;
    }
    return false;
}

bool CAte::ReadSample(uint8_t channel, uint16_t* value)
{
    // Channels 16 and 17 are read from the CZR900PMM, the rest from the co-processor, whose value
    // is reduced to its low ten bits: 1030 becomes 6.
    if (channel == 16 || channel == 17) {
        if (!m_pmm)
            return false;
        uint32_t v = channel == 16 ? m_pmm->ReadFactoryValue() : m_pmm->ReadBatteryVoltage();
        *value = static_cast<uint16_t>(v);
        return true;
    }
    CMcuCoProcessor* link = CMcuCoProcessor::Instance();
    uint16_t v = 0;
    if (link == nullptr || !link->ReadValue(channel, &v))
        return false;
    *value = static_cast<uint16_t>(v % 1024);
    return true;
}

bool CAte::MeasureAnalog()
{
    if (PayloadLength() < 3)
        return false;
    const uint8_t channel = Payload()[0];
    const uint8_t count = Payload()[2];
    if (Payload()[1] != 0)
        return false;
    // Channel 32 is read once, whatever count says, and its value goes unreduced into bytes 4 and
    // 5 under a reply code of its own.
    if (channel == 32) {
        CMcuCoProcessor* link = CMcuCoProcessor::Instance();
        uint16_t v = 0;
        if (link == nullptr || !link->ReadValue(32, &v))
            return false;
        uint8_t* out = BeginReply(ATE_MEASURE_ANALOG + 5, 6);
        out[0] = 32;
        PutBe16(out + 4, v);
        EndReply();
        return true;
    }
    // No samples give no mean.
    if (channel > 17 || count == 0)
        return false;
    uint32_t sum = 0;
    uint16_t minimum = 0, maximum = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (i != 0)
            Pause(10);
        uint16_t v = 0;
        if (!ReadSample(channel, &v))
            return false;
        sum += v;
        if (minimum == 0 || v < minimum)
            minimum = v;
        if (maximum == 0 || v > maximum)
            maximum = v;
    }
    uint8_t* out = BeginReply(ATE_MEASURE_ANALOG + 1, 6);
    out[0] = channel;
    PutBe16(out + 2, static_cast<uint16_t>(sum / count));
    PutBe16(out + 4, static_cast<uint16_t>(maximum - minimum));
    EndReply();
    return true;
}

bool CAte::AccessPcbData(bool write, uint32_t offset, uint8_t* data, uint32_t length)
{
    // The offset is tested first so that kPcbSize - offset cannot wrap; a sum of offset and length
    // could overflow instead.
    if (data == nullptr || offset > kPcbSize || length > kPcbSize - offset)
        return false;
    PCB_DATA pcb;
    CBoardFlash flash;
    if (flash.ReadPcbData(&pcb) != 0)
        return false;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&pcb);
    if (!write) {
        memcpy(data, bytes + offset, length);
        return true;
    }
    // The whole block is rewritten around the changed bytes. Clearing the locked bit and then
    // computing the checksum must follow the copy in this order, since the copied bytes may cover
    // Options2 or the checksum itself.
    memcpy(bytes + offset, data, length);
    pcb.Options2 &= ~kPcbOptions2Locked;
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    uint32_t result = flash.WritePcbData(&pcb);
    if (result != 0)
        ZR5_LOG(3, "factory test: the board data block was not written (%u)\n", result);
    return result == 0;
}

namespace {

// The six bytes that lead a data read or write: kind, 24-bit offset, length.
struct DataRequest {
    uint8_t kind = 0;
    uint32_t offset = 0;
    uint16_t length = 0;
};

// Offset and length come high byte first: 89 00 01 02 00 04 asks for kind 0x89, offset 258 and
// length 4.
bool ParseDataRequest(const uint8_t* p, uint16_t size, DataRequest& out)
{
    if (size < 6)
        return false;
    out.kind = p[0];
    out.offset = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    out.length = Be16(p + 4);
    return true;
}

}  // namespace

bool CAte::ReadData()
{
    DataRequest request;
    if (!ParseDataRequest(Payload(), PayloadLength(), request))
        return false;
    const uint8_t* p = Payload();
    const uint8_t kind = request.kind;
    const uint32_t offset = request.offset;
    const uint16_t n = request.length;
    uint8_t data[kMaxLength] = {};
    uint16_t size = n;
    if (kind == 0x88) {
        if (offset != 0 || m_clock == nullptr)
            return false;
        // The reply carries the six request bytes and the data in one frame.
        if (n > kMaxLength - kMinLength - 6)
            return false;
        if (n == 4) {
            uint8_t registers[8];
            if (!m_clock->ReadRegisters(0, 4, registers))
                return false;
            memcpy(data, registers, 4);
        } else if (n == 8) {
            uint8_t registers[8];
            if (!m_clock->ReadAllRegisters(registers))
                return false;
            memcpy(data, registers, 8);
        }
    } else if (kind == 0x89) {
        if (!AccessPcbData(false, offset, data, n))
            return false;
    } else if (kind >= 16 && kind <= 19) {
        uint64_t card;
        {
            MutexLocker lock(m_tickMutex);
            // Reading takes the card: the entry is cleared under the same lock, so a card is
            // delivered once, and 0 means none has come since.
            card = m_lastCard[kind - 16];
            m_lastCard[kind - 16] = 0;
        }
        for (int i = 0; i < 6; ++i)
            data[i] = static_cast<uint8_t>(card >> (8 * (5 - i)));
        size = 6;
    } else {
        return false;
    }
    uint8_t* out = BeginReply(ATE_READ_DATA + 1, static_cast<uint16_t>(6 + size));
    memcpy(out, p, 6);
    memcpy(out + 6, data, size);
    EndReply();
    return true;
}

bool CAte::WriteData()
{
    DataRequest request;
    if (!ParseDataRequest(Payload(), PayloadLength(), request))
        return false;
    const uint8_t* p = Payload();
    const uint8_t kind = request.kind;
    const uint32_t offset = request.offset;
    const uint16_t n = request.length;
    // The data must have come with the frame.
    if (PayloadLength() < 6u + n)
        return false;
    const uint8_t* d = p + 6;
    if (kind == 0x88) {
        if (offset != 0 || (n != 4 && n != 8))
            return false;
        // The eight-byte form has seven fields; its last byte is not used. All digits are checked
        // before the clock is set, so a bad byte changes nothing.
        const unsigned fields = n == 4 ? 4 : 7;
        for (unsigned i = 0; i < fields; ++i)
            if (!IsBcd(d[i]))
                return false;
        SYSTEMTIME t;
        memset(&t, 0, sizeof(t));
        t.wSecond = FromBcd(d[0]);
        t.wMinute = FromBcd(d[1]);
        t.wHour = FromBcd(d[2]);
        // The short form holds second, minute, hour and day and sets January 2006; the long form
        // adds weekday, month and a year counted from 2000, so 0x24 gives 2024.
        if (n == 4) {
            t.wYear = 2006;
            t.wMonth = 1;
            t.wDayOfWeek = 0;
            t.wDay = FromBcd(d[3]);
        } else {
            t.wDayOfWeek = FromBcd(d[3]);
            t.wDay = FromBcd(d[4]);
            t.wMonth = FromBcd(d[5]);
            t.wYear = static_cast<WORD>(2000 + FromBcd(d[6]));
        }
        if (!SetLocalTime(&t))
            return false;
    } else if (kind == 0x89) {
        uint8_t window[kPcbSize];
        if (n > kPcbSize)
            return false;
        memcpy(window, d, n);
        if (!AccessPcbData(true, offset, window, n))
            return false;
    } else {
        return false;
    }
    return Acknowledge();
}

bool CAte::ReportStatus()
{
    if (!m_devicesReady)
        return false;
    auto active = [this](uint32_t event) { return m_pmm->ReadEventState(event); };
    // The status is packed into three bytes. Events 406, 400, 401 and 402 set their bits when they
    // are not active, and the lock power sets its bit when it reads 0.
    uint8_t b0 = 0;
    if (!active(406))
        b0 |= 0x80;
    if (!active(400))
        b0 |= 0x40;
    if (!active(401))
        b0 |= 0x20;
    if (!active(402))
        b0 |= 0x10;
    if (m_icm->ReadLockPower() == 0)
        b0 |= 0x08;
    if (PathExists("/UsbDisk/"))
        b0 |= 0x04;
    if (m_icm->ReadTamper() != 0)
        b0 |= 0x02;
    if (PathExists("/sys/block/mmcblk0/"))
        b0 |= 0x01;
    uint8_t b1 = 0;
    for (int door = 1; door <= 4; ++door)
        if (m_icm->ReadDoorStatus(door) == 1)
            b1 = static_cast<uint8_t>(b1 | (1u << (3 + door)));
    // Bits 4 and 5 are inverted, so a cleared jumper bit sets its status bit; the low four go into
    // b2 as they are.
    const uint8_t j = static_cast<uint8_t>(m_icm->ReadJumpers() ^ 0x30);
    if (j & 0x10)
        b1 |= 0x08;
    if (j & 0x20)
        b1 |= 0x04;
    uint8_t state407 = 0;
    m_pmm->ReadEventValue(407, &state407);
    if (state407 != 3)
        b1 |= 0x02;
    // The event value sits in the top three bits, above the jumper bits: 3 with jumpers 5 gives
    // 0x65.
    const uint8_t b2 = static_cast<uint8_t>(state407 * 32 + (j & 0x0F));
    uint8_t* out = BeginReply(ATE_REPORT_STATUS + 1, 3);
    out[0] = b0;
    out[1] = b1;
    out[2] = b2;
    EndReply();
    return true;
}

bool CAte::SerialLoopTest()
{
    if (PayloadLength() < 4 || !m_devicesReady)
        return false;
    // Selector 0 sends and receives on com1, 1 sends on com2 and receives on com1, 2 sends on com1
    // and receives on com2, 3 sends and receives on com2.
    const unsigned selector = Payload()[3] + 2u * Payload()[2];
    if (selector > 3)
        return false;
    const uint16_t total = static_cast<uint16_t>(m_frameLength + 4);
    // The request is turned into its own answer: the command goes up by one, so the check byte
    // rises by one and the frame sum, which includes both, by two. The echo can then go to the
    // tester as the reply.
    memcpy(m_loop, m_rx, total);
    PutBe16(m_loop + 3, static_cast<uint16_t>(Be16(m_loop + 3) + 1));
    m_loop[5] = static_cast<uint8_t>(m_loop[5] + 1);
    PutBe16(m_loop + m_frameLength + 1, static_cast<uint16_t>(Be16(m_loop + m_frameLength + 1) + 2));
    for (int r = 0; r < 2; ++r) {
        MutexLocker lock(m_ringMutex[r]);
        // Emptied before anything is sent, so that leftover bytes are not taken for the echo;
        // m_loopLength then turns on the signal in AppendToRing.
        m_ringFill[r] = 0;
    }
    m_loopLength = total;
    CSerialPort* sender = selector == 0 || selector == 2 ? m_com1.get() : m_com2.get();
    const int ring = selector <= 1 ? 0 : 1;
    const bool rts = selector == 0 || selector == 3;
    // Eleven bit times per byte at 9600 baud plus 100 ms: 96 bytes give 110 + 100 = 210 ms.
    // Selector 0 allows a full second per byte.
    const unsigned waitMs = selector == 0 ? total * 1000u : total * 11000u / 9600u + 100u;
    if (rts)
        sender->SetRts(false);
    bool complete = false;
    if (sender->Write(m_loop, total) == static_cast<int>(total)) {
        const uint64_t deadline = PlatformClock::MonotonicMs() + waitMs;
        MutexLocker lock(m_ringMutex[ring]);
        // Fill level and deadline are checked again after each wake-up, as a wait may end early.
        // The time left is passed on as at least 2 ms.
        while (!m_stop && m_ringFill[ring] < total) {
            const uint64_t now = PlatformClock::MonotonicMs();
            if (now >= deadline)
                break;
            const uint64_t left = deadline - now;
            m_ringCondition[ring].TimedWait(m_ringMutex[ring], static_cast<unsigned>(left < 2 ? 2 : left));
        }
        complete = m_ringFill[ring] >= total;
        if (complete) {
            // The received bytes, not the sent ones, become the reply, so the tester sees any
            // damage done on the loop.
            memcpy(m_tx, m_ring[ring], total);
            m_txLength = total;
        }
    }
    if (rts)
        sender->SetRts(true);
    m_loopLength = 0;
    return complete;
}

bool CAte::SetLeds()
{
    if (PayloadLength() < 2 || Payload()[0] != 0)
        return false;
    const uint8_t bits = Payload()[1];
    // A set bit means steady light, a clear one dark: bit 1 for LED 1, bit 0 for LED 0.
    SetLedPattern((bits & 0x02) ? 0 : 1, 1);
    SetLedPattern((bits & 0x01) ? 0 : 1, 0);
    return Acknowledge();
}

bool CAte::Settings()
{
    if (PayloadLength() < 3 || !m_devicesReady)
        return false;
    const uint8_t kind = Payload()[0];
    // Taken as signed, so 0xFFFF is -1 and fails the range checks of kinds 0 and 0x21.
    const int16_t value = static_cast<int16_t>(Be16(Payload() + 1));
    CMcuCoProcessor* link = CMcuCoProcessor::Instance();
    bool ok = false;
    switch (kind) {
    case 0:
        ok = value >= 0 && value <= 100 && m_pmm->SetChargerLevel(static_cast<uint32_t>(value));
        break;
    case 16:
        ok = m_clock->WriteControl(0xE0);
        break;
    case 17:
        ok = m_clock->WriteControl(0);
        break;
    case 0x21:
        ok = value >= 0 && value <= 254 && link != nullptr &&
             link->SetConfigurationByte(2, static_cast<uint8_t>(value)) && link->SendConfiguration();
        break;
    case 0x20:
    case 0x22:
        ok = value == 0 && link != nullptr && link->SendCommand(kind == 0x20 ? MCU_OUTPUT_FLAGS : MCU_INPUT_CONFIGURATION,
                                                               nullptr, 0);
        break;
    default:
        break;
    }
    return ok && Acknowledge();
}
