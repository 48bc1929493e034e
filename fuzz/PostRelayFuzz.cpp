// Feeds arbitrary bytes to postrelay from both sides: the SCGI request of
// the web server and the framed answer of the controller's web request
// server (a stand-in on loopback that sends the input's answer bytes on
// each connection). The input is the request's length (two bytes, little
// endian), the request, then the controller's answer. The web server gets
// "200 OK" with the answer's payload exactly when the answer's length
// field names all the bytes the controller sent (5 up to the buffer),
// "503" for any other answer, "501" for a request that is not a POST.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include "ScgiFuzzClient.h"
#include "postrelay/PostRelay.h"

namespace {
void Require(bool condition)
{
    if (!condition)
        abort();
}

// The controller's side: every connection gets the answer bytes, then the
// end of the sending side; what postrelay sends is read to its end.
class Controller {
public:
    Controller()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listen, 8) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            scgifuzz::Fail("controller stand-in");
        port = ntohs(address.sin_port);
        std::thread([this] { Run(); }).detach();
    }
    void SetAnswer(const std::string& answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = answer;
    }
    // Waits until every accepted connection was served to its end.
    void WaitIdle()
    {
        while (m_served.load() != m_accepted.load())
            usleep(100);
    }

    int port = 0;

private:
    void Run()
    {
        for (;;) {
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++m_accepted;
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                answer = m_answer;
            }
            for (size_t sent = 0; sent < answer.size();) {
                const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            shutdown(fd, SHUT_WR);
            char buffer[4096];
            for (;;) {
                pollfd p = {fd, POLLIN, 0};
                const int ready = poll(&p, 1, 5000);
                const ssize_t n = ready > 0 ? recv(fd, buffer, sizeof buffer, 0) : -1;
                if ((ready < 0 || n < 0) && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
            }
            linger off = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            close(fd);
            ++m_served;
        }
    }

    int m_listen = -1;
    std::mutex m_mutex;
    std::string m_answer;
    std::atomic<unsigned> m_accepted{0}, m_served{0};
};

uint32_t Le32(const std::string& s)
{
    return static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 | static_cast<uint8_t>(s[2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Controller* controller = new Controller();
    static scgifuzz::Client* client = [] {
        postrelay_controller_port = controller->port;
        return new scgifuzz::Client(SCGI_PROFILE_POSTRELAY);
    }();
    if (size < 2)
        return 0;
    size_t requestSize = data[0] | data[1] << 8;
    if (requestSize > size - 2)
        requestSize = size - 2;
    const std::string answer(reinterpret_cast<const char*>(data + 2 + requestSize), size - 2 - requestSize);
    controller->SetAnswer(answer);
    const std::string got = client->Exchange(data + 2, requestSize, PostRelayPass);
    controller->WaitIdle();

    const std::string head = "Content-Type: text/plain\r\n\r\n";
    if (got.empty() || got == "Status: 503 Service Unavailable\r\n" + head || got == "Status: 501 Not Implemented\r\n" + head)
        return 0;
    // Only a whole answer is relayed, and only its payload and mode byte.
    Require(answer.size() >= 5 && Le32(answer) == answer.size() && answer.size() <= kAnswerBufferSize);
    Require(got == "Status: 200 OK\r\n" + head + answer.substr(4));
    return 0;
}
