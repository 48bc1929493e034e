#pragma once
// The application version of this build, "a.b.c" (each 0-99). Hosts of this
// panel family read it in the controller information, the IP link definition
// and the firmware download's same-version test, and decide by it what the
// panel speaks: the panel reports the application version of the firmware
// line it implements, 3.01.16.
#define ZR5_APP_VERSION_TEXT "3.01.16"
const char* CoreVersionText();
