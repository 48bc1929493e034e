// The upward services of one area: every hook through which the area
// reaches a higher one, by name, with a check whether it is filled. Each
// area lists its own in one file (<Area>ServiceTable.cpp); the program's
// composition fills the hooks and checks every area's table at start-up.
//
// An entry is one of:
// - needed: it must be filled whenever the program runs;
// - needed in a mode: it must be filled while the mode holds (a module
//   poller exists, the OSDP side is on, ...); the mode is a check of its
//   own, named in the entry;
// - a known gap: nobody fills it yet; the reason says what is missing. A
//   gap does not stop the start but is listed; a gap that is filled is an
//   out-of-date list and reported as such.
#pragma once
#include <functional>
#include <string>
#include <vector>

class CServiceTable {
public:
    enum class Kind { Needed, NeededInMode, KnownGap };
    struct Entry {
        std::string name;                 // "<area>: <hook>"
        Kind kind = Kind::Needed;
        std::function<bool()> filled;
        std::function<bool()> modeHolds;  // needed in a mode: whether the board is in it
        std::string note;                 // the mode's condition, or the gap's reason
    };

    explicit CServiceTable(const std::string& area) : m_area(area) {}

    const std::string& Area() const { return m_area; }
    const std::vector<Entry>& Entries() const { return m_entries; }

    // A hook that must be filled.
    template <class Signature>
    void Need(const std::string& name, const std::function<Signature>& hook)
    {
        NeedCheck(name, FilledCheck(hook));
    }
    // An entry that is not a single std::function (an event handler, an
    // interface pointer): filled says whether it is there.
    void NeedCheck(const std::string& name, std::function<bool()> filled);

    // A hook that must be filled while modeHolds() is true.
    template <class Signature>
    void NeedInMode(const std::string& name, const std::function<Signature>& hook, std::function<bool()> modeHolds,
                    const std::string& condition)
    {
        NeedCheckInMode(name, FilledCheck(hook), std::move(modeHolds), condition);
    }
    void NeedCheckInMode(const std::string& name, std::function<bool()> filled, std::function<bool()> modeHolds,
                         const std::string& condition);

    // A hook that nobody fills yet, with the reason.
    template <class Signature>
    void Gap(const std::string& name, const std::function<Signature>& hook, const std::string& reason)
    {
        GapCheck(name, FilledCheck(hook), reason);
    }
    void GapCheck(const std::string& name, std::function<bool()> filled, const std::string& reason);

    // Names of the needed entries (and of those needed in a mode that holds)
    // that are empty now.
    std::vector<std::string> Missing() const;
    // The known gaps that are empty now, and those that are filled now.
    std::vector<const Entry*> OpenGaps() const;
    std::vector<std::string> FilledGaps() const;

private:
    template <class Signature>
    static std::function<bool()> FilledCheck(const std::function<Signature>& hook)
    {
        const std::function<Signature>* p = &hook;
        return [p] { return static_cast<bool>(*p); };
    }
    std::string FullName(const std::string& name) const { return m_area + ": " + name; }

    std::string m_area;
    std::vector<Entry> m_entries;
};

// Checks every table: logs each missing entry at level 1 ("missing upward
// service: <name>") and each open gap at level 3; true when nothing needed
// is missing.
bool CheckServiceTables(const std::vector<CServiceTable>& tables);
