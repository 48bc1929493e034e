/*
 * Answers and saves the controller settings page and manages the card-format drivers of the board
 * readers. Get and save both copy the controller definition into a byte array and address it by
 * offset; save patches that copy and installs it whole, then handles the reader serials and last
 * the drivers. BuildDriverList numbers the usable driver files and stores them as File and Desc
 * pairs in DriverList.JSON. Get and save load that file to translate between a driver's number,
 * description and file name, so it has to exist before a driver can be shown or changed.
 */
#include "web/ControllerPages.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "access/CCardDriver.h"
#include "access/CCardManager.h"
#include "access/CCardReader.h"
#include "access/DriverFileIo.h"
#include "core/CController.h"
#include "core/ControllerEvent.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/PageBytes.h"
#include "web/ComponentPagesCommon.h"
#include "platform/TFileStreamParity.h"

const char kDriversFolder[] = "/RamDisk/HTML/Drivers/";
const char kDriverListFolder[] = "/NandDisk/HTML/Data/";
const char kDriverListFile[] = "DriverList.JSON";

namespace {

const unsigned kBoardReaders = 4;
const unsigned kDriverSlots = 2;
const uint8_t kSmartcardFamily = 9;
const uint16_t kWebDefinitionsModified = 32;
const int kNameOffset = static_cast<int>(offsetof(DriverRecord, name));

// The page keys of the three controller relay functions, in answer order.
struct RelayKey {
    const char* key;
    // Index of the function's relay link, not an offset; the links lie 8 bytes apart from
    // kRelayLinkBase.
    unsigned function;
};
const RelayKey kRelayKeys[] = {
    {"CONTROLLER_RELAY_TAMPER_SWITCH_IN_ALARM", 8},
    {"CONTROLLER_RELAY_AC_FAILURE", 0},
    {"CONTROLLER_RELAY_LOCK_POWER_FAILURE", 4},
};

// Offsets inside the stored 524-byte controller definition.
const unsigned kBusSpeedOffset = 218;
// Function 4, for example, has its link at 344 + 8 * 4 = 376, its flag at 379 and its 16-bit
// number at 382.
const unsigned kRelayLinkBase = 344;
const unsigned kRelayFlag = 3;
const unsigned kRelayNumber = 6;
const unsigned kCardCountOffset = 228;
const unsigned kVitalLedOffset = 503;
const unsigned kStatusLedsOffset = 504;

// Bytes every save sets.
struct FixedByte {
    unsigned offset;
    uint8_t value;
};
// Written over the copied definition whatever the request holds. Offsets 503 and 504 are the two
// LED modes that WebGetController shows, so a save sets both to 1.
const FixedByte kFixedBytes[] = {
    {211, 1}, {213, 1}, {215, 0}, {220, 0}, {221, 1}, {222, 0}, {223, 0}, {224, 0},
    {232, 0}, {345, 1}, {503, 1}, {504, 1}, {505, 0}, {506, 0},
};

// Cuts trailing blanks, tabs and line feeds and leaves leading ones. A text of nothing else has no
// last character to keep and becomes empty.
void TrimDriverText(std::string& text)
{
    const size_t end = text.find_last_not_of(" \t\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
}

AnsiString Decimal(unsigned value)
{
    return AnsiString(std::to_string(value));
}

AnsiString Numbered(const char* key, unsigned n)
{
    return AnsiString(std::string(key) + std::to_string(n));
}

// The name of reader 0's driver in the slot as the page compares it; empty
// when the slot holds none or there is no reader.
AnsiString CurrentDriverName(unsigned slot)
{
    // Reader 0 stands for the whole board here, because SetReaderDriver gives the same driver to
    // the readers 0 to 3 that exist.
    CCardReader* reader = CCardReader::GetReader(0);
    if (reader == nullptr)
        return AnsiString();
    const char* name = reader->Driver().GetDriverName(slot);
    if (name == nullptr)
        return AnsiString();
    std::string text = CWebProtocol::BytesToAnsiString(reinterpret_cast<const uint8_t*>(name),
                                                       static_cast<int>(DriverRecord::kNameSize))
                           .std_str();
    // DriverDescription trims the names in the list the same way; without this a padded name would
    // not match its own list entry.
    TrimDriverText(text);
    return AnsiString(text);
}

// DriverList.JSON parsed into list; false when the file is missing, fails
// its checksum or does not parse whole.
bool LoadDriverList(JSON& list)
{
    const AnsiString text = JSON::LoadFile(kDriverListFile, kDriverListFolder, false);
    if (text == kJsonResultError) {
        // WebGetController goes on with the list without looking at the result, so the list is
        // reset to an empty text's content here.
        list.ParseValuePairs(AnsiString());
        return false;
    }
    return list.ParseValuePairs(text);
}

// "0" for no driver or one the list does not know, else its number in the list.
AnsiString DriverChoice(const JSON& list, unsigned slot)
{
    const AnsiString name = CurrentDriverName(slot);
    if (name.IsEmpty())
        return "0";
    // The lookup goes from value to key: a driver name stored under "Desc3" yields "Desc3", and
    // dropping the four letters leaves "3". A key of four characters or fewer carries no number
    // and counts as not found.
    const std::string key = list.FieldNameFromAnsiString(name).std_str();
    if (key.size() <= 4)
        return "0";
    return AnsiString(key.substr(4));
}

// A text from a file or a folder listing that can travel in a JSON value as
// the codec writes it (no quote, no backslash, no control character).
bool IsJsonSafe(const std::string& text)
{
    // The bytes are taken as unsigned, so characters from 0x80 up do not turn negative and fail
    // the control character test.
    for (unsigned char c : text)
        if (c == '"' || c == '\\' || c < 0x20)
            return false;
    return true;
}

unsigned BcdDecimal(uint32_t value, int digits)
{
    // Goes from the highest nibble down, so 0x035 with 3 digits gives 35. Nibbles above 9 are not
    // rejected but enter with their full value: 0x1A with 2 digits gives 20.
    unsigned result = 0;
    for (int i = digits - 1; i >= 0; --i)
        result = result * 10 + ((value >> (4 * i)) & 0xF);
    return result;
}

}  // namespace

AnsiString DriverDescription(const DriverRecord& record)
{
    // The name field may be filled to its end without a NUL, so the scan is bounded by the field
    // size.
    size_t length = 0;
    while (length < DriverRecord::kNameSize && record.name[length] != '\0')
        ++length;
    std::string text(record.name, length);
    TrimDriverText(text);
    return AnsiString(text);
}

bool ReadDriverRecordFile(const AnsiString& path, DriverRecord* buffer)
{
    if (buffer == nullptr)
        return false;
    // A short file leaves the rest of the record untouched, so clearing first makes the missing
    // bytes zero.
    kmemset_s(buffer, sizeof(*buffer), 0, sizeof(*buffer));
    TFileStreamParity stream(AnsiString(BoardPath(path.std_str())), TFileStreamParity::modeRead, true);
    if (!stream.IsValidFile())
        return false;
    stream.Seek(0, 0);
    const int n = stream.Read(buffer, sizeof(*buffer));
    stream.Close();
    // At least one byte of the name must have been read; a file that ends right before the name
    // field is refused.
    return n > kNameOffset;
}

bool SetReaderDriver(uint8_t slot, const AnsiString& fileName)
{
    if (slot >= kDriverSlots)
        return false;
    if (fileName.IsEmpty()) {
        // An empty name clears the slot on the readers that exist; missing readers are skipped and
        // do not make the call fail.
        for (unsigned r = 0; r < kBoardReaders; ++r)
            if (CCardReader* reader = CCardReader::GetReader(r))
                reader->Driver().ClearDriverSlot(slot);
        return true;
    }
    // The name can come straight from a page request and is appended to the folder path below, so
    // it is checked before a path is built from it.
    if (!driver_file_io::IsPlainFileName(fileName.c_str())) {
        ZR5_LOG(3, "reader driver name refused: it leaves the driver folder\n");
        return false;
    }
    DriverRecord record;
    if (!ReadDriverRecordFile(AnsiString(std::string(kDriversFolder) + fileName.c_str()), &record)) {
        ZR5_LOG(3, "reader driver %s could not be read\n", fileName.c_str());
        return false;
    }
    // Checked before the loop, so a damaged record changes no reader at all.
    if (!CCardDriver::ValidateDriverRecord(&record, nullptr)) {
        ZR5_LOG(3, "reader driver %s refused: bad checksum or signature\n", fileName.c_str());
        return false;
    }
    for (unsigned r = 0; r < kBoardReaders; ++r)
        if (CCardReader* reader = CCardReader::GetReader(r)) {
            reader->Driver().ApplyDriver(record, slot, true);
            // Runs after the driver is in its slot, so that the reader's configuration is applied
            // with the new driver in place.
            reader->ApplyConfiguration();
        }
    return true;
}

AnsiString BuildDriverList(CWebProtocol& web)
{
    const std::vector<std::string> files = web.ListFolderFiles(kDriversFolder, ".DRV");
    if (files.empty())
        return AnsiString();
    AnsiString none;
    {
        // The text lock covers just this copy and is released before the driver files are read.
        MutexLocker texts(web.TextLock());
        none = web.aMultiswipeOptions[0];
    }
    std::string result = "[\"" + none.std_str() + "\",";
    std::string list = "{";
    unsigned count = 0;
    for (const std::string& file : files) {
        DriverRecord record;
        // A file that is skipped here or below takes no number, so the list has no gaps.
        if (!IsJsonSafe(file) || !ReadDriverRecordFile(AnsiString(std::string(kDriversFolder) + file), &record))
            continue;
        const std::string description = DriverDescription(record).std_str();
        if (!IsJsonSafe(description)) {
            ZR5_LOG(3, "reader driver %s left out of the list: its name cannot be shown\n", file.c_str());
            continue;
        }
        // Counted after the checks. The number thus equals the item's position in the returned
        // array, where item 0 is the text for no driver: the second accepted file becomes "File2",
        // "Desc2" and item 2.
        ++count;
        result += "\"" + description + "\",";
        list += JSON::AddValuePair(Numbered("File", count), file.c_str(), false).std_str();
        list += JSON::AddValuePair(Numbered("Desc", count), description.c_str(), false).std_str();
    }
    // Entries end in a comma, and JSON allows none before a closing bracket. When no file was
    // accepted the results are an array with the single item for no driver and the empty object
    // "{}".
    if (result.back() == ',')
        result.pop_back();
    if (list.back() == ',')
        list.pop_back();
    result += "]";
    list += "}";
    JSON::SaveFile(kDriverListFile, kDriverListFolder, static_cast<uint32_t>(list.size()), list.data(), false);
    return AnsiString(result);
}

uint32_t ParseSerialNumberText(const AnsiString& text, uint8_t family)
{
    unsigned value = 0;
    // At most eight hexadecimal digits are read, so the number fits in 32 bits; a text that starts
    // with no digit counts as 0.
    if (sscanf(text.c_str(), "%8X", &value) != 1)
        value = 0;
    const uint32_t year = BcdDecimal(value >> 24, 2);
    const uint32_t day = BcdDecimal((value >> 12) & 0xFFF, 3);
    // The day count is stored in binary, unlike the decimal digits that SerialNumberText reads.
    // "15035123" has year 15 and day 35, so days is 366 + 34 = 400 (0x190), and with family 9 the
    // result is 0x90190123.
    const uint32_t days = 366u * (year - 14u) + day - 1u;
    return (static_cast<uint32_t>(family) << 28) + (days << 12) + (value & 0xFFF);
}

void MakeSmartcardReaderDefinition(uint8_t* record, const AnsiString& serial, uint8_t reader)
{
    // The caller supplies a buffer of the full record size. The bytes not set further down stay
    // zero.
    kmemset_s(record, kSmartcardModuleRecordSize, 0, kSmartcardModuleRecordSize);
    // Bit 7 is set when there is a serial text: the byte is 0xE0 with one and 0x60 without.
    record[0] = static_cast<uint8_t>(0x60 | (serial.IsEmpty() ? 0 : 0x80));
    record[1] = 9;
    const uint32_t number = ParseSerialNumberText(serial, kSmartcardFamily);
    // Lowest byte first: 0x90190123 is stored as 0x23, 0x01, 0x19, 0x90 at offsets 4 to 7.
    for (unsigned i = 0; i < 4; ++i)
        record[4 + i] = static_cast<uint8_t>(number >> (8 * i));
    static const FixedByte kBytes[] = {
        {12, 0x2A}, {14, 5},   {15, 0xBA}, {17, 3},   {18, 3},   {19, 25}, {21, 0xC4}, {22, 9},  {23, 0x4B},
        {25, 0xFA}, {27, 0x32}, {29, 0x46}, {31, 10}, {33, 100}, {35, 0x2C}, {36, 1},  {37, 100}, {39, 12},
        {40, 13},   {41, 15},  {42, 14},   {47, 10},  {48, 60},  {53, 2},   {55, 2},   {113, 24},
    };
    for (const FixedByte& b : kBytes)
        record[b.offset] = b.value;
    record[10] = reader;
    PagePut16(record, 44, 1152);
    // Two consecutive numbers per reader, spaced by four: reader 0 gets 2 and 3, reader 3 gets 14
    // and 15.
    record[54] = static_cast<uint8_t>(4 * reader + 2);
    record[56] = static_cast<uint8_t>(4 * reader + 3);
    static const uint8_t kTail[24] = {1, 0, 0x31, 0x21, 0x32, 2, 0, 0, 0x10, 0, 0, 0x33,
                                      4, 4, 4, 4, 0, 2, 0x10, 0, 0, 0, 0, 0};
    kmemcpy_s(record + 65, sizeof kTail, kTail, sizeof kTail);
}

AnsiString WebGetController(CWebProtocol& web, bool asSave)
{
    if (g_Controller == nullptr)
        return kJsonResultError;
    MutexLocker lock(g_Controller->ComponentLock());
    // Copied to bytes because the page addresses the definition by offset; the component lock
    // keeps it consistent while the answer is built.
    uint8_t d[sizeof(ControllerDefinition)];
    kmemcpy_s(d, sizeof d, &g_Controller->definition, sizeof(ControllerDefinition));

    AnsiString answer("{");
    answer += JSON::AddValuePair("FunctionCall", asSave ? "WebSaveController" : "WebGetController", false);
    answer += JSON::AddValuePair("ModulesLoopSpeed", Decimal(PageGet16(d, kBusSpeedOffset)), false);
    for (const RelayKey& relay : kRelayKeys) {
        const unsigned link = kRelayLinkBase + 8 * relay.function;
        // The page shows the stored zero-based number plus 1 and keeps 0 for a relay that is not
        // used, so a set flag with number 4 appears as 5.
        const unsigned shown = d[link + kRelayFlag] != 0 ? PageGet16(d, link + kRelayNumber) + 1u : 0u;
        answer += JSON::AddValuePair(relay.key, Decimal(shown), false);
    }
    const WebDefinitions& definitions = web.Definitions();
    for (unsigned i = 0; i < kSmartcardReaders; ++i)
        answer += JSON::AddValuePair(Numbered("SmartcardReaderSerial", i + 1),
                                     CWebProtocol::FieldText(definitions.SmartcardReaderSerial[i], kSmartcardSerialSize),
                                     false);
    JSON list;
    LoadDriverList(list);
    for (unsigned s = 0; s < kDriverSlots; ++s) {
        const AnsiString choice = DriverChoice(list, s);
        // The page gets the list number, while a save request gets the file name, which stays
        // right when a rebuilt list numbers the files differently. With no driver chosen the save
        // form leaves the key out.
        if (!asSave)
            answer += JSON::AddValuePair(Numbered("DriverType", s + 1), choice, false);
        else if (choice != "0")
            answer += JSON::AddValuePair(Numbered("DriverType", s + 1),
                                         list.AnsiStringFromFieldName(AnsiString("File") + choice), false);
    }
    answer += JSON::AddValuePair("VitalLedMode", Decimal(d[kVitalLedOffset]), false);
    answer += JSON::AddValuePair("StatusLedsMode", Decimal(d[kStatusLedsOffset]), true);
    return answer;
}

AnsiString WebSaveController(CWebProtocol& web, const ControllerPageHooks& hooks)
{
    if (g_Controller == nullptr)
        return kJsonResultError;
    const JSON& request = web.Request();
    MutexLocker lock(g_Controller->ComponentLock());

    uint8_t d[sizeof(ControllerDefinition)];
    // Starts from the definition in force, so that bytes the page does not know keep their values.
    kmemcpy_s(d, sizeof d, &g_Controller->definition, sizeof(ControllerDefinition));
    PagePut16(d, kBusSpeedOffset, static_cast<uint16_t>(request.ValueFromFieldName("ModulesLoopSpeed")));
    for (const FixedByte& b : kFixedBytes)
        d[b.offset] = b.value;
    // The card count comes from the card manager and not from the request, and is stored lowest
    // byte first.
    const uint32_t cards = g_Controller->CardManager() != nullptr ? g_Controller->CardManager()->GetCardCount() : 0;
    for (unsigned i = 0; i < 4; ++i)
        d[kCardCountOffset + i] = static_cast<uint8_t>(cards >> (8 * i));
    for (const RelayKey& relay : kRelayKeys) {
        const unsigned link = kRelayLinkBase + 8 * relay.function;
        // The reverse of the answer: a 5 from the page stores flag 1 and number 4, and a 0 clears
        // both.
        const uint16_t n = static_cast<uint16_t>(request.ValueFromFieldName(relay.key));
        d[link + kRelayFlag] = n != 0 ? 1 : 0;
        PagePut16(d, link + kRelayNumber, n != 0 ? static_cast<uint16_t>(n - 1) : 0);
    }
    ControllerDefinition definition;
    kmemcpy_s(&definition, sizeof definition, d, sizeof d);
    g_Controller->SetControllerDefinition(definition, true);

    // Smart-card reader modules at bus addresses 2..5.
    WebDefinitions& definitions = web.Definitions();
    // Both hooks are needed, since one changed serial may define a module and another delete one.
    const bool hasPoller = hooks.setModuleDefinition && hooks.deleteModule;
    bool serialsChanged = false;
    for (unsigned i = 0; i < kSmartcardReaders; ++i) {
        const AnsiString wanted = request.AnsiStringFromFieldName(Numbered("SmartcardReaderSerial", i + 1));
        char* stored = definitions.SmartcardReaderSerial[i];
        // An unchanged serial is skipped, so saving the page again does not redefine modules that
        // are already set up.
        if (wanted == CWebProtocol::FieldText(stored, kSmartcardSerialSize))
            continue;
        serialsChanged = true;
        if (!hasPoller)
            continue;
        bool taken = false;
        // Readers earlier in this loop already hold their new text. If two readers are given the
        // same new serial, the lower one keeps it and the higher one finds it taken.
        for (unsigned j = 0; j < kSmartcardReaders; ++j)
            if (j != i && wanted == CWebProtocol::FieldText(definitions.SmartcardReaderSerial[j], kSmartcardSerialSize))
                taken = true;
        const uint8_t address = static_cast<uint8_t>(i + 2);
        // An empty serial, eight zeros and a serial held by another reader all mean no module: the
        // module is deleted and the stored text cleared.
        if (wanted.IsEmpty() || wanted == "00000000" || taken) {
            hooks.deleteModule(address);
            kmemset_s(stored, kSmartcardSerialSize, 0, kSmartcardSerialSize);
        } else {
            // Stored first and read back for the module definition, so the module gets the serial
            // exactly as the field holds it.
            CWebProtocol::SetFieldText(stored, wanted, kSmartcardSerialSize);
            uint8_t module[kSmartcardModuleRecordSize];
            MakeSmartcardReaderDefinition(module, CWebProtocol::FieldText(stored, kSmartcardSerialSize),
                                          static_cast<uint8_t>(i));
            if (!hooks.setModuleDefinition(address, module))
                ZR5_LOG(4, "smart-card reader module %u: definition not taken by the module bus\n", i + 1);
        }
    }
    // Posted once after the loop, however many serials changed.
    if (serialsChanged)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kWebDefinitionsModified, 0, nullptr);

    // Reader drivers of slots 0 and 1.
    AnsiString wanted[kDriverSlots], current[kDriverSlots];
    // Both slots are read before either is changed, so the comparisons below use the state from
    // before this save.
    for (unsigned s = 0; s < kDriverSlots; ++s) {
        wanted[s] = request.AnsiStringFromFieldName(Numbered("DriverType", s + 1));
        current[s] = CurrentDriverName(s);
    }
    JSON list;
    // The other settings are already in force at this point, so the page still reports success and
    // just the drivers are left alone.
    if (!LoadDriverList(list)) {
        ZR5_LOG(4, "controller page: no readable driver list, the reader drivers stay\n");
        return kJsonResultSuccess;
    }
    for (unsigned s = 0; s < kDriverSlots; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        // Pos gives 0 when the text is not found. A value containing ".DRV" is therefore a file
        // name, as the save form of WebGetController delivers it; other values are list numbers.
        if (wanted[s].Pos(".DRV") != 0) {
            // A driver file just uploaded: the lists show it from now on.
            if (SetReaderDriver(slot, wanted[s]))
                componentpages::DeleteComponentList();
            else
                ZR5_LOG(1, "reader driver %s refused: not a readable driver file\n", wanted[s].c_str());
            continue;
        }
        // The list is numbered from 1, so the choice "0" has no entry in it. An empty file name
        // from the lookup below clears the slot.
        const AnsiString description = list.AnsiStringFromFieldName(AnsiString("Desc") + wanted[s]);
        // The driver files are read and applied again just when the description differs from the
        // name now in the slot.
        if (current[s] != description)
            SetReaderDriver(slot, list.AnsiStringFromFieldName(AnsiString("File") + wanted[s]));
    }
    return kJsonResultSuccess;
}

void RegisterControllerPages(CWebProtocol& web, const ControllerPageHooks& hooks)
{
    web.SetPageHandler("WebGetController",
                       [](CWebProtocol& w, const WebPageCall& call) { return WebGetController(w, call.asSave); });
    // The hooks are captured by value, so the handler keeps its own copy after the caller's object
    // is gone.
    web.SetPageHandler("WebSaveController",
                       [hooks](CWebProtocol& w, const WebPageCall&) { return WebSaveController(w, hooks); });
}
