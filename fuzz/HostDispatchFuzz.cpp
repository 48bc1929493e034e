// Feeds arbitrary bytes to the serial host-link layer over a link without a
// port: framing, address filter, message splitting by the length tables,
// the dispatcher and the answers. What the link sends must be a control
// byte or a frame that passes its check; nothing may read past a frame.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvaneCommon.h"
#include "host/SerialLinkFrame.h"
#include "platform/BoundedMemory.h"

namespace {
void Require(bool condition)
{
    if (!condition)
        abort();
}

class FuzzLink : public CCorvaneCommon {
public:
    explicit FuzzLink(CCoreProtocol* protocol) : CCorvaneCommon(protocol, nullptr, kRoleRs485) {}

protected:
    void ApplyPendingBaudRate() override {}
    void StartReceiveTimer(unsigned) override { m_receiver.Restart(); }
    void CountBadFrame() override {}
    void SendFrame(bool noAwait) override
    {
        ClearReply();
        if (!noAwait)
            m_reply.awaitingControlByte = 1;
        Require(m_answer.Size() >= 4 && m_answer.Size() <= SerialLink::kMaxFrameSize);
        Require(SerialLinkCheckFrame(m_answer.Frame()));
    }
    void SendControlByte(uint8_t byte) override { Require(SerialLinkIsControlByte(byte)); }
    void OnValidFrame() override {}
    void StartResponseTimer(unsigned ticks) override { Require(ticks >= 1 && ticks <= 16); }
    unsigned ShortInterByteTicks() const override { return 5; }
};

CController* Controller()
{
    static CController* controller = []() {
        // The simulated board root of this process (no event buffer).
        std::string root = "/tmp/zr5-dispatch-fuzz-" + std::to_string(getpid());
        mkdir(root.c_str(), 0755);
        setenv("ZR5_ROOT", root.c_str(), 1);
        // The fetch of a firmware file by URL finds no download tool here,
        // so no fuzzed URL is ever sent anywhere.
        setenv("PATH", root.c_str(), 1);
        // A refused bounded copy means a handler asked for an overrun.
        SetBoundedMemoryRefusalHook(abort);
        CController* c = new CController(false);
        return c;
    }();
    return controller;
}
}  // namespace

// Inputs of up to 1024 bytes (a few whole frames) unless -max_len says
// otherwise: every byte goes through the link under its lock, so the run
// time grows with the input, and longer inputs only repeat frames.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> args;
    static char maxLength[] = "-max_len=1024";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (*argc > 0 ? 1 : 0), maxLength);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CController* controller = Controller();
    g_Controller = controller;
    // The first byte chooses the controller's address and link mode.
    const uint8_t setup = size > 0 ? data[0] : 0;
    controller->definition.controllerAddress = static_cast<uint8_t>(0x80 | (setup & 0x1F));
    if (setup & 0x20)
        controller->definition.controllerAddress = 0;
    controller->definition.hostLinkMode = (setup >> 6) & 1;
    CCoreProtocol protocol;
    FuzzLink link(&protocol);
    for (size_t i = 1; i < size; ++i)
        link.FeedLinkByte(data[i]);
    link.OnResponseTimer(0);
    ControllerEvent e;
    while (controller->TakeControllerEvent(&e)) {
    }
    return 0;
}
