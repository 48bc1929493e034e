#pragma once
// The application version of this build, "major.minor".
#define ZR5_APP_VERSION_TEXT "1.00"
const char* CoreVersionText();
