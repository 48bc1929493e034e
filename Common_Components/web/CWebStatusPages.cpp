/*
 * Turns live component state, the module poller's identity block and the board data block into
 * JSON texts for the status pages. Each text starts with "{" and grows pair by pair; the last
 * argument of AddValuePair is true on the final pair alone, so a new pair belongs before that one.
 * The component pages go through WebGetCoStatus, which takes the component lock and makes the null
 * and range checks that the small per-component builders rely on. Wording that depends on the
 * language comes from the status word table of the web protocol object, picked by index.
 */
#include "web/CWebStatusPages.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CRelay.h"
#include "core/ApplicationImageInfo.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "platform/BoardData.h"
#include "platform/MutexLocker.h"
#include "platform/SystemMemory.h"
#include "web/CWebProtocol.h"
#include "web/StatusTexts.h"

namespace {
const unsigned kBoardRelays = 4;
const unsigned kBoardDoors = 4;
const uint64_t kStatusTamper = 1ull << 2;
const uint8_t kSmartCardModule = 9;

AnsiString Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer: a result longer than 127 characters is cut, not overrun. The format
// attribute on the declaration lets the compiler check the arguments against the format.
AnsiString Printf(const char* format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The fields are fixed-width character arrays, so the width travels with the pointer instead of
// being found from a terminator.
AnsiString Chars(const char* field, int count)
{
    return CWebProtocol::BytesToAnsiString(reinterpret_cast<const uint8_t*>(field), count);
}

// "a/b/c, d:00" of an 8-character text in four groups of two.
AnsiString ModuleDateText(const uint8_t* bytes8)
{
    // SubString counts from 0 here. The text "23041510" becomes "23/04/15, 10:00"; the minutes are
    // a constant because the source holds only the hour.
    const AnsiString t = CWebProtocol::BytesToAnsiString(bytes8, 8);
    return t.SubString(0, 2) + "/" + t.SubString(2, 2) + "/" + t.SubString(4, 2) + ", " + t.SubString(6, 2) + ":00";
}

uint32_t U32(const uint8_t* p)
{
    // Least significant byte first: 78 56 34 12 reads as 0x12345678. The top byte is widened
    // before its shift, since a value of 0x80 or more shifted by 24 would not fit a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

CWebStatusPages::CWebStatusPages(CWebProtocol& web, const StatusPageSources& sources)
    : m_web(web), m_sources(sources)
{
}

unsigned CWebStatusPages::WebInputCount() const
{
    // Without a controller the count is 0, which makes the input list an empty array and refuses
    // every single-input request. A definition of 20 inputs is cut to 16.
    const unsigned count = g_Controller != nullptr ? g_Controller->definition.webInputCount : 0;
    return count < kMaxWebInputs ? count : kMaxWebInputs;
}

AnsiString CWebStatusPages::StatusWord(unsigned entry) const
{
    // An index past the table gives an empty text instead of reading beyond it. The returned text
    // is built before the lock is released, so a change of the word table cannot tear it.
    if (entry >= CWebLanguage::kCoStatus)
        return AnsiString();
    MutexLocker lock(m_web.TextLock());
    return m_web.aCoStatus[entry];
}

// ---- components ----

AnsiString CWebStatusPages::RelayStatus(unsigned n) const
{
    ::RelayStatus s;
    memset(&s, 0, sizeof s);
    // The relay pointer is used unchecked; WebGetCoStatus tests it first.
    CRelay::Get(n)->GetStatus(&s);
    // The order sets the priority. A manual activation hides everything else, and a deactivation
    // hides a schedule or event: with deactivation and scheduleActivation both set the page shows
    // "0". The input link matters only when an event holds the relay.
    const char* text = s.manualActivation    ? "MAN"
                       : s.deactivation      ? "0"
                       : s.scheduleActivation ? "SCH"
                       : s.eventActivation   ? (s.inputLink ? "INP" : "EVT")
                                             : "0";
    return AnsiString("{") + JSON::AddValuePair("Status", text, true);
}

AnsiString CWebStatusPages::InputStatus(unsigned n) const
{
    // Relies on WebGetCoStatus having checked the controller and the input for null.
    const CInput* input = g_Controller->Input(n);
    // Trouble outranks tamper and tamper outranks an alarm, so an input in trouble never shows ALR
    // even when its state is 2.
    const char* text = input->IsInTrouble() ? "TRB" : input->IsInTamper() ? "TAMP" : input->GetState() == 2 ? "ALR" : "SEC";
    return AnsiString("{") + JSON::AddValuePair("Status", text, false) +
           JSON::AddValuePair("ShuntedStatus", input->IsShunted() ? "1" : "0", false) +
           JSON::AddValuePair("SupervisedStatus", input->IsSupervised() ? "1" : "0", true);
}

AnsiString CWebStatusPages::DoorStatus(unsigned n) const
{
    const CDoor* door = g_Controller->Door(n);
    const char* state;
    // Only codes 16 to 20 have a word of their own; whatever else the door reports is shown as
    // closed.
    switch (door->GetState()) {
    case 16: state = "OPN"; break;
    case 17: state = "DFO"; break;
    case 18: state = "PRE"; break;
    case 19: state = "OTL"; break;
    case 20: state = "LFT"; break;
    default: state = "CLS"; break;
    }
    const uint8_t lock = door->GetLockStatus();
    const char* lockText = lock == 0 ? "MAN" : lock == 1 ? "SCH" : lock == 2 ? "EVT" : "LCK";
    // Tells whether the door's definition names an input for the armed status. It is independent
    // of IsArmed, which is sent as a separate pair.
    const bool armedInput = door->Definition().AlarmSystemStatusZoneOrGroupNumber.inputFlag != 0;
    return AnsiString("{") + JSON::AddValuePair("Status", state, false) +
           JSON::AddValuePair("DoorArmedStatus", door->IsArmed() ? "1" : "0", false) +
           JSON::AddValuePair("DoorArmedInputDefined", armedInput ? "1" : "0", false) +
           JSON::AddValuePair("DoorLockFailedStatus", door->IsLockDeviceFailed() ? "1" : "0", false) +
           JSON::AddValuePair("DoorLockStatus", lockText, true);
}

AnsiString CWebStatusPages::WebGetCoStatus(const AnsiString& kind, uint16_t number)
{
    // The relays, inputs and doors change on the Execute thread under it.
    std::unique_ptr<MutexLocker> lock = LockComponents();
    // The list branch calls this method again for each component while the lock is still held, so
    // LockComponents must allow a second take by the same thread.
    if (kind == "List")
        return BuildCoStatusList();
    // A component the controller does not have answers like one out of range.
    if (g_Controller != nullptr) {
        // Numbers count from 0, so relay 4 is already out of range. The null tests must stay ahead
        // of the builders, which dereference the component at once.
        if (kind == "Relay" && number < kBoardRelays && CRelay::Get(number) != nullptr)
            return RelayStatus(number);
        if (kind == "Input" && number < WebInputCount() && g_Controller->Input(number) != nullptr)
            return InputStatus(number);
        if (kind == "Door" && number < kBoardDoors && g_Controller->Door(number) != nullptr)
            return DoorStatus(number);
    }
    // Also reached for an unknown kind. Inside the list this text fills the place of a missing
    // component, so the positions of the others do not shift.
    return kJsonResultSuccess;
}

AnsiString CWebStatusPages::BuildCoStatusList()
{
    // Yields one object with three arrays, Relay, Input and Door. The array index is the component
    // number, and the comma goes before each element but the first, so an empty input array stays
    // valid.
    AnsiString list("{");
    list += JSON::AddValueName("Relay") + "[";
    for (unsigned n = 0; n < kBoardRelays; ++n)
        list += (n != 0 ? "," : "") + WebGetCoStatus("Relay", static_cast<uint16_t>(n));
    list += "]," + JSON::AddValueName("Input") + "[";
    const unsigned inputs = WebInputCount();
    for (unsigned n = 0; n < inputs; ++n)
        list += (n != 0 ? "," : "") + WebGetCoStatus("Input", static_cast<uint16_t>(n));
    list += "]," + JSON::AddValueName("Door") + "[";
    for (unsigned n = 0; n < kBoardDoors; ++n)
        list += (n != 0 ? "," : "") + WebGetCoStatus("Door", static_cast<uint16_t>(n));
    list += "]}";
    return list;
}

// ---- expansion modules ----

AnsiString CWebStatusPages::ModuleVersionText(const uint8_t* b, bool emptyWhenZero)
{
    if (emptyWhenZero && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)
        return AnsiString();
    // The bytes 2, 1, 5, 7 give "2.15.07": the second and third byte are the tens and units of the
    // middle part.
    return Printf("%1X.%02d.%02d", b[0], b[1] * 10 + b[2], b[3]);
}

AnsiString CWebStatusPages::ModuleStatus(uint8_t address)
{
    if (address < 1 || address > 63 || !m_sources.moduleData)
        return kJsonResultError;
    // Zeroed first, so an identity that the poller leaves untouched has a first byte of 0 and ends
    // in the error answer below.
    uint8_t id[kModuleIdentitySize] = {};
    uint64_t status = 0;
    m_sources.moduleData(address, &status, id);
    if (id[0] == 0)
        return kJsonResultError;
    // Two-bit fields: bits 2 and 3 for the reset, bits 16 and 17 for the power. A status of
    // 0x10004 gives 1 for both, hence words 11 and 3. The value 3 has no word, and its pair is
    // then left out of the answer altogether.
    const unsigned reset = (status >> 2) & 3, power = (status >> 16) & 3;
    const uint8_t moduleClass = id[80];
    AnsiString a("{");
    a += JSON::AddValuePair("FunctionCall", "ModuleStatus", false);
    a += JSON::AddValuePair("MTamperswitchStatus", StatusWord(status & 2 ? 2 : 1), false);
    a += JSON::AddValuePair("MKeypadStatus", StatusWord(status & (1u << 15) ? 6 : 1), false);
    a += JSON::AddValuePair("MCommunicationStatus", StatusWord(status & 1 ? 6 : 1), false);
    if (reset != 3)
        a += JSON::AddValuePair("MResetStatus", StatusWord(reset == 0 ? 12 : reset == 1 ? 11 : 10), false);
    a += JSON::AddValuePair("MSerialNumber", ModuleSerialNumberText(U32(id + 4)), false);
    a += JSON::AddValuePair("MPosition", AnsiString(static_cast<int>(address)), false);
    a += JSON::AddValuePair("MClass", AnsiString(static_cast<int>(moduleClass)), false);
    // The smart-card modules of doors 1 to 4 sit at addresses 2 to 5; one
    // elsewhere names no door.
    if (moduleClass == kSmartCardModule) {
        // Address 3 gives index 1, the second door name. Address 1 wraps round to a huge unsigned
        // number, so the range test must come before the name is read.
        const unsigned door = address - 2u;
        a += JSON::AddValuePair(
            "MDoor", address >= 2 && door < 4 ? CWebProtocol::FieldText(m_web.Definitions().DoorNames[door]) : "",
            false);
    }
    if (power != 3)
        a += JSON::AddValuePair("MDcPower", StatusWord(power == 0 ? 1 : power == 1 ? 3 : 6), false);
    a += JSON::AddValuePair("MApplicationFirmwareVersion", ModuleVersionText(id + 76, false), false);
    a += JSON::AddValuePair("MApplicationCompilationDateTime", ModuleDateText(id + 60), false);
    a += JSON::AddValuePair("MApplicationCheckSUM", Printf("0x%04X", U32(id + 56)), false);
    a += JSON::AddValuePair("MKeypadVersion", ModuleVersionText(id + 32, true), false);
    const AnsiString boot = CWebProtocol::BytesToAnsiString(id + 20, 4);
    // Of the four characters three are shown: "1234" becomes "1.23".
    a += JSON::AddValuePair("MBootVersion", boot.SubString(0, 1) + "." + boot.SubString(1, 2), false);
    a += JSON::AddValuePair("MPCBRevision", CWebProtocol::BytesToAnsiString(id + 16, 4), false);
    a += JSON::AddValuePair("MFinalMadeDate", ModuleDateText(id + 36), false);
    a += JSON::AddValuePair("MCPUSpeed", AnsiString(static_cast<int>(id[12])) + " MHz", false);
    a += JSON::AddValuePair("MRAMCapacity", CWebProtocol::BytesToAnsiString(id + 24, 4), false);
    a += JSON::AddValuePair("MROMCapacity", CWebProtocol::BytesToAnsiString(id + 28, 4), true);
    return a;
}

AnsiString CWebStatusPages::ModuleReset(const AnsiString& operation, uint8_t address)
{
    // The range starts at 2, although ModuleStatus also answers for address 1: that module can be
    // looked at but not reset from here.
    if (address < 2 || address > 63 || !m_sources.postModuleRequest)
        return kJsonResultError;
    if (operation == "ModuleHardReset")
        m_sources.postModuleRequest(address, 1u << 2);
    else if (operation == "ModuleSoftReset")
        m_sources.postModuleRequest(address, 1u << 1);
    else
        return kJsonResultError;
    // Success means that the request was handed over. The call returns nothing, so the outcome of
    // the reset is not known here.
    return kJsonResultSuccess;
}

// ---- controller ----

AnsiString CWebStatusPages::ControllerStatus()
{
    PCB_DATA board;
    // With no board data the zeroed copy is used, and the page is still built in full. Working on
    // a copy also spares any demand on the alignment of the byte pointer.
    memset(&board, 0, sizeof board);
    if (m_sources.boardData != nullptr)
        memcpy(&board, m_sources.boardData, sizeof board);
    // A missing controller or card manager reads as zero: no cards, no tamper and a running time
    // of 00:00:00.
    CCardManager* cards = g_Controller != nullptr ? g_Controller->CardManager() : nullptr;
    const uint64_t status = g_Controller != nullptr ? g_Controller->GetStatus() : 0;
    const uint32_t uptime = g_Controller != nullptr ? g_Controller->Uptime() : 0;

    AnsiString a("{");
    a += JSON::AddValuePair("FunctionCall", "ControllerStatus", false);
    a += JSON::AddValuePair("TamperswitchStatus", StatusWord(status & kStatusTamper ? 2 : 1), false);
    a += JSON::AddValuePair("TotalCardsInDatabase",
                            AnsiString::IntToStr(static_cast<long long>(cards != nullptr ? cards->GetCardCount() : 0)),
                            false);
    // The hours are not split into days: 90061 seconds show as "25:01:01".
    a += JSON::AddValuePair("RunningSinceTimer",
                            Printf("%02u:%02u:%02u", uptime / 3600, uptime / 60 % 60, uptime % 60), false);
    a += JSON::AddValuePair("SerialNumber", CWebProtocol::SerialNumberText(board.ProductSerialNumber[0]), false);
    a += JSON::AddValuePair("MAC1", m_web.MacAddressText(), false);
    AnsiString address, mask;
    CIpConfig::GetNetworkParameter("eth0", address, CIpConfig::kAddress);
    CIpConfig::GetNetworkParameter("eth0", mask, CIpConfig::kNetmask);
    a += JSON::AddValuePair("IP1", address, false);
    a += JSON::AddValuePair("MASK1", mask, false);
    SystemMemoryInfo memory;
    if (!GetSystemMemoryInfo(memory))
        memory.total = memory.free = 0;
    // The shift drops the fraction before formatting, so the decimals always read .00: 536870912
    // becomes "  512.00", padded to eight characters.
    a += JSON::AddValuePair("TotalPhysicalRAM", Printf("%8.2f", static_cast<double>(memory.total >> 20)) + " MB", false);
    a += JSON::AddValuePair("FreePhysicalRAM", Printf("%8.2f", static_cast<double>(memory.free >> 20)) + " MB", false);
    // Both disks share these two variables, so the RAM disk pairs must be added before the second
    // call overwrites them.
    uint32_t total = 0, free = 0;
    GetDiskSizes("/RamDisk/", total, free);
    a += JSON::AddValuePair("TotalRAMdisk", FormatMegabytes(total) + " MB", false);
    a += JSON::AddValuePair("FreeRAMdisk", FormatMegabytes(free) + " MB", false);
    GetDiskSizes("/NandDisk/", total, free);
    a += JSON::AddValuePair("TotalFlashDisk", FormatMegabytes(total) + " MB", false);
    a += JSON::AddValuePair("FreeFlashDisk", FormatMegabytes(free) + " MB", false);
    const uint32_t firmware = CController::VersionTextToBcd(CController::GetFirmwareVersion());
    // The version is packed as BCD, one byte for each part, so hexadecimal output shows the
    // decimal digits: 0x021507 becomes "2.15.07".
    a += JSON::AddValuePair("ApplicationFirmwareVersion",
                            Printf("%1x.%02x.%02x", firmware >> 16 & 0xFF, firmware >> 8 & 0xFF, firmware & 0xFF),
                            false);
    const ApplicationImageInfoRecord* app = m_sources.application;
    // Without application information the time is empty and the checksum below shows 0x0000.
    a += JSON::AddValuePair("ApplicationCompilationDateTime",
                            app != nullptr ? Printf("%04d/%02d/%02d, %02d:%02d:%02d", app->year, app->month, app->day,
                                                    app->hour, app->minute, app->second)
                                           : AnsiString(),
                            false);
    a += JSON::AddValuePair("ApplicationCheckSUM", Printf("0x%04X", app != nullptr ? app->checksum : 0), false);
    a += JSON::AddValuePair("BootCompilationDateTime", FileDateText("EBOOT", ".QCE", "/windows/"), false);
    a += JSON::AddValuePair("BootLoaderChksm", Printf("0x%08X", board.BootLoaderChksm), false);
    const AnsiString boot = Chars(board.BootVersion, 4);
    // "0123" becomes "01.23"; the same text is sent under two keys.
    const AnsiString bootText = boot.SubString(0, 2) + "." + boot.SubString(2, 2);
    a += JSON::AddValuePair("BootVersion", bootText, false);
    a += JSON::AddValuePair("1BootVersion", bootText, false);
    a += JSON::AddValuePair("1BootCompilationDateTime", FileDateText("boot", ".bin", "/windows/"), false);
    a += JSON::AddValuePair("1BootLoaderChksm", "N/A", false);
    const uint32_t image = CController::VersionTextToBcd(CController::GetImageVersion());
    a += JSON::AddValuePair("ImageVersion", Printf("%1x.%02x.%02x", image >> 16 & 0xFF, image >> 8 & 0xFF, image & 0xFF),
                            false);
    a += JSON::AddValuePair("ImageCompilationDateTime", FileDateText("busybox", "", "/bin/"), false);
    a += JSON::AddValuePair("ImageCheckSum", "N/A", false);
    a += JSON::AddValuePair("PCBRevision", Chars(board.PCBRevision, 4), false);
    // The first 14 of the 16 characters are used: "20230415103000" becomes "2023/04/15, 10:30:00".
    const AnsiString made = Chars(board.FinalMadeDate, 16);
    a += JSON::AddValuePair("FinalMadeDate", made.SubString(0, 4) + "/" + made.SubString(4, 2) + "/" +
                                                 made.SubString(6, 2) + ", " + made.SubString(8, 2) + ":" +
                                                 made.SubString(10, 2) + ":" + made.SubString(12, 2),
                            false);
    a += JSON::AddValuePair("CPUSpeed", Chars(board.CPUSpeed, 4) + " MHz", false);
    a += JSON::AddValuePair("RAMCapacity", Chars(board.RAMCapacity, 4) + "M", false);
    a += JSON::AddValuePair("ROMCapacity", Chars(board.ROMCapacity, 4) + "M", true);
    return a;
}
