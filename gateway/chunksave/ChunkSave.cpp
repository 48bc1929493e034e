/*
 * Takes upload requests from SCGI and writes the file in their body to disk. ChunkSaveMain hands
 * ChunkSavePass to the SCGI loop, and each request goes to HttpExtensionProc, which reads the JSON
 * header, checks the target and feeds the body to SaveFileChunk one window at a time. The open
 * stream and its validity flag live between those calls, so the windows of one file must arrive in
 * order and without another file's in between. The last window or a failure ends the upload and
 * clears the stream.
 */
#include "chunksave/ChunkSave.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include "chunksave/TFileStreamParity.h"
#include "chunksave/UploadJson.h"
#include "platform/BoardPath.h"

namespace chunksave {

namespace {

// The upload in progress (none between uploads) and whether its file could
// be created.
std::unique_ptr<TFileStreamParity> myCurrentFile;
bool myValidFile = true;

// The upload folders the web pages are given by the component list: the
// web site folder (configuration and firmware files), its reader-driver
// folder, and the web users' photos.
const char* const kUploadFolders[] = {"/RamDisk/HTML/", "/RamDisk/HTML/Drivers/", "/NandDisk/HTML/Users/"};

}  // namespace

// The folder must match an entry exactly, including the trailing slash. Since ".." is searched for
// anywhere, a name such as "a..b" is refused too.
bool IsAllowedUpload(const AnsiString& folder, const AnsiString& fileName)
{
    bool known = false;
    for (const char* allowed : kUploadFolders)
        if (folder == allowed)
            known = true;
    return known && fileName.Length() > 0 && fileName.Find('/') < 0 && fileName.Find('\\') < 0 &&
           fileName.Find("..") < 0;
}

// The call that finds no open stream creates the file; later ones continue it and do not look at
// fileName or folder. The result starts as an error, so only a complete write can turn it into
// success.
AnsiString SaveFileChunk(const AnsiString& fileName, const AnsiString& folder, int length, const unsigned char* bytes,
                         int remaining)
{
    AnsiString result(kJsonResultError);
    if (!myCurrentFile) {
        myValidFile = true;
        std::string path = BoardPath(std::string(folder.c_str()) + fileName.c_str());
        TFileStreamParity* stream = new (std::nothrow) TFileStreamParity(AnsiString(path.c_str()), 0xFFFF, true);
        if (stream == nullptr) {
            fprintf(stderr, "chunksave(CreationException)%d\n", 0);
            myValidFile = false;
        } else {
            myCurrentFile.reset(stream);
            if (stream->IsValidFile()) {
                stream->Seek(0, 0);
            } else {
                fprintf(stderr, "chunksave(File creation error)%d\n", 0);
                myValidFile = false;
            }
        }
    }
    if (myCurrentFile && myValidFile) {
        // The sign is tested first because a negative length cast to unsigned would become a huge
        // count.
        if (length >= 0 && myCurrentFile->Write(bytes, static_cast<unsigned>(length)) == static_cast<unsigned>(length) &&
            myCurrentFile->IsValidFile())
            result = kJsonResultSuccess;
        else
            fprintf(stderr, "chunksave(File write error)%d\n", 0);
    }
    bool failed = result == kJsonResultError;
    // A failure ends the upload even with bytes still to come, so the next call starts a new file.
    if (remaining == 0 || failed) {
        if (myCurrentFile) {
            // A failed upload leaves the old file as it was.
            if (failed) {
                myCurrentFile->Abandon();
            } else if (!myCurrentFile->Close()) {
                // Closing can still fail after every write succeeded, so success is withdrawn
                // here.
                fprintf(stderr, "chunksave(File write error)%d\n", 0);
                result = kJsonResultError;
            }
        }
        myCurrentFile.reset();
    }
    return result;
}

void HtmlStr(SCGI_REQUEST* request, const char* text)
{
    char answer[128];
    memset(answer, 0, sizeof answer);
    // The status is 200 for errors as well, so the page must read the outcome from the body. The
    // header lines take 44 characters, leaving 83 for text before snprintf cuts it.
    snprintf(answer, sizeof answer, "Status: %s\r\nContent-Type: text/plain\r\n\r\n%s", "200 OK", text);
    if (!scgi_write(request, answer))
        fprintf(stderr, "Our response could not be sent, we couldn't allocate the necessary RAM.\n");
}

int HttpExtensionProc(SCGI_REQUEST* request)
{
    if (request->method != SCGI_METHOD_POST || request->content_length <= 0 || request->body == nullptr)
        return 4;
    const unsigned char* body = reinterpret_cast<const unsigned char*>(request->body);
    int contentLength = request->content_length;
    // The extra byte holds a zero, so the window can be read as a C string below.
    unsigned char window[kWindowSize + 1];
    int windowLength = contentLength < kWindowSize ? contentLength : kWindowSize;
    memcpy(window, body, static_cast<size_t>(windowLength));
    window[windowLength] = 0;

    // The header: the window as text, cut after its first brace.
    std::string text(reinterpret_cast<const char*>(window));
    size_t brace = text.find('}');
    AnsiString header(brace == std::string::npos ? "" : text.substr(0, brace + 1).c_str());
    std::unique_ptr<JSON> json(new JSON());
    json->ParseValuePairs(header);
    if (json->AnsiStringFromFieldName("FunctionCall").Pos("SaveFile") == 0) {
        fprintf(stderr, "kvx$$$ HttpExtensionProc myJSON no FunctionCall\n");
        return 1;
    }
    AnsiString fileName = json->AnsiStringFromFieldName("Filename");
    AnsiString folder = json->AnsiStringFromFieldName("FilePath");
    json->ValueFromFieldName("FileSize");  // the length comes from the body
    int offset = json->ValueFromFieldName("BinaryOffset");

    if (!IsAllowedUpload(folder, fileName)) {
        fprintf(stderr, "chunksave(Upload path refused)%s%s\n", folder.c_str(), fileName.c_str());
        HtmlStr(request, kJsonResultError);
        return 1;
    }
    // An offset equal to windowLength is allowed: the first call then passes 0 bytes and the data
    // starts with the next window, if there is one.
    if (offset < 0 || offset > windowLength) {
        fprintf(stderr, "chunksave(BinaryOffset out of range)%d\n", offset);
        HtmlStr(request, kJsonResultError);
        return 1;
    }

    // With a body of 20000 bytes and offset 200, the first call writes 16384 - 200 = 16184 bytes
    // with 3616 remaining. The loop then writes those 3616 with remaining 0, which closes the
    // file.
    int remaining = contentLength - windowLength;
    int position = windowLength;
    AnsiString result = SaveFileChunk(fileName, folder, windowLength - offset, window + offset, remaining);
    while (remaining > 0 && result == kJsonResultSuccess) {
        int n = remaining < kWindowSize ? remaining : kWindowSize;
        memcpy(window, body + position, static_cast<size_t>(n));
        position += n;
        // Must be lowered before the call, because SaveFileChunk takes 0 as the sign of the last
        // window.
        remaining -= n;
        result = SaveFileChunk(fileName, folder, n, window, remaining);
    }
    HtmlStr(request, result.c_str());
    return 1;
}

void ChunkSavePass()
{
    // The limit returns control to the main loop even when more requests are waiting.
    for (int i = 0; i < 5; ++i) {
        SCGI_REQUEST* request = scgi_recv();
        if (request == nullptr)
            break;
        int result = HttpExtensionProc(request);
        if (result != 1)
            fprintf(stderr, "HttpExtensionProc error:%d\n", result);
    }
}

int ChunkSaveMain()
{
    return scgi_program_main("chunksave", kChunkSavePort, SCGI_PROFILE_CHUNKSAVE, ChunkSavePass);
}

}  // namespace chunksave
