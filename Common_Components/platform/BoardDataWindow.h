// Maps the board data window for the life of the object (one request).
#pragma once
#include "platform/BoardData.h"

class CBoardDataWindow {
public:
    CBoardDataWindow();
    ~CBoardDataWindow();
    CBoardDataWindow(const CBoardDataWindow&) = delete;
    CBoardDataWindow& operator=(const CBoardDataWindow&) = delete;

    // The mapped window; nullptr when it could not be mapped.
    DRIVER_GLOBALS* Get() const { return m_window; }

private:
    DRIVER_GLOBALS* m_window;
};
