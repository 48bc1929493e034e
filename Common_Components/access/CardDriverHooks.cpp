/*
 * Hands every caller the same modifiable hook set.
 */
#include "access/CardDriverHooks.h"

CardDriverHooks& GetCardDriverHooks()
{
    // Built on first call, with every hook unset.
    static CardDriverHooks hooks;
    return hooks;
}
