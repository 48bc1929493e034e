#include "devices/CMcuCoProcessor.h"

#include <cstdint>
#include "platform/WinApi.h"

static const DWORD kIcmReadJumpers = 0xc0104908u;

// The co-processor protocol itself comes with the reader and input
// handling; until then the link object only reports itself ready.
CMcuCoProcessor::CMcuCoProcessor() : m_initialized(true) {}

CMcuCoProcessor::~CMcuCoProcessor() {}

bool CMcuCoProcessor::IsAteJumperSet()
{
    HANDLE h = CreateFile("/dev/ICM0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE)
        return true;
    uint8_t jumpers = 0;
    BOOL ok = DeviceIoControl(h, kIcmReadJumpers, nullptr, 0, &jumpers, sizeof(jumpers), nullptr, nullptr);
    CloseHandle(h);
    if (!ok)
        return true;
    return (jumpers & 0x08) == 0;
}
