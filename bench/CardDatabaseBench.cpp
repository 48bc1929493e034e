// Card database at full size: 100,000 extended cards loaded from Cards.DAT,
// lookups by number and PIN, adds and deletes, and the save. Load and save
// are set beside a plain read and write of the same file, the resident
// memory beside the raw size of the records.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "access/CCardManager.h"
#include "platform/TFileStreamParity.h"

namespace {

const unsigned kCards = 100000;
const unsigned kRounds = 5;
const unsigned kLoadPairs = 15;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long ResidentBytes()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// CPU time of this thread (user + system) and wall-clock time, in seconds.
struct Times {
    double cpu = 0, wall = 0;
    static Times Now()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        Times t;
        t.cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        t.wall = ::Now();
        return t;
    }
    Times operator-(const Times& o) const
    {
        Times d;
        d.cpu = cpu - o.cpu;
        d.wall = wall - o.wall;
        return d;
    }
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The file read whole into a buffer of its size. With into null the buffer
// is mapped new for this read: its pages are taken from the system as the
// read fills them, as the load's are (the card manager's memory is given
// back between two loads). Otherwise into a buffer whose pages are already
// in memory. cpu -1 when the read failed.
Times TimedPlainRead(const std::string& path, size_t expected, uint8_t* into = nullptr)
{
    const Times start = Times::Now();
    size_t done = 0, size = 0;
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == expected) {
        size = expected;
        uint8_t* out = into;
        if (out == nullptr) {
            void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            out = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
        }
        while (out != nullptr && done < size) {
            const ssize_t n = read(fd, out + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        if (out != nullptr && into == nullptr)
            munmap(out, size);
    }
    if (fd >= 0)
        close(fd);
    Times t = Times::Now() - start;
    if (size == 0 || done != size)
        t.cpu = -1;
    return t;
}

// Write and flush to storage, as a durable save needs at the least.
bool PlainWrite(const std::string& path, const std::vector<uint8_t>& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == data.size() && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

void Line(const char* what, double value, const char* unit, const char* note = "")
{
    printf("  %-44s %12.3f %-6s %s\n", what, value, unit, note);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/zr5-cardbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl;
    setenv("ZR5_ROOT", root.c_str(), 1);
    mkdir((root + "/RamDisk").c_str(), 0755);
    const std::string cardsPath = root + "/RamDisk/Cards.DAT";

    // 100,000 distinct random numbers (up to 40 bits) with random 6-digit PINs.
    std::mt19937_64 rng(20240501);
    std::set<CardNumber> numbers;
    while (numbers.size() < kCards)
        numbers.insert((rng() & 0xFFFFFFFFFFull) | 1);
    std::vector<CardNumber> known(numbers.begin(), numbers.end());
    std::vector<uint8_t> file;
    for (uint32_t v : {21u, 75u})
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    std::vector<BcdPin> pins;
    for (CardNumber n : known) {
        CardRecord r;
        memset(&r, 0, sizeof(r));
        r.cardNumber = n;
        r.pin = CCardManager::BinaryToBcd(static_cast<uint32_t>(100000 + rng() % 900000));
        pins.push_back(r.pin);
        r.accessLevel = static_cast<uint8_t>(2 + rng() % 200);
        r.flags = kCardFlagExtended;
        r.startDate = MakePackedDate(2020, 1, 1);
        r.endDate = MakePackedDate(2030, 12, 31);
        r.endTime = 0x57;
        for (int i = 0; i < 12; ++i)
            r.levels[i] = static_cast<uint8_t>(rng());
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
        file.insert(file.end(), p, p + sizeof(r));
    }
    uint32_t sum = TFileStreamParity::Checksum(file.data(), file.size());
    for (int i = 0; i < 4; ++i)
        file.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    if (!PlainWrite(cardsPath, file)) {
        fprintf(stderr, "cannot write %s\n", cardsPath.c_str());
        return 1;
    }

    // Plain write + fsync of the same bytes (best of kRounds).
    double plainWrite = 1e9;
    for (unsigned i = 0; i < kRounds; ++i) {
        double t = Now();
        PlainWrite(root + "/RamDisk/Plain.DAT", file);
        plainWrite = std::min(plainWrite, Now() - t);
    }

    // Load beside a plain read, measured alike: each into fresh memory (the
    // read into a new buffer of the file's size, the load into a new card
    // manager, made and deleted outside the measurement), after one untimed
    // round of each (the file in the page cache, the allocator warmed up),
    // in pairs taken one after the other so that a busy spell of the shared
    // machine falls on both. The figure is the median over the pairs of the
    // thread's CPU time (user + system: what the work costs, whatever else
    // runs); the wall-clock medians are printed beside it. A read into a
    // buffer already in memory is printed too: the load beside it carries
    // the page faults of its fresh memory alone. The resident memory is
    // taken on the untimed load.
    std::vector<double> readCpu, loadCpu, readWall, loadWall, pairRatio, warmReadCpu;
    std::vector<uint8_t> warmBuffer(file.size(), 0);
    long rssBefore = 0, rssAfter = 0;
    CCardManager* manager = nullptr;
    for (unsigned i = 0; i <= kLoadPairs; ++i) {
        const Times read = TimedPlainRead(cardsPath, file.size());
        const Times warmRead = TimedPlainRead(cardsPath, file.size(), warmBuffer.data());
        if (read.cpu < 0 || warmRead.cpu < 0) {
            fprintf(stderr, "plain read of %s failed\n", cardsPath.c_str());
            return 1;
        }
        delete manager;
#if defined(__GLIBC__)
        // What the manager held goes back to the system: the load takes
        // fresh pages, as at the program's start.
        malloc_trim(0);
#endif
        const long before = ResidentBytes();
        manager = new CCardManager(nullptr);
        Times load;
        const Times start = Times::Now();
        const int ok = manager->LoadCards();
        load = Times::Now() - start;
        if (ok != 1 || manager->GetCardCount() != kCards) {
            fprintf(stderr, "load failed (%u cards)\n", manager->GetCardCount());
            return 1;
        }
        if (i == 0) {
            rssBefore = before;
            rssAfter = ResidentBytes();
            continue;
        }
        readCpu.push_back(read.cpu);
        loadCpu.push_back(load.cpu);
        readWall.push_back(read.wall);
        warmReadCpu.push_back(warmRead.cpu);
        loadWall.push_back(load.wall);
        pairRatio.push_back(load.cpu / read.cpu);
    }

    // Lookups by number.
    const unsigned kLookups = 1000000;
    std::vector<CardNumber> probeKnown(kLookups), probeUnknown(kLookups);
    for (unsigned i = 0; i < kLookups; ++i) {
        probeKnown[i] = known[rng() % kCards];
        probeUnknown[i] = (rng() & 0xFFFFFFFFFFull) & ~1ull;   // even: never a stored number
    }
    unsigned found = 0;
    CardHandle* handle = nullptr;
    double t = Now();
    for (CardNumber n : probeKnown)
        found += manager->FindCard(n, handle);
    double lookupKnown = (Now() - t) / kLookups;
    t = Now();
    for (CardNumber n : probeUnknown)
        found += manager->FindCard(n, handle);
    double lookupUnknown = (Now() - t) / kLookups;
    if (found != kLookups) {
        fprintf(stderr, "lookups found %u of %u\n", found, kLookups);
        return 1;
    }

    // Lookups by PIN (a walk over every card).
    const unsigned kPinLookups = 200;
    unsigned pinFound = 0;
    t = Now();
    for (unsigned i = 0; i < kPinLookups; ++i)
        pinFound += manager->FindCardByPin(pins[rng() % kCards]) != nullptr;
    double pinKnown = (Now() - t) / kPinLookups;
    t = Now();
    for (unsigned i = 0; i < kPinLookups; ++i)
        pinFound += manager->FindCardByPin(CCardManager::BinaryToBcd(static_cast<uint32_t>(rng() % 100000))) != nullptr;
    double pinUnknown = (Now() - t) / kPinLookups;

    // Deletes, then adds into the room they made, then adds at the limit
    // (each of those evicts a card).
    const unsigned kChanges = 2000;
    std::vector<CardNumber> victims;
    for (unsigned i = 0; i < kChanges; ++i)
        victims.push_back(known[(static_cast<size_t>(i) * 49999) % kCards]);
    std::sort(victims.begin(), victims.end());
    victims.erase(std::unique(victims.begin(), victims.end()), victims.end());
    t = Now();
    for (CardNumber n : victims)
        manager->DeleteCard(n);
    double del = (Now() - t) / victims.size();
    manager->FreeDeletedCards();
    CardRecord fresh;
    memset(&fresh, 0, sizeof(fresh));
    fresh.flags = kCardFlagExtended;
    fresh.accessLevel = 1;
    t = Now();
    for (unsigned i = 0; i < victims.size(); ++i) {
        fresh.cardNumber = (static_cast<CardNumber>(i) << 1) + 0x20000000000ull;
        manager->AddOrUpdateCard(&fresh, 0, false, false);
    }
    double add = (Now() - t) / victims.size();
    const unsigned kEvictions = 100;
    t = Now();
    for (unsigned i = 0; i < kEvictions; ++i) {
        fresh.cardNumber = (static_cast<CardNumber>(i) << 1) + 0x30000000000ull;
        manager->AddOrUpdateCard(&fresh, 0, false, true);
    }
    double addEvict = (Now() - t) / kEvictions;
    std::vector<CardNumber> present;
    while (present.size() < kLookups / 10) {
        CardNumber n = known[rng() % kCards];
        if (manager->FindCard(n, handle))
            present.push_back(n);
    }
    t = Now();
    for (CardNumber n : present) {
        fresh.cardNumber = n;
        manager->AddOrUpdateCard(&fresh, 15, false, false);
    }
    double update = (Now() - t) / present.size();
    manager->FreeDeletedCards();

    // Save (best of kRounds).
    double save = 1e9;
    for (unsigned i = 0; i < kRounds; ++i) {
        t = Now();
        int ok = manager->SaveCards();
        save = std::min(save, Now() - t);
        if (ok != 1) {
            fprintf(stderr, "save failed\n");
            return 1;
        }
    }
    uint32_t count = manager->GetCardCount();
    delete manager;

    const double raw = 75.0 * kCards;
    const double rss = static_cast<double>(rssAfter - rssBefore);
    printf("Card database, %u extended cards, file %zu bytes\n", kCards, file.size());
    Line("lookup by number, known", lookupKnown * 1e9, "ns", lookupKnown < 1e-6 ? "(target < 1000 ns: met)" : "(target < 1000 ns: MISSED)");
    Line("lookup by number, unknown", lookupUnknown * 1e9, "ns", lookupUnknown < 1e-6 ? "(target < 1000 ns: met)" : "(target < 1000 ns: MISSED)");
    Line("lookup by PIN, known", pinKnown * 1e9, "ns");
    Line("lookup by PIN, unknown", pinUnknown * 1e9, "ns");
    Line("delete a card", del * 1e9, "ns");
    Line("add a new card", add * 1e9, "ns");
    Line("add a new card at the limit (evicts one)", addEvict * 1e9, "ns");
    Line("update a known card", update * 1e9, "ns");
    char note[64];
    snprintf(note, sizeof(note), "(CPU; wall %.3f ms)", Median(readWall) * 1e3);
    Line("plain read of Cards.DAT, median", Median(readCpu) * 1e3, "ms", note);
    snprintf(note, sizeof(note), "(CPU; wall %.3f ms)", Median(loadWall) * 1e3);
    Line("LoadCards, median", Median(loadCpu) * 1e3, "ms", note);
    const double loadRatio = Median(pairRatio);
    snprintf(note, sizeof(note), "(target <= 5: %s; %u pairs, %.2f..%.2f)", loadRatio <= 5 ? "met" : "MISSED",
             kLoadPairs, *std::min_element(pairRatio.begin(), pairRatio.end()),
             *std::max_element(pairRatio.begin(), pairRatio.end()));
    Line("  load / plain read", loadRatio, "x", note);
    Line("plain read into memory already taken, median", Median(warmReadCpu) * 1e3, "ms", "(CPU)");
    Line("  load / that read (no page faults on one side)", Median(loadCpu) / Median(warmReadCpu), "x");
    Line("plain write + fsync of Cards.DAT", plainWrite * 1e3, "ms");
    Line("SaveCards (checksummed, atomic replace)", save * 1e3, "ms");
    snprintf(note, sizeof(note), "(target <= 5: %s)", save / plainWrite <= 5 ? "met" : "MISSED");
    Line("  save / plain write", save / plainWrite, "x", note);
    Line("raw records (100,000 x 75 bytes)", raw / 1048576.0, "MiB");
    Line("resident memory added by the database", rss / 1048576.0, "MiB");
    snprintf(note, sizeof(note), "(target <= 1.5: %s)", rss / raw <= 1.5 ? "met" : "MISSED");
    Line("  memory / raw records", rss / raw, "x", note);
    printf("  (%u cards at the end, %u PINs found)\n", count, pinFound);

    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", root.c_str());
    return 0;
}
