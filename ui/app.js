// The first page: asks the launcher for the snapshot of the chosen channel and shows it.
"use strict";

const $ = (id) => document.getElementById(id);
let state = {};
let busy = false;
let running = "";  // the operation in progress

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

const mb = (n) => (n / 1048576).toFixed(1) + " МиБ";
const starting = {
  check: ["Проверяем обновления…"],
  play: ["Игра запущена", "Вернитесь сюда после выхода из игры"],
  verify: ["Проверяем файлы…"],
  rollback: ["Возвращаем версию…"],
  apply: ["Подготовка загрузки…"],
};

async function run(op) {
  if (busy) return;
  if (op === "download") {
    action(op).catch(() => {});
    return;
  }
  busy = true;
  running = op;
  render();
  status(...(starting[op] ?? ["Ищем игру…"]));
  if (op === "apply") {
    $("action").textContent = "Пауза";
    $("action").disabled = false;
  }
  try {
    const reply = await action(op);
    if (reply && typeof reply === "object") state = reply;
    busy = false;
    running = "";
    render();
  } catch (error) {
    busy = false;
    running = "";
    render();
    const text = String(error);
    status("Лаунчер", text.length > 180 ? text.slice(0, 177) + "…" : text);
  }
}

// Progress of an install, while one runs.
window.voskelin.listen("progress", (p) => {
  if (running !== "apply") return;
  const percent = p.total > 0 ? Math.floor((p.done / p.total) * 100) : 0;
  status(p.phase + "  ·  " + percent + "%", "Получено " + mb(p.downloaded) + "  ·  Из игры " + mb(p.reused));
});

$("refresh").addEventListener("click", () => run("local"));
$("action").addEventListener("click", () => {
  if (running === "apply") {
    action("pause").catch(() => {});
  } else {
    run(mode());
  }
});
run("local").catch((error) => status("Ошибка запуска", String(error)));
