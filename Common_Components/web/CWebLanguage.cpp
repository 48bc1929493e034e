#include "web/CWebLanguage.h"

CWebLanguage::CWebLanguage()
{
    // Controller events 95 and 96 have no text of their own.
    for (unsigned n = 0; n < kControllerEventCount - 2; ++n)
        aControllerEvents[n].Text = AnsiString(static_cast<int>(n));
    for (unsigned n = 0; n < kEventsPieceCount; ++n)
        aEventsPieces[n] = AnsiString(static_cast<int>(n));
}

CWebLanguage::~CWebLanguage() = default;

AnsiString CWebLanguage::ControllerEventText(unsigned n) const
{
    return n < kControllerEventCount ? aControllerEvents[n].Text : AnsiString();
}

AnsiString CWebLanguage::EventsPieceText(unsigned n) const
{
    return n < kEventsPieceCount ? aEventsPieces[n] : AnsiString();
}
