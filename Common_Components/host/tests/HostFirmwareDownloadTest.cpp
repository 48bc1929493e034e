/*
 * Drives the firmware download commands through a host-side protocol and controller, from the
 * first command byte to the files, events and reports that result. A test builds an image, sends
 * it as an opening command, packets and an END, or names a URL that a loopback server answers, and
 * checks the return value. Accepted images leave events in the controller's queue, and nothing is
 * installed until Dispatch takes those events, so each test downloads first, dispatches next and
 * looks at the files last. Report codes and OS image offsets collect in the fixture across steps,
 * which is why some tests clear the reports between cases.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include "core/tests/FirmwareImageBuilders.h"
#include "host/FirmwareDownloadWiring.h"
#include "host/tests/HostReportFixture.h"

using namespace firmware_test;

namespace {

// Pairs of event type and sub code, in the order the events were taken from the queue.
typedef std::vector<std::pair<uint16_t, uint16_t>> Events;

// Serves one HTTP GET on a loopback port with the given body.
class LoopbackHttpServer {
public:
    // Binding with port 0 lets the kernel choose a free port, and getsockname reads back which one
    // it was. If any step fails, the port stays 0 and no thread is started, so a test has to check
    // Port() before it uses the URL.
    explicit LoopbackHttpServer(const Bytes& body) : m_body(body)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_fd, 4) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoopbackHttpServer()
    {
        // The thread uses both the socket and the members, so it has to end before the descriptor
        // is closed and the members are destroyed. Join may already have been called; joinable()
        // makes the second call harmless.
        Join();
        if (m_fd >= 0)
            close(m_fd);
    }
    // Stops serving; the request is read whole once this returns.
    void Join()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // The serving thread fills this string without a lock, so read it only after Join, when that
    // thread has ended.
    std::string Request() const { return m_request; }

private:
    void Serve()
    {
        // The wait for a client runs in slices of 20 ms so that m_stop is noticed quickly, and
        // gives up after about 10 seconds. Once a client is accepted the stop flag is no longer
        // looked at, so Join waits for that exchange to finish.
        for (int waited = 0; !m_stop && waited < 10000; waited += 20) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char buffer[4096];
            // A request may arrive in several pieces, so reading goes on until the blank line that
            // ends the HTTP headers. A client that stays silent for 2 seconds or closes early ends
            // the loop, and the answer is still sent.
            while (m_request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) != 1)
                    break;
                ssize_t got = recv(c, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                m_request.append(buffer, static_cast<size_t>(got));
            }
            std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n";
            // MSG_NOSIGNAL turns a write to a client that has already hung up into an error
            // return; without it SIGPIPE would end the whole test process.
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            send(c, m_body.data(), m_body.size(), MSG_NOSIGNAL);
            close(c);
            return;
        }
    }

    Bytes m_body;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::string m_request;
};

class FirmwareDownload : public HostReportFixture {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the steps below work on the directory tree,
        // controller and protocol that it provides.
        HostReportFixture::SetUp();
        mkdir((root.Root() + "/NandDisk").c_str(), 0755);
        mkdir((root.Root() + "/work").c_str(), 0755);
        RegisterFirmwareDownload(&controller, &protocol);
        // The fetch by URL goes straight to the loopback server.
        for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            unsetenv(proxy);
        CController::s_reportControllerEvent = [this](uint8_t code) { reports.push_back(code); };
    }
    void TearDown() override
    {
        // The handler is static and captures this fixture, so it has to be dropped before the
        // fixture goes away; a later report would otherwise write into a destroyed vector.
        CController::s_reportControllerEvent = nullptr;
        HostReportFixture::TearDown();
    }

    static Bytes Control(uint8_t sub, uint32_t word = 0)
    {
        // The second byte of a command counts itself and what follows, but not the command byte,
        // so it is the total size minus one: 6 for these 7 bytes. Packet and Url keep the same
        // rule; a packet with 240 data bytes is 246 bytes long and carries 245.
        Bytes m = {59, 6, sub, 0, 0, 0, 0};
        PutLe32(m.data() + 3, word);
        return m;
    }
    static Bytes Packet(uint32_t offset, const uint8_t* data, unsigned n)
    {
        Bytes m = {63, static_cast<uint8_t>(5 + n), 0, 0, 0, 0};
        PutLe32(m.data() + 2, offset);
        m.reserve(m.size() + n);
        m.insert(m.end(), data, data + n);
        return m;
    }
    static Bytes Url(const std::string& url)
    {
        // The length has to fit in one byte, so this form can carry a URL of at most 253
        // characters.
        Bytes m = {99, static_cast<uint8_t>(2 + url.size()), 0};
        m.reserve(m.size() + url.size());
        m.insert(m.end(), url.begin(), url.end());
        return m;
    }
    // Opens a download of the type, sends the file in 240-byte packets and
    // ends it with the file's byte sum (plus error); the END's result.
    int Download(uint8_t type, const Bytes& file, uint32_t sumError = 0)
    {
        EXPECT_EQ(Execute(Control(type, static_cast<uint32_t>(file.size()))), 1);
        // The last packet takes whatever is left: a 500-byte file goes out at offsets 0, 240 and
        // 480 with 240, 240 and 20 bytes. A refused packet is recorded as a failure but does not
        // stop the loop, so the END is still sent.
        for (size_t at = 0; at < file.size(); at += 240) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(240, file.size() - at));
            EXPECT_EQ(Execute(Packet(static_cast<uint32_t>(at), file.data() + at, n)), 1) << at;
        }
        return Execute(Control(32, ByteSum(file) + sumError));
    }
    Bytes Query()
    {
        uint8_t answer[256] = {};
        const Bytes m = {60, 8};
        EXPECT_EQ(protocol.ExecuteCommand(m.data(), 2, 0x81, answer), 1);
        // Drops the first two bytes of the answer and keeps the rest. The length byte is again the
        // total size minus one, so a length of 248 gives a 247-byte result.
        return Bytes(answer + 2, answer + 1 + answer[1]);
    }
    // The queued events as the Execute thread takes them, in order, until
    // none is left; restarts (and OS image writes, which need the flash) are
    // only recorded.
    Events Dispatch()
    {
        Events all;
        ControllerEvent e;
        // Processing an event can queue further ones, and asking the queue again each time picks
        // those up in the same call. One Dispatch therefore follows a whole chain, such as
        // unpacking, then updating, then restarting.
        while (controller.TakeControllerEvent(&e)) {
            all.emplace_back(e.type, e.sub);
            if (e.type == CONTROLLER_EVENT_UPDATE_OS_IMAGE)
                osImageOffsets.push_back(e.value);
            else if (e.type != CONTROLLER_EVENT_RESTART)
                controller.ProcessControllerEvent(e);
        }
        return all;
    }
    static bool Has(const Events& events, uint16_t type, uint16_t sub)
    {
        return std::find(events.begin(), events.end(), std::make_pair(type, sub)) != events.end();
    }
    std::string Board(const std::string& path) const { return BoardPath(path); }
    Bytes Application() const { return StoredImage("", "9.99.99", Pattern(300, 1), Pattern(1000, 7)); }
    Bytes OsBlock() const { return ImageBlock("L901", "5.1.0", OsImage(Pattern(700, 3), Pattern(2000, 9))); }

    std::vector<uint8_t> reports;
    std::vector<uint64_t> osImageOffsets;
};

}  // namespace

// A packet raises the received count only when it continues the run from offset 0, yet repeated or
// early packets are still answered with 1. Each case opens a new download over the unfinished one,
// which starts the count again.
TEST_F(FirmwareDownload, OnlyAnUnbrokenRunOfPacketsCounts)
{
    const Bytes data = Pattern(1200, 5);
    struct Case {
        std::vector<uint32_t> offsets;
        uint32_t received;
    };
    // In the first row the count goes 240, 480, stays at 480 for the repeat, then reaches 720. In
    // the second, the packet at 480 leaves a gap and is not counted, not even after 240 fills the
    // gap, so the count ends at 480. In the third, only the packet at 0 counts.
    const Case cases[] = {
        {{0, 240, 240, 480}, 720},
        {{0, 480, 240}, 480},
        {{240, 0}, 240},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Execute(Control(0, 720)), 1);
        for (uint32_t offset : c.offsets)
            EXPECT_EQ(Execute(Packet(offset, data.data() + offset, 240)), 1) << offset;
        EXPECT_EQ(protocol.DownloadState().received, c.received);
    }
    // The progress query shows the last packet; a packet may start at the
    // total size (into the spare bytes), not beyond it.
    ASSERT_EQ(Execute(Packet(480, data.data() + 480, 240)), 1);
    EXPECT_EQ(Execute(Packet(720, data.data(), 10)), 1);
    EXPECT_EQ(Execute(Packet(721, data.data(), 10)), 0);
    Bytes answer = Query();
    ASSERT_EQ(answer.size(), 247u);
    // The bytes D0 02 00 00 are the offset 720 in little-endian order, so the refused packet at
    // 721 left no trace. The 247 bytes are 7 of header and 240 of data.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7), (Bytes{60, 8, 0, 0xD0, 2, 0, 0}));
    EXPECT_EQ(Bytes(answer.begin() + 7, answer.begin() + 17), Bytes(data.begin(), data.begin() + 10));
    // The last packet had only 10 data bytes, so the byte after them has to be zero and not a
    // remnant of the 240-byte packet before it.
    EXPECT_EQ(answer[17], 0);
}

// Refused commands must leave the state as it was: no bytes counted, and no output for unknown sub
// codes. The size cases also show that a refused opening ends the download that was open before
// it.
TEST_F(FirmwareDownload, MalformedCommandsAreRefused)
{
    const Bytes data = Pattern(300, 1);
    // Nothing open: packets refused, the query answers zeros.
    EXPECT_EQ(Execute(Packet(0, data.data(), 240)), 0);
    Bytes zeros(247, 0);
    zeros[0] = 60;
    zeros[1] = 8;
    EXPECT_EQ(Query(), zeros);
    testing::internal::CaptureStdout();
    for (uint8_t sub : {2, 22, 33, 255})
        EXPECT_EQ(Execute(Control(sub)), 0) << int(sub);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ASSERT_EQ(Execute(Control(1, 1000)), 1);
    // The three bad packets hold no data, one byte more than the 240 allowed, and 100 bytes where
    // the length byte of 245 calls for 246.
    Bytes noData = Packet(0, data.data(), 0);
    Bytes tooLong = Packet(0, data.data(), 241);
    Bytes cut = Packet(0, data.data(), 240);
    cut.resize(100);   // shorter than its length byte says
    for (const Bytes* m : {&noData, &tooLong, &cut})
        EXPECT_EQ(Execute(*m), 0) << m->size();
    EXPECT_EQ(protocol.DownloadState().received, 0u);

    // The size limits apply to total + 240, without wrap-around.
    struct Limit {
        uint8_t type;
        uint32_t total;
        int result;
    };
    // With the 240 spare bytes added, 8388368 comes to exactly 8 MiB and 22019856 to exactly 21
    // MiB, and one byte more is refused. 0xFFFFFFFF plus 240 would wrap to 239 in 32 bits and look
    // small, so that row fails if the sum is taken in 32 bits.
    const Limit limits[] = {
        {0, 8388368, 1}, {0, 8388369, 0}, {27, 0xFFFFFFFF, 0}, {1, 22019856, 1}, {28, 22019857, 0},
    };
    for (const Limit& l : limits) {
        EXPECT_EQ(Execute(Control(l.type, l.total)), l.result) << int(l.type) << " " << l.total;
        EXPECT_EQ(protocol.DownloadState().downloadActive, l.result);
        EXPECT_EQ(Execute(Packet(0, data.data(), 240)), l.result);
    }
}

// A good END only queues the work and sets flashing, which blocks new openings, packets and URL
// fetches. Dispatch then writes the file, and by its end the receive buffer is freed and flashing
// is back to 0. The restart is recorded but not carried out, so the test can look at the result.
TEST_F(FirmwareDownload, ApplicationImageIsCheckedWrittenAndRestarts)
{
    const Bytes image = Application();
    ASSERT_EQ(Download(0, image), 1);
    EXPECT_EQ(protocol.DownloadState().flashing, 1);
    // Nothing more is taken until the installation.
    EXPECT_EQ(Execute(Control(0, 100)), 0);
    EXPECT_EQ(Execute(Packet(0, image.data(), 240)), 0);
    EXPECT_EQ(Execute(Url("http://127.0.0.1:1/x")), 0);

    const Events events = Dispatch();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_UPDATE_APPLICATION, 0));
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_COMPONENT_MODIFIED, 20));
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_RESTART, 3));
    EXPECT_EQ(ReadFileBytes(Board("/NandDisk/App/Bloc.bin")), image);
    EXPECT_EQ(reports, std::vector<uint8_t>({39}));
    EXPECT_EQ(protocol.FirmwareReceiveBuffer(nullptr), nullptr);
    EXPECT_EQ(protocol.DownloadState().flashing, 0);
}

// Each file is damaged in one way so that one particular check has to catch it. Download computes
// its sum over the bytes it really sends, so the three damaged images pass the transfer check and
// fail only at the image check.
TEST_F(FirmwareDownload, DamagedApplicationImagesAreNeitherWrittenNorInstalled)
{
    const Bytes good = Application();
    Bytes changed = good;
    changed[900] ^= 0x40;
    Bytes longer = good;   // the header claims more than was sent
    PutLe32(longer.data() + 8, static_cast<uint32_t>(good.size() + 4096));
    const Bytes otherOs = StoredImage("OS-9", "9.99.99", Pattern(300, 1), Pattern(1000, 7));
    struct Case {
        const char* what;
        const Bytes* file;
        uint32_t sumError;
        std::vector<uint8_t> reports;
    };
    // A wrong transfer sum gives a single report 40, while an image that arrives intact and fails
    // its own check gives two.
    const Case cases[] = {
        {"transfer sum", &good, 1, {40}},
        {"image checksum", &changed, 0, {40, 40}},
        {"length beyond the file", &longer, 0, {40, 40}},
        {"another OS image", &otherOs, 0, {40, 40}},
    };
    for (const Case& c : cases) {
        reports.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Download(0, *c.file, c.sumError), 0) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("CCoreProtocol::FirmwareDownloadEnd  *FAIL*"),
                  std::string::npos);
        EXPECT_EQ(reports, c.reports) << c.what;
        // A failed END also closes the download, so a further packet finds nothing open.
        EXPECT_EQ(Execute(Packet(0, good.data(), 240)), 0) << c.what;
        const Events events = Dispatch();
        EXPECT_FALSE(Has(events, CONTROLLER_EVENT_UPDATE_APPLICATION, 0)) << c.what;
        EXPECT_FALSE(Has(events, CONTROLLER_EVENT_RESTART, 3)) << c.what;
        EXPECT_FALSE(PathExists(Board("/NandDisk/App/Bloc.bin"))) << c.what;
    }
    // An END after a CANCEL finds nothing open.
    reports.clear();
    ASSERT_EQ(Execute(Control(1, 100)), 1);
    EXPECT_EQ(Execute(Control(31)), 1);
    EXPECT_EQ(Execute(Control(32, 0)), 0);
    // One report for both commands: the cancelled download is not reported a second time.
    EXPECT_EQ(reports, std::vector<uint8_t>({40}));
}

// The END checks the block and queues an event whose value is the offset of the payload inside the
// block, so whoever writes the flash can skip the block header.
TEST_F(FirmwareDownload, OsImageBlockIsCheckedAndHandedOverWithItsOffset)
{
    ASSERT_EQ(Download(1, OsBlock()), 1);
    Events events = Dispatch();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0));
    EXPECT_EQ(osImageOffsets, std::vector<uint64_t>({kBlockPayloadAt}));
    EXPECT_TRUE(reports.empty());

    // A block of another kind, and one whose flash header names more bytes
    // than the payload holds, are refused by the check and by the END.
    protocol.ReleaseFirmwareReceiveBuffer();
    Bytes big = OsImage(Pattern(700, 3), Pattern(2000, 9));
    // 100700 is the new 100000 plus the 700 bytes of the first part, so the two length fields
    // still agree with each other and only the comparison with the real payload can fail. The
    // header is changed before ImageBlock wraps the image.
    PutLe32(big.data() + offsetof(ICE_HDR, dwLengthLinux), 100000);
    PutLe32(big.data() + offsetof(ICE_HDR, dwLength), 100700);
    for (const Bytes& block : {ImageBlock("BOOT", "5.1.0", OsImage(Pattern(700, 3), Pattern(2000, 9))),
                               ImageBlock("L901", "5.1.0", big)}) {
        reports.clear();
        EXPECT_EQ(Download(1, block), 0);
        EXPECT_EQ(reports, std::vector<uint8_t>({44, 44}));
        EXPECT_FALSE(Has(Dispatch(), CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0));
    }
}

// Type 27 stores the archive and marks it pending instead of installing it. Sub code 29 later
// starts the installation, which unpacks the archive, writes the application and removes both the
// archive and the unpacked copy. The pending flag is held by the protocol and by the controller,
// and the test follows it through both steps.
TEST_F(FirmwareDownload, KeptApplicationIsStoredThenUnpackedAndInstalled)
{
    const Bytes image = Application();
    const Bytes archive = SevenZipArchive(root.Root() + "/work", "Application", image);
    ASSERT_FALSE(archive.empty());

    ASSERT_EQ(Download(27, archive), 1);
    EXPECT_EQ(reports, std::vector<uint8_t>({75}));
    Events events = Dispatch();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_COMPONENT_MODIFIED, 26));
    EXPECT_EQ(ReadFileBytes(Board("/RamDisk/Application.LZM")), archive);
    EXPECT_EQ(protocol.DownloadState().applicationPending, 1);
    EXPECT_EQ(controller.applicationPending, 1);   // saved with the runtime variables
    EXPECT_TRUE(PathExists(Board("/RamDisk/RuntimeVariables.DAT")));
    // The archive is now on disk, so the receive buffer is no longer needed and has been freed.
    EXPECT_EQ(protocol.FirmwareReceiveBuffer(nullptr), nullptr);

    EXPECT_EQ(Execute(Control(29)), 1);
    events = Dispatch();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_DECOMPRESS_FIRMWARE, 29));
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_UPDATE_APPLICATION, 0));
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_RESTART, 3));
    EXPECT_EQ(ReadFileBytes(Board("/NandDisk/App/Bloc.bin")), image);
    EXPECT_FALSE(PathExists(Board("/RamDisk/Application.LZM")));
    EXPECT_FALSE(PathExists(Board("/RamDisk/Application")));
    EXPECT_EQ(controller.applicationPending, 0);

    // Nothing pending any more.
    EXPECT_EQ(Execute(Control(29)), 0);
    EXPECT_EQ(Execute(Control(30)), 0);
}

// Types 26 and 25 unpack during Dispatch without a separate command. The END accepts a bad archive
// too, since the transfer itself was sound; the failure shows only in the unpacking step, as one
// report.
TEST_F(FirmwareDownload, CompressedImagesAreUnpackedAtOnceAndBadArchivesRefused)
{
    const Bytes block = OsBlock();
    ASSERT_EQ(Download(26, SevenZipArchive(root.Root() + "/work", "Image", block)), 1);
    Events events = Dispatch();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_DECOMPRESS_FIRMWARE, 26));
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0));
    uint32_t length = 0;
    const uint8_t* buffer = protocol.FirmwareReceiveBuffer(&length);
    ASSERT_NE(buffer, nullptr);
    // The buffer now holds the unpacked block in place of the archive that was sent, and the
    // stored archive is gone.
    EXPECT_EQ(Bytes(buffer, buffer + length), block);
    EXPECT_FALSE(PathExists(Board("/RamDisk/Image.LZM")));
    protocol.ReleaseFirmwareReceiveBuffer();

    // Not an archive, an archive whose entry names an absolute path, and one
    // whose entry is a symbolic link to an application outside: nothing is
    // unpacked and the installation step fails with its report.
    const Bytes absolute = SevenZipArchive(root.Root() + "/work", "Application", Application(), true);
    ASSERT_FALSE(absolute.empty());
    // The link's target is a valid application image. If the link were followed, the installation
    // would succeed, so a refusal here comes from the link itself and not from bad content.
    ASSERT_TRUE(WriteFileBytes(root.Root() + "/work/Outside", Application()));
    mkdir((root.Root() + "/work/link").c_str(), 0755);
    ASSERT_EQ(symlink("../work/Outside", (root.Root() + "/work/link/Application").c_str()), 0);
    std::string listing;
    const Bytes linked = SevenZipArchiveOfFolder(root.Root() + "/work/link", {}, &listing);
    // An archiver that stored the target's content instead of the link would make this case test
    // nothing, so the listing has to show a link entry first.
    ASSERT_NE(listing.find("lrwx"), std::string::npos) << "7zr did not store the link as a link:\n" << listing;
    for (const Bytes& file : {Pattern(5000, 2), absolute, linked}) {
        reports.clear();
        ASSERT_EQ(Download(25, file), 1);
        events = Dispatch();
        EXPECT_FALSE(Has(events, CONTROLLER_EVENT_UPDATE_APPLICATION, 0));
        EXPECT_EQ(reports, std::vector<uint8_t>({40}));
        EXPECT_FALSE(PathExists(Board("/RamDisk/Application")));
    }
}

// The block is sent uncompressed, yet it is kept under the same .LZM name and still installs, so
// the installation has to cope with a stored file that is not an archive.
TEST_F(FirmwareDownload, KeptOsImageIsInstalledAsStoredAfterARestart)
{
    const Bytes block = OsBlock();
    ASSERT_EQ(Download(28, block), 1);
    EXPECT_EQ(reports, std::vector<uint8_t>({74}));
    Dispatch();
    ASSERT_EQ(ReadFileBytes(Board("/RamDisk/Image.LZM")), block);
    EXPECT_EQ(controller.imagePending, 1);

    // After a restart the flags come back with the runtime variables.
    CCoreProtocol restarted;
    RegisterFirmwareDownload(&controller, &restarted);
    EXPECT_EQ(restarted.ExecuteCommand(Control(23).data(), 7, 0x81, nullptr), 0);   // not restored yet
    restarted.RestorePendingFirmwareFlags();
    EXPECT_EQ(restarted.ExecuteCommand(Control(23).data(), 7, 0x81, nullptr), 1);
    Events events = Dispatch();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0));
    EXPECT_FALSE(PathExists(Board("/RamDisk/Image.LZM")));
    EXPECT_EQ(controller.imagePending, 0);
    // The installation used up the stored file and cleared the flag, so the same command is
    // refused the second time.
    EXPECT_EQ(restarted.ExecuteCommand(Control(23).data(), 7, 0x81, nullptr), 0);
}

// The fetch and the image check are finished when Execute returns, so its result already tells
// whether the image was accepted. Only the hand-over of the OS image waits in the queue for
// Dispatch.
TEST_F(FirmwareDownload, OsImageIsFetchedByUrlWithWget)
{
    const Bytes block = OsBlock();
    {
        LoopbackHttpServer server(block);
        ASSERT_NE(server.Port(), 0);
        EXPECT_EQ(Execute(Url(server.Url("/images/os.bin"))), 1);
        server.Join();
        // The 20 characters compared include the space and the H after the path, so a longer path
        // or an added query string would not match.
        EXPECT_EQ(server.Request().compare(0, 20, "GET /images/os.bin H"), 0) << server.Request();
    }
    EXPECT_EQ(ReadFileBytes(Board(CCoreProtocol::kFetchedFirmwareFile)), block);
    EXPECT_TRUE(Has(Dispatch(), CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0));
    EXPECT_EQ(osImageOffsets, std::vector<uint64_t>({kBlockPayloadAt}));
    protocol.ReleaseFirmwareReceiveBuffer();

    // A damaged image is refused by its check.
    Bytes damaged = block;
    damaged[1000] ^= 1;
    {
        LoopbackHttpServer server(damaged);
        EXPECT_EQ(Execute(Url(server.Url("/os.bin"))), 0);
    }
    // A fetched image has no END, so its failed check gives one report where a packet download
    // gives two. The reports were not cleared before, so this also shows that the good fetch
    // reported nothing.
    EXPECT_EQ(reports, std::vector<uint8_t>({44}));

    // Nothing listening: the earlier file is not taken for this fetch.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n), 0);
    // The socket was bound only to learn a free port number. Once it is closed nothing listens
    // there, so the connection is refused at once and the fetch does not have to wait for a
    // timeout.
    close(probe);
    EXPECT_EQ(Execute(Url("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/os.bin")), 0);
    EXPECT_FALSE(Has(Dispatch(), CONTROLLER_EVENT_UPDATE_OS_IMAGE, 0));
    EXPECT_EQ(Execute(Url("")), 0);
}
