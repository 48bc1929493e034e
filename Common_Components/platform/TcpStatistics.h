// The kernel's TCP counters by name, as /proc/net/snmp lists them.
#pragma once
#include <map>
#include <string>

class TcpStatistics {
public:
    // Stores a counter; a repeated name takes the later value.
    void Set(const std::string& name, int value) { m_values[name] = value; }
    // A counter that was not read reads as 0.
    int Get(const std::string& name) const;
    size_t Count() const { return m_values.size(); }

    int GetRtoAlgorithm() const { return Get("RtoAlgorithm"); }
    int GetRtoMin() const { return Get("RtoMin"); }
    int GetRtoMax() const { return Get("RtoMax"); }
    int GetMaxConn() const { return Get("MaxConn"); }
    int GetActiveOpens() const { return Get("ActiveOpens"); }
    int GetPassiveOpens() const { return Get("PassiveOpens"); }
    int GetAttemptFails() const { return Get("AttemptFails"); }
    int GetEstabResets() const { return Get("EstabResets"); }
    int GetCurrEstab() const { return Get("CurrEstab"); }
    int GetInSegs() const { return Get("InSegs"); }
    int GetOutSegs() const { return Get("OutSegs"); }
    int GetRetransSegs() const { return Get("RetransSegs"); }
    int GetInErrs() const { return Get("InErrs"); }
    int GetOutRsts() const { return Get("OutRsts"); }
    int GetInCsumErrors() const { return Get("InCsumErrors"); }

private:
    std::map<std::string, int> m_values;
};
