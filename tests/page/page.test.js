// The page's rules: the real app.js in a DOM, driven through its buttons, with a scripted bridge.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { open, failure, pending, settle, audit } = require("./page.js");

const PAUSED = "На паузе. Загрузка продолжится с сохранённого блока.";
const ROLLED_BACK = "Сбой запуска. Восстановлена предыдущая версия.";
const SIGNED = "Обновления проверяются по цифровой подписи. Сохранения остаются в папке игры пользователя.";
const NOTES = "54 машины с новыми кузовами и салонами. Садитесь за руль и отправляйтесь на прогулку по Петербургу.";

const empty = { installed: false, version: null, managed: false, previous: false, server: true,
                platform: "linux", launcher: "0.1.2" };
const snap = (fields = {}) => ({ ...empty, ...fields });
const installed = snap({ installed: true, version: "1.0.0", managed: true });
const withPrevious = snap({ installed: true, version: "1.1.0", managed: true, previous: true });
const newer = { latest: "1.1.0", title: "Новая трасса", notes: "Мост и набережная.", update: true };
const launcherSame = { current: "0.1.2", version: "0.1.2", ready: false };
const launcherNewer = { current: "0.1.2", version: "0.2.0", ready: false };
const launcherReady = { current: "0.1.2", version: "0.2.0", ready: true };
// No check at start, so that a case sees only what it does itself.
const quiet = { check: "no" };

// What the bottom bar and the main button show.
function bar(page) {
  return { status: page.text("status"), detail: page.text("detail"), ok: page.$("led").classList.contains("ok"),
           action: page.text("action") };
}

test("render follows the snapshot", async (t) => {
  const cases = [
    { name: "nothing installed", local: empty,
      bar: { status: "Игра не найдена", detail: "Установите игру, чтобы начать", ok: false, action: "Установить" },
      shown: ["bgLabel"], hidden: ["later", "verify", "repair", "rollback", "uninstall", "progress", "confirm"] },
    { name: "installed by the launcher, with a previous version", local: withPrevious,
      bar: { status: "Можно играть", detail: "Версия 1.1.0", ok: true, action: "▶  Играть" },
      shown: ["verify", "repair", "rollback", "uninstall", "bgLabel"], hidden: ["later", "confirm"] },
    { name: "a copy the launcher did not install, version unknown", local: snap({ installed: true }),
      bar: { status: "Можно играть", detail: "Локальная копия", ok: true, action: "▶  Играть" },
      shown: [], hidden: ["verify", "repair", "rollback", "uninstall"] },
    { name: "update available", local: snap({ ...installed, ...newer }),
      bar: { status: "Доступна версия 1.1.0", detail: "Версия 1.0.0", ok: false, action: "Обновить" },
      shown: ["later"], hidden: [] },
    { name: "not installed, a version is out", local: snap({ latest: "1.1.0", update: true }),
      bar: { status: "Вышла версия 1.1.0", detail: "Установите игру, чтобы начать", ok: false, action: "Установить" },
      shown: [], hidden: ["later"] },
    { name: "no release server, not installed", local: snap({ server: false, latest: "1.2.0", update: true }),
      bar: { status: "Вышла версия 1.2.0", detail: "Установите игру, чтобы начать", ok: false,
             action: "Скачать на Тестовая витрина" },
      shown: [], hidden: ["bgLabel", "repair", "launcherPanel", "analytics"] },
    { name: "no release server, a newer version for the copy", local: snap({ server: false, installed: true,
                                                                              version: "1.0.0", latest: "1.2.0", update: true }),
      bar: { status: "Доступна версия 1.2.0", detail: "Версия 1.0.0", ok: false, action: "Скачать на Тестовая витрина" },
      shown: ["later"], hidden: ["bgLabel"] },
    { name: "no release server, up to date", local: snap({ server: false, installed: true, version: "1.2.0",
                                                           latest: "1.2.0", update: false }),
      bar: { status: "Можно играть", detail: "Версия 1.2.0", ok: true, action: "▶  Играть" },
      shown: [], hidden: ["later", "verify"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: quiet, answers: { local: c.local, stats_status: false } });
      assert.deepEqual(bar(page), c.bar);
      for (const id of c.shown) assert.ok(page.shown(id), id + " shown");
      for (const id of c.hidden) assert.ok(!page.shown(id), id + " hidden");
      assert.equal(page.$("action").disabled, false);
      assert.equal(page.$("channel").disabled, !c.local.server);
      assert.equal(page.text("explain"), c.local.server ? SIGNED
        : "Установите лаунчер рядом с игрой. Версия проверяется через Тестовая витрина. " +
          "Автоустановка и тестовый канал требуют подключения сервера выпусков.");
    });
  }
});

test("the article shows the release, cut, and the defaults only while none was ever named", async (t) => {
  const long = { latest: "2.0.0", title: "Т".repeat(100), notes: "н".repeat(300), update: true };
  const cases = [
    { name: "no release", check: snap(installed), date: "14 ДЕКАБРЯ 2026", title: "Большое обновлениеавтопарка",
      html: "Большое обновление<br>автопарка", notes: NOTES },
    { name: "a release", check: snap({ ...installed, ...newer }), date: "ВЕРСИЯ 1.1.0", title: "Новая трасса",
      html: "Новая трасса", notes: "Мост и набережная." },
    { name: "a title of 100 and notes of 300 characters", check: snap({ ...installed, ...long }),
      date: "ВЕРСИЯ 2.0.0", title: "Т".repeat(68), html: "Т".repeat(68), notes: "н".repeat(185) + "…" },
    { name: "markup in a release is text", check: snap({ ...installed, latest: "1.1.0", title: "<b>x</b>", notes: "<i>y</i>" }),
      date: "ВЕРСИЯ 1.1.0", title: "<b>x</b>", html: "&lt;b&gt;x&lt;/b&gt;", notes: "<i>y</i>" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // The release comes with "check"; a later reply without one (an install's, a failed
      // check's "local") keeps it.
      const page = await open({ storage: { check: "yes" }, answers: { local: installed, check: c.check,
                                                                      verify: installed, launcher_check: launcherSame,
                                                                      stats_status: false } });
      const article = () => ({ date: page.text("date"), title: page.text("title"), html: page.$("title").innerHTML,
                               notes: page.text("notes") });
      const shown = { date: c.date, title: c.title, html: c.html, notes: c.notes };
      assert.deepEqual(article(), shown);
      await page.click("options");
      await page.click("verify");
      assert.deepEqual(article(), shown);
    });
  }
});

test("the release named last stays in the article: the build in use, its update, a server out of reach", async (t) => {
  const winter = snap({ ...installed, title: "Зимнее обновление", notes: "Снег на набережной." });
  const updated = snap({ installed: true, version: "1.1.0", managed: true, title: "Новая трасса",
                         notes: "Мост и набережная.", downloaded: 1048576 });
  const BUILT_IN = { date: "14 ДЕКАБРЯ 2026", title: "Большое обновлениеавтопарка", notes: NOTES };
  const unreachable = failure("Не удалось загрузить выпуск: Couldn't connect to server");
  const cases = [
    { name: "the build in use, the server out of reach", storage: { check: "yes" },
      answers: { local: winter, check: unreachable },
      article: { date: "ВЕРСИЯ 1.0.0", title: "Зимнее обновление", notes: "Снег на набережной." } },
    { name: "the end of its own update", storage: { check: "yes", background: "yes" },
      answers: { local: installed, check: snap({ ...installed, ...newer }), apply: updated },
      article: { date: "ВЕРСИЯ 1.1.0", title: "Новая трасса", notes: "Мост и набережная." } },
    { name: "an update whose reply names no release", storage: { check: "yes", background: "yes" },
      answers: { local: installed, check: snap({ ...installed, ...newer }), apply: snap({ ...updated, title: undefined }) },
      article: { date: "ВЕРСИЯ 1.1.0", title: "Новая трасса", notes: "Мост и набережная." } },
    { name: "the server out of reach after a check", storage: { check: "yes" },
      answers: { local: installed, check: (channel, n) => (n === 1 ? snap({ ...installed, ...newer }) : unreachable) },
      again: "refresh", article: { date: "ВЕРСИЯ 1.1.0", title: "Новая трасса", notes: "Мост и набережная." } },
    { name: "no release ever named", storage: { check: "yes" }, answers: { local: empty, check: unreachable },
      article: BUILT_IN },
    { name: "another channel has its own", storage: { check: "yes" },
      answers: { local: (channel) => (channel === "beta" ? empty : winter), check: unreachable },
      channel: "beta", article: BUILT_IN },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: c.storage,
                                answers: { launcher_check: launcherSame, launcher_update: launcherSame,
                                           stats_status: false, ...c.answers } });
      if (c.again) await page.click(c.again);
      if (c.channel) await page.change("channel", c.channel);
      assert.deepEqual({ date: page.text("date"), title: page.text("title"), notes: page.text("notes") }, c.article);
    });
  }
});

test("each operation shows its own status while it runs and after", async (t) => {
  const cases = [
    { name: "check", start: ["refresh"], op: "check", reply: snap({ ...installed, latest: "1.0.0", update: false }),
      during: ["Проверяем обновления…", ""], after: ["Можно играть", "Версия 1.0.0", true] },
    { name: "play", start: ["action"], op: "play", reply: installed,
      during: ["Игра запущена", "Вернитесь сюда после выхода из игры"], after: ["Можно играть", "Версия 1.0.0", true] },
    { name: "verify", start: ["options", "verify"], op: "verify", reply: installed,
      during: ["Проверяем файлы…", ""], after: ["Файлы в порядке", "Версия 1.0.0", true] },
    { name: "rollback", start: ["options", "rollback"], op: "rollback", reply: snap({ ...installed, version: "0.9.0" }),
      during: ["Возвращаем версию…", ""], after: ["Вернули предыдущую версию", "Автоустановка отключена", true] },
    { name: "repair", start: ["options", "repair"], op: "apply", reply: snap({ ...installed, downloaded: 3 * 1048576,
                                                                                 mended: 2 }),
      during: ["Подготовка загрузки…", ""],
      after: ["Готово к запуску", "Версия 1.0.0  ·  Восстановлено файлов: 2  ·  Загружено 3.0 МиБ", true] },
    { name: "repair with nothing to mend", start: ["options", "repair"], op: "apply",
      reply: snap({ ...installed, downloaded: 0, intact: true }),
      during: ["Подготовка загрузки…", ""], after: ["Повреждённых файлов не найдено", "Версия 1.0.0", true] },
    { name: "install", local: empty, start: ["action"], op: "apply", reply: snap({ ...installed, downloaded: 1572864 }),
      during: ["Подготовка загрузки…", ""], after: ["Готово к запуску", "Версия 1.0.0  ·  Загружено 1.5 МиБ", true] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const reply = pending();
      const page = await open({ storage: { ...quiet, background: "yes" },
                                answers: { local: c.local ?? withPrevious, [c.op]: reply, stats_status: false,
                                           launcher_check: launcherSame } });
      for (const id of c.start) await page.click(id);
      assert.equal(page.$("settings").open, false, "the dialog is closed");
      assert.deepEqual([page.text("status"), page.text("detail")], c.during);
      assert.equal(page.$("refresh").disabled, true);
      // While an install runs, its download limit can be changed in the settings.
      assert.equal(page.$("options").disabled, c.op !== "apply");
      // While an install runs, the main button pauses it.
      assert.deepEqual([page.text("action"), page.$("action").disabled], c.op === "apply" ? ["Пауза", false]
        : [page.text("action"), true]);
      assert.equal(page.calls.at(-1).op, c.op);
      reply.resolve(c.reply);
      await settle();
      assert.deepEqual([page.text("status"), page.text("detail"), page.$("led").classList.contains("ok")], c.after);
      assert.equal(page.$("refresh").disabled, false);
      assert.equal(page.$("background").checked, c.op !== "rollback", "only a rollback unticks automatic downloads");
      assert.equal(page.storage("background"), c.op === "rollback" ? "no" : "yes");
    });
  }
});

test("a failed operation shows its text after the page redrew itself from local", async (t) => {
  const long = "О".repeat(181);
  const exact = "Т".repeat(180);
  const cases = [
    { name: "check", start: ["refresh"], op: "check", error: "HTTP 500", status: "Не удалось проверить версию", detail: "HTTP 500" },
    { name: "a cause", start: ["refresh"], op: "check", error: "Сервер не найден: Could not resolve host: nonexistent.invalid",
      status: "Не удалось проверить версию", detail: "Сервер не найден: Could not resolve host: nonexistent.invalid",
      cause: " Could not resolve host: nonexistent.invalid" },
    { name: "causes of a fixed text", start: ["action"], op: "play", error: "Ошибка загрузки: HTTP status 206",
      status: "Лаунчер", detail: "Ошибка загрузки: HTTP status 206", cause: " HTTP status 206" },
    { name: "an expired document", start: ["refresh"], op: "check",
      error: "Подпись выпуска устарела: она действовала до 1 февраля 2027", status: "Не удалось проверить версию",
      detail: "Подпись выпуска устарела: она действовала до 1 февраля 2027" },
    { name: "below the version floor", start: ["refresh"], op: "check", error: "Устаревший выпуск",
      status: "Не удалось проверить версию", detail: "Устаревший выпуск" },
    { name: "181 characters", start: ["refresh"], op: "check", error: long, status: "Не удалось проверить версию",
      detail: "О".repeat(177) + "…" },
    { name: "180 characters", start: ["options", "verify"], op: "verify", error: exact, status: "Лаунчер", detail: exact },
    { name: "play", start: ["action"], op: "play", error: "Игра завершилась с ошибкой", status: "Лаунчер",
      detail: "Игра завершилась с ошибкой" },
    { name: "rollback", start: ["options", "rollback"], op: "rollback", error: "Нет предыдущей версии",
      status: "Лаунчер", detail: "Нет предыдущей версии", background: true },
    { name: "local fails too", start: ["options", "verify"], op: "verify", error: "Лаунчер уже занят",
      status: "Лаунчер", detail: "Лаунчер уже занят", local: failure("state.json: повреждён"),
      action: "Скачать на Тестовая витрина" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: { ...quiet, background: "yes" },
                                answers: { local: (_, n) => (n === 1 ? withPrevious : c.local ?? installed),
                                           [c.op]: failure(c.error), stats_status: false,
                                           launcher_check: launcherSame } });
      for (const id of c.start) await page.click(id);
      assert.deepEqual(page.ops().slice(-2), [c.op, "local"]);
      assert.deepEqual(bar(page), { status: c.status, detail: c.detail, ok: false, action: c.action ?? "▶  Играть" });
      assert.equal(page.$("background").checked, true);
      assert.equal(page.$("rollback").hidden, true, "drawn from the reply of local");
      assert.equal(page.$("detail").querySelector(".cause")?.textContent ?? null, c.cause ?? null);
    });
  }
});

test("a failed play unticks automatic downloads only after an automatic rollback", async (t) => {
  for (const [error, background] of [[ROLLED_BACK, "no"], ["Не удалось запустить игру: No such file", "yes"]]) {
    await t.test(error, async () => {
      const page = await open({ storage: { ...quiet, background: "yes" },
                                answers: { local: withPrevious, play: failure(error), stats_status: false } });
      await page.click("action");
      assert.equal(page.text("detail"), error);
      assert.equal(page.storage("background"), background);
      assert.equal(page.$("background").checked, background === "yes");
    });
  }
});

test("pause, then continue", async () => {
  const first = pending();
  const page = await open({
    storage: quiet,
    answers: { local: installed, check: snap({ ...installed, ...newer }), stats_status: false, pause: null,
               apply: (_, n) => (n === 1 ? first : snap({ ...installed, version: "1.1.0", downloaded: 5 * 1048576 })),
               launcher_check: launcherSame },
  });
  await page.click("refresh");
  assert.equal(page.text("action"), "Обновить");
  await page.click("action");
  assert.equal(page.text("action"), "Пауза");
  page.emit("progress", { phase: "Загрузка", done: 1, total: 3, downloaded: 1048576, reused: 2097152 });
  assert.deepEqual([page.text("status"), page.text("detail")], ["Загрузка  ·  33%", "Получено 1.0 МиБ  ·  Из игры 2.0 МиБ"]);
  assert.ok(page.shown("progress"));
  assert.deepEqual([page.$("progress").max, page.$("progress").value], [3, 1]);

  await page.click("action");
  assert.deepEqual(page.ops().slice(-2), ["apply", "pause"], "the main button only pauses");
  assert.equal(page.text("action"), "Пауза");
  first.reject(PAUSED);
  await settle();
  assert.deepEqual(page.ops().slice(-1), ["local"]);
  assert.deepEqual(bar(page), { status: "Лаунчер", detail: PAUSED, ok: false, action: "Продолжить" });
  assert.ok(page.shown("later"), "the installed game can still be played");
  assert.ok(!page.shown("progress"));

  await page.click("action");
  assert.deepEqual(page.ops().slice(-1), ["apply"]);
  assert.deepEqual(bar(page), { status: "Готово к запуску", detail: "Версия 1.1.0  ·  Загружено 5.0 МиБ", ok: true,
                                action: "▶  Играть" });
});

test("a paused first install offers to continue, not to play", async () => {
  const page = await open({ storage: quiet, answers: { local: empty, apply: failure(PAUSED), stats_status: false } });
  await page.click("action");
  assert.equal(page.text("action"), "Продолжить");
  assert.ok(!page.shown("later"));
});

test("the end of the player's install, update or repair is told to the desktop", async (t) => {
  const updated = snap({ ...installed, version: "1.1.0", downloaded: 5 * 1048576 });
  const cases = [
    { name: "install done", local: empty, clicks: ["action"], apply: updated,
      notice: ["Игра установлена, версия 1.1.0", "Версия 1.1.0  ·  Загружено 5.0 МиБ"] },
    { name: "install failed", local: empty, clicks: ["action"], apply: failure("Нет места на диске"),
      notice: ["Не удалось установить игру", "Нет места на диске"] },
    { name: "install paused", local: empty, clicks: ["action", "action"], apply: pending(),
      notice: ["Установка на паузе", PAUSED] },
    { name: "update done", local: snap({ ...installed, ...newer }), clicks: ["action"], apply: updated,
      notice: ["Игра обновлена до версии 1.1.0", "Версия 1.1.0  ·  Загружено 5.0 МиБ"] },
    { name: "update failed", local: snap({ ...installed, ...newer }), clicks: ["action"],
      apply: failure("Сервер выпусков недоступен"), notice: ["Не удалось обновить игру", "Сервер выпусков недоступен"] },
    { name: "repair done", local: installed, clicks: ["options", "repair"], apply: snap({ ...installed, downloaded: 0 }),
      notice: ["Игра восстановлена, версия 1.0.0", "Версия 1.0.0  ·  Загружено 0.0 МиБ"] },
    { name: "repair paused", local: installed, clicks: ["options", "repair", "action"], apply: pending(),
      notice: ["Восстановление на паузе", PAUSED] },
    { name: "repair failed", local: installed, clicks: ["options", "repair"], apply: failure("Лаунчер уже занят"),
      notice: ["Не удалось восстановить игру", "Лаунчер уже занят"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: quiet, answers: { local: c.local, apply: c.apply, pause: null,
                                                           stats_status: false } });
      for (const id of c.clicks) await page.click(id);
      if (c.apply.pending) {
        assert.deepEqual(page.notices(), [], "told only at the end");
        c.apply.reject(PAUSED);
        await settle();
      }
      assert.deepEqual(page.notices(), [c.notice]);
    });
  }
  await t.test("an update that downloads by itself is not told of", async () => {
    const page = await open({ storage: { background: "yes" },
                              answers: { local: installed, check: snap({ ...installed, ...newer }), apply: updated,
                                         stats_status: false, launcher_check: launcherSame } });
    assert.equal(page.text("status"), "Готово к запуску");
    assert.deepEqual(page.notices(), []);
  });
});

test("progress outside an install changes nothing", async (t) => {
  const event = { phase: "Загрузка", done: 5, total: 10, downloaded: 1, reused: 2 };
  await t.test("idle", async () => {
    const page = await open({ storage: quiet, answers: { local: installed, stats_status: false } });
    const before = page.window.document.body.innerHTML;
    page.emit("progress", event);
    assert.equal(page.window.document.body.innerHTML, before);
  });
  await t.test("during a check", async () => {
    const check = pending();
    const page = await open({ storage: quiet, answers: { local: installed, check, stats_status: false,
                                                         launcher_check: launcherSame } });
    await page.click("refresh");
    const before = page.window.document.body.innerHTML;
    page.emit("progress", event);
    assert.equal(page.window.document.body.innerHTML, before);
  });
});

test("after a check, an update downloads by itself only with automatic downloads on", async (t) => {
  const cases = [
    { name: "ticked", storage: { background: "yes" }, local: installed, ops: ["local", "check", "apply"],
      bar: { status: "Готово к запуску", detail: "Версия 1.1.0  ·  Загружено 2.0 МиБ", ok: true, action: "▶  Играть" } },
    { name: "unticked", storage: {}, local: installed, ops: ["local", "check"],
      bar: { status: "Доступна версия 1.1.0", detail: "Версия 1.0.0", ok: false, action: "Обновить" } },
    { name: "ticked, nothing installed yet", storage: { background: "yes" }, local: empty, ops: ["local", "check"],
      bar: { status: "Вышла версия 1.1.0", detail: "Установите игру, чтобы начать", ok: false, action: "Установить" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({
        storage: c.storage,
        answers: { local: c.local, check: { ...c.local, ...newer }, stats_status: false, launcher_check: launcherSame,
                   apply: snap({ ...installed, version: "1.1.0", downloaded: 2 * 1048576 }) },
      });
      assert.deepEqual(page.ops().filter((op) => ["local", "check", "apply"].includes(op)), c.ops);
      assert.deepEqual(bar(page), c.bar);
    });
  }
});

test("the launcher's own update", async (t) => {
  const cases = [
    { name: "up to date", answers: { launcher_check: launcherSame }, clicks: 0,
      version: "Лаунчер 0.1.2", button: "Проверить", dot: false, ops: ["launcher_check"] },
    { name: "a newer one", answers: { launcher_check: launcherNewer }, clicks: 0,
      version: "Лаунчер 0.1.2", button: "Обновить до 0.2.0", dot: true, ops: ["launcher_check"] },
    { name: "a newer one downloaded on request", answers: { launcher_check: launcherNewer,
                                                             launcher_update: launcherReady }, clicks: 1,
      version: "Версия 0.2.0 откроется при следующем запуске", button: null, dot: true,
      ops: ["launcher_check", "launcher_update"] },
    { name: "already downloaded", answers: { launcher_check: launcherReady }, clicks: 0,
      version: "Версия 0.2.0 откроется при следующем запуске", button: null, dot: true, ops: ["launcher_check"] },
    { name: "a newer one with automatic downloads", storage: { background: "yes" },
      answers: { launcher_check: launcherNewer, launcher_update: launcherReady }, clicks: 0,
      version: "Версия 0.2.0 откроется при следующем запуске", button: null, dot: true,
      ops: ["launcher_check", "launcher_update"] },
    { name: "not available before the launcher can update itself", answers: {}, clicks: 0,
      version: "Обновление лаунчера недоступно", button: "Повторить", dot: false, ops: ["launcher_check"] },
    { name: "failing, then checked again", answers: { launcher_check: (_, n) => (n === 1 ? failure("HTTP 404") : launcherSame) },
      clicks: 1, version: "Лаунчер 0.1.2", button: "Проверить", dot: false, ops: ["launcher_check", "launcher_check"] },
    { name: "the download fails", answers: { launcher_check: launcherNewer, launcher_update: failure("нет места") },
      clicks: 1, version: "Обновление лаунчера недоступно", button: "Повторить", dot: true,
      ops: ["launcher_check", "launcher_update"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: c.storage ?? {},
                                answers: { local: installed, check: installed, stats_status: false, ...c.answers } });
      for (let k = 0; k < c.clicks; ++k) await page.click("launcherButton");
      assert.ok(page.shown("launcherPanel"));
      assert.equal(page.text("launcherVersion"), c.version);
      assert.equal(page.shown("launcherButton") ? page.text("launcherButton") : null, c.button);
      assert.equal(page.$("launcherButton").disabled, false);
      assert.equal(page.$("options").classList.contains("update"), c.dot);
      assert.deepEqual(page.ops().filter((op) => op.startsWith("launcher")), c.ops);
    });
  }
});

test("the launcher button while it works, and refresh checks both", async () => {
  const check = pending();
  const download = pending();
  const page = await open({ storage: quiet, answers: { local: installed, stats_status: false, check: installed,
                                                       launcher_check: (_, n) => (n === 1 ? check : launcherNewer),
                                                       launcher_update: download } });
  assert.equal(page.text("launcherVersion"), "Лаунчер 0.1.2");
  assert.deepEqual(page.ops(), ["limit", "local", "stats_status"], "no check at start with checking off");
  await page.click("launcherButton");
  assert.deepEqual([page.text("launcherButton"), page.$("launcherButton").disabled], ["Проверяем…", true]);
  await page.click("launcherButton");
  assert.deepEqual(page.ops().filter((op) => op.startsWith("launcher")), ["launcher_check"], "one at a time");
  check.resolve(launcherNewer);
  await settle();
  await page.click("launcherButton");
  assert.deepEqual([page.text("launcherButton"), page.$("launcherButton").disabled], ["Загружаем…", true]);
  download.resolve(launcherNewer);
  await settle();
  assert.equal(page.text("launcherButton"), "Обновить до 0.2.0");

  await page.click("refresh");
  assert.deepEqual(page.ops().slice(-2), ["launcher_check", "check"]);
});

test("start-up", async (t) => {
  const cases = [
    { name: "with a server and statistics on", storage: {}, answers: { stats_status: true },
      ops: ["limit", "local", "launcher_check", "stats_status", "stats_open", "check"], panel: true, analytics: true, usage: true },
    { name: "statistics off", storage: {}, answers: { stats_status: false },
      ops: ["limit", "local", "launcher_check", "stats_status", "check"], panel: true, analytics: true, usage: false },
    { name: "statistics unreadable", storage: {}, answers: { stats_status: failure("usage.json: повреждён") },
      ops: ["limit", "local", "launcher_check", "stats_status", "check"], panel: true, analytics: false, usage: false },
    { name: "checking at start off", storage: { check: "no" }, answers: { stats_status: false },
      ops: ["limit", "local", "stats_status"], panel: true, analytics: true, usage: false },
    { name: "without a server, beta stored", storage: { channel: "beta" }, server: false, answers: {},
      ops: ["limit beta", "local beta", "local", "check"], panel: false, analytics: false, usage: false, channel: "stable" },
    { name: "without a server", storage: { channel: "stable", check: "no" }, server: false, answers: {},
      ops: ["limit", "local"], panel: false, analytics: false, usage: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const local = snap({ ...installed, server: c.server ?? true });
      const page = await open({ storage: c.storage, answers: { local, check: local, launcher_check: launcherSame,
                                                               stats_open: null, ...c.answers } });
      // The launcher check and the statistics run beside the page's own operations.
      const ops = page.calls.map((call) => (call.channel === "stable" ? call.op : call.op + " " + call.channel));
      assert.deepEqual([...ops].sort(), [...c.ops].sort());
      assert.equal(ops[0], c.ops[0]);
      assert.equal(page.shown("launcherPanel"), c.panel);
      assert.equal(page.shown("analytics"), c.analytics);
      assert.equal(page.$("usage").checked, c.usage);
      assert.equal(page.$("channel").value, c.channel ?? "stable");
      assert.equal(page.storage("channel"), c.storage.channel ?? null, "the stored choice stays");
      assert.deepEqual(bar(page), { status: "Можно играть", detail: "Версия 1.0.0", ok: true, action: "▶  Играть" });
    });
  }
});

test("the preferences are read by their rules", async (t) => {
  const cases = [
    [{}, "stable", true, false],
    [{ channel: "beta", check: "no", background: "yes" }, "beta", false, true],
    [{ channel: "Beta", check: "No", background: "YES" }, "stable", true, false],
    [{ channel: "", check: "", background: "" }, "stable", true, false],
    [{ channel: "stable", check: "yes", background: "no" }, "stable", true, false],
  ];
  for (const [storage, channel, auto, background] of cases) {
    await t.test(JSON.stringify(storage), async () => {
      const page = await open({ storage, answers: { local: empty, check: empty, stats_status: false,
                                                    launcher_check: launcherSame } });
      assert.deepEqual([page.$("channel").value, page.$("auto").checked, page.$("background").checked],
                       [channel, auto, background]);
      assert.equal(page.calls[0].channel, channel);
    });
  }
});

test("the check boxes and the channel store the preferences", async () => {
  const page = await open({ storage: quiet, answers: { local: (channel) => snap({ ...installed, channel }),
                                                       check: installed, stats_status: false,
                                                       launcher_check: launcherSame } });
  await page.change("auto", true);
  await page.change("background", true);
  assert.deepEqual([page.storage("check"), page.storage("background")], ["yes", "yes"]);
  await page.change("auto", false);
  await page.change("background", false);
  assert.deepEqual([page.storage("check"), page.storage("background")], ["no", "no"]);

  await page.click("options");
  assert.equal(page.$("settings").open, true);
  await page.change("channel", "beta");
  assert.equal(page.storage("channel"), "beta");
  assert.equal(page.$("settings").open, false);
  assert.deepEqual(page.calls.slice(-2).map((c) => c.op + " " + c.channel), ["local beta", "check beta"]);
  await page.click("options");
  await page.click("close");
  assert.equal(page.$("settings").open, false);
});

test("the statistics box", async (t) => {
  const cases = [
    { name: "on", from: false, to: true, answers: { stats_on: true }, checked: true, op: "stats_on", explain: SIGNED },
    { name: "off", from: true, to: false, answers: { stats_off: false }, checked: false, op: "stats_off", explain: SIGNED },
    { name: "on fails", from: false, to: true, answers: { stats_on: failure("usage.json: нет доступа") }, checked: false,
      op: "stats_on", explain: "Не удалось сохранить настройку статистики" },
    { name: "off fails", from: true, to: false, answers: { stats_off: failure("нет места") }, checked: true,
      op: "stats_off", explain: "Не удалось сохранить настройку статистики" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const reply = pending();
      const page = await open({ storage: quiet, answers: { local: installed, stats_status: c.from, stats_open: null,
                                                           [c.op]: reply } });
      await page.change("usage", c.to);
      assert.equal(page.$("usage").disabled, true);
      const answer = c.answers[c.op];
      if (answer && typeof answer === "object") reply.reject(answer.failure);
      else reply.resolve(answer);
      await settle();
      assert.equal(page.$("usage").checked, c.checked);
      assert.equal(page.$("usage").disabled, false);
      assert.equal(page.text("explain"), c.explain);
      assert.equal(page.ops().at(-1), c.op);
    });
  }
});

test("links and the storefront call the launcher and show why when no browser opens", async (t) => {
  const NO_BROWSER = "Не удалось открыть ссылку: No application is registered as handling this file";
  const cases = [
    { name: "site", click: ["site"], op: "site", status: "Лаунчер", detail: NO_BROWSER },
    { name: "news", click: ["news"], op: "news", status: "Лаунчер", detail: NO_BROWSER },
    { name: "privacy", click: ["options", "privacy"], op: "privacy", explain: NO_BROWSER },
    { name: "download", click: ["action"], op: "download", local: snap({ server: false }), status: "Лаунчер",
      detail: NO_BROWSER },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: quiet, answers: { local: c.local ?? installed, stats_status: false,
                                                           [c.op]: failure(NO_BROWSER) } });
      const before = bar(page);
      await page.click(...c.click.slice(0, 1));
      for (const id of c.click.slice(1)) await page.click(id);
      assert.equal(page.ops().at(-1), c.op);
      if (c.explain) {
        assert.deepEqual(bar(page), before, "the dialog says it, over the page");
        assert.equal(page.text("explain"), c.explain);
      } else {
        assert.deepEqual(bar(page), { ...before, status: c.status, detail: c.detail, ok: false });
        assert.equal(page.$("detail").querySelector(".cause")?.textContent,
                     " No application is registered as handling this file", "its cause in smaller type");
      }
      assert.equal(page.$("action").disabled, false, "never busy");
    });
  }
});

test("a start-up that fails shows it", async () => {
  const bridge = { invoke: () => Promise.resolve(empty), listen: () => { throw new Error("no events"); } };
  const page = await open({ bridge });
  assert.deepEqual([page.text("status"), page.text("detail")], ["Ошибка запуска", "Error: no events"]);
});

test("every state of the page keeps the WCAG 2.1 A and AA rules", async (t) => {
  const withServer = { local: withPrevious, check: snap({ ...withPrevious, ...newer }), stats_status: true,
                       stats_open: null, launcher_check: launcherNewer };
  const cases = [
    { name: "an update offered", answers: withServer },
    { name: "downloading", answers: { ...withServer, apply: pending() }, clicks: ["action"],
      events: [{ phase: "Загрузка", done: 1, total: 4, downloaded: 1048576, reused: 0 }] },
    { name: "the settings with everything shown", answers: withServer, clicks: ["options"] },
    { name: "a failure", answers: { ...withServer, check: failure("Сервер выпусков недоступен") } },
    { name: "without a release server", answers: { local: snap({ server: false }), check: snap({ server: false }) },
      clicks: ["options"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ answers: c.answers });
      for (const id of c.clicks ?? []) await page.click(id);
      for (const event of c.events ?? []) page.emit("progress", event);
      const { violations, unjudged } = await audit(page);
      assert.deepEqual(violations, []);
      assert.deepEqual(unjudged, ["color-contrast"], "every other rule judged");
    });
  }
  await t.test("a control without a name is found", async () => {
    const page = await open({ answers: withServer });
    const refresh = page.$("refresh");
    for (const name of ["aria-label", "title"]) refresh.removeAttribute(name);
    refresh.replaceChildren();
    assert.deepEqual((await audit(page)).violations, ["button-name: #refresh"]);
  });
});

test("the status line is announced and the progress bar tells its value", async () => {
  const page = await open({ storage: quiet, answers: { local: installed, check: snap({ ...installed, ...newer }),
                                                       apply: pending(), stats_status: false,
                                                       launcher_check: launcherSame } });
  const status = page.$("status");
  assert.deepEqual([status.getAttribute("role"), status.getAttribute("aria-live")], ["status", "polite"]);
  await page.click("refresh");
  await page.click("action");
  page.emit("progress", { phase: "Загрузка", done: 3, total: 4, downloaded: 1048576, reused: 0 });
  const bar = page.$("progress");
  assert.equal(bar.localName, "progress", "a native progress bar exposes its value and maximum");
  assert.deepEqual([bar.value, bar.max, bar.labels.length], [3, 4, 0]);
  assert.equal(page.window.document.getElementById(bar.getAttribute("aria-labelledby")).textContent,
               "Загрузка  ·  75%");
});

test("the download limit is stored, sent at start and at each change", async (t) => {
  const limits = (page) => page.calls.filter((c) => c.op === "limit").map((c) => c.limit);
  const cases = [
    { name: "none stored", stored: null, field: "", start: 0 },
    { name: "a limit stored", stored: "2.5", field: "2.5", start: 2.5 },
    { name: "zero stored", stored: "0", field: "", start: 0 },
    { name: "nonsense stored", stored: "быстро", field: "", start: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const storage = c.stored === null ? quiet : { ...quiet, limit: c.stored };
      const page = await open({ storage, answers: { local: installed, stats_status: false, limit: null } });
      assert.equal(page.$("limit").value, c.field);
      assert.deepEqual(limits(page), [c.start]);
      assert.equal(page.ops()[0], "limit", "before the first download can start");
    });
  }
  const changes = [
    { name: "a limit", typed: "1.5", field: "1.5", sent: 1.5 },
    { name: "emptied", typed: "", field: "", sent: 0 },
    { name: "zero", typed: "0", field: "", sent: 0 },
    { name: "below zero", typed: "-3", field: "", sent: 0 },
  ];
  for (const c of changes) {
    await t.test("changed: " + c.name, async () => {
      const page = await open({ storage: { ...quiet, limit: "4" }, answers: { local: installed, stats_status: false,
                                                                             limit: failure("ignored") } });
      await page.click("options");
      await page.change("limit", c.typed);
      assert.equal(page.$("limit").value, c.field);
      assert.equal(page.storage("limit"), c.field);
      assert.deepEqual(limits(page), [4, c.sent]);
      assert.equal(page.text("status"), "Можно играть", "a refused limit shows nothing");
    });
  }
});

test("uninstall asks inside the dialog with the space it frees", async (t) => {
  const cases = [
    { name: "a game of 1.5 GiB", bytes: 1.5 * 1073741824, text: "Удалить игру? Освободится 1.5 ГиБ" },
    { name: "rounded like sizes elsewhere", bytes: 1181116006, text: "Удалить игру? Освободится 1.1 ГиБ" },
    { name: "below one GiB, in MiB", bytes: 1073741823, text: "Удалить игру? Освободится 1024.0 МиБ" },
    { name: "a small game", bytes: 52428800, text: "Удалить игру? Освободится 50.0 МиБ" },
    { name: "nothing", bytes: 0, text: "Удалить игру? Освободится 0.0 МиБ" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: quiet, answers: { local: withPrevious, stats_status: false, size: c.bytes } });
      await page.click("options");
      await page.click("uninstall");
      assert.equal(page.text("confirmText"), c.text);
      assert.deepEqual([page.shown("confirm"), page.shown("tools")], [true, false]);
      assert.equal(page.window.document.activeElement.id, "cancelUninstall", "the safe answer has the focus");
      assert.equal(page.ops().at(-1), "size");
    });
  }
});

test("uninstall, cancelled and confirmed", async () => {
  const removed = pending();
  const page = await open({ storage: quiet, answers: { local: withPrevious, stats_status: false,
                                                       size: 3 * 1073741824, uninstall: removed } });
  await page.click("options");
  await page.click("uninstall");
  await page.click("cancelUninstall");
  assert.deepEqual([page.shown("confirm"), page.shown("tools")], [false, true]);
  assert.equal(page.window.document.activeElement.id, "uninstall");
  assert.ok(page.$("settings").open, "the dialog stays open");

  await page.click("uninstall");
  page.$("settings").close();
  await page.click("options");
  assert.deepEqual([page.shown("confirm"), page.shown("tools")], [false, true], "a closed dialog forgets the question");

  await page.click("uninstall");
  await page.click("confirmUninstall");
  assert.ok(!page.$("settings").open);
  assert.equal(page.text("status"), "Удаляем игру…");
  assert.equal(page.$("action").disabled, true);
  removed.resolve(empty);
  await settle();
  assert.deepEqual(page.ops().filter((op) => op === "uninstall"), ["uninstall"]);
  assert.deepEqual(bar(page), { status: "Игра удалена", detail: "Установите игру, чтобы начать", ok: false,
                                action: "Установить" });
  for (const id of ["verify", "repair", "rollback", "uninstall", "later", "confirm"]) {
    assert.ok(!page.shown(id), id + " hidden");
  }
  assert.deepEqual([page.text("date"), page.text("notes")], ["14 ДЕКАБРЯ 2026", NOTES]);
});

test("uninstall failures are shown like every other", async (t) => {
  const cases = [
    { name: "size", answers: { size: failure("Лаунчер уже занят") }, clicks: ["uninstall"],
      detail: "Лаунчер уже занят", ops: ["size"] },
    { name: "uninstall", answers: { size: 1073741824, uninstall: failure("Не удалось удалить игру: remove x: Permission denied") },
      clicks: ["uninstall", "confirmUninstall"], detail: "Не удалось удалить игру: remove x: Permission denied",
      ops: ["size", "uninstall", "local"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: quiet, answers: { local: withPrevious, stats_status: false, ...c.answers } });
      await page.click("options");
      for (const id of c.clicks) await page.click(id);
      assert.ok(!page.$("settings").open);
      assert.deepEqual(page.ops().slice(-c.ops.length), c.ops);
      assert.deepEqual(bar(page), { status: "Лаунчер", detail: c.detail, ok: false, action: "▶  Играть" });
      assert.ok(page.shown("uninstall"), "still installed: it can be tried again");
    });
  }
});

test("the uninstall confirmation and the limit keep the WCAG 2.1 A and AA rules", async () => {
  const page = await open({ storage: { ...quiet, limit: "2" }, answers: { local: withPrevious, stats_status: false,
                                                                         size: 1073741824 } });
  await page.click("options");
  await page.click("uninstall");
  const { violations } = await audit(page);
  assert.deepEqual(violations, []);
});

test("Tab goes round the controls of the open settings", async () => {
  const page = await open({ storage: quiet, answers: { local: installed, stats_status: false } });
  await page.click("options");
  // Shift+Tab as the engine gives it: a key without a name, the code of Tab.
  const tab = (shiftKey) => page.window.document.activeElement.dispatchEvent(
    new page.window.KeyboardEvent("keydown", { key: shiftKey ? "Unidentified" : "Tab", code: "Tab", shiftKey,
                                               bubbles: true, cancelable: true }));
  const active = () => page.window.document.activeElement.id;
  const shown = [...page.$("settings").querySelectorAll("button, select, input")].filter((c) => !c.closest("[hidden]"));
  const last = shown.at(-1).id;
  page.$(last).focus();
  assert.equal(tab(false), false, "the engine does not move the focus itself");
  assert.equal(active(), "close");
  assert.equal(tab(true), false);
  assert.equal(active(), last, "the last control shown");
  page.$("channel").focus();
  assert.equal(tab(false), true, "inside, the engine moves the focus");
  assert.equal(active(), "channel");
});

test("during an install the settings open for the limit, and what would start another operation waits", async () => {
  const running = pending();
  const page = await open({ storage: quiet, answers: { local: withPrevious, apply: running, stats_status: false,
                                                       limit: null, pause: null } });
  await page.click("options");
  await page.click("repair");
  assert.equal(page.$("options").disabled, false);
  await page.click("options");
  assert.ok(page.$("settings").open);
  const disabled = (ids) => ids.filter((id) => page.$(id).disabled);
  assert.deepEqual(disabled(["limit", "auto", "background", "close", "channel", "verify", "repair", "rollback",
                             "uninstall"]), ["channel", "verify", "repair", "rollback", "uninstall"]);
  await page.change("limit", "2,5");
  assert.deepEqual(page.calls.filter((c) => c.op === "limit").map((c) => c.limit), [0, 2.5], "at once, mid-install");
  running.resolve(snap({ ...withPrevious, downloaded: 0 }));
  await settle();
  assert.deepEqual(disabled(["channel", "verify", "repair", "rollback", "uninstall"]), []);
});

test("the limit takes a point or a comma, and an empty field says there is none", async (t) => {
  const cases = [
    { typed: "2,5", field: "2.5", sent: 2.5 },
    { typed: "2.5", field: "2.5", sent: 2.5 },
    { typed: " 10 ", field: "10", sent: 10 },
    { typed: ",5", field: "0.5", sent: 0.5 },
    { typed: "3,", field: "3", sent: 3 },
    { typed: "0,0", field: "", sent: 0 },
    { typed: "2,5,1", field: "", sent: 0 },
    { typed: "1e3", field: "", sent: 0 },
    { typed: "0x10", field: "", sent: 0 },
    { typed: "два", field: "", sent: 0 },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.typed), async () => {
      const page = await open({ storage: quiet, answers: { local: installed, stats_status: false, limit: null } });
      await page.click("options");
      await page.change("limit", c.typed);
      assert.deepEqual([page.$("limit").value, page.storage("limit")], [c.field, c.field]);
      assert.equal(page.calls.filter((call) => call.op === "limit").at(-1).limit, c.sent);
      assert.equal(page.$("limit").placeholder, "без ограничения");
    });
  }
});

test("an install shows its speed and the time left; an offer shows its download", async (t) => {
  const page = await open({ storage: quiet, answers: { local: installed, check: snap({ ...installed, ...newer,
                                                                                       download: 1288490189 }),
                                                       apply: pending(), stats_status: false, limit: null,
                                                       launcher_check: launcherSame } });
  await page.click("refresh");
  assert.deepEqual([page.shown("size"), page.text("size")], [true, "Загрузка: 1.2 ГиБ"]);
  let now = 1000;
  page.window.performance.now = () => now;
  await page.click("action");
  assert.ok(!page.shown("size"), "not while it runs");
  const MiB = 1048576;
  const steps = [
    { name: "checking what an earlier run left", at: 1000, p: { done: 50 * MiB, total: 100 * MiB, downloaded: 0, reused: 0 },
      rate: "осталось --:--" },
    { name: "the first bytes move", at: 4000, p: { done: 50 * MiB, total: 100 * MiB, downloaded: 0, reused: 0 },
      rate: "осталось --:--" },
    { name: "2.1 MB/s since then", at: 6000, p: { done: 54 * MiB, total: 100 * MiB, downloaded: 3 * MiB, reused: 1 * MiB },
      rate: "2.1 МБ/с  ·  осталось 0:23" },
    { name: "an hour and more left", at: 7000, p: { done: 55 * MiB, total: 10000 * MiB, downloaded: 4 * MiB, reused: 1 * MiB },
      rate: "1.7 МБ/с  ·  осталось 1:39:27" },
    { name: "done", at: 8000, p: { done: 10000 * MiB, total: 10000 * MiB, downloaded: 4 * MiB, reused: 1 * MiB },
      rate: "1.3 МБ/с  ·  осталось 0:00" },
    { name: "the final check, which moves nothing", at: 9000, phase: "Проверяем установку",
      p: { done: 10000 * MiB, total: 10000 * MiB, downloaded: 4 * MiB, reused: 1 * MiB, verified: 10 * MiB } },
  ];
  for (const step of steps) {
    await t.test(step.name, () => {
      now = step.at;
      page.emit("progress", { phase: step.phase ?? "Загрузка", ...step.p });
      assert.deepEqual(page.shown("rate"), step.rate !== undefined);
      if (step.rate !== undefined) assert.equal(page.text("rate"), step.rate);
    });
  }
  await t.test("the offer without a size, and a game to play, show none", async () => {
    for (const check of [snap({ ...installed, ...newer }), snap({ ...installed, latest: "1.0.0", update: false, download: 0 })]) {
      const quietPage = await open({ storage: { check: "yes" }, answers: { local: installed, check, stats_status: false,
                                                                          launcher_check: launcherSame } });
      assert.ok(!quietPage.shown("size"));
    }
  });
});

test("notes longer than the article's open whole, with the mouse and the keyboard", async () => {
  const notes = "Длинные заметки. ".repeat(20);
  const page = await open({ storage: { check: "yes" }, answers: { local: installed, stats_status: false,
                                                                  launcher_check: launcherSame,
                                                                  check: (_, n) => snap({ ...installed, ...newer,
                                                                                          notes: n === 1 ? notes : "Мост." }) } });
  assert.equal(page.$("notes").getAttribute("role"), "button");
  assert.equal(page.$("notes").tabIndex, 0);
  await page.click("notes");
  assert.ok(page.$("story").open);
  assert.deepEqual([page.text("storyTitle"), page.text("storyNotes")], ["Новая трасса", notes]);
  assert.deepEqual((await audit(page)).violations, []);
  await page.click("closeStory");
  assert.ok(!page.$("story").open);
  for (const key of ["Enter", " "]) {
    page.$("notes").dispatchEvent(new page.window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    assert.ok(page.$("story").open, JSON.stringify(key));
    page.$("story").close();
  }
  // Notes that fit are plain text again, and open nothing.
  await page.click("refresh");
  assert.equal(page.text("notes"), "Мост.");
  assert.deepEqual([page.$("notes").getAttribute("role"), page.$("notes").hasAttribute("tabindex")], [null, false]);
  await page.click("notes");
  assert.ok(!page.$("story").open);
});

test("an install that goes on after a stop is told of as what it was", async (t) => {
  const cases = [
    { name: "an update", local: snap({ ...installed, ...newer }), title: "Не удалось обновить игру" },
    { name: "an install", local: empty, title: "Не удалось установить игру" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // After the stop the page is drawn from "local", which knows no update.
      const page = await open({ storage: quiet, answers: { local: (_, n) => (n === 1 ? c.local : snap({ ...c.local, update: undefined })),
                                                           apply: failure("Сервер выпусков недоступен"),
                                                           stats_status: false } });
      await page.click("action");
      assert.equal(page.text("action"), "Продолжить");
      await page.click("action");
      assert.deepEqual(page.notices().map(([title]) => title), [c.title, c.title]);
    });
  }
});

test("after a game the keyboard is back on the main button", async (t) => {
  for (const [name, play] of [["played", installed], ["failed", failure("Игра завершилась с ошибкой")]]) {
    await t.test(name, async () => {
      const page = await open({ storage: quiet, answers: { local: installed, play, stats_status: false } });
      page.$("site").focus();
      await page.click("action");
      assert.deepEqual(page.calls.filter((c) => c.command === "focus").length, 1, "the window asked for the keyboard");
      assert.equal(page.window.document.activeElement.id, "action");
    });
  }
});

test("the games folder: shown with its free space in the settings, moved through the folder chooser", async (t) => {
  const GiB = 1073741824;
  const home = { path: "/home/player/.local/share/voskelin/games", free: 5 * GiB };
  const cases = [
    { name: "chosen", chosen: "/mnt/Игры", ops: ["folder", "move", "local"],
      after: ["Игра перенесена", "Папка игры: /mnt/Игры"], path: "/mnt/Игры", free: "Свободно 1.5 ГиБ" },
    { name: "cancelled", chosen: null, ops: ["folder"], after: ["Можно играть", "Версия 1.0.0"],
      path: home.path, free: "Свободно 5.0 ГиБ" },
    { name: "refused", chosen: "/mnt/ro", move: failure("Нет доступа к папке /mnt/ro: create /mnt/ro: Read-only file system"),
      ops: ["folder", "move", "local"], after: ["Лаунчер", "Нет доступа к папке /mnt/ro: create /mnt/ro: Read-only file system"],
      path: home.path, free: "Свободно 5.0 ГиБ" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const move = pending();
      const page = await open({ storage: quiet, answers: { local: installed, stats_status: false, folder: home,
                                                           choose_folder: c.chosen, move } });
      const before = page.ops().length;
      await page.click("options");
      assert.deepEqual([page.text("folderTitle"), page.text("gamesPath"), page.text("gamesFree"), page.text("moveGames")],
                       ["Папка игры", home.path, "Свободно 5.0 ГиБ", "Изменить…"]);
      await page.click("moveGames");
      const chooser = page.calls.filter((call) => call.command === "choose_folder");
      assert.deepEqual(chooser, [{ command: "choose_folder", title: "Папка игры" }]);
      if (c.chosen !== null) {
        assert.equal(page.$("settings").open, false);
        assert.deepEqual(page.calls.at(-1), { command: "action", path: c.chosen, op: "move", channel: "stable" });
        assert.deepEqual([page.text("status"), page.$("action").disabled], ["Переносим игру…", true]);
        // The move's progress is drawn as an install's.
        page.emit("progress", { phase: "Переносим игру", done: 1048576, total: 4194304, downloaded: 0, reused: 1048576 });
        assert.equal(page.shown("progress"), true);
        assert.deepEqual([page.text("status"), page.text("detail")],
                         ["Переносим игру  ·  25%", "Перенесено 1.0 МиБ из 4.0 МиБ"]);
        if (c.move) move.reject(c.move.failure);
        else move.resolve({ path: c.chosen, free: 1.5 * GiB });
        await settle();
      }
      assert.deepEqual(page.ops().slice(before), c.ops);
      assert.deepEqual([page.text("status"), page.text("detail")], c.after);
      assert.deepEqual([page.text("gamesPath"), page.text("gamesFree")], [c.path, c.free]);
      assert.equal(page.$("action").disabled, false);
    });
  }
});

test("a copy of the game is installed from the folder the player points to", async (t) => {
  const cases = [
    { name: "the same release", import: snap({ ...installed, version: "1.1.0", downloaded: 0 }),
      after: ["Готово к запуску", "Версия 1.1.0  ·  Загружено 0.0 МиБ"] },
    { name: "nothing of the game there", import: failure("В папке нет файлов игры: /media/usb"),
      after: ["Лаунчер", "В папке нет файлов игры: /media/usb"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await open({ storage: quiet, answers: { local: empty, stats_status: false, folder: { path: "/g", free: 0 },
                                                           choose_folder: "/media/usb", import: c.import } });
      await page.click("options");
      assert.equal(page.shown("importGame"), true);
      assert.equal(page.text("importGame"), "Указать папку с игрой…");
      await page.click("importGame");
      await settle();
      assert.deepEqual(page.calls.filter((call) => call.command === "choose_folder"),
                       [{ command: "choose_folder", title: "Папка с игрой" }]);
      assert.deepEqual(page.calls.filter((call) => call.op === "import"),
                       [{ command: "action", path: "/media/usb", op: "import", channel: "stable" }]);
      assert.deepEqual([page.text("status"), page.text("detail")], c.after);
    });
  }
  const offline = await open({ storage: quiet, answers: { local: snap({ server: false }), folder: { path: "/g", free: 0 } } });
  assert.equal(offline.shown("importGame"), false, "without a release server there is nothing to install from");
});

test("play never waits for the start-up check, which says what it found once it comes", async (t) => {
  const cases = [
    { name: "the check fails after the game", when: "after", check: (c) => c.reject("Превышено время ожидания"),
      after: ["Не удалось проверить версию", "Превышено время ожидания"] },
    { name: "the check finds an update after the game", when: "after", check: (c) => c.resolve(snap({ ...installed, ...newer })),
      after: ["Доступна версия 1.1.0", "Версия 1.0.0"] },
    { name: "the check finds an update while the game runs", when: "during",
      check: (c) => c.resolve(snap({ ...installed, ...newer })), after: ["Доступна версия 1.1.0", "Версия 1.0.0"] },
    { name: "the check fails while the game runs", when: "during", check: (c) => c.reject("Превышено время ожидания"),
      after: ["Не удалось проверить версию", "Превышено время ожидания"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const check = pending();
      const play = pending();
      const page = await open({ answers: { local: installed, check, play, stats_status: false, launcher_check: launcherSame } });
      assert.equal(page.ops().includes("check"), true);
      // The check is on its way, and "Играть" is ready all the same.
      assert.deepEqual([page.text("action"), page.$("action").disabled], ["▶  Играть", false]);
      assert.deepEqual([page.text("status"), page.text("detail")], ["Можно играть", "Версия 1.0.0  ·  Проверяем обновления…"]);
      await page.click("action");
      assert.equal(page.ops().at(-1), "play");
      assert.equal(page.text("status"), "Игра запущена");
      if (c.when === "during") {
        c.check(check);
        await settle();
        assert.equal(page.text("status"), "Игра запущена", "the game's status stands while it runs");
      }
      play.resolve(installed);
      await settle();
      if (c.when === "after") {
        assert.deepEqual([page.text("status"), page.text("detail")], ["Можно играть", "Версия 1.0.0"]);
        c.check(check);
        await settle();
      }
      assert.deepEqual([page.text("status"), page.text("detail")], c.after);
      assert.equal(page.$("action").disabled, false);
    });
  }
});
