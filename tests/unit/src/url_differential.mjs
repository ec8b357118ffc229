// Holds this program's URL parser and navigation filter against Node's WHATWG URL parser, the
// same standard the web engines follow: on every URL of the corpus both must agree on scheme,
// host and port, and the filter must reach the verdict it would reach with the oracle's
// reading. Usage: node url_differential.mjs <url_verdicts program>
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

const probe = process.argv[2];

const hosts = [
  "www.quillmate.app", "WWW.QUILLMATE.APP", "www.quillmate.app.", "quillmate.app", "a{b.example",
  "a}b.example", 'a"b.example', "a`b.example", "a%62c.example", "a%25b", "a%2eb", "a%00b", "a%2fb",
  "a%3ab", "a%40b", "a%5cb", "a%5e", "a%7c", "a%7f", "a%20b", "a<b", "a>b", "a^b", "a|b", "a b",
  "a_b.example", "a..b", ".", "..", "a-.example", "-a.example", "*.example", "a!b$c&d'e(f)g*h+i,j;k=l",
  "~", "é.example", "%C3%A9.example", "xn--9ca.example", "127.0.0.1", "127.1", "0x7f.1",
  "0177.0.0.1", "2130706433", "0x7f000001", "1.2.3.4.", "1.2.3.4..", "1.2.3.4.5", "256.0.0.1",
  "1.256", "999999999999", "0x", "0xg", "08", "1.08", "09.example", "example.0x1", "example.1",
  "example.1.", "1e3", "[::1]", "[::]", "[0:0:0:0:0:0:0:1]", "[::ffff:1.2.3.4]", "[1::2:3:4:5:6:7]",
  "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3]", "[::1.2.3.4.5]", "[1::1::1]", "[:1]",
  "[1:]", "[fe80::1%25eth0]", "[ABCD::EF]", "[::1", "::1]", "[::1]x", "",
];
const ports = ["", ":", ":80", ":443", ":8443", ":0080", ":65535", ":65536", ":99999999999",
  ":1a", ":-1", ": 1", "::", ":443:", ":b:"];

const corpus = new Set();
for (const scheme of ["http", "https"]) {
  for (const host of hosts) corpus.add(`${scheme}://${host}/x`);
  for (const port of ports) corpus.add(`${scheme}://www.quillmate.app${port}/x`);
}
for (const url of [
  // Userinfo, slashes and backslashes.
  "https://user:pw@evil.example/", "https://www.quillmate.app@evil.example/",
  "https://evil.example@www.quillmate.app/", "https://a@b@www.quillmate.app/", "https://@www.quillmate.app/",
  "https://u@/", "https://:@x/", "http:evil.example", "http:/evil.example", "http:///evil.example",
  "https:\\\\evil.example\\x", "https:/\\evil.example", "https://evil.example\\@www.quillmate.app/",
  "https://www.quillmate.app\\@evil.example/", "https://evil.example#@www.quillmate.app/",
  "https://evil.example?@www.quillmate.app/", "https://evil.example/@www.quillmate.app",
  // Tabs, newlines, spaces and controls.
  "https://www.quil\tlmate.app/", "https://www.quil\nlmate.app/", "https://evil.ex\rample/",
  " https://evil.example/ ", "\u0000https://evil.example/", "\u001fhttps://evil.example/",
  "https://evil.example\u0000/", "ht\ttps://evil.example/", "https://www.quillmate.app /",
  // Case, trailing dots, odd schemes.
  "HTTPS://WWW.QUILLMATE.APP/LOGIN", "HtTp://Evil.Example/", "https://www.quillmate.app./",
  "https://a:b:", "https://www.quillmate.app:443:", "https://www.quillmate.app:443:x/",
  "file:///etc/passwd", "file://fileserver/share/report.pdf", "file://localhost/x", "file://h:1/",
  "file:///C:/x", "ftp://ftp.example/f", "ws://evil.example/", "wss://www.quillmate.app/",
  "about:blank", "about:blank#blocked", "about:srcdoc", "data:text/html,hi", "blob:https://www.quillmate.app/id",
  "blob:https://evil.example/id", "blob:null/id", "blob:https://www.quillmate.app:8443/id", "BLOB:https://www.quillmate.app/id",
  "javascript:alert(1)", "mailto:vet@example.com", "tel:+123", "shell://localhost/index.html",
  "shell://Local{host/", "ipc://localhost/plugin%3Awindow%7Cclose", "foo://a b/", "foo://a%20b/",
  "quillmate://auth?code=1", "sc://@/", "sc://:/", "sc://u@:1/", "file://[1::8]/C:/",
  "http://www.quillmate.app/x", "file://www.quillmate.app/x", "javascript://www.quillmate.app/%0Aa",
  "ws://127.0.0.1:4000/", "https://127.0.0.1:4000/", "https://m\u00fcller-tierbedarf.de/", "x:", "1http://evil.example/", "http//evil.example", "//evil.example/",
  "/relative", "not a url", "https://", "https:", "http://[::1]:9/", "https://[::1]:443/",
]) corpus.add(url);

function oracle(text, hostedOrigin) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return { allow: false, open: false };
  }
  // hostname keeps IPv6 brackets; the filter compares scheme, host and port.
  const result = { scheme: url.protocol.slice(0, -1), host: url.hostname, port: url.port };
  const hostPort = url.port ? `${url.hostname}:${url.port}` : url.hostname;
  // Documents without a host stay only when they are the hosted application's own blob.
  if (["about:", "data:", "blob:"].includes(url.protocol))
    return { ...result, allow: url.origin === hostedOrigin, open: false };
  if (url.hostname === "") return { ...result, allow: true, open: false };
  if (`${result.scheme}://${hostPort}` === hostedOrigin) return { ...result, allow: true, open: false };
  return { ...result, allow: false, open: result.scheme === "http" || result.scheme === "https" };
}

function ours(urls, hostedOrigin) {
  const input = urls.map((u) => JSON.stringify(u)).join("\n") + "\n";
  const output = execFileSync(probe, [hostedOrigin], { input, encoding: "utf8" });
  return output.trimEnd().split("\n").map((line) => JSON.parse(line));
}

// Hosts outside ASCII need IDNA mapping, which our parser refuses to guess: such URLs are
// cancelled in the window and, when they are web links, handed to the browser, which maps them.
const international = (text) => {
  try {
    return /(^|\.)xn--/.test(new URL(text).hostname) && !/xn--/i.test(text);
  } catch {
    return false;
  }
};

for (const hostedOrigin of ["https://www.quillmate.app", "http://127.0.0.1:4000"]) {
  test(`parser and filter agree with the WHATWG oracle (hosted origin ${hostedOrigin})`, () => {
    const urls = [...corpus, "http://127.0.0.1:4000/login", "http://127.1:4000/", "http://0x7f.0.0.1:4000/",
      "http://127.0.0.1:04000/", "http://[::ffff:7f00:1]:4000/"];
    const got = ours(urls, hostedOrigin);
    assert.equal(got.length, urls.length);
    const disagreements = [];
    urls.forEach((text, i) => {
      const want = oracle(text, hostedOrigin);
      const have = got[i];
      if (international(text)) {
        assert.equal(have.allow, false, `${JSON.stringify(text)} must not be followed`);
        const web = want.scheme === "http" || want.scheme === "https";
        assert.equal(have.open, web, `${JSON.stringify(text)} goes to the browser if it is a web link`);
        return;
      }
      const fields = ["scheme", "host", "port", "allow", "open"];
      const differs = fields.some((f) => (want[f] ?? null) !== (have[f] ?? null));
      if (differs) disagreements.push(`${JSON.stringify(text)}: oracle ${JSON.stringify(want)} ours ${JSON.stringify(have)}`);
    });
    assert.deepEqual(disagreements, []);
  });
}
