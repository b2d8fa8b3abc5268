// The launcher's page. It keeps no game state of its own: every operation answers with the
// launcher's snapshot, and the page redraws itself from it. Its preferences live in local
// storage; it reaches the launcher only through the bridge (window.voskelin).
"use strict";

const $ = (id) => document.getElementById(id);
const storeName = window.pageSettings.storeName;

let state = {};
let busy = false;
let mode = "play";
let checkingLauncher = false;
let pausing = false;  // the player asked the running "apply" to pause
let launcherDownload = false;  // what the launcher button does next: download or check
// The release the article tells of: the last one a reply named in this channel (the server's
// latest, or the build in use as its stored document tells it). The built-in article stands
// only while none was ever named.
let article = null;
const defaults = {
  date: $("date").textContent,
  title: [...$("title").childNodes].map((node) => node.cloneNode(true)),
  notes: $("notes").textContent,
};

$("channel").value = localStorage.getItem("channel") === "beta" ? "beta" : "stable";
$("auto").checked = localStorage.getItem("check") !== "no";
$("background").checked = localStorage.getItem("background") === "yes";
$("limit").value = megabytes(localStorage.getItem("limit")) || "";

function call(op, args = {}) {
  return window.voskelin.invoke("action", { ...args, op, channel: $("channel").value });
}

// Bytes in mebibytes with one decimal place.
function mb(n) {
  return (n / 1048576).toFixed(1) + " МиБ";
}

// Bytes in gibibytes with one decimal place.
function gb(n) {
  return (n / 1073741824).toFixed(1) + " ГиБ";
}

// The first `n` characters of a text.
function cut(text, n) {
  return Array.from(text).slice(0, n).join("");
}

// An error as the detail line shows it: cut after 177 characters when longer than 180.
function errorDetail(error) {
  const text = String(error);
  return Array.from(text).length > 180 ? cut(text, 177) + "…" : text;
}

function status(text, detail = "", ok = false) {
  $("status").textContent = text;
  $("detail").textContent = detail;
  $("led").classList.toggle("ok", ok);
}

// A failure on the status line: its detail is the error's own text, whose causes (after the
// first ": ") are shown in smaller type behind what a player reads first.
function failed(text, error) {
  const detail = errorDetail(error);
  const colon = detail.indexOf(": ");
  status(text, colon < 0 ? detail : detail.slice(0, colon + 1));
  if (colon >= 0) {
    const cause = document.createElement("small");
    cause.className = "cause";
    cause.textContent = detail.slice(colon + 1);
    $("detail").append(cause);
  }
}

function store(key, on) {
  localStorage.setItem(key, on ? "yes" : "no");
}

// Takes a reply as the page's state, and the release it names, if any, as the article's.
function receive(reply) {
  state = reply ?? {};
  if (typeof state.title !== "string") return;
  const version = typeof state.latest === "string" ? state.latest : state.version;
  article = { version, title: state.title, notes: typeof state.notes === "string" ? state.notes : "" };
}

function render() {
  const s = state;
  for (const id of ["refresh", "options", "action"]) $(id).disabled = busy;
  $("progress").hidden = true;
  $("later").hidden = !(!busy && s.installed && s.update);
  $("verify").hidden = !s.managed;
  $("repair").hidden = !(s.managed && s.server);
  $("rollback").hidden = !s.previous;
  $("uninstall").hidden = !s.managed;
  $("bgLabel").hidden = !s.server;
  $("channel").disabled = !s.server;
  $("explain").textContent = s.server
    ? "Обновления проверяются по цифровой подписи. Сохранения остаются в папке игры пользователя."
    : "Установите лаунчер рядом с игрой. Версия проверяется через " + storeName +
      ". Автоустановка и тестовый канал требуют подключения сервера выпусков.";

  if (s.update || !s.installed) {
    mode = s.server ? "apply" : "download";
  } else {
    mode = "play";
  }
  const labels = {
    apply: s.installed ? "Обновить" : "Установить",
    play: "▶  Играть",
    download: "Скачать на " + storeName,
  };
  $("action").textContent = labels[mode];

  const version = typeof s.version === "string" ? s.version : null;
  const latest = typeof s.latest === "string" ? s.latest : null;
  let text = "Игра не найдена";
  if (s.installed && s.update) {
    text = "Доступна версия " + latest;
  } else if (s.installed) {
    text = "Можно играть";
  } else if (latest !== null) {
    text = "Вышла версия " + latest;
  }
  let detail = "Установите игру, чтобы начать";
  if (version !== null) {
    detail = "Версия " + version;
  } else if (s.installed) {
    detail = "Локальная копия";
  }
  status(text, detail, Boolean(s.installed && !s.update));

  if (article) {
    $("date").textContent = "ВЕРСИЯ " + article.version;
    $("title").textContent = cut(article.title, 68);
    $("notes").textContent = cut(article.notes, 185);
  } else {
    $("date").textContent = defaults.date;
    $("title").replaceChildren(...defaults.title.map((node) => node.cloneNode(true)));
    $("notes").textContent = defaults.notes;
  }
}

const starting = {
  check: ["Проверяем обновления…"],
  play: ["Игра запущена", "Вернитесь сюда после выхода из игры"],
  verify: ["Проверяем файлы…"],
  rollback: ["Возвращаем версию…"],
  apply: ["Подготовка загрузки…"],
  uninstall: ["Удаляем игру…"],
};

// What the desktop notification says when an install, update or repair that the player started
// ends; the launcher shows it only while its window is not the active one.
const notices = {
  install: { done: "Игра установлена, версия ", failed: "Не удалось установить игру", paused: "Установка на паузе" },
  update: { done: "Игра обновлена до версии ", failed: "Не удалось обновить игру", paused: "Обновление на паузе" },
  repair: { done: "Игра восстановлена, версия ", failed: "Не удалось восстановить игру",
            paused: "Восстановление на паузе" },
};

// Tells of the end of the player's own install, update or repair (`kind`) with the detail line
// beneath.
function announce(kind, outcome) {
  if (!kind) return;
  const title = notices[kind][outcome] + (outcome === "done" ? state.version : "");
  window.voskelin.invoke("notify", { title, body: $("detail").textContent }).catch(ignore);
}

// Runs one operation: the page is busy until its reply has been drawn. The end of an "apply"
// that the player started (`player`) is told of.
async function run(op, player = false) {
  if (busy) return;
  const notice = player && op === "apply" ? (!state.installed ? "install" : state.update ? "update" : "repair") : null;
  if (op === "download") {
    call(op).catch(() => {});
    return;
  }
  busy = true;
  render();
  status(...(starting[op] ?? ["Ищем игру…"]));
  pausing = false;
  if (op === "apply") {
    $("action").textContent = "Пауза";
    $("action").disabled = false;
    mode = "pause";
  }
  let applyNext = false;
  try {
    receive(await call(op));
    busy = false;
    render();
    if (op === "rollback") {
      $("background").checked = false;
      store("background", false);
      status("Вернули предыдущую версию", "Автоустановка отключена", true);
    } else if (op === "check") {
      applyNext = Boolean(state.server && state.installed && state.update && $("background").checked);
    } else if (op === "verify") {
      status("Файлы в порядке", "Версия " + state.version, true);
    } else if (op === "apply" && state.intact) {
      // A repair that found every file in place changed nothing.
      status("Повреждённых файлов не найдено", "Версия " + state.version, true);
      announce(notice, "done");
    } else if (op === "apply") {
      status("Готово к запуску", "Версия " + state.version + "  ·  Загружено " + mb(state.downloaded), true);
      announce(notice, "done");
    } else if (op === "uninstall") {
      $("status").textContent = "Игра удалена";
    }
  } catch (error) {
    receive(await call("local").catch(() => null));
    busy = false;
    render();
    const text = String(error);
    failed(op === "check" ? "Не удалось проверить версию" : "Лаунчер", text);
    if (op === "play" && text.includes("Восстановлена предыдущая версия")) {
      // The launcher rolled back by itself: automatic downloads would bring the build back.
      $("background").checked = false;
      store("background", false);
    }
    if (op === "apply") {
      $("action").textContent = "Продолжить";
      mode = "apply";
      $("later").hidden = !state.installed;
      announce(notice, pausing ? "paused" : "failed");
    }
  }
  if (applyNext) await run("apply");
}

// An install's progress, shown only while the page's own "apply" runs.
function progress(p) {
  if (!busy || mode !== "pause") return;
  const bar = $("progress");
  bar.hidden = false;
  bar.max = p.total;
  bar.value = p.done;
  const percent = p.total > 0 ? Math.floor((p.done / p.total) * 100) : 100;
  status(p.phase + "  ·  " + percent + "%", "Получено " + mb(p.downloaded) + "  ·  Из игры " + mb(p.reused));
}

// Checks for a newer launcher, or downloads it; in the background variant a newer one found is
// downloaded at once when automatic downloads are on.
async function launcherUpdate(download = false, background = false) {
  if (checkingLauncher || !state.server) return;
  checkingLauncher = true;
  const button = $("launcherButton");
  button.disabled = true;
  button.textContent = download ? "Загружаем…" : "Проверяем…";
  try {
    let reply = await call(download ? "launcher_update" : "launcher_check");
    if (background && !reply.ready && reply.version !== reply.current && $("background").checked) {
      button.textContent = "Загружаем…";
      reply = await call("launcher_update");
    }
    const available = reply.version !== reply.current;
    $("options").classList.toggle("update", available);
    $("launcherVersion").textContent = reply.ready
      ? "Версия " + reply.version + " откроется при следующем запуске"
      : "Лаунчер " + reply.current;
    launcherDownload = available && !reply.ready;
    button.textContent = launcherDownload ? "Обновить до " + reply.version : "Проверить";
    button.hidden = Boolean(reply.ready);
  } catch {
    $("launcherVersion").textContent = "Обновление лаунчера недоступно";
    button.textContent = "Повторить";
    button.hidden = false;
    launcherDownload = false;
  } finally {
    button.disabled = false;
    checkingLauncher = false;
  }
}

async function usageChanged() {
  const box = $("usage");
  const wanted = box.checked;
  box.disabled = true;
  try {
    box.checked = (await call(wanted ? "stats_on" : "stats_off")) === true;
  } catch {
    box.checked = !wanted;
    $("explain").textContent = "Не удалось сохранить настройку статистики";
  } finally {
    box.disabled = false;
  }
}

async function changeChannel() {
  localStorage.setItem("channel", $("channel").value);
  article = null;  // the other channel's releases are its own
  $("settings").close();
  await run("local");
  await run("check");
}

// The download limit in МБ/с that a text gives: a number above 0, otherwise 0 (no limit).
function megabytes(text) {
  const n = Number(text);
  return text && Number.isFinite(n) && n > 0 ? n : 0;
}

// Tells the launcher the limit of the field; it holds at once, for downloads under way too.
function sendLimit() {
  call("limit", { limit: megabytes($("limit").value) }).catch(ignore);
}

function limitChanged() {
  $("limit").value = megabytes($("limit").value) || "";
  localStorage.setItem("limit", $("limit").value);
  sendLimit();
}

// Uninstall asks first, inside the dialog, with the space it frees; the confirmation stands in
// for the tool row until it is answered or the dialog closes.
function confirming(on) {
  $("confirm").hidden = !on;
  $("tools").hidden = on;
}

async function askUninstall() {
  $("uninstall").disabled = true;
  try {
    const bytes = await call("size");
    $("confirmText").textContent = "Удалить игру? Освободится " + gb(bytes);
    confirming(true);
    $("cancelUninstall").focus();
  } catch (error) {
    $("settings").close();
    failed("Лаунчер", error);
  } finally {
    $("uninstall").disabled = false;
  }
}

function cancelUninstall() {
  confirming(false);
  $("uninstall").focus();
}

function uninstall() {
  confirming(false);
  $("settings").close();
  run("uninstall");
}

function maintenance(op) {
  $("settings").close();
  run(op, true);
}

const ignore = () => {};
$("action").addEventListener("click", () => {
  if (mode === "pause") {
    pausing = true;
    call("pause").catch(ignore);
  } else {
    run(mode, true);
  }
});
$("later").addEventListener("click", () => run("play"));
$("site").addEventListener("click", () => call("site").catch(ignore));
$("news").addEventListener("click", () => call("news").catch(ignore));
$("refresh").addEventListener("click", () => {
  launcherUpdate();
  run("check");
});
$("options").addEventListener("click", () => $("settings").showModal());
// Tab and Shift+Tab go round the controls of the open dialog; the engine would hand the focus to
// the window between the last control and the first.
$("settings").addEventListener("keydown", (event) => {
  // The engine names Shift+Tab's key "Unidentified"; its code is still "Tab".
  if (event.key !== "Tab" && event.code !== "Tab") return;
  const controls = [...$("settings").querySelectorAll("button, select, input")]
    .filter((control) => !control.disabled && !control.closest("[hidden]"));
  const [first, last] = [controls[0], controls.at(-1)];
  const at = document.activeElement;
  const edge = event.shiftKey ? at === first || at === $("settings") : at === last;
  if (!edge) return;
  event.preventDefault();
  (event.shiftKey ? last : first).focus();
});
$("close").addEventListener("click", () => $("settings").close());
$("auto").addEventListener("change", () => store("check", $("auto").checked));
$("background").addEventListener("change", () => store("background", $("background").checked));
$("channel").addEventListener("change", changeChannel);
$("verify").addEventListener("click", () => maintenance("verify"));
$("rollback").addEventListener("click", () => maintenance("rollback"));
$("repair").addEventListener("click", () => maintenance("apply"));
$("limit").addEventListener("change", limitChanged);
$("uninstall").addEventListener("click", askUninstall);
$("confirmUninstall").addEventListener("click", uninstall);
$("cancelUninstall").addEventListener("click", cancelUninstall);
$("settings").addEventListener("close", () => confirming(false));

async function init() {
  window.voskelin.listen("progress", progress);
  sendLimit();
  await run("local");
  if (state.server) {
    $("launcherPanel").hidden = false;
    $("launcherVersion").textContent = "Лаунчер " + state.launcher;
    $("launcherButton").addEventListener("click", () => launcherUpdate(launcherDownload));
    if ($("auto").checked) launcherUpdate(false, true);
    $("privacy").addEventListener("click", () => call("privacy").catch(ignore));
    $("usage").addEventListener("change", usageChanged);
    call("stats_status").then((on) => {
      $("usage").checked = on === true;
      $("analytics").hidden = false;
      if (on === true) call("stats_open").catch(ignore);
    }, ignore);
  } else if ($("channel").value === "beta") {
    // Without a release server there is no test channel; the stored choice stays.
    $("channel").value = "stable";
    await run("local");
  }
  if ($("auto").checked) await run("check");
}

init().catch((error) => status("Ошибка запуска", String(error)));
