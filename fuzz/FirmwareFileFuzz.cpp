// Feeds arbitrary bytes to the firmware files the panel reads, each where
// the program reads it from. Byte 0 (modulo 6) picks the file, the rest is
// its content:
//   0  the boot loader image /windows/EBOOT.QCE, read, checked and written
//      into the flash at start when it differs
//   1  the stored application image /NandDisk/App/Bloc.bin, checked and
//      unpacked into the RAM disk at start (after a power-up)
//   2  a controller image uploaded from the web pages into /RamDisk/HTML/,
//      taken into the firmware receive buffer and checked as an OS image
//      block and as an application image
//   3  an expansion-module firmware (.MFW) uploaded from the web pages
//   4  the technical listing of an archive as the archive tool prints it,
//      which decides whether the archive may be unpacked
//   5  as 2, but the file is held as the pending firmware of the RAM disk
//      (/RamDisk/Application.LZM), as a restart finds it
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "FileFuzzSupport.h"
#include "core/ArchiveExtraction.h"
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "main/Startup.h"
#include "platform/sim/SimBoard.h"
#include "core/tests/FirmwareImageBuilders.h"
#include "platform/RunCommand.h"
#include "web/CFirmwareReload.h"

namespace {
const char kUpload[] = "UPLOAD.BIN";

void Prepare()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    filefuzz::Root("firmware-fuzz");
    if (!SetUpSimBoard()) {
        fprintf(stderr, "the simulated board cannot be set up\n");
        abort();
    }
    static uint8_t pcb[1024];
    g_PcbData = pcb;
}

void ReceiveBuffer(const std::string& boardPath)
{
    CCoreProtocol protocol;
    if (protocol.LoadFirmwareReceiveBuffer(boardPath.c_str())) {
        protocol.CheckReceivedImageBlock();
        protocol.ApplicationDownloadEnd();
    }
    protocol.ReleaseFirmwareReceiveBuffer();
}
}  // namespace

using namespace firmware_test;

// The tool's technical listing of an archive of one entry.
Bytes Listing(const Bytes& archive)
{
    const std::string path = BoardPath("/RamDisk/LISTED.7z");
    if (!WriteFileBytes(path, archive))
        abort();
    std::string output;
    if (RunCommand({kArchiveTool, "l", "-slt", "--", path}, &output) != 0)
        abort();
    return Bytes(output.begin(), output.end());
}

// A module firmware: its kind at 9, the sum of the other bytes at 126.
Bytes ModuleFirmware(uint8_t kind, size_t length)
{
    Bytes image = Pattern(length, kind);
    image[CFirmwareReload::kModuleKindAt] = kind;
    uint16_t sum = 0;
    for (size_t i = 0; i < image.size(); ++i)
        if (i != CFirmwareReload::kModuleSumAt && i != CFirmwareReload::kModuleSumAt + 1)
            sum = static_cast<uint16_t>(sum + image[i]);
    image[CFirmwareReload::kModuleSumAt] = static_cast<uint8_t>(sum);
    image[CFirmwareReload::kModuleSumAt + 1] = static_cast<uint8_t>(sum >> 8);
    return image;
}

void MakeSeeds()
{
    Prepare();
    filefuzz::EmptyFolder("/RamDisk/");
    const std::string os = CController::GetImageVersion().c_str();
    const Bytes stored = StoredImage(os.c_str(), "9.8.7", Pattern(300, 1), Pattern(700, 2));
    const Bytes block = ImageBlock("L901", "2.0.1", OsImage(Pattern(200, 3), Pattern(900, 4)));
    filefuzz::WriteSeed("boot-loader", 0, ImageBlock("BOOT", "1.2.3", Pattern(600, 5)));
    filefuzz::WriteSeed("stored-application", 1, stored);
    filefuzz::WriteSeed("upload-os-image", 2, block);
    filefuzz::WriteSeed("upload-application", 2, stored);
    filefuzz::WriteSeed("module-firmware", 3, ModuleFirmware(4, 400));
    const std::string folder = BoardPath("/RamDisk");
    filefuzz::WriteSeed("listing", 4, Listing(SevenZipArchive(folder, "ZR-5", Pattern(500, 6))));
    filefuzz::WriteSeed("listing-absolute", 4, Listing(SevenZipArchive(folder, "ZR-5", Pattern(50, 7), true)));
    filefuzz::WriteSeed("pending-application", 5, stored);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Prepare();
    if (size < 1)
        return 0;
    const uint8_t* file = data + 1;
    const size_t length = size - 1;
    filefuzz::EmptyFolder("/RamDisk/");
    switch (data[0] % 6) {
    case 0: {
        // Compared with the boot loader in flash and written when it differs.
        filefuzz::WriteBoardFile("/windows/EBOOT.QCE", file, length);
        UpdateBootImages();
        break;
    }
    case 1:
        filefuzz::EmptyFolder("/NandDisk/App/");
        filefuzz::WriteBoardFile("/NandDisk/App/Bloc.bin", file, length);
        SimBoardPowerUp();
        ExtractStoredApplication();
        break;
    case 2:
        filefuzz::WriteBoardFile(std::string(CFirmwareReload::kUploadFolder) + kUpload, file, length);
        ReceiveBuffer(std::string(CFirmwareReload::kUploadFolder) + kUpload);
        break;
    case 3: {
        filefuzz::WriteBoardFile(std::string(CFirmwareReload::kUploadFolder) + kUpload, file, length);
        FirmwareReloadServices services;
        std::vector<uint8_t> taken;
        services.setModuleFirmware = [&taken](const uint8_t* image, uint32_t n) {
            taken.assign(image, image + n);
            return true;
        };
        CFirmwareReload reload(services);
        reload.ReloadModuleFirmware(AnsiString(kUpload));
        break;
    }
    case 4:
        ArchiveListingStaysInside(std::string(reinterpret_cast<const char*>(file), length), "/RamDisk/FUZZ.7z");
        break;
    case 5:
        filefuzz::WriteBoardFile("/RamDisk/Application.LZM", file, length);
        ReceiveBuffer("/RamDisk/Application.LZM");
        break;
    }
    return 0;
}
