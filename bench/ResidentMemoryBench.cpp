// Resident memory of the real ZR-5 on a simulated board: first a factory
// board without cards, then the same board restarted warm with 100,000
// extended cards in Cards.DAT and a full event ring. The loaded figure is set
// beside its limit, 1.5 times the raw records plus 8 MiB.
//
// Run as root: the benchmark makes its own network namespace.
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>
#include "ProgramRun.h"
#include "access/CCardManager.h"
#include "core/CEventBuffer.h"
#include "core/ComponentFile.h"
#include "platform/DebugLog.h"
#include "platform/TFileStreamParity.h"

namespace {

const unsigned kCards = 100000;
const double kMiB = 1024.0 * 1024.0;

// Cards.DAT as the card manager saves it: type 21, record size 75, the
// records, the checksum.
bool WriteCards(const std::string& path)
{
    std::mt19937_64 rng(20240501);
    std::set<CardNumber> numbers;
    while (numbers.size() < kCards)
        numbers.insert((rng() & 0xFFFFFFFFFFull) | 1);
    std::vector<uint8_t> file;
    for (uint32_t v : {21u, static_cast<uint32_t>(sizeof(CardRecord))})
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    for (CardNumber n : numbers) {
        CardRecord r;
        memset(&r, 0, sizeof(r));
        r.cardNumber = n;
        r.pin = CCardManager::BinaryToBcd(static_cast<uint32_t>(100000 + rng() % 900000));
        r.accessLevel = static_cast<uint8_t>(2 + rng() % 200);
        r.flags = kCardFlagExtended;
        r.startDate = MakePackedDate(2020, 1, 1);
        r.endDate = MakePackedDate(2030, 12, 31);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
        file.insert(file.end(), p, p + sizeof(r));
    }
    const uint32_t sum = TFileStreamParity::Checksum(file.data(), file.size());
    for (int i = 0; i < 4; ++i)
        file.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    return fclose(f) == 0 && ok;
}

// The component index lists the cards (type 21) as a host's download does:
// one more listed type.
bool ListCardsInIndex()
{
    uint8_t index[40];
    if (!ComponentFile::Read("/RamDisk/Index.DAT", 0, sizeof(index), index))
        return false;
    uint32_t count;
    memcpy(&count, index, 4);
    if (index[4 + 21] == 0)
        ++count;
    index[4 + 21] = 1;
    memcpy(index, &count, 4);
    return ComponentFile::Write("/RamDisk/Index.DAT", 0, sizeof(index), index);
}

// The ring filled to its capacity with records the host has not read.
bool FillRing(const std::string& root)
{
    setenv("ZR5_ROOT", root.c_str(), 1);
    std::unique_ptr<CEventBuffer> ring(new CEventBuffer("/RamDisk/EventBuffer/"));
    bool ok = ring->IsEnabled();
    // The program's own start-up events are already there.
    for (uint32_t i = ring->GetEventCount(); ok && i < CEventBuffer::kCapacity; ++i) {
        EventRecord r;
        memset(&r, 0, sizeof(r));
        r.code = 3;
        memcpy(r.data, &i, sizeof(i));
        ok = ring->AddEvent(r);
    }
    if (!ok || ring->GetEventCount() != CEventBuffer::kCapacity)
        fprintf(stderr, "the ring holds %u records, status %u\n", ring->GetEventCount(), ring->GetStatus());
    ok = ok && ring->GetEventCount() == CEventBuffer::kCapacity;
    ring.reset();
    ok = ok && ListCardsInIndex();
    unsetenv("ZR5_ROOT");
    return ok;
}

// The resident size once it has stopped growing (start-up work done).
unsigned long long SettledResident(const benchprogram::Program& program)
{
    unsigned long long last = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const unsigned long long now = program.StatusBytes("VmRSS");
        if (i >= 4 && now == last)
            break;
        last = now;
    }
    return last;
}

// A copy of the program's memory map with its resident sizes
// (/proc/<pid>/smaps) in the board root, for a look at what the figure is
// made of (ZR5_KEEP_ROOT=1 keeps it).
void SaveMemoryMap(const benchprogram::Program& program, const char* name)
{
    std::ifstream in("/proc/" + std::to_string(program.Pid()) + "/smaps");
    std::ofstream out(program.Root() + "/" + name);
    out << in.rdbuf();
}

}  // namespace

int main()
{
    DebugLog::Instance().SetWriteOnExit(false);
    std::string reason = EnterPrivateNetwork();
    if (!reason.empty()) {
        fprintf(stderr, "resident memory benchmark: %s\n", reason.c_str());
        return 2;
    }
    benchprogram::Program program;
    if (!program.MakeSerialPorts(reason) || !program.Start("power", reason)) {
        fprintf(stderr, "resident memory benchmark: %s\n", reason.c_str());
        return 2;
    }
    const unsigned long long base = SettledResident(program);
    const unsigned long long baseMapped = program.StatusBytes("VmSize");
    SaveMemoryMap(program, "smaps-empty.txt");
    if (!program.Stop(reason)) {
        fprintf(stderr, "resident memory benchmark: %s\n", reason.c_str());
        return 2;
    }

    const std::string root = program.Root();
    if (!WriteCards(root + "/RamDisk/Cards.DAT") || !FillRing(root)) {
        fprintf(stderr, "resident memory benchmark: the cards or the ring could not be written in %s\n",
                root.c_str());
        return 2;
    }
    if (!program.Start("warm", reason)) {
        fprintf(stderr, "resident memory benchmark: %s\n", reason.c_str());
        return 2;
    }
    const unsigned long long loaded = SettledResident(program);
    const unsigned long long peak = program.StatusBytes("VmHWM");
    SaveMemoryMap(program, "smaps-loaded.txt");
    if (!program.Stop(reason)) {
        fprintf(stderr, "resident memory benchmark: %s\n", reason.c_str());
        return 2;
    }

    const double cardBytes = static_cast<double>(kCards) * sizeof(CardRecord);
    const double ringBytes = static_cast<double>(CEventBuffer::kCapacity) * sizeof(EventRecord);
    const double limit = 1.5 * (cardBytes + ringBytes) + 8 * kMiB;
    printf("resident memory of the program (VmRSS once settled)\n");
    printf("  without cards, empty ring          %8.2f MiB (%.1f MiB mapped)\n", base / kMiB, baseMapped / kMiB);
    printf("  %u cards, ring of %u records  %8.2f MiB (peak %.2f MiB)\n", kCards, CEventBuffer::kCapacity,
           loaded / kMiB, peak / kMiB);
    printf("  raw records                        %8.2f MiB (cards %.2f, ring %.2f)\n",
           (cardBytes + ringBytes) / kMiB, cardBytes / kMiB, ringBytes / kMiB);
    printf("  limit 1.5 x raw + 8 MiB            %8.2f MiB; ratio %.2f: %s\n", limit / kMiB, loaded / limit,
           loaded <= limit ? "met" : "NOT met");
    // The cards alone take more than their raw size in memory: a smaller
    // growth means they were not loaded.
    if (loaded < base + static_cast<unsigned long long>(cardBytes)) {
        fprintf(stderr, "the program grew by %.2f MiB only: the cards were not loaded (see %s/program.log)\n",
                (static_cast<double>(loaded) - base) / kMiB, root.c_str());
        return 2;
    }
    return loaded <= limit ? 0 : 1;
}
