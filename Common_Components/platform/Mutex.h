// Abstract lock interface.
#pragma once

class Mutex {
public:
    virtual ~Mutex() {}
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};
