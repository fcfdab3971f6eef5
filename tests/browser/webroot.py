"""The document root that the browser test serves: a page that uses every kind of resource a page of
today loads, and a folder of files with odd names.

The page checks each resource itself and keeps its verdicts in the promise window.report (and, as
text, in its element #report): {check name: {ok, detail}}. Each check gives up after PAGE_CHECK_MS,
so the report is always complete.
"""
import functools
import json

from media import ADD_WASM, webm_video

PAGE_CHECK_MS = 20000

# The video: one key frame a second, each VIDEO_FRAME_BYTES long, seeked to VIDEO_SEEK_TO seconds.
VIDEO_SECONDS = 30
VIDEO_FRAME_BYTES = 256 * 1024
VIDEO_SEEK_TO = 25
VIDEO_SIZE = 16
VIDEO, VIDEO_CLUSTERS = webm_video(VIDEO_SECONDS, VIDEO_FRAME_BYTES, VIDEO_SIZE, VIDEO_SIZE)

# Files with odd names, in a folder with an odd name, and a folder inside it.
ODD_FOLDER = "odd #?%&'\"<names> é"
ODD_FILES = [
    "a b.txt",
    " leading blank.txt",
    "#hash.txt",
    "what?.txt",
    "query?a=1&b=2.txt",
    "100%.txt",
    "%41%2e%2E.txt",
    "a&b.txt",
    "&amp;.txt",
    'say "hi".txt',
    "it's.txt",
    "<i>x.txt",
    "+plus=eq;semi,comma.txt",
    "[brackets]{braces}.txt",
    "back\\slash.txt",
    "café.txt",
    "naïve résumé.txt",
    "日本語.txt",
    "😀.txt",
]
ODD_SUBFOLDER = "sub #1 ?&'\"<>"
ODD_INNER_FILE = "inner %20 file?.txt"


def file_bytes(relpath):
    """What a file of the odd folder holds: text that names its path, in ASCII alone, so that the
    browser's copy of a text answer is the very bytes sent."""
    return ("file %s\r\n<&>\"' end\n" % relpath.encode("utf-8").hex()).encode("ascii")


INDEX_HTML = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>browser check</title>
<script>window.failed_loads = [];</script>
<link id="sheet" rel="stylesheet" href="style.css" onerror="window.failed_loads.push('style.css')">
<script src="classic.js" onerror="window.failed_loads.push('classic.js')"></script>
<script type="module" src="solo.mjs" onerror="window.failed_loads.push('solo.mjs')"></script>
<script type="module" src="main.js" onerror="window.failed_loads.push('main.js')"></script>
</head><body>
<div id="probe">probe</div>
<img id="pic" src="pic.svg" alt="picture" onerror="window.failed_loads.push('pic.svg')">
<video id="clip" preload="metadata" muted src="clip.webm"></video>
<pre id="report">pending</pre>
<script>
(function () {
  var results = {};
  var checks = [];
  var loaded = new Promise(function (resolve) { window.addEventListener("load", resolve); });
  function within(ms, promise) {
    return Promise.race([promise, new Promise(function (_, reject) {
      setTimeout(function () { reject(new Error("no verdict within " + ms + " ms")); }, ms);
    })]);
  }
  function check(name, run) {
    checks.push(within(%(check_ms)d, Promise.resolve().then(run)).then(
      function (detail) { results[name] = {ok: true, detail: String(detail)}; },
      function (error) { results[name] = {ok: false, detail: String(error && error.message || error)}; }));
  }
  function after_load(file, test) {
    return function () {
      return loaded.then(function () {
        if (window.failed_loads.indexOf(file) >= 0) throw new Error("the element's load failed (error event)");
        return test();
      });
    };
  }
  function expect(value, wanted, what) {
    if (value !== wanted) throw new Error(what + " is " + JSON.stringify(value) + ", not " + JSON.stringify(wanted));
    return what + " " + JSON.stringify(value);
  }
  check("stylesheet", after_load("style.css", function () {
    return expect(getComputedStyle(document.getElementById("probe")).width, "123px", "the probe's width");
  }));
  check("classic script", after_load("classic.js", function () {
    return expect(window.classic_value, 42, "the classic script's value");
  }));
  check("module script .mjs", after_load("solo.mjs", function () {
    return expect(window.module_mjs_value, 42, "the module's value");
  }));
  check("module script .js", after_load("main.js", function () {
    return expect(window.module_js_value, 42, "the module's value (with its import)");
  }));
  check("svg image", after_load("pic.svg", function () {
    var pic = document.getElementById("pic");
    return expect(pic.naturalWidth + "x" + pic.naturalHeight, "20x10", "the picture's size");
  }));
  check("fetch json", function () {
    return fetch("data.json").then(function (r) {
      if (!r.ok) throw new Error("status " + r.status);
      return r.json();
    }).then(function (data) {
      return expect(JSON.stringify(data), %(json_text)s, "the data");
    });
  });
  check("wasm streaming", function () {
    return WebAssembly.instantiateStreaming(fetch("add.wasm")).then(function (m) {
      return expect(m.instance.exports.add(40, 2), 42, "add(40, 2)");
    });
  });
  check("video seek", function () {
    var v = document.getElementById("clip");
    return new Promise(function (resolve, reject) {
      function fail() { reject(new Error("media error " + (v.error ? v.error.code + " " + v.error.message : "?"))); }
      function seek() { v.currentTime = %(seek_to)d; }
      v.addEventListener("error", fail);
      v.addEventListener("seeked", function () {
        try {
          expect(v.duration, %(seconds)d, "the duration");
          expect(v.videoWidth + "x" + v.videoHeight, "%(size)dx%(size)d", "the picture's size");
          expect(v.currentTime, %(seek_to)d, "the position after the seek");
          resolve("seeked to " + v.currentTime + " of " + v.duration + " s");
        } catch (e) { reject(e); }
      });
      if (v.error) fail();
      else if (v.readyState >= 1) seek();
      else v.addEventListener("loadedmetadata", seek);
    });
  });
  window.report = Promise.all(checks).then(function () {
    document.getElementById("report").textContent = JSON.stringify(results);
    return results;
  });
})();
</script>
</body></html>
"""

JSON_DATA = {"answer": 42, "text": "caf\u00e9 \u65e5\u672c", "list": [1, 2.5, None, True]}


@functools.lru_cache(maxsize=None)
def site_files():
    """{relative path: bytes} of the whole document root."""
    json_text = json.dumps(JSON_DATA, ensure_ascii=False, separators=(",", ":"))
    files = {
        "index.html": (INDEX_HTML % {
            "check_ms": PAGE_CHECK_MS, "json_text": json.dumps(json_text), "seek_to": VIDEO_SEEK_TO,
            "seconds": VIDEO_SECONDS, "size": VIDEO_SIZE}).encode("utf-8"),
        "style.css": b"#probe { width: 123px; }\n",
        "classic.js": b"window.classic_value = 6 * 7;\n",
        "solo.mjs": b"window.module_mjs_value = 6 * 7;\nexport {};\n",
        "main.js": b'import { six } from "./six.mjs";\nwindow.module_js_value = six * 7;\n',
        "six.mjs": b"export const six = 6;\n",
        "pic.svg": (b'<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">'
                    b'<rect width="20" height="10" fill="teal"/></svg>\n'),
        "data.json": json_text.encode("utf-8"),
        "add.wasm": ADD_WASM,
        "clip.webm": VIDEO,
    }
    for name in ODD_FILES:
        files[ODD_FOLDER + "/" + name] = file_bytes(ODD_FOLDER + "/" + name)
    inner = ODD_FOLDER + "/" + ODD_SUBFOLDER + "/" + ODD_INNER_FILE
    files[inner] = file_bytes(inner)
    return files


# What the page's resources must be answered with: (path, status, content type).
RESOURCES = [
    ("/", 200, "text/html"),
    ("/style.css", 200, "text/css"),
    ("/classic.js", 200, "text/javascript"),
    ("/solo.mjs", 200, "text/javascript"),
    ("/main.js", 200, "text/javascript"),
    ("/six.mjs", 200, "text/javascript"),
    ("/pic.svg", 200, "image/svg+xml"),
    ("/data.json", 200, "application/json"),
    ("/add.wasm", 200, "application/wasm"),
    ("/clip.webm", 206, "video/webm"),
]

# Which resources each of the page's checks rests on.
CHECKS = {
    "stylesheet": ["/style.css"],
    "classic script": ["/classic.js"],
    "module script .mjs": ["/solo.mjs"],
    "module script .js": ["/main.js", "/six.mjs"],
    "svg image": ["/pic.svg"],
    "fetch json": ["/data.json"],
    "wasm streaming": ["/add.wasm"],
    "video seek": ["/clip.webm"],
}
