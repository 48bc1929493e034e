/*
 * Appends one flat JSON object for an event record to the caller's string. FormatEventJson first
 * turns away codes without an object, then holds the text lock while it splits the data bytes into
 * a component number, two status bytes and a 64-bit value, writes date and component, and leaves
 * the rest to the case of the event code. The cases pick texts by number and ask the lookup for
 * door and card names. The pair written with last set ends the object, so it must stay last in its
 * case. The helpers take the text lock again on the same thread, so that mutex must allow nesting.
 */
#include "web/CWebEventJson.h"
#include <cstdio>
#include "json/JSON.h"
#include "platform/MutexLocker.h"
#include "web/WebValueConversions.h"

namespace {

// The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator. Passed to
// TextPair, the number goes out as a quoted text.
AnsiString Decimal(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return AnsiString(text);
}

// A "name":"text" pair (the codec escapes the text).
void TextPair(AnsiString& out, const char* name, const AnsiString& text, bool last = false)
{
    out += JSON::AddValuePair(name, text, last);
}

// A "name":number pair.
void NumberPair(AnsiString& out, const char* name, int value, bool last = false)
{
    out += JSON::AddValuePair(name, value, last);
}

// What made a relay act: the source code and the table entry that names it.
enum SourceTable : uint8_t { kFromUnlock, kFromPieces, kFromController, kFromDoor, kFromAccess };
// index is a position inside table, not a source code: {309, kFromDoor, 28} reads
// aDoorMessage[28].Text.
struct RelaySource {
    uint16_t source;
    SourceTable table;
    uint8_t index;
};
// SourceText uses these indexes unchecked, so a new row must stay within the size of its table.
// Source 258 has no row because its text is joined from two entries. A code that is absent, such
// as 286, ends as piece 11.
const RelaySource kRelaySources[] = {
    {257, kFromUnlock, 2},       {259, kFromController, 21}, {260, kFromController, 20},
    {262, kFromDoor, 1},         {263, kFromDoor, 3},        {264, kFromDoor, 4},
    {265, kFromAccess, 0},       {266, kFromPieces, 21},     {267, kFromPieces, 24},
    {268, kFromAccess, 5},       {269, kFromAccess, 49},     {270, kFromDoor, 46},
    {271, kFromUnlock, 1},       {272, kFromController, 59}, {273, kFromController, 57},
    {274, kFromDoor, 22},        {275, kFromPieces, 25},     {276, kFromPieces, 26},
    {277, kFromAccess, 21},      {278, kFromPieces, 27},     {279, kFromAccess, 23},
    {280, kFromUnlock, 9},       {281, kFromUnlock, 10},     {282, kFromUnlock, 10},
    {283, kFromController, 7},   {284, kFromController, 61}, {285, kFromController, 11},
    {290, kFromPieces, 13},      {291, kFromController, 53}, {292, kFromDoor, 16},
    {293, kFromPieces, 28},      {309, kFromDoor, 28},       {310, kFromAccess, 26},
    {311, kFromUnlock, 14},      {312, kFromUnlock, 15},     {313, kFromUnlock, 16},
    {511, kFromUnlock, 17},
};

// The reference points into the live tables, which a language load rewrites, so the caller has to
// hold the text lock until the text is copied.
const AnsiString& SourceText(const CWebLanguage& t, SourceTable table, uint8_t index)
{
    switch (table) {
    case kFromUnlock: return t.aUnlockSource[index];
    case kFromPieces: return t.aEventsPieces[index];
    case kFromController: return t.aControllerEvents[index].Text;
    case kFromDoor: return t.aDoorMessage[index].Text;
    default: return t.aAccessStatus[index].Text;
    }
}

}  // namespace

// Both arguments are kept as references, so the texts and the lookup must outlive this object.
CWebEventJson::CWebEventJson(const CWebLanguage& texts, const IWebEventLookup& lookup)
    : m_texts(texts), m_lookup(lookup)
{
}

// With bit 0x80 clear, any of the bits 0x0E gives the same alarm, so 0x04 returns number 2. With
// it set, 0x08 and 0x04 each add a piece and the later test decides the number: 0x8C joins pieces
// 1, 2 and 3 and returns 4. The number is set on every path.
AnsiString CWebEventJson::InputStateText(uint16_t status, uint8_t& number) const
{
    MutexLocker lock(m_texts.TextLock());
    const AnsiString* pieces = m_texts.aEventsPieces;
    if ((status & 0x80) == 0) {
        if ((status & 0x0E) != 0) {
            number = 2;
            return pieces[1];
        }
        number = 0;
        return pieces[0];
    }
    AnsiString text = pieces[1];
    number = 2;
    if (status & 0x08) {
        text += pieces[2];
        number = 3;
    }
    if (status & 0x04) {
        text += pieces[3];
        number = 4;
    }
    return text;
}

// FormatEventJson prints values 1 to 256 as numbers itself; the rest arrives here, cut to 16 bits.
// Zero and unlisted codes get piece 11.
AnsiString CWebEventJson::ShuntSourceText(uint16_t source) const
{
    MutexLocker lock(m_texts.TextLock());
    switch (source) {
    case 257: return m_texts.aUnlockSource[2];
    case 258: return m_texts.aDoorMessage[23].Text;
    case 259: return m_texts.aDoorMessage[24].Text;
    case 260: return m_texts.aDoorMessage[26].Text;
    case 65535: return m_texts.aUnlockSource[17];
    default: return m_texts.aEventsPieces[11];
    }
}

AnsiString CWebEventJson::RelaySourceText(uint16_t source) const
{
    MutexLocker lock(m_texts.TextLock());
    if (source == 258)
        return m_texts.aUnlockSource[2] + " " + m_texts.aEventsPieces[7];
    // The text is copied into the return value before the lock is released, so the reference from
    // SourceText is not used after it.
    for (const RelaySource& r : kRelaySources)
        if (r.source == source)
            return SourceText(m_texts, r.table, r.index);
    return m_texts.aEventsPieces[11];
}

AnsiString CWebEventJson::ModuleDoorName(unsigned module) const
{
    // The check has to precede the subtraction, as module 0 or 1 would wrap to a huge unsigned
    // door number. Module 3 gives door 1.
    if (module < 2 || module > 5)
        return AnsiString("");
    return m_lookup.DoorName(module - 2);
}

void CWebEventJson::FormatEventJson(AnsiString& out, EventRecord record) const
{
    // Returning before anything is appended leaves out untouched. The second switch has no
    // default, so a code added here needs a case there too, or its object would stay unfinished.
    switch (record.code) {
    case kControllerEvent:
    case kDoorEvent:
    case kInputEvent:
    case kModuleEvent:
    case kAccessEvent:
    case kAccessResultEvent:
    case kDoorLockEvent:
    case kRelayEvent:
        break;
    default:
        return;
    }
    const CWebLanguage& t = m_texts;
    // The lock spans the whole object, so a language load cannot change the texts halfway through.
    // The lookup is called with it held, so a lock taken in there comes second in the locking
    // order.
    MutexLocker lock(t.TextLock());

    const unsigned component = record.data[0] | (record.data[1] << 8);
    const uint8_t lo = record.data[2];
    const uint8_t hi = record.data[3];
    const uint16_t status = static_cast<uint16_t>(lo | (hi << 8));
    // Bytes 4 to 11, low byte first. The upper half is widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    const uint64_t v = ReadLe32(record.data + 4) | (static_cast<uint64_t>(ReadLe32(record.data + 8)) << 32);

    char dateTime[32];
    // Century 20 and year 21 print as 2021.
    snprintf(dateTime, sizeof dateTime, "%4u/%02u/%02u, %02u:%02u:%02u", record.century * 100u + record.year,
             record.month, record.day, record.hour, record.minute, record.second);
    out += "{";
    TextPair(out, "DT", dateTime);
    TextPair(out, "Co", Decimal(component));

    AnsiString a, b, c;
    switch (record.code) {
    case kControllerEvent:
        TextPair(out, "Ct", "Controller");
        // The number shown is the low 32 bits, while the table test uses the full value, so a set
        // upper half cannot select an entry.
        TextPair(out, "Sn", Decimal(v & 0xFFFFFFFFu));
        if (v < CWebLanguage::kControllerEvents) {
            TextPair(out, "St", t.aControllerEvents[v].Text);
            TextPair(out, "Cc", Decimal(t.aControllerEvents[v].ColorCode), true);
        } else {
            TextPair(out, "St", Decimal(v));
            NumberPair(out, "Cc", 0, true);
        }
        break;

    case kDoorEvent:
        TextPair(out, "Ct", "Door");
        // Values 1 to 3 add a source text to piece 12, larger ones leave piece 12 alone, and 0
        // writes no "Ex" pair.
        if (hi != 0) {
            a = t.aEventsPieces[12];
            if (hi == 1)
                a += " " + t.aUnlockSource[2];
            else if (hi == 2)
                a += " " + t.aEventsPieces[16];
            else if (hi == 3)
                a += " " + t.aEventsPieces[17];
            TextPair(out, "Ex", a);
        }
        TextPair(out, "Sn", Decimal(lo));
        if (lo < CWebLanguage::kDoorMessages) {
            TextPair(out, "St", t.aDoorMessage[lo].Text);
            TextPair(out, "Cc", Decimal(t.aDoorMessage[lo].ColorCode), true);
        } else {
            TextPair(out, "St", Decimal(lo));
            NumberPair(out, "Cc", 0, true);
        }
        break;

    case kInputEvent:
        c = "0";
        // hi selects how lo is read. Outside 1 to 4 no colour pair is written and the texts stay
        // empty, with number 0.
        if (hi == 1) {
            if (lo & 0x20) {
                a = t.aEventsPieces[4];
                c = "1";
            } else {
                a = t.aEventsPieces[5];
            }
            TextPair(out, "Cc", "6");
        } else if (hi == 2) {
            uint8_t number = 0;
            // status includes hi, but a hi of 2 is bit 0x0200, which InputStateText does not test,
            // so lo alone decides.
            a = InputStateText(status, number);
            c = Decimal(number);
            TextPair(out, "Cc", number == 0 ? "5" : "2");
        } else if (hi == 3 || hi == 4) {
            if (lo & 0x40) {
                c = "5";
                a = t.aEventsPieces[6];
                if (lo & 0x01)
                    a += " " + t.aEventsPieces[7];
                // 5 prints as a number, 257 becomes aUnlockSource[2], and 0 ends as piece 11.
                b = v >= 1 && v <= 256 ? Decimal(v) : ShuntSourceText(static_cast<uint16_t>(v));
                TextPair(out, "Cc", "6");
            } else {
                a = t.aEventsPieces[8];
                TextPair(out, "Cc", "16");
            }
        }
        TextPair(out, "Ct", "Input");
        TextPair(out, "Ex", b);
        TextPair(out, "Sn", c);
        TextPair(out, "St", a, true);
        break;

    case kModuleEvent:
        TextPair(out, "Ct", "Module");
        // Both status bytes form one number here: lo 9 with hi 0 is entry 9, with hi 1 it is 265.
        TextPair(out, "Sn", Decimal(status));
        if (status < CWebLanguage::kModuleEvents) {
            TextPair(out, "St", t.aModuleEvents[status].Text);
            TextPair(out, "Cc", Decimal(t.aModuleEvents[status].ColorCode));
        } else {
            TextPair(out, "St", Decimal(status));
            NumberPair(out, "Cc", 0);
        }
        TextPair(out, "Ex", ModuleDoorName(component), true);
        break;

    case kAccessEvent: {
        const unsigned s = hi;
        TextPair(out, "Ct", "Access");
        if (s < CWebLanguage::kAccessStatus) {
            // Status 48 is shown like status 0, and lo refines both. With lo 0x0C the text is
            // entry 0 followed by pieces 20 and 21 after commas, and the colour goes from 5 to 2.
            if (s == 0 || s == 48) {
                if (lo & 0x02) {
                    a = t.aEventsPieces[19];
                    b = "2";
                } else {
                    a = t.aAccessStatus[0].Text;
                    if (lo & 0x04)
                        a += ", " + t.aEventsPieces[20];
                    b = "5";
                }
            } else {
                a = t.aAccessStatus[s].Text;
                b = Decimal(t.aAccessStatus[s].ColorCode);
            }
            // This bit applies to any status in the table and overrides the colour chosen above,
            // so it has to be tested last.
            if (lo & 0x08) {
                a += ", " + t.aEventsPieces[21];
                b = "2";
            }
            TextPair(out, "St", a);
            TextPair(out, "Cc", b);
        } else {
            TextPair(out, "St", Decimal(s));
            NumberPair(out, "Cc", 0);
        }
        uint32_t user = 0;
        AnsiString userName;
        CardNumber firstCard = 0;
        if (m_lookup.FindCardUser(v, user, userName, firstCard)) {
            // A match that is not the user's first card is taken as the second one and printed in
            // the second format.
            CardFormatCode format = v == firstCard ? m_lookup.FirstCardFormat() : m_lookup.SecondCardFormat();
            TextPair(out, "Sn", Decimal(user));
            TextPair(out, "Ex", CardNumberToText(v, format) + " (" + userName + ")", true);
        } else {
            TextPair(out, "Sn", "");
            if (s == 3) {
                // The keypad code typed, its three bytes stored in reverse.
                unsigned code = (record.data[4] << 16) | (record.data[5] << 8) | record.data[6];
                // v would read these bytes low first, so they are joined anew: 1, 226 and 64 give
                // 65536 + 57856 + 64 = 123456.
                TextPair(out, "Ex", Decimal(code), true);
            } else {
                TextPair(out, "Ex", CardNumberToText(v, m_lookup.FirstCardFormat()), true);
            }
        }
        break;
    }

    case kAccessResultEvent:
        TextPair(out, "Ct", "AccessResult");
        // Bit 0x02 counts only when 0x01 is set; with 0x01 alone both number and text are empty.
        if ((lo & 0x01) == 0) {
            a = t.aEventsPieces[22];
            c = "1";
        } else if (lo & 0x02) {
            a = t.aEventsPieces[23];
            c = "2";
        }
        TextPair(out, "Sn", c);
        TextPair(out, "St", a);
        TextPair(out, "Cc", "6", true);
        break;

    case kDoorLockEvent: {
        // k decides how v is read. A k of 2 gives aUnlockSource[2] alone, but with v from 269 to
        // 271 it is treated like 8, which also names the source.
        const unsigned k = lo & 0x0F;
        TextPair(out, "Ct", "Lock");
        c = "0";
        if (k == 4) {
            a = " " + t.aEventsPieces[16];
            b = Decimal(v);
            c = "1";
        } else if (k == 8 || (k == 2 && v >= 269 && v <= 271)) {
            a = " " + t.aEventsPieces[17];
            c = "2";
            // Sources 257 to 271 lie at index v - 255, so 270 reads aUnlockSource[15]. Above 271
            // the extra text stays empty.
            if (v == 0)
                b = t.aUnlockSource[0];
            else if (v <= 256)
                b = Decimal(v);
            else if (v <= 271)
                b = t.aUnlockSource[v - 255];
        } else if (k == 2) {
            a = " " + t.aUnlockSource[2];
        }
        // With bit 0x20 clear, b and c are dropped: there is no "Ex" pair and "Sn" is empty.
        if (lo & 0x20) {
            TextPair(out, "Cc", "6");
            TextPair(out, "St", ((lo & 0xC0) ? t.aEventsPieces[14] : t.aEventsPieces[13]) + a);
            TextPair(out, "Ex", b);
            TextPair(out, "Sn", c, true);
        } else {
            AnsiString text = t.aEventsPieces[15];
            // 24 is bit 0x10 together with a k of 8, so piece 18 lands between piece 15 and piece
            // 17.
            if ((lo & 0x1F) == 24)
                text += " " + t.aEventsPieces[18];
            TextPair(out, "Cc", "16");
            TextPair(out, "St", text + a);
            TextPair(out, "Sn", "", true);
        }
        break;
    }

    case kRelayEvent: {
        // A value of 3 matches no branch below and leaves the source empty with number 0.
        const unsigned m = lo >> 6;
        TextPair(out, "Ct", "Relay");
        c = "0";
        if (m == 1) {
            a = " " + t.aEventsPieces[16];
            b = Decimal(v & 0xFF);
            c = "1";
        } else if (m == 2 || (m == 0 && v >= 311 && v <= 313)) {
            a = " " + t.aEventsPieces[17];
            c = "2";
            // Three ranges count from 1: v 5 prints 5, 600 prints 89 and 800 prints 33. Everything
            // else, 0 included, is looked up as a source code.
            if (v >= 1 && v <= 256)
                b = Decimal(v);
            else if (v >= 512 && v <= 767)
                b = Decimal(v - 511);
            else if (v >= 768 && v <= 1023)
                b = Decimal(v - 767);
            else
                b = " " + RelaySourceText(static_cast<uint16_t>(v));
        } else if (m == 0) {
            a = " " + t.aUnlockSource[2];
        }
        if (lo & 0x20) {
            AnsiString text = t.aEventsPieces[9] + a;
            // Bit 0x01 of hi is read in this branch alone, and its piece follows the source text.
            if (hi & 0x01)
                text += " " + t.aEventsPieces[7];
            TextPair(out, "Cc", "6");
            TextPair(out, "St", text);
            TextPair(out, "Ex", b);
            TextPair(out, "Sn", c, true);
        } else {
            TextPair(out, "Cc", "16");
            TextPair(out, "St", t.aEventsPieces[10] + a);
            TextPair(out, "Sn", "", true);
        }
        break;
    }
    }
}
