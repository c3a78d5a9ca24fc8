// The browser panel of mic_client --web in a real browser (Debian's chromium, headless, driven
// by playwright-core) against the real service on the simulated array. run-browser-tests.sh
// puts this process in a network namespace of its own and says where the binaries are.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const SERVICE = process.env.MIC_SERVICE_BINARY;
const TOKEN_KEY = "mic_panel_token"; // where the page keeps its token (tools/web/panel.js)
const CLIENT = process.env.MIC_CLIENT_BINARY;
const ALSA_CONFIG = process.env.MIC_ALSA_CONFIG;
const OUTPUT_DIR = process.env.MIC_TEST_OUTPUT_DIR;
const PANEL_PORT = 8123;
const PANEL = `http://127.0.0.1:${PANEL_PORT}/`;
const CHANNELS = 12;
// Deadlines are generous: the machine may be busy with other builds and a sanitized build.
const LONG = 30000;

const SANITIZER_REPORTS = ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"];

// A program started in its own process group, its standard output and error collected.
function start(binary, args, cwd, env = {}) {
  const child = spawn(binary, args, {
    cwd,
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  const run = { child, out: "", err: "", exited: null, waiters: [] };
  const wake = () => run.waiters.forEach((w) => w());
  child.stdout.on("data", (d) => { run.out += d; wake(); });
  child.stderr.on("data", (d) => { run.err += d; wake(); });
  child.on("exit", (code, signal) => { run.exited = { code, signal }; wake(); });
  child.on("error", (error) => { run.err += `${error}\n`; run.exited = { code: -1, signal: null }; wake(); });
  return run;
}

// Resolves once check() holds, checked whenever the program writes or ends.
function until(run, check, what, timeout = LONG) {
  return new Promise((resolve, reject) => {
    const waiter = () => {
      if (check()) {
        clearTimeout(timer);
        run.waiters = run.waiters.filter((w) => w !== waiter);
        resolve();
      }
    };
    const timer = setTimeout(() => {
      run.waiters = run.waiters.filter((w) => w !== waiter);
      reject(new Error(`timed out waiting for ${what}\n--- stdout\n${run.out.slice(-3000)}\n--- stderr\n${run.err.slice(-3000)}`));
    }, timeout);
    run.waiters.push(waiter);
    waiter();
  });
}

const outputHas = (run, text) => until(run, () => run.out.includes(text), JSON.stringify(text));
const errorHas = (run, text) => until(run, () => run.err.includes(text), JSON.stringify(text));

async function stop(run, signal = "SIGINT") {
  if (run.exited) return run.exited;
  process.kill(-run.child.pid, signal);
  await until(run, () => run.exited !== null, "the end of the program");
  return run.exited;
}

function noSanitizerReport(run, name) {
  for (const report of SANITIZER_REPORTS) assert.ok(!run.err.includes(report), `${name}:\n${run.err}`);
}

function startService(dir, variant = "normal") {
  // The service forks client tasks from a threaded process, which LeakSanitizer cannot follow.
  const asan = process.env.ASAN_OPTIONS;
  const service = start(SERVICE, [], dir, {
    ALSA_CONFIG_PATH: ALSA_CONFIG.replace(/normal\.conf$/, `${variant}.conf`),
    ASAN_OPTIONS: (asan ? asan + ":" : "") + "detect_leaks=0",
  });
  return outputHas(service, "cccccccccc\r\n").then(() => service);
}

function chromiumPath() {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, "chromium");
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error("no chromium on PATH");
}

// The service, mic_client --web and one page of the panel, each in a fresh directory; the
// service on the simulated array's normal variant, or on `variant`; `panelArgs` go to mic_client.
async function openRig(variant = "normal", panelArgs = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mic_panel_test."));
  const takes = path.join(dir, "takes");
  fs.mkdirSync(takes);
  const rig = { dir, takes };
  rig.service = await startService(dir, variant);
  rig.panel = start(CLIENT, ["--web", `127.0.0.1:${PANEL_PORT}`, "--web-dir", takes, ...panelArgs], dir);
  rig.url = await printedUrl(rig.panel, PANEL);
  rig.profile = path.join(dir, "profile");
  rig.browser = await chromium.launchPersistentContext(rig.profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 1360, height: 1010 },
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
  });
  rig.page = rig.browser.pages()[0] || (await rig.browser.newPage());
  rig.pageErrors = [];
  rig.page.on("pageerror", (error) => rig.pageErrors.push(String(error)));
  rig.page.on("console", (message) => { if (message.type() === "error") rig.pageErrors.push(message.text()); });
  await rig.page.goto(rig.url);
  await linkShows(rig.page, "Connected");
  // The token has left the address bar (the tab keeps it).
  assert.equal(rig.page.url(), PANEL);
  return rig;
}

async function closeRig(rig) {
  if (rig.browser) await rig.browser.close();
  if (rig.panel) await stop(rig.panel);
  if (rig.service) await stop(rig.service);
  if (rig.panel) noSanitizerReport(rig.panel, "mic_client");
  if (rig.service) noSanitizerReport(rig.service, "service");
  assert.deepEqual(rig.pageErrors || [], [], "the page reported errors");
  fs.rmSync(rig.dir, { recursive: true, force: true });
}

// The address that the panel printed for `base` (with its token), once it is there.
async function printedUrl(panel, base) {
  const line = `panel at ${base}?token=`;
  await errorHas(panel, line);
  const at = panel.err.indexOf(line) + "panel at ".length;
  return panel.err.slice(at, panel.err.indexOf(" ", at));
}

// Chooses the model face and the download path /data/dl in the page, each seen at the service.
async function chooseFaceAndPath(page, service) {
  await page.getByLabel("Model").selectOption("face");
  await page.getByRole("button", { name: "Set model" }).click();
  await outputHas(service, "[PRO_MSG_MANAGE]cur ai model is face\r\n");
  await page.getByRole("textbox", { name: "Download path" }).fill("/data/dl");
  await page.getByRole("button", { name: "Set download path" }).click();
  await outputHas(service, "[PRO_MSG_MANAGE]get download path : /data/dl\r\n");
}

function linkShows(page, text, timeout = LONG) {
  return page.locator("#link-state").filter({ hasText: text }).waitFor({ timeout });
}

// The simulated array's sample of frame n, channel c (see simarray/simarray_sample.h).
function arrayWord(n, c) {
  return ((c & 0xf) << 12) | (Math.floor(n / 2 ** (12 * (c % 3))) & 0xfff);
}
const signed = (word) => (word >= 0x8000 ? word - 0x10000 : word);
const dbfs = (x) => 20 * Math.log10(x / 32768);

// Peak and RMS of each channel over the first `frames` frames of the array, in dBFS.
function formulaLevels(frames) {
  const levels = [];
  for (let c = 0; c < CHANNELS; c++) {
    let peak = 0;
    let squares = 0;
    for (let n = 0; n < frames; n++) {
      const s = signed(arrayWord(n, c));
      peak = Math.max(peak, Math.abs(s));
      squares += s * s;
    }
    levels.push({ peak: dbfs(peak), rms: dbfs(Math.sqrt(squares / frames)) });
  }
  return levels;
}

// "peak -18.1 · rms -22.8 dBFS · hold -18.1" as the page shows it beside each bar.
async function pageLevels(page) {
  const texts = await page.locator("#meters .figures-text").allTextContents();
  assert.equal(texts.length, CHANNELS);
  return texts.map((text) => {
    const m = /peak (\S+) · rms (\S+) dBFS · hold (\S+)/.exec(text);
    assert.ok(m, `meter text ${text}`);
    return { peak: Number(m[1]), rms: Number(m[2]), hold: Number(m[3]), text };
  });
}

// "  ch  3  peak   -6.0 dBFS  rms   -7.2 dBFS" lines of the summary that the client prints at its end.
function summaryLevels(err) {
  const levels = [];
  for (const m of err.matchAll(/^ {2}ch +(\d+) +peak +(\S+) dBFS +rms +(\S+) dBFS$/gm))
    levels[Number(m[1])] = { peak: Number(m[2]), rms: Number(m[3]) };
  assert.equal(levels.length, CHANNELS, err);
  return levels;
}

async function canvasDigest(page, id) {
  return page.evaluate((canvasId) => {
    const canvas = document.getElementById(canvasId);
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    const background = [data[0], data[1], data[2]];
    let lit = 0;
    let hash = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i] !== background[0] || data[i + 1] !== background[1] || data[i + 2] !== background[2]) lit++;
      hash = (hash * 31 + data[i] + data[i + 1] * 7 + data[i + 2] * 13) >>> 0;
    }
    return { lit, hash, pixels: data.length / 4 };
  }, id);
}

// A WAV file's format and whether its samples are whole frames of the array, in order.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString("latin1", 8, 12), "WAVE");
  let at = 12;
  const wav = {};
  while (at + 8 <= bytes.length) {
    const id = bytes.toString("latin1", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === "fmt ") {
      wav.channels = bytes.readUInt16LE(at + 10);
      wav.rate = bytes.readUInt32LE(at + 12);
      wav.bits = bytes.readUInt16LE(at + 22);
    }
    if (id === "data") {
      wav.data = bytes.subarray(at + 8, at + 8 + size);
      break;
    }
    at += 8 + size + (size & 1);
  }
  assert.ok(wav.data, "no data chunk");
  wav.frames = wav.data.length / (2 * CHANNELS);
  return wav;
}

function assertArrayFrames(wav) {
  assert.equal(wav.data.length % (2 * CHANNELS), 0);
  let first = -1;
  for (let f = 0; f < wav.frames; f++) {
    const word = (c) => wav.data.readUInt16LE((f * CHANNELS + c) * 2);
    const n = (word(0) & 0xfff) + (word(1) & 0xfff) * 2 ** 12 + (word(2) & 0xff) * 2 ** 24;
    if (first < 0) first = n;
    assert.equal(n, first + f, `frame ${f} is array frame ${n}, expected ${first + f}`);
    for (let c = 0; c < CHANNELS; c++) assert.equal(word(c), arrayWord(n, c), `frame ${f} channel ${c}`);
  }
}

test("the meters show the array's levels, as the terminal summary does, and the plots move", { timeout: 180000 }, async () => {
  const rig = await openRig();
  try {
    // The meters span the last second: wait until it is all audio of this connection.
    await rig.page.waitForFunction(() => window.panelStats.updates > 40, null, { timeout: LONG });
    const levels = await pageLevels(rig.page);
    const formula = formulaLevels(32000);
    for (let c = 0; c < CHANNELS; c++) {
      const what = `channel ${c}: page "${levels[c].text}", formula peak ${formula[c].peak.toFixed(2)} rms ${formula[c].rms.toFixed(2)}`;
      assert.ok(Math.abs(levels[c].peak - formula[c].peak) <= 0.5, what);
      assert.ok(Math.abs(levels[c].rms - formula[c].rms) <= 0.5, what);
      assert.ok(levels[c].hold >= levels[c].peak, what);
    }
    // Channel 8 carries 0x8000 | (n >> 24): full scale, so it is marked clipping; none is silent.
    const clipping = await rig.page.locator("#meters .mark.clip:visible").count();
    assert.equal(clipping, 1);
    assert.ok(await rig.page.locator("#meters li").nth(8).locator(".mark.clip").isVisible());
    assert.equal(await rig.page.locator("#meters .mark.silent:visible").count(), 0);
    assert.match(await rig.page.locator("#rate").textContent(), /^(9\d|10\d)\.\d % of 384000 B\/s$/);

    const spectrum = await canvasDigest(rig.page, "spectrogram");
    const waves = await canvasDigest(rig.page, "waves");
    assert.ok(spectrum.lit > spectrum.pixels / 20, `spectrogram lit pixels: ${spectrum.lit}`);
    assert.ok(waves.lit > waves.pixels / 20, `waveform lit pixels: ${waves.lit}`);
    await rig.page.waitForTimeout(500);
    assert.notEqual((await canvasDigest(rig.page, "spectrogram")).hash, spectrum.hash, "the spectrogram does not move");
    assert.notEqual((await canvasDigest(rig.page, "waves")).hash, waves.hash, "the waveforms do not move");

    // The terminal summary of the same stream, printed when the client ends.
    await rig.browser.close();
    rig.browser = null;
    assert.deepEqual(await stop(rig.panel), { code: 0, signal: null });
    const summary = summaryLevels(rig.panel.err);
    for (let c = 0; c < CHANNELS; c++) {
      const what = `channel ${c}: page "${levels[c].text}", summary peak ${summary[c].peak} rms ${summary[c].rms}`;
      assert.ok(Math.abs(levels[c].peak - summary[c].peak) <= 0.5, what);
      assert.ok(Math.abs(levels[c].rms - summary[c].rms) <= 0.5, what);
    }
  } finally {
    await closeRig(rig);
  }
});

test("the page's controls", { timeout: 240000 }, async (t) => {
  const rig = await openRig();
  const page = rig.page;
  try {
    await t.test("choosing a model, a download path and the requests each send their frame", async () => {
      await chooseFaceAndPath(page, rig.service);
      await page.getByRole("button", { name: "Request data" }).click();
      await outputHas(rig.service, "[PRO_MSG_MANAGE]cur receive data request\r\n");
      await page.getByRole("button", { name: "Request version" }).click();
      await outputHas(rig.service, "[PRO_MSG_MANAGE]cur receive version request\r\n");
      // Each frame arrived alone in one read of the client task.
      assert.equal(rig.service.out.match(/recv data: /g).length, 4, rig.service.out);
      assert.ok(rig.service.out.includes("recv data: 7e 7e 06 01 01 01 01 00 00 ee ee \r\n"), rig.service.out);
      // The page lists what went out, newest first.
      const sent = page.locator("#sent li");
      await sent.filter({ hasText: "request version" }).waitFor({ timeout: LONG });
      const items = await sent.allTextContents();
      assert.equal(items.length, 4);
      assert.match(items[0], /request version 7e 7e 06 03 01 00 00 00 00 ee ee$/);
      assert.match(items[3], /model face 7e 7e 06 01 01 01 01 00 00 ee ee$/);
    });

    await t.test("a take of two seconds is a WAV file of the array's frames", async () => {
      await page.getByRole("button", { name: "Record" }).click();
      await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "visible" });
      await page.waitForFunction(() => !document.getElementById("stop").disabled, null, { timeout: LONG });
      await page.waitForTimeout(2000);
      await page.getByRole("button", { name: "Stop", exact: true }).click();
      const row = page.locator("#takes tr").filter({ hasText: "done" });
      await row.waitFor({ timeout: LONG });
      const cells = await row.locator("td").allTextContents();
      const files = fs.readdirSync(rig.takes);
      assert.equal(files.length, 1);
      assert.match(files[0], /^take-\d{8}-\d{6}\.wav$/);
      assert.equal(cells[0], files[0]);
      const file = path.join(rig.takes, files[0]);
      assert.equal(execFileSync("soxi", ["-c", file]).toString().trim(), "12");
      assert.equal(execFileSync("soxi", ["-r", file]).toString().trim(), "16000");
      const wav = readWav(file);
      assert.equal(wav.bits, 16);
      assert.ok(wav.frames >= 1.5 * 16000 && wav.frames <= 10 * 16000, `${wav.frames} frames`);
      // The page lists the take with exactly the frames in the file.
      assert.match(cells[1], new RegExp(`\\(${wav.frames} frames\\)$`));
      assertArrayFrames(wav);
    });

  } finally {
    await closeRig(rig);
  }
});

test("the page shows a lost connection and its return", { timeout: 180000 }, async () => {
  const rig = await openRig();
  try {
    await rig.page.getByLabel("Model").selectOption("face");
    await rig.page.getByRole("button", { name: "Set model" }).click();
    await outputHas(rig.service, "[PRO_MSG_MANAGE]cur ai model is face\r\n");
    await rig.page.waitForFunction(() => window.panelStats.updates > 5, null, { timeout: LONG });
    assert.ok(!(await rig.page.evaluate(() => document.body.classList.contains("no-signal"))));
    await rig.page.getByRole("button", { name: "Record" }).click();
    await rig.page.locator("#take-result").filter({ hasText: "recording take-" }).waitFor({ timeout: LONG });
    // The whole service, client task and all, goes away.
    await stop(rig.service);
    // The take's text says how it ended.
    await rig.page.locator("#take-result").filter({ hasText: ": ended: connection lost" }).waitFor({ timeout: LONG });
    await linkShows(rig.page, "Connection lost");
    // Nothing that shows the signal keeps its last value.
    await rig.page.waitForFunction(() => document.body.classList.contains("no-signal"), null, { timeout: LONG });
    for (const text of await rig.page.locator("#meters .figures-text").allTextContents())
      assert.equal(text, "peak — · rms — dBFS · hold —");
    assert.equal(await rig.page.locator("#meters .mark.clip:visible").count(), 0);
    assert.equal(await rig.page.locator("#rate").textContent(), "— % of 384000 B/s");
    assert.equal(await rig.page.locator("#signal").textContent(), "no signal: no audio is arriving");
    assert.match(await rig.page.locator("#link-detail").textContent(), /the service closed the connection — reconnecting in/);
    assert.ok(await rig.page.getByRole("button", { name: "Record" }).isDisabled());
    rig.service = await startService(rig.dir);
    await linkShows(rig.page, "Connected");
    await errorHas(rig.panel, "connected to 127.0.0.1:30000");
    // The model chosen in the page goes to the restarted service, and is listed as sent.
    await outputHas(rig.service, "[PRO_MSG_MANAGE]cur ai model is face\r\n");
    await rig.page.locator("#sent li").filter({ hasText: "model face" }).nth(1).waitFor({ timeout: LONG });
    // Audio flows again on the new connection.
    const before = await rig.page.evaluate(() => window.panelStats.updates);
    await rig.page.waitForFunction((n) => window.panelStats.updates > n + 10, before, { timeout: LONG });
    assert.ok(await rig.page.getByRole("button", { name: "Record" }).isEnabled());
  } finally {
    await closeRig(rig);
  }
});

test("the page by keyboard, in any window, listening and downloading", { timeout: 240000 }, async (t) => {
  const rig = await openRig();
  const page = rig.page;
  try {
    await t.test("arrow keys on the model list send nothing until the model is committed", async () => {
      await page.locator("#model").focus();
      for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowDown");
      await page.waitForTimeout(600);
      assert.equal((rig.service.out.match(/recv data: /g) || []).length, 0, rig.service.out);
      await page.keyboard.press("Enter");
      await outputHas(rig.service, "recv data: ");
      await page.waitForTimeout(600);
      assert.equal(rig.service.out.match(/recv data: /g).length, 1, rig.service.out);
    });

    await t.test("the focus goes from Record to Stop and back, never to the body", async () => {
      await page.locator("#record").focus();
      await page.keyboard.press("Enter");
      assert.equal(await page.evaluate(() => document.activeElement.id), "stop");
      await page.locator("#takes tr").filter({ hasText: "recording" }).waitFor({ timeout: LONG });
      await page.waitForTimeout(1000);
      assert.equal(await page.evaluate(() => document.activeElement.id), "stop");
      await page.keyboard.press("Enter");
      assert.equal(await page.evaluate(() => document.activeElement.id), "record");
      await page.locator("#takes tr").filter({ hasText: "done" }).waitFor({ timeout: LONG });
      assert.equal(await page.evaluate(() => document.activeElement.id), "record");
    });

    await t.test("a take downloaded from the page is the file, byte for byte", async () => {
      const files = fs.readdirSync(rig.takes);
      assert.equal(files.length, 1);
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.getByRole("link", { name: `Download ${files[0]}` }).click(),
      ]);
      assert.equal(download.suggestedFilename(), files[0]);
      const saved = path.join(rig.dir, "downloaded.wav");
      await download.saveAs(saved);
      assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(path.join(rig.takes, files[0]))));
    });

    await t.test("listening: the worklet gets the chosen channel's samples at full rate", async () => {
      await page.getByLabel("Listen to").selectOption("3");
      await page.getByRole("button", { name: "Listen", exact: true }).click();
      await page.locator("#listen-result").filter({ hasText: "listening to channel 3" }).waitFor({ timeout: LONG });
      await page.waitForFunction(() => window.panelListen.first !== null, null, { timeout: LONG });
      const heard = await page.evaluate(() => ({ first: window.panelListen.first, channels: window.panelListen.channels }));
      assert.equal(heard.channels, 1);
      const start = heard.first[0] & 0xfff;
      for (let i = 0; i < heard.first.length; i++)
        assert.equal(heard.first[i], signed(arrayWord(start + i, 3)), `sample ${i}`);
      // About a second later about 16000 more samples have come.
      const before = await page.evaluate(() => window.panelListen.received);
      await page.waitForTimeout(2000);
      const after = await page.evaluate(() => window.panelListen.received);
      assert.ok(after - before > 16000, `${after - before} samples in 2 s`);
      await page.getByRole("button", { name: "Stop listening" }).click();
      await page.locator("#listen-result").filter({ hasText: "not listening" }).waitFor({ timeout: LONG });
    });

    for (const width of [360, 400]) {
      await t.test(`at ${width} px nothing is wider than the window`, async () => {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForTimeout(300);
        const sizes = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: window.innerWidth }));
        assert.ok(sizes.scroll <= sizes.inner, `document ${sizes.scroll} px wide in a window of ${sizes.inner}`);
        // One column: every section starts at the same left edge, as wide as the others.
        const boxes = await page.evaluate(() =>
          [...document.querySelectorAll("main > section")].map((e) => { const r = e.getBoundingClientRect(); return [r.left, r.width]; }));
        for (const [left, boxWidth] of boxes) {
          assert.equal(left, boxes[0][0], JSON.stringify(boxes));
          assert.equal(boxWidth, boxes[0][1], JSON.stringify(boxes));
        }
        // Nothing is cut: no text wider than its box.
        const cut = await page.evaluate(() =>
          [...document.querySelectorAll(".figures-text, .mark, #rate, #link, button, label")]
            .filter((e) => e.offsetParent !== null && e.scrollWidth > e.clientWidth + 1).map((e) => e.id || e.className || e.textContent));
        assert.deepEqual(cut, []);
      });
    }
  } finally {
    await closeRig(rig);
  }
});

test("the screenshots for the README, on the tones signal", { timeout: 180000 }, async () => {
  const rig = await openRig("tones");
  const page = rig.page;
  try {
    await page.setViewportSize({ width: 1280, height: 1010 });
    await page.getByLabel("Spectrogram channel").selectOption("3");
    await page.locator("#spectrum-result").filter({ hasText: "spectrogram of channel 3" }).waitFor({ timeout: LONG });
    await page.waitForTimeout(5500);  // the spectrogram of channel 3 fills its width
    // Channel 3's tone (1800 Hz) is a line: the loudest row of the newest columns.
    const row = await page.evaluate(() => {
      const canvas = document.getElementById("spectrogram");
      const data = canvas.getContext("2d").getImageData(canvas.width - 40, 0, 40, canvas.height).data;
      let best = 0;
      let bestSum = -1;
      for (let y = 0; y < canvas.height; y++) {
        let sum = 0;
        for (let x = 0; x < 40; x++) sum += data[(y * 40 + x) * 4] + data[(y * 40 + x) * 4 + 1];
        if (sum > bestSum) { bestSum = sum; best = y; }
      }
      return { y: best, height: canvas.height };
    });
    const hz = ((row.height - 1 - row.y) / row.height) * 8000;
    assert.ok(Math.abs(hz - 1800) <= 125, `the brightest row is at ${hz} Hz`);
    const shot = path.join(OUTPUT_DIR, "panel.png");
    await page.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 10000);
    if (process.env.MIC_PANEL_SCREENSHOT) fs.copyFileSync(shot, process.env.MIC_PANEL_SCREENSHOT);
    await page.setViewportSize({ width: 400, height: 900 });
    await page.waitForTimeout(500);
    await page.screenshot({ path: path.join(OUTPUT_DIR, "panel-400.png"), fullPage: true });
  } finally {
    await closeRig(rig);
  }
});

test("off loopback the page works from its printed address only", { timeout: 180000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mic_panel_test."));
  const takes = path.join(dir, "takes");
  fs.mkdirSync(takes);
  const rig = { dir, takes };
  try {
    rig.service = await startService(dir);
    rig.panel = start(CLIENT, ["--web", `0.0.0.0:${PANEL_PORT}`, "--web-dir", takes], dir);
    const printed = await printedUrl(rig.panel, PANEL);
    assert.match(rig.panel.err, /warning: the panel is open to the network at 0\.0\.0\.0/);
    assert.doesNotMatch(rig.panel.err, /http:\/\/0\.0\.0\.0/);
    const token = new URL(printed).searchParams.get("token");
    rig.profile = path.join(dir, "profile");
    // A name of another site that resolves to the panel's address, as a rebinding page's does.
    rig.browser = await chromium.launchPersistentContext(rig.profile, {
      executablePath: chromiumPath(),
      headless: true,
      args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--host-resolver-rules=MAP rebound.example 127.0.0.1"],
    });
    rig.pageErrors = [];
    const page = rig.browser.pages()[0] || (await rig.browser.newPage());
    // Without the token (a request from the LAN): the page loads, but nothing of the panel.
    let response = await page.goto(`http://127.0.0.1:${PANEL_PORT}/`);
    assert.equal(response.status(), 200);
    await linkShows(page, "No token");
    assert.match(await page.textContent("#link-detail"), /open the address with \?token= that mic_client printed/);
    const refused = await page.evaluate(async () => (await fetch("/api/status")).status);
    assert.equal(refused, 403);
    // The rebinding page, even with the token: refused by its Host.
    response = await page.goto(`http://rebound.example:${PANEL_PORT}/?token=${token}`);
    assert.equal(response.status(), 403);
    // The printed address: the page, its feed and its controls work, by the token in the tab.
    page.on("pageerror", (error) => rig.pageErrors.push(String(error)));
    response = await page.goto(printed);
    assert.equal(response.status(), 200);
    await linkShows(page, "Connected");
    assert.equal(page.url(), PANEL, "the token has left the address bar");
    const cookies = await rig.browser.cookies();
    assert.deepEqual(cookies, [], "no cookie");
    await page.getByRole("button", { name: "Request version" }).click();
    await outputHas(rig.service, "[PRO_MSG_MANAGE]cur receive version request\r\n");
    // A reload (its address without the token) keeps working.
    await page.reload();
    await linkShows(page, "Connected");
    await page.waitForFunction(() => window.panelStats.updates > 10, null, { timeout: LONG });
  } finally {
    await closeRig(rig);
  }
});

// The model list and the path field as the page shows them.
const shownChoices = (page) =>
  page.evaluate(() => ({ model: document.getElementById("model").value, path: document.getElementById("path").value }));

async function choicesShow(page, model, path) {
  await page.waitForFunction(([m, p]) => document.getElementById("model").value === m &&
    document.getElementById("path").value === p, [model, path], { timeout: LONG });
}

test("the model list and the path show what the panel sends again; an empty path is never sent", { timeout: 240000 }, async () => {
  const rig = await openRig("normal", ["--model", "car", "--download-path", "/cli/dl"]);
  const page = rig.page;
  const framesSeen = () => (rig.service.out.match(/recv data: /g) || []).length;
  try {
    // The command line's choices go out on every connection: the page shows them from the start.
    await outputHas(rig.service, "[PRO_MSG_MANAGE]get download path : /cli/dl\r\n");
    await choicesShow(page, "car", "/cli/dl");

    await chooseFaceAndPath(page, rig.service);

    // An empty path: the page refuses it, and so does the panel; nothing goes out.
    const before = framesSeen();
    await page.getByRole("textbox", { name: "Download path" }).fill("");
    await page.getByRole("button", { name: "Set download path" }).click();
    await page.locator("#command-result").filter({ hasText: "enter a download path first" }).waitFor({ timeout: LONG });
    const answer = await page.evaluate(async (key) => {
      const response = await fetch("/api/download-path", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `token ${sessionStorage.getItem(key)}` },
        body: JSON.stringify({ path: "" }),
      });
      return { status: response.status, text: await response.text() };
    }, TOKEN_KEY);
    assert.equal(answer.status, 400);
    assert.match(answer.text, /the download path is empty/);
    rig.pageErrors = rig.pageErrors.filter((e) => !e.includes("status of 400"));
    await page.waitForTimeout(600);
    assert.equal(framesSeen(), before, rig.service.out);

    // After a reload the page shows what the panel sends again (the page's choices, sent last),
    // not "choose a model..." nor an empty path.
    await page.reload();
    await linkShows(page, "Connected");
    await choicesShow(page, "face", "/data/dl");

    // A new connection: the command line's choices, then the page's; the page still shows these.
    await stop(rig.service);
    await linkShows(page, "Connection lost");
    rig.service = await startService(rig.dir);
    await outputHas(rig.service, "[PRO_MSG_MANAGE]get download path : /data/dl\r\n");
    const log = rig.service.out;
    assert.ok(log.indexOf("cur ai model is car") < log.indexOf("cur ai model is face"), log);
    assert.ok(!log.includes("get download path : \r\n"), log);
    assert.deepEqual(await shownChoices(page), { model: "face", path: "/data/dl" });
  } finally {
    await closeRig(rig);
  }
});

test("the sent list keeps the last 20 lines and wraps them; Bytes and Elapsed show — while disconnected", { timeout: 240000 }, async () => {
  const rig = await openRig();
  const page = rig.page;
  try {
    await page.setViewportSize({ width: 360, height: 900 });
    const longPath = "/" + "d".repeat(126);
    await page.getByRole("textbox", { name: "Download path" }).fill(longPath);
    await page.getByRole("button", { name: "Set download path" }).click();
    await page.locator("#command-result").filter({ hasText: "sent download path" }).waitFor({ timeout: LONG });
    for (let i = 0; i < 24; i++) {
      await page.getByRole("button", { name: i % 2 ? "Request version" : "Request data" }).click();
      await page.locator("#command-result").filter({ hasText: /^sent request/ }).waitFor({ timeout: LONG });
      await page.locator("#command-result").evaluate((e) => { e.textContent = ""; });
    }
    // 25 frames went out: the 20 newest are listed, the newest first.
    await page.waitForFunction(() => document.querySelectorAll("#sent li").length === 20 &&
      document.querySelector("#sent li").textContent.includes("request version"), null, { timeout: LONG });
    const items = await page.locator("#sent li").allTextContents();
    assert.equal(items.length, 20);
    assert.ok(!items.some((t) => t.includes("download path")), "the oldest line is still listed");
    // Nothing in the list is wider than its box, nor the page than the window.
    await page.getByRole("textbox", { name: "Download path" }).fill(longPath);
    await page.getByRole("button", { name: "Set download path" }).click();
    await page.locator("#sent li").first().filter({ hasText: "download path" }).waitFor({ timeout: LONG });
    const widths = await page.evaluate(() => {
      const list = document.getElementById("sent");
      return { list: [list.scrollWidth, list.clientWidth], page: [document.documentElement.scrollWidth, window.innerWidth],
        items: [...list.querySelectorAll("li")].filter((e) => e.scrollWidth > e.clientWidth + 1).length };
    });
    assert.ok(widths.list[0] <= widths.list[1], `the list scrolls sideways: ${JSON.stringify(widths)}`);
    assert.ok(widths.page[0] <= widths.page[1], `the page is wider than the window: ${JSON.stringify(widths)}`);
    assert.equal(widths.items, 0);

    // Connected: figures; the service gone: "—" for Bytes and Elapsed, figures again on return.
    await page.waitForFunction(() => /^\d[\d,]*$/.test(document.getElementById("bytes").textContent) &&
      document.getElementById("bytes").textContent !== "0", null, { timeout: LONG });
    assert.match(await page.locator("#elapsed").textContent(), /^\d+:\d\d:\d\d$/);
    await stop(rig.service);
    await linkShows(page, "Connection lost");
    await page.waitForTimeout(1500);  // a status or two while disconnected
    assert.equal(await page.locator("#bytes").textContent(), "—");
    assert.equal(await page.locator("#elapsed").textContent(), "—");
    rig.service = await startService(rig.dir);
    await linkShows(page, "Connected");
    await page.waitForFunction(() => /^\d[\d,]*$/.test(document.getElementById("bytes").textContent), null, { timeout: LONG });
    assert.match(await page.locator("#elapsed").textContent(), /^\d+:\d\d:\d\d$/);
    // The panel itself gone: "—" as well.
    await stop(rig.panel);
    await page.locator("#link-detail").filter({ hasText: "the panel (mic_client) does not answer" }).waitFor({ timeout: LONG });
    assert.equal(await page.locator("#bytes").textContent(), "—");
    assert.equal(await page.locator("#elapsed").textContent(), "—");
    // (the feed that was open when the panel went ends inside a chunk)
    rig.pageErrors = rig.pageErrors.filter((e) => !/ERR_CONNECTION_REFUSED|ERR_INCOMPLETE_CHUNKED_ENCODING|events/.test(e));
  } finally {
    await closeRig(rig);
  }
});
