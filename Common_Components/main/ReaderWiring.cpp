/*
 * Connects the card readers and their drivers to the co-processor link, the doors, the relays and
 * the host protocol through hooks. WireCardReaders comes first and makes the readers;
 * WireReaderServices then adds what needs the doors, relays and protocol; UnwireCardReaders takes
 * the hooks, handlers and readers away. The wiring runs under the controller's component lock,
 * which the format lookup for the link also takes. Many hooks hold plain pointers, so the
 * controller, link and protocol must outlive them.
 */
#include "main/ReaderWiring.h"

#include "access/CCardDriver.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CRelay.h"
#include "access/CardDriverHooks.h"
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "host/CCoreProtocol.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

namespace {

const uint8_t kRawCardRecord = 21;
static_assert(sizeof(RawCardCapture::bytes) == 32, "a raw read fills the host protocol's 32-byte buffer");
const unsigned kCoProcessorReaders = 4;

// Answers the link's question about a channel from the reader's current driver. A reader that is
// missing or not ready, or whose driver is not ready, gives the default-made format. Types 1 and 2
// report their largest size in bits, types 3 to 6 in digits.
McuReaderFormat FormatOf(CController* controller, unsigned channel)
{
    McuReaderFormat format;
    MutexLocker lock(controller->ComponentLock());
    CCardReader* reader = CCardReader::GetReader(channel);
    if (reader == nullptr || !reader->IsReady() || !reader->Driver().IsReady())
        return format;
    uint8_t type = reader->Driver().GetDriverType();
    if (type == 1 || type == 2) {
        format.kind = McuReaderFormat::Wiegand;
        format.largest = reader->Driver().GetMaxBitCount();
    } else if (type >= 3 && type <= 6) {
        format.kind = McuReaderFormat::ClockData;
        format.largest = reader->Driver().GetMaxDigitCount();
    } else {
        format.kind = McuReaderFormat::Other;
    }
    return format;
}

}  // namespace

void WireCardReaders(CController* controller, CMcuCoProcessor* link)
{
    if (controller == nullptr)
        return;
    MutexLocker lock(controller->ComponentLock());
    CardDriverHooks& drivers = GetCardDriverHooks();
    // The link is captured as it is now; with a null link the drivers are told that there is no
    // co-processor.
    drivers.coProcessorEnabled = [link]() { return link != nullptr && link->IsEnabled(); };
    drivers.configureReaderChannel = [link](unsigned channel, uint8_t a, uint8_t b, uint8_t c, uint8_t length) {
        return link != nullptr && link->ConfigureReaderChannel(channel, a, b, c, length);
    };
    drivers.driverOfReader = [](unsigned reader) -> CCardDriver* {
        CCardReader* r = CCardReader::GetReader(reader);
        return r != nullptr ? &r->Driver() : nullptr;
    };
    // The driver hooks must be set before this, because the readers' drivers program their
    // co-processor channels through them.
    CCardReader::CreateReaders();
    CCardReader::ApplyAllConfigurations();
    CCardReader::InstallHandlers(controller);

    CController::ComponentOwner driverOwner;
    // A result of zero from the save counts as a failure.
    driverOwner.save = [](uint8_t) { return CCardDriver::SaveCardDrivers() != 0; };
    driverOwner.load = []() { return CCardDriver::LoadCardDrivers(); };
    driverOwner.setDefault = []() {
        for (unsigned i = 0; i < CCardReader::kReaderCount; ++i)
            if (CCardReader* r = CCardReader::GetReader(i))
                r->Driver().LoadDefaultDriver();
    };
    controller->SetComponentOwner(CCardDriver::kComponentType, driverOwner);

    // Without a link there is nobody to ask for formats, and the co-processor data event gets no
    // handler here.
    if (link != nullptr) {
        link->SetReaderFormatSource([controller](unsigned channel) { return FormatOf(controller, channel); });
        controller->SetEventHandler(CONTROLLER_EVENT_MCU_DATA,
                                    [link](const ControllerEvent& record) { link->ProcessInputStatus(record); });
    }
}

void UnwireCardReaders(CController* controller, CMcuCoProcessor* link)
{
    // The source is withdrawn before the component lock is taken, since FormatOf takes that same
    // lock.
    if (link != nullptr)
        link->SetReaderFormatSource(nullptr);
    if (controller == nullptr)
        return;
    MutexLocker lock(controller->ComponentLock());
    // An empty handler and an empty owner replace the earlier ones, so no call can reach the link
    // or the drivers through them.
    controller->SetEventHandler(CONTROLLER_EVENT_MCU_DATA, CController::EventHandler());
    controller->SetComponentOwner(CCardDriver::kComponentType, CController::ComponentOwner());
    CCardReader::RemoveHandlers(controller);
    CCardReader::DeleteReaders();
    CardReaderHooks& hooks = CCardReader::Hooks();
    // The raw capture hooks hold the protocol, and one also the controller, by pointer; they must
    // be gone before either object is.
    hooks.postDoorEvent = nullptr;
    hooks.relayEventAction = nullptr;
    hooks.relayGroupEventAction = nullptr;
    hooks.doorDefinitionByte = nullptr;
    hooks.rawCaptureMode = nullptr;
    hooks.clearRawCaptureMode = nullptr;
    hooks.reportRawCardData = nullptr;
    // This also drops the raw capture mode that WireReaderServices gave to the drivers.
    GetCardDriverHooks() = CardDriverHooks();
}

void WireReaderServices(CController* controller, CCoreProtocol* protocol)
{
    if (controller == nullptr)
        return;
    MutexLocker lock(controller->ComponentLock());
    CardReaderHooks& hooks = CCardReader::Hooks();
    hooks.postDoorEvent = [](unsigned door, unsigned code) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->PostDoorEvent(static_cast<uint8_t>(code), CDoor::kNoRexIndex);
    };
    // A key press is a moment: the relay follows its own temporary
    // activation time when it has one, and holds otherwise.
    hooks.relayEventAction = [](unsigned relay, bool on, unsigned source) {
        if (CRelay* r = CRelay::Get(relay))
            r->EventAction(on, true, static_cast<uint16_t>(source), 0, false);
        else
            ZR5_LOG(3, "keypad activation names relay %u, which does not exist\n", relay);
    };
    hooks.relayGroupEventAction = [](unsigned group, bool on, unsigned source) {
        CRelay::GroupEventAction(group, on, true, static_cast<uint16_t>(source), 0, false);
    };
    hooks.doorDefinitionByte = [](unsigned door, unsigned offset) -> uint8_t {
        CDoor* d = CDoor::GetDoor(door);
        // A missing door or an offset past the end of the definition reads as 0, so a caller
        // cannot tell either from a stored zero.
        if (d == nullptr || offset >= sizeof(DoorDefinition))
            return 0;
        return reinterpret_cast<const uint8_t*>(&d->Definition())[offset];
    };
    // Without a host protocol the door and relay hooks above still work; only the raw capture
    // stays unwired.
    if (protocol == nullptr)
        return;
    // The host's raw capture: the flag lives in the host protocol's state;
    // the reader that takes the next read clears it and reports the read.
    auto captureMode = [protocol] { return protocol->HostState().rawCaptureMode != 0; };
    hooks.rawCaptureMode = captureMode;
    // Readers and drivers get the same function, so both follow the one flag in the host state.
    GetCardDriverHooks().rawCaptureMode = captureMode;
    hooks.clearRawCaptureMode = [protocol] { protocol->HostState().rawCaptureMode = 0; };
    hooks.reportRawCardData = [controller, protocol](const RawCardCapture& capture) {
        const unsigned room = sizeof(capture.bytes);
        uint8_t* buffer = protocol->RawCardData();
        // Clearing first keeps bytes of an earlier, longer read out of this one. The copy stops at
        // 32 bytes, whatever count says.
        kmemset_s(buffer, room, 0, room);
        kmemcpy_s(buffer, room, capture.bytes, capture.count < room ? capture.count : room);
        uint8_t data[16] = {};
        // The number goes in low byte first: 5 becomes 5, 0. The record carries just the number,
        // flags and length, while the card bytes wait in the protocol's buffer.
        data[0] = static_cast<uint8_t>(capture.door);
        data[1] = static_cast<uint8_t>(capture.door >> 8);
        data[2] = capture.flags;
        data[3] = capture.length;
        if (!controller->AddEventRecord(kRawCardRecord, data))
            ZR5_LOG(3, "the raw read of reader %u could not be recorded\n", capture.door + 1u);
    };
    // Once the host has the raw read, the co-processor readers go back to
    // the lengths of their own formats.
    protocol->onRawCaptureReported = [controller] {
        // This callback runs after the wiring has released the lock, so it takes the lock for
        // itself.
        MutexLocker relock(controller->ComponentLock());
        for (unsigned r = 0; r < kCoProcessorReaders; ++r)
            if (CCardReader* reader = CCardReader::GetReader(r))
                reader->Driver().ConfigureReaderInput(0);
    };
}
