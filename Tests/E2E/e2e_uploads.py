#!/usr/bin/env python3
# End-to-end tests of uploads and access control in the demo server.
#
# Usage: e2e_uploads.py NVQ_HTTPD SITE_DIR [EMULATOR [ARG...]]
# Memory is checked only for a native build without sanitizers
# (NVQ_E2E_PLAIN=1 in the environment). Exit status 0 passed, 1 failed,
# 77 skipped.

import hashlib, json, os, pathlib, re, shutil, socket, subprocess, sys, tempfile, time, unittest
import urllib.request

import e2e_nvq_httpd as e2e

BIG = 64 * 1024 * 1024


def users_file(test):
    # The credentials file: admin, password secret, realm device.
    users = pathlib.Path(test.enterContext(tempfile.TemporaryDirectory(prefix="nvq-users-")), "users.htdigest")
    users.write_text("admin:device:%s\n" % hashlib.md5(b"admin:device:secret").hexdigest())
    return str(users)


class UploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="nvq-uploads-"))
        cls.source, data = os.path.join(cls.work, "source.bin"), os.urandom(BIG)
        pathlib.Path(cls.source).write_bytes(data)
        cls.source_digest = e2e.digest(data)

    def setUp(self):
        self.store = tempfile.mkdtemp(prefix="nvq-store-", dir=self.work)
        self.server = e2e.Server(flags=["--strict", "--upload-dir", self.store])
        self.addCleanup(lambda: self.assertEqual(0, self.server.stop()))

    def test_large_uploads_arrive_byte_exact_in_bounded_memory(self):
        url = self.server.url("/upload")
        before = e2e.process_status(self.server.process.pid, "VmHWM")
        for name, args in [("plain.bin", ["--data-binary", "@" + self.source, url + "?name=plain.bin"]),
                           ("chunked.bin", ["-T", self.source, "-H", "Transfer-Encoding: chunked",
                                            url + "/chunked.bin"]),
                           ("form.bin", ["-F", "file=@%s;filename=form.bin" % self.source, url])]:
            answer = e2e.curl(*args, seconds=120).stdout.decode(errors="replace")
            self.assertIn('"name":"%s","size":%d' % (name, BIG), answer)
            self.assertEqual(self.source_digest, e2e.digest(pathlib.Path(self.store, name).read_bytes()), name)
        growth = e2e.process_status(self.server.process.pid, "VmHWM") - before
        if os.environ.get("NVQ_E2E_PLAIN") == "1" and not e2e.EMULATOR:
            self.assertLess(growth, 4096, "resident memory grew by %d KiB" % growth)

    def test_cut_upload_leaves_nothing(self):
        client = socket.create_connection(("127.0.0.1", self.server.port))
        client.sendall(b"POST /upload?name=cut.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n")
        client.sendall(b"x" * 1000000)
        time.sleep(0.2)
        client.close()
        e2e.wait_until(lambda: not os.listdir(self.store))
        self.assertEqual([], os.listdir(self.store), "temporaries included")

    def test_refusals_come_before_the_body(self):
        # Only headers are sent: each answer must come without the body.
        expect = b"Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"
        for head, status in [(b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", b"413"),
                             (b"POST /upload?name=a/b HTTP/1.1\r\nHost: x\r\n" + expect, b"400"),
                             (b"POST /upload?name=ok.bin HTTP/1.1\r\nHost: x\r\n" + expect, b"100")]:
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as client:
                client.sendall(head)
                self.assertTrue(client.recv(4096).startswith(b"HTTP/1.1 " + status), head)

    def test_chunked_body_with_extensions_and_trailers(self):
        connection = e2e.connect(self.server.port)
        connection.putrequest("POST", "/upload?name=chunks.txt")
        connection.putheader("Transfer-Encoding", "chunked")
        connection.endheaders()
        connection.send(b"5;note=first\r\nhello\r\n1\r\n \r\n5;x=\"q\"\r\nworld\r\n0\r\nX-Check: 1\r\n\r\n")
        response = connection.getresponse()
        self.assertEqual(200, response.status, response.read())
        self.assertEqual(b"hello world", pathlib.Path(self.store, "chunks.txt").read_bytes())


class AccessTest(unittest.TestCase):
    def start(self, *flags):
        server = e2e.Server(flags=["--auth-file", users_file(self), *flags])
        self.addCleanup(lambda: self.assertEqual(0, server.stop()))
        return server

    def test_credentials_by_scheme(self):
        digest_only, with_basic = self.start(), self.start("--auth-basic")
        cases = [(digest_only, ["--digest", "-u", "admin:secret"], "200"),
                 (digest_only, ["--digest", "-u", "admin:wrong"], "401"),
                 (digest_only, ["--digest", "-u", "intruder:secret"], "401"),
                 (digest_only, ["--basic", "-u", "admin:secret"], "401"),  # Basic over plain HTTP: refused
                 (digest_only, [], "401"),
                 (with_basic, ["--basic", "-u", "admin:secret"], "200"),
                 (with_basic, ["--basic", "-u", "admin:wrong"], "401")]
        for server, args, expected in cases:
            self.assertEqual(expected, e2e.status(*args, server.url("/proxy/log")), args)
        self.assertEqual("200", e2e.status(digest_only.url("/index.html")), "the front page stays public")

    def test_replayed_digest_is_refused(self):
        server = self.start()
        challenge = e2e.get(e2e.connect(server.port), "/proxy/log")[2]
        fields = [value for name, value in challenge.getheaders()
                  if name.lower() == "www-authenticate" and "MD5" in value and "SHA-256" not in value]
        self.assertTrue(fields, challenge.getheaders())
        nonce = re.search(r'nonce="([^"]+)"', fields[0]).group(1)
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
        response = md5("%s:%s:00000001:abc:auth:%s" % (md5("admin:device:secret"), nonce, md5("GET:/proxy/log")))
        authorization = ('Digest username="admin", realm="device", nonce="%s", uri="/proxy/log", algorithm=MD5, '
                         'qop=auth, nc=00000001, cnonce="abc", response="%s"' % (nonce, response))
        statuses = [e2e.get(e2e.connect(server.port), "/proxy/log", Authorization=authorization)[0] for _ in "12"]
        self.assertEqual([200, 401], statuses, "the same nonce count twice")


# Headless Chromium driven over its DevTools protocol, through the e2e WebSocket client.
class DevTools:
    def __init__(self, test):
        if e2e.find_chromium() is None:
            test.skipTest("Chromium is not installed")
        profile = test.enterContext(tempfile.TemporaryDirectory(prefix="nvq-chromium-", ignore_cleanup_errors=True))
        self.process = subprocess.Popen(e2e.chromium(profile, "--remote-debugging-port=0", "about:blank"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.process.wait)
        test.addCleanup(self.process.kill)
        port = next(int(m.group(1)) for m in map(re.compile(r"ws://127\.0\.0\.1:(\d+)/").search,
                                                  self.process.stderr) if m)
        pages = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10))
        url = next(p["webSocketDebuggerUrl"] for p in pages if p["type"] == "page")
        self.socket = e2e.WsClient(port, re.sub(r"^ws://[^/]+", "", url))
        self.calls = 0

    def call(self, method, **params):
        self.calls += 1
        self.socket.send(e2e.WsClient.frame(1, json.dumps({"id": self.calls, "method": method,
                                                           "params": params}).encode()))
        while True:  # events in between are of no interest
            answer = json.loads(self.socket.receive()[2])
            if answer.get("id") == self.calls:
                return answer["result"]

    def value(self, expression, timeout=20):
        # The expression's value once it is truthy (None after the timeout).
        deadline = time.time() + timeout
        while time.time() < deadline:
            result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"]
            if result.get("value"):
                return result["value"]
            time.sleep(0.05)
        return None

    def open(self, url):
        # Navigates and answers the page's HTTP status.
        self.call("Page.navigate", url=url)
        return self.value("document.readyState == 'complete' && location.href != 'about:blank' && "
                          "performance.getEntriesByType('navigation')[0].responseStatus")


class ChromiumUploadTest(unittest.TestCase):
    def test_upload_page_stores_the_chosen_file(self):
        browser = DevTools(self)
        store = self.enterContext(tempfile.TemporaryDirectory(prefix="nvq-store-"))
        server = e2e.Server(flags=["--upload-dir", store])
        self.addCleanup(lambda: self.assertEqual(0, server.stop()))
        chosen, data = pathlib.Path(server.root, "photo.bin"), os.urandom(300000)
        chosen.write_bytes(data)
        self.assertEqual(200, browser.open(server.url("/upload.html")))
        root = browser.call("DOM.getDocument")["root"]["nodeId"]
        node = browser.call("DOM.querySelector", nodeId=root, selector="input[type=file]")["nodeId"]
        browser.call("DOM.setFileInputFiles", nodeId=node, files=[str(chosen)])
        browser.value("document.getElementById('form').requestSubmit() || true")
        shown = browser.value("(document.getElementById('result').textContent.match(/stored.*|error.*/) || [''])[0]")
        self.assertEqual("stored: photo.bin (300000 bytes)", shown)
        self.assertEqual(data, pathlib.Path(store, "photo.bin").read_bytes())


class ChromiumAccessTest(unittest.TestCase):
    def test_guarded_page_asks_for_credentials_and_opens_with_them(self):
        users = users_file(self)
        for flags in ([], ["--auth-basic"]):  # Digest alone, then Basic accepted as well
            with self.subTest(flags=flags):
                browser = DevTools(self)
                server = e2e.Server(flags=["--auth-file", users] + flags)
                self.addCleanup(lambda s=server: self.assertEqual(0, s.stop()))
                self.assertEqual(401, browser.open(server.url("/log.html")))
                self.assertEqual(200, browser.open("http://admin:secret@127.0.0.1:%d/log.html" % server.port))
                self.assertIn("Live log", browser.value("document.body.innerText"))
                # The live feed goes on with the page's credentials too.
                self.assertEqual("live", browser.value(
                    "document.getElementById('state').textContent == 'live' && 'live'"))
                self.assertEqual(401, browser.open("http://admin:wrong@127.0.0.1:%d/log.html" % server.port))


def main():
    if len(sys.argv) < 3:
        print("usage: e2e_uploads.py NVQ_HTTPD SITE_DIR [EMULATOR...]", file=sys.stderr)
        return 2
    e2e.NVQ_HTTPD, e2e.SITE_DIR, e2e.EMULATOR = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not shutil.which("curl"):
        print("SKIPPED: curl is not installed")
        return e2e.SKIPPED
    return 0 if unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
