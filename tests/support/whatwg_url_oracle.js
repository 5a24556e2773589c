// Reads a JSON array of strings on standard input and writes, for each, the serialisation the
// pinned whatwg-url package gives it (or null when it refuses the input) as a JSON array.
"use strict";
// Usage: node whatwg_url_oracle.js <directory of the whatwg-url package>
const { parseURL, serializeURL } = require(process.argv[2]);

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => { input += chunk; });
process.stdin.on("end", () => {
  const answers = JSON.parse(input).map((text) => {
    const url = parseURL(text);
    return url === null ? null : serializeURL(url);
  });
  process.stdout.write(JSON.stringify(answers));
});
