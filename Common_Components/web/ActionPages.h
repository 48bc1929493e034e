// Installs the actions page: FunctionCalls "WebGetAction" and
// "WebSaveAction", the operation "GetActionIndex" (installed under that name
// for the operation table) and the action list duty of the service thread.
#pragma once

class CWebProtocol;
class CActions;
class CWebActionPages;

void RegisterActionPages(CWebProtocol& web, CActions* actions);
// The actions page object installed for that web protocol; null before.
CWebActionPages* ActionPagesOf(CWebProtocol& web);
