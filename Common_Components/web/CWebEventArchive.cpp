/*
 * Turns the controller's event records into JSON text for the web pages and keeps it as encrypted,
 * numbered archive files. ArchiveEvents pulls records through CaptureEvent, which filters and
 * formats them, and appends them to one open text in m_buffer; when that text is full,
 * CloseArchive encrypts it, writes it out and only then acknowledges the records. GetEvents serves
 * the still open text in portions and remembers how far it has read. Deletion has two steps:
 * DeleteEvents empties the text and sets a request, and DeleteArchives removes the files over
 * several calls. m_mutex keeps closing, reading and clearing of the text apart.
 */
#include "web/CWebEventArchive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/TFileStreamParity.h"
#include "web/CWebEventJson.h"
#include "web/CWebProtocol.h"
#include "web/WebCipher.h"
#include "web/WebValueConversions.h"

const char CWebEventArchive::kArchiveFolder[] = "/NandDisk/HTML/Data/";

namespace {
const char kOpening[] = "{\"Events\":[";
// GetEvents finds the start of an event by this text, so it must stay equal to the beginning of
// each object the formatter produces.
const char kObjectStart[] = "{\"DT\":";
const unsigned kBadModuleFirmwarePiece = 32;
const uint8_t kBadModuleFirmwareCode = 90;
const uint32_t kEventLogClearedByInstaller = 92;
const uint32_t kEventLogClearedByOperator = 93;

// First place of what in buffer[from, to); to when there is none.
uint32_t Find(const char* buffer, uint32_t from, uint32_t to, const char* what)
{
    const size_t n = strlen(what);
    // The from >= to test comes first because to - from is unsigned and would wrap to a huge
    // length.
    if (from >= to || to - from < n)
        return to;
    const char* end = buffer + to;
    const char* at = std::search(buffer + from, end, what, what + n);
    return at == end ? to : static_cast<uint32_t>(at - buffer);
}
}  // namespace

CWebEventArchive::CWebEventArchive(CWebProtocol& web, CController* controller)
    : m_web(web), m_controller(controller != nullptr ? controller : g_Controller)
{
    // Without a buffer the object stays usable: ArchiveEvents returns at once, GetEvents answers
    // without events and DeleteEvents skips the clearing.
    m_buffer = static_cast<char*>(g_MemoryAllocation.Allocate(kBufferSize));
    if (m_buffer != nullptr)
        kmemset_s(m_buffer, kBufferSize, 0, kBufferSize);
    else
        ZR5_LOG(3, "the event archive has no buffer: no events are archived\n");
}

CWebEventArchive::~CWebEventArchive()
{
    g_MemoryAllocation.Free(m_buffer);
}

AnsiString CWebEventArchive::ArchiveFileName(unsigned number)
{
    char name[32];
    // Number 7 gives "007Events.JSON". DeleteArchives recognises the files by this 14-character
    // form, so a change here must be made there too.
    snprintf(name, sizeof name, "%03uEvents.JSON", number);
    return name;
}

// ---- capture ----

bool CWebEventArchive::IsShown(const EventRecord& record) const
{
    // Low byte first: the bytes 2 and 1 give component 258.
    const unsigned component = record.data[0] | (record.data[1] << 8);
    const uint8_t status = record.data[2];   // record byte 12
    const uint8_t change = record.data[3];   // record byte 13
    switch (record.code) {
    case CWebEventJson::kControllerEvent: {
        const uint64_t number = ReadLe32(record.data + 4) | (static_cast<uint64_t>(ReadLe32(record.data + 8)) << 32);
        return number != 23 && number != 24;
    }
    case CWebEventJson::kDoorEvent:
    case CWebEventJson::kDoorLockEvent:
    case CWebEventJson::kRelayEvent:
        return component <= 3;
    case CWebEventJson::kInputEvent:
        if (m_controller == nullptr || component >= m_controller->definition.webInputCount)
            return false;
        // Change 2 counts only with status bit 0x20 set and bit 0x40 clear: status 0x21 is shown,
        // 0x61 and 0x01 are not.
        return change == 1 || change == 3 || change == 4 || (change == 2 && (status & 0x60) == 0x20);
    case CWebEventJson::kModuleEvent:
        return component <= 15;
    case CWebEventJson::kAccessEvent:
        return true;
    case CWebEventJson::kAccessResultEvent:
        // Only the low two bits decide, and the value 1 hides the record: status 0x05 is hidden,
        // 0x03 is shown.
        return (status & 0x03) != 0x01;
    default:
        return false;
    }
}

// Returns 1 when a record was taken from the event buffer, even if out stays empty because the
// record is not shown; 0 means that there is nothing to read. The caller must therefore test the
// text and the result separately.
uint32_t CWebEventArchive::CaptureEvent(AnsiString& out)
{
    CEventBuffer* events = m_controller != nullptr ? m_controller->EventBuffer() : nullptr;
    if (events == nullptr)
        return 0;
    EventRecord record;
    if (!events->ReadNextEvent(record))
        return 0;
    if (record.code == kBadModuleFirmwareCode) {
        // This event becomes a popup and never archive text. With no session open it is passed
        // over without a popup.
        if (m_web.SessionLevel() != kWebSessionNone) {
            const unsigned component = record.data[0] | (record.data[1] << 8);
            char number[16];
            snprintf(number, sizeof number, " %u", component);
            m_web.PushPopup(m_web.EventsPieceText(kBadModuleFirmwarePiece) + number, 0);
        }
    } else if (IsShown(record)) {
        CWebEventJson formatter(m_web, *this);
        formatter.FormatEventJson(out, record);
    }
    return 1;
}

// ---- archive ----

void CWebEventArchive::Append(const AnsiString& piece)
{
    const uint32_t at = m_length.load();
    const uint32_t n = std::min(static_cast<uint32_t>(piece.Length()), kPieceLimit);
    // The text never passes kFullLength before an append, so the piece and
    // the closing "]}" always fit.
    kmemcpy_s(m_buffer + at, kBufferSize - at, piece.c_str(), n);
    // The length is stored after the bytes are in place. Append does not take m_mutex, so a
    // GetEvents running meanwhile must not see a length that covers text not yet copied.
    m_length.store(at + n);
}

void CWebEventArchive::ArchiveEvents()
{
    if (m_controller == nullptr || m_buffer == nullptr)
        return;
    // The service thread's pass reads the controller definition and the web
    // definitions (names, users, the archive number) that the Execute
    // thread and the requests change under the component lock.
    MutexLocker components(m_controller->ComponentLock());
    if (m_controller->definition.hostLinkMode != 4)
        return;
    unsigned n = 0;
    // Only archived events count towards kEventsPerPass; records that give no text are consumed
    // without using up the pass. A text that is already full, as after a failed close, takes no
    // further events.
    while (n < kEventsPerPass && m_count.load() < kEventsPerArchive && m_length.load() <= kFullLength) {
        AnsiString text;
        if (CaptureEvent(text) == 0)
            break;
        if (text.IsEmpty())
            continue;
        // The first event follows the opening and each later one a comma. The closing "]}" is left
        // to CloseArchive, so the text can grow at any time.
        Append((m_length.load() != 0 ? AnsiString(",") : AnsiString(kOpening)) + text);
        m_count.store(static_cast<uint16_t>(m_count.load() + 1));
        ++n;
    }
    // Tested even when this pass captured nothing, which is how a close that failed earlier is
    // tried again.
    if (m_count.load() >= kEventsPerArchive || m_length.load() > kFullLength)
        CloseArchive();
}

// Encrypts the text in place, writes it and starts an empty one. Until the file is complete
// nothing is given up: m_length stays at the open text, and a failure brings back the state before
// the call. GetEvents never meets the encrypted bytes because m_mutex is held throughout.
bool CWebEventArchive::CloseArchive()
{
    MutexLocker lock(m_mutex);
    WebDefinitions& d = m_web.Definitions();
    // A stored number outside the range starts again at file 0.
    const uint16_t number = d.EventArchiveNumber < kArchiveFiles ? d.EventArchiveNumber : 0;
    const uint32_t textLength = m_length.load();
    kmemcpy_s(m_buffer + textLength, kBufferSize - textLength, "]}", 2);
    const uint32_t closedLength = textLength + 2;
    // Rounded up to whole cipher blocks: with AES's 16-byte block, 1001 bytes become 1008. The
    // added bytes are zero, because the buffer behind the text is kept cleared.
    const uint32_t length = (closedLength + WebCipher::kBlockSize - 1) / WebCipher::kBlockSize * WebCipher::kBlockSize;
    const AnsiString& key = m_web.DeviceKey();
    bool written = false;
    if (key.Length() == static_cast<int>(WebCipher::kKeySize) &&
        WebCipher::AesEcb(0, reinterpret_cast<uint8_t*>(m_buffer), length, reinterpret_cast<const uint8_t*>(key.c_str()))) {
        const AnsiString path = BoardPath((AnsiString(kArchiveFolder) + ArchiveFileName(number)).std_str());
        TFileStreamParity file(path, TFileStreamParity::modeCreate, true);
        const bool all = file.IsValidFile() && file.Write(m_buffer, length) == length;
        // Close runs first so that the file is closed even after a short write; both must succeed
        // for the archive to count as written.
        written = file.Close() && all;
        // The encryption was done in place, so the text must be decrypted again before more events
        // are appended or GetEvents reads it.
        if (!written)
            WebCipher::AesEcb(1, reinterpret_cast<uint8_t*>(m_buffer), length,
                              reinterpret_cast<const uint8_t*>(key.c_str()));
    }
    if (!written) {
        // The records stay unacknowledged in the event buffer and the text
        // stays open; the next pass tries again.
        kmemset_s(m_buffer + textLength, kBufferSize - textLength, 0, length - textLength);
        // Logged once per run of failures, since each pass tries again; the next success rearms
        // the message.
        if (!m_closeFailed)
            ZR5_LOG(3, "event archive %u was not written: its events stay in the event buffer\n", number);
        m_closeFailed = true;
        return false;
    }
    m_closeFailed = false;
    // After the last file the number returns to 0 and the overflow flag is set, because later
    // archives reuse the earlier names.
    d.EventArchiveNumber = static_cast<uint16_t>(number + 1u < kArchiveFiles ? number + 1u : 0u);
    if (d.EventArchiveNumber == 0)
        d.EventArchivesOverflow = 1;
    MarkDefinitionsChanged();
    // Acknowledged only now that the file is complete; earlier, a failed write could lose the
    // records.
    CEventBuffer* events = m_controller->EventBuffer();
    if (events != nullptr && !events->AcknowledgeRead())
        ZR5_LOG(3, "the archived events were not acknowledged in the event buffer\n");
    ClearText();
    return true;
}

void CWebEventArchive::ClearText()
{
    // The whole buffer is zeroed, not just the lengths reset, because CloseArchive relies on zero
    // bytes behind the text for its padding. Both callers hold m_mutex.
    kmemset_s(m_buffer, kBufferSize, 0, kBufferSize);
    m_length.store(0);
    m_count.store(0);
}

void CWebEventArchive::MarkDefinitionsChanged()
{
    if (m_controller != nullptr)
        m_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kWebDefinitionsComponentType, 0, nullptr);
}

// ---- queries ----

void CWebEventArchive::GetEvents(AnsiString& answer, uint8_t mode)
{
    WebDefinitions& d = m_web.Definitions();
    answer = "{";
    bool failed = false;
    {
        MutexLocker lock(m_mutex);
        const uint16_t number = d.EventArchiveNumber;
        if (!m_readArchiveTaken) {
            m_readArchive = number;
            m_readArchiveTaken = true;
        }
        if (mode != 2 && m_buffer != nullptr) {
            // Mode 0, the first read and a change of archive start again at the beginning of the
            // open text, and "BC" tells the page so. Other calls continue at m_readPosition; mode
            // 2 leaves the events out.
            if (mode == 0 || !m_readPositionSet || m_readArchive != number) {
                m_readArchive = number;
                m_readPosition = 0;
                m_readPositionSet = true;
                answer += JSON::AddValuePair("BC", "1", false);
            }
            // One snapshot of the length serves the whole portion; events appended meanwhile wait
            // for the next call.
            const uint32_t length = m_length.load();
            uint32_t from = std::min(m_readPosition, length);
            if (m_count.load() != 0) {
                // Skips what stands before the next object: on a first read the 11 characters of
                // the opening, so from becomes 11.
                const uint32_t at = Find(m_buffer, from, length, kObjectStart);
                if (at != length)
                    from = at;
            }
            // Whole objects, each with the character after its "}".
            uint32_t end = from;
            // Each "}" is taken as the end of an event, so an event's text must hold no inner
            // object. After the last event nothing follows the brace, and end lands one past the
            // text: with length 111 and the brace at 110, end is 112.
            while (end < length) {
                const uint32_t brace = Find(m_buffer, end, length, "}");
                if (brace == length)
                    break;
                end = brace + 2;
                // Tested after the object was added, so at least one whole event goes out however
                // long it is, and a portion may pass the limit by part of its last event.
                if (end - from > kAnswerEventBytes)
                    break;
            }
            if (end != from) {
                // With from 11, an end of 62 inside the text copies 51 bytes and keeps 50, without
                // the comma. An end of 112 for length 111 copies 100 and keeps them all.
                const uint32_t copied = std::min(end, length) - from;
                // The last separator is dropped; past the committed text it was never copied.
                const uint32_t kept = end <= length ? copied - 1 : copied;
                const bool more = Find(m_buffer, std::min(end, length), length, kObjectStart) != length;
                char* block = static_cast<char*>(g_MemoryAllocation.Allocate(kept + 1));
                if (block == nullptr) {
                    failed = true;
                } else {
                    kmemcpy_s(block, kept + 1, m_buffer + from, kept);
                    block[kept] = 0;
                    if (more)
                        answer += JSON::AddValuePair("BF", "1", false);
                    answer += JSON::AddValueName("Events");
                    answer += "[";
                    answer += block;
                    answer += "],";
                    g_MemoryAllocation.Free(block);
                    // Moved only once the events are in the answer, so a failed allocation leaves
                    // them for a later call. An end one past the text already allows for the comma
                    // that the next Append writes there.
                    m_readPosition = end;
                }
            }
        }
    }
    if (failed)
        answer = "{";
    answer += JSON::AddValuePair("ControllerDateTime", CurrentDateTimeText(), false);
    answer += JSON::AddValuePair("DateFormat", AnsiString(static_cast<int>(d.DateFormat)), false);
    WebPopup popup;
    if (m_web.PopPopup(popup)) {
        answer += JSON::AddValuePair("Popup", popup.text, false);
        answer += JSON::AddValuePair("Ex", CWebProtocol::PopupExtraText(popup.kind), false);
    }
    answer += JSON::AddValuePair("Archives", AnsiString(static_cast<int>(d.EventArchiveNumber)), false);
    answer += JSON::AddValuePair("ArchivesOverflow", d.EventArchivesOverflow != 0 ? "1" : "0", false);
    if (takeActionsTimeRefresh && takeActionsTimeRefresh() && m_web.SessionLevel() != kWebSessionNone)
        answer += JSON::AddValuePair("RefreshActions", "1", false);
    const uint32_t left = m_web.SessionCountdown();
    char sessionLeft[24];
    // Seconds are rounded down to steps of five: 127 seconds left show as " 2:05".
    snprintf(sessionLeft, sizeof sessionLeft, "%2u:%02u", left / 60, left % 60 / 5 * 5);
    answer += JSON::AddValuePair("SessionTO", sessionLeft, true);
}

// Empties the open text and starts the numbering again at 0, but deletes no file itself: it sets
// ArchiveDeletionRequest, which DeleteArchives clears when it is done. Any session level other
// than installer is reported as the operator's clearing.
AnsiString CWebEventArchive::DeleteEvents()
{
    MutexLocker lock(m_mutex);
    CEventBuffer* events = m_controller != nullptr ? m_controller->EventBuffer() : nullptr;
    if (events != nullptr && !events->AcknowledgeRead())
        ZR5_LOG(3, "the cleared events were not acknowledged in the event buffer\n");
    CController::ReportControllerEvent(m_web.SessionLevel() == kWebSessionInstaller ? kEventLogClearedByInstaller
                                                                                   : kEventLogClearedByOperator);
    if (m_buffer != nullptr)
        ClearText();
    m_web.Definitions().EventArchiveNumber = 0;
    m_web.ArchiveDeletionRequest = 1;
    MarkDefinitionsChanged();
    return kJsonResultSuccess;
}

// Deletes at most kDeletionsPerPass files per call. When more were found it returns with the
// request still set, so that a later call lists the folder afresh and goes on. The overflow flag
// is reset only at the end of the job, which a failure also brings about.
void CWebEventArchive::DeleteArchives()
{
    std::vector<std::string> names;
    bool failed = false;
    std::error_code error;
    const std::string folder = BoardPath(kArchiveFolder);
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Three characters of number plus the 11 of "Events.JSON" make 14. The names are collected
        // before anything is removed, so the folder does not change under the iterator.
        if (name.size() == 14 && name.compare(3, std::string::npos, "Events.JSON") == 0)
            names.push_back(name);
    }
    failed = static_cast<bool>(error);
    std::sort(names.begin(), names.end());
    unsigned deleted = 0;
    for (const std::string& name : names) {
        if (failed)
            break;
        if (!std::filesystem::remove(folder + name, error) || error) {
            ZR5_LOG(3, "event archive %s could not be deleted\n", name.c_str());
            failed = true;
            break;
        }
        if (++deleted == kDeletionsPerPass && names.size() > kDeletionsPerPass)
            return;
    }
    m_web.ArchiveDeletionRequest = 0;
    {
        // The lock covers only the change of the flag and is released before the modification is
        // posted.
        std::unique_ptr<MutexLocker> components = LockComponents(m_controller);
        m_web.Definitions().EventArchivesOverflow = 0;
    }
    MarkDefinitionsChanged();
}

// ---- the formatter's lookups ----

AnsiString CWebEventArchive::DoorName(unsigned door) const
{
    return door < 4 ? CWebProtocol::FieldText(m_web.Definitions().DoorNames[door]) : AnsiString();
}

bool CWebEventArchive::FindCardUser(CardNumber card, uint32_t& userIndex, AnsiString& userName,
                                    CardNumber& firstCard) const
{
    // Card 0 is refused up front, since it would match any user in use with a card field of 0.
    if (card == 0)
        return false;
    const WebDefinitions& d = m_web.Definitions();
    for (uint32_t i = 0; i < kWebUserCount; ++i) {
        const WebUserRecord& user = d.Users[i];
        // Either card finds the user, but firstCard always returns CardNumber1. If two users share
        // a card, the lower index wins; without a match the outputs stay untouched.
        if (user.InUse != 0 && (user.CardNumber1 == card || user.CardNumber2 == card)) {
            userIndex = i;
            userName = CWebProtocol::FieldText(user.UserName);
            firstCard = user.CardNumber1;
            return true;
        }
    }
    return false;
}

CardFormatCode CWebEventArchive::FirstCardFormat() const
{
    const uint8_t code = m_web.Definitions().CF1;
    // A stored code beyond the last known format falls back to format 0.
    return code <= kLastCardFormatCode ? code : 0;
}

CardFormatCode CWebEventArchive::SecondCardFormat() const
{
    const uint8_t code = m_web.Definitions().CF2;
    return code <= kLastCardFormatCode ? code : 0;
}
