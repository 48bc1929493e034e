// chunksave: uploads over SCGI into a temporary board root, window by
// window, and the uploads it refuses.
#include <sys/stat.h>
#include <string>
#include "chunksave/ChunkSave.h"
#include "GatewayTestSupport.h"

using namespace gateway_test;

namespace {

// Tests compare the whole answer byte for byte. A refusal also carries status 200, so only the
// JSON body tells the two apart.
const std::string kSuccess = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n{\"Result\":\"Success\"}";
const std::string kError = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n{\"Result\":\"Error\"}";

// A header naming the file, padded with blanks to headerSize bytes.
std::string Header(const std::string& folder, const std::string& name, int offset, size_t headerSize = 0,
                   const std::string& function = "SaveFile")
{
    // The values go in unescaped, so a caller who wants a backslash in a name must pass it already
    // doubled for JSON.
    std::string h = "{\"FunctionCall\":\"" + function + "\",\"Filename\":\"" + name + "\",\"FilePath\":\"" + folder +
                    "\",\"BinaryOffset\":\"" + std::to_string(offset) + "\"}";
    // The blanks follow the closing brace, so whatever the caller appends starts at headerSize. A
    // header that is already longer is returned uncut.
    if (h.size() < headerSize)
        h.append(headerSize - h.size(), ' ');
    return h;
}

// Makes a repeatable pattern in which windows differ. i * 7 alone repeats every 256 bytes, so each
// 16384-byte window would look the same; the i / 251 term shifts it, giving 0 at index 0 but 65 at
// index 16384. A repeated or swapped window therefore shows up in the comparison.
std::string Data(size_t size)
{
    std::string d(size, '\0');
    for (size_t i = 0; i < size; ++i)
        d[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return d;
}

class ChunkSaveTest : public ScgiFixture {
protected:
    void SetUp() override
    {
        ScgiFixture::SetUp();
        root.Write("/RamDisk/HTML/index.html", "page");
    }
    // Uploads body and returns the answer (empty when none came).
    std::string Upload(const std::string& body, const std::string& method = "POST")
    {
        // The large bodies exceed what the socket buffers hold, so the library has to read while
        // the client is still sending.
        int fd = PostPumping(ScgiRequest(method, body));
        // Waits for a complete request to be queued before the single ChunkSavePass below. The
        // limit of 500 rounds keeps a request that never completes from hanging the test.
        for (int i = 0; i < 500 && first_scgi_unrecved_req == nullptr; ++i) {
            scgi_update_connections();
            usleep(1000);
        }
        chunksave::ChunkSavePass();
        // Fewer passes than the default 500, because several tests expect no answer. An empty
        // result does not tell whether the connection was closed or the passes ran out.
        return Answer(fd, nullptr, 100);
    }
};

TEST_F(ChunkSaveTest, FileBytesFollowTheOffset)
{
    struct Case {
        const char* what;
        size_t bodySize;
        int offset;
    } cases[] = {
        {"200-byte body, 120-byte header", 200, 120},
        {"three windows", 2 * 16384 + 1000, 100},
        {"offset at the end of the first window", 16384 + 5000, 16384},
        {"one window exactly", 16384, 200},
        {"large upload", 1000000, 300},
    };
    for (const Case& c : cases) {
        // Padding the header to exactly the offset puts the first file byte right behind it. With
        // offset 100 the header text is 96 bytes and gets 4 blanks.
        std::string body = Header("/RamDisk/HTML/", "up.bin", c.offset, static_cast<size_t>(c.offset));
        // Padding never shortens, so a longer folder or name could push the header past the
        // offset; this stops the test before the size below is computed wrongly.
        ASSERT_EQ(static_cast<size_t>(c.offset), body.size()) << c.what;
        // bodySize includes the header: the three-window case sends 33768 bytes, of which 33668
        // belong to the file.
        body += Data(c.bodySize - body.size());
        EXPECT_EQ(kSuccess, Upload(body)) << c.what;
        // Every case writes the same path, so a shorter file also has to replace a longer one, as
        // when 5000 bytes follow 33668.
        EXPECT_EQ(body.substr(static_cast<size_t>(c.offset)), root.Read("/RamDisk/HTML/up.bin")) << c.what;
    }
    struct stat st;
    ASSERT_EQ(0, stat(root.Path("/RamDisk/HTML/up.bin").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);

    // A second upload of the same path leaves its contents only; a gap
    // between the header and the file bytes is skipped.
    std::string body = Header("/RamDisk/HTML/", "up.bin", 250) + "...gap...";
    // Fills up to the offset with dashes instead of blanks, so the skipped bytes are neither JSON
    // nor white space.
    body.resize(250, '-');
    EXPECT_EQ(kSuccess, Upload(body + "second"));
    EXPECT_EQ("second", root.Read("/RamDisk/HTML/up.bin"));
}

TEST_F(ChunkSaveTest, FunctionCallMustContainSaveFile)
{
    // The function name doubles as the file name, so each round checks a file of its own.
    for (const char* function : {"SaveFiles", "xSaveFile"}) {
        std::string header = Header("/RamDisk/HTML/", function, 150, 150, function);
        EXPECT_EQ(kSuccess, Upload(header + "data")) << function;
        EXPECT_EQ("data", root.Read(std::string("/RamDisk/HTML/") + function));
    }
    // Another function, no JSON at all, and an object cut off before its brace all end the same
    // way: a message on stderr and no answer.
    for (std::string header : {Header("/RamDisk/HTML/", "f", 150, 150, "LoadFile"), std::string("no header"),
                               std::string("{\"Filename\":\"f\"")}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ("", Upload(header + "data")) << header;
        EXPECT_NE(std::string::npos,
                  testing::internal::GetCapturedStderr().find("kvx$$$ HttpExtensionProc myJSON no FunctionCall\n"));
        EXPECT_FALSE(root.Exists("/RamDisk/HTML/f"));
    }
    // Not a POST, or an empty body: no answer.
    for (auto request : {std::make_pair(std::string("GET"), Header("/RamDisk/HTML/", "g", 150, 150) + "x"),
                         std::make_pair(std::string("POST"), std::string())}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ("", Upload(request.second, request.first));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("HttpExtensionProc error:4\n"));
    }
    EXPECT_FALSE(root.Exists("/RamDisk/HTML/g"));
}

TEST_F(ChunkSaveTest, UploadsStayInTheWebFolders)
{
    struct Case {
        const char* folder;
        const char* name;
    } refused[] = {
        {"/tmp/a", "b"},                 {"/RamDisk/", "x"},
        {"/RamDisk/HTML", "x"},          {"/RamDisk/HTML/../", "x"},
        {"/RamDisk/HTML/Sub/", "x"},     {"/NandDisk/HTML/", "x"},
        {"/RamDisk/HTML/", "../x"},      {"/RamDisk/HTML/", ".."},
        {"/RamDisk/HTML/", "a/b"},       {"/RamDisk/HTML/", "a\\\\b"},
        {"/RamDisk/HTML/", ""},          {"", "x"},
    };
    // The table mixes folders outside the allowed ones, a folder without its final slash, parent
    // steps and separators in the name. "a\\\\b" reaches the parser as a\\b and becomes a\b.
    for (const Case& c : refused) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kError, Upload(Header(c.folder, c.name, 200, 200) + "data")) << c.folder << c.name;
        testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(root.Exists("/tmp"));
    // Three rows would end up here: "/RamDisk/" itself, the parent step in the folder and the
    // parent step in the name.
    EXPECT_FALSE(root.Exists("/RamDisk/x"));
    EXPECT_FALSE(root.Exists("/RamDisk/HTML/a"));

    // Reader drivers go to the drivers folder of the site.
    root.Write("/RamDisk/HTML/Drivers/CRD047.DRV", "");
    EXPECT_EQ(kSuccess, Upload(Header("/RamDisk/HTML/Drivers/", "W34.DRV", 200, 200) + "data"));
    EXPECT_EQ("data", root.Read("/RamDisk/HTML/Drivers/W34.DRV"));

    // BinaryOffset outside the first window.
    std::string big = Header("/RamDisk/HTML/", "o", 16385, 200);
    big.resize(20000, 'd');
    // The other two offsets are negative and past the end of the body, 300 against 204 bytes.
    for (const std::string& body : {Header("/RamDisk/HTML/", "o", -1, 200) + "data", big,
                                    Header("/RamDisk/HTML/", "o", 300, 200) + "data"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kError, Upload(body));
        testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(root.Exists("/RamDisk/HTML/o"));

    // The users' folder must exist; once it does, uploads into it succeed.
    std::string photo = Header("/NandDisk/HTML/Users/", "u1.jpg", 200, 200) + "jpeg";
    testing::internal::CaptureStderr();
    EXPECT_EQ(kError, Upload(photo));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("chunksave(File creation error)0\n"));
    EXPECT_FALSE(root.Exists("/NandDisk/HTML/Users"));
    root.Write("/NandDisk/HTML/Users/other.jpg", "");
    EXPECT_EQ(kSuccess, Upload(photo));
    EXPECT_EQ("jpeg", root.Read("/NandDisk/HTML/Users/u1.jpg"));
}

TEST_F(ChunkSaveTest, SaveFileChunkWritesWindowsUntilTheLast)
{
    // Calls the writer directly, without SCGI. The last argument is the number of bytes still to
    // come: 2 after "abc", then 0 with "de", which completes the file. The explicit lengths leave
    // out the arrays' closing zeros.
    chunksave::AnsiString folder("/RamDisk/HTML/");
    const unsigned char a[] = "abc";
    const unsigned char b[] = "de";
    EXPECT_EQ(std::string("{\"Result\":\"Success\"}"), chunksave::SaveFileChunk("w", folder, 3, a, 2).c_str());
    EXPECT_FALSE(root.Exists("/RamDisk/HTML/w"));  // replaced as a whole at the end
    EXPECT_EQ(std::string("{\"Result\":\"Success\"}"), chunksave::SaveFileChunk("w", folder, 2, b, 0).c_str());
    EXPECT_EQ("abcde", root.Read("/RamDisk/HTML/w"));
    // A file that cannot be created ends the upload; the next one starts anew.
    testing::internal::CaptureStderr();
    // Ten bytes are still announced when this fails. The next call must not be taken as their
    // continuation, so the file has to hold "de" and nothing of "abc".
    EXPECT_EQ(std::string("{\"Result\":\"Error\"}"), chunksave::SaveFileChunk("w", "/Missing/", 3, a, 10).c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string("{\"Result\":\"Success\"}"), chunksave::SaveFileChunk("w", folder, 2, b, 0).c_str());
    EXPECT_EQ("de", root.Read("/RamDisk/HTML/w"));
}

}  // namespace
