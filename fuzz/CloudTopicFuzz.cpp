// Feeds arbitrary messages to the cloud link as the client library hands
// them on from the broker, with no broker and no network: the topic check
// that takes a payload as a command only on the link's own command topic
// (made from the device id of the stored cloud block), and the command
// handling behind it. The input:
//   byte 0   bits 0-3: the length of the device id (at most 15 bytes follow)
//            bit 4: the topic's length is handed on even without a NUL in it
//                   (the library gives one only for a topic that holds one)
//            bit 5: the message reaches a link that has no credentials yet
//   then     the device id, as the cloud block stores it
//   then     one byte: the topic's length; the topic
//   rest     the payload
// A message is taken as a command exactly when its topic, up to its length,
// is "tembrav1/ctrl/NCMD/" followed by the device id as the link keeps it
// (up to its first NUL, at most 7 characters); a link without credentials
// takes none.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CMQTT.h"
#include "platform/tests/TempBoardRoot.h"

// The MQTT client library keeps its per-process records until exit (as in
// scripts/lsan.supp); a direct run of the target knows it too.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpaho-mqtt3as.so\n";
}

namespace {
const char kCommandTopicBase[] = "tembrav1/ctrl/NCMD/";
// The device id the link keeps (its field of 8 bytes with the NUL).
const size_t kKeptDeviceId = 7;

struct Links {
    Links()
    {
        // The fetch of a firmware file by URL finds no download tool here,
        // so no fuzzed URL is ever sent anywhere.
        setenv("PATH", Root().Root().c_str(), 1);
        controller = new CController(false);
        protocol = new CCoreProtocol();
        provisioned = new CMQTT(protocol);
        fresh = new CMQTT(protocol);
    }
    static TempBoardRoot& Root()
    {
        static TempBoardRoot root;
        return root;
    }
    CController* controller;
    CCoreProtocol* protocol;
    CMQTT* provisioned;
    CMQTT* fresh;
};

[[noreturn]] void Fault(const char* what, const std::string& topic, const std::string& expected)
{
    fprintf(stderr, "cloud topic fuzz: %s (topic of %zu bytes, command topic \"%s\")\n", what, topic.size(),
            expected.c_str());
    abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Links* links = new Links();
    g_Controller = links->controller;
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    size_t at = 1;
    size_t idLength = setup & 0x0F;
    if (idLength > size - at)
        idLength = size - at;
    _VarlixSystem record;
    memset(&record, 0, sizeof record);
    memcpy(record.cloud.deviceId, data + at, idLength);
    at += idLength;
    memcpy(record.cloud.customerId, "cust1", 5);
    memcpy(record.cloud.password, "secret", 6);
    memcpy(record.cloud.brokerHost, "127.0.0.1", 9);
    record.cloud.brokerPort = 1883;
    record.cloud.provisioned = 1;

    size_t topicLength = at < size ? data[at++] : 0;
    if (topicLength > size - at)
        topicLength = size - at;
    // The library's copy of the topic: its bytes and a NUL behind them.
    std::vector<char> topic(data + at, data + at + topicLength);
    topic.push_back('\0');
    at += topicLength;
    const bool holdsNul = memchr(topic.data(), '\0', topicLength) != nullptr;
    const int lengthGiven = (holdsNul || (setup & 0x10) != 0) ? static_cast<int>(topicLength) : 0;
    const std::string seen = lengthGiven > 0 ? std::string(topic.data(), topicLength) : std::string(topic.data());

    CMQTT* link = links->provisioned;
    std::string expected;
    if (setup & 0x20) {
        link = links->fresh;
    } else {
        link->SetBrokerConfiguration(record);
        link->UseStoredCredentials();
        expected = std::string(kCommandTopicBase) +
                   std::string(record.cloud.deviceId, strnlen(record.cloud.deviceId, kKeptDeviceId));
        if (expected != link->State().commandTopic)
            Fault("the command topic is not made from the stored device id", seen, expected);
    }
    const bool taken = link->MessageArrived(topic.data(), lengthGiven, size > at ? data + at : nullptr,
                                            static_cast<int>(size - at));
    const bool forUs = !expected.empty() && seen == expected;
    if (taken != forUs)
        Fault(taken ? "a message on another topic was taken as a command"
                    : "a command on the command topic was ignored",
              seen, expected);
    ControllerEvent e;
    while (links->controller->TakeControllerEvent(&e)) {
    }
    return 0;
}
