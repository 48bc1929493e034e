// Base of the web protocol: the language texts with which the web pages
// describe events and states. Until a language is loaded every entry holds
// its index as decimal text.
#pragma once
#include <cstdint>
#include "platform/AnsiString.h"

struct EventText {
    AnsiString Text;
    uint8_t ColorCode = 0;
};

enum WebLanguage : uint8_t { kWebEnglish = 0, kWebFrench = 1, kWebSpanish = 2, kWebItalian = 3 };

class CWebLanguage {
public:
    static constexpr unsigned kControllerEventCount = 97;
    static constexpr unsigned kEventsPieceCount = 33;

    CWebLanguage();
    virtual ~CWebLanguage();
    CWebLanguage(const CWebLanguage&) = delete;
    CWebLanguage& operator=(const CWebLanguage&) = delete;

    // The texts of a table entry; "" past the table.
    AnsiString ControllerEventText(unsigned n) const;
    AnsiString EventsPieceText(unsigned n) const;

    EventText aControllerEvents[kControllerEventCount];
    AnsiString aEventsPieces[kEventsPieceCount];
    // 1 once a language load has ended.
    volatile uint8_t LanguageLoaded = 0;
};
