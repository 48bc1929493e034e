// The library's registry: only the two configuration jumpers, read from the
// board data window, which is mapped for each query.
#include <cstring>
#include "PellarServices.h"
#include "ServicesBoard.h"
#include "platform/BoardDataWindow.h"

long RegOpenKeyEx(int key, const char* subKey, unsigned options, int access, int* result)
{
    (void)key;
    (void)subKey;
    (void)options;
    (void)access;
    (void)result;
    // No key is handed out, and none is needed to query a jumper.
    return kPellarRegNotFound;
}

long RegQueryValueEx(int key, const char* valueName, unsigned* reserved, unsigned* type, uint8_t* data,
                     unsigned* size)
{
    (void)key;
    (void)reserved;
    (void)type;
    // A null name matches neither jumper, so it ends as not found before size or buffer is looked
    // at.
    bool jp2 = valueName != nullptr && strcmp(valueName, "JumperJP2") == 0;
    bool jp3 = valueName != nullptr && strcmp(valueName, "JumperJP3") == 0;
    if (!jp2 && !jp3)
        return kPellarRegNotFound;
    if (size == nullptr || *size != sizeof(uint32_t))
        return kPellarRegBadSize;
    if (data == nullptr)
        return kPellarRegInvalidParameter;
    // Has to come before the window is built: on the simulated board it registers the devices that
    // stand behind the window.
    PrepareServicesBoard();
    uint8_t jumper;
    {
        CBoardDataWindow window;
        if (window.Get() == nullptr)
            return kPellarRegNoWindow;
        jumper = jp2 ? window.Get()->uninit_misc.JumperJP2 : window.Get()->uninit_misc.JumperJP3;
    }
    // Jumper byte 5 becomes the bytes 05 00 00 00 on a host of either byte order, and copying
    // bytes puts no alignment demand on data.
    const uint8_t word[sizeof(uint32_t)] = {jumper, 0, 0, 0};
    memcpy(data, word, sizeof(word));
    return kPellarRegSuccess;
}

long RegCloseKey(int key)
{
    (void)key;
    return kPellarRegSuccess;
}
