// The game as a page, in headless Chromium: the engine's log arrives on the console, the menu
// appears, Enter starts a match whose screen is the desktop game's, sound is mixed, a face
// shipped in an archive draws as on the desktop, and a missing or damaged archive is said on
// the console without stopping the page.
//
//   node page-test.js BUILD_WEB WORK     (WORK holds native-menu.png, native-match.png and
//                                          native-fonts.png)
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startServer, launchChromium } = require('../../scripts/web/browser.js');

const out = path.resolve(process.argv[2]);
const work = path.resolve(process.argv[3]);
const waitLimitMs = 60000;

// Waits until check() answers true, trying every interval; fails with the message when the
// limit passes first.
async function until(what, check, limitMs = waitLimitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('gave up waiting: ' + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Pixels that differ by more than the fuzz between two pictures of the same size.
function differingPixels(a, b) {
  try {
    execFileSync('compare', ['-metric', 'AE', '-fuzz', '6%', a, b, 'null:'], { stdio: ['ignore', 'ignore', 'pipe'] });
    return 0;
  } catch (error) {
    const text = String(error.stderr || '').trim();
    const count = parseFloat(text);
    return Number.isFinite(count) ? count : Infinity;
  }
}

async function openPage(browser, url) {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  page.on('pageerror', (error) => lines.push('page error: ' + error.message));
  await page.goto(url);
  return { page, lines };
}

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push([name, true]);
    console.log('ok   ' + name);
  } catch (error) {
    results.push([name, false]);
    console.log('FAIL ' + name + ': ' + error.message);
  }
}

(async () => {
  const { server, port } = await startServer(out);
  const chromium = await launchChromium();
  const browser = { newPage: (options) => chromium.context.newPage(options) };
  const shot = path.join(work, 'page.png');
  try {
    const { page, lines } = await openPage(browser, `http://127.0.0.1:${port}/index.html`);
    const canvas = page.locator('#canvas');

    await check('the engine log reaches the console', async () => {
      await until('the font start-up line', () => lines.some((l) => l.includes('フォントの初期化は正常に終了しました')));
      if (!lines.some((l) => l.includes('ソフトの二重起動検査'))) throw new Error('no start-up report on the console');
    });

    await check('the menu appears as on the desktop', async () => {
      await until('the menu screen', async () => {
        await canvas.screenshot({ path: shot });
        return differingPixels(shot, path.join(work, 'native-menu.png')) < 640 * 480 * 0.01;
      });
    });

    await check('Enter starts a match whose screen is the desktop game\'s', async () => {
      await page.keyboard.down('Enter');
      await page.waitForTimeout(150);  // held for a few frames, as a person presses it
      await page.keyboard.up('Enter');
      let last = Infinity;
      try {
        await until('the match screen', async () => {
          await canvas.screenshot({ path: shot });
          last = differingPixels(shot, path.join(work, 'native-match.png'));
          return last < 640 * 480 * 0.005;
        });
      } catch (error) {
        fs.copyFileSync(shot, path.join(out, 'page-test-last.png'));
        throw new Error(error.message + ` (${last} pixels differ; the page's screen is in build-web/page-test-last.png)`);
      }
    });

    await check('sound is mixed once a key was pressed', async () => {
      await until('mixed, audible frames', async () => {
        const audio = await page.evaluate(() => Module.ulmoxAudio);
        return audio.state === 'running' && audio.frames > 0 && audio.peak > 0.01;
      });
    });
    await page.close();

    await check('a face shipped in an archive draws as on the desktop', async () => {
      // The fonts example registers the face from the fetched archive and draws with it; the
      // title, the Japanese line and the vertical text are compared (the frame count below
      // them changes).
      const { page: fonts, lines: fontLines } = await openPage(browser, `http://127.0.0.1:${port}/example_fonts.html` +
          '?archives=Fonts.uma&arg=1000000&arg=Fonts/ipaexm.ttf&arg=IPAexMincho');
      const top = (from, to) => execFileSync('convert', [from, '-crop', '640x176+0+0', '+repage', to]);
      const nativeTop = path.join(work, 'native-fonts-top.png'), pageTop = path.join(work, 'fonts-top.png');
      top(path.join(work, 'native-fonts.png'), nativeTop);
      let last = Infinity;
      try {
        await until('the text drawn with the shipped face', async () => {
          await fonts.locator('#canvas').screenshot({ path: shot });
          top(shot, pageTop);
          last = differingPixels(pageTop, nativeTop);
          return last < 640 * 176 * 0.005;
        });
      } catch (error) {
        fs.copyFileSync(shot, path.join(out, 'page-test-fonts-last.png'));
        const said = fontLines.filter((l) => /font|フォント/i.test(l)).slice(-3).join(' | ');
        throw new Error(error.message + ` (${last} pixels differ; the page's screen is in ` +
                        `build-web/page-test-fonts-last.png; the console said: ${said})`);
      }
      await fonts.close();
    });

    // A page whose archive cannot be had: said on the console, and the program still runs
    // (its frames go on: the page answers and the engine logs what it then cannot read).
    const damaged = path.join(out, 'damaged');
    fs.mkdirSync(damaged, { recursive: true });
    const bytes = fs.readFileSync(path.join(out, 'Sound.uma'));
    for (let i = 16; i < bytes.length; i += 7) bytes[i] ^= 0x5A;
    fs.writeFileSync(path.join(damaged, 'Sound.uma'), bytes.subarray(0, bytes.length >> 1));
    for (const [name, archive, said] of [
      ['a missing archive is said on the console', 'missing/Sound.uma', 'could not be fetched'],
      ['a damaged archive is said on the console', 'damaged/Sound.uma', null],
    ]) {
      await check(name, async () => {
        const { page: broken, lines: brokenLines } = await openPage(browser,
            `http://127.0.0.1:${port}/index.html?archives=${archive}`);
        const started = () => brokenLines.findIndex((l) => l.includes('フォントの初期化は正常に終了しました'));
        await until('the engine start-up', () => started() >= 0);
        if (said !== null && !brokenLines.some((l) => l.includes(said))) throw new Error('nothing said about ' + archive);
        // The game's loads come after the start-up and fail with a line each.
        await until('a line about what could not be read', () => brokenLines.length > started() + 1);
        await until('the page answering', async () => (await broken.evaluate(() => 1)) === 1, 5000);
        await broken.close();
      });
    }
    fs.rmSync(damaged, { recursive: true, force: true });
  } finally {
    await chromium.close();
    server.kill();
  }
  const failed = results.filter((r) => !r[1]).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
})().catch((error) => {
  console.log('page test: ' + error.message);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
