/*
 * Fills the controller's factory-test hooks and keeps the card drivers that the test decodes with.
 * The create hook hands the test object its services: loading makes the drivers and offers their
 * formats to the co-processor link, decoding passes raw bytes to one driver, and releasing undoes
 * the loading. The driver table is shared between the test and the link, so one lock guards it and
 * is never held while the link's format source is changed.
 */
#include "main/FactoryTestWiring.h"

#include <memory>
#include "access/CCardDriver.h"
#include "access/CardDriverHooks.h"
#include "core/CController.h"
#include "devices/CAte.h"
#include "devices/CMcuCoProcessor.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadMutex.h"

namespace {

const unsigned kTestReaders = 4;

// The card drivers of readers 0..3 while the factory test runs; the
// co-processor link reads them for its answer lengths on its own thread.
PThreadMutex g_driverLock;
std::unique_ptr<CCardDriver> g_drivers[kTestReaders];

// Gives a default-made format when the channel is beyond 3 or its driver is missing or not ready.
// The largest size counts bits for types 1 and 2, but digits for types 3 to 6.
McuReaderFormat FormatOf(unsigned channel)
{
    McuReaderFormat format;
    MutexLocker lock(g_driverLock);
    if (channel >= kTestReaders || !g_drivers[channel] || !g_drivers[channel]->IsReady())
        return format;
    const uint8_t type = g_drivers[channel]->GetDriverType();
    if (type == 1 || type == 2) {
        format.kind = McuReaderFormat::Wiegand;
        format.largest = g_drivers[channel]->GetMaxBitCount();
    } else if (type >= 3 && type <= 6) {
        format.kind = McuReaderFormat::ClockData;
        format.largest = g_drivers[channel]->GetMaxDigitCount();
    } else {
        format.kind = McuReaderFormat::Other;
    }
    return format;
}

bool LoadDrivers()
{
    // Each driver programs its reader's co-processor channel.
    CardDriverHooks& hooks = GetCardDriverHooks();
    // The link is looked up at each call, so a link that is absent simply answers false.
    hooks.coProcessorEnabled = [] {
        CMcuCoProcessor* link = CMcuCoProcessor::Instance();
        return link != nullptr && link->IsEnabled();
    };
    hooks.configureReaderChannel = [](unsigned channel, uint8_t a, uint8_t b, uint8_t c, uint8_t length) {
        CMcuCoProcessor* link = CMcuCoProcessor::Instance();
        return link != nullptr && link->ConfigureReaderChannel(channel, a, b, c, length);
    };
    {
        MutexLocker lock(g_driverLock);
        for (unsigned r = 0; r < kTestReaders; ++r) {
            g_drivers[r].reset(new CCardDriver(r));
            g_drivers[r]->LoadDefaultDriver();
        }
    }
    // The driver lock is released by now, as FormatOf takes it itself.
    if (CMcuCoProcessor* link = CMcuCoProcessor::Instance())
        link->SetReaderFormatSource(FormatOf);
    return true;
}

void ReleaseDrivers()
{
    // The link loses its source before the drivers go, and outside the lock that FormatOf takes.
    if (CMcuCoProcessor* link = CMcuCoProcessor::Instance())
        link->SetReaderFormatSource(nullptr);
    MutexLocker lock(g_driverLock);
    for (std::unique_ptr<CCardDriver>& driver : g_drivers)
        driver.reset();
    GetCardDriverHooks() = CardDriverHooks();
}

void Decode(unsigned reader, const uint8_t* payload)
{
    MutexLocker lock(g_driverLock);
    if (reader < kTestReaders && g_drivers[reader] && g_drivers[reader]->IsReady()) {
        // The payload must hold 32 bytes, or kBufferSize if that is less; buffer bytes beyond the
        // copy stay zero.
        uint8_t buffer[CCardDriver::kBufferSize] = {};
        for (unsigned i = 0; i < CCardDriver::kBufferSize && i < 32; ++i)
            buffer[i] = payload[i];
        g_drivers[reader]->DecodeCardData(buffer);
    }
}

}  // namespace

void InstallFactoryTest(std::function<void(unsigned ms)> pause)
{
    // The pause is captured by copy, because the hook runs long after this function has returned.
    CController::s_factoryTest.create = [pause](CController* controller) -> CAte* {
        AteServices services;
        services.sleep = pause;
        services.loadCardDrivers = LoadDrivers;
        services.decodeReaderData = Decode;
        services.releaseCardDrivers = ReleaseDrivers;
        return new CAte(controller, services);
    };
    CController::s_factoryTest.processEvent = [](CAte* ate, const ControllerEvent& record) {
        ate->ProcessTestEvent(record);
    };
    CController::s_factoryTest.destroy = [](CAte* ate) { delete ate; };
}
