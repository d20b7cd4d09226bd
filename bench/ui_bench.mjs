// The launcher page under a stream of state events in headless Chromium.
//
//   node bench/ui_bench.mjs DIST [RATE_PER_SECOND] [SECONDS]
//
// Emits download records at the given rate through a fake bridge, the way the shell delivers
// them (parsed JSON, a few per task), and prints per record the CPU time of the renderer's main
// thread and of the whole renderer (Chromium's ThreadTime and ProcessTime, which a loaded
// machine does not inflate the way wall-clock task times are) next to the same stream sent to
// no listener, how long the page's listener took, how many frames were drawn, and how far the
// drawn bar lagged behind the newest record.
import { launchChromium, serveDist, installFakeBridge } from '../ui/browser/chromium.mjs';

const [dist, rateArg = '1000', secondsArg = '10'] = process.argv.slice(2);
if (!dist) {
  console.error('usage: node bench/ui_bench.mjs DIST [RATE_PER_SECOND] [SECONDS]');
  process.exit(2);
}
const rate = Number(rateArg);
const seconds = Number(secondsArg);
const MiB = 1048576;

const ready = {
  status: 'ready',
  message: '遊戲已是最新版本',
  version: '2026.09.1',
  currentFile: 0,
  totalFiles: 0,
  completedBytes: 0,
  totalBytes: 0,
  ready: true,
  installed: true,
  updateAvailable: false,
  cancellable: false,
};

// Runs in the page: emits `total` records, `perTick` at a time on separate tasks, and samples
// the drawn bar once per frame. `event` is "launcher:state", or a name nobody listens to.
async function stream({ event, total, perTick, rate, template, MiB }) {
  const bridge = window.__bridge;
  const listeners = bridge.listeners['launcher:state'] ?? [];
  let listenerMs = 0;
  // Time the page's own listener; the emission around it is the shell's part.
  if (event === 'launcher:state') {
    bridge.listeners['launcher:state'] = listeners.map((fn) => (payload) => {
      const start = performance.now();
      fn(payload);
      listenerMs += performance.now() - start;
    });
  }
  const totalBytes = total * MiB;
  let sent = 0;
  let frames = 0;
  let maxLag = 0;
  let lagSum = 0;
  const text = document.querySelector('.progress__text');
  const shown = () => {
    const match = /\| {2}([\d.]+) \//.exec(text?.textContent ?? '');
    return match ? Math.round(Number(match[1])) : 0;
  };
  let drawing = true;
  const frame = () => {
    if (!drawing) return;
    frames++;
    if (event === 'launcher:state') {
      const lag = sent - shown();
      maxLag = Math.max(maxLag, lag);
      lagSum += lag;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const started = performance.now();
  await new Promise((done) => {
    const tick = () => {
      for (let i = 0; i < perTick && sent < total; i++) {
        sent++;
        bridge.emit(event, { ...template, currentFile: sent, totalFiles: total, completedBytes: sent * MiB, totalBytes });
      }
      if (sent < total) setTimeout(tick, Math.max(0, started + (sent * 1000) / rate - performance.now()));
      else done(undefined);
    };
    tick();
  });
  const elapsedMs = performance.now() - started;
  // One more frame draws the last record.
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  drawing = false;
  const last = event === 'launcher:state' ? shown() : total;
  return { elapsedMs, listenerMs, frames, maxLag, meanLag: frames ? lagSum / frames : 0, last };
}

async function run(browser, url, event) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.addInitScript(installFakeBridge, {
    GetState: { value: ready },
    GetSettings: { value: null },
    GetNotices: { value: { generation: 1, ok: true, items: [] } },
    VCRuntimeInstalled: { value: true },
  });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('.main-button__label')?.textContent === '開始遊戲');
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const total = Math.round(rate * seconds);
  const tickMs = 10;
  const before = await metrics();
  const result = await page.evaluate(stream, {
    event,
    total,
    perTick: Math.max(1, Math.round((rate * tickMs) / 1000)),
    rate,
    template: { ...ready, status: 'downloading', message: '正在下載與解壓遊戲內容', ready: false, cancellable: true },
    MiB,
  });
  const after = await metrics();
  await context.close();
  const delta = (name) => (after[name] - before[name]) * 1000;
  return {
    ...result,
    total,
    threadMs: delta('ThreadTime'),
    processMs: delta('ProcessTime'),
    taskMs: delta('TaskDuration'),
    scriptMs: delta('ScriptDuration'),
    layoutMs: delta('LayoutDuration'),
    styleMs: delta('RecalcStyleDuration'),
  };
}

const [browser, server] = await Promise.all([launchChromium(), serveDist(dist)]);
try {
  const page = await run(browser, server.url, 'launcher:state');
  const floor = await run(browser, server.url, 'launcher:unheard');
  const us = (ms, n) => ((ms * 1000) / n).toFixed(1);
  const n = page.total;
  console.log(`records ${n} at ${rate}/s: sent in ${(page.elapsedMs / 1000).toFixed(2)} s (target ${seconds} s)`);
  console.log(`main thread CPU per record    ${us(page.threadMs, n)} us, no listener ${us(floor.threadMs, n)} us: the page adds ${us(page.threadMs - floor.threadMs, n)} us`);
  console.log(`renderer CPU per record       ${us(page.processMs, n)} us, no listener ${us(floor.processMs, n)} us (all its threads: raster, compositor)`);
  console.log(`main thread tasks per record  ${us(page.taskMs, n)} us wall (script ${us(page.scriptMs, n)}, style ${us(page.styleMs, n)}, layout ${us(page.layoutMs, n)}); the listener ${us(page.listenerMs, n)} us`);
  console.log(`frames drawn                  ${page.frames} (${(page.frames / (page.elapsedMs / 1000)).toFixed(1)}/s; ${floor.frames} without listener)`);
  console.log(`bar behind the newest record  mean ${page.meanLag.toFixed(1)}, max ${page.maxLag} records`);
  console.log(`last record drawn             ${page.last === n ? 'yes' : `no (${page.last} of ${n})`}`);
  if (page.last !== n) process.exitCode = 1;
} finally {
  await browser.close();
  await server.close();
}
