// The card-format driver of one card reader: up to eight reader drivers
// (DriverRecord), expanded into decoded card formats, the programming of the
// reader's co-processor channel, and the decoding of one read into a
// CardNumber that goes to the controller as a card event.
#pragma once
#include <cstdint>
#include "access/CardNumber.h"
#include "access/DriverRecord.h"

class CCardDriver {
public:
    static const unsigned kSlotCount = 8;
    static const unsigned kFormatCount = 16;
    static const unsigned kReaderCount = 16;
    static const unsigned kBufferSize = 32;   // code byte + 31 data bytes
    static const unsigned kDataSize = 31;
    static const unsigned kDataBits = kDataSize * 8;
    static const unsigned kDigitCount = kDataSize * 2;
    static const uint32_t kComponentType = 5;

    explicit CCardDriver(unsigned readerIndex);

    bool IsReady() const { return m_ready != 0; }
    unsigned GetReaderIndex() const { return m_readerIndex; }
    uint8_t GetDriverType() const { return m_types[0]; }
    uint8_t GetSlotType(unsigned slot) const { return slot < kSlotCount ? m_types[slot] : 0; }
    // The name inside the stored record of the slot (always terminated); null above 7.
    const char* GetDriverName(unsigned slot) const;
    // Name and option bytes of the driver applied last.
    const char* GetAppliedName() const { return m_name; }
    uint8_t GetOption1() const { return m_option1; }
    uint8_t GetOption2() const { return m_option2; }
    const DriverRecord* GetStoredRecord(unsigned slot) const
    {
        return slot < kSlotCount ? &m_stored[slot] : nullptr;
    }
    const DecodedCardFormat* GetDecodedFormat(unsigned index) const
    {
        return index < kFormatCount ? &m_formats[index] : nullptr;
    }

    void StoreDriverSlot(const DriverRecord& record, unsigned slot);
    void ClearDriverSlot(unsigned slot);
    int ApplyDriver(const DriverRecord& record, unsigned slot, bool store);
    void LoadDefaultDriver();
    void ConfigureReaderInput(unsigned slot);

    unsigned GetMaxBitCount() const;
    unsigned GetMaxDigitCount() const;

    // buffer: kBufferSize bytes as the reader hands them in. Returns the card
    // number posted, 0 when nothing was decoded.
    CardNumber DecodeCardData(const uint8_t* buffer);

    static int ValidateDriverRecord(const DriverRecord* record, uint16_t* sum);
    // "/windows/" + name + ".DRV"; 1 when it exists and holds exactly 242 bytes.
    static int ReadDriverFile(DriverRecord* record, const char* name);
    static int SaveCardDrivers();
    static bool LoadCardDrivers();

    static const char* DefaultDriverName() { return "CRD047"; }

private:
    // Result of one format's decoding.
    struct DecodeResult {
        bool valid;
        CardNumber number;
    };

    void ExpandRecord(const DriverRecord& record, unsigned slot);
    bool WiegandDriver(const DecodedCardFormat& format, uint8_t code, uint8_t* data, DecodeResult& result);
    bool ClockDataDriver(const DecodedCardFormat& format, uint8_t code, uint8_t* digits, DecodeResult& result);
    void UpdateSlotName(unsigned slot);
    void Post(uint16_t type, uint16_t sub, uint64_t value) const;

    uint8_t m_ready = 0;
    uint8_t m_readerIndex = 0;
    uint8_t m_option1 = 0;
    uint8_t m_option2 = 0;
    char m_name[DriverRecord::kNameSize + 1] = {};
    uint8_t m_types[kSlotCount] = {};
    DecodedCardFormat m_formats[kFormatCount] = {};
    DriverRecord m_stored[kSlotCount] = {};
    char m_slotNames[kSlotCount][DriverRecord::kNameSize + 1] = {};
};
