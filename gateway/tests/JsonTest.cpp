// The flat JSON object codec: a table of texts and what they parse to, the
// lookups, the builders and the file helpers, in the controller's build and
// where it differs in the upload program's build.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include "chunksave/UploadJson.h"
#include "json/JSON.h"
#include "platform/tests/TempBoardRoot.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects the used slots in order, for either build's JSON class. A slot counts as used when its
// name or its value is non-empty, so a member with an empty value is kept, while one with both
// empty would go unseen.
template <class Json>
Pairs Stored(const Json& json)
{
    Pairs pairs;
    for (int i = 0; i < 75; ++i)
        if (json.FieldNames[i].Length() != 0 || json.FieldValues[i].Length() != 0)
            pairs.push_back({json.FieldNames[i].c_str(), json.FieldValues[i].c_str()});
    return pairs;
}

// Builds a valid object of the given size: Members(2) is {"k0":"v0","k1":"v1"}. The closing brace
// comes with the last member, so count must be at least 1.
std::string Members(int count)
{
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += "\"k" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"" + (i + 1 < count ? "," : "}");
    return text;
}

// One row of the parse table. For a text that is refused, pairs is empty, so the row also demands
// that the failed parse leaves nothing stored.
struct ParseCase {
    const char* what;
    std::string text;
    bool ok;
    Pairs pairs;
};

// Built once, on first use, and shared by the table test and the comparison of the two builds, so
// a new row is checked in both.
const std::vector<ParseCase>& ParseCases()
{
    static const std::vector<ParseCase> cases = {
        {"no member", "{}", false, {}},
        {"one pair", "{\"a\":\"b\"}", true, {{"a", "b"}}},
        {"two pairs in order", "{\"a\":\"b\",\"c\":\"d\"}", true, {{"a", "b"}, {"c", "d"}}},
        {"colons and commas stay in the value", "{\"t\":\"12:30:00\",\"l\":\"x,y\"}", true,
         {{"t", "12:30:00"}, {"l", "x,y"}}},
        {"blank after the colon", "{\"a\": \"b\"}", true, {{"a", " b"}}},
        {"blank before the name", "{ \"a\":\"b\"}", true, {{" a", "b"}}},
        {"empty value", "{\"a\":\"\",\"b\":\"c\"}", true, {{"a", ""}, {"b", "c"}}},
        {"escaped backslash", "{\"p\":\"a\\\\b\"}", true, {{"p", "a\\b"}}},
        {"escaped quotes, also before the comma and the brace", "{\"n\":\"O\\\"Brien\\\"\",\"m\":\"x\\\"\"}", true,
         {{"n", "O\"Brien\""}, {"m", "x\""}}},
        {"a backslash run before the closing quote", "{\"p\":\"a\\\\\",\"q\":\"b\"}", true, {{"p", "a\\"}, {"q", "b"}}},
        {"the short escapes", "{\"e\":\"\\b\\f\\n\\r\\t\\/\"}", true, {{"e", "\b\f\n\r\t/"}}},
        {"unicode escapes as UTF-8", "{\"u\":\"\\u001f\\u00e9\\u20ac\\ud83d\\ude00\"}", true,
         {{"u", "\x1f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}},
        {"no escape: the backslash stays", "{\"p\":\"C:\\x \\u12 \\u0000 \\ud800\"}", true,
         {{"p", "C:\\x \\u12 \\u0000 \\ud800"}}},
        {"escaped name", "{\"a\\\"b\":\"c\"}", true, {{"a\"b", "c"}}},
        {"line break after the object", "{\"a\":\"b\"}\n", false, {}},
        {"blank before the brace", " {\"a\":\"b\"}", false, {}},
        {"number last", "{\"n\":5}", false, {}},
        {"number merges with what follows", "{\"n\":5,\"a\":\"b\"}", true, {{"n", "5,a:b"}}},
        {"brace inside a value", "{\"a\":\"}\",\"b\":\"c\"}", false, {}},
        {"pair without colon", "{\"a\",\"b\":\"c\"}", false, {}},
        {"empty text", "", false, {}},
        {"75 members", Members(75), true, {}},
    };
    return cases;
}

TEST(JsonTest, ParseTable)
{
    for (const ParseCase& c : ParseCases()) {
        JSON json;
        EXPECT_EQ(c.ok, json.ParseValuePairs(c.text.c_str())) << c.what;
        // The 75-member row leaves its pairs empty in the table, so only the number of stored
        // members is compared for it.
        if (c.text != Members(75))
            EXPECT_EQ(c.pairs, Stored(json)) << c.what;
        else
            EXPECT_EQ(75u, Stored(json).size());
    }
}

TEST(JsonTest, TooManyMembersKeepTheFirst75AndReparseClears)
{
    JSON json;
    // A false result does not mean an empty object here: the 76th member is dropped and k0 to k74
    // remain readable.
    EXPECT_FALSE(json.ParseValuePairs(Members(76).c_str()));
    Pairs stored = Stored(json);
    ASSERT_EQ(75u, stored.size());
    EXPECT_EQ(Pairs::value_type("k74", "v74"), stored.back());
    // All 75 slots taken: an absent name is false whatever the default.
    EXPECT_FALSE(json.BoolFromFieldName("absent", 1));

    AnsiString text("{\"a\":\"b\"}");
    EXPECT_TRUE(json.ParseValuePairs(text));
    EXPECT_EQ("{\"a\":\"b\"}", std::string(text.c_str()));  // the caller's text is unchanged
    // The same object held 75 members before; a second parse must leave none of them behind.
    EXPECT_EQ(Pairs({{"a", "b"}}), Stored(json));
}

TEST(JsonTest, Lookups)
{
    JSON json;
    // The member with the empty value stands before "after" on purpose: it ends the search by
    // value, so "x" is not found although it is stored.
    ASSERT_TRUE(json.ParseValuePairs("{\"on\":\"1\",\"off\":\"0\",\"ten\":\"10\",\"word\":\"true\",\"n\":\"12abc\","
                                     "\"neg\":\"-7\",\"abc\":\"abc\",\"e\":\"\",\"after\":\"x\"}"));
    EXPECT_EQ("1", std::string(json.AnsiStringFromFieldName("on").c_str()));
    EXPECT_EQ("", std::string(json.AnsiStringFromFieldName("missing").c_str()));
    EXPECT_EQ("ten", std::string(json.FieldNameFromAnsiString("10").c_str()));
    // The search stops at the member with the empty value.
    EXPECT_EQ("", std::string(json.FieldNameFromAnsiString("x").c_str()));

    // Where the name exists, the default passed is the opposite of the expected result, so the
    // stored value must decide. "10" counts as true, while the word "true" and an empty value
    // count as false.
    EXPECT_TRUE(json.BoolFromFieldName("on", 0));
    EXPECT_TRUE(json.BoolFromFieldName("ten", 0));
    EXPECT_FALSE(json.BoolFromFieldName("off", 1));
    EXPECT_FALSE(json.BoolFromFieldName("word", 1));
    EXPECT_FALSE(json.BoolFromFieldName("e", 1));
    EXPECT_TRUE(json.BoolFromFieldName("missing", 1));
    EXPECT_FALSE(json.BoolFromFieldName("missing", 0));
    // Only a default of exactly 1 makes a missing name true; 2 does not.
    EXPECT_FALSE(json.BoolFromFieldName("missing", 2));

    // The leading digits count and the rest is ignored, so "12abc" is 12. A text without digits
    // gives 0, just as a missing name does, and callers cannot tell the two apart.
    EXPECT_EQ(12, json.ValueFromFieldName("n"));
    EXPECT_EQ(-7, json.ValueFromFieldName("neg"));
    EXPECT_EQ(0, json.ValueFromFieldName("abc"));
    EXPECT_EQ(0, json.ValueFromFieldName("missing"));

    AnsiString whole("{\"Key\":\"abcdefghijklmnopqrst\",\"Short\":\"ab\"}");
    // FindKeyValue searches the raw text without a parse and returns at most 16 characters: of the
    // 20 letters a to t, only a to p come back.
    EXPECT_EQ("abcdefghijklmnop", std::string(JSON::FindKeyValue("Key", &whole).c_str()));
    EXPECT_EQ("ab", std::string(JSON::FindKeyValue("Short", &whole).c_str()));
    EXPECT_EQ("", std::string(JSON::FindKeyValue("Absent", &whole).c_str()));
    // The text ends right after the key, so there is no colon or value to read, and the result
    // must be empty.
    AnsiString tail("{\"Key\"");
    EXPECT_EQ("", std::string(JSON::FindKeyValue("Key", &tail).c_str()));
}

TEST(JsonTest, Builders)
{
    // The builders never write the opening brace; the caller supplies it. The last argument
    // chooses what follows the member: true closes the object, false adds a comma.
    AnsiString object = AnsiString("{") + JSON::AddValuePair("Result", "Success", true);
    EXPECT_EQ(kJsonResultSuccess, std::string(object.c_str()));
    // The integer overload writes the number without quotes, unlike the text overload.
    object = AnsiString("{") + JSON::AddValuePair("FunctionCall", "SaveFile", false) +
             JSON::AddValuePair("FileSize", 1024, true);
    EXPECT_EQ("{\"FunctionCall\":\"SaveFile\",\"FileSize\":1024}", std::string(object.c_str()));
    EXPECT_EQ("\"n\":-5,", std::string(JSON::AddValuePair("n", -5, false).c_str()));
    // The numbers are the item's index and the last index. Item 0 of 1 is followed by a comma,
    // item 1 of 1 by the closing bracket; the opening bracket again comes from the caller.
    AnsiString member = JSON::AddValueName("X") + "[" + JSON::AddArrayItem("p", 0, 1) + JSON::AddArrayItem("q", 1, 1);
    EXPECT_EQ("\"X\":[\"p\",\"q\"]", std::string(member.c_str()));
    EXPECT_EQ("\"z\"]", std::string(JSON::AddArrayItem("z", 3, 3).c_str()));
    EXPECT_EQ("a\\\\b\\\\c", std::string(JSON::FilePath("a\\b\\c").c_str()));
    // What the builders write parses back.
    JSON json;
    EXPECT_TRUE(json.ParseValuePairs(AnsiString("{") + JSON::AddValuePair("a", "1", false) +
                                     JSON::AddValuePair("b", "2", true)));
    EXPECT_EQ(Pairs({{"a", "1"}, {"b", "2"}}), Stored(json));
}

// Quotes, backslashes and control characters are written as the standard
// JSON escapes and read back whole, in both builds; a text without them is
// written as it stands.
TEST(JsonTest, EscapedTextsComeBackWhole)
{
    EXPECT_EQ("\"O\\\"Brien \\\\ 1\\n\\t\\u0001\":\"v\\r\\b\\f\\u001f\",",
              std::string(JSON::AddValuePair("O\"Brien \\ 1\n\t\x01", "v\r\b\f\x1f", false).c_str()));
    EXPECT_EQ("\"a\\\"\"]", std::string(JSON::AddArrayItem("a\"", 1, 1).c_str()));
    EXPECT_EQ("\"k\\\\\":", std::string(JSON::AddValueName("k\\").c_str()));
    // Bytes from 0x7f upwards, slashes, colons and commas need no escape and pass through
    // unchanged; the single byte e9 is not turned into UTF-8.
    EXPECT_EQ("\"Caf\xe9 / 12:30, x\x7f\"]", std::string(JSON::AddArrayItem("Caf\xe9 / 12:30, x\x7f", 0, 0).c_str()));
    // Several texts imitate the format's own delimiters. In a,"," the quote and comma would end
    // the value early if the quotes were not escaped.
    const std::vector<std::string> texts = {"O\"Brien", "\"", "\\", "a\\", "\\\"", "end\"", "tab\there",
                                            "line\nbreak\r\n", "\x01\x1f", "C:\\new\\table", "a,\",\"", "plain",
                                            "\xe9t\xe9", ""};
    // Names as the values, but without the colon that ends a name.
    auto name = [](std::string t) {
        t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
        // The prefix keeps a name from being empty, which matters for the last text: it is stored
        // as "k" with an empty value.
        return "k" + t;
    };
    AnsiString text("{");
    Pairs expected;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The flag is true only for the last text, so exactly one closing brace is written, at the
        // end.
        text += JSON::AddValuePair(name(texts[i]).c_str(), texts[i].c_str(), i + 1 == texts.size());
        expected.push_back({name(texts[i]), texts[i]});
    }
    JSON controller;
    EXPECT_TRUE(controller.ParseValuePairs(text)) << text.c_str();
    EXPECT_EQ(expected, Stored(controller));
    // Both builds parse the very same text, so what the controller's builders write must also be
    // readable by the upload program.
    chunksave::JSON upload;
    EXPECT_TRUE(upload.ParseValuePairs(text.c_str())) << text.c_str();
    EXPECT_EQ(expected, Stored(upload));
}

TEST(JsonTest, UploadBuildDiffersInTheLeadingBraceAndTheErrorMessage)
{
    JSON controller;
    // The controller's build drops both braces before the name; the upload build drops one and
    // keeps the other as part of the name, giving "{a".
    EXPECT_TRUE(controller.ParseValuePairs("{{\"a\":\"b\"}"));
    EXPECT_EQ(Pairs({{"a", "b"}}), Stored(controller));
    chunksave::JSON upload;
    EXPECT_TRUE(upload.ParseValuePairs("{{\"a\":\"b\"}"));
    EXPECT_EQ(Pairs({{"{a", "b"}}), Stored(upload));

    // The same refused text is silent in the controller's build and prints one line in the upload
    // build. Each capture must be ended before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(controller.ParseValuePairs("{}"));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(upload.ParseValuePairs("{}"));
    EXPECT_EQ("JSON::ParseValuePairs ***Parsing ERROR***\n", testing::internal::GetCapturedStderr());

    // Everything else reads the same in both builds.
    for (const ParseCase& c : ParseCases()) {
        JSON a;
        chunksave::JSON b;
        // The upload build prints its message for every refused row. The capture keeps that out of
        // the test output, and its text is not compared here.
        testing::internal::CaptureStderr();
        EXPECT_EQ(a.ParseValuePairs(c.text.c_str()), b.ParseValuePairs(c.text.c_str())) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(Stored(a), Stored(b)) << c.what;
    }
}

template <class Json>
void CheckFiles(TempBoardRoot& root)
{
    using S = typename Json::String;
    // Writing a file creates the folder that SaveFile needs, since SaveFile does not create a
    // missing one itself.
    root.Write("/RamDisk/HTML/keep", "");
    // The bytes 0x80 and 0xff count as -128 and -1 when signed, so a sum over unsigned bytes would
    // come out 512 higher and fail the check below.
    std::string data = "{\"Data\":\"\x80\xff\"}";
    // With false as the last argument a four-byte sum is appended to the data; with true the data
    // is stored bare.
    EXPECT_EQ(kJsonResultSuccess, std::string(Json::SaveFile("a.json", "/RamDisk/HTML/",
                                                             static_cast<uint32_t>(data.size()), data.data(), false)
                                                  .c_str()));
    std::string stored = root.Read("/RamDisk/HTML/a.json");
    ASSERT_EQ(data.size() + 4, stored.size());
    // The trailer: the sum of the bytes taken as signed values.
    int32_t sum = 0;
    // The signed sum is 691 for these 13 bytes. The cast fixes the sign, because plain char is
    // unsigned on some platforms.
    for (char c : data)
        sum += static_cast<signed char>(c);
    uint32_t u = static_cast<uint32_t>(sum);
    // The trailer is stored low byte first: 691 is 0x2B3, so the file ends in B3 02 00 00.
    // Spelling out the bytes keeps the expectation independent of the machine's byte order.
    EXPECT_EQ(std::string({static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                           static_cast<char>(u >> 24)}),
              stored.substr(data.size()));
    // Loading checks the sum and returns the data without its trailer.
    EXPECT_EQ(data, std::string(Json::LoadFile("a.json", "/RamDisk/HTML/", false).c_str()));

    Json::SaveFile("plain.txt", "/RamDisk/HTML/", 3, "abc", true);
    EXPECT_EQ("abc", root.Read("/RamDisk/HTML/plain.txt"));
    EXPECT_EQ("abc", std::string(Json::LoadFile("plain.txt", "/RamDisk/HTML/", true).c_str()));
    // Read with the sum expected, the plain file fails its check.
    EXPECT_EQ(kJsonResultError, std::string(Json::LoadFile("plain.txt", "/RamDisk/HTML/", false).c_str()));

    // Changing the first byte from { to X lowers the sum to 656 while the trailer still says 691,
    // so the load must fail.
    stored[0] = 'X';
    root.Write("/RamDisk/HTML/a.json", stored);
    EXPECT_EQ(kJsonResultError, std::string(Json::LoadFile("a.json", "/RamDisk/HTML/", false).c_str()));
    // Four zero bytes are a trailer of sum 0 with no data before it. The sum would match, but a
    // file without data is still an error.
    root.Write("/RamDisk/HTML/empty", std::string(4, '\0'));
    EXPECT_EQ(kJsonResultError, std::string(Json::LoadFile("empty", "/RamDisk/HTML/", false).c_str()));
    EXPECT_EQ(kJsonResultError, std::string(Json::LoadFile("missing", "/RamDisk/HTML/", false).c_str()));

    // A folder that does not exist: nothing is written, the answer is still success.
    EXPECT_EQ(kJsonResultSuccess, std::string(Json::SaveFile("x", "/NoSuchFolder/", 3, "abc", false).c_str()));
    // Success from SaveFile is therefore no proof that the file exists; a caller who needs to know
    // must look for it.
    EXPECT_FALSE(root.Exists("/NoSuchFolder"));
    (void)sizeof(S);
}

TEST(JsonTest, SaveAndLoadFilesInBothBuilds)
{
    // Both builds work in the same root, so the second round starts with the files of the first,
    // including the damaged a.json, and has to overwrite them.
    TempBoardRoot root;
    CheckFiles<JSON>(root);
    CheckFiles<chunksave::JSON>(root);
}

}  // namespace
