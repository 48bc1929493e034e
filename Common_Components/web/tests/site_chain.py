"""The whole web chain of a simulated board, as scripts/run starts it.

lighttpd (configured by scripts/lighttpd-conf) serves the site that ZR-5
unpacks into RamDisk/HTML/ and hands page requests to postrelay and
uploads to chunksave; postrelay talks to ZR-5's request server. The gateway
programs and the controller use fixed loopback ports, so a test runs the
chain inside its own network namespace (enter_private_network) and parallel
tests never meet.
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CLONE_NEWNET = 0x40000000


def enter_private_network():
    """Moves this process into a new network namespace with loopback up.
    Returns None, or the reason why it cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return "no network namespace for the test (unshare: %s); run as root or with CAP_SYS_ADMIN" % os.strerror(
            ctypes.get_errno())
    ip = shutil.which("ip") or "/usr/sbin/ip"
    result = subprocess.run([ip, "link", "set", "lo", "up"], capture_output=True, text=True)
    if result.returncode != 0:
        return "the loopback interface cannot be raised: " + result.stderr.strip()
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, limit=30.0, step=0.05):
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(step)


class SiteChain:
    def __init__(self, build_dir, source_dir):
        self.build = os.path.abspath(build_dir)
        self.source = os.path.abspath(source_dir)
        self.root = tempfile.mkdtemp(prefix="zr5-pages-")
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        # A cross build's programs run under the emulator the build names.
        self.emulator = os.environ.get("ZR5_TEST_EMULATOR", "").split()
        # A build under the thread sanitizer runs several times slower than
        # the panel's own build.
        self.slow_build = bool(self.emulator) or os.environ.get("ZR5_TEST_SLOW_BUILD", "") != ""
        self.gateways = []
        self.program = None
        self.starts = 0

    # --- the board's control socket -------------------------------------
    def board(self, command):
        path = os.path.join(self.root, "sim", "board.sock")
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(path)
                s.sendall((command + "\n").encode())
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                return answer.decode(errors="replace").strip()
        except OSError as error:
            return "error " + str(error)

    def file(self, board_path):
        return self.root + board_path

    # --- starting and stopping ------------------------------------------
    def start_gateways(self):
        for d in ("dev", "sim", "RamDisk/HTML", "NandDisk/HTML/Users", "NandDisk/HTML/Data"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        conf = os.path.join(self.root, "sim", "lighttpd.conf")
        subprocess.run([os.path.join(self.source, "scripts", "lighttpd-conf"), self.root, str(self.port), conf],
                       check=True)
        env = dict(os.environ, ZR5_ROOT=self.root)
        lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
        for name, command in (("postrelay", self.emulator + [os.path.join(self.build, "postrelay")]),
                              ("chunksave", self.emulator + [os.path.join(self.build, "chunksave")]),
                              ("lighttpd", [lighttpd, "-D", "-f", conf])):
            log = open(os.path.join(self.root, "sim", name + ".log"), "ab")
            self.gateways.append(subprocess.Popen(command, env=env, stdout=log, stderr=log, cwd=self.root))
        if not wait_for(lambda: self._connects(self.port), 60):
            raise RuntimeError("lighttpd does not listen: " + self.read("/sim/lighttpd.log"))

    @staticmethod
    def _connects(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def start_program(self):
        env = dict(os.environ, ZR5_ROOT=self.root, ASAN_OPTIONS=os.environ.get("ZR5_TEST_ASAN_OPTIONS", "detect_leaks=0"))
        self.starts += 1
        log = open(os.path.join(self.root, "program-%d.log" % self.starts), "wb")
        self.program = subprocess.Popen(self.emulator + [os.path.join(self.build, "ZR-5")], env=env, stdout=log, stderr=log,
                                        cwd=self.root)
        ready = wait_for(lambda: self.program.poll() is not None or not self.board("clock").startswith("error"), 60)
        if self.program.poll() is not None or not ready:
            raise RuntimeError("ZR-5 did not start:\n" + self.log()[-3000:])
        # The request server listens once the site is unpacked.
        if not wait_for(lambda: self._connects(18708), 60):
            raise RuntimeError("ZR-5's request server never listened:\n" + self.log()[-3000:])

    def stop_program(self):
        if self.program is None:
            return 0
        self.program.send_signal(signal.SIGTERM)
        try:
            rc = self.program.wait(60)
        except subprocess.TimeoutExpired:
            self.program.kill()
            rc = self.program.wait()
        self.program = None
        return rc

    def restart_program(self):
        """Stops the program in order and starts it again; the RAM disk is
        cleared as a reboot of the board clears it."""
        rc = self.stop_program()
        shutil.rmtree(self.file("/RamDisk"), ignore_errors=True)
        os.makedirs(self.file("/RamDisk/HTML"), exist_ok=True)
        self.start_program()
        return rc

    def into_web_mode(self):
        """What an installer does on a fresh board: host-link mode 4, restart."""
        answer = self.board("linkmode 4")
        if answer != "ok":
            raise RuntimeError("linkmode 4: " + answer)
        self.restart_program()

    def close(self):
        self.stop_program()
        for p in self.gateways:
            p.terminate()
        for p in self.gateways:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if not os.environ.get("ZR5_KEEP_ROOT"):
            shutil.rmtree(self.root, ignore_errors=True)

    # --- reading what the board holds -------------------------------------
    def read(self, board_path):
        try:
            with open(self.file(board_path), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def log(self):
        """What every start of the program wrote, in order."""
        return "".join(self.read("/program-%d.log" % n) for n in range(1, self.starts + 1))


class WebClient:
    """A client of the pages' requests through lighttpd and postrelay,
    written from the frame format: the request text NUL-padded to whole AES
    blocks, encrypted with the device key (mode 1) or the session key
    (mode 2), then the mode byte; the answer is the text and its mode byte."""

    def __init__(self, chain, key_offset):
        self.chain = chain
        self.offset = key_offset
        self.device_key = None
        self.session = None

    @staticmethod
    def _aes(key, data, encrypt):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        cipher = Cipher(algorithms.AES(key), modes.ECB())
        worker = cipher.encryptor() if encrypt else cipher.decryptor()
        return worker.update(data) + worker.finalize()

    @staticmethod
    def _text(obj):
        return "{" + ",".join('"%s":"%s"' % (k, v) for k, v in obj.items()) + "}"

    def exchange(self, obj, mode):
        import urllib.request
        key = self.device_key if mode == 1 else self.session.encode() if mode == 2 else None
        payload = self._text(obj).encode("latin-1")
        if key:
            payload += b"\0" * (-len(payload) % 16)
            payload = self._aes(key, payload, True)
        request = urllib.request.Request(self.chain.url + "postrelay", data=payload + bytes([mode if key else 0]),
                                         method="POST")
        with urllib.request.urlopen(request, timeout=20) as response:
            answer = response.read()
        body, answer_mode = answer[:-1], answer[-1]
        if answer_mode and key:
            body = self._aes(key, body[:len(body) - len(body) % 16], False)
        return body.split(b"\0")[0].decode("latin-1")

    def request(self, **fields):
        import json
        fields["SessionID"] = self.session
        return json.loads(self.exchange(fields, 2))

    def login(self, user, password):
        import json
        main = json.loads(self.exchange({"FunctionCall": "WebGetMain"}, 0))
        selection = main["MAC1"].replace("-", "")[-10:]
        key = bytes(ord(selection[ord(c) - 48]) for c in main["SerialNumber"])
        self.device_key = key + bytes((b + self.offset) & 0xFF for b in key)
        answer = json.loads(self.exchange({"FunctionCall": "Login", "Username": user, "Password": password,
                                           "Operation": "Login"}, 1))
        self.session = answer.get("SessionID")
        return answer

    @staticmethod
    def as_save(answer, name, **changes):
        out = dict(answer)
        out.update(changes)
        out["FunctionCall"] = name
        out.pop("Result", None)
        return out
