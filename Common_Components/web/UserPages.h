// Installs the users page: FunctionCalls "WebGetUser" and "WebSaveUser",
// the operation "GetUserIndex" (installed under that name for the operation
// table), and the service-thread duties of the user list and the photos.
#pragma once

class CWebProtocol;
class CWebUserPages;

void RegisterUserPages(CWebProtocol& web);
// The users page object installed for that web protocol; null before.
CWebUserPages* UserPagesOf(CWebProtocol& web);
