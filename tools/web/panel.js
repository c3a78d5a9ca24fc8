// The panel's page: draws the feed of mic_client --web (levels, spectrogram, waveforms, the
// connection) and sends the page's controls to it. Every figure shown comes from the client.
"use strict";

const CHANNELS = 12;
const BAR_FLOOR_DB = -60;
const HOLD_MS = 3000;
const KEPT_DELAYS = 20000;
const SPECTRUM_PIXELS = 1;
// No audio for this long (or no connection): the meters, marks, plots and rate show "no signal".
const NO_SIGNAL_MS = 500;
const NO_FIGURE = "—";

const $ = (id) => document.getElementById(id);
const now = () => performance.timeOrigin + performance.now();

// The panel's token: given once in the printed address, then kept in this tab's storage (never in
// a cookie, which every port of the host would receive) and taken out of the address bar.
const TOKEN_KEY = "mic_panel_token";
const token = (() => {
  const params = new URLSearchParams(location.search);
  const given = params.get("token");
  if (given) {
    sessionStorage.setItem(TOKEN_KEY, given);
    params.delete("token");
    const rest = params.toString();
    history.replaceState(history.state, "", location.pathname + (rest ? `?${rest}` : "") + location.hash);
  }
  return sessionStorage.getItem(TOKEN_KEY) || "";
})();
// For what cannot send a header (the feed, a take's player and download link).
const withToken = (url) => `${url}${url.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}`;

// Delays from a period's arrival at the client to the meter update that shows it, in ms:
// `newest` for the last period an update carries, `oldest` for its first. Read by benchmarks.
window.panelStats = { newest: [], oldest: [], updates: 0 };

const meters = [];
const hold = [];
let status = null;
let statusAt = 0;
let pending = [];
let lastUpdate = null;
let lastAudioAt = 0;
let noSignal = null;
let takesShown = "";
let lastTake = "";
// The model and the download path that the panel sends again on every connection, as its status
// last said: the controls were set to these.
const resent = { model: undefined, download_path: undefined };
const listening = { context: null, node: null, gain: null, channels: [] };
// What the listening worklet has received: read by the browser tests.
window.panelListen = { received: 0, channels: 0, first: null };

function formatDb(db) {
  return db === null ? "-inf" : db.toFixed(1);
}

function buildMeters() {
  const list = $("meters");
  const labels = $("wave-labels");
  for (let c = 0; c < CHANNELS; c++) {
    const li = document.createElement("li");
    li.className = "meter";
    li.innerHTML =
      `<span class="ch">ch ${c}</span>` +
      `<div class="bar" role="meter" aria-label="Channel ${c} level" aria-valuemin="${BAR_FLOOR_DB}" aria-valuemax="0">` +
      `<div class="peak"></div><div class="rms"></div><div class="hold"></div></div>` +
      `<span class="figures-text"></span>` +
      `<span class="marks"><span class="mark clip" hidden>CLIP</span><span class="mark silent" hidden>SILENT</span></span>`;
    list.appendChild(li);
    meters.push({
      row: li,
      bar: li.querySelector(".bar"),
      peak: li.querySelector(".peak"),
      rms: li.querySelector(".rms"),
      hold: li.querySelector(".hold"),
      text: li.querySelector(".figures-text"),
      clip: li.querySelector(".clip"),
      silent: li.querySelector(".silent"),
    });
    hold.push({ db: null, at: 0 });
    const option = document.createElement("option");
    option.value = String(c);
    option.textContent = `channel ${c}`;
    $("spectrum-channel").appendChild(option);
    $("listen-channel").appendChild(option.cloneNode(true));
    const label = document.createElement("span");
    label.textContent = `ch ${c}`;
    labels.appendChild(label);
  }
}

function buildListenPairs() {
  for (let c = 0; c + 1 < CHANNELS; c += 2) {
    const option = document.createElement("option");
    option.value = `${c},${c + 1}`;
    option.textContent = `channels ${c} and ${c + 1} (stereo)`;
    $("listen-channel").appendChild(option);
  }
}

function barPercent(db) {
  if (db === null || db <= BAR_FLOOR_DB) return 0;
  return Math.min(100, ((db - BAR_FLOOR_DB) / -BAR_FLOOR_DB) * 100);
}

function showMeters(update, at) {
  for (let c = 0; c < CHANNELS; c++) {
    const m = meters[c];
    const peak = update.peak[c];
    const rms = update.rms[c];
    const h = hold[c];
    if (peak !== null && (h.db === null || peak >= h.db || at - h.at > HOLD_MS)) {
      h.db = peak;
      h.at = at;
    } else if (peak === null && at - h.at > HOLD_MS) {
      h.db = null;
    }
    m.peak.style.width = barPercent(peak) + "%";
    m.rms.style.width = barPercent(rms) + "%";
    m.hold.style.left = `calc(${barPercent(h.db)}% - 2px)`;
    const text = `peak ${formatDb(peak)} · rms ${formatDb(rms)} dBFS · hold ${formatDb(h.db)}`;
    if (m.text.textContent !== text) m.text.textContent = text;
    m.bar.setAttribute("aria-valuenow", String(rms === null ? BAR_FLOOR_DB : Math.max(BAR_FLOOR_DB, rms)));
    m.bar.setAttribute("aria-valuetext", text);
    m.clip.hidden = !update.clip[c];
    m.silent.hidden = !update.silent[c];
    m.row.classList.toggle("clipping", !!update.clip[c]);
  }
}

function decode(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// Colour of a spectrogram level byte: dark blue through red and orange to pale yellow.
const palette = (() => {
  const stops = [[0, [11, 15, 23]], [70, [40, 30, 110]], [130, [160, 40, 110]], [190, [235, 110, 40]], [255, [255, 245, 180]]];
  const table = new Uint8ClampedArray(256 * 3);
  for (let v = 0; v < 256; v++) {
    let i = 0;
    while (stops[i + 1][0] < v) i++;
    const [a, ca] = stops[i];
    const [b, cb] = stops[i + 1];
    const t = (v - a) / (b - a);
    for (let k = 0; k < 3; k++) table[v * 3 + k] = ca[k] + (cb[k] - ca[k]) * t;
  }
  return table;
})();

// Scrolls the canvas left by `count` columns and hands back an image for the new ones.
function scroll(canvas, ctx, count) {
  const n = Math.min(count, canvas.width);
  if (n <= 0) return null;
  ctx.drawImage(canvas, -n, 0);
  return ctx.createImageData(n, canvas.height);
}

function drawSpectrum(update) {
  const canvas = $("spectrogram");
  const ctx = canvas.getContext("2d");
  const bins = update.spectrum_bins;
  const columns = decode(update.spectrum);
  const count = columns.length / bins;
  // Each column two pixels wide: 62.5 columns a second fill the canvas in about 5 s.
  const image = scroll(canvas, ctx, count * SPECTRUM_PIXELS);
  if (!image) return;
  const first = count * SPECTRUM_PIXELS - image.width;
  for (let x = 0; x < image.width; x++) {
    const column = Math.floor((first + x) / SPECTRUM_PIXELS);
    for (let y = 0; y < canvas.height; y++) {
      const bin = Math.floor(((canvas.height - 1 - y) * bins) / canvas.height);
      const level = columns[column * bins + bin];
      const at = (y * image.width + x) * 4;
      image.data[at] = palette[level * 3];
      image.data[at + 1] = palette[level * 3 + 1];
      image.data[at + 2] = palette[level * 3 + 2];
      image.data[at + 3] = 255;
    }
  }
  ctx.putImageData(image, canvas.width - image.width, 0);
}

function drawWaves(update) {
  const canvas = $("waves");
  const ctx = canvas.getContext("2d");
  const points = decode(update.wave);
  const count = points.length / (CHANNELS * 2);
  const image = scroll(canvas, ctx, count);
  if (!image) return;
  const strip = canvas.height / CHANNELS;
  const first = count - image.width;
  for (let x = 0; x < image.width; x++) {
    for (let c = 0; c < CHANNELS; c++) {
      const at = ((first + x) * CHANNELS + c) * 2;
      const low = (points[at] << 24) >> 24;  // signed bytes
      const high = (points[at + 1] << 24) >> 24;
      const middle = c * strip + strip / 2;
      const top = Math.round(middle - (high / 128) * (strip / 2 - 1));
      const bottom = Math.round(middle - (low / 128) * (strip / 2 - 1));
      for (let y = c * strip; y < (c + 1) * strip; y++) {
        const i = (y * image.width + x) * 4;
        const on = y >= top && y <= bottom;
        const axis = y === Math.round(middle);
        image.data[i] = on ? 120 : axis ? 40 : 16;
        image.data[i + 1] = on ? 200 : axis ? 48 : 21;
        image.data[i + 2] = on ? 150 : axis ? 60 : 31;
        image.data[i + 3] = 255;
      }
    }
  }
  ctx.putImageData(image, canvas.width - image.width, 0);
}

function formatElapsed(seconds) {
  const s = Math.floor(seconds);
  const pad = (n) => String(n).padStart(2, "0");
  return `${Math.floor(s / 3600)}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}`;
}

function setText(id, text) {
  if ($(id).textContent !== text) $(id).textContent = text;
}

// Elapsed and bytes null: not connected.
function showFigures(elapsed, bytes, rate) {
  setText("elapsed", elapsed === null ? NO_FIGURE : formatElapsed(elapsed));
  setText("bytes", bytes === null ? NO_FIGURE : bytes.toLocaleString("en-US"));
  setText("rate", `${noSignal ? NO_FIGURE : rate.toFixed(1)} % of 384000 B/s`);
}

// Greys every meter, mark, plot and the rate while no audio comes.
function showNoSignal(on) {
  if (noSignal === on) return;
  noSignal = on;
  document.body.classList.toggle("no-signal", on);
  $("signal").textContent = on ? "no signal: no audio is arriving" : "";
  if (!on) return;
  for (const m of meters) {
    m.peak.style.width = m.rms.style.width = "0%";
    m.hold.style.left = "-2px";
    m.text.textContent = `peak ${NO_FIGURE} · rms ${NO_FIGURE} dBFS · hold ${NO_FIGURE}`;
    m.bar.setAttribute("aria-valuenow", String(BAR_FLOOR_DB));
    m.bar.setAttribute("aria-valuetext", "no signal");
    m.clip.hidden = m.silent.hidden = true;
    m.row.classList.remove("clipping");
  }
  for (const h of hold) h.db = null;
  $("rate").textContent = `${NO_FIGURE} % of 384000 B/s`;
}

// Hands the full-rate samples of the channels listened to to the worklet.
function feedListener(update) {
  if (!listening.node || !update.samples || !update.listen) return;
  const bytes = decode(update.samples);
  const samples = new Int16Array(bytes.buffer, 0, bytes.length >> 1);
  listening.node.port.postMessage({ channels: update.listen.length, samples }, [samples.buffer]);
}

// Draws what arrived since the last frame; the meters show the newest update.
function render() {
  const at = now();
  for (const update of pending) if (update.newest_ms > 0) lastAudioAt = at;
  const stale = !status || status.state !== "connected" || at - lastAudioAt > NO_SIGNAL_MS;
  if (stale) {
    pending = [];
    showNoSignal(true);
  } else if (pending.length) {
    showNoSignal(false);
    const batch = pending;
    pending = [];
    for (const update of batch) {
      drawSpectrum(update);
      drawWaves(update);
    }
    const newest = batch[batch.length - 1];
    for (const update of batch) feedListener(update);
    showMeters(newest, at);
    showFigures(newest.elapsed, newest.bytes, newest.rate);
    lastUpdate = newest;
    const stats = window.panelStats;
    for (const update of batch) {
      stats.updates++;
      if (update.newest_ms > 0 && stats.newest.length < KEPT_DELAYS) {
        stats.newest.push(at - update.newest_ms);
        stats.oldest.push(at - update.oldest_ms);
      }
    }
  }
  // Disconnected (or the panel gone): no elapsed time or byte count is being measured.
  if (!status || status.state !== "connected") showFigures(null, null, 0);
  showLink(at);
  requestAnimationFrame(render);
}

function showLink(at) {
  if (!status) return;
  const box = $("link");
  let state;
  let detail = status.detail;
  if (status.state === "connected") {
    state = "Connected";
    detail = `to ${status.service}` +
      (status.audio ? "" : " — no audio yet: the service may be serving ten clients already");
  } else if (status.noToken) {
    state = "No token";
  } else if (status.state === "connecting") {
    state = status.connection > 0 ? "Reconnecting…" : "Connecting…";
  } else {
    state = status.connection > 0 ? "Connection lost" : "Not connected";
    const left = Math.max(0, Math.ceil(status.retry_in - (at - statusAt) / 1000));
    detail += ` — reconnecting in ${left} s (pause ${status.pause} s)`;
  }
  box.className = "link " + status.state;
  $("reconnect").hidden = status.state !== "waiting" || status.connection === undefined || status.panelGone === true;
  if ($("link-state").textContent !== state) $("link-state").textContent = state;
  if ($("link-detail").textContent !== detail) $("link-detail").textContent = detail;
}

function showStatus(s) {
  status = s;
  statusAt = now();
  const connected = s.state === "connected";
  const recordHadFocus = document.activeElement === $("record");
  const stopHadFocus = document.activeElement === $("stop");
  $("record").disabled = !connected || s.recording;
  $("stop").disabled = !s.recording;
  // A control that becomes disabled under the focus hands it to its partner.
  if (recordHadFocus && $("record").disabled && !$("stop").disabled) $("stop").focus();
  if (stopHadFocus && $("stop").disabled && !$("record").disabled) $("record").focus();
  if (connected && !lastUpdate) showFigures(s.elapsed, s.bytes, 0);
  showResent(s);
  const select = $("spectrum-channel");
  if (document.activeElement !== select) select.value = String(s.spectrum_channel);
  $("takes-dir").textContent = s.takes_dir;
  showTakes(s.takes);
  const list = $("sent");
  list.replaceChildren();
  for (const item of s.sent.slice().reverse()) {
    const li = document.createElement("li");
    const time = new Date(item.ms).toLocaleTimeString("en-GB");
    li.append(`${time} ${item.what} `);
    const code = document.createElement("code");
    code.textContent = item.hex;
    li.appendChild(code);
    list.appendChild(li);
  }
}

// The model list and the path field show what the panel sends again on every connection; each is
// set when that changes, and not while the user is at it (the next status sets it then).
function showResent(s) {
  for (const [key, id] of [["model", "model"], ["download_path", "path"]]) {
    const value = s[key] === undefined ? null : s[key];
    if (value === resent[key] || document.activeElement === $(id)) continue;
    $(id).value = value === null ? "" : value;
    resent[key] = value;
  }
}

// The takes table, rebuilt only when a take changed (so a focused control stays).
function showTakes(takes) {
  const text = JSON.stringify(takes);
  if (text === takesShown) return;
  takesShown = text;
  const rows = $("takes");
  rows.replaceChildren();
  for (const take of takes) {
    const tr = document.createElement("tr");
    for (const value of [take.name, `${take.seconds.toFixed(3)} s (${take.frames} frames)`, take.state, take.date]) {
      const td = document.createElement("td");
      td.textContent = value;
      tr.appendChild(td);
    }
    const actions = document.createElement("td");
    if (take.state !== "recording") {
      const play = document.createElement("button");
      play.type = "button";
      play.textContent = "Play";
      play.setAttribute("aria-label", `Play ${take.name}`);
      play.addEventListener("click", () => {
        const player = $("player");
        player.hidden = false;
        player.src = withToken(`takes/${encodeURIComponent(take.name)}`);
        player.play().catch(() => {});
      });
      const save = document.createElement("a");
      save.href = withToken(`takes/${encodeURIComponent(take.name)}?download=1`);
      save.download = take.name;
      save.textContent = "Download";
      save.setAttribute("aria-label", `Download ${take.name}`);
      actions.append(play, " ", save);
    }
    tr.appendChild(actions);
    rows.appendChild(tr);
  }
  if (!takes.length) rows.innerHTML = '<tr><td colspan="5">none yet</td></tr>';
  // The take last started from this page: how it ended.
  const last = takes.find((t) => t.name === lastTake);
  if (last && last.state !== "recording") {
    $("take-result").classList.toggle("failed", last.state !== "done");
    $("take-result").textContent = `${last.name}: ${last.state === "done" ? "written" : last.state}`;
  }
}

// Sends a control to the client; shows its answer (or its reason for refusing) in `where`.
async function post(route, body, where, done) {
  const out = $(where);
  out.classList.remove("failed");
  out.textContent = "…";
  try {
    const response = await fetch(route, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `token ${token}` },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(text.trim() || `HTTP ${response.status}`);
    out.textContent = done(JSON.parse(text));
  } catch (error) {
    out.classList.add("failed");
    // fetch itself failed: nothing answers at the panel's address.
    out.textContent = error instanceof TypeError ? "the panel (mic_client) does not answer; nothing was done" : error.message;
  }
}

function sentText(reply) {
  return `sent ${reply.what}: ${reply.sent}`;
}

async function startListening() {
  const channels = $("listen-channel").value.split(",").map(Number);
  try {
    if (!listening.context) {
      listening.context = new AudioContext({ sampleRate: 16000 });
      await listening.context.audioWorklet.addModule("listen.js");
      listening.gain = listening.context.createGain();
      listening.gain.connect(listening.context.destination);
    }
    await listening.context.resume();
    if (listening.node) listening.node.disconnect();
    listening.node = new AudioWorkletNode(listening.context, "listen-processor", { outputChannelCount: [2] });
    listening.node.port.onmessage = (event) => {
      const p = window.panelListen;
      p.received = event.data.received;
      p.channels = event.data.channels;
      if (event.data.first && !p.first) p.first = event.data.first;
    };
    listening.gain.gain.value = Number($("volume").value);
    listening.node.connect(listening.gain);
    window.panelListen = { received: 0, channels: 0, first: null };
  } catch (error) {
    $("listen-result").classList.add("failed");
    $("listen-result").textContent = `this browser cannot play the stream: ${error.message}`;
    return;
  }
  $("listen").disabled = true;
  $("listen-stop").disabled = false;
  $("listen-stop").focus();
  post("/api/listen", { channels }, "listen-result",
    (r) => `listening to ${r.listen.length === 2 ? `channels ${r.listen[0]} and ${r.listen[1]}` : `channel ${r.listen[0]}`}`);
}

function stopListening() {
  if (listening.node) listening.node.disconnect();
  listening.node = null;
  if (listening.context) listening.context.suspend();
  $("listen").disabled = false;
  $("listen-stop").disabled = true;
  $("listen").focus();
  post("/api/listen", { channels: [] }, "listen-result", () => "not listening");
}

function wireControls() {
  $("record").addEventListener("click", () => {
    // The focus goes to Stop, never to the page's body.
    $("stop").disabled = false;
    $("stop").focus();
    $("record").disabled = true;
    post("/api/take/start", {}, "take-result", (r) => {
      lastTake = r.take;
      return `recording ${r.take}`;
    });
  });
  $("stop").addEventListener("click", () => {
    $("record").disabled = !status || status.state !== "connected";
    if (!$("record").disabled) $("record").focus();
    $("stop").disabled = true;
    post("/api/take/stop", {}, "take-result", (r) => `${r.take} is written`);
  });
  // The model goes out when it is committed (the button, or Enter), never per arrow step.
  $("model-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const model = $("model").value;
    if (model) post("/api/model", { model }, "command-result", sentText);
    else $("command-result").textContent = "choose a model first";
  });
  $("model").addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      $("model-form").requestSubmit();
    }
  });
  $("reconnect").addEventListener("click", () =>
    post("/api/reconnect", {}, "command-result", () => "reconnecting now"));
  $("listen").addEventListener("click", startListening);
  $("listen-stop").addEventListener("click", stopListening);
  $("volume").addEventListener("input", () => {
    if (listening.gain) listening.gain.gain.value = Number($("volume").value);
  });
  $("path-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const path = $("path").value;
    // An empty path is never sent: it would go out again on every connection.
    if (path) post("/api/download-path", { path }, "command-result", sentText);
    else {
      $("command-result").classList.add("failed");
      $("command-result").textContent = "enter a download path first; nothing was sent";
    }
  });
  $("request-data").addEventListener("click", () => post("/api/request", { what: "data" }, "command-result", sentText));
  $("request-version").addEventListener("click", () =>
    post("/api/request", { what: "version" }, "command-result", sentText));
  $("spectrum-channel").addEventListener("change", (event) =>
    post("/api/spectrogram", { channel: Number(event.target.value) }, "spectrum-result",
      (r) => `spectrogram of channel ${r.channel}`));
}

// The link shown while the panel does not answer this page, with the reason.
function panelGone(detail, noToken = false) {
  status = { state: "waiting", detail, connection: 1, retry_in: 1, pause: 1, panelGone: true, noToken };
  statusAt = now();
  $("record").disabled = true;
  $("stop").disabled = true;
}

const NO_TOKEN = "this page has no valid token: open the address with ?token= that mic_client printed " +
  "(a new one at each start)";

function listen() {
  if (!token) return panelGone(NO_TOKEN, true);
  const feed = new EventSource(withToken("/events"));
  feed.addEventListener("status", (event) => showStatus(JSON.parse(event.data)));
  feed.addEventListener("update", (event) => {
    pending.push(JSON.parse(event.data));
    // A hidden page draws nothing; keep only what the canvases can still show.
    if (pending.length > 64) pending.splice(0, pending.length - 64);
  });
  feed.addEventListener("error", async () => {
    // The panel itself is gone (or restarting): the browser tries again every second. A panel
    // that answers but refuses the token was started again with another one.
    panelGone("the panel (mic_client) does not answer");
    try {
      const response = await fetch("/api/status", { headers: { Authorization: `token ${token}` } });
      if (response.status === 403) {
        feed.close();
        panelGone(NO_TOKEN, true);
      }
    } catch {
      // nothing answers: the feed keeps trying
    }
  });
}

buildMeters();
buildListenPairs();
wireControls();
listen();
requestAnimationFrame(render);
