/*
 * Provides the single instantiation promised by the header's extern template.
 */
#include "json/JSON.h"

template class BasicJson<ControllerJsonLayer>;
