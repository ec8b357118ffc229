// The page scripts' texts as the shell injects them: a script's settings object in place of its
// __QM_CONFIG__ token, and the scripts that the build assembles from more than one source made by
// the build's own tool.
"use strict";
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const ROOT = path.join(__dirname, "..", "..");
const JS_DIR = path.join(ROOT, "bridge", "js");
// Script name to the tools/gen_page_client.py output that the build embeds in its place.
const GENERATED = { api_core: "core" };
const made = new Map();

// `kind` of tools/gen_page_client.py: "core" or "api".
function generated(kind) {
  if (!made.has(kind)) {
    const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "qm-client-")), `${kind}.js`);
    execFileSync("python3", [path.join(ROOT, "tools", "gen_page_client.py"), kind, out]);
    made.set(kind, fs.readFileSync(out, "utf8"));
  }
  return made.get(kind);
}

function source(name, config) {
  const text = name in GENERATED ? generated(GENERATED[name]) : fs.readFileSync(path.join(JS_DIR, name + ".js"), "utf8");
  if (config === undefined) return text;
  // The shell fills the last occurrence (the script's argument); comments may name the token.
  const at = text.lastIndexOf("__QM_CONFIG__");
  return text.slice(0, at) + JSON.stringify(config) + text.slice(at + "__QM_CONFIG__".length);
}

module.exports = { generated, source };
