// The identity exchange by which a controller on the IP network makes itself
// known to the host, and the network identity record it sends.
#include <cstring>
#include "core/CController.h"
#include "core/NetworkIdentityRecord.h"
#include "platform/BoardPath.h"
#include "platform/BoardServices.h"
#include "platform/DebugLog.h"
#include "platform/FileSystem.h"

namespace {
// Runs the identity exchange as a small state machine: 0 is idle, 1 is starting, 2 sends network
// identity records and 3 works through the slave poller. Starting picks the later state and sets a
// countdown; each timer call does the work of the state and arms the next countdown until the
// repeats are used up. The deciding method does not start or end an exchange itself but posts
// events for it. The record builder fills the identity from board data, link settings and status,
// or answers a peer with parts of the peer's own record.
const uint64_t kFailSoftBit = 1ull << 15;
const uint64_t kFactoryNetworkBit = 1ull << 23;
const uint64_t kQuietIdentityBit = 1ull << 36;
const uint8_t kStartSeconds = 5;
const uint8_t kRepeatSeconds = 30;
// In state 2 the first timer call comes after 5 seconds and 20 repeats follow at 30 seconds each,
// so the 21st call, 605 seconds after the start, still sends and then ends the exchange.
const uint8_t kMaxRepeats = 20;
const uint8_t kPatternStarting = 14;
const uint8_t kPatternRunning = 12;
// Identity states of the slave poller.
const uint8_t kPollerQuery = 1;
const uint8_t kPollerAccept = 3;
const uint8_t kPollerRefuse = 4;

// A hook that is not set counts as the answer no.
bool Ask(const std::function<bool()>& query)
{
    return query && query();
}
}  // namespace

// Refuses while an exchange is under way. An IP link with a host address leads to state 3, but
// only with a poller that has another serial number and while the host is not lost. An IP link
// without a host address leads to state 2, as does having no IP link when the controller address
// is 0.
bool CController::StartIdentityExchange(bool quiet)
{
    if (identityState != 0)
        return false;
    // Kept as a status bit because the timer and the end of the exchange need it later.
    SetStatusBits(kQuietIdentityBit, quiet);
    bool ipLink = Ask(hostLinkHooks.ipLinkExists);
    if (ipLink && Ask(hostLinkHooks.ipLinkHasHostAddress)) {
        if (!Ask(hostLinkHooks.ipLinkHasPoller) || Ask(hostLinkHooks.pollerIsOwnSerialNumber) ||
            (GetStatus() & kFailSoftBit))
            return false;
        identityNextState = 3;
    } else {
        if (!ipLink && definition.controllerAddress != 0)
            return false;
        identityNextState = 2;
    }
    identityCountdown = kStartSeconds;
    identityState = 1;
    if (!quiet)
        SetStatusPattern(kPatternStarting, 0);
    return true;
}

void CController::OnIdentityExchangeTimer()
{
    if (identityState == 0)
        return;
    bool quiet = (GetStatus() & kQuietIdentityBit) != 0;
    // The starting state passes straight into the chosen one, so the first query or record goes
    // out in this same call.
    if (identityState == 1) {
        identityState = identityNextState;
        if (!quiet)
            SetStatusPattern(kPatternRunning, 0);
        identityRepeatCount = 0;
    }
    if (identityState == 3) {
        if (Ask(hostLinkHooks.pollerIsRunning) && hostLinkHooks.setSerialIdentityState)
            hostLinkHooks.setSerialIdentityState(kPollerQuery);
    } else if (identityState == 2) {
        if (Ask(hostLinkHooks.ipLinkExists) && Ask(hostLinkHooks.ethernetConnected) &&
            hostLinkHooks.sendNetworkIdentity) {
            hostLinkHooks.sendNetworkIdentity(false);
            // The second call is left out only when the factory network bit is set and the
            // identity flag is not.
            if (!(GetStatus() & kFactoryNetworkBit) || Ask(hostLinkHooks.identityFlag))
                hostLinkHooks.sendNetworkIdentity(true);
        }
    }
    RearmIdentityExchange();
}

void CController::RearmIdentityExchange()
{
    if (identityRepeatCount >= kMaxRepeats) {
        EndIdentityExchange(false);
        return;
    }
    ++identityRepeatCount;
    identityCountdown = kRepeatSeconds;
}

// In state 3 the outcome goes to the poller, and only a refusal returns the state to idle there.
// In the other states the exchange simply stops.
void CController::EndIdentityExchange(bool accepted)
{
    if (identityState == 3) {
        bool ownSerial = Ask(hostLinkHooks.pollerIsOwnSerialNumber);
        if (Ask(hostLinkHooks.ipLinkExists) && Ask(hostLinkHooks.ipLinkHasPoller) && !ownSerial &&
            Ask(hostLinkHooks.pollerIsRunning)) {
            auto setPoller = [this](uint8_t state) {
                if (hostLinkHooks.setSerialIdentityState)
                    hostLinkHooks.setSerialIdentityState(state);
                if (hostLinkHooks.setUdpIdentityState)
                    hostLinkHooks.setUdpIdentityState(state);
            };
            // Setting 1 keeps asking, setting 0 leaves it to the identity flag, and other settings
            // do not keep asking. DecideIdentityExchange uses the same rule.
            bool keepAsking = definition.identityExchange == 1 ||
                              (definition.identityExchange == 0 && Ask(hostLinkHooks.identityFlag) && !ownSerial);
            if (accepted) {
                setPoller(kPollerAccept);
            } else if (keepAsking) {
                identityCountdown = kRepeatSeconds;
            } else {
                setPoller(kPollerRefuse);
                identityState = 0;
                identityCountdown = 0;
            }
        }
    } else {
        identityState = 0;
        identityCountdown = 0;
    }
    // With state 3 kept and the countdown set again above, this reset gives the exchange a new
    // full round of repeats.
    identityRepeatCount = 0;
    if (accepted)
        FlashStatusLight();
    if (!(GetStatus() & kQuietIdentityBit) && onStatusIndicator)
        onStatusIndicator();
}

// Compares what should run with what is running and posts an event only for a difference. The
// posted values are sub 1 for ending, and sub 0 with value 1 for a quiet start.
void CController::DecideIdentityExchange()
{
    if (!Ask(hostLinkHooks.ipLinkExists))
        return;
    bool enabled = definition.identityExchange == 1 ||
                   (definition.identityExchange == 0 && Ask(hostLinkHooks.identityFlag));
    bool shouldRun = !(GetStatus() & kFailSoftBit) && Ask(hostLinkHooks.ipLinkHasHostAddress) && enabled;
    if (!shouldRun) {
        if (identityState != 0)
            PostControllerEvent(CONTROLLER_EVENT_IDENTITY_EXCHANGE, 1, 0, nullptr);
    } else if (identityState == 0 && Ask(hostLinkHooks.ipLinkHasPoller) &&
               !Ask(hostLinkHooks.pollerIsOwnSerialNumber)) {
        PostControllerEvent(CONTROLLER_EVENT_IDENTITY_EXCHANGE, 0, 1, nullptr);
    }
}

namespace {
// Low byte first: 0x1234 is stored as 0x34, 0x12. PutU32 relies on this for both of its halves.
void PutU16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v)
{
    PutU16(p, v);
    PutU16(p + 2, v >> 16);
}
uint32_t KiB(uint64_t bytes)
{
    uint64_t k = bytes / 1024;
    // Sizes too large for the 32-bit field are held at its maximum instead of wrapping to a small
    // figure.
    return k > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(k);
}
}  // namespace

void CController::BuildNetworkIdentity(NetworkIdentityRecord* out, const void* peer)
{
    if (out == nullptr)
        return;
    // Sources that give no answer below leave their fields at zero.
    memset(out, 0, sizeof(*out));
    out->header[0] = 1;
    out->header[2] = 128;

    PCB_DATA pcb;
    memset(&pcb, 0, sizeof(pcb));
    if (KernelIoControl(OALIoCtlGetPcbData, nullptr, 0, &pcb, sizeof(pcb))) {
        memcpy(out->serial, &pcb.ProductSerialNumber[0], sizeof(out->serial));
        memcpy(out->mac, pcb.MACAddrEth1, sizeof(out->mac));
    }
    NetworkAddress eth0;
    if (hostLinkHooks.networkAddress && hostLinkHooks.networkAddress("eth0", &eth0)) {
        memcpy(out->address, &eth0.address, 4);
        memcpy(out->mask, &eth0.mask, 4);
        memcpy(out->gateway, &eth0.gateway, 4);
        memcpy(out->dns, &eth0.dns, 4);
        out->addressMode = eth0.dhcp ? 1 : 0;
    }
    out->hostLinkMode = definition.hostLinkMode;
    IpLinkIdentity link;
    if (Ask(hostLinkHooks.ipLinkExists) && hostLinkHooks.ipLinkIdentity && hostLinkHooks.ipLinkIdentity(&link)) {
        memcpy(out->localPort, link.localPort, sizeof(out->localPort));
        memcpy(out->hostAddress, link.hostAddress, sizeof(out->hostAddress));
        out->linkType = link.linkType;
    }

    // A peer must point to a complete record. The answer returns the peer's serial field and
    // status block, and the early return keeps this controller's own figures out of it.
    if (peer != nullptr) {
        const NetworkIdentityRecord* p = static_cast<const NetworkIdentityRecord*>(peer);
        memcpy(out->peer, reinterpret_cast<const uint8_t*>(p) + offsetof(NetworkIdentityRecord, serial),
               sizeof(out->peer));
        // The low four flags come from the peer and bit 4 is added: 0x2B becomes 0x1B.
        out->flags = static_cast<uint8_t>(0x10 | (p->flags & 0x0F));
        const uint8_t* from = reinterpret_cast<const uint8_t*>(p) + offsetof(NetworkIdentityRecord, status85);
        uint8_t* to = reinterpret_cast<uint8_t*>(out) + offsetof(NetworkIdentityRecord, status85);
        memcpy(to, from, offsetof(NetworkIdentityRecord, pad109) - offsetof(NetworkIdentityRecord, status85));
        return;
    }

    uint64_t status = GetStatus();
    // Scattered status bits are packed into flags 0 to 3 in this order; status bit 12, third in
    // the list, becomes flag value 4.
    const unsigned kFlagBits[4] = {2, 3, 12, 19};
    for (unsigned i = 0; i < 4; ++i)
        if (status & (1ull << kFlagBits[i]))
            out->flags = static_cast<uint8_t>(out->flags | (1u << i));
    MemoryFigures memory;
    if (systemMemoryInfo && systemMemoryInfo(&memory)) {
        PutU32(out->memory, memory.usedPercent);
        uint64_t freeMiB = memory.free / (1024 * 1024);
        PutU16(out->memoryDisk, freeMiB > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(freeMiB));
    }
    DiskSpaceInfo ram = GetDiskSpace(BoardPath("/RamDisk/"));
    // Percentage in use: a capacity of 1000 with 250 free gives 75. A capacity of zero is skipped,
    // which avoids the division and leaves the field at zero.
    if (ram.capacity != 0)
        PutU16(out->memoryDisk + 2, static_cast<uint32_t>((ram.capacity - ram.free) * 100 / ram.capacity));
    PutU32(out->diskSpace, KiB(ram.available));
    PutU32(out->diskSpace + 4, KiB(GetDiskSpace(BoardPath("/NandDisk/")).available));
}
