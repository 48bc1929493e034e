// The event log of the web pages: the service thread takes new records from
// the controller's event buffer once a second, turns the kinds the pages
// show into event objects and appends them to an archive text in memory,
//   {"Events":[{"DT":...},{"DT":...}]}
// When the text holds 1,000 events or about 128 KiB it is closed, encrypted
// with the device key and written as one of 60 archive files
// ("/NandDisk/HTML/Data/NNNEvents.JSON", used in rotation); only then are
// its records acknowledged in the event buffer. "GetEvents" answers the
// newest events from the open text, "DeleteEvents" clears the log.
//
// Threads: CaptureEvent, ArchiveEvents and DeleteArchives run on the web
// service thread, GetEvents and DeleteEvents on the request thread. The
// archive mutex is held while the text is closed, cleared or read; appends
// are made without it and published through the committed length, so a
// reader never sees a piece that is still being written.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include "core/EventRecord.h"
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"
#include "web/WebEventLookup.h"

class CController;
class CWebProtocol;

class CWebEventArchive : public IWebEventLookup {
public:
    static constexpr uint32_t kBufferSize = 131072;
    static constexpr uint32_t kFullLength = 130815;     // appends stop above this
    static constexpr uint32_t kPieceLimit = 255;
    static constexpr uint16_t kEventsPerArchive = 1000;
    static constexpr unsigned kEventsPerPass = 100;
    static constexpr unsigned kArchiveFiles = 60;
    static constexpr uint32_t kAnswerEventBytes = 31743;
    static constexpr unsigned kDeletionsPerPass = 35;
    static const char kArchiveFolder[];                 // "/NandDisk/HTML/Data/"

    // controller null: g_Controller.
    CWebEventArchive(CWebProtocol& web, CController* controller);
    ~CWebEventArchive() override;
    CWebEventArchive(const CWebEventArchive&) = delete;
    CWebEventArchive& operator=(const CWebEventArchive&) = delete;

    // Reads the next event record; 0 when none was read. The event object
    // of a shown kind is appended to out.
    uint32_t CaptureEvent(AnsiString& out);
    // One archive pass (service thread, once a second in host-link mode 4).
    void ArchiveEvents();
    // "GetEvents": mode 0 from the oldest event of the open text again,
    // 1 after the last event sent, 2 no events.
    void GetEvents(AnsiString& answer, uint8_t mode);
    // "DeleteEvents": {"Result":"Success"}.
    AnsiString DeleteEvents();
    // Deletes up to 35 archive files; clears the deletion request when done.
    void DeleteArchives();

    // "NNNEvents.JSON" of archive number n.
    static AnsiString ArchiveFileName(unsigned number);
    // The action list's refresh marker: true (and cleared) when its last
    // rebuild came from setting the clock. Unset: never.
    std::function<bool()> takeActionsTimeRefresh;

    // What tests look at.
    uint32_t ArchiveLength() const { return m_length.load(); }
    uint16_t ArchiveCount() const { return m_count.load(); }
    const char* ArchiveText() const { return m_buffer; }

    // The event formatter's view of the web definitions and users.
    AnsiString DoorName(unsigned door) const override;
    bool FindCardUser(CardNumber card, uint32_t& userIndex, AnsiString& userName,
                      CardNumber& firstCard) const override;
    CardFormatCode FirstCardFormat() const override;
    CardFormatCode SecondCardFormat() const override;

private:
    bool IsShown(const EventRecord& record) const;
    void Append(const AnsiString& piece);
    // Closes, encrypts and writes the text; false (text left open) when the
    // file could not be written.
    bool CloseArchive();
    void ClearText();
    void MarkDefinitionsChanged();

    CWebProtocol& m_web;
    CController* m_controller;
    char* m_buffer;                       // from the process pool
    std::atomic<uint32_t> m_length{0};   // committed bytes of text
    std::atomic<uint16_t> m_count{0};
    PThreadMutex m_mutex;
    bool m_readPositionSet = false;
    uint32_t m_readPosition = 0;
    uint16_t m_readArchive = 0;
    bool m_readArchiveTaken = false;
    bool m_closeFailed = false;
};
