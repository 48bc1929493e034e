#pragma once
#include <vector>
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

// An event carrying N flag bits, all delivered and cleared by one wait.
class PThreadEventSet {
public:
    explicit PThreadEventSet(unsigned bitCount) : m_bits(bitCount, false) {}
    void Set(unsigned bit);
    int Wait(std::vector<bool>& bits);
    int TimedWait(unsigned ms, std::vector<bool>& bits);
    unsigned Size() const { return static_cast<unsigned>(m_bits.size()); }

private:
    int WaitImpl(bool timed, unsigned ms, std::vector<bool>& bits);
    bool AnySet() const;

    PThreadMutex m_mutex;
    PThreadCondition m_cond;
    std::vector<bool> m_bits;
};
