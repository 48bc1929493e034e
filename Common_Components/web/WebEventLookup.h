// What the event formatter needs from the web definitions and the web
// users: door names, the card index and the card formats. The web protocol
// object answers it; tests answer it with a small table.
#pragma once
#include <cstdint>
#include "access/CardNumber.h"
#include "platform/AnsiString.h"
#include "web/WebValueConversions.h"

class IWebEventLookup {
public:
    virtual ~IWebEventLookup() {}
    // The web name of door door (0-based); "" for a door without one.
    virtual AnsiString DoorName(unsigned door) const = 0;
    // Finds the web user that holds card. True with the user's index
    // (0..1999), name and first card number.
    virtual bool FindCardUser(CardNumber card, uint32_t& userIndex, AnsiString& userName,
                              CardNumber& firstCard) const = 0;
    // The display formats of the users' first and second cards (CF1, CF2).
    virtual CardFormatCode FirstCardFormat() const = 0;
    virtual CardFormatCode SecondCardFormat() const = 0;
};
