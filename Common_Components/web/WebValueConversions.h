// The text forms in which the web pages exchange dates, times, card numbers
// and dotted addresses, and the conversions to and from the controller's
// packed values. Every page converts through these, so that a value written
// by one page reads back the same on another. No state, no lock, any thread.
//
// None of them reports an error: text that cannot be read gives 0 (dates,
// times, card numbers) and a value without a text form gives the empty text.
#pragma once
#include <cstdint>
#include "access/CardNumber.h"
#include "access/CardRecord.h"
#include "platform/AnsiString.h"

// How a card number is shown and typed: 0..21 (see CardNumberToText).
typedef uint8_t CardFormatCode;
static const CardFormatCode kLastCardFormatCode = 21;

// The size of a dotted address field: 15 characters and the NUL.
static const unsigned kAddressFieldSize = 16;

// "%4d/%02d/%02d" (year, month, day); empty when the day field is 0.
AnsiString PackedDateToText(PackedDate date);
// "year/month/day" (blanks before each number allowed, text after the day
// ignored) packed without range tests: year - 2000 modulo 128, month modulo
// 16, day modulo 32. 0 unless three numbers are read; a number beyond the
// range of int is not read.
PackedDate ParseDateText(const AnsiString& text);
// "H:M" gives minutes (H x 60 + M), "H:M:S" seconds (H x 3600 + M x 60 + S),
// anything else 0. No range tests; the sum as unsigned 32 bits.
uint32_t ParseTimeText(const AnsiString& text);
// The present local time, "%4d/%02d/%02d, %02d:%02d:%02d", its seconds cut
// down to a multiple of 5.
AnsiString CurrentDateTimeText();

// The card number in the text form of the code; empty above 21.
//   0 "%02llX:%04llX" bits 16-23, 0-15       1 "%02llX:%05llu" bits 16-23, 0-15
//   2 "%05llu:%05llu" bits 16-31, 0-15       3 "%04llX:%04llX" bits 16-31, 0-15
//   4 "%04llX:%05llu" bits 16-31, 0-15       5..17 the number modulo 10^(code+2),
//   code + 2 digits                          18 "%020llu" the whole number
//   19 "%04llu:%07llu" bits 20-31, 0-19      20 "%07llu:%07llu" bits 23-44, 0-22
//   21 "%04llu:%04llu:%06llu" bits 34-47, 20-33, 0-19
AnsiString CardNumberToText(CardNumber card, CardFormatCode code);
// The inverse: the fields read in the code's form and joined by their
// shifts, unmasked (a field wider than its bits overlaps the next one);
// fields not read count 0. A text with a minus sign or a number beyond
// 64 bits is refused (0). 0 for codes above 21.
CardNumber ParseCardNumberText(const AnsiString& text, CardFormatCode code);

// Normalises a dotted address typed on a page: leading zeros of each part
// dropped, an empty part made 0, characters other than digits and dots
// dropped; the first character of code 32 or less ends the text.
// "192.168.001.010" gives "192.168.1.10", "" gives "0". A result longer than
// 15 characters is refused: the field is emptied and false returned.
bool NormalizeAddressText(const char* source, char (&destination)[kAddressFieldSize]);
