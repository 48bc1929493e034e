#include "access/ComponentTableFile.h"

#include "core/ComponentFile.h"

// The table files are component files of whole records; the component file
// code writes and checks them.
bool ComponentTableFile::Write(uint32_t type, uint32_t recordSize, uint32_t count, const void* records)
{
    const std::string path = ComponentFile::PathOf(type);
    if (records == nullptr || path.empty())
        return false;
    return ComponentFile::WriteRecords(path, type, recordSize, count, records);
}

bool ComponentTableFile::Read(uint32_t type, uint32_t recordSize, uint32_t count, void* records)
{
    const std::string path = ComponentFile::PathOf(type);
    if (records == nullptr || path.empty())
        return false;
    return ComponentFile::ReadRecords(path, type, recordSize, count, records);
}
