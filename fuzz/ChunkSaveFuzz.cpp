// Feeds arbitrary bytes to chunksave as one SCGI connection of the web
// server brings them: the library's request, then the upload handling (the
// JSON header in the first window, the folder and name check, the binary
// offset, the file written window by window in the board's upload
// folders). Every POST with a body is answered {"Result":"Success"} or
// {"Result":"Error"}; an upload never lands outside the upload folders.
// The upload folders are emptied after each input.
#include <sys/stat.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "ScgiFuzzClient.h"
#include "chunksave/ChunkSave.h"

namespace {
void Require(bool condition)
{
    if (!condition)
        abort();
}

const char* const kFolders[] = {"/RamDisk/HTML/", "/RamDisk/HTML/Drivers/", "/NandDisk/HTML/Users/"};

// The files under the root outside the upload folders.
size_t OtherFiles()
{
    size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(scgifuzz::Root().Root(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error))
            ++n;
    return n;
}

void EmptyUploadFolders()
{
    std::error_code error;
    for (const char* folder : kFolders)
        for (auto it = std::filesystem::directory_iterator(scgifuzz::Root().Path(folder), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            if (!it->is_directory(error))
                std::filesystem::remove(it->path(), error);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static scgifuzz::Client* client = [] {
        scgifuzz::Client* c = new scgifuzz::Client(SCGI_PROFILE_CHUNKSAVE);
        for (const char* folder : kFolders)
            std::filesystem::create_directories(scgifuzz::Root().Path(folder));
        return c;
    }();
    const std::string answer = client->Exchange(data, size, chunksave::ChunkSavePass);
    const std::string head = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    if (!answer.empty())
        Require(answer == head + "{\"Result\":\"Success\"}" || answer == head + "{\"Result\":\"Error\"}");
    EmptyUploadFolders();
    Require(OtherFiles() == 0);
    return 0;
}
