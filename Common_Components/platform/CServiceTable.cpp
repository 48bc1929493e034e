/*
 * Keeps named checks for the hooks of one area and evaluates them on demand. Adding an entry only
 * stores its check, so hooks may be listed before they are filled; each query then runs the checks
 * anew. A check made from a hook holds a pointer to it, so the hook must outlive the table and not
 * move. CheckServiceTables turns the queries into log lines and one answer for the start.
 */
#include "platform/CServiceTable.h"

#include "platform/DebugLog.h"

void CServiceTable::NeedCheck(const std::string& name, std::function<bool()> filled)
{
    Entry e;
    e.name = FullName(name);
    e.kind = Kind::Needed;
    e.filled = std::move(filled);
    m_entries.push_back(std::move(e));
}

void CServiceTable::NeedCheckInMode(const std::string& name, std::function<bool()> filled,
                                    std::function<bool()> modeHolds, const std::string& condition)
{
    Entry e;
    e.name = FullName(name);
    e.kind = Kind::NeededInMode;
    e.filled = std::move(filled);
    e.modeHolds = std::move(modeHolds);
    e.note = condition;
    m_entries.push_back(std::move(e));
}

void CServiceTable::GapCheck(const std::string& name, std::function<bool()> filled, const std::string& reason)
{
    Entry e;
    e.name = FullName(name);
    e.kind = Kind::KnownGap;
    e.filled = std::move(filled);
    e.note = reason;
    m_entries.push_back(std::move(e));
}

std::vector<std::string> CServiceTable::Missing() const
{
    std::vector<std::string> missing;
    for (const Entry& e : m_entries) {
        // The mode is asked first, so filled is not called while the mode is off. An entry without
        // a mode check is never needed, while one without a filled check counts as empty.
        bool needed = e.kind == Kind::Needed || (e.kind == Kind::NeededInMode && e.modeHolds && e.modeHolds());
        if (needed && !(e.filled && e.filled()))
            missing.push_back(e.kind == Kind::Needed ? e.name : e.name + " (" + e.note + ")");
    }
    return missing;
}

// The pointers lead into m_entries, so they are valid only until another entry is added or the
// table goes away.
std::vector<const CServiceTable::Entry*> CServiceTable::OpenGaps() const
{
    std::vector<const Entry*> open;
    for (const Entry& e : m_entries)
        if (e.kind == Kind::KnownGap && !(e.filled && e.filled()))
            open.push_back(&e);
    return open;
}

std::vector<std::string> CServiceTable::FilledGaps() const
{
    std::vector<std::string> filled;
    for (const Entry& e : m_entries)
        if (e.kind == Kind::KnownGap && e.filled && e.filled())
            filled.push_back(e.name);
    return filled;
}

// There is no early return: every table is checked, so one start lists all missing services
// together. Gaps are counted and logged but leave the result true.
bool CheckServiceTables(const std::vector<CServiceTable>& tables)
{
    bool complete = true;
    unsigned gaps = 0;
    for (const CServiceTable& table : tables) {
        for (const std::string& name : table.Missing()) {
            ZR5_LOG(1, "missing upward service: %s\n", name.c_str());
            complete = false;
        }
        for (const CServiceTable::Entry* gap : table.OpenGaps()) {
            ZR5_LOG(2, "upward service not wired yet: %s (%s)\n", gap->name.c_str(), gap->note.c_str());
            ++gaps;
        }
        for (const std::string& name : table.FilledGaps())
            ZR5_LOG(2, "upward service listed as a gap is wired: %s\n", name.c_str());
    }
    if (gaps != 0)
        ZR5_LOG(1, "%u upward services are not wired yet (known gaps)\n", gaps);
    if (!complete)
        ZR5_LOG(1, "the controller does not start: an upward service is missing\n");
    return complete;
}
