// The page objects that a registration function made for one web protocol,
// found again by the parts that must reach them (the administration page,
// the restore, the event query). Any thread.
#pragma once
#include <map>
#include <memory>
#include "platform/MutexLocker.h"
#include "platform/PThreadMutex.h"

class CWebProtocol;

template <class T>
class PageObjectRegistry {
public:
    static void Put(const CWebProtocol& web, const std::shared_ptr<T>& object)
    {
        MutexLocker lock(Mutex());
        Table()[&web] = object;
    }
    // Null when none was registered or its web protocol is gone.
    static T* Find(const CWebProtocol& web)
    {
        MutexLocker lock(Mutex());
        auto it = Table().find(&web);
        return it == Table().end() ? nullptr : it->second.lock().get();
    }

private:
    static PThreadMutex& Mutex()
    {
        static PThreadMutex mutex;
        return mutex;
    }
    static std::map<const CWebProtocol*, std::weak_ptr<T>>& Table()
    {
        static std::map<const CWebProtocol*, std::weak_ptr<T>> table;
        return table;
    }
};
