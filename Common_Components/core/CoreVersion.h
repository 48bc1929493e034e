#pragma once
// The application version of this build, "a.b.c" (each 0-99).
#define ZR5_APP_VERSION_TEXT "1.00.01"
const char* CoreVersionText();
