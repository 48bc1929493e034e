// Error and state counts of a serial host link (or of the slave poller),
// with hourly counts and peaks of the error kinds and the reasons for the
// next statistics report to the host.
#pragma once
#include <cstddef>
#include <cstdint>

enum LinkStatisticsKind {
    kLinkReopened = 0,          // port closed and reopened (baud change)
    kLinkFramePassed = 1,       // a frame passed its check
    kLinkBaudSearchDone = 2,    // the baud search ran through every rate
    kLinkHostLost = 3,          // host communication lost
    kLinkEventsGivenUp = 4,
    kLinkCardListGivenUp = 5,
    kLinkComponentStatusGivenUp = 6,
    kLinkReportAsked = 7,       // the host asks for a report
    kLinkCheckError = 8,
    kLinkLengthError = 9,
    kLinkUnexpectedByte = 10,   // not a control byte while one was awaited
    kLinkEotReceived = 11,
    kLinkEnqReceived = 12,
    kLinkStatisticsKinds = 13
};

struct LinkStatistics {
    uint16_t totals[kLinkStatisticsKinds];
    uint16_t hourlyCounts[kLinkStatisticsKinds];
    uint16_t hourlyPeaks[kLinkStatisticsKinds];
    uint16_t reportReasons;
};
static_assert(sizeof(LinkStatistics) == 80, "LinkStatistics size");
static_assert(offsetof(LinkStatistics, hourlyCounts) == 26, "LinkStatistics hourly counts");
static_assert(offsetof(LinkStatistics, hourlyPeaks) == 52, "LinkStatistics hourly peaks");
static_assert(offsetof(LinkStatistics, reportReasons) == 78, "LinkStatistics report reasons");

// State that every link and the poller share.
struct LinkStatisticsShared {
    uint8_t linkUp;
    uint8_t hourWindowRunning;
    uint32_t hourWindowStart;
    uint8_t reportWindowRunning;
    uint8_t reportPending;
    uint32_t reportWindowStart;
    uint32_t pacingStart;
};

class CLinkStatistics {
public:
    static const uint32_t kHourMs = 3600000;
    static const uint32_t kReportSpacingMs = 1800000;
    static const uint16_t kReasonHostLost = 0x02;
    static const uint16_t kReasonGivenUp = 0x04;
    static const uint16_t kReasonAsked = 0x08;
    static const uint16_t kReasonReset = 0x10;

    // Milliseconds of the platform clock.
    typedef uint32_t (*Clock)();

    // shared nullptr: the process-wide state; clock nullptr: the monotonic clock.
    explicit CLinkStatistics(LinkStatisticsShared* shared = nullptr, Clock clock = nullptr);

    // Counts one event of a kind (kinds above 12 are ignored); reset clears
    // the counts and asks for a report instead.
    void Update(unsigned kind, bool reset = false);
    // Takes and clears the report reasons. The given-up reason goes out at
    // most once per half hour; one held back is sent when that time is over.
    uint16_t TakeReport();

    const LinkStatistics& Values() const { return m_values; }
    LinkStatisticsShared& Shared() { return *m_shared; }
    static LinkStatisticsShared& ProcessShared();

private:
    LinkStatistics m_values;
    LinkStatisticsShared* m_shared;
    Clock m_clock;
};
