// What the page test and the frames benchmark share: serving a folder on 127.0.0.1 (with the
// headers threads need, through serve.js) and opening Debian's Chromium headless through the
// driver, with a fresh profile folder.
'use strict';
const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

// Serves folder on a free port: { server, port }.
function startServer(folder) {
  return new Promise((resolve, reject) => {
    const server = spawn('node', [path.join(__dirname, 'serve.js'), folder, '0']);
    server.stdout.on('data', (data) => {
      const found = /127\.0\.0\.1:(\d+)/.exec(String(data));
      if (found) resolve({ server, port: Number(found[1]) });
    });
    server.on('exit', () => reject(new Error('the server ended')));
  });
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('no chromium on PATH (CHROMIUM names one)');
}

// The browser with a profile of its own: { context, close }. CHROMIUM_FLAGS adds flags to its
// command line (such as --js-flags=... for the engine's compiler).
async function launchChromium() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  if (process.env.CHROMIUM_FLAGS) args.push(...process.env.CHROMIUM_FLAGS.split(' ').filter((f) => f));
  const profile = fs.mkdtempSync('/tmp/ulmox-web-profile-');
  const context = await chromium.launchPersistentContext(profile, { executablePath: chromiumPath(), args, headless: true });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { startServer, launchChromium };
