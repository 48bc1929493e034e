// Start-up of the controller program: board data, factory-test decision,
// boot-image upkeep, hand-over to an unpacked application, then the
// co-processor link and the one controller.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "core/ApplicationImageInfo.h"

class CController;
class CMcuCoProcessor;

extern ApplicationImageInfoRecord ApplicationImageInfo;
// The board data block (1024 bytes), or null when unreadable or not valid.
extern uint8_t* g_PcbData;
extern CMcuCoProcessor* g_McuCoProcessor;

bool IsPcbDataValid(const uint8_t* block);
void LoadPcbData();
bool IsFactoryTestMode();
bool UpdateBootImages();
int UpdateBootImagesAndReboot();
const uint8_t* ReadBootLoaderImage(uint8_t* buffer, uint32_t size);
bool ExtractStoredApplication();
void RecordInstalledApplicationInfo();
bool ReadFileToBuffer(uint8_t* buffer, uint32_t size, const char* name, const char* extension, const char* directory);

// What the start-up creates, replaceable by tests.
struct StartupSteps {
    std::function<bool(const std::string& path)> launch;          // start a detached child
    std::function<CMcuCoProcessor*()> createCoProcessor;          // null or not initialised: exit 2
    std::function<bool(CMcuCoProcessor*)> coProcessorInitialized;
    std::function<CController*(bool factoryTest)> createController;
    std::function<void()> rebootOnBootImages;                      // after a boot image was rewritten
};
StartupSteps DefaultStartupSteps();

// The log level the program runs with: damage, refusals and lost data
// (level 3 and below) reach the log.
const int kDefaultLogLevel = 3;

// The start-up sequence. Returns the exit code (1, 2 or 3), or 0 when the
// controller runs and the main thread is to sleep for ever.
int RunStartup(const StartupSteps& steps);
