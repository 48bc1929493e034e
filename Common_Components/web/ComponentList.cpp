/*
 * Turns a filled ComponentListModel into one JSON text, assembled piece by piece with the small
 * array and object helpers below, and keeps a copy of it as a file in the RAM disk's HTML folder.
 * ReadComponentFlags supplies the part of the model that comes from the controller's live objects;
 * names and language texts have to be filled in by the caller. GetComponentList answers from the
 * cached file when it looks whole, and otherwise asks its callback for a model and runs
 * BuildComponentList, which writes the file again for the next request.
 */
#include "web/ComponentList.h"

#include <string>
#include <vector>
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CRelay.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"

const char kCloudDataCentresUrl[] = "https://cloud-gateway.brevane.com/v1/brevane/dataCenters/prod";
const char kComponentListFile[] = "ComponentList.JSON";
const char kWebsitePath[] = "/RamDisk/HTML/";
const char kWebsiteUsersPath[] = "/NandDisk/HTML/Users/";

namespace {

// "[" then the quoted items separated by ",", then "]".
AnsiString Array(const std::vector<AnsiString>& items)
{
    // AddArrayItem is relied on to add the closing bracket at the last item, so an empty list
    // needs its own answer: the loop would not run and "[" would stay open. It also keeps size() -
    // 1 below from wrapping around.
    if (items.empty())
        return AnsiString("[]");
    AnsiString text("[");
    // Positions are passed as 8-bit values, so a list may hold at most 256 items. The longest one
    // built from the model's arrays is the schedule list with 20 + 2 = 22.
    const uint8_t last = static_cast<uint8_t>(items.size() - 1);
    for (size_t i = 0; i < items.size(); ++i)
        text += JSON::AddArrayItem(items[i], static_cast<uint8_t>(i), last);
    return text;
}

AnsiString Flags(const bool* flags, unsigned count)
{
    std::vector<AnsiString> items;
    for (unsigned i = 0; i < count; ++i)
        items.push_back(flags[i] ? "1" : "0");
    return Array(items);
}

// name:{"FixedItems":n,"List":list[,"Defined":defined]}
AnsiString ListObject(const char* name, int fixedItems, const AnsiString& list, const AnsiString* defined = nullptr)
{
    // No comma follows the closing brace, because the last object of the text must not have one;
    // callers add it where another member follows.
    AnsiString text = JSON::AddValueName(name);
    text += "{";
    text += JSON::AddValuePair("FixedItems", fixedItems, false);
    text += JSON::AddValueName("List");
    text += list;
    if (defined != nullptr) {
        text += ",";
        text += JSON::AddValueName("Defined");
        text += *defined;
    }
    text += "}";
    return text;
}

// name:{"FixedItems":1,"List":[none, the names],"Defined":[the flags]},
AnsiString ComponentObject(const char* name, const AnsiString& none, const AnsiString* names, const bool* defined,
                           unsigned count)
{
    // The fixed choice comes first in "List" but has no entry in "Defined", so the two arrays are
    // shifted by one: Defined[i] belongs to List[i + 1]. Four relays give five list items and four
    // flags.
    std::vector<AnsiString> list = {none};
    list.insert(list.end(), names, names + count);
    const AnsiString flags = Flags(defined, count);
    return ListObject(name, 1, Array(list), &flags) + ",";
}

}  // namespace

void ReadComponentFlags(const CController& controller, ComponentListModel* model)
{
    // The slots of all three tables are overwritten below, with false for a component that does
    // not exist, so a model that is reused keeps no old flags.
    if (model == nullptr)
        return;
    for (unsigned i = 0; i < ComponentListModel::kRelays; ++i) {
        const CRelay* relay = CRelay::Get(i);
        model->relayDefined[i] = relay != nullptr && relay->IsDefined() != 0;
    }
    for (unsigned i = 0; i < ComponentListModel::kInputNames; ++i) {
        const CInput* input = controller.Input(i);
        model->inputDefined[i] = input != nullptr && input->GetDefined() != 0;
    }
    for (unsigned i = 0; i < ComponentListModel::kDoors; ++i) {
        const CDoor* door = controller.Door(i);
        model->doorDefined[i] = door != nullptr && door->IsDefined();
    }
    // Copied as it is, even above kInputNames; BuildComponentList limits it before it is used as
    // an array length.
    model->inputCount = controller.definition.webInputCount;
}

AnsiString BuildComponentList(const ComponentListModel& model)
{
    const AnsiString& none = model.multiswipeOptions[0];
    AnsiString text("{");

    text += ListObject("Controller", 0, Array({model.controllerName}));
    text += ",";

    text += JSON::AddValueName("FirmwareIDs");
    text += "{";
    text += JSON::AddValuePair("Controller", "L901", false);
    text += JSON::AddValuePair("ModuleZR6", "VEPA", false);
    // The true marks the last pair and closes the "FirmwareIDs" object, which is why just a comma
    // is appended after it.
    text += JSON::AddValuePair("ModuleSCR", "VEPN", true);
    text += ",";

    text += ComponentObject("Relay", none, model.relayNames, model.relayDefined, ComponentListModel::kRelays);
    // The web definitions hold 16 input names: a larger count shows 16.
    const unsigned inputs = model.inputCount < ComponentListModel::kInputNames ? model.inputCount
                                                                                : ComponentListModel::kInputNames;
    text += ComponentObject("Input", none, model.inputNames, model.inputDefined, inputs);
    text += ComponentObject("Door", none, model.doorNames, model.doorDefined, ComponentListModel::kDoors);

    // Two fixed choices precede the names, matching the "FixedItems" value of 2 below: the name at
    // index 0 lands at list position 2, and the one at index 19 at position 21.
    std::vector<AnsiString> schedules = {none, model.alwaysValidText};
    schedules.insert(schedules.end(), model.scheduleNames, model.scheduleNames + ComponentListModel::kSchedules);
    text += ListObject("Schedule", 2, Array(schedules));
    text += ",";

    text += JSON::AddValuePair("ReaderDriverCount", "2", false);
    text += JSON::AddValuePair("CloudPath", JSON::FilePath(kCloudDataCentresUrl), false);
    text += JSON::AddValuePair("WebsitePath", JSON::FilePath(kWebsitePath), false);
    text += JSON::AddValuePair("WebsiteUsersPath", JSON::FilePath(kWebsiteUsersPath), false);

    text += ListObject("MultiswipeOptions", 1,
                       Array(std::vector<AnsiString>(model.multiswipeOptions,
                                                     model.multiswipeOptions + ComponentListModel::kMultiswipeOptions)));
    text += ",";

    // Without a driver file the pages still get an array: the fixed choice.
    text += ListObject("ReaderDrivers", 1, model.driverList.IsEmpty() ? Array({none}) : model.driverList);
    text += "}";

    // The buffer has one byte more than the text for the terminating zero, while SaveFile is given
    // the length without it. The buffer stays owned here and goes back to the pool after the save.
    const unsigned length = static_cast<unsigned>(text.Length());
    char* buffer = static_cast<char*>(g_MemoryAllocation.Allocate(length + 1));
    if (buffer != nullptr) {
        kmemcpy_s(buffer, length + 1, text.c_str(), length + 1);
        JSON::SaveFile(kComponentListFile, kWebsitePath, length, buffer, false);
        g_MemoryAllocation.Free(buffer);
    } else {
        ZR5_LOG(3, "no memory for %s: the file is not written\n", kComponentListFile);
    }
    return text;
}

AnsiString GetComponentList(const JSON&, const std::function<ComponentListModel()>& model)
{
    const AnsiString cached = JSON::LoadFile(kComponentListFile, kWebsitePath, false);
    // The cache is one JSON object; a text that is none (cut short, or a
    // file put in its place with a matching trailer) is damaged too.
    const std::string text = cached.std_str();
    // The size test has to come first, since front() and back() are undefined on an empty string.
    // Only the outer braces are checked, not the JSON between them.
    if (cached != kJsonResultError && text.size() >= 2 && text.front() == '{' && text.back() == '}')
        return cached;
    // A file that could not be loaded is rebuilt without a log line; just a loaded text of the
    // wrong shape is reported.
    if (cached != kJsonResultError)
        ZR5_LOG(3, "%s holds no component list: it is built again\n", kComponentListFile);
    // The callback runs only on this path, so a cache hit never gathers the names and flags. An
    // empty callback gives a default model instead of the exception that calling it would throw.
    return BuildComponentList(model ? model() : ComponentListModel());
}
