/*
 * Checks how uploaded firmware files are taken over. A controller image is read from the upload
 * folder into the protocol's receive buffer and verified, then waits there until the configuration
 * save is done; InstallPendingImage then posts the update event. Module firmware is checked
 * against its byte sum and handed straight to the poller's callback. The tests follow both paths
 * through the returned result, the controller's event queue and the buffer, and also check that an
 * upload from the proper folder is deleted whether it was accepted or refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>
#include "core/CController.h"
#include "core/tests/FirmwareImageBuilders.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "platform/BoardPath.h"
#include "web/CFirmwareReload.h"

using namespace firmware_test;

namespace {

// Keeps just the three event fields the tests compare. The equality operator is what std::find and
// the vector comparison need.
struct Posted {
    uint16_t type;
    uint16_t sub;
    uint64_t value;
    bool operator==(const Posted& o) const { return type == o.type && sub == o.sub && value == o.value; }
};

// Builds the request as the page would post it. The file name travels in the "ComponentNumber"
// member.
JSON Operation(const char* type, const std::string& file)
{
    JSON request;
    const std::string text = std::string("{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"") + type +
                             "\",\"ComponentNumber\":\"" + file + "\"}";
    EXPECT_TRUE(request.ParseValuePairs(text));
    return request;
}

// A module firmware of n bytes: kind byte 9, the sum of the other bytes at 126.
Bytes ModuleFirmware(size_t n, uint8_t kind)
{
    // n must be at least 128, because bytes 126 and 127 are written below whatever the size.
    Bytes b = Pattern(n, 5);
    b[9] = kind;
    uint16_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        if (i != 126 && i != 127)
            sum = static_cast<uint16_t>(sum + b[i]);
    // The sum wraps at 16 bits and is stored low byte first: 0x1234 puts 0x34 at 126 and 0x12 at
    // 127.
    b[126] = static_cast<uint8_t>(sum);
    b[127] = static_cast<uint8_t>(sum >> 8);
    return b;
}

// Wires the reload code to a real controller and protocol, but replaces the configuration save and
// the module poller with callbacks that only record. No service thread runs, so a test plays that
// part itself by calling InstallPendingImage.
class FirmwareReload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The parent has to come before its subfolder, since mkdir creates only the last part of a
        // path.
        for (const char* d : {"/RamDisk", "/RamDisk/HTML", "/NandDisk"})
            ASSERT_EQ(mkdir((root.Root() + d).c_str(), 0755), 0);
        g_Controller = &controller;
        services.protocol = &protocol;
        // Only counted. Nothing is saved, which lets a test look at the state between the request
        // and the installation.
        services.queueConfigurationSave = [this] { ++saves; };
        services.setModuleFirmware = [this](const uint8_t* image, uint32_t length) {
            // Takes a copy, so the later comparison does not depend on how long the passed memory
            // lives.
            moduleImage.assign(image, image + length);
            return true;
        };
    }
    // The controller is a member of the fixture, so the global pointer would dangle once the
    // fixture is destroyed.
    void TearDown() override { g_Controller = nullptr; }

    std::string Upload(const std::string& name) const { return BoardPath("/RamDisk/HTML/" + name); }
    void Put(const std::string& name, const Bytes& bytes) const { ASSERT_TRUE(WriteFileBytes(Upload(name), bytes)); }
    // Empties the queue, so each call returns only what was posted since the one before.
    std::vector<Posted> Events()
    {
        std::vector<Posted> all;
        ControllerEvent e;
        while (controller.TakeControllerEvent(&e))
            all.push_back({e.type, e.sub, e.value});
        return all;
    }
    bool Posted30(const std::vector<Posted>& events) const
    {
        for (const Posted& p : events)
            if (p.type == CONTROLLER_EVENT_UPDATE_OS_IMAGE)
                return true;
        return false;
    }
    // Built from fixed inputs, so two calls give equal bytes and a test can compare the buffer
    // with a fresh block.
    static Bytes OsBlock() { return ImageBlock("L901", "5.1.0", OsImage(Pattern(700, 3), Pattern(2000, 9))); }

    // Members are destroyed in reverse order, so the board root declared first outlasts the
    // controller and the protocol.
    ScopedBoardRoot root;
    CController controller{false};
    CCoreProtocol protocol;
    FirmwareReloadServices services;
    int saves = 0;
    Bytes moduleImage;
};

}  // namespace

TEST_F(FirmwareReload, AcceptedImageWaitsForTheConfigurationSaveThenIsInstalled)
{
    CFirmwareReload reload(services);
    Put("ZR5.img", OsBlock());
    EXPECT_EQ(std::string(reload.ReloadFirmware(Operation("ReloadFirmware", "ZR5.img")).c_str()),
              "{\"Result\":\"Success\"}");
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(PathExists(Upload("ZR5.img")));
    // The image sits in the receive buffer; nothing is installed before the
    // configuration has been saved.
    uint32_t length = 0;
    const uint8_t* buffer = protocol.FirmwareReceiveBuffer(&length);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Bytes(buffer, buffer + length), OsBlock());
    // The buffer holds the whole block with its header, while the pending image points past the
    // header to the payload.
    EXPECT_EQ(reload.PendingFirmwareImage(), buffer + kBlockPayloadAt);
    EXPECT_FALSE(Posted30(Events()));

    // The service thread, after the save: the controller gets the image's
    // offset in the buffer.
    ASSERT_TRUE(reload.InstallPendingImage());
    const std::vector<Posted> events = Events();
    EXPECT_NE(std::find(events.begin(), events.end(), Posted{CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0, kBlockPayloadAt}),
              events.end());
    // Installing uses up the pending image, so a second call finds nothing and posts no second
    // update.
    EXPECT_EQ(reload.PendingFirmwareImage(), nullptr);
    EXPECT_FALSE(reload.InstallPendingImage());

    // While the installation runs no further image replaces the buffer.
    Put("again.img", OsBlock());
    EXPECT_EQ(std::string(reload.ReloadFirmware("again.img").c_str()), "{\"Result\":\"Error\"}");
    // The running installation reads from this buffer, so the refused upload must neither move nor
    // release it. The upload itself is still deleted.
    EXPECT_EQ(protocol.FirmwareReceiveBuffer(nullptr), buffer);
    EXPECT_FALSE(PathExists(Upload("again.img")));
}

TEST_F(FirmwareReload, DamagedOrMissingImagesAreRefusedAndTheBufferGivenBack)
{
    Bytes badSum = OsBlock();
    // Flips a single bit of the payload after the block was built, so the stored sum no longer
    // fits.
    badSum[kBlockPayloadAt + 100] ^= 0x40;
    Bytes overrun = OsImage(Pattern(700, 3), Pattern(2000, 9));
    PutLe32(overrun.data() + 8, 100000);   // the flash header names more than the payload holds
    const Bytes whole = OsBlock();
    // 1000 bytes keep the header but cut into a payload whose parts alone have 2700 bytes.
    const Bytes truncated(whole.begin(), whole.begin() + 1000);
    struct Case {
        const char* what;
        bool present;
        Bytes file;
    };
    // The overrun payload was altered before ImageBlock wrapped it, unlike the "sum" case, which
    // was altered afterwards. It therefore tests the lengths named inside the payload.
    const std::vector<Case> cases = {
        {"sum", true, badSum},
        {"kind", true, ImageBlock("BOOT", "5.1.0", OsImage(Pattern(700, 3), Pattern(2000, 9)))},
        {"truncated", true, truncated},
        {"overrun", true, ImageBlock("L901", "5.1.0", overrun)},
        {"empty", true, Bytes()},
        {"missing", false, Bytes()},
    };
    // One object goes through all cases, so a refusal that left something behind would show up in
    // a later case.
    CFirmwareReload reload(services);
    for (const Case& c : cases) {
        if (c.present)
            Put("fw.img", c.file);
        EXPECT_EQ(std::string(reload.ReloadFirmware("fw.img").c_str()), "{\"Result\":\"Error\"}") << c.what;
        // A refused image must not keep the receive buffer occupied.
        EXPECT_EQ(protocol.FirmwareReceiveBuffer(nullptr), nullptr) << c.what;
        EXPECT_EQ(reload.PendingFirmwareImage(), nullptr) << c.what;
        EXPECT_FALSE(PathExists(Upload("fw.img"))) << c.what;
    }
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(reload.InstallPendingImage());
    EXPECT_FALSE(Posted30(Events()));
}

TEST_F(FirmwareReload, NamesOutsideTheUploadFolderAreRefusedUntouched)
{
    CFirmwareReload reload(services);
    // A valid image one folder above the uploads makes "../fw.img" point to a real file, so the
    // refusal can only come from the name.
    ASSERT_TRUE(WriteFileBytes(BoardPath("/RamDisk/fw.img"), OsBlock()));
    for (const char* name : {"../fw.img", "sub/fw.img", "..\\fw.img", ""}) {
        EXPECT_EQ(std::string(reload.ReloadFirmware(name).c_str()), "{\"Result\":\"Error\"}") << name;
        EXPECT_EQ(std::string(reload.ReloadModuleFirmware(name).c_str()), "{\"Result\":\"Error\"}") << name;
    }
    // A refusal because of the name must also skip the deletion that follows other refusals, or a
    // request could remove files outside the folder.
    EXPECT_TRUE(PathExists(BoardPath("/RamDisk/fw.img")));
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(moduleImage.empty());
}

TEST_F(FirmwareReload, ImageReplacedInTheBufferBeforeTheSaveIsNotInstalled)
{
    CFirmwareReload reload(services);
    Put("ZR5.img", OsBlock());
    ASSERT_EQ(std::string(reload.ReloadFirmware("ZR5.img").c_str()), "{\"Result\":\"Success\"}");
    // The pending pointer now refers to a buffer that has been given back. InstallPendingImage has
    // to notice this rather than trust the address it kept.
    protocol.ReleaseFirmwareReceiveBuffer();   // the host took the buffer meanwhile
    EXPECT_FALSE(reload.InstallPendingImage());
    EXPECT_FALSE(Posted30(Events()));
}

TEST_F(FirmwareReload, ModuleFirmwareWithItsSumGoesToThePoller)
{
    CFirmwareReload reload(services);
    // 128 bytes is the smallest size that still holds the sum at 126 and 127.
    const Bytes firmware = ModuleFirmware(128, 0x21);
    Put("module.bin", firmware);
    EXPECT_EQ(std::string(reload.ReloadModuleFirmware(Operation("ReloadModuleFirmware", "module.bin")).c_str()),
              "{\"Result\":\"Success\"}");
    EXPECT_EQ(moduleImage, firmware);
    // The event's value is the kind byte from offset 9 of the file, here 0x21.
    EXPECT_EQ(Events(), std::vector<Posted>({{CONTROLLER_EVENT_COMPONENT_MODIFIED, 28, 0x21}}));
    EXPECT_FALSE(PathExists(Upload("module.bin")));

    // Any other byte changed, a file too short to hold the sum, a missing
    // file: refused, the poller keeps what it has, the upload is gone.
    moduleImage.clear();
    const Bytes longer = ModuleFirmware(300, 0x22);
    // The offsets are the first byte, the kind byte, the neighbours on both sides of the sum, and
    // the last byte. Changing one bit shifts the sum by one, so each position must be covered by
    // it.
    for (size_t at : {size_t(0), size_t(9), size_t(125), size_t(128), size_t(299)}) {
        Bytes changed = longer;
        changed[at] ^= 0x01;
        Put("module.bin", changed);
        EXPECT_EQ(std::string(reload.ReloadModuleFirmware("module.bin").c_str()), "{\"Result\":\"Error\"}") << at;
        EXPECT_FALSE(PathExists(Upload("module.bin")));
    }
    Put("module.bin", Bytes(firmware.begin(), firmware.begin() + 100));
    EXPECT_EQ(std::string(reload.ReloadModuleFirmware("module.bin").c_str()), "{\"Result\":\"Error\"}");
    // The refusal just before deleted the upload, so this repeated call is the missing-file case.
    EXPECT_EQ(std::string(reload.ReloadModuleFirmware("module.bin").c_str()), "{\"Result\":\"Error\"}");
    EXPECT_TRUE(moduleImage.empty());
    EXPECT_TRUE(Events().empty());

    // A sound file without a module poller.
    services.setModuleFirmware = nullptr;
    // The file is the unchanged one with a correct sum, so the missing callback is the only reason
    // left to refuse it.
    CFirmwareReload noPoller(services);
    Put("module.bin", longer);
    EXPECT_EQ(std::string(noPoller.ReloadModuleFirmware("module.bin").c_str()), "{\"Result\":\"Error\"}");
    EXPECT_FALSE(PathExists(Upload("module.bin")));
}
