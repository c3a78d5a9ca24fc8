// One page of the browser panel in headless chromium, while the CPU of two mic_client processes
// is measured: node bench/web_panel_page.mjs PANEL_URL SECONDS WEB_PID WAV_PID
// Measures three windows of SECONDS each: with a take running on the panel (both clients then
// write a WAV file), without, and with the page listening to one channel. Prints the CPU of each client and the feed's delay as the page
// measured it (from a period's arrival at the client to the meter update drawn in the page).
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, "../tests/web/package.json"))("playwright-core");
// With --listen first: opens the page, starts listening to channel 0, prints "listening" and keeps
// the page so for SECONDS (for a caller that measures the CPU itself).
const listenOnly = process.argv[2] === "--listen";
const [url, secondsText, webPid, wavPid] = process.argv.slice(listenOnly ? 3 : 2);
const seconds = Number(secondsText);

// CPU time of every thread of a process, in ns.
function cpuNs(pid) {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`))
    total += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
  return total;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function measure(page, what) {
  await page.evaluate(() => { window.panelStats.newest = []; window.panelStats.oldest = []; window.panelStats.updates = 0; });
  const start = { web: cpuNs(webPid), wav: cpuNs(wavPid), at: process.hrtime.bigint() };
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const wall = Number(process.hrtime.bigint() - start.at) / 1e9;
  const web = (cpuNs(webPid) - start.web) / 1e9;
  const wav = (cpuNs(wavPid) - start.wav) / 1e9;
  const stats = await page.evaluate(() => window.panelStats);
  console.log(`== ${what}, ${wall.toFixed(1)} s`);
  console.log(`mic_client --wav FILE    : CPU ${wav.toFixed(3)} s = ${((100 * wav) / wall).toFixed(2)} % of a core`);
  console.log(`mic_client --web, 1 page : CPU ${web.toFixed(3)} s = ${((100 * web) / wall).toFixed(2)} % of a core`);
  console.log(`CPU ratio --web / --wav  : ${(web / wav).toFixed(2)}`);
  console.log(`feed updates drawn       : ${stats.updates} (${(stats.updates / wall).toFixed(1)} a second)`);
  for (const kind of ["newest", "oldest"])
    console.log(`delay, ${kind} period of an update: p50 ${percentile(stats[kind], 50).toFixed(1)} ms, ` +
      `p99 ${percentile(stats[kind], 99).toFixed(1)} ms, max ${Math.max(...stats[kind]).toFixed(1)} ms`);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "mic_panel_bench."));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: (process.env.PATH || "").split(":").map((d) => path.join(d, "chromium")).find((f) => fs.existsSync(f)),
  headless: true,
  viewport: { width: 1360, height: 1010 },
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
});
try {
  const page = browser.pages()[0] || (await browser.newPage());
  await page.goto(url);
  await page.locator("#link-state").filter({ hasText: "Connected" }).waitFor({ timeout: 30000 });
  if (listenOnly) {
    await page.getByRole("button", { name: "Listen", exact: true }).click();
    await page.waitForFunction(() => window.panelListen.received > 16000, null, { timeout: 30000 });
    console.log("listening");
    await page.waitForTimeout(seconds * 1000);
  } else {
  await page.getByRole("button", { name: "Record" }).click();
  await page.waitForFunction(() => !document.getElementById("stop").disabled, null, { timeout: 30000 });
  await page.waitForTimeout(2000);
  await measure(page, "take running on the panel (both clients write a WAV)");
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await page.waitForFunction(() => !document.getElementById("record").disabled, null, { timeout: 30000 });
  await page.waitForTimeout(1000);
  await measure(page, "no take on the panel (only --wav writes a file)");
  await page.getByRole("button", { name: "Listen", exact: true }).click();
  await page.waitForFunction(() => window.panelListen.received > 16000, null, { timeout: 30000 });
  await measure(page, "the page listening to channel 0, no take");
  }
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
