// The state of the event ring: where it starts and ends and how many records
// it holds. Shared by the ring and whoever reads its properties file.
#pragma once
#include <cstddef>
#include <cstdint>

// The properties file: six little-endian 32-bit words, 24 bytes.
struct EventPropertiesRecord {
    uint8_t overflowReadPosition[4];   // -1 = no overflow file
    uint8_t readPosition[4];
    uint8_t writePosition[4];
    uint8_t count[4];
    uint8_t state[4];
    uint8_t checksum[4];               // sum of the 24 bytes, this word as 0
};
static_assert(sizeof(EventPropertiesRecord) == 24, "EventPropertiesRecord is 24 bytes");
static_assert(offsetof(EventPropertiesRecord, readPosition) == 4, "read position at 4");
static_assert(offsetof(EventPropertiesRecord, writePosition) == 8, "write position at 8");
static_assert(offsetof(EventPropertiesRecord, count) == 12, "count at 12");
static_assert(offsetof(EventPropertiesRecord, state) == 16, "state at 16");
static_assert(offsetof(EventPropertiesRecord, checksum) == 20, "checksum at 20");

class CEventProperties {
public:
    static constexpr uint32_t kStateNormal = 0;
    static constexpr uint32_t kStateWarning = 2;
    static constexpr uint32_t kStateOverwrite = 4;
    static constexpr uint32_t kStateOverflowFailed = 8;
    static constexpr uint32_t kNoOverflow = 0xFFFFFFFFu;

    CEventProperties();
    virtual ~CEventProperties() = default;
    CEventProperties(const CEventProperties&) = default;
    CEventProperties& operator=(const CEventProperties&) = default;

    // The checksum field matches the file form of the other fields.
    virtual bool IsValid() const;
    // Empty ring: state, checksum, count 0; no overflow; positions 0.
    virtual void Reset();

    void ToRecord(EventPropertiesRecord& out) const;
    void FromRecord(const EventPropertiesRecord& in);
    // Sum of the 24 bytes with the checksum word counted as 0.
    static uint32_t Checksum(const EventPropertiesRecord& record);
    // Sets the checksum field from the other fields.
    void Seal();

    uint32_t state;
    uint32_t checksum;
    uint32_t count;
    uint32_t overflowReadPosition;
    uint32_t readPosition;
    uint32_t writePosition;
};
