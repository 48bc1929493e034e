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
    // the dashed separator line, one "Path = " line per entry.
    std::istringstream lines(listing);
    std::string line;
    bool entries = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "----------") {
            entries = true;
        } else if (entries && line.compare(0, 7, "Path = ") == 0 && LeavesFolder(line.substr(7))) {
            ZR5_LOG(3, "archive %s: entry %s leaves its folder; not unpacked\n", archive.c_str(), line.c_str() + 7);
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
