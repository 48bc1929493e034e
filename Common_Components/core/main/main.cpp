// Entry of the controller program ZR-5.
#include "platform/DebugLog.h"

int main()
{
    SetLogLevel(1);
    return 0;
}
