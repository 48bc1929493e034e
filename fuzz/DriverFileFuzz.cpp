// Feeds arbitrary bytes to the reader-driver path as a .DRV file in the
// board's /windows/ folder: the exact-size read, the record check, the
// expansion into card formats and the decoding of reads with it. A record
// that fails its check is refused; nothing may index past a table.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "access/CCardDriver.h"
#include "access/DriverRecord.h"

namespace {
const std::string& Root()
{
    static const std::string root = [] {
        std::string r = "/tmp/zr5-driver-fuzz-" + std::to_string(getpid());
        mkdir(r.c_str(), 0755);
        mkdir((r + "/windows").c_str(), 0755);
        setenv("ZR5_ROOT", r.c_str(), 1);
        return r;
    }();
    return root;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = Root() + "/windows/FUZZ.DRV";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    if (size > 0)
        fwrite(data, 1, size, f);
    fclose(f);
    DriverRecord record;
    if (CCardDriver::ReadDriverFile(&record, "FUZZ") == 0)
        return 0;
    uint16_t sum = 0;
    CCardDriver::ValidateDriverRecord(&record, &sum);
    CCardDriver driver(0);
    driver.ApplyDriver(record, 0, false);
    // Reads decoded with the driver: the file's own bytes as reader data.
    uint8_t buffer[CCardDriver::kBufferSize];
    for (size_t offset = 0; offset < size; offset += CCardDriver::kBufferSize) {
        memset(buffer, 0, sizeof(buffer));
        memcpy(buffer, data + offset, size - offset < sizeof(buffer) ? size - offset : sizeof(buffer));
        driver.DecodeCardData(buffer);
    }
    return 0;
}
