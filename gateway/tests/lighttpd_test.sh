#!/usr/bin/env bash
# End to end through a real lighttpd: an upload goes through its SCGI module
# to chunksave (port 18704) and lands in the web folder, where lighttpd
# serves it; a page request goes to postrelay (port 18700) and on to a
# stand-in for the controller's web request server on 127.0.0.1:18708.
# Everything listens on the loopback of a network namespace of its own, so
# the fixed ports never meet another test's. A missing part fails the test
# with the reason.
#   lighttpd_test.sh <postrelay> <chunksave>
# ZR5_TEST_EMULATOR (for a cross build: the emulator and its arguments) runs
# the two programs.
set -euo pipefail
postrelay=$1
chunksave=$2
read -r -a emulator <<<"${ZR5_TEST_EMULATOR:-}"

if [ -z "${ZR5_LIGHTTPD_TEST_NS:-}" ]; then
    if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
        echo "lighttpd_test: FAILED: unshare and ip are needed (scripts/install-deps installs them)"
        exit 1
    fi
    if ! unshare -rn true 2>/dev/null; then
        echo "lighttpd_test: FAILED: no private network namespace (unshare -rn refused)"
        exit 1
    fi
    exec unshare -rn env ZR5_LIGHTTPD_TEST_NS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

lighttpd_bin=$(command -v lighttpd || true)
[ -z "$lighttpd_bin" ] && [ -x /usr/sbin/lighttpd ] && lighttpd_bin=/usr/sbin/lighttpd
if [ -z "$lighttpd_bin" ]; then
    echo "lighttpd_test: FAILED: lighttpd is not installed (scripts/install-deps installs it)"
    exit 1
fi
if ! command -v python3 >/dev/null 2>&1; then
    echo "lighttpd_test: FAILED: python3 is not installed"
    exit 1
fi

work=$(mktemp -d /tmp/zr5-lighttpd-XXXXXX)
pids=()
cleanup() {
    rc=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ "$rc" -ne 0 ]; then
        for log in "$work"/*.log; do echo "--- $(basename "$log")"; tail -n 20 "$log"; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

root="$work/root"
mkdir -p "$root/RamDisk/HTML" "$root/NandDisk/HTML/Users"
echo "<html>panel</html>" >"$root/RamDisk/HTML/index.html"
web_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

cat >"$work/lighttpd.conf" <<EOF
server.modules = ("mod_scgi")
server.document-root = "$root/RamDisk/HTML"
server.bind = "127.0.0.1"
server.port = $web_port
server.errorlog = "$work/lighttpd-error.log"
index-file.names = ("index.html")
scgi.server = (
    "/postrelay" => (("host" => "127.0.0.1", "port" => 18700, "check-local" => "disable")),
    "/chunksave" => (("host" => "127.0.0.1", "port" => 18704, "check-local" => "disable")),
)
EOF

# The controller's stand-in: answers one request with a framed answer and
# keeps the request it got.
python3 - "$work/controller-request" "$work/controller-ready" >"$work/controller.log" 2>&1 <<'EOF' &
import socket, struct, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 18708))
server.listen(4)
open(sys.argv[2], "w").close()
server.settimeout(60)
conn, _ = server.accept()
conn.settimeout(0.3)
data = b""
try:
    while True:
        piece = conn.recv(65536)
        if not piece:
            break
        data += piece
except socket.timeout:
    pass
open(sys.argv[1], "wb").write(data)
payload = b'{"Result":"Success","Echo":"' + str(len(data)).encode() + b'"}' + b"\x00"
conn.sendall(struct.pack("<I", len(payload) + 4) + payload)
conn.close()
EOF
pids+=($!)

for _ in $(seq 100); do [ -e "$work/controller-ready" ] && break; sleep 0.1; done

ZR5_ROOT="$root" ${emulator[@]+"${emulator[@]}"} "$postrelay" 2>"$work/postrelay.log" &
pids+=($!)
ZR5_ROOT="$root" ${emulator[@]+"${emulator[@]}"} "$chunksave" 2>"$work/chunksave.log" &
pids+=($!)
"$lighttpd_bin" -D -f "$work/lighttpd.conf" 2>"$work/lighttpd.log" &
pids+=($!)

python3 - "$web_port" "$root" "$work/controller-request" <<'EOF'
import socket, sys, time, urllib.request, urllib.error
port, root, controller_request = int(sys.argv[1]), sys.argv[2], sys.argv[3]
base = "http://127.0.0.1:%d" % port

def wait_for(p):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", p), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("lighttpd_test: port %d never listened" % p)

for p in (port, 18700, 18704):
    wait_for(p)

def post(path, body):
    req = urllib.request.Request(base + path, data=body, method="POST",
                                 headers={"Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.read()

failures = []
passes = []
def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what)
    (passes if ok else failures).append(what)

# An upload of 40000 bytes after a 200-byte header.
data = bytes((i * 7 + i // 251) & 0xFF for i in range(40000))
header = b'{"FunctionCall":"SaveFile","Filename":"fw.bin","FilePath":"/RamDisk/HTML/","FileSize":"40000","BinaryOffset":"200"}'
status, answer = post("/chunksave", header.ljust(200, b" ") + data)
check("upload answered Success", status == 200 and answer == b'{"Result":"Success"}')
check("uploaded file holds the bytes", open(root + "/RamDisk/HTML/fw.bin", "rb").read() == data)
with urllib.request.urlopen(base + "/fw.bin", timeout=10) as r:
    check("lighttpd serves the uploaded file", r.read() == data)

# An upload outside the web folders is refused.
header = b'{"FunctionCall":"SaveFile","Filename":"x","FilePath":"/tmp/","BinaryOffset":"100"}'
status, answer = post("/chunksave", header.ljust(100, b" ") + b"data")
check("upload outside the web folders refused", answer == b'{"Result":"Error"}')

# A page request through postrelay reaches the controller unchanged.
request = b"\x1a\x00\x00\x00" + b'{"FunctionCall":"Login"}' + b"\x00\x00"
status, answer = post("/postrelay", request)
check("relayed request answered 200", status == 200)
check("relayed answer is the frame's payload and mode byte",
      answer == b'{"Result":"Success","Echo":"%d"}\x00' % len(request))
check("controller got the request unchanged", open(controller_request, "rb").read() == request)

# Only POST is relayed.
try:
    urllib.request.urlopen(base + "/postrelay", timeout=10)
    check("GET through postrelay answered 501", False)
except urllib.error.HTTPError as e:
    check("GET through postrelay answered 501", e.code == 501)

print("%d passed, %d failed" % (len(passes), len(failures)))
sys.exit(1 if failures else 0)
EOF
