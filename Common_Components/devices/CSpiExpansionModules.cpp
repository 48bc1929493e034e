/*
 * Exchanges one byte per position with a chain of SPI expansion modules and turns what comes back
 * into input events. The first half of m_table defines the outputs, the second half the inputs.
 * Refresh computes the output image from relay and floor states, and the thread sends that stored
 * image in each exchange without recomputing it. Received bytes are compared with the last known
 * input states, and the differences are collected as actions under m_tableMutex and performed
 * after it is released. m_imageMutex guards the image; m_tableMutex guards both tables and the
 * input states.
 */
#include "devices/CSpiExpansionModules.h"

#include <cstring>
#include "core/ComponentFile.h"
#include "core/ControllerEvent.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

namespace {
// Kinds of a two-bit input value (the bits XOR 3) and of a one-bit input.
const uint8_t kKindTamper = 0;
const uint8_t kKindAlarm = 1;
const uint8_t kKindTrouble = 2;
const uint8_t kKindNormal = 3;
// Kinds of controller event 2.
const uint8_t kInputNormal = 0;
const uint8_t kInputAlarm = 2;
const uint8_t kInputTamper = 3;
const uint8_t kInputTrouble = 4;
const unsigned kInputCount = 256;
const unsigned kRelayCount = 256;
const unsigned kDoorCount = 16;
const unsigned kFloorCount = 64;
}  // namespace

CSpiExpansionModules::CSpiExpansionModules(const SpiModuleServices& services, bool startThread)
    : m_services(services), m_running(false), m_stop(false), m_imageMutex(true), m_tableMutex(true)
{
    memset(m_table, 0, sizeof(m_table));
    memset(m_previous, 0, sizeof(m_previous));
    memset(m_image, 0, sizeof(m_image));
    memset(m_inputs, 0, sizeof(m_inputs));
    if (startThread)
        Start();
}

CSpiExpansionModules::~CSpiExpansionModules()
{
    // The join must come before the members are destroyed, because the thread uses the tables and
    // locks until Run returns.
    if (m_thread != 0) {
        Cancel();
        pthread_join(m_thread, nullptr);
        m_thread = 0;
    }
    running = 0;
}

bool CSpiExpansionModules::Start()
{
    if (m_thread != 0)
        return true;
    // Cleared before the thread exists; a flag left set from an earlier Cancel would end Run at
    // once.
    m_stop = false;
    if (!CreateThread(&PThreadControl::RunEntry, this)) {
        ZR5_LOG(3, "the SPI expansion-module thread did not start\n");
        return false;
    }
    return true;
}

void CSpiExpansionModules::Run()
{
    SetRunning();
    m_running = true;
    while (!m_stop.load()) {
        // A result of 0 means the wait was signalled, so no exchange is made for it; one follows
        // only when the period runs out.
        if (m_wake.TimedWait(kExchangePeriodMs) == 0 || m_stop.load())
            continue;   // woken: look at the stop flag again
        Exchange();
    }
    m_running = false;
    running = 0;
}

void CSpiExpansionModules::Cancel()
{
    // The flag is set before the wake-up, so the woken thread finds it set. Cancel does not wait
    // for the thread to end; the destructor joins it.
    m_stop = true;
    m_wake.Set();
}

// ---- the table ----

void CSpiExpansionModules::GetModuleTable(uint8_t* out256) const
{
    if (out256 == nullptr)
        return;
    MutexLocker lock(m_tableMutex);
    memcpy(out256, m_table, kTableSize);
}

void CSpiExpansionModules::ClearModuleTable()
{
    // Only the table is emptied: no event is posted and the output image stays. m_previous also
    // stays, so a following Refresh still sees which zone inputs went away.
    MutexLocker lock(m_tableMutex);
    memset(m_table, 0, sizeof(m_table));
}

void CSpiExpansionModules::ModuleTableChanged()
{
    if (m_services.post)
        m_services.post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kComponentType, 0);
}

void CSpiExpansionModules::SetModuleTable(const uint8_t* table256, bool apply)
{
    if (table256 == nullptr)
        return;
    {
        MutexLocker lock(m_tableMutex);
        // The old table is kept as the base against which ApplyTableChanges finds the differences.
        // Without apply the new table is stored and announced, but the output image and the input
        // states are left as they are.
        memcpy(m_previous, m_table, sizeof(m_table));
        memcpy(m_table, table256, kTableSize);
    }
    ModuleTableChanged();
    if (apply)
        Refresh();
}

bool CSpiExpansionModules::SetModuleDefinition(unsigned position, unsigned side, uint8_t type, uint8_t first,
                                               uint8_t flag, uint8_t extra)
{
    // Checked before anything is touched, so a refused call leaves the table as it was and posts
    // nothing. Side 0 is the output half, side 1 the input half.
    if (position >= kPositions || side > 1 || type > SPI_MODULE_ELEVATOR_INPUT) {
        ZR5_LOG(3, "SPI module position %u side %u type %u refused\n", position, side, type);
        return false;
    }
    {
        MutexLocker lock(m_tableMutex);
        memcpy(m_previous, m_table, sizeof(m_table));
        if (side == 0) {
            // The flag argument is not used for an output; the entry keeps the flag it had.
            SpiModuleDefinition& e = m_table[position];
            e.type = type;
            e.first = first;
            e.extra = extra;
        } else {
            m_table[kPositions + position] = SpiModuleDefinition{flag, type, first, extra};
            // With flag 1 an even position and the next one form a single two-bit module, so both
            // entries get the same definition: setting position 4 also writes position 5.
            if (flag == 1 && position % 2 == 0)
                m_table[kPositions + position + 1] = SpiModuleDefinition{1, type, first, extra};
        }
    }
    ModuleTableChanged();
    // Called after the lock block, since Refresh calls services that should not run under
    // m_tableMutex.
    Refresh();
    return true;
}

SpiModuleDefinition CSpiExpansionModules::Entry(unsigned index) const
{
    MutexLocker lock(m_tableMutex);
    return index < kEntries ? m_table[index] : SpiModuleDefinition{0, 0, 0, 0};
}

bool CSpiExpansionModules::HasModuleType(uint8_t type) const
{
    MutexLocker lock(m_tableMutex);
    for (const SpiModuleDefinition& e : m_table)
        if (e.type == type)
            return true;
    return false;
}

bool CSpiExpansionModules::AnyType() const
{
    MutexLocker lock(m_tableMutex);
    for (const SpiModuleDefinition& e : m_table)
        if (e.type != SPI_MODULE_UNDEFINED)
            return true;
    return false;
}

// ---- outputs ----

void CSpiExpansionModules::BuildOutputImage()
{
    SpiModuleDefinition outputs[kPositions];
    {
        MutexLocker lock(m_tableMutex);
        // Works on a copy so that m_tableMutex is not held while the services are asked. They are
        // called with m_imageMutex held, so they must not wait for a thread that needs the image.
        memcpy(outputs, m_table, sizeof(outputs));
    }
    MutexLocker lock(m_imageMutex);
    for (unsigned p = 0; p < kPositions; ++p) {
        const SpiModuleDefinition& e = outputs[p];
        uint8_t byte = 0;
        if (e.type == SPI_MODULE_RELAY_OUTPUT) {
            for (unsigned k = 0; k < 8; ++k) {
                // Bit k stands for relay first + k: with first 8, bit 2 is relay 10. With first
                // 250, bits 6 and 7 would be relays 256 and 257 and stay 0.
                const unsigned relay = e.first + k;
                if (relay < kRelayCount && m_services.relayActive && m_services.relayActive(relay))
                    byte |= static_cast<uint8_t>(1u << k);
            }
        } else if (e.type == SPI_MODULE_ELEVATOR_OUTPUT) {
            // Elevator outputs are inverted: a bit is 1 unless its floor is unlocked for door
            // e.extra. With first 60, bits 4 to 7 lie past floor 63 and stay 1, as do all bits
            // when the door number is out of range.
            byte = 0xFF;
            for (unsigned k = 0; k < 8; ++k) {
                const unsigned floor = e.first + k;
                if (e.extra < kDoorCount && floor < kFloorCount && m_services.floorUnlocked &&
                    m_services.floorUnlocked(e.extra, floor))
                    byte &= static_cast<uint8_t>(~(1u << k));
            }
        }
        m_image[p] = byte;
    }
}

void CSpiExpansionModules::GetOutputImage(uint8_t* out32) const
{
    if (out32 == nullptr)
        return;
    MutexLocker lock(m_imageMutex);
    memcpy(out32, m_image, sizeof(m_image));
}

void CSpiExpansionModules::Refresh()
{
    // The image is rebuilt first, then the input differences are worked out under the lock and
    // performed outside it. The new image goes out with the next exchange.
    BuildOutputImage();
    Actions actions;
    {
        MutexLocker lock(m_tableMutex);
        ApplyTableChanges(actions);
    }
    Perform(actions);
}

void CSpiExpansionModules::AllOutputsOff()
{
    {
        MutexLocker lock(m_tableMutex);
        for (unsigned p = 0; p < kPositions; ++p)
            m_table[p].type = SPI_MODULE_UNDEFINED;
    }
    BuildOutputImage();
    Exchange();
}

// ---- the exchange ----

bool CSpiExpansionModules::Exchange()
{
    // With no typed entry in either half the bus is not touched.
    if (!AnyType() || !m_services.exchange)
        return false;
    uint8_t transmit[kPositions];
    uint8_t received[kPositions] = {};
    {
        MutexLocker lock(m_imageMutex);
        // The bytes go out in reverse order, the last position first. The received bytes are not
        // reversed: received[p] belongs to position p.
        for (unsigned i = 0; i < kPositions; ++i)
            transmit[i] = m_image[kPositions - 1 - i];
    }
    // A failed transfer leaves the input states alone, so no input changes because of it.
    if (!m_services.exchange(transmit, received, kPositions))
        return false;
    Actions actions;
    {
        MutexLocker lock(m_tableMutex);
        DecodeInputs(received, actions);
    }
    Perform(actions);
    return true;
}

// The caller holds m_tableMutex, as the table and m_inputs are used without locking here.
void CSpiExpansionModules::DecodeInputs(const uint8_t* received, Actions& actions)
{
    for (unsigned p = 0; p < kPositions; ++p) {
        const SpiModuleDefinition& e = m_table[kPositions + p];
        const uint8_t byte = received[p];
        if (e.flag == 1) {
            const bool odd = p % 2 == 1;
            const unsigned base = odd ? p - 1 : p;
            // One typed half is enough for the pair to be decoded, whichever half it is.
            const bool typed = e.type != SPI_MODULE_UNDEFINED ||
                               m_table[kPositions + (odd ? p - 1 : p + 1)].type != SPI_MODULE_UNDEFINED;
            if (!typed)
                continue;
            // Each input takes two bits, and both halves are filed under the even position: the
            // even byte gives inputs 0 to 3, the odd byte 4 to 7. For p = 5 and byte 0x08, j = 1
            // reads 2, and 2 XOR 3 is 1, an alarm on input 5 of position 4; the other three read 0
            // and become 3, normal.
            for (unsigned j = 0; j < 4; ++j)
                InputChange(base, (odd ? 4 : 0) + j, static_cast<uint8_t>(((byte >> (2 * j)) & 3) ^ 3), actions);
        } else {
            if (e.type == SPI_MODULE_UNDEFINED)
                continue;
            // One bit per input, where 0 is the alarm: 0xFB puts input 2 in alarm and leaves the
            // others normal.
            for (unsigned j = 0; j < 8; ++j)
                InputChange(p, j, (byte >> j) & 1 ? kKindNormal : kKindAlarm, actions);
        }
    }
}

void CSpiExpansionModules::Post(Actions& actions, uint16_t type, uint16_t sub, uint64_t value)
{
    actions.push_back(Action{Action::kPost, type, sub, value});
}

// Records the new state and queues actions only for what differs from the last one, so a steady
// input produces nothing. The caller holds m_tableMutex.
void CSpiExpansionModules::InputChange(unsigned position, unsigned input, uint8_t kind, Actions& actions)
{
    uint8_t bits = 0;
    if (kind == kKindAlarm)
        bits = kStateAlarm;
    else if (kind == kKindTamper)
        bits = kStateTamper;
    else if (kind == kKindTrouble)
        bits = kStateTrouble;
    uint8_t* state = m_inputs[position][input];
    state[1] = bits;
    const uint8_t last = state[0];
    if (bits == last)
        return;
    // Stored before the range and type checks, so a change that posts no event still counts as
    // seen.
    state[0] = bits;
    const SpiModuleDefinition& e = m_table[kPositions + position];
    const unsigned n = e.first + input;
    if (n >= kInputCount)
        return;   // past the controller's inputs
    const uint16_t sub = static_cast<uint16_t>(n);
    const uint8_t changed = bits ^ last;
    if (e.type == SPI_MODULE_ZONE_INPUT) {
        if (changed & kStateTamper) {
            // The flag action is queued ahead of its event, so the flag is already current when
            // the event is posted. The same event is posted when tamper begins and when it ends;
            // the flag tells which.
            actions.push_back(Action{Action::kTamper, 0, sub, (bits & kStateTamper) ? 1u : 0u});
            Post(actions, CONTROLLER_EVENT_INPUT, sub, kInputTamper);
        }
        if (changed & kStateTrouble) {
            actions.push_back(Action{Action::kTrouble, 0, sub, (bits & kStateTrouble) ? 1u : 0u});
            Post(actions, CONTROLLER_EVENT_INPUT, sub, kInputTrouble);
        }
        if (changed & kStateAlarm) {
            if (bits & kStateAlarm)
                Post(actions, CONTROLLER_EVENT_INPUT, sub, kInputAlarm);
            else if ((bits & (kStateTamper | kStateTrouble)) == 0)
                Post(actions, CONTROLLER_EVENT_INPUT, sub, kInputNormal);
        }
    } else if (e.type == SPI_MODULE_ELEVATOR_INPUT) {
        // Only the start of an alarm is reported for an elevator input, with e.extra as the sub
        // code and the number n as the value; its end posts nothing.
        if ((changed & kStateAlarm) && (bits & kStateAlarm))
            Post(actions, CONTROLLER_EVENT_FLOOR_INPUT, e.extra, n);
    }
}

// Compares the input halves of m_previous and m_table and queues what follows from a changed flag
// or type. A change of first or extra alone is passed over. The caller holds m_tableMutex.
void CSpiExpansionModules::ApplyTableChanges(Actions& actions)
{
    for (unsigned p = 0; p < kPositions; ++p) {
        const SpiModuleDefinition& was = m_previous[kPositions + p];
        const SpiModuleDefinition& now = m_table[kPositions + p];
        if (was.flag == now.flag && was.type == now.type)
            continue;
        // The odd half of a two-bit module holds the same eight inputs as
        // the even half: they are reported once, with the even position.
        const bool wasHalf = p % 2 == 1 && was.flag == 1 && m_previous[kPositions + p - 1].flag == 1;
        const bool isHalf = p % 2 == 1 && now.flag == 1 && m_table[kPositions + p - 1].flag == 1;
        if (was.type == SPI_MODULE_ZONE_INPUT && now.type == SPI_MODULE_UNDEFINED && !wasHalf) {
            for (unsigned j = 0; j < kInputsPerPosition; ++j) {
                // The state is forgotten, so if the position is defined again its first exchange
                // reports whatever is not normal. The events use the old first number, since the
                // new entry no longer describes these inputs.
                m_inputs[p][j][0] = m_inputs[p][j][1] = 0;
                if (was.first + j < kInputCount)
                    Post(actions, CONTROLLER_EVENT_INPUT, static_cast<uint16_t>(was.first + j), kInputNormal);
            }
        } else if (now.type == SPI_MODULE_ZONE_INPUT && now.flag == 1 && !isHalf) {
            for (unsigned j = 0; j < kInputsPerPosition; ++j) {
                // Tamper and trouble start from clear, so a condition that still exists is
                // reported again at the next exchange. The alarm bit is kept, so a standing alarm
                // is not reported twice.
                m_inputs[p][j][0] &= static_cast<uint8_t>(~(kStateTamper | kStateTrouble));
                if (now.first + j >= kInputCount)
                    continue;
                const uint16_t sub = static_cast<uint16_t>(now.first + j);
                actions.push_back(Action{Action::kTamper, 0, sub, 0});
                Post(actions, CONTROLLER_EVENT_INPUT, sub, kInputTamper);
                actions.push_back(Action{Action::kTrouble, 0, sub, 0});
                Post(actions, CONTROLLER_EVENT_INPUT, sub, kInputTrouble);
            }
        }
    }
    // The new table becomes the base, so a second Refresh without a table change queues nothing.
    memcpy(m_previous, m_table, sizeof(m_table));
}

// Runs the actions in the order they were queued, which keeps each flag ahead of its event. Called
// without m_tableMutex, so a service may read the table or an input state.
void CSpiExpansionModules::Perform(const Actions& actions)
{
    for (const Action& a : actions) {
        switch (a.kind) {
        case Action::kPost:
            if (m_services.post)
                m_services.post(a.type, a.sub, a.value);
            break;
        case Action::kTamper:
            if (m_services.setInputTamper)
                m_services.setInputTamper(a.sub, a.value != 0);
            break;
        case Action::kTrouble:
            if (m_services.setInputTrouble)
                m_services.setInputTrouble(a.sub, a.value != 0);
            break;
        }
    }
}

uint8_t CSpiExpansionModules::InputState(unsigned position, unsigned input) const
{
    if (position >= kPositions || input >= kInputsPerPosition)
        return 0;
    MutexLocker lock(m_tableMutex);
    return m_inputs[position][input][0];
}

// ---- ExpansionModules.DAT ----

bool CSpiExpansionModules::Save() const
{
    uint8_t table[kTableSize];
    // A snapshot is written, so the table lock is not held during file access.
    GetModuleTable(table);
    bool ok = ComponentFile::Write(ComponentFile::PathOf(kComponentType), kComponentType, kTableSize, table);
    if (!ok)
        ZR5_LOG(3, "ExpansionModules.DAT not written\n");
    return ok;
}

bool CSpiExpansionModules::Load()
{
    uint8_t table[kTableSize];
    // Read into a local buffer first, so a failed read leaves the present table untouched. A
    // successful load posts no event and does not rebuild the output image; that takes a Refresh.
    if (!ComponentFile::Read(ComponentFile::PathOf(kComponentType), kComponentType, kTableSize, table))
        return false;
    MutexLocker lock(m_tableMutex);
    memcpy(m_table, table, kTableSize);
    return true;
}
