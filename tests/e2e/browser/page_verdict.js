// The verdict and step log of every test page, loaded as a classic script
// before the page's own. The verdict ("PASS ..." or "FAIL: ...") goes into
// the title and #verdict, once; removing the #hold frame then lets the load
// event fire, and the browser dump the DOM.
"use strict";

const logLines = [];
function log(line) {
  logLines.push(line);
  document.getElementById("log").textContent = logLines.join("\n");
}

let settled = false;
function verdict(text) {
  if (settled) return;
  settled = true;
  document.title = text;
  document.getElementById("verdict").textContent = text;
  document.getElementById("hold").remove();
}
