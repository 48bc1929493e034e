// Feeds arbitrary bytes to the intrusion panels' files: the panel list
// Integration.DAT (panel records, their configuration and their stored
// components) as the program loads it at start, and the download of a
// panel's plug-in library into the RAM disk, block by block, as the host
// sends it. Byte 0 picks:
//   bit 0 clear  the rest is Integration.DAT (bit 1: with its trailer made
//                right, so the fuzzer passes the file check); the
//                library PANEL.SO that the host session below downloads
//                lies beside it
//   bit 0 set    the rest is a session of messages, each [panel id 1..3]
//                [length][bytes]; the first byte of the bytes says what it
//                is: 6 download start, 7 library block, 8 panel
//                configuration, 9 component, 10 delete panel, 11 end of
//                configuration. Afterwards the list is saved and loaded
//                again by a second manager, as at the next start.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "FileFuzzSupport.h"
#include "host/CEpiMgr.h"

namespace {
const char kLibrary[] = "/RamDisk/PANEL.SO";
const char kList[] = "/RamDisk/Integration.DAT";
// The library a host session downloads, and that lies beside a list.
const char kContent[] = "a panel library of fifty-odd bytes that is no shared object";

void NoEvent(uint32_t, uint32_t, uint32_t) {}

void Session(CEpiMgr& manager, const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at + 2 <= size) {
        const uint32_t id = data[at] % 3 + 1;
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        if (length == 0)
            continue;
        switch (bytes[0]) {
        case 6:
            manager.StartLibraryDownload(id, bytes, static_cast<unsigned>(length), NoEvent);
            break;
        case 7:
            manager.DownloadLibraryBlock(id, bytes, static_cast<unsigned>(length));
            break;
        case 8:
            manager.SetPanelConfiguration(id, bytes, static_cast<unsigned>(length));
            break;
        case 9:
            manager.SetComponent(id, bytes, static_cast<unsigned>(length));
            break;
        case 10:
            manager.DeletePanel(id);
            break;
        case 11:
            manager.EndOfConfiguration();
            break;
        default:
            break;
        }
    }
}
}  // namespace

void PutU32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void Message(std::vector<uint8_t>& session, uint8_t panel, const std::vector<uint8_t>& bytes)
{
    session.push_back(static_cast<uint8_t>(panel - 1));
    session.push_back(static_cast<uint8_t>(bytes.size()));
    session.insert(session.end(), bytes.begin(), bytes.end());
}

// A host session: the download of a library in two blocks, the panel's
// configuration, two components and the end of the configuration.
std::vector<uint8_t> HostSession(uint8_t panel, const char* name)
{
    const uint32_t size = sizeof(kContent) - 1;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; ++i)
        sum += static_cast<uint8_t>(kContent[i]);
    std::vector<uint8_t> session, start = {6};
    PutU32(start, size);
    PutU32(start, sum);
    char name64[64] = {};
    strncpy(name64, name, sizeof(name64) - 1);
    start.insert(start.end(), name64, name64 + sizeof(name64));
    start.push_back(1);
    start.push_back(0);
    Message(session, panel, start);
    for (uint32_t offset = 0; offset < size; offset += 32) {
        const uint32_t count = std::min<uint32_t>(32, size - offset);
        std::vector<uint8_t> block = {7};
        PutU32(block, offset);
        PutU32(block, count);
        block.insert(block.end(), kContent + offset, kContent + offset + count);
        Message(session, panel, block);
    }
    Message(session, panel, {8, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Message(session, panel, {9, 3, 0x10, 0, 0, 0, 1, 2, 3});
    Message(session, panel, {9, 2, 0x11, 0, 0, 0, 7});
    Message(session, panel, {11});
    return session;
}

void MakeSeeds()
{
    filefuzz::Root("integration-seeds");
    filefuzz::EmptyFolder("/RamDisk/");
    std::vector<uint8_t> one = HostSession(1, "PANEL.SO");
    filefuzz::WriteSeed("session-one-panel", 1, one);
    std::vector<uint8_t> two = one;
    const std::vector<uint8_t> second = HostSession(2, "OTHER.SO");
    two.insert(two.end(), second.begin(), second.end());
    filefuzz::WriteSeed("session-two-panels", 1, two);
    // The panel list as the program saves it after the session.
    CEpiMgr manager;
    manager.SetEventCallback(NoEvent);
    Session(manager, one.data(), one.size());
    if (!manager.Save())
        abort();
    filefuzz::WriteSeed("list-one-panel", 0, filefuzz::ReadBoardFile(kList));
    CEpiMgr empty;
    if (!empty.Save())
        abort();
    filefuzz::WriteSeed("list-empty", 0, filefuzz::ReadBoardFile(kList));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    filefuzz::Root("integration-fuzz");
    if (size < 1)
        return 0;
    filefuzz::EmptyFolder("/RamDisk/");
    if ((data[0] & 0x01) == 0) {
        filefuzz::WriteBoardFile(kLibrary, reinterpret_cast<const uint8_t*>(kContent), sizeof(kContent) - 1);
        if (data[0] & 0x02)
            filefuzz::WriteBoardFile(kList, filefuzz::WithTrailer(data + 1, size - 1));
        else
            filefuzz::WriteBoardFile(kList, data + 1, size - 1);
        CEpiMgr manager;
        manager.SetEventCallback(NoEvent);
        if (manager.Load()) {
            manager.EndOfConfiguration();
            manager.ComponentCount();
            manager.Save();
        }
        return 0;
    }
    CEpiMgr manager;
    manager.SetEventCallback(NoEvent);
    Session(manager, data + 1, size - 1);
    if (manager.Save()) {
        CEpiMgr next;
        next.SetEventCallback(NoEvent);
        if (next.Load())
            next.EndOfConfiguration();
    }
    return 0;
}
