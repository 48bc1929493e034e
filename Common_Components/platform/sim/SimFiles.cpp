/*
 * Keeps small files in the sim folder under the simulated board's root. Reading, replacing and
 * appending get their path from SimFilePath and fail when it is empty. Replacing and appending
 * share WriteAll and also fail when close reports an error.
 */
#include "platform/sim/SimFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include "platform/BoardPath.h"

namespace {
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data: with 10 bytes and a first write of 4, the next
        // one starts at byte 4.
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}
}  // namespace

std::string SimFilePath(const std::string& name, bool createFolder)
{
    // A slash would let the name reach into another folder, so it gives the empty path, as an
    // empty name does.
    if (!IsSimulatedBoard() || name.empty() || name.find('/') != std::string::npos)
        return std::string();
    std::string folder = BoardPath("/sim");
    if (createFolder && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return std::string();
    return folder + "/" + name;
}

bool ReadSimFile(const std::string& name, std::string& content)
{
    content.clear();
    std::string path = SimFilePath(name, false);
    if (path.empty())
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        // The size is checked after each append, so on failure content can hold the part read so
        // far.
        if (content.size() > (1u << 20)) {   // sim files are a few bytes
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

bool ReplaceSimFile(const std::string& name, const std::string& content)
{
    std::string path = SimFilePath(name);
    if (path.empty())
        return false;
    // The temporary file lies in the same folder because rename can't cross file systems; the
    // process id keeps two programs from writing the same one.
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after a failed
    // write.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

bool AppendSimLine(const std::string& name, const std::string& line)
{
    std::string path = SimFilePath(name);
    if (path.empty())
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, line + "\n");
    ok = (::close(fd) == 0) && ok;
    return ok;
}
