// Feeds arbitrary bytes to the definition files (.DAT) of the RAM disk as
// the program loads them at start. The program's own composition runs once
// on a simulated board in a temporary root, inside a network namespace of
// its own, with the platform clock stopped; it saves a configured database
// (doors, cards, schedules, holidays and the factory values of every other
// component) with its own writers. Each input then replaces one file of
// that database, and the controller reloads every definition as the start
// does, under the component lock:
//   byte 0  bits 0-5: the component type (its file, see ComponentFile), or
//           36 for the card use counters of the web users;
//           bit 7: the file's checksum trailer is made right, so the input
//           reaches the component's own checks
//   rest    the file
// A file that loads is evaluated as the start does (holidays, schedules).
// A file that does not load must be refused as that type (unless it is the
// index, which decides which types are looked for) and named damaged the
// way the start names it; once the saved file is back, everything loads
// again: a damaged file never costs the other definitions.
#include <unistd.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "FuzzPanel.h"
#include "core/ComponentFile.h"
#include "web/CWebProtocol.h"

namespace {
using fuzzpanel::Fault;

// The file of a kind: the component types' files of the RAM disk, and as
// kind 36 the web users' card use counters on the NAND disk, which load
// with the web definitions.
const uint32_t kCardCountersKind = 36;
std::string PathOfKind(uint32_t kind)
{
    if (kind == kCardCountersKind)
        return CWebProtocol::kCardCountersPath;
    const std::string path = ComponentFile::PathOf(kind);
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".DAT") == 0 ? path : std::string();
}

typedef std::map<uint32_t, std::vector<uint8_t>> Database;

struct Panel {
    Database saved;   // every file of the saved database, by component type
};

Panel& ThePanel()
{
    static Panel* panel = [] {
        Panel* p = new Panel;
        fuzzpanel::StartPanel("definitions-fuzz");
        MutexLocker lock(g_Controller->ComponentLock());
        for (uint32_t type = 0; type <= kCardCountersKind; ++type) {
            const std::string path = PathOfKind(type);
            if (path.empty())
                continue;
            std::vector<uint8_t> bytes = filefuzz::ReadBoardFile(path);
            if (!bytes.empty())
                p->saved[type] = bytes;
        }
        uint8_t failed = 0;
        if (!g_Controller->ReloadAllDefinitions(&failed))
            Fault("the database the program saved does not load", failed);
        return p;
    }();
    return *panel;
}

void PutBack(const Database& saved, uint32_t type)
{
    const std::string path = PathOfKind(type);
    auto it = saved.find(type);
    if (it != saved.end())
        filefuzz::WriteBoardFile(path, it->second);
    else
        unlink(BoardPath(path).c_str());
}
}  // namespace

// The panel starts before the fuzzer's own threads: they must not take the
// signals that the panel's threads wait for.
void PrepareTarget()
{
    ThePanel();
}

void MakeSeeds()
{
    Panel& panel = ThePanel();
    for (const auto& file : panel.saved) {
        const std::string path = PathOfKind(file.first);
        const std::string name = path.substr(path.rfind('/') + 1);
        // The payload for the trailer the target makes; a few files also
        // as saved, trailer and all.
        if (file.first <= 1 || file.first == 21)
            filefuzz::WriteSeed(name, static_cast<uint8_t>(file.first), file.second);
        if (file.second.size() >= 4)
            filefuzz::WriteSeed(name + "-payload", static_cast<uint8_t>(0x80 | file.first),
                                std::vector<uint8_t>(file.second.begin(), file.second.end() - 4));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Panel& panel = ThePanel();
    if (size < 1)
        return 0;
    const uint32_t type = data[0] & 0x3F;
    const std::string path = PathOfKind(type);
    if (path.empty())
        return 0;
    MutexLocker lock(g_Controller->ComponentLock());
    if (data[0] & 0x80)
        filefuzz::WriteBoardFile(path, filefuzz::WithTrailer(data + 1, size - 1));
    else
        filefuzz::WriteBoardFile(path, data + 1, size - 1);
    uint8_t failed = 0;
    if (g_Controller->ReloadAllDefinitions(&failed)) {
        g_Controller->EvaluateTodayHolidays();
        g_Controller->EvaluateSchedules();
        // The next input's reload replaces what this file set.
        PutBack(panel.saved, type);
        return 0;
    }
    if (type == kCardCountersKind || (type != 0 && failed != type))
        Fault("a damaged file is refused as another type", type, failed);
    // Named damaged and kept aside, as the start does.
    g_Controller->ReportFailedDefinition(failed);
    PutBack(panel.saved, type);
    if (!g_Controller->ReloadAllDefinitions(&failed))
        Fault("the saved database does not load again after a damaged file", type, failed);
    return 0;
}
