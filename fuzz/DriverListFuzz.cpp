// Feeds arbitrary bytes to the reader-driver list (DriverList.JSON in the
// web data folder on the NAND disk) as the controller settings page reads
// it: the installer's "WebGetController" and "WebSaveController" through
// the web dispatcher, and the save request the configuration file keeps
// for the page, replayed as a restore does. The driver folder of the web
// site holds two sound drivers; a third lies outside it. The input:
//   byte 0  bit 0: the file's checksum trailer is made right, so the input
//                  reaches the list's own reading
//           bits 1-3, 4-6: the save request's choice for reader driver 1
//                  and 2 (see kChoices)
//           bit 7: the page is saved (else only read)
//   rest    the file
// Whatever the list says, every answer is a JSON object, and a reader's
// driver is afterwards the one it had, none, or one of the drivers of the
// driver folder: never one from elsewhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "FileFuzzSupport.h"
#include "WebFuzzPanel.h"
#include "access/CCardReader.h"
#include "access/DriverRecordBuilder.h"
#include "web/ControllerPages.h"

namespace {

const char* const kChoices[8] = {"", "0", "1", "2", "3", "Beta.DRV", "../Outside.DRV", "4294967297"};
const char* const kFolderDrivers[] = {"Alpha", "Beta"};
const unsigned kReaders = 4;
const std::string kListPath = std::string(kDriverListFolder) + kDriverListFile;

[[noreturn]] void Fault(const char* what, const std::string& detail)
{
    fprintf(stderr, "driver list fuzz: %s: %s\n", what, detail.c_str());
    abort();
}

std::vector<uint8_t> DriverBytes(const char* name)
{
    DriverRecord record;
    BuildDefaultDriverRecord(record);
    SetDriverName(record, name);
    SealDriverRecord(record);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof record);
}

std::string SlotName(unsigned reader, unsigned slot)
{
    CCardReader* r = CCardReader::GetReader(reader);
    const char* name = r != nullptr ? r->Driver().GetDriverName(slot) : nullptr;
    return name != nullptr ? std::string(name) : std::string();
}

bool IsFolderDriver(const std::string& name)
{
    for (const char* driver : kFolderDrivers)
        if (name == driver)
            return true;
    return false;
}

struct Target {
    webfuzz::Panel& panel;
    std::vector<uint8_t> savedList;   // the list the program writes for the folder
};

Target& TheTarget()
{
    static Target* target = [] {
        webfuzz::Panel& panel = webfuzz::Panel::Get();
        for (const char* driver : kFolderDrivers)
            filefuzz::WriteBoardFile(std::string(kDriversFolder) + driver + ".DRV", DriverBytes(driver));
        filefuzz::WriteBoardFile("/RamDisk/HTML/Outside.DRV", DriverBytes("Outside"));
        panel.Web().aMultiswipeOptions[0] = "None";
        if (BuildDriverList(panel.Web()).IsEmpty())
            Fault("the program lists no driver of the folder", kDriversFolder);
        Target* t = new Target{panel, filefuzz::ReadBoardFile(kListPath)};
        if (t->savedList.empty())
            Fault("the program wrote no driver list", kListPath);
        return t;
    }();
    return *target;
}

void ExpectObject(const AnsiString& answer, const char* what)
{
    const std::string text = answer.c_str();
    if (text.empty() || text.front() != '{' || text.back() != '}')
        Fault(what, text.substr(0, 200));
}

}  // namespace

void PrepareTarget()
{
    TheTarget();
}

void MakeSeeds()
{
    const Target& target = TheTarget();
    const std::vector<uint8_t>& list = target.savedList;
    // The list as the program wrote it, read and saved with each choice,
    // and its text for the trailer the target makes.
    filefuzz::WriteSeed("saved-get", 0x00, list);
    filefuzz::WriteSeed("saved-save-1-0", static_cast<uint8_t>(0x80 | 2 << 1 | 1 << 4), list);
    filefuzz::WriteSeed("saved-save-2-name", static_cast<uint8_t>(0x80 | 3 << 1 | 5 << 4), list);
    const std::vector<uint8_t> text(list.begin(), list.end() - 4);
    filefuzz::WriteSeed("text-get", 0x01, text);
    filefuzz::WriteSeed("text-save-outside", static_cast<uint8_t>(0x81 | 6 << 1 | 4 << 4), text);
    filefuzz::WriteSeed("text-edited", static_cast<uint8_t>(0x81 | 2 << 1 | 3 << 4),
                        filefuzz::Text("{\"File1\":\"../Outside.DRV\",\"Desc1\":\"Outside\",\"File2\":\"\","
                                       "\"Desc2\":\"Alpha\",\"File3\":\"Beta.DRV\",\"Desc3\":\"Beta\"}"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Target& target = TheTarget();
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    const std::string key = target.panel.Begin(4, webfuzz::kInstaller);
    // Every reader starts with Alpha in slot 0 and no driver in slot 1.
    if (!SetReaderDriver(0, "Alpha.DRV") || !SetReaderDriver(1, ""))
        Fault("the readers' drivers cannot be set", "Alpha.DRV");
    if (setup & 1)
        filefuzz::WriteBoardFile(kListPath, filefuzz::WithTrailer(data + 1, size - 1));
    else
        filefuzz::WriteBoardFile(kListPath, data + 1, size - 1);

    CWebProtocol& web = target.panel.Web();
    const AnsiString read = web.ProcessPOST(
        AnsiString(webfuzz::WithSession("{\"FunctionCall\":\"WebGetController\"}", key)), WebRequestFrame::kSessionKey,
        false);
    ExpectObject(read, "the page's answer is not a JSON object");
    if (setup & 0x80) {
        const std::string save = std::string("{\"FunctionCall\":\"WebSaveController\",\"DriverType1\":\"") +
                                 kChoices[(setup >> 1) & 7] + "\",\"DriverType2\":\"" + kChoices[(setup >> 4) & 7] +
                                 "\"}";
        ExpectObject(web.ProcessPOST(AnsiString(webfuzz::WithSession(save, key)), WebRequestFrame::kSessionKey, false),
                     "the save's answer is not a JSON object");
    }
    // The save request of the configuration file, replayed.
    const AnsiString kept = WebGetController(web, true);
    ExpectObject(kept, "the configuration's save request is not a JSON object");
    ExpectObject(web.ProcessPOST(kept, WebRequestFrame::kPlain, true), "the replay's answer is not a JSON object");

    for (unsigned r = 0; r < kReaders; ++r) {
        const std::string first = SlotName(r, 0);
        if (first != "Alpha" && !first.empty() && !IsFolderDriver(first))
            Fault("reader driver 1 comes from outside the driver folder", first);
        const std::string second = SlotName(r, 1);
        if (!second.empty() && !IsFolderDriver(second))
            Fault("reader driver 2 comes from outside the driver folder", second);
    }
    target.panel.End();
    return 0;
}
