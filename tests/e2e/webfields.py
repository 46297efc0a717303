"""A web page with one focused field of a kind the query names, served on 127.0.0.1, for the
browser tests. The field holds the query's text with the selection [start, end) given in
UTF-16 code units; in a content-editable editor each line of the text is a paragraph, and
positions count one unit for the break between two paragraphs."""

import contextlib
import os
import subprocess
import tempfile
import urllib.parse

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Field</title></head>
<body><p>A page with a field.</p><div id="place"></div>
<script>
const q = new URLSearchParams(location.search);
const kind = q.get("kind") || "textarea", text = q.get("text") || "";
const start = Number(q.get("start") || 0), end = Number(q.get("end") || start);
const place = document.getElementById("place");
let field;
if (kind === "editable" || kind === "readonly") {
  field = document.createElement("div");
  if (kind === "editable") field.contentEditable = "true"; else field.tabIndex = 0;
  for (const line of text.split("\\n")) {
    const p = document.createElement("p");
    p.textContent = line;
    field.appendChild(p);
  }
  place.appendChild(field);
  field.focus();
  const point = (offset) => {
    for (const p of field.children) {
      const node = p.firstChild || p, n = p.textContent.length;
      if (offset <= n) return [node, offset];
      offset -= n + 1;
    }
    const last = field.lastChild.firstChild || field.lastChild;
    return [last, last.length || 0];
  };
  const range = document.createRange();
  range.setStart(...point(start));
  range.setEnd(...point(end));
  getSelection().removeAllRanges();
  getSelection().addRange(range);
} else {
  field = document.createElement(kind === "textarea" ? "textarea" : "input");
  if (kind === "password") field.type = "password";
  if (kind === "textarea") { field.rows = 5; field.cols = 40; }
  place.appendChild(field);
  field.value = text;
  field.focus();
  field.setSelectionRange(start, end);
}
</script></body></html>
"""


@contextlib.contextmanager
def serve():
    """Serves the page on 127.0.0.1; yields {"http": its address, "file": a local copy}."""
    with tempfile.TemporaryDirectory(prefix="pluvo-www-") as root:
        with open(os.path.join(root, "field.html"), "w") as f:
            f.write(PAGE)
        # Unbuffered: the line that names the port would wait in the pipe's buffer for good
        # (unless PYTHONUNBUFFERED happens to be set).
        server = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "--bind",
                                   "127.0.0.1", "0"], cwd=root, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(server.stdout.readline().split(" port ")[1].split()[0])
            yield {"http": f"http://127.0.0.1:{port}/field.html",
                   "file": "file://" + os.path.join(root, "field.html")}
        finally:
            server.terminate()
            server.wait()


def page(base, text, start, end=None, kind="textarea"):
    """The page's address with the field, text and selection (code points) given."""
    end = start if end is None else end
    u16 = lambda cp: len(text[:cp].encode("utf-16-le")) // 2  # noqa: E731
    return base + "?" + urllib.parse.urlencode({"kind": kind, "text": text, "start": u16(start),
                                                "end": u16(end)})
