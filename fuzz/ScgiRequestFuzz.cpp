// Feeds arbitrary bytes to the gateway's SCGI library as one connection of
// the web server brings them: the netstring of headers, the content length,
// the method and the cached headers, the body. The first byte chooses the
// library profile (bit 0: chunksave's, else postrelay's). A request handed
// out has its body of content_length bytes behind a zero and every header
// it names; it is answered (a redirect to its request URI when it has one)
// and the connection is closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "ScgiFuzzClient.h"

namespace {
void Require(bool condition)
{
    if (!condition)
        abort();
}

void ServeRequests()
{
    while (SCGI_REQUEST* r = scgi_recv()) {
        Require(r->content_length >= 0 && r->body != nullptr && r->body[r->content_length] == '\0');
        Require(r->scgi == 1 && r->first_header != nullptr);
        Require(strcmp(r->first_header->name, "CONTENT_LENGTH") == 0);
        for (const SCGI_HEADER* h = r->first_header; h != nullptr; h = h->next)
            Require(h->name[0] != '\0' && scgi_header(r, h->name) != nullptr);
        for (const char* name : {"REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING", "HTTP_COOKIE", "REMOTE_ADDR"})
            scgi_header(r, name);
        if (r->request_uri != nullptr)
            Require(scgi_302_redirect(r, r->request_uri) == 1);
        else
            Require(scgi_write(r, "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nok") == 1);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static scgifuzz::Client* client = new scgifuzz::Client(SCGI_PROFILE_POSTRELAY);
    const uint8_t setup = size > 0 ? data[0] : 0;
    scgi_set_profile((setup & 1) != 0 ? SCGI_PROFILE_CHUNKSAVE : SCGI_PROFILE_POSTRELAY);
    client->Exchange(data + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0, ServeRequests);
    return 0;
}
