// Build-time tool: writes the reader driver files that the web site archive
// carries into the folder given as its only argument, one 242-byte record
// per file, named after the driver.
#include <cstdio>
#include <string>
#include "access/DriverRecordBuilder.h"

namespace {

struct SiteDriver {
    const char* fileName;   // without the ".DRV" extension
    void (*build)(DriverRecord& record);
};

const SiteDriver kSiteDrivers[] = {
    {"CRD047", BuildDefaultDriverRecord},
};

bool WriteRecord(const std::string& path, const DriverRecord& record)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = fwrite(&record, 1, sizeof(record), file) == sizeof(record);
    return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: site_drivers <folder>\n");
        return 2;
    }
    for (const SiteDriver& driver : kSiteDrivers) {
        DriverRecord record = {};
        driver.build(record);
        const std::string path = std::string(argv[1]) + "/" + driver.fileName + ".DRV";
        if (!WriteRecord(path, record)) {
            fprintf(stderr, "site_drivers: %s cannot be written\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
