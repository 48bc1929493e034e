// Small types shared by the web protocol's parts.
#pragma once
#include <cstdint>
#include "platform/AnsiString.h"

// TCP port of the local request server.
constexpr uint16_t kWebRequestPort = 18708;

enum WebSessionLevel : uint8_t {
    kWebSessionNone = 0,
    kWebSessionOperator = 1,
    kWebSessionInstaller = 2,
};

// One piece of slow work handed to the service thread: {kind, subkind,
// argument, check, flag}; a restore job owns the file name text.
struct WebJob {
    uint32_t kind = 0;
    uint32_t subkind = 0;
    uint32_t argument = 0;
    uint32_t check = 0;
    uint32_t flag = 0;
    AnsiString text;
};

// A message for the page: kind 0 plain, 1 backup file ready, 2 error.
struct WebPopup {
    AnsiString text;
    uint16_t kind = 0;
};

// The frame of one local request and of its answer.
namespace WebRequestFrame {
constexpr unsigned kBufferSize = 32768;
constexpr unsigned kBlockSize = 16;
constexpr unsigned kLengthSize = 4;
enum Mode : uint8_t { kPlain = 0, kDeviceKey = 1, kSessionKey = 2 };
}  // namespace WebRequestFrame
