// The real page (ui/index.html with ui/app.js) in a DOM, with a scripted bridge in place of the
// launcher: every call is recorded, and each operation answers from the test's table.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");
const axe = require("axe-core");

const ui = path.join(__dirname, "..", "..", "ui");
const html = fs.readFileSync(path.join(ui, "index.html"), "utf8");
const app = fs.readFileSync(path.join(ui, "app.js"), "utf8");

// An answer that rejects the call with `text`, as the launcher rejects a failed operation.
function failure(text) {
  return { failure: text };
}

// A reply the test gives later: `await` it from the page, `resolve` or `reject` it from the test.
function pending() {
  let resolve, reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { pending: promise, resolve, reject };
}

// Lets every reply that is already there reach the page, and the page draw it.
function settle() {
  return new Promise((done) => setImmediate(done));
}

// Opens the page. `answers` maps an operation to its reply: a value, failure(text), pending(),
// or a function (channel, count) of one of those. `storage` is local storage before the start.
async function open({ answers = {}, storage = {}, storeName = "Тестовая витрина", bridge = null } = {}) {
  const dom = new JSDOM(html, { url: "https://launcher.test/index.html", runScripts: "outside-only" });
  const { window } = dom;
  for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
  // Dialogs as the browser shows them; the DOM here knows only their "open" attribute.
  window.HTMLDialogElement.prototype.showModal = function () { this.setAttribute("open", ""); };
  window.HTMLDialogElement.prototype.close = function () {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new window.Event("close"));
  };

  const calls = [];
  const listeners = {};
  const count = {};
  const invoke = (command, args) => {
    calls.push({ command, ...args });
    if (command === "notify" || command === "focus") return window.Promise.resolve(null);
    // Other commands than "action" answer from the table under their own name.
    const op = command === "action" ? args.op : command;
    count[op] = (count[op] ?? 0) + 1;
    let answer = Object.hasOwn(answers, op) ? answers[op] : failure("Неизвестная команда");
    if (typeof answer === "function") answer = answer(args.channel, count[op]);
    if (answer && typeof answer === "object" && "failure" in answer) {
      return window.Promise.reject(answer.failure);
    }
    if (answer && typeof answer === "object" && "pending" in answer) return answer.pending;
    return window.Promise.resolve(structuredClone(answer));
  };
  const listen = (event, handler) => {
    (listeners[event] ??= []).push(handler);
    return () => {};
  };
  window.voskelin = bridge ?? { invoke, listen };
  window.pageSettings = Object.freeze({ storeName });
  window.eval(app);
  await settle();

  const $ = (id) => window.document.getElementById(id);
  return {
    window,
    $,
    calls,
    ops: () => calls.filter((c) => c.command === "action").map((c) => c.op),
    // The desktop notifications the page asked for, as [title, body].
    notices: () => calls.filter((c) => c.command === "notify").map((c) => [c.title, c.body]),
    emit: (event, payload) => (listeners[event] ?? []).forEach((handler) => handler(payload)),
    click: async (id) => {
      $(id).click();
      await settle();
    },
    // Ticks or unticks a check box, or chooses an option, as the user does.
    change: async (id, value) => {
      const element = $(id);
      if (element.type === "checkbox") element.checked = value;
      else element.value = value;
      element.dispatchEvent(new window.Event("change"));
      await settle();
    },
    shown: (id) => !$(id).hidden,
    text: (id) => $(id).textContent,
    storage: (key) => window.localStorage.getItem(key),
  };
}

// The WCAG 2.1 A and AA rules of axe-core on the page as it stands now: the rules it broke (as
// "rule: selectors") and the rules it could not judge here.
async function audit(page) {
  const { window } = page;
  // The DOM has no layout and no canvas: no element lies under any point, so an open dialog is
  // judged with the rest of the page, and colours cannot be compared.
  window.document.elementsFromPoint = () => [];
  window.HTMLCanvasElement.prototype.getContext = () => null;
  if (!window.axe) window.eval(axe.source);
  const result = await window.axe.run(window.document, {
    runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
  });
  return {
    violations: Array.from(result.violations, (v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", ")),
    unjudged: Array.from(result.incomplete, (v) => v.id),
  };
}

module.exports = { open, failure, pending, settle, audit };
