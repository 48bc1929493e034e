// The exported io-control entry: the platform's dispatcher, compiled into
// this library with the guard word of a board-data store taken byte-reversed.
#include "PellarServices.h"
#include "ServicesBoard.h"
#include "platform/WinTypes.h"

// The platform's dispatcher (platform/BoardServices.h). That header also
// declares the controller's registry, whose names this library's C entries
// take, so only the dispatcher is declared here.
BOOL KernelIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize);

int KernelIoControl(uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned)
{
    (void)returned;
    PrepareServicesBoard();
    return ::KernelIoControl(static_cast<DWORD>(code), in, static_cast<DWORD>(inSize), out,
                             static_cast<DWORD>(outSize));
}
