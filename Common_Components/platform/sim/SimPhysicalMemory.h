// Model of the physical memory device (/dev/mem). Two ranges can be mapped:
// the board data window, served by the file <root>/dev/mem that holds the
// window at offset 0 and survives a restart of the program, and the system
// register page, kept in memory of the model where tests can read it.
#pragma once
#include <cstdint>
#include <mutex>
#include "platform/BoardDevice.h"

class SimPhysicalMemory : public SimDevice {
public:
    SimPhysicalMemory();
    ~SimPhysicalMemory() override;

    int Open(int flags) override;
    void* Mmap(int fd, size_t length, int prot, int flags, off_t offset) override;

    // A 32-bit register of the system register page (offset inside the page).
    uint32_t SystemRegister(uint32_t offset);

private:
    int m_registers;   // memory file of the register page
};
