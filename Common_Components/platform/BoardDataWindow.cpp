/*
 * Maps the window on construction and unmaps the same length on destruction, unless mapping
 * failed.
 */
#include "platform/BoardDataWindow.h"

#include "platform/BoardServices.h"

CBoardDataWindow::CBoardDataWindow()
    : m_window(static_cast<DRIVER_GLOBALS*>(my_mmap(kBoardDataWindowAddress, kBoardDataWindowSize)))
{
}

CBoardDataWindow::~CBoardDataWindow()
{
    if (m_window != nullptr)
        my_unmmap(m_window, kBoardDataWindowSize);
}
