// The door settings page of the four board doors: lock and opening times,
// contact and first request-to-exit input, unlock schedule, the door's
// reader and keypad, relay links, multi-swipe actions and alarm-system links.
//
// Threads: the handlers run on the web server or service thread under the
// request mutex and take the controller's component lock around their work.
#pragma once
#include <cstdint>
#include "platform/AnsiString.h"
#include "web/CWebProtocol.h"

static const unsigned kWebDoorCount = 4;

// FunctionCall "WebGetDoor"; asSave gives the "WebSaveDoor" request.
AnsiString WebGetDoor(CWebProtocol& web, uint16_t door, bool asSave);
// FunctionCall "WebSaveDoor" (request keys from web.Request()).
AnsiString WebSaveDoor(CWebProtocol& web, uint16_t door);

// Installs the handlers of "WebGetDoor" and "WebSaveDoor".
void RegisterDoorPages(CWebProtocol& web);
