// Version of the controller program.
#include "core/CoreVersion.h"

const char* CoreVersionText()
{
    return ZR5_APP_VERSION_TEXT;
}
