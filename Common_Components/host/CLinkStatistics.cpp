/*
 * Counts link events per object and decides when the host gets a statistics report. Update adds to
 * the counts and collects reason bits; TakeReport hands those bits out once and clears them. The
 * link state and both time windows sit in the shared structure, so an event on one link affects
 * how the others count and report. No lock is taken here.
 */
#include "host/CLinkStatistics.h"

#include <cstring>
#include "platform/MonotonicTime.h"

namespace {
uint32_t MonotonicMs()
{
    timespec ts;
    GetMonotonicTime(ts);
    // The cut to 32 bits wraps after about 49.7 days; the users of this value therefore compare
    // unsigned differences, never the times themselves.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

inline void Saturating(uint16_t& v)
{
    if (v != 0xFFFF)
        ++v;
}
}  // namespace

LinkStatisticsShared& CLinkStatistics::ProcessShared()
{
    static LinkStatisticsShared shared = {};
    return shared;
}

CLinkStatistics::CLinkStatistics(LinkStatisticsShared* shared, Clock clock)
    : m_shared(shared != nullptr ? shared : &ProcessShared()), m_clock(clock != nullptr ? clock : &MonotonicMs)
{
    memset(&m_values, 0, sizeof(m_values));
    m_values.reportReasons = 1;   // the first poll is answered with a report
}

void CLinkStatistics::Update(unsigned kind, bool reset)
{
    LinkStatisticsShared& s = *m_shared;
    const uint32_t now = m_clock();
    // A reset ignores kind, leaves the link state alone and starts a new hour window.
    if (reset) {
        memset(m_values.totals, 0, sizeof(m_values.totals));
        memset(m_values.hourlyCounts, 0, sizeof(m_values.hourlyCounts));
        memset(m_values.hourlyPeaks, 0, sizeof(m_values.hourlyPeaks));
        m_values.reportReasons |= kReasonAsked | kReasonReset;
        s.hourWindowRunning = 1;
        s.hourWindowStart = now;
        return;
    }
    if (kind >= kLinkStatisticsKinds)
        return;
    switch (kind) {
    case kLinkReopened:
        // Counted only on the change from up to down, so repeated reopening of a dead link counts
        // once.
        if (s.linkUp) {
            s.linkUp = 0;
            Saturating(m_values.totals[kind]);
        }
        break;
    case kLinkFramePassed:
        if (!s.linkUp) {
            s.linkUp = 1;
            Saturating(m_values.totals[kind]);
        }
        break;
    case kLinkBaudSearchDone:
        Saturating(m_values.totals[kind]);
        break;
    case kLinkHostLost:
        Saturating(m_values.totals[kind]);
        m_values.reportReasons |= kReasonHostLost;
        break;
    case kLinkEventsGivenUp:
    case kLinkCardListGivenUp:
    case kLinkComponentStatusGivenUp:
        // While the link is down, giving up is expected and neither counts nor asks for a report.
        if (s.linkUp) {
            Saturating(m_values.totals[kind]);
            m_values.reportReasons |= kReasonGivenUp;
        }
        break;
    case kLinkReportAsked:
        m_values.reportReasons |= kReasonAsked;
        break;
    default:   // the error kinds 8..12
        if (s.linkUp)
            Saturating(m_values.totals[kind]);
        if (!s.hourWindowRunning) {
            s.hourWindowRunning = 1;
            s.hourWindowStart = now;
        }
        break;
    }
    // The unsigned difference survives the wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. Clearing comes
    // before the count below, so a late error opens the new hour with 1. Other kinds stop the
    // window until the next error.
    if (s.hourWindowRunning && static_cast<uint32_t>(now - s.hourWindowStart) > kHourMs) {
        memset(m_values.hourlyCounts, 0, sizeof(m_values.hourlyCounts));
        s.hourWindowStart = now;
        if (kind < kLinkCheckError)
            s.hourWindowRunning = 0;
    }
    // Unlike the totals, the hourly counts also grow while the link is down.
    if (kind >= kLinkCheckError) {
        // Held at the top rather than wrapping back to a small count.
        Saturating(m_values.hourlyCounts[kind]);
        if (m_values.hourlyCounts[kind] > m_values.hourlyPeaks[kind])
            m_values.hourlyPeaks[kind] = m_values.hourlyCounts[kind];
    }
}

uint16_t CLinkStatistics::TakeReport()
{
    LinkStatisticsShared& s = *m_shared;
    const uint32_t now = m_clock();
    uint16_t reasons = m_values.reportReasons;
    m_values.reportReasons = 0;
    bool released = false;
    // The spacing time is over. A reason held back goes out now and starts the next spacing; with
    // none held back the window closes. Given up at minute 0 and again at minute 10, the second is
    // reported by the first call from minute 30 on.
    if (s.reportWindowRunning && static_cast<uint32_t>(now - s.reportWindowStart) >= kReportSpacingMs) {
        if (s.reportPending) {
            s.reportPending = 0;
            reasons |= kReasonGivenUp;
            s.reportWindowStart = now;
            released = true;
        } else {
            s.reportWindowRunning = 0;
        }
    }
    // Skipped for a reason just released, which would otherwise be held back again at once.
    if ((reasons & kReasonGivenUp) && !released) {
        if (!s.reportWindowRunning) {
            s.reportWindowRunning = 1;
            s.reportWindowStart = now;
        } else {
            s.reportPending = 1;
            reasons &= static_cast<uint16_t>(~kReasonGivenUp);
        }
    }
    // A reset report also delays the next given-up report by the full spacing.
    if (reasons & kReasonReset) {
        s.reportWindowRunning = 1;
        s.reportWindowStart = now;
    }
    return reasons;
}
