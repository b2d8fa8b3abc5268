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
// Where this run of an install began to move bytes: the speed counts only what moved since.
let transfer = null;
// What a stopped install was (install, update or repair) and for which version and channel, so
// that "Продолжить" is told of as the same: the snapshot drawn after the stop no longer says.
let stopped = null;
// A move of the games folder runs: its progress is shown as an install's.
let moving = false;
// What the start-up check found while another operation ran; drawn once that one has ended.
let aside = null;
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

// Bytes in gibibytes with one decimal place, or in mebibytes below one gibibyte.
function size(n) {
  return n >= 1073741824 ? (n / 1073741824).toFixed(1) + " ГиБ" : mb(n);
}

// Seconds as a clock: minutes and seconds, with hours in front from one hour on.
function clock(seconds) {
  const s = Math.round(seconds);
  const two = (n) => String(n).padStart(2, "0");
  return s >= 3600 ? Math.floor(s / 3600) + ":" + two(Math.floor(s / 60) % 60) + ":" + two(s % 60)
    : Math.floor(s / 60) + ":" + two(s % 60);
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
// A text whose own words go on after its colon; its causes start after them.
const GOES_ON = ["Подпись выпуска устарела: "];

function failed(text, error) {
  const detail = errorDetail(error);
  const own = GOES_ON.find((start) => detail.startsWith(start));
  const colon = detail.indexOf(": ", own ? own.length : 0);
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
  // What would start another operation waits until the running one has ended.
  for (const id of ["verify", "repair", "rollback", "uninstall", "confirmUninstall", "moveGames", "importGame"]) {
    $(id).disabled = busy;
  }
  $("progress").hidden = true;
  $("rate").hidden = true;
  $("later").hidden = !(!busy && s.installed && s.update);
  $("verify").hidden = !s.managed;
  $("repair").hidden = !(s.managed && s.server);
  $("rollback").hidden = !s.previous;
  $("uninstall").hidden = !s.managed;
  $("importGame").hidden = !s.server;
  $("bgLabel").hidden = !s.server;
  $("channel").disabled = !s.server || busy;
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
  // An offer of an install or update says how much it downloads.
  const offer = !busy && mode === "apply" && typeof s.download === "number";
  $("size").hidden = !offer;
  $("size").textContent = offer ? "Загрузка: " + size(s.download) : "";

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
    showNotes(article.title, article.notes);
  } else {
    $("date").textContent = defaults.date;
    $("title").replaceChildren(...defaults.title.map((node) => node.cloneNode(true)));
    showNotes(null, defaults.notes);
  }
}

// The article shows the first 185 characters of the notes; longer notes end in "…", and that
// text opens them whole in a dialog of their own.
function showNotes(title, notes) {
  const notesElement = $("notes");
  const long = Array.from(notes).length > 185;
  notesElement.textContent = long ? cut(notes, 185) + "…" : notes;
  if (long) {
    notesElement.setAttribute("role", "button");
    notesElement.setAttribute("aria-haspopup", "dialog");
    notesElement.tabIndex = 0;
    $("storyTitle").textContent = title ?? "";
    $("storyNotes").textContent = notes;
  } else {
    notesElement.removeAttribute("role");
    notesElement.removeAttribute("aria-haspopup");
    notesElement.removeAttribute("tabindex");
  }
}

function openStory() {
  if ($("notes").getAttribute("role") === "button") $("story").showModal();
}

const starting = {
  check: ["Проверяем обновления…"],
  play: ["Игра запущена", "Вернитесь сюда после выхода из игры"],
  verify: ["Проверяем файлы…"],
  rollback: ["Возвращаем версию…"],
  apply: ["Подготовка загрузки…"],
  uninstall: ["Удаляем игру…"],
  move: ["Переносим игру…"],
  import: ["Подготовка загрузки…"],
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
// that the player started (`player`) is told of. `args` go with the call ("path" of "move" and
// "import").
async function run(op, player = false, args = {}) {
  if (busy) return;
  const kind = op === "apply" ? installKind() : null;
  const notice = player ? kind : null;
  if (op === "download") {
    browse(op);
    return;
  }
  busy = true;
  render();
  status(...(starting[op] ?? ["Ищем игру…"]));
  pausing = false;
  moving = op === "move";
  if (op === "apply" || op === "import") {
    $("action").textContent = "Пауза";
    $("action").disabled = false;
    // The download limit can be changed while the install runs.
    $("options").disabled = false;
    mode = "pause";
    transfer = null;
  }
  let applyNext = false;
  let ok = true;
  try {
    const reply = await call(op, args);
    if (op === "move") {
      // The move answers with the folder; the page draws from the snapshot there.
      showFolder(reply);
      receive(await call("local"));
    } else {
      receive(reply);
    }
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
      stopped = null;
      status("Повреждённых файлов не найдено", "Версия " + state.version, true);
      announce(notice, "done");
    } else if (op === "move") {
      status("Игра перенесена", "Папка игры: " + $("gamesPath").textContent, Boolean(state.installed));
    } else if (op === "apply" || op === "import") {
      stopped = null;
      const mended = typeof state.mended === "number" ? "  ·  Восстановлено файлов: " + state.mended : "";
      status("Готово к запуску", "Версия " + state.version + mended + "  ·  Загружено " + mb(state.downloaded), true);
      announce(notice, "done");
    } else if (op === "uninstall") {
      $("status").textContent = "Игра удалена";
    }
  } catch (error) {
    ok = false;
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
      $("size").hidden = true;
      stopped = { kind, version: state.version, channel: $("channel").value };
      announce(notice, pausing ? "paused" : "failed");
    }
  }
  // Back from the game: the window and its main button have the keyboard again.
  if (op === "play") {
    window.voskelin.invoke("focus", {}).catch(ignore);
    $("action").focus();
  }
  moving = false;
  if (applyNext) await run("apply");
  if (aside && !busy) {
    const outcome = aside;
    aside = null;
    // What the operation just drawn says comes first: a failed check would hide its failure,
    // and a check of another build than the one now in use is stale.
    if (ok && (outcome.error === undefined ? outcome.reply?.version === state.version : true)) showCheck(outcome);
  }
}

// The start-up check with the game installed: it runs beside everything else, so "Играть" is
// ready at once however slow or stalled the server is, and what it finds is drawn when it comes
// (once the operation then running has ended). Without the game, it is what the page waits for.
async function checkAtStart() {
  if (!state.installed || state.update) return run("check");
  $("detail").textContent += "  ·  Проверяем обновления…";
  let outcome;
  try {
    outcome = { reply: await call("check") };
  } catch (error) {
    outcome = { error };
  }
  if (busy) {
    aside = outcome;
    return;
  }
  showCheck(outcome);
}

function showCheck(outcome) {
  if (outcome.error !== undefined) {
    failed("Не удалось проверить версию", String(outcome.error));
    return;
  }
  receive(outcome.reply);
  render();
  if (state.server && state.installed && state.update && $("background").checked) run("apply");
}

// What an "apply" now is: an install, an update, or a repair; one that goes on after a stop is
// what it was.
function installKind() {
  if (stopped && stopped.version === state.version && stopped.channel === $("channel").value) return stopped.kind;
  return !state.installed ? "install" : state.update ? "update" : "repair";
}

// An install's progress, shown only while the page's own "apply" runs.
function progress(p) {
  if (!busy || (mode !== "pause" && !moving)) return;
  const bar = $("progress");
  bar.hidden = false;
  bar.max = p.total;
  bar.value = p.done;
  const percent = p.total > 0 ? Math.floor((p.done / p.total) * 100) : 100;
  status(p.phase + "  ·  " + percent + "%", moving ? "Перенесено " + mb(p.done) + " из " + mb(p.total)
    : "Получено " + mb(p.downloaded) + "  ·  Из игры " + mb(p.reused));
  // The final check moves no bytes: a speed and a time left would be those of the download.
  const checking = p.phase === "Проверяем установку";
  $("rate").hidden = checking;
  if (!checking) $("rate").textContent = rate(p, performance.now());
}

// The speed of this run and the time left at it, as "2.0 МБ/с  ·  осталось 0:02", in megabytes
// of a million bytes as the download limit counts them. Until the first byte moves, checking
// what an earlier run left takes time that the speed must not count.
function rate(p, now) {
  const moved = p.downloaded + p.reused;
  if (!transfer || moved <= transfer.moved) transfer = { at: now, moved };
  const seconds = (now - transfer.at) / 1000;
  const speed = seconds > 0 ? (moved - transfer.moved) / seconds : 0;
  if (!(speed > 0)) return "осталось --:--";
  const left = p.done >= p.total ? 0 : (p.total - p.done) / speed;
  return (speed / 1e6).toFixed(1) + " МБ/с  ·  осталось " + clock(left);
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

// The download limit in МБ/с that a text gives: a number above 0, with a point or a comma
// before its fraction; otherwise 0 (no limit).
function megabytes(text) {
  const written = String(text ?? "").trim();
  if (!/^(\d+([.,]\d*)?|[.,]\d+)$/.test(written)) return 0;
  const n = Number(written.replace(",", "."));
  return Number.isFinite(n) && n > 0 ? n : 0;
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

// Pages opened in the browser: when none opens, the page says why.
function browse(op) {
  call(op).catch((error) => failed("Лаунчер", error));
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
    $("confirmText").textContent = "Удалить игру? Освободится " + size(bytes);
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

// The games folder and the free space there, as "folder" replies.
function showFolder(reply) {
  if (!reply || typeof reply.path !== "string") return;
  $("gamesPath").textContent = reply.path;
  $("gamesFree").textContent = typeof reply.free === "number" ? "Свободно " + size(reply.free) : "";
}

function refreshFolder() {
  call("folder").then(showFolder, ignore);
}

// The system's folder chooser: the folder the player chose, or null.
async function chooseFolder(title) {
  try {
    const path = await window.voskelin.invoke("choose_folder", { title });
    return typeof path === "string" && path !== "" ? path : null;
  } catch {
    return null;
  }
}

async function moveGames() {
  const path = await chooseFolder("Папка игры");
  if (path === null || busy) return;
  $("settings").close();
  await run("move", false, { path });
}

async function importGame() {
  const path = await chooseFolder("Папка с игрой");
  if (path === null || busy) return;
  $("settings").close();
  await run("import", false, { path });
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
$("site").addEventListener("click", () => browse("site"));
$("news").addEventListener("click", () => browse("news"));
$("notes").addEventListener("click", openStory);
$("notes").addEventListener("keydown", (event) => {
  if (event.key !== "Enter" && event.key !== " ") return;
  event.preventDefault();
  openStory();
});
$("closeStory").addEventListener("click", () => $("story").close());
$("refresh").addEventListener("click", () => {
  launcherUpdate();
  run("check");
});
$("options").addEventListener("click", () => {
  refreshFolder();
  $("settings").showModal();
});
// Tab and Shift+Tab go round the controls of an open dialog; the engine would hand the focus to
// the window between the last control and the first.
function keepFocus(dialog) {
  dialog.addEventListener("keydown", (event) => {
    // The engine names Shift+Tab's key "Unidentified"; its code is still "Tab".
    if (event.key !== "Tab" && event.code !== "Tab") return;
    const controls = [...dialog.querySelectorAll("button, select, input")]
      .filter((control) => !control.disabled && !control.closest("[hidden]"));
    const [first, last] = [controls[0], controls.at(-1)];
    const at = document.activeElement;
    const edge = event.shiftKey ? at === first || at === dialog : at === last;
    if (!edge) return;
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  });
}
keepFocus($("settings"));
keepFocus($("story"));
$("close").addEventListener("click", () => $("settings").close());
$("auto").addEventListener("change", () => store("check", $("auto").checked));
$("background").addEventListener("change", () => store("background", $("background").checked));
$("channel").addEventListener("change", changeChannel);
$("verify").addEventListener("click", () => maintenance("verify"));
$("rollback").addEventListener("click", () => maintenance("rollback"));
$("repair").addEventListener("click", () => maintenance("apply"));
$("limit").addEventListener("change", limitChanged);
$("uninstall").addEventListener("click", askUninstall);
$("moveGames").addEventListener("click", moveGames);
$("importGame").addEventListener("click", importGame);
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
    $("privacy").addEventListener("click", () => {
      call("privacy").catch((error) => { $("explain").textContent = errorDetail(error); });
    });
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
  if ($("auto").checked) await checkAtStart();
}

init().catch((error) => status("Ошибка запуска", String(error)));
