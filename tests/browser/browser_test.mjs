// The preview page as a user drives it, in headless Chromium:
//   node browser_test.mjs URL ROOT WORK_DIR
// with RQFX (the rqfx binary) and CHROMIUM (the browser) in the environment.
// Prints each check, the preview's timing figures and "N passed, N failed".
import {createRequire} from 'node:module';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [url, root, work] = process.argv.slice(2);
const require = createRequire(path.join(work, 'package.json'));
const {chromium} = require('playwright-core');

let passed = 0;
let failed = 0;
function check(cond, what) {
  if (cond) {
    passed += 1;
    console.log('ok    ' + what);
  } else {
    failed += 1;
    console.log('FAIL  ' + what);
  }
  return cond;
}
function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
}
async function rawOf(rel) {
  const res = await fetch(url + 'api/image?path=' + encodeURIComponent(rel));
  if (!res.ok) throw new Error(rel + ': ' + (await res.text()));
  return Buffer.from(await res.arrayBuffer());
}

// The bytes of the "after" picture the page shows (straight RGBA rows).
async function shownPixels(page) {
  const b64 = await page.evaluate(() => {
    const p = rqfxStats.picture();
    let s = '';
    for (let i = 0; i < p.data.length; i += 0x8000) s += String.fromCharCode.apply(null, p.data.subarray(i, i + 0x8000));
    return btoa(s);
  });
  return Buffer.from(b64, 'base64');
}
// Waits until the picture of the newest change is on the screen.
async function settled(page) {
  await page.waitForFunction(() => rqfxStats.lastChangeSeq > 0 && rqfxStats.shownSeq === rqfxStats.lastChangeSeq, null, {timeout: 30000});
  return page.evaluate(() => rqfxStats.shownSeq);
}
const stage = (effect) => `.stage[data-effect="${effect}"]`;
const slider = (effect, index) => `${stage(effect)} .param[data-index="${index}"] input[type=range]`;

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  headless: true,
  // Playwright starts the browser with a fresh profile folder of its own and adds
  // --no-sandbox unless the sandbox is asked for, which root cannot use.
  chromiumSandbox: !isRoot,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
let exitCode = 1;
try {
  const context = await browser.newContext({viewport: {width: 1600, height: 1000}});
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(url);

  // The image list, and picking an image.
  await page.waitForSelector('#image-list li[data-path="lineart.png"]');
  const listed = await page.$$eval('#image-list li', (lis) => lis.map((li) => li.dataset.path));
  check(listed.includes('hd.png') && listed.includes('broken.png'), 'the page lists the images under the root: ' + listed.join(', '));
  await page.click('#image-list li[data-path="lineart.png"]');
  await settled(page);
  check((await page.textContent('#image-title')).includes('480\u00d7360'), 'picking lineart.png shows it with its size');

  // An effect with the controls its table describes.
  await page.selectOption('#add-effect', 'blur');
  await page.waitForSelector(slider('blur', 1));
  const blurInfo = await page.$eval(`${stage('blur')} .param[data-index="1"]`, (row) => ({
    name: row.querySelector('.param-name').textContent,
    key: row.querySelector('.param-key').textContent,
    min: row.querySelector('input[type=range]').min,
    max: row.querySelector('input[type=range]').max,
    step: row.querySelector('input[type=range]').step,
  }));
  check(blurInfo.name === 'ブラーサイズ' && blurInfo.key.includes('#1'), `Blur's size shows its stored name and key (${blurInfo.name}, ${blurInfo.key})`);
  check(blurInfo.min === '0' && blurInfo.max === '255' && blurInfo.step === '0.1', `its slider runs 0..255 in steps of 0.1 (precision 1): ${blurInfo.min}..${blurInfo.max} step ${blurInfo.step}`);
  const quality = await page.$$eval(`${stage('blur')} .param[data-index="2"] option`, (os) => os.map((o) => o.textContent));
  check(quality.join('|') === '低品質|高品質', 'its quality popup offers the choices of its table: ' + quality.join(', '));
  await settled(page);
  const viewport = page.locator('#viewport');
  const shotBefore = await viewport.screenshot();

  // Move the slider with the mouse, as a user would.
  const box = await page.locator(slider('blur', 1)).boundingBox();
  await page.mouse.move(box.x + 2, box.y + box.height / 2);
  await page.mouse.down();
  for (let k = 1; k <= 6; k++) await page.mouse.move(box.x + (box.width * k) / 100, box.y + box.height / 2, {steps: 2});
  await page.mouse.up();
  const seq = await settled(page);
  const blurValue = await page.$eval(`${stage('blur')} .param[data-index="1"] input[type=number]`, (i) => i.value);
  check(Number(blurValue) > 0, 'dragging the slider set the blur size to ' + blurValue);
  const shotAfter = await viewport.screenshot();
  check(!shotBefore.equals(shotAfter), 'the preview on screen changed');
  const preview = await shownPixels(page);
  check(preview.length === 480 * 360 * 4, 'the page shows the full-resolution render of its newest state (seq ' + seq + ')');

  // The exported command line renders the same pixels.
  await page.waitForFunction(() => document.getElementById('command').textContent.includes('--set size='));
  const command = await page.textContent('#command');
  console.log('      command: ' + command);
  check(command.startsWith('rqfx render blur ') && command.includes('--depth 8'), 'the command line names the effect and the depth');
  execFileSync('bash', ['-c', command.replace(/^rqfx /, process.env.RQFX.replace(/'/g, '') + ' ')], {stdio: 'inherit'});
  const output = command.match(/ -o (\S+)/)[1].replace(/'/g, '');
  const outRel = path.relative(root, output);
  const cmdPixels = await rawOf(outRel);
  check(cmdPixels.equals(preview), `rqfx render with the exported command gives the preview's pixels (${outRel})`);

  // The chain file and the preset, as rqfx writes them.
  const chainText = await page.textContent('#chain-file');
  await page.selectOption('#file-kind', 'preset');
  const presetText = await page.textContent('#chain-file');
  check(JSON.parse(chainText).format === 'rqfx-chain' && JSON.parse(presetText).format === 'rqfx-preset' &&
    presetText.includes('"key": "size"') && presetText.includes(String(Number(blurValue))), 'the chain file and the preset hold the settings by id, key and name');
  await page.selectOption('#file-kind', 'chain');

  // Render to file: the full result beside the source, under a new name.
  const cmdBytes = fs.readFileSync(output);
  await page.click('#render-file');
  await page.waitForFunction(() => !!document.getElementById('render-file-result').dataset.path, null, {timeout: 30000});
  const written = await page.$eval('#render-file-result', (e) => e.dataset.path);
  check(written !== outRel && fs.existsSync(path.join(root, written)), 'render to file wrote a new file: ' + written);
  check(fs.readFileSync(output).equals(cmdBytes), 'and left the existing ' + outRel + ' alone');
  check((await rawOf(written)).equals(preview), 'the written file holds the preview\'s pixels');

  // Split view, toggle and zoom.
  await page.click('#mode button[data-mode="after"]');
  const afterOnly = await viewport.screenshot();
  await page.click('#toggle');
  const beforeOnly = await viewport.screenshot();
  check(!afterOnly.equals(beforeOnly), 'the toggle flips between after and before');
  await page.click('#mode button[data-mode="split"]');
  await page.click('#zoom-buttons button[data-zoom="8"]');
  await page.waitForFunction(() => document.getElementById('zoom-label').textContent === '800%');
  check(true, 'zoom 8:1 shows 800%');
  await page.screenshot({path: path.join(work, 'screenshot-8x.png')});
  await page.click('#zoom-buttons button[data-zoom="fit"]');

  // A group of a long table starts collapsed, as its flag says.
  await page.selectOption('#add-effect', 'keying');
  await page.waitForSelector(`${stage('keying')} details[data-index="1"]`);
  const open = await page.$eval(`${stage('keying')} details[data-index="1"]`, (d) => d.open);
  const groupName = await page.$eval(`${stage('keying')} details[data-index="1"] summary .param-name`, (e) => e.textContent);
  check(!open && groupName === '透過色0', `Keying's group ${groupName} starts collapsed`);
  await page.click(`${stage('keying')} button[title="Remove from the chain"]`);
  await settled(page);

  // A bad file: the page says so and the server keeps serving.
  await page.click('#image-list li[data-path="broken.png"]');
  await page.waitForSelector('#error:not([hidden])', {timeout: 15000});
  const err = await page.textContent('#error-text');
  check(err.includes('broken.png'), 'a file that is no image gets a message: ' + err.trim());
  await page.click('#image-list li[data-path="lineart.png"]');
  await settled(page);
  check(await page.$eval('#error', (e) => e.hidden), 'the next good render clears it; the server still serves');

  // A file dropped onto the page is stored under the root and picked.
  await page.evaluate(async () => {
    const png = await (await fetch('/api/image?path=lineart.png&format=png')).blob();
    const dt = new DataTransfer();
    dt.items.add(new File([png], 'dropped file.png', {type: 'image/png'}));
    window.dispatchEvent(new DragEvent('dragenter', {dataTransfer: dt, cancelable: true}));
    window.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, cancelable: true}));
  });
  await page.waitForSelector('#image-list li.on[data-path="uploads/dropped_file.png"]', {timeout: 15000});
  await settled(page);
  check(fs.existsSync(path.join(root, 'uploads', 'dropped_file.png')), 'a dropped file is stored as uploads/dropped_file.png and shown');
  await page.click('#image-list li[data-path="lineart.png"]');
  await settled(page);

  await page.screenshot({path: path.join(work, 'screenshot.png')});
  console.log('      screenshot: ' + path.join(work, 'screenshot.png'));

  // A second tab works beside the first (it restores the saved chain).
  const tab2 = await context.newPage();
  await tab2.goto(url);
  await tab2.waitForSelector(slider('blur', 1));
  await tab2.click('#image-list li[data-path="hd.png"]');
  await Promise.all([page.focus(slider('blur', 1)).then(() => page.keyboard.press('ArrowRight')),
    tab2.focus(slider('blur', 1)).then(() => tab2.keyboard.press('ArrowRight'))]);
  await Promise.all([settled(page), settled(tab2)]);
  check(true, 'two tabs render at once');
  await tab2.close();

  // Timing: a 1920x1080 frame through each fast effect.  One change at a time,
  // waiting for its picture; then bursts of changes, timed from the last one.
  await page.click('#image-list li[data-path="hd.png"]');
  await settled(page);
  const figures = [];
  const cases = [
    {effect: 'blur', index: 1, setup: async () => {}},
    {effect: 'colorchange', index: 1, setup: async () => {}},
    {effect: 'keying', index: 4, setup: async () => {
      await page.click(`${stage('keying')} details[data-index="1"] summary`);
      await page.check(`${stage('keying')} .param[data-index="2"] input[type=checkbox]`);
    }},
    {effect: 'scroll', index: 1, setup: async () => {}},
  ];
  for (const c of cases) {
    while (await page.$('.stage')) await page.click('.stage button[title="Remove from the chain"]');
    await page.selectOption('#add-effect', c.effect);
    await page.waitForSelector(stage(c.effect));
    await c.setup();
    await settled(page);
    const single = [];
    const answer = [];
    const received = [];
    for (let k = 0; k < 15; k++) {
      await page.focus(slider(c.effect, c.index));
      await page.keyboard.press('ArrowRight');
      await settled(page);
      const t = await page.evaluate(() => [rqfxStats.latencies[rqfxStats.latencies.length - 1], rqfxStats.tHeaders, rqfxStats.tBody]);
      single.push(t[0]);
      answer.push(t[1]);
      received.push(t[2]);
    }
    const burst = [];
    for (let k = 0; k < 5; k++) {
      for (let j = 0; j < 6; j++) await page.keyboard.press('ArrowRight', {delay: 5});
      await settled(page);
      burst.push(await page.evaluate(() => rqfxStats.latencies[rqfxStats.latencies.length - 1]));
    }
    const renderMs = await page.evaluate(() => rqfxStats.renderMs.slice(-20));
    figures.push({effect: c.effect, single: median(single), burst: median(burst), render: median(renderMs), max: Math.max(...single),
      answer: median(answer), received: median(received)});
  }
  // Figures: from the last change to the frame after the one that painted its
  // picture; of that, when the request left (after the page's debounce) the server's
  // answer began and the whole picture was in, and the effect's own render time.
  console.log(`      1920x1080 RGBA, 8-bit, smart path, server on cpus ${process.env.CPUS}; medians of 15 single changes and 5 bursts (ms)`);
  console.log('      effect        change->screen  (max)   burst of 6   answer starts  picture in  effect render');
  for (const f of figures)
    console.log('      ' + f.effect.padEnd(12) + [f.single.toFixed(1).padStart(15), ('(' + f.max.toFixed(0) + ')').padStart(7), f.burst.toFixed(1).padStart(12),
      f.answer.toFixed(1).padStart(14), f.received.toFixed(1).padStart(11), f.render.toFixed(1).padStart(14)].join(' '));
  check(figures.every((f) => Number.isFinite(f.single)), 'timed every fast effect');
  check(pageErrors.length === 0, 'no script errors on the page' + (pageErrors.length ? ': ' + pageErrors.join('; ') : ''));
  exitCode = failed ? 1 : 0;
} catch (e) {
  console.log('FAIL  ' + (e.stack || e));
  failed += 1;
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : exitCode);
