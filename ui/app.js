// The first page: asks the launcher for the snapshot of the chosen channel and shows it.
"use strict";

const $ = (id) => document.getElementById(id);
let state = {};
let busy = false;

function channel() {
  return localStorage.getItem("channel") === "beta" ? "beta" : "stable";
}

function action(op) {
  return window.voskelin.invoke("action", { op, channel: channel() });
}

function status(text, detail = "", ok = false) {
  $("status").textContent = text;
  $("detail").textContent = detail;
  $("led").classList.toggle("ok", ok);
}

function mode() {
  if (state.installed) return "play";
  return state.server ? "apply" : "download";
}

function render() {
  const yes = (value) => (value ? "да" : "нет");
  $("installed").textContent = state.installed ? "установлена" : "не найдена";
  $("version").textContent = typeof state.version === "string" ? state.version : "неизвестна";
  $("managed").textContent = yes(state.managed);
  $("previous").textContent = state.previous ? "есть" : "нет";
  $("server").textContent = state.server ? "подключён" : "не подключён";
  $("platform").textContent = state.platform ?? "—";
  $("launcher").textContent = state.launcher ?? "—";

  if (state.installed) {
    status("Можно играть", state.version ? "Версия " + state.version : "Локальная копия", true);
  } else {
    status("Игра не найдена", "Установите игру, чтобы начать");
  }
  const button = $("action");
  button.textContent = { play: "▶  Играть", apply: "Установить", download: "Скачать" }[mode()];
  button.disabled = busy;
  $("refresh").disabled = busy;
}

async function run(op) {
  if (busy) return;
  busy = true;
  render();
  status("Ищем игру…");
  try {
    const reply = await action(op);
    if (reply && typeof reply === "object") state = reply;
    busy = false;
    render();
  } catch (error) {
    busy = false;
    render();
    const text = String(error);
    status("Лаунчер", text.length > 180 ? text.slice(0, 177) + "…" : text);
  }
}

$("refresh").addEventListener("click", () => run("local"));
$("action").addEventListener("click", () => run(mode()));
run("local").catch((error) => status("Ошибка запуска", String(error)));
