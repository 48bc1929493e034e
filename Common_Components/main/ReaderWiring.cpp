#include "main/ReaderWiring.h"

#include "access/CCardDriver.h"
#include "access/CCardReader.h"
#include "access/CardDriverHooks.h"
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "platform/MutexLocker.h"

namespace {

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
    drivers.coProcessorEnabled = [link]() { return link != nullptr && link->IsEnabled(); };
    drivers.configureReaderChannel = [link](unsigned channel, uint8_t a, uint8_t b, uint8_t c, uint8_t length) {
        return link != nullptr && link->ConfigureReaderChannel(channel, a, b, c, length);
    };
    drivers.driverOfReader = [](unsigned reader) -> CCardDriver* {
        CCardReader* r = CCardReader::GetReader(reader);
        return r != nullptr ? &r->Driver() : nullptr;
    };
    CCardReader::CreateReaders();
    CCardReader::ApplyAllConfigurations();
    CCardReader::InstallHandlers(controller);

    CController::ComponentOwner driverOwner;
    driverOwner.save = [](uint8_t) { return CCardDriver::SaveCardDrivers() != 0; };
    driverOwner.load = []() { return CCardDriver::LoadCardDrivers(); };
    driverOwner.setDefault = []() {
        for (unsigned i = 0; i < CCardReader::kReaderCount; ++i)
            if (CCardReader* r = CCardReader::GetReader(i))
                r->Driver().LoadDefaultDriver();
    };
    controller->SetComponentOwner(CCardDriver::kComponentType, driverOwner);

    if (link != nullptr) {
        link->SetReaderFormatSource([controller](unsigned channel) { return FormatOf(controller, channel); });
        controller->SetEventHandler(CONTROLLER_EVENT_MCU_DATA,
                                    [link](const ControllerEvent& record) { link->ProcessInputStatus(record); });
    }
}

void UnwireCardReaders(CController* controller, CMcuCoProcessor* link)
{
    if (link != nullptr)
        link->SetReaderFormatSource(nullptr);
    if (controller == nullptr)
        return;
    MutexLocker lock(controller->ComponentLock());
    controller->SetEventHandler(CONTROLLER_EVENT_MCU_DATA, CController::EventHandler());
    controller->SetComponentOwner(CCardDriver::kComponentType, CController::ComponentOwner());
    CCardReader::RemoveHandlers(controller);
    CCardReader::DeleteReaders();
    GetCardDriverHooks() = CardDriverHooks();
}
