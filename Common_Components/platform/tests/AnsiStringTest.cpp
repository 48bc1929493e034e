/*
 * Pins down the edge behaviour of AnsiString and of the text helpers used with it, often through
 * tables of input and expected result. The tables matter because the methods differ in their
 * conventions: some positions count from 0 and others from 1, and some calls return a length while
 * others return a number of changes. Each test builds its own strings, so the tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "platform/AnsiString.h"

TEST(AnsiString, SearchAndExtractClampOutOfRangeArguments)
{
    const AnsiString s("a.b");
    // Pos counts from 1 and gives 0 when nothing is found, while LastDelimiter counts from 0 and
    // gives -1. The same dot is therefore at 2 for one and at 1 for the other.
    EXPECT_EQ(s.Pos("."), 2);
    EXPECT_EQ(s.Pos("x"), 0);
    EXPECT_EQ(s.Pos(""), 1);
    EXPECT_EQ(s.LastDelimiter('.'), 1);
    EXPECT_EQ(s.LastDelimiter('x'), -1);

    struct Case {
        int start, count;
        const char* expected;
    };
    // The start counts from 0. A negative start moves to 0 without shortening the count, so -3
    // with 2 gives "a.". A negative count gives an empty text here, unlike in Delete.
    const Case cases[] = {
        {2, 100, "b"}, {-3, 2, "a."}, {1, -1, ""}, {3, 1, ""}, {99, 5, ""}, {0, 3, "a.b"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(s.SubString(c.start, c.count).c_str(), c.expected) << c.start << "," << c.count;

    EXPECT_STREQ(s.Left(-1).c_str(), "");
    EXPECT_STREQ(s.Left(2).c_str(), "a.");
    EXPECT_STREQ(s.Left(9).c_str(), "a.b");
    EXPECT_STREQ(s.Right(-1).c_str(), "");
    EXPECT_STREQ(s.Right(2).c_str(), ".b");
    EXPECT_STREQ(s.Right(9).c_str(), "a.b");
    // Reading outside the text yields a zero character and is no error.
    EXPECT_EQ(s.GetAt(-1), 0);
    EXPECT_EQ(s.GetAt(3), 0);
    EXPECT_EQ(s.GetAt(2), 'b');
    EXPECT_STREQ(s.c_str(), "a.b");
}

TEST(AnsiString, InsertClampsOneBasedPositionAndReturnsResult)
{
    // Position 1 is before the first character and 3 is behind the last one of "ab". Anything
    // lower inserts in front, anything higher appends.
    const int positions[] = {-5, 0, 1, 2, 3, 99};
    const char* expected[] = {"Xab", "Xab", "Xab", "aXb", "abX", "abX"};
    for (size_t i = 0; i < sizeof(positions) / sizeof(positions[0]); ++i) {
        AnsiString s("ab");
        // Insert changes the string itself and also returns the result, so both are compared.
        AnsiString copy = s.Insert("X", positions[i]);
        EXPECT_STREQ(s.c_str(), expected[i]) << positions[i];
        EXPECT_STREQ(copy.c_str(), expected[i]);
    }
}

TEST(AnsiString, DeleteAndRemove)
{
    struct Case {
        int index, count;
        const char* expected;
    };
    // The index counts from 0. A negative index acts as 0, so -4 with 1 removes the "a". A count
    // of -1 removes everything from the index on, and an index at or past the end removes nothing.
    const Case cases[] = {
        {1, 2, "adef"}, {-4, 1, "bcdef"}, {2, -1, "ab"}, {6, 3, "abcdef"}, {9, -1, "abcdef"}, {4, 99, "abcd"},
    };
    for (const Case& c : cases) {
        AnsiString s("abcdef");
        // The return value is the length that remains: removing 2 of 6 characters gives 4.
        EXPECT_EQ(s.Delete(c.index, c.count), static_cast<int>(strlen(c.expected)));
        EXPECT_STREQ(s.c_str(), c.expected) << c.index << "," << c.count;
    }
    AnsiString r("a-b-c-");
    // Unlike Delete, Remove returns how many characters it took out.
    EXPECT_EQ(r.Remove('-'), 3);
    EXPECT_STREQ(r.c_str(), "abc");
}

TEST(AnsiString, ReplaceNeverSearchesItsOwnOutput)
{
    AnsiString s("aaa");
    // The search has to go on behind the inserted text. If it looked at its own output, each "aa"
    // would match again and the call would not end.
    EXPECT_EQ(s.Replace(AnsiString("a"), AnsiString("aa")), 3);
    EXPECT_STREQ(s.c_str(), "aaaaaa");

    AnsiString t("abc");
    // An empty search text counts as not found, although Pos reports it at position 1.
    EXPECT_EQ(t.Replace(AnsiString(""), AnsiString("x")), 0);
    EXPECT_STREQ(t.c_str(), "abc");

    AnsiString u("x--y--");
    EXPECT_EQ(u.Replace(AnsiString("--"), AnsiString("")), 2);
    EXPECT_STREQ(u.c_str(), "xy");

    AnsiString v("a.b.c");
    EXPECT_EQ(v.Replace('.', '/'), 2);
    EXPECT_STREQ(v.c_str(), "a/b/c");
}

TEST(AnsiString, TrimDefaultSetsDifferLeftAndRight)
{
    struct Case {
        const char* text;
        const char* left;
        const char* right;
        const char* both;
    };
    // By default the left side loses only spaces, while the right side also loses tabs and
    // newlines. A carriage return is in neither set, so "ab\r\n" loses its newline and trimming
    // stops at the "\r".
    const Case cases[] = {
        {"ab \t\n", "ab \t\n", "ab", "ab"},
        {"ab\r\n", "ab\r\n", "ab\r", "ab\r"},
        {"\tab", "\tab", "\tab", "\tab"},
        {"  ab  ", "ab  ", "  ab", "ab"},
        {"   ", "", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        AnsiString l(c.text), r(c.text), b(c.text);
        l.TrimLeft();
        r.TrimRight();
        AnsiString copy = b.Trim();
        EXPECT_STREQ(l.c_str(), c.left) << '"' << c.text << '"';
        EXPECT_STREQ(r.c_str(), c.right) << '"' << c.text << '"';
        EXPECT_STREQ(b.c_str(), c.both) << '"' << c.text << '"';
        EXPECT_STREQ(copy.c_str(), c.both);
    }
    AnsiString x("xxabxx");
    // Characters given by the caller apply to both ends alike.
    EXPECT_STREQ(x.Trim('x').c_str(), "ab");
    AnsiString y("-+ab+-");
    EXPECT_STREQ(y.Trim(std::string("+-")).c_str(), "ab");
}

TEST(AnsiString, CompareByBytesThenLength)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The first differing byte decides, so "b" is above "abc" although it is shorter. Only when
    // one text begins with the other does the length count.
    const Case cases[] = {
        {"ab", "abc", -1}, {"abd", "abc", 1}, {"ab", "ab", 0}, {"", "", 0}, {"b", "abc", 1}, {"abc", "", 1},
    };
    // Only the sign of a comparison is relied on, so its size is reduced to -1, 0 or 1 before the
    // check.
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    for (const Case& c : cases) {
        AnsiString a(c.a);
        EXPECT_EQ(sign(a.Compare(c.b)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(a.AnsiCompare(AnsiString(c.b))), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(a == c.b, c.sign == 0);
        EXPECT_EQ(a != AnsiString(c.b), c.sign != 0);
    }
    EXPECT_EQ(AnsiString("AbC").AnsiCompareIC(AnsiString("aBc")), 0);
    EXPECT_LT(AnsiString("abc").AnsiCompareIC(AnsiString("ABD")), 0);
    // The byte 0xe9 lies outside ASCII and has to pass through unchanged.
    EXPECT_STREQ(AnsiString("aB1\xe9").UpperCase().c_str(), "AB1\xe9");
    EXPECT_STREQ(AnsiString("Ab1").LowerCase().c_str(), "ab1");
}

TEST(AnsiString, FormatCutsAt1023Characters)
{
    std::string longText(1500, 'z');
    AnsiString s("old");
    // The 1500 characters are cut to 1023 and the earlier content "old" is gone.
    s.Format("%s", longText.c_str());
    EXPECT_EQ(s.Length(), 1023);
    EXPECT_EQ(s.std_str(), longText.substr(0, 1023));
    s.Format("%d-%s", 42, "x");
    EXPECT_STREQ(s.c_str(), "42-x");
}

TEST(AnsiString, CopyToCharArrayWritesNoTerminatorOfItsOwn)
{
    const AnsiString s("abcdef");
    char cleared[4];
    memset(cleared, 'q', sizeof(cleared));
    // A size of 4 takes at most three characters. The buffer was filled with 'q', so the zero in
    // the last byte can only come from the clearing asked for by true.
    s.CopyToCharArray(cleared, 4, true);
    EXPECT_EQ(memcmp(cleared, "abc\0", 4), 0);

    char kept[4];
    memset(kept, 'q', sizeof(kept));
    // Without clearing, the fourth byte keeps its 'q', so the caller has to provide the end of the
    // text.
    s.CopyToCharArray(kept, 4, false);
    EXPECT_EQ(memcmp(kept, "abcq", 4), 0);

    char untouched[2] = {'q', 'q'};
    // A size of zero or less must write nothing at all.
    s.CopyToCharArray(untouched, 0, true);
    s.CopyToCharArray(untouched, -3, true);
    EXPECT_EQ(memcmp(untouched, "qq", 2), 0);

    char wide[10];
    memset(wide, 'q', sizeof(wide));
    AnsiString("ab").CopyToCharArray(wide, 10, true);
    EXPECT_STREQ(wide, "ab");
}

TEST(AnsiString, ConcatenationAndConstruction)
{
    AnsiString s("ab");
    EXPECT_STREQ((s + "c").c_str(), "abc");
    EXPECT_STREQ((s + 'c').c_str(), "abc");
    EXPECT_STREQ((s + AnsiString("cd")).c_str(), "abcd");
    EXPECT_STREQ(("x" + s).c_str(), "xab");
    s += "c";
    s += 'd';
    s += AnsiString("e");
    EXPECT_STREQ(s.c_str(), "abcde");
    EXPECT_STREQ(AnsiString(-17).c_str(), "-17");
    const unsigned char bytes[] = {'h', 'i', 0};
    EXPECT_STREQ(AnsiString(bytes).c_str(), "hi");
    EXPECT_TRUE(AnsiString().IsEmpty());
    AnsiString* base = new AnsiString("p");
    EXPECT_EQ(base->Length(), 1);
    delete base;
}

TEST(AnsiString, NumberTexts)
{
    // Written as a subtraction because 2147483648 does not fit an int before the minus sign is
    // applied.
    EXPECT_STREQ(IntToStr(-2147483647 - 1).c_str(), "-2147483648");
    EXPECT_STREQ(AnsiString::IntToStr(0).c_str(), "0");
    EXPECT_STREQ(AnsiString::IntToStr(-5000000000LL).c_str(), "-5000000000");

    struct HexCase {
        int value, digits;
        const char* expected;
    };
    // The digits are a minimum width: 0x1234 with 2 is not cut. Padding works up to 9 digits, and
    // from 10 on the result is empty.
    const HexCase hex[] = {
        {255, 4, "00FF"}, {1, 12, ""}, {1, 10, ""}, {0xABC, 9, "000000ABC"}, {-1, 8, "FFFFFFFF"}, {0x1234, 2, "1234"},
    };
    for (const HexCase& c : hex)
        EXPECT_STREQ(AnsiString::IntToHex(c.value, c.digits).c_str(), c.expected) << c.value << "," << c.digits;
}

TEST(AnsiString, VersionStringToBcd)
{
    struct Case {
        const char* text;
        unsigned expected;
    };
    // The part before the dot fills the high byte and the part behind it the low byte, two decimal
    // digits each, so "2.5" is 0x0205 and not 0x0250. Without a dot the number goes to the low
    // byte, and a third part is ignored.
    const Case cases[] = {
        {"1.23", 0x0123}, {"2.5", 0x0205}, {"7", 0x0007}, {"10.2", 0x1002}, {"3.", 0x0300},
        {"", 0}, {"99.99", 0x9999}, {"1.2.3", 0x0102}, {".4", 0x0004},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionStringToBcd(c.text), c.expected) << '"' << c.text << '"';
}

TEST(AnsiString, ItoaAndStrrev)
{
    struct Case {
        int value, radix;
        const char* expected;
    };
    // Only radix 10 shows a sign. In radix 16, -1 appears as its bit pattern ffffffff.
    const Case cases[] = {
        {-45, 10, "-45"}, {255, 16, "ff"}, {0, 10, "0"}, {0, 16, "0"}, {5, 2, "101"},
        {-2147483647 - 1, 10, "-2147483648"}, {-1, 16, "ffffffff"},
    };
    char buffer[40];
    for (const Case& c : cases) {
        EXPECT_EQ(_itoa(c.value, buffer, c.radix), buffer);
        EXPECT_STREQ(buffer, c.expected) << c.value << " radix " << c.radix;
    }

    char text[] = "abcdef";
    _strrev(text, 0);
    _strrev(text, 1);
    EXPECT_STREQ(text, "abcdef");
    // The length limits the reversal to the first four characters. The next call then turns the
    // whole of "dcbaef" into "feabcd".
    _strrev(text, 4);
    EXPECT_STREQ(text, "dcbaef");
    _strrev(text, 6);
    EXPECT_STREQ(text, "feabcd");
}
