// The "WebOperation" requests, named by their "OperationType". The popup
// query and the keep-alive are answered here; the commands to relays,
// doors and inputs, resets and the backup jobs join this table.
#include "web/CWebProtocol.h"

AnsiString CWebProtocol::ProcessWebOperation(const AnsiString& operationType, uint32_t, uint32_t)
{
    if (operationType == "Ping")
        return Ping();
    if (operationType == "GetPopupEvent")
        return GetPopupEvent();
    return kJsonResultError;
}

AnsiString CWebProtocol::Ping()
{
    return kJsonResultSuccess;
}

AnsiString CWebProtocol::GetPopupEvent()
{
    WebPopup popup;
    if (!PopPopup(popup))
        return kJsonResultSuccess;
    AnsiString answer(kJsonResultSuccess);
    answer = answer.Left(answer.Length() - 1) + ",";
    answer += JSON::AddValuePair("Popup", popup.text, false);
    answer += JSON::AddValuePair("Ex", PopupExtraText(popup.kind), true);
    return answer;
}
