/*
 * Looks counters up by name without adding missing names.
 */
#include "platform/TcpStatistics.h"

int TcpStatistics::Get(const std::string& name) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? 0 : it->second;
}
