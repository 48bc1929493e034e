// The integration panels end to end: test plug-in libraries downloaded by
// host message 88 into the RAM disk and loaded, commands reaching them, their
// events and controller requests reaching the controller and the host, the
// refusals, and Integration.DAT.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "access/CDoor.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/HostCommunicationHandlers.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "host/CIntegration.h"
#include "host/IntegrationWiring.h"
#include "platform/BoardPath.h"
#include "platform/CHandleTable.h"
#include "platform/PlatformClock.h"
#include "platform/TFileStreamParity.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Append32(Bytes& b, uint32_t v)
{
    b.resize(b.size() + 4);
    Put32(b, b.size() - 4, v);
}

uint32_t Get32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t ByteSum(const Bytes& b)
{
    uint32_t sum = 0;
    for (uint8_t x : b)
        sum += x;
    return sum;
}

// The 13-byte panel command buffer.
Bytes PanelCommand(uint32_t element, uint32_t command, uint32_t value)
{
    Bytes b(13, 0);
    b[0] = 9;
    Put32(b, 1, element);
    Put32(b, 5, command);
    Put32(b, 9, value);
    return b;
}

std::string PluginFile(const std::string& variant)
{
    return std::string(ZR5_EPI_PLUGIN_DIR) + "/libepi_test_" + variant + ".so";
}

// The test's side of a loaded test plug-in.
struct Plugin {
    void* handle = nullptr;
    void (*reset)() = nullptr;
    unsigned (*count)() = nullptr;
    unsigned (*command)(unsigned, uint32_t*, uint8_t*, unsigned) = nullptr;
    unsigned (*resolved)(unsigned, uint8_t*, unsigned) = nullptr;
    void (*setEventData)(const uint8_t*, unsigned, uint8_t) = nullptr;
    void (*raise)(uint32_t, uint32_t, uint32_t) = nullptr;
    int (*request)(void*, uint32_t, uint32_t, uint32_t) = nullptr;
    void (*requestInNextCommand)(uint32_t) = nullptr;
    int (*hasControllerCallback)() = nullptr;

    // The commands received for a panel id, oldest first.
    std::vector<Bytes> Commands(uint32_t context) const
    {
        std::vector<Bytes> out;
        for (unsigned i = 0; i < count(); ++i) {
            uint8_t b[256];
            uint32_t c = 0;
            unsigned n = command(i, &c, b, sizeof(b));
            if (c == context)
                out.push_back(Bytes(b, b + n));
        }
        return out;
    }
    Bytes Last(uint32_t context) const
    {
        std::vector<Bytes> all = Commands(context);
        return all.empty() ? Bytes() : all.back();
    }
    Bytes LastResolved() const
    {
        uint8_t b[64];
        unsigned n = count() == 0 ? 0 : resolved(count() - 1, b, sizeof(b));
        return Bytes(b, b + n);
    }
};

template <typename T>
void Bind(void* handle, const char* name, T* out)
{
    void* p = dlsym(handle, name);
    memcpy(out, &p, sizeof(p));
}

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((root.Root() + "/RamDisk").c_str(), 0755);
        PlatformClock::StartManual();
        controller.reset(new CController(false));
        g_Controller = controller.get();
        controller->definition.localDecisionMode = 2;
        controller->AdoptEventBuffer(new CEventBuffer("/RamDisk/EventBuffer/"));
        ASSERT_NE(controller->EventBuffer(), nullptr);
        ASSERT_TRUE(controller->EventBuffer()->IsEnabled());
        InstallHostCommunicationHandlers(controller.get());
        memset(pcb, 0x5A, sizeof(pcb));
        integration = CreateIntegration(controller.get(), &protocol, nullptr, pcb);
        ASSERT_NE(integration, nullptr);
    }
    void TearDown() override
    {
        if (integration != nullptr)
            ReleaseIntegration(controller.get(), &protocol, nullptr, integration);
        for (auto& p : plugins)
            dlclose(p.second.handle);
        g_Controller = nullptr;
        controller.reset();
        PlatformClock::Reset();
    }

    CEpiMgr& Manager() { return integration->Manager(); }
    uint32_t State(uint32_t id) { return Manager().GetPanelState(id); }
    std::string RamDisk(const std::string& name) { return BoardPath("/RamDisk/" + name); }

    // A host message 88 for the panel with these data bytes; the command's result.
    int Host(uint32_t id, const Bytes& data) { return ExecuteMessage(Message88(id, data)); }
    int ExecuteMessage(const Bytes& m)
    {
        uint8_t answer[256] = {};
        return protocol.ExecuteCommand(m.data(), static_cast<unsigned>(m.size()), 0x81, answer);
    }
    static Bytes StartBuffer(uint32_t size, uint32_t sum, const std::string& name, uint16_t marker = 1)
    {
        Bytes b(75, 0);
        b[0] = 6;
        Put32(b, 1, size);
        Put32(b, 5, sum);
        memcpy(&b[9], name.data(), name.size() < 64 ? name.size() : 64);
        b[73] = static_cast<uint8_t>(marker);
        b[74] = static_cast<uint8_t>(marker >> 8);
        return b;
    }
    static Bytes Block(uint32_t offset, const Bytes& data, uint32_t count = UINT32_MAX)
    {
        Bytes b(9, 0);
        b[0] = 7;
        Put32(b, 1, offset);
        Put32(b, 5, count == UINT32_MAX ? static_cast<uint32_t>(data.size()) : count);
        b.reserve(b.size() + data.size());
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // The library file put in the RAM disk (as restored or downloaded
    // before), then the download start that finds it there. A file that is
    // there already is kept (it may be mapped by the loader).
    void Start(uint32_t id, const std::string& name, const std::string& variant = "full")
    {
        Bytes lib = ReadAll(PluginFile(variant));
        ASSERT_FALSE(lib.empty()) << variant;
        if (access(RamDisk(name).c_str(), F_OK) != 0)
            WriteAll(RamDisk(name), lib);
        ASSERT_EQ(Host(id, StartBuffer(static_cast<uint32_t>(lib.size()), ByteSum(lib), name)), 1);
    }
    // The loaded library of a RAM-disk file.
    Plugin& Attach(const std::string& name)
    {
        auto it = plugins.find(name);
        if (it != plugins.end())
            return it->second;
        Plugin p;
        p.handle = dlopen(RamDisk(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(p.handle, nullptr) << name;
        if (p.handle != nullptr) {
            Bind(p.handle, "EpiTest_Reset", &p.reset);
            Bind(p.handle, "EpiTest_CommandCount", &p.count);
            Bind(p.handle, "EpiTest_Command", &p.command);
            Bind(p.handle, "EpiTest_Resolved", &p.resolved);
            Bind(p.handle, "EpiTest_SetEventData", &p.setEventData);
            Bind(p.handle, "EpiTest_RaiseEvent", &p.raise);
            Bind(p.handle, "EpiTest_Request", &p.request);
            Bind(p.handle, "EpiTest_RequestInNextCommand", &p.requestInNextCommand);
            Bind(p.handle, "EpiTest_HasControllerCallback", &p.hasControllerCallback);
        }
        return plugins[name] = p;
    }
    // The messages 88 that the host links would send now.
    std::vector<Bytes> HostMessages()
    {
        std::vector<Bytes> out;
        uint8_t m[256];
        uint8_t code = 0;
        unsigned size = 0;
        while (protocol.TestNextEventToTransmit(m, sizeof(m), &code, &size))
            if (code == 88)
                out.push_back(Bytes(m, m + size));
        return out;
    }
    std::vector<ControllerEvent> Posted()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }
    static Bytes Message88(uint32_t id, const Bytes& data)
    {
        Bytes m(7, 0);
        m[0] = 88;
        m[1] = static_cast<uint8_t>(6 + data.size());
        Put32(m, 2, id);
        m[6] = static_cast<uint8_t>(data.size());
        m.reserve(m.size() + data.size());
        m.insert(m.end(), data.begin(), data.end());
        return m;
    }

    ScopedBoardRoot root;
    std::unique_ptr<CController> controller;
    CCoreProtocol protocol;
    CIntegration* integration = nullptr;
    uint8_t pcb[1024];
    std::map<std::string, Plugin> plugins;
};

// Configuration and component bytes as the host sends them.
const Bytes kConfiguration5 = {3, 6, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
const Bytes kConfiguration9 = {3, 0, 1, 2, 3, 4, 5, 6};
const Bytes kComponent5 = {4, 2, 0x34, 0x12, 0, 0, 7, 7};
const Bytes kComponent9 = {4, 0, 0x10, 0, 0, 0};

TEST_F(IntegrationTest, DownloadedLibraryServesTheHostInBothDirections)
{
    const Bytes lib = ReadAll(PluginFile("full"));
    ASSERT_GT(lib.size(), 1000u);
    ASSERT_EQ(Host(5, StartBuffer(static_cast<uint32_t>(lib.size()), ByteSum(lib), "panel.so")), 1);
    EXPECT_EQ(State(5), 9u);
    for (size_t offset = 0; offset < lib.size(); offset += 200) {
        Bytes chunk(lib.begin() + offset, lib.begin() + std::min(lib.size(), offset + 200));
        ASSERT_EQ(Host(5, Block(static_cast<uint32_t>(offset), chunk)), 1);
    }
    EXPECT_EQ(State(5), 5u);
    EXPECT_EQ(ReadAll(RamDisk("panel.so")), lib);
    // Announced to the host: the start (kind 4) and the finished download
    // (kind 5), each with the panel's state.
    std::vector<Bytes> messages = HostMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (Bytes{88, 10, 5, 0, 0, 0, 4, 4, 5, 1, 0}));
    EXPECT_EQ(messages[1], (Bytes{88, 8, 5, 0, 0, 0, 2, 5, 5}));

    // Host to panel: configuration, component and any other code reach the library.
    Plugin& p = Attach("panel.so");
    ASSERT_NE(p.count, nullptr);
    for (const Bytes& data : {kConfiguration5, kComponent5, Bytes{13, 1, 2}}) {
        ASSERT_EQ(Host(5, data), 1);
        EXPECT_EQ(p.Last(5), data);
    }
    EXPECT_EQ(Manager().Record(0).image.configurationLength, kConfiguration5.size());
    EXPECT_EQ(Manager().ComponentCount(), 1u);
    unsigned modified = 0;
    for (const ControllerEvent& e : Posted())
        modified += e.type == CONTROLLER_EVENT_COMPONENT_MODIFIED && e.sub == 25;
    EXPECT_EQ(modified, 2u);

    // Panel to host: the library's event becomes message 88 with its data,
    // fetched with [5][kind]; a count above the room is held to the room.
    const uint8_t data[] = {0xA1, 0xA2, 0xA3};
    p.setEventData(data, 3, 0);
    p.raise(5, 6, 3);
    p.setEventData(data, 3, 200);
    p.raise(5, 6, 2);
    messages = HostMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (Bytes{88, 9, 5, 0, 0, 0, 3, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(messages[1], (Bytes{88, 8, 5, 0, 0, 0, 2, 0xA1, 0xA2}));
    EXPECT_EQ(p.Last(5), (Bytes{5, 6}));
}

TEST_F(IntegrationTest, PanelCommandsReachTheLoadedPanelsTheyName)
{
    Start(5, "a.so");
    Start(9, "b.so");
    ASSERT_EQ(State(5), 5u);
    ASSERT_EQ(State(9), 5u);
    Plugin& a = Attach("a.so");
    Plugin& b = Attach("b.so");
    ASSERT_EQ(Host(5, kComponent5), 1);

    // Element 0: every loaded panel.
    integration->SendToPanels(0, 14, 0);
    EXPECT_EQ(a.Last(5), (Bytes{9, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b.Last(9), (Bytes{9, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0}));
    // Code 19: the raw buffer unchanged to both.
    uint8_t raw[10] = {13, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint32_t handle = CHandleTable::Instance().Register(raw);
    integration->SendToPanels(handle, 19, 10);
    CHandleTable::Instance().Unregister(handle);
    EXPECT_EQ(a.Last(5), Bytes(raw, raw + 10));
    EXPECT_EQ(b.Last(9), Bytes(raw, raw + 10));
    // A panel id, then a component id, reach only their panel.
    a.reset();
    b.reset();
    integration->SendToPanels(9, 2, 0);
    EXPECT_TRUE(a.Commands(5).empty());
    EXPECT_EQ(b.Last(9), PanelCommand(9, 2, 0));
    integration->SendToPanels(0x1234, 17, 3);
    EXPECT_EQ(a.Last(5), PanelCommand(0x1234, 17, 3));
    EXPECT_EQ(b.Commands(9).size(), 1u);
    integration->SendToPanels(77, 6, 1);
    EXPECT_EQ(a.Commands(5).size() + b.Commands(9).size(), 2u);
    // The controller's hook and the card drivers' hook are the same bridge.
    controller->sendToPanels(0, 16, 4);
    EXPECT_EQ(a.Last(5), PanelCommand(0, 16, 4));
}

TEST_F(IntegrationTest, ControllerRequestsAreAnsweredOrReachTheController)
{
    Start(5, "a.so");
    Start(9, "b.so");
    Plugin& a = Attach("a.so");
    Plugin& b = Attach("b.so");
    uint8_t block[kEpiRequestBlockSize] = {};
    Posted();

    // 10: with the guards the block's first word receives the board data's handle.
    ASSERT_EQ(a.request(block, 1, 10, 2), 1);
    EXPECT_EQ(Get32(block), 0u);
    a.request(block, kEpiSignatureGuardA, 10, kEpiSignatureGuardB);
    EXPECT_EQ(CEpi::ResolveHandle(Get32(block)), static_cast<void*>(pcb));
    // 12 with its guard for door 65535: availability 1 at once.
    a.request(block, 0, 12, kEpiReaderGuard);
    EXPECT_EQ(block[35], 1);
    EXPECT_TRUE(Posted().empty());

    // 12 without the guard, and 30 from a library thread, go to the
    // controller; the block travels as a handle.
    a.request(block, 3, 12, 7);
    std::thread([&] { a.request(block, 2, 30, 1); }).join();
    std::vector<ControllerEvent> posted = Posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_INTEGRATION_REQUEST);
    EXPECT_EQ(posted[0].sub, 12);
    EXPECT_EQ(CEpi::ResolveHandle(static_cast<uint32_t>(posted[0].value)), static_cast<void*>(block));
    EXPECT_EQ(posted[0].value >> 32, 3u + 7u * 65536u);
    EXPECT_EQ(posted[1].sub, 30);
    EXPECT_EQ(posted[1].value >> 32, 2u + 65536u);

    // 18: every loaded library, the calling one included, also when the
    // request comes from within one of its commands.
    const Bytes wireless = PanelCommand(0, 15, 1);
    a.request(nullptr, 0, 18, 0);
    EXPECT_EQ(a.Last(5), wireless);
    EXPECT_EQ(b.Last(9), wireless);
    a.reset();
    b.reset();
    a.requestInNextCommand(18);
    integration->SendToPanels(5, 12, 0);
    EXPECT_EQ(a.Commands(5), (std::vector<Bytes>{PanelCommand(5, 12, 0), wireless}));
    EXPECT_EQ(b.Commands(9), (std::vector<Bytes>{wireless}));

    // 19 reaches the request handler, whose answer reaches the panels with
    // its record behind a handle that is valid for the call only.
    a.request(block, 1, 19, 0);
    posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    controller->ProcessControllerEvent(posted[0]);
    const Bytes last = a.Last(5);
    ASSERT_EQ(last.size(), 13u);
    EXPECT_EQ(Get32(&last[5]), 10u);
    EXPECT_EQ(a.LastResolved(), (Bytes{10, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(CEpi::ResolveHandle(Get32(&last[9])), nullptr);
}

TEST_F(IntegrationTest, HandlesInPanelCommandsAre32BitAndLiveForTheCall)
{
    static_assert(sizeof(EpiControllerCommand) == 13, "the value field stays 32 bits wide");
    Start(5, "a.so");
    Plugin& a = Attach("a.so");
    // A door's unlock command with its action description.
    const uint8_t description[10] = {10, 3, 2, 5, 0, 0, 0, 0x01, 0x01, 1};
    ASSERT_TRUE(static_cast<bool>(CDoor::Services().sendToPanels));
    CDoor::Services().sendToPanels(11, description, sizeof(description));
    const Bytes last = a.Last(5);
    ASSERT_EQ(last.size(), 13u);
    EXPECT_EQ(Get32(&last[5]), 11u);
    EXPECT_EQ(a.LastResolved(), Bytes(description, description + 10));
    EXPECT_NE(Get32(&last[9]), 0u);
    EXPECT_EQ(CEpi::ResolveHandle(Get32(&last[9])), nullptr);
}

TEST_F(IntegrationTest, LibrariesThatCannotServeAreRefused)
{
    WriteAll(RamDisk("text.so"), Bytes{'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 'b', '\n'});
    const Bytes text = ReadAll(RamDisk("text.so"));
    ASSERT_EQ(Host(3, StartBuffer(static_cast<uint32_t>(text.size()), ByteSum(text), "text.so")), 1);
    EXPECT_EQ(State(3), 7u);
    Start(4, "noevent.so", "noevent");
    EXPECT_EQ(State(4), 7u);
    EXPECT_EQ(Manager().GetPanelEpi(4), nullptr);
    // Commands to a panel whose library did not load are dropped.
    EXPECT_EQ(Host(4, kConfiguration5), 1);
    EXPECT_EQ(Manager().Record(1).image.configurationLength, 0);

    // Without EPI_SetEventCallback the library is opened but never called.
    {
        CEpi epi(AnsiString(RamDisk("noevent.so")), &CIntegration::OnPanelEvent, 4);
        EXPECT_TRUE(epi.IsOpen());
        EXPECT_FALSE(epi.IsUsable());
        Plugin& p = Attach("noevent.so");
        ASSERT_NE(p.count, nullptr);
        const uint8_t command[] = {13, 0};
        EXPECT_EQ(epi.Command(command, 2), CEpi::kNotUsable);
        EXPECT_EQ(p.count(), 0u);
    }
    EXPECT_EQ(Attach("noevent.so").count(), 0u);

    // A library refusing the controller callback stays usable.
    integration->ClearAll();
    Start(6, "refuse.so", "refuse");
    EXPECT_EQ(State(6), 5u);
    Plugin& r = Attach("refuse.so");
    EXPECT_EQ(r.hasControllerCallback(), 0);
    EXPECT_FALSE(Manager().GetPanelEpi(6)->TakesRequests());
    integration->SendToPanels(0, 12, 0);
    EXPECT_EQ(r.Last(6), PanelCommand(0, 12, 0));
}

TEST_F(IntegrationTest, LibraryNamesWithPathPartsAreRefused)
{
    const Bytes lib = ReadAll(PluginFile("full"));
    mkdir(RamDisk("sub").c_str(), 0755);
    const std::string names[] = {"../escape.so", "sub/x.so", "sub\\x.so", "..", ".", "", "a..b.so",
                                 std::string(64, 'n')};
    uint32_t id = 20;
    for (const std::string& name : names) {
        EXPECT_EQ(Host(id, StartBuffer(static_cast<uint32_t>(lib.size()), ByteSum(lib), name)), 1) << name;
        EXPECT_EQ(Manager().FindPanel(id), -1) << name;
        ++id;
    }
    EXPECT_NE(access(BoardPath("/escape.so").c_str(), F_OK), 0);
    EXPECT_NE(access(RamDisk("sub/x.so").c_str(), F_OK), 0);
    // A start without its marker, or shorter than a start buffer, does nothing either.
    Bytes start = StartBuffer(static_cast<uint32_t>(lib.size()), ByteSum(lib), "ok.so", 0);
    EXPECT_EQ(Host(30, start), 1);
    start = StartBuffer(static_cast<uint32_t>(lib.size()), ByteSum(lib), "ok.so");
    start.resize(74);
    EXPECT_EQ(Host(31, start), 1);
    EXPECT_EQ(Manager().FindPanel(30), -1);
    EXPECT_EQ(Manager().FindPanel(31), -1);
}

TEST_F(IntegrationTest, DownloadBlocksFollowTheReceivedCount)
{
    const Bytes data(300, 0x11);
    // 1000 bytes in blocks of 300 (larger than message 88 carries, so given
    // to the manager): still open after the fourth (1200 received); a
    // repeated block changes nothing.
    ASSERT_EQ(Host(5, StartBuffer(1000, 1000 * 0x11, "big.so")), 1);
    auto block = [this](uint32_t offset, const Bytes& bytes) {
        const Bytes b = Block(offset, bytes);
        return Manager().DownloadLibraryBlock(5, b.data(), static_cast<unsigned>(b.size()));
    };
    EXPECT_FALSE(block(0, data));
    EXPECT_FALSE(block(300, data));
    EXPECT_FALSE(block(300, Bytes(300, 0x22)));
    EXPECT_EQ(Manager().Record(0).received, 600u);
    EXPECT_FALSE(block(600, data));
    EXPECT_FALSE(block(900, data));
    EXPECT_EQ(Manager().Record(0).received, 1200u);
    EXPECT_EQ(State(5), 9u);
    EXPECT_EQ(ReadAll(RamDisk("big.so")), Bytes(1200, 0x11));
    // A block claiming more data than it carries changes nothing.
    ASSERT_EQ(Host(6, StartBuffer(1000, 0, "gap.so")), 1);
    Host(6, Block(0, Bytes(100, 1), 200));
    EXPECT_EQ(Manager().Record(1).received, 0u);
    HostMessages();
    // A block that skips ahead removes the panel; the host sees state 6.
    Host(6, Block(0, Bytes(100, 1)));
    Host(6, Block(300, Bytes(100, 1)));
    EXPECT_EQ(Manager().FindPanel(6), -1);
    std::vector<Bytes> messages = HostMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Bytes{88, 8, 6, 0, 0, 0, 2, 5, 6}));
    // A wrong byte sum removes the panel too.
    ASSERT_EQ(Host(7, StartBuffer(10, 1, "sum.so")), 1);
    Host(7, Block(0, Bytes(10, 1)));
    EXPECT_EQ(Manager().FindPanel(7), -1);
}

TEST_F(IntegrationTest, NewPanelsTakeARecordByLibraryAndId)
{
    // The same library for a smaller id is refused, for a greater id it
    // replaces the first panel, which is announced as a status of 7 bytes.
    Start(10, "a.so");
    Start(8, "a.so");
    EXPECT_EQ(Manager().FindPanel(8), -1);
    EXPECT_EQ(State(10), 5u);
    HostMessages();
    Start(12, "a.so");
    EXPECT_EQ(Manager().FindPanel(10), -1);
    EXPECT_EQ(Manager().FindPanel(12), 0);
    std::vector<Bytes> messages = HostMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (Bytes{88, 13, 10, 0, 0, 0, 7, 3, 6, 0, 0, 0, 0, 0}));
    // The same library started again for its loaded panel: a status command only.
    Plugin& a = Attach("a.so");
    a.reset();
    Start(12, "a.so");
    EXPECT_EQ(a.Commands(12), (std::vector<Bytes>{Bytes{2}}));
    EXPECT_EQ(State(12), 5u);
    // Both records taken by panels 5 and 9: 3 is refused, 7 replaces 5.
    integration->ClearAll();
    Start(5, "p5.so");
    Start(9, "p9.so");
    Start(3, "p3.so");
    EXPECT_EQ(Manager().FindPanel(3), -1);
    Start(7, "p7.so");
    EXPECT_EQ(Manager().FindPanel(5), -1);
    EXPECT_EQ(Manager().FindPanel(7), 0);
    EXPECT_EQ(Manager().FindPanel(9), 1);
}

class IntegrationFileTest : public IntegrationTest {
protected:
    // Panels 5 and 9, each configured with one component.
    void Configure()
    {
        Start(5, "a.so");
        Start(9, "b.so");
        ASSERT_EQ(Host(5, kConfiguration5), 1);
        ASSERT_EQ(Host(5, kComponent5), 1);
        ASSERT_EQ(Host(9, kConfiguration9), 1);
        ASSERT_EQ(Host(9, kComponent9), 1);
    }
    static Bytes Image(uint32_t id, const std::string& name, const Bytes& lib, const Bytes& configuration)
    {
        Bytes b(77, 0);
        Put32(b, 0, id);
        memcpy(&b[4], name.data(), name.size());
        Put32(b, 68, static_cast<uint32_t>(lib.size()));
        Put32(b, 72, ByteSum(lib));
        b[76] = static_cast<uint8_t>(configuration.size());
        b.insert(b.end(), configuration.begin(), configuration.end());
        return b;
    }
    static Bytes Entry(uint32_t id, const Bytes& component)
    {
        Bytes b(4, 0);
        Put32(b, 0, id);
        b.push_back(static_cast<uint8_t>(component.size()));
        b.insert(b.end(), component.begin(), component.end());
        b.resize(20 + component[1], 0);
        return b;
    }
    static Bytes Sealed(const Bytes& payload)
    {
        Bytes b = payload;
        Append32(b, TFileStreamParity::Checksum(payload.data(), payload.size()));
        return b;
    }
    std::string File() { return RamDisk("Integration.DAT"); }
};

TEST_F(IntegrationFileTest, SavedByteForByteAndLoadedBackIntoThePanels)
{
    Configure();
    ASSERT_TRUE(integration->Save());
    const Bytes lib = ReadAll(PluginFile("full"));
    Bytes expected;
    Append32(expected, 25);
    Append32(expected, 2);
    for (auto panel : {std::make_pair(5u, std::string("a.so")), std::make_pair(9u, std::string("b.so"))}) {
        const Bytes& configuration = panel.first == 5 ? kConfiguration5 : kConfiguration9;
        const Bytes image = Image(panel.first, panel.second, lib, configuration);
        Append32(expected, static_cast<uint32_t>(image.size()));
        expected.insert(expected.end(), image.begin(), image.end());
        Append32(expected, 1);
        const Bytes entry = Entry(panel.first, panel.first == 5 ? kComponent5 : kComponent9);
        Append32(expected, static_cast<uint32_t>(entry.size()));
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    const Bytes saved = ReadAll(File());
    EXPECT_EQ(saved, Sealed(expected));

    // A new bridge loads the file; at the end of configuration each panel
    // gets its configuration, its own components and the end command.
    Plugin& a = Attach("a.so");
    Plugin& b = Attach("b.so");
    ReleaseIntegration(controller.get(), &protocol, nullptr, integration);
    integration = CreateIntegration(controller.get(), &protocol, nullptr, pcb);
    a.reset();
    b.reset();
    ASSERT_TRUE(integration->Load());
    EXPECT_EQ(State(5), 6u);
    EXPECT_EQ(Manager().ComponentCount(), 2u);
    integration->EndOfConfiguration();
    EXPECT_EQ(State(5), 5u);
    EXPECT_EQ(State(9), 5u);
    EXPECT_EQ(a.Commands(5), (std::vector<Bytes>{kConfiguration5, kComponent5, Bytes{11}}));
    EXPECT_EQ(b.Commands(9), (std::vector<Bytes>{kConfiguration9, kComponent9, Bytes{11}}));
    ASSERT_TRUE(integration->Save());
    EXPECT_EQ(ReadAll(File()), saved);
    // The owner of component type 25 is the bridge.
    EXPECT_TRUE(controller->SaveComponentTypeById(25, 0));
}

TEST_F(IntegrationFileTest, DamagedFilesAreRefusedAndLeaveBothRecordsFree)
{
    Configure();
    ASSERT_TRUE(integration->Save());
    const Bytes saved = ReadAll(File());
    const Bytes payload(saved.begin(), saved.end() - 4);
    const size_t n0 = 8;                      // n of panel 5
    const size_t image0 = n0 + 4;             // its image
    const size_t m0 = image0 + 91 + 4;        // m of its component
    struct Damage {
        const char* what;
        size_t at;
        uint32_t value;   // u32 written there
        bool seal;
    };
    const Damage damages[] = {
        {"checksum", 20, 0x77777777, false},
        {"type", 0, 24, true},
        {"panel count", 4, 3, true},
        {"panel count negative", 4, 0x80000000u, true},
        {"image too short", n0, 76, true},
        {"image too long", n0, 318, true},
        {"configuration length", image0 + 76, 0x0D0D0D0D, true},
        {"library name", image0 + 4, 0x2F2E2E2F, true},
        {"library sum", image0 + 72, 1, true},
        {"component too long", m0, 257, true},
        // The first panel's entry fails although the second one is sound.
        {"component length", m0 + 4 + 4, 200, true},
    };
    for (const Damage& d : damages) {
        Bytes b = payload;
        Put32(b, d.at, d.value);
        WriteAll(File(), d.seal ? Sealed(b) : b);
        CIntegration other;
        EXPECT_FALSE(other.Load()) << d.what;
        EXPECT_EQ(other.Manager().Record(0).image.panelId, 0u) << d.what;
        EXPECT_EQ(other.Manager().Record(1).image.panelId, 0u) << d.what;
    }
    // Cut short, empty, or missing its library.
    for (const Bytes& b : {Sealed(Bytes(payload.begin(), payload.begin() + 150)), Sealed(Bytes())}) {
        WriteAll(File(), b);
        CIntegration other;
        EXPECT_FALSE(other.Load());
        EXPECT_EQ(other.Manager().Record(0).image.panelId, 0u);
    }
    WriteAll(File(), saved);
    unlink(RamDisk("b.so").c_str());
    {
        CIntegration other;
        EXPECT_FALSE(other.Load());
        EXPECT_EQ(other.Manager().Record(0).image.panelId, 0u);
        EXPECT_EQ(other.Manager().Record(1).image.panelId, 0u);
    }
    // No panels: loaded; no file: false.
    Bytes none;
    Append32(none, 25);
    Append32(none, 0);
    WriteAll(File(), Sealed(none));
    {
        CIntegration other;
        EXPECT_TRUE(other.Load());
    }
    unlink(File().c_str());
    CIntegration other;
    EXPECT_FALSE(other.Load());
}

TEST_F(IntegrationTest, HostMessagesThatDoNotFitAreRefused)
{
    EXPECT_EQ(Host(5, Bytes()), 0);
    // A configuration for a panel without record is taken and does nothing.
    EXPECT_EQ(Host(5, kConfiguration5), 1);
    EXPECT_EQ(Manager().FindPanel(5), -1);
    // A data count beyond the message's length byte, or beyond what arrived.
    Bytes m = Message88(5, kConfiguration5);
    m[1] = 10;
    EXPECT_EQ(ExecuteMessage(m), 0);
    m = Message88(5, kConfiguration5);
    m.resize(m.size() - 2);
    EXPECT_EQ(ExecuteMessage(m), 0);
    // Deleting a panel by the host removes it and marks the file modified.
    Start(5, "a.so");
    Posted();
    EXPECT_EQ(Host(5, Bytes{1}), 1);
    EXPECT_EQ(Manager().FindPanel(5), -1);
    std::vector<ControllerEvent> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_COMPONENT_MODIFIED);
    EXPECT_EQ(posted[0].sub, 25);
    // Without the integration, message 88 is refused.
    protocol.SetIntegration(nullptr);
    EXPECT_EQ(Host(5, kConfiguration5), 0);
}

}  // namespace
