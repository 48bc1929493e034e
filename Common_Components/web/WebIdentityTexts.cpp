// The controller's identity in the text forms of the web pages.
#include "web/CWebProtocol.h"

#include "platform/BoardData.h"
#include "web/ControllerIdentity.h"


AnsiString CWebProtocol::MacAddressText() const
{
    return ::MacAddressText(reinterpret_cast<const PCB_DATA*>(m_settings.boardData));
}

AnsiString CWebProtocol::SerialNumberText(uint32_t serial)
{
    return ::SerialNumberText(serial);
}
