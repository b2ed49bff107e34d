// The frames benchmark as a page, in headless Chromium: serves build-web/, opens frames.html
// and prints the page's "frames:" lines as they come, once per run.
//
//   node page.js BUILD_WEB [RUNS] [PROFILE]
//
// PROFILE names a folder for the main thread's CPU profiles of the first run, one a scene
// (Chrome's profiler; the wasm keeps its function names): each runs from the line before
// the scene's to the scene's own, and the heaviest functions by their own time are printed.
// CHROMIUM_FLAGS adds flags to the browser's command line (scripts/web/browser.js).
// DRAW_THREADS, when set, is passed to the program as its draw-thread count.
'use strict';
const fs = require('fs');
const path = require('path');
const { startServer, launchChromium } = require('../../scripts/web/browser.js');

const out = path.resolve(process.argv[2]);
const runs = Number(process.argv[3] || 1);
const profileFolder = process.argv[4] || '';
const runLimitMs = 300000;

// Self time per function name, heaviest first, as shares of the time not idle.
function heaviest(profile, count) {
  const byName = new Map();
  const nodeOf = new Map(profile.nodes.map((n) => [n.id, n]));
  const gaps = profile.timeDeltas;
  let total = 0;
  profile.samples.forEach((id, i) => {
    const frame = nodeOf.get(id).callFrame;
    const name = frame.functionName || '(' + (frame.url ? path.basename(frame.url) : 'program') + ')';
    const dt = gaps[i + 1] !== undefined ? gaps[i + 1] : 0;
    // Waiting for the browser's frames is not drawing.
    if (name === '(idle)') return;
    byName.set(name, (byName.get(name) || 0) + dt);
    total += dt;
  });
  return [...byName.entries()].sort((a, b) => b[1] - a[1]).slice(0, count)
      .map(([name, t]) => `${(100 * t / total).toFixed(1).padStart(5)}%  ${name}`);
}

(async () => {
  const { server, port } = await startServer(out);
  const chromium = await launchChromium();
  const context = chromium.context;
  let status = 0;
  try {
    for (let run = 0; run < runs; ++run) {
      const page = await context.newPage({ viewport: { width: 800, height: 600 } });
      let finish;
      const done = new Promise((resolve) => { finish = resolve; });
      const cdp = profileFolder && run === 0 ? await context.newCDPSession(page) : null;
      // The profile so far goes under the scene's name, and the next one starts.
      let profiling = Promise.resolve();
      const nextProfile = (scene) => {
        profiling = profiling.then(async () => {
          const { profile } = await cdp.send('Profiler.stop');
          fs.mkdirSync(profileFolder, { recursive: true });
          fs.writeFileSync(path.join(profileFolder, scene + '.cpuprofile'), JSON.stringify(profile));
          console.log('profile of ' + scene + ':');
          for (const line of heaviest(profile, 25)) console.log('  ' + line);
          await cdp.send('Profiler.start');
        });
      };
      page.on('console', (message) => {
        const text = message.text();
        if (!text.startsWith('frames:')) return;
        console.log(text);
        const scene = / fps$/.test(text) ? text.split(' ')[1] : null;
        if (cdp && scene) nextProfile(scene);
        if (text === 'frames: done' || text.includes('could not be made')) finish();
      });
      page.on('pageerror', (error) => { console.log('page error: ' + error.message); finish(); });
      if (cdp) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
        await cdp.send('Profiler.start');
      }
      const query = process.env.DRAW_THREADS ? '?arg=' + encodeURIComponent(process.env.DRAW_THREADS) : '';
      await page.goto(`http://127.0.0.1:${port}/frames.html${query}`);
      const timer = setTimeout(() => { console.log('frames: the page did not finish'); status = 1; finish(); }, runLimitMs);
      await done;
      clearTimeout(timer);
      if (cdp) {
        await profiling;
        await cdp.send('Profiler.stop');
      }
      await page.close();
    }
  } finally {
    await chromium.close();
    server.kill();
  }
  process.exit(status);
})().catch((error) => {
  console.log('frames page: ' + error.message);
  process.exit(1);
});
