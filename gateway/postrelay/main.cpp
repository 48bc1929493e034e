/*
 * Runs the relay loop and passes its result on as exit status.
 */
#include "postrelay/PostRelay.h"

int main()
{
    return PostRelayMain();
}
