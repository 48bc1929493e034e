#include "core/ArchiveExtraction.h"

#include <unistd.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/RunCommand.h"

const char kArchiveTool[] = "/usr/bin/7zr";

namespace {
// An entry path that would leave the folder it is unpacked into.
bool LeavesFolder(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path[0] == '\\')
        return true;
    std::string part;
    std::istringstream parts(path);
    while (std::getline(parts, part, '/')) {
        std::istringstream sub(part);
        std::string piece;
        while (std::getline(sub, piece, '\\'))
            if (piece == "..")
                return true;
    }
    return false;
}

// An entry's "Attributes = " value that names anything but a plain file or
// folder: a symbolic link, device, pipe or socket (the type letter of the
// Unix mode, e.g. "A lrwxrwxrwx"), or a reparse point ('L' among the Windows
// letters). Unpacked, a link lets a later entry written through it land
// outside the folder, so such an archive is not unpacked at all.
bool NotFileOrFolder(const std::string& attributes)
{
    std::istringstream words(attributes);
    std::string word;
    while (words >> word) {
        const bool mode = word.size() == 10 && word.find_first_not_of("rwxsStT-", 1) == std::string::npos;
        if (mode ? word[0] != '-' && word[0] != 'd' : word.find('L') != std::string::npos)
            return true;
    }
    return false;
}
}  // namespace

bool ArchiveEntriesStayInside(const AnsiString& archive, const char* tool)
{
    std::string listing;
    if (RunCommand({tool, "l", "-slt", "--", BoardPath(archive.std_str())}, &listing) != 0)
        return false;
    return ArchiveListingStaysInside(listing, archive);
}

bool ArchiveListingStaysInside(const std::string& listing, const AnsiString& archive)
{
    // The technical listing names the archive first, then each entry after
    // the dashed separator line, one "Path = " line per entry followed by
    // its properties, among them "Attributes = ".
    std::istringstream lines(listing);
    std::string line, path;
    bool entries = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "----------") {
            entries = true;
        } else if (!entries) {
            continue;
        } else if (line.compare(0, 7, "Path = ") == 0) {
            path = line.substr(7);
            if (LeavesFolder(path)) {
                ZR5_LOG(3, "archive %s: entry %s leaves its folder; not unpacked\n", archive.c_str(), path.c_str());
                return false;
            }
        } else if (line.compare(0, 13, "Attributes = ") == 0 && NotFileOrFolder(line.substr(13))) {
            ZR5_LOG(3, "archive %s: entry %s is a link or special file (%s); not unpacked\n", archive.c_str(),
                    path.c_str(), line.c_str() + 13);
            return false;
        }
    }
    return true;
}

bool ExtractArchive(const AnsiString& archive, const AnsiString& directory, const AnsiString& entry, const char* tool)
{
    if (tool == nullptr || access(tool, X_OK) != 0) {
        printf("CWebProtocol::InitWebSite *7zDec.exe not found*\r\n");
        return false;
    }
    if (!ArchiveEntriesStayInside(archive, tool)) {
        printf("CWebProtocol::InitWebSite *7zDec.exe cannot be started*\r\n");
        return false;
    }
    std::vector<std::string> argv = {tool, "x", "-aoa", "-y", "-o" + BoardPath(directory.std_str()), "--",
                                     BoardPath(archive.std_str())};
    if (!entry.IsEmpty())
        argv.push_back(entry.std_str());
    std::string output;
    const int status = RunCommand(argv, &output);
    ZR5_LOG(5, "%s", output.c_str());
    if (status != 0) {
        printf("CWebProtocol::InitWebSite *7zDec.exe cannot be started*\r\n");
        return false;
    }
    return true;
}
