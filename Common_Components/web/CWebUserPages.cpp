/*
 * Reads and saves web users together with their one or two cards, tracks which users have a photo,
 * and keeps the user list as one JSON text that is edited in place. A save checks the request,
 * changes the user record and the card database under the component lock, then queues the user
 * number. BuildUserListStep later takes the queued numbers and patches the list text, and
 * WriteUserList stores that text encrypted. The photo flags, the photo count and the queue are
 * guarded by m_mutex, which is separate from the component lock and does not cover the list text.
 */
#include "web/CWebUserPages.h"

#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include "access/CCardManager.h"
#include "core/CController.h"
#include "core/ControllerEvent.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/CWebProtocol.h"
#include "web/StatusTexts.h"
#include "web/WebPageSupport.h"
#include "web/WebValueConversions.h"

const char* const CWebUserPages::kUsersFolder = "/NandDisk/HTML/Users/";
const char* const CWebUserPages::kListFolder = "/RamDisk/HTML/";
const char* const CWebUserPages::kListFile = "Users.json";

namespace {
const uint32_t kMaxPin = 99999999;   // eight BCD digits
// The hour sits in the low six bits of the card's end time; the save keeps it in that range with a
// remainder of 64.
const uint8_t kEndHourMask = 0x3F;
// Set in every door entry when a user is saved and masked out when it is read: schedule 5 is
// stored as 0x85 and shown as 5.
const uint8_t kScheduleGrant = 0x80;

AnsiString Flag(bool set) { return set ? "1" : "0"; }

AnsiString Decimal(long long value) { return AnsiString::IntToStr(value); }

// A decimal number of the request that must lie within 0..limit; an absent
// key reads 0, reading stops at the first non-digit. False for a text that
// does not start with a digit (a sign among them) or a number above the limit.
bool ReadBounded(const JSON& request, const char* key, uint32_t limit, uint32_t& out)
{
    const AnsiString text = request.AnsiStringFromFieldName(key);
    out = 0;
    if (text.IsEmpty())
        return true;
    unsigned long long value = 0;
    int i = 0;
    for (; i < text.Length() && isdigit(static_cast<unsigned char>(text.GetAt(i))); ++i) {
        value = value * 10 + static_cast<unsigned>(text.GetAt(i) - '0');
        // Tested after each digit, so the value never grows past ten times the limit and cannot
        // overflow 64 bits. With a limit of 99999999 a ninth significant digit is refused, while
        // "12a" reads as 12.
        if (value > limit)
            return false;
    }
    out = static_cast<uint32_t>(value);
    // No digit consumed means that the text began with something else; out is then 0 and the
    // caller must refuse the request.
    return i != 0;
}
}  // namespace

CWebUserPages::CWebUserPages(CWebProtocol& web) : m_web(web) {}

CCardManager* CWebUserPages::Cards() const
{
    CCardManager* cards = g_Controller != nullptr ? g_Controller->CardManager() : nullptr;
    // Missing controller, missing manager and a database that is not ready all come out as null,
    // so callers need a single test.
    return cards != nullptr && cards->IsReady() ? cards : nullptr;
}

bool CWebUserPages::FindCardRecord(uint64_t card, CardRecord& out) const
{
    CCardManager* cards = Cards();
    CardHandle* handle = nullptr;
    // Card number 0 marks an empty slot and is never looked up. On failure out is left unchanged.
    if (cards == nullptr || card == 0 || cards->FindCard(card, handle) == 0 || handle == nullptr)
        return false;
    // The record is copied, so callers work on their own data and not through the database handle.
    kmemcpy_s(&out, sizeof out, &handle->record, sizeof handle->record);
    return true;
}

AnsiString CWebUserPages::PinText(uint32_t bcdPin) const
{
    const unsigned length = g_Controller != nullptr ? g_Controller->definition.pinLength : 0;
    // A zero PIN and a length outside 4 to 6 both give an empty text. Otherwise the BCD digits are
    // printed as hexadecimal with leading zeros: 0x1234 at length 6 becomes "001234".
    if (bcdPin == 0 || length < 4 || length > 6)
        return AnsiString();
    char text[16];
    snprintf(text, sizeof text, "%0*X", static_cast<int>(length), bcdPin);
    return text;
}

bool CWebUserPages::IsNameAcceptable(const AnsiString& name)
{
    // Brackets and braces are refused because the list code finds the end of an entry and of the
    // array by searching the text for them; a "}" in a name would cut an entry short. An empty
    // name passes, and so do bytes from 0x80 up.
    for (int i = 0; i < name.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name.GetAt(i));
        if (c < 0x20 || c == '{' || c == '}' || c == '[' || c == ']')
            return false;
    }
    return true;
}

// ---- page handlers ----

AnsiString CWebUserPages::WebGetUser(uint16_t n, bool asSave)
{
    if (n >= kWebUserCount)
        return kJsonResultError;
    auto lock = LockComponents();
    const WebDefinitions& d = m_web.Definitions();
    const WebUserRecord& user = d.Users[n];
    if (user.InUse == 0)
        return kJsonResultError;
    CardRecord record;
    // The first card that is found supplies the dates, the PIN and the flags; the second is looked
    // up only when the first is not in the database. If neither is there, the save form is empty
    // so that its caller can tell it from an error answer.
    if (!FindCardRecord(user.CardNumber1, record) && !FindCardRecord(user.CardNumber2, record))
        return asSave ? AnsiString() : AnsiString(kJsonResultError);

    AnsiString a("{");
    // With asSave the same data is written as a request that WebSaveUser can read back, the use
    // counter included.
    if (asSave) {
        a += JSON::AddValuePair("FunctionCall", "WebSaveUser", false);
        a += JSON::AddValuePair("DeleteAddCard", "1", false);
    } else {
        a += JSON::AddValuePair("FunctionCall", "WebGetUser", false);
    }
    a += JSON::AddValuePair("UI", Decimal(n), false);
    a += JSON::AddValuePair("C1D", PackedDateToText(record.startDate), false);
    a += JSON::AddValuePair("C0D", PackedDateToText(record.endDate), false);
    a += JSON::AddValuePair("PIN", PinText(record.pin), false);
    a += JSON::AddValuePair("CSu", Flag(record.flags & kCardFlagTraced), false);
    a += JSON::AddValuePair("EAT", Flag(record.flags & kCardFlagExtendedUnlock), false);
    a += JSON::AddValuePair("WPN", Flag(record.flags & kCardFlagNeedsPin), false);
    a += JSON::AddValuePair("MSw", Flag(record.flags & kCardFlagWeb), false);
    if (user.UseRestriction != 0) {
        a += JSON::AddValuePair("EUR", "1", false);
        a += JSON::AddValuePair("MCU", Decimal(user.MaxCardUse), false);
        a += JSON::AddValuePair("CCO", Decimal(m_web.CardCounterTable()[n]), false);
    } else {
        a += JSON::AddValuePair("EUR", "0", false);
    }
    a += JSON::AddValuePair("CN1", user.CardNumber1 != 0 ? CardNumberToText(user.CardNumber1, d.CF1) : "", false);
    a += JSON::AddValuePair("CN2", user.CardNumber2 != 0 ? CardNumberToText(user.CardNumber2, d.CF2) : "", false);
    // The complement is computed as an int, so the final mask brings it back to one byte.
    for (int door = 1; door <= 4; ++door)
        a += JSON::AddValuePair(AnsiString("UDS") + AnsiString(door),
                                Decimal(record.doorExceptions[door - 1] & ~kScheduleGrant & 0xFF), false);
    // Door 1 is bit 0, so door 3 is read from bit 2 of both masks.
    for (int door = 1; door <= 4; ++door) {
        a += JSON::AddValuePair(AnsiString("ARM") + AnsiString(door), Flag((user.ArmingDoors >> (door - 1)) & 1),
                                false);
        a += JSON::AddValuePair(AnsiString("DRM") + AnsiString(door), Flag((user.DisarmingDoors >> (door - 1)) & 1),
                                false);
    }
    a += JSON::AddValuePair("C0H", Decimal(record.endTime & kEndHourMask), false);
    // Written as a signed number: a stamp of 0x80000001 appears as -2147483647. A restore parses
    // it and casts it back to the same 32 bits.
    a += JSON::AddValuePair("Ph", Decimal(static_cast<int32_t>(user.Photo)), false);
    const int validity = CCardManager::CheckValidityDates(record, 0);
    if (!asSave)
        a += JSON::AddValuePair("CSt", Decimal(validity), false);
    // A lost card shows 2 whatever its dates say. Status 1 covers both dates that fail the check
    // now and a date-check flag stored earlier.
    const int status = (record.flags & kCardFlagLost) ? 2 : (validity != 0 || (record.flags & kCardFlagDateCheck)) ? 1 : 0;
    a += JSON::AddValuePair("CI", Decimal(status), false);
    a += JSON::AddValuePair("UN", CWebProtocol::FieldText(user.UserName), true);
    return a;
}

uint32_t CWebUserPages::PhotoStampFromText(const AnsiString& text)
{
    const int t = text.Pos("T");
    // A text without a time part gives the stamp 1, which a restore recognises and tries to
    // replace with the date of the photo file.
    if (t == 0)
        return 1;
    // Pos counts from 1 and SubString from 0, so t already points at the character after the "T".
    const uint32_t seconds = ParseTimeText(text.SubString(t, 8));
    AnsiString date = text.SubString(0, t - 1);
    date.Replace('-', '/');
    const PackedDate packed = ParseDateText(date);
    // The date goes into the low half and the time into the high half. "10:20:30" is 37230
    // seconds, or 0x916E; a time above 65535 seconds loses its top bit.
    return static_cast<uint32_t>(packed) | (seconds & 0xFFFF) << 16;
}

AnsiString CWebUserPages::WebSaveUser(uint32_t n, bool restore)
{
    const JSON& r = m_web.Request();
    auto lock = LockComponents();
    WebDefinitions& d = m_web.Definitions();
    const bool deleteAdd = r.BoolFromFieldName("DeleteAddCard", 2);
    const CardNumber new1 = ParseCardNumberText(r.AnsiStringFromFieldName("CN1"), d.CF1);
    const CardNumber new2 = ParseCardNumberText(r.AnsiStringFromFieldName("CN2"), d.CF2);
    // At least one card number is needed for a deletion too, not only when a user is stored.
    if (new1 == 0 && new2 == 0)
        return kJsonResultError;
    if (n >= kWebUserCount)
        return kJsonResultError;

    // Every number is checked before anything changes.
    const AnsiString name = r.AnsiStringFromFieldName("UN");
    uint32_t pin = 0, maxUse = 0, useCount = 0;
    if (!IsNameAcceptable(name) || !ReadBounded(r, "PIN", kMaxPin, pin) ||
        !ReadBounded(r, "MCU", UINT32_MAX, maxUse) || !ReadBounded(r, "CCO", UINT32_MAX, useCount)) {
        ZR5_LOG(4, "web user %u: a value of the save was refused\n", n);
        return kJsonResultError;
    }

    // One record serves both cards. Only its card number is changed between the two calls that
    // store it.
    CardRecord record;
    kmemset_s(&record, sizeof record, 0, sizeof record);
    record.startDate = ParseDateText(r.AnsiStringFromFieldName("C1D"));
    record.endDate = ParseDateText(r.AnsiStringFromFieldName("C0D"));
    record.pin = CCardManager::BinaryToBcd(pin);
    if (r.BoolFromFieldName("CSu", 2))
        record.flags |= kCardFlagTraced;
    if (r.BoolFromFieldName("EAT", 2))
        record.flags |= kCardFlagExtendedUnlock;
    if (r.BoolFromFieldName("WPN", 2))
        record.flags |= kCardFlagNeedsPin;
    if (r.BoolFromFieldName("MSw", 2))
        record.flags |= kCardFlagWeb;
    // Made unsigned before the remainder, so a negative number cannot give a negative hour: -1
    // becomes 63.
    record.endTime = static_cast<uint8_t>(static_cast<unsigned>(r.ValueFromFieldName("C0H")) % 64);
    const int status = r.ValueFromFieldName("CI");
    if (status == 1)
        record.flags |= kCardFlagDateCheck;
    else if (status == 2)
        record.flags |= kCardFlagLost;
    // Runs after the dates and the end hour are set, since it judges them. A card whose dates fail
    // gets the date-check flag even if the page sent another status.
    if (CCardManager::CheckValidityDates(record, 0) != 0)
        record.flags |= kCardFlagDateCheck;
    // Door d of the page is the card record's door d - 1, the door number
    // the access decision reads.
    for (int door = 1; door <= 4; ++door)
        record.doorExceptions[door - 1] = static_cast<uint8_t>(
            static_cast<unsigned>(r.ValueFromFieldName(AnsiString("UDS") + AnsiString(door))) % 128 | kScheduleGrant);

    WebUserRecord& user = d.Users[n];
    // Each door's bit is set or cleared on its own, so bits above the fourth door keep their
    // value.
    for (int door = 1; door <= 4; ++door) {
        const uint16_t bit = static_cast<uint16_t>(1u << (door - 1));
        const bool arm = r.BoolFromFieldName(AnsiString("ARM") + AnsiString(door), 2);
        const bool disarm = r.BoolFromFieldName(AnsiString("DRM") + AnsiString(door), 2);
        user.ArmingDoors = static_cast<uint16_t>(arm ? user.ArmingDoors | bit : user.ArmingDoors & ~bit);
        user.DisarmingDoors = static_cast<uint16_t>(disarm ? user.DisarmingDoors | bit : user.DisarmingDoors & ~bit);
    }

    uint32_t& counter = m_web.CardCounterTable()[n];
    user.UseRestriction = r.BoolFromFieldName("EUR", 2) ? 1 : 0;
    if (user.UseRestriction != 0) {
        user.MaxCardUse = maxUse;
        // A restore puts the saved count back. A normal save leaves the running count alone unless
        // the page asks for a reset with RT0, so editing a name does not give a user fresh uses.
        if (restore)
            counter = useCount;
        else if (r.BoolFromFieldName("RT0", 2))
            counter = 0;
    } else {
        user.MaxCardUse = 0;
        counter = 0;
    }

    bool hasPhoto = false;
    CCardManager* cards = Cards();
    if (cards != nullptr) {
        for (int j = 1; j <= 2; ++j) {
            const CardNumber fresh = j == 1 ? new1 : new2;
            const uint64_t old = j == 1 ? user.CardNumber1 : user.CardNumber2;
            bool store = deleteAdd;
            // Compared anew on each pass, because the first pass may have changed the first slot.
            // When cards 100 and 200 are replaced by 200 and 300, pass one deletes 100 and puts
            // 200 in the first slot. Both slots then hold 200, so pass two does not delete the
            // number that just moved, and adds 300.
            if (user.CardNumber1 == user.CardNumber2) {
                // Both cards the same number: a deleted user takes it out of
                // the card database as well (nothing to do for a user without cards).
                if (!deleteAdd && old != 0)
                    cards->DeleteCard(old);
            } else if (!((old == 0 || fresh == old) && deleteAdd)) {
                cards->DeleteCard(old);
            }
            if (store) {
                if (j == 1)
                    user.CardNumber1 = fresh;
                else
                    user.CardNumber2 = fresh;
                if (fresh != 0) {
                    record.cardNumber = fresh;
                    // A return of 0 is logged and the save goes on; the user record already holds
                    // the number by then.
                    if (cards->AddOrUpdateCard(&record, CCardManager::kKeepSector, true, false) == 0)
                        ZR5_LOG(3, "web user %u: card %d was not stored in the card database\n", n, j);
                }
                CWebProtocol::SetFieldText(user.UserName, name);
                user.InUse = 1;
            } else {
                // The name stays in the record as well, and GetUserIndex uses it to tell a deleted
                // user from a slot that was never used.
                user.InUse = 0;
                user.UseRestriction = 0;
                user.MaxCardUse = 0;
            }
        }
        // The card index follows the user records (the deleted users keep
        // their numbers in it, as their records do).
        m_web.BuildUserCardIndex();

        const AnsiString ph = r.AnsiStringFromFieldName("Ph");
        // A deletion, or a photo value of "0", removes the picture file and clears the stamp.
        // DeleteUserPhoto takes m_mutex itself, so it is called without holding it.
        if (!deleteAdd || ph == "0") {
            DeleteUserPhoto(n);
        } else if (!restore) {
            hasPhoto = true;
            user.Photo = PhotoStampFromText(ph);
        } else {
            hasPhoto = true;
            user.Photo = static_cast<uint32_t>(strtoll(ph.c_str(), nullptr, 10));
            // Stamp 1 carries no time, so the file's own date is used when the photo is there. The
            // replacements turn a text like "2024/01/31, 10:20:30" into "2024-01-31T10:20:30", the
            // form that PhotoStampFromText splits.
            if (user.Photo == 1 && access(BoardPath(UserPhotoPath(n).std_str()).c_str(), F_OK) == 0) {
                AnsiString text = FileDateText(UserPhotoPath(n), "", "");
                text.Replace('/', '-');
                text.Replace(',', 'T');
                text.Remove(' ');
                if (!text.IsEmpty())
                    user.Photo = PhotoStampFromText(text);
            }
        }
    }

    if (!restore) {
        bool overLimit = false;
        {
            MutexLocker guard(m_mutex);
            // The count moves only when the flag changes, so saving the same user with a photo
            // twice counts it once, and a photo already removed above is not subtracted again.
            if ((m_photoFlags[n] != 0) != hasPhoto) {
                m_photoFlags[n] = hasPhoto ? 1 : 0;
                m_photoCount = static_cast<uint16_t>(hasPhoto ? m_photoCount + 1 : m_photoCount - 1);
                overLimit = hasPhoto && m_photoCount > kMaxPhotos;
            }
        }
        // Acted on after the guard is released, because DeleteUserPhoto locks m_mutex and touches
        // the disk.
        if (overLimit) {
            ZR5_LOG(4, "web user %u: more than %u photos, the new photo was removed\n", n, kMaxPhotos);
            DeleteUserPhoto(n);
            MutexLocker guard(m_mutex);
            // The photo file may have been missing: the flag goes all the same.
            if (m_photoFlags[n] != 0) {
                m_photoFlags[n] = 0;
                --m_photoCount;
            }
            user.Photo = 0;
        }
        MarkSaved(static_cast<uint16_t>(n));
    }
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kWebDefinitionsComponentType, 0,
                                          nullptr);
    return kJsonResultSuccess;
}

AnsiString CWebUserPages::GetUserIndex()
{
    const WebDefinitions& d = m_web.Definitions();
    // A slot that never had a name is taken at once. If slot 3 belonged to a deleted user and slot
    // 7 was never used, the answer is 7; slot 3 is offered only when no fresh slot is left. With
    // every slot in use the answer is an error.
    int reused = -1;
    for (unsigned n = 0; n < kWebUserCount; ++n) {
        if (d.Users[n].InUse != 0)
            continue;
        if (d.Users[n].UserName[0] == 0)
            return AnsiString("{") + JSON::AddValuePair("UI", Decimal(n), true);
        if (reused < 0)
            reused = static_cast<int>(n);
    }
    if (reused < 0)
        return kJsonResultError;
    return AnsiString("{") + JSON::AddValuePair("UI", Decimal(reused), true);
}

// ---- photos ----

AnsiString CWebUserPages::UserPhotoPath(uint32_t user)
{
    return AnsiString(kUsersFolder) + Decimal(user) + ".jpg";
}

bool CWebUserPages::DeleteUserPhoto(uint32_t user)
{
    if (user >= kWebUserCount)
        return false;
    // Cleared before the file is looked for, so the stamp goes even when false is returned for a
    // missing file. The flag and the count are left alone in that case, which is why WebSaveUser
    // handles them itself after going over the limit.
    m_web.Definitions().Users[user].Photo = 0;
    const std::string path = BoardPath(UserPhotoPath(user).std_str());
    if (access(path.c_str(), F_OK) != 0)
        return false;
    if (unlink(path.c_str()) != 0)
        ZR5_LOG(3, "the photo of web user %u was not deleted\n", user);
    MutexLocker guard(m_mutex);
    if (m_photoFlags[user] != 0) {
        m_photoFlags[user] = 0;
        if (m_photoCount != 0)
            --m_photoCount;
    }
    return true;
}

void CWebUserPages::ScanUserPhotos()
{
    struct stat st;
    const bool readable = stat(BoardPath(kUsersFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The folder is read before m_mutex is taken, so callers asking for a flag or the count do not
    // wait for the disk.
    const std::vector<std::string> names =
        readable ? m_web.ListFolderFiles(kUsersFolder, ".jpg") : std::vector<std::string>();
    MutexLocker guard(m_mutex);
    kmemset_s(m_photoFlags, sizeof m_photoFlags, 0, sizeof m_photoFlags);
    uint16_t count = 0;
    unsigned files = 0;
    for (const std::string& name : names) {
        if (files++ >= kWebUserCount)
            break;
        // Cuts the four characters of ".jpg", so it depends on the filter given to
        // ListFolderFiles.
        const std::string stem = name.substr(0, name.size() - 4);
        // Only "<user number>.jpg" names a photo: a stray file is no user's.
        if (stem.empty() || stem.size() > 4 || stem.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned user = static_cast<unsigned>(atoi(stem.c_str()));
        // "7.jpg" and "007.jpg" both mean user 7; the flag test keeps the count at one for each
        // user.
        if (user < kWebUserCount && m_photoFlags[user] == 0) {
            m_photoFlags[user] = 1;
            ++count;
        }
    }
    m_photoCount = count;
}

uint16_t CWebUserPages::UserPhotoCount()
{
    MutexLocker guard(m_mutex);
    return m_photoCount;
}

bool CWebUserPages::HasPhotoFlag(uint32_t user)
{
    MutexLocker guard(m_mutex);
    // The range test comes first, so a user number past the table reads as having no photo.
    return user < kWebUserCount && m_photoFlags[user] != 0;
}

// ---- user list ----

void CWebUserPages::MarkSaved(uint16_t user)
{
    {
        // The inner scope ends the lock before the service is woken, so the woken thread does not
        // run straight into a held mutex.
        MutexLocker guard(m_mutex);
        m_savedUsers.insert(user);
    }
    m_web.WakeService();
}

void CWebUserPages::SetUserListHeaderChanged()
{
    // Set before the wake-up, so that the woken service finds it. BuildUserListStep reads and
    // clears it in one atomic step, and a change arriving later is not lost.
    m_headerChanged = 1;
    m_web.WakeService();
}

bool CWebUserPages::TakeSaved(uint16_t& user)
{
    // False means an empty queue, with user left as it was. The number is removed as it is taken,
    // so a save that comes during its processing queues it again.
    MutexLocker guard(m_mutex);
    if (m_savedUsers.empty())
        return false;
    user = *m_savedUsers.begin();
    m_savedUsers.erase(m_savedUsers.begin());
    return true;
}

void CWebUserPages::FormatUserListEntry(uint16_t n, bool append)
{
    const WebDefinitions& d = m_web.Definitions();
    const WebUserRecord& user = d.Users[n];
    // The user number must remain the first pair, since RemoveUserFromList recognises an entry by
    // its opening brace followed directly by that pair.
    AnsiString e = AnsiString("{") + JSON::AddValuePair("UI", Decimal(n), false);
    CardRecord record = {}, found = {};
    bool source = false;
    if (FindCardRecord(user.CardNumber1, found)) {
        record = found;
        source = true;
        e += JSON::AddValuePair("CN1", CardNumberToText(user.CardNumber1, d.CF1), false);
    } else {
        e += JSON::AddValuePair("CN1", "", false);
    }
    // When both cards are in the database the second one's record replaces the first one's as the
    // source of the PIN and the dates. WebGetUser prefers the first.
    if (FindCardRecord(user.CardNumber2, found)) {
        record = found;
        source = true;
        e += JSON::AddValuePair("CN2", CardNumberToText(user.CardNumber2, d.CF2), false);
    } else {
        e += JSON::AddValuePair("CN2", "", false);
    }
    e += JSON::AddValuePair("UN", CWebProtocol::FieldText(user.UserName), false);
    if (source) {
        e += JSON::AddValuePair("PIN", PinText(record.pin), false);
        e += JSON::AddValuePair("C1D", PackedDateToText(record.startDate), false);
        e += JSON::AddValuePair("C0D", PackedDateToText(record.endDate), false);
        e += JSON::AddValuePair("C0H", Decimal(record.endTime & kEndHourMask), false);
    } else {
        for (const char* key : {"PIN", "C1D", "C0D", "C0H"})
            e += JSON::AddValuePair(key, "0", false);
    }
    e += JSON::AddValuePair("Ph", Decimal(static_cast<int32_t>(user.Photo)), true);

    // During the full build each entry leaves a comma behind; BuildUserListStep trims the last one
    // when it closes the array.
    if (append) {
        m_listText += e;
        m_listText += ",";
        return;
    }
    const std::string& text = m_listText.std_str();
    const size_t open = text.find('[');
    const size_t close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return;
    // An empty array takes the entry without a comma in front.
    if (text[close - 1] != '[')
        e = AnsiString(",") + e;
    // Insert counts from 1, hence the added 1. In {"List":[]} the closing bracket is at index 9,
    // and inserting at 10 puts the entry just before it.
    m_listText.Insert(e, static_cast<int>(close) + 1);
}

void CWebUserPages::UpdateUserListHeader()
{
    const WebDefinitions& d = m_web.Definitions();
    const unsigned pinLength = g_Controller != nullptr ? g_Controller->definition.pinLength : 0;
    AnsiString h = JSON::AddValuePair("SystemPINlength", Decimal(pinLength), false);
    h += JSON::AddValuePair("AllowPinDuplication", Flag(d.AllowPinDuplication != 0), false);
    h += JSON::AddValuePair("CF1", Decimal(d.CF1), false);
    h += JSON::AddValuePair("CF2", Decimal(d.CF2), false);
    // A text of just "{" is a list being started, so the header is appended. Later calls replace
    // everything from the first header key up to the "List" key; the new header ends with its own
    // comma, so the list follows on correctly.
    if (m_listText == "{") {
        m_listText += h;
        return;
    }
    std::string& text = m_listText.std_str();
    const size_t from = text.find("\"SystemPINlength\"");
    const size_t to = text.find("\"List\"");
    if (from == std::string::npos || to == std::string::npos || to < from)
        return;
    text.replace(from, to - from, h.std_str());
}

bool CWebUserPages::RemoveUserFromList(uint16_t n)
{
    // The closing quote is part of the search text, so that user 12 does not match the entry of
    // user 123.
    const std::string m = (AnsiString("{") + JSON::AddValueName("UI") + "\"" + Decimal(n) + "\"").std_str();
    std::string& text = m_listText.std_str();
    const size_t start = text.find(m);
    if (start == std::string::npos)
        return false;
    const size_t end = text.find('}', start + m.size());
    if (end == std::string::npos || start == 0)
        return false;
    // The last entry goes with the character before it, any other entry with the comma after it.
    // If it was the only one, that character is the opening bracket, and the array is put back as
    // "[]" below.
    if (end + 1 < text.size() && text[end + 1] == ']')
        text.erase(start - 1, end - start + 2);
    else
        text.erase(start, end - start + 2);
    if (text.find('[') == std::string::npos) {
        const size_t close = text.find(']');
        if (close != std::string::npos)
            text.replace(close, 1, "[]");
    }
    return true;
}

bool CWebUserPages::BuildUserListStep()
{
    // Adds at most one user per call, which keeps the component lock short, and returns true while
    // users remain. The restart request is read and cleared in one step, so one that arrives
    // during the build starts it over at the next call.
    if (m_web.UserListRestart.exchange(0) != 0) {
        m_listText = AnsiString();
        {
            // The full build shows every saved user as it is now.
            MutexLocker guard(m_mutex);
            m_savedUsers.clear();
        }
        m_buildPosition = 0;
        m_listedCount = 0;
        m_complete = false;
    }
    auto lock = LockComponents();
    if (!m_complete) {
        if (Cards() == nullptr)
            return false;   // held until a card database is there
        // Also true right after a restart, which empties the text: the header and the open array
        // are written once, ahead of the first user.
        if (m_listText.IsEmpty()) {
            m_listText = "{";
            UpdateUserListHeader();
            m_listText += JSON::AddValueName("List");
            m_listText += "[";
        }
        const WebDefinitions& d = m_web.Definitions();
        unsigned n = m_buildPosition;
        // Unused slots are skipped within the same call, so a call either adds a user or reaches
        // the end.
        while (n < kWebUserCount && d.Users[n].InUse == 0)
            ++n;
        if (n < kWebUserCount) {
            ++m_listedCount;
            FormatUserListEntry(static_cast<uint16_t>(n), true);
            ++n;
        }
        m_buildPosition = static_cast<uint16_t>(n);
        if (m_buildPosition < kWebUserCount)
            return true;
        // Takes off the comma of the last entry; with no users there is none, and the list closes
        // as an empty array.
        m_listText.TrimRight(',');
        m_listText += "]}";
        m_web.UserListWriteCountdown = kWriteCountdown;
        m_complete = true;
    }
    // Reached only with a closed list, because the edits search for its final bracket. Runs until
    // neither a header change nor a saved user is waiting.
    for (;;) {
        uint16_t user = kNoUser;
        if (m_headerChanged.exchange(0) != 0) {
            UpdateUserListHeader();
        } else if (TakeSaved(user)) {
            // An entry is replaced by removing it and adding it again, so an edited user moves to
            // the end of the list. A deleted user is only removed.
            RemoveUserFromList(user);
            if (user < kWebUserCount && m_web.Definitions().Users[user].InUse != 0)
                FormatUserListEntry(user, false);
        } else {
            break;
        }
        // Every edit restarts the countdown, so a burst of saves can end in a single write.
        m_web.UserListWriteCountdown = kWriteCountdown;
    }
    return false;
}

// An empty text, as a restart leaves it until a card database is there, is not written, so it does
// not replace the list file.
void CWebUserPages::WriteUserList()
{
    // A failed write is tried again after the next countdown.
    if (!m_listText.IsEmpty() && !WriteEncryptedWebFile(m_listText, kListFolder, kListFile, m_web.DeviceKey()))
        m_web.UserListWriteCountdown = kWriteCountdown;
}
