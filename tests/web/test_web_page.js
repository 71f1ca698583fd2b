// The audition page in the system's headless Chromium, driven through the
// DevTools protocol (playwright-core, which never downloads a browser): the
// page loads without a console error; its offline renders of the test signal
// and of a fixture file equal zolv-host's samples bit for bit; a cutoff
// toggled through the page's own control glides (the stepped-cutoff recipe);
// its response points are zolv-host response's; keyboard, narrow window and
// a screenshot whose plot is not blank.
//
//   node test_web_page.js --site DIR --tool ZOLV_HOST --work DIR [--chromium PATH] [--screenshot PNG]
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { execFileSync } = require('child_process');

function options() {
  const args = process.argv.slice(2);
  const o = { chromium: '/usr/lib/chromium/chromium', screenshot: '' };
  for (let i = 0; i < args.length; i += 2) {
    const key = args[i].replace(/^--/, '');
    if (!(key in { site: 1, tool: 1, work: 1, chromium: 1, screenshot: 1 }) || i + 1 >= args.length) {
      throw new Error(`unknown or incomplete option ${args[i]}`);
    }
    o[key] = args[i + 1];
  }
  for (const key of ['site', 'tool', 'work']) {
    if (!o[key]) {
      throw new Error(`--${key} is required`);
    }
  }
  if (!fs.existsSync(o.tool)) {
    throw new Error(`no zolv-host at ${o.tool}: the page is compared with a native build's, so build that ` +
      'first (cmake --preset x86_64 && cmake --build --preset x86_64)');
  }
  if (!fs.existsSync(path.join(o.site, 'zolv_audition.wasm'))) {
    throw new Error(`no zolv_audition.wasm in ${o.site}: build the wasm preset first`);
  }
  return o;
}

let playwright;
try {
  playwright = require(path.join(__dirname, 'node_modules', 'playwright-core'));
} catch (error) {
  console.error('playwright-core is not installed: run npm ci in tests/web (scripts/setup does)');
  process.exit(1);
}

// ---- A static server for the site, on 127.0.0.1 only ----

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

function serve(site) {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = path.join(site, name === '/' ? 'index.html' : name);
    if (!file.startsWith(path.resolve(site)) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- WAV files ----

function readWav(file, { pcm16 = false } = {}) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') {
    throw new Error(`${file} is not a WAV file`);
  }
  let format = null;
  let data = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const tag = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (tag === 'fmt ') {
      format = {
        code: bytes.readUInt16LE(at + 8),
        channels: bytes.readUInt16LE(at + 10),
        rate: bytes.readUInt32LE(at + 12),
        bits: bytes.readUInt16LE(at + 22),
      };
      if (format.code === 0xfffe) {
        format.code = bytes.readUInt16LE(at + 32);
      }
    } else if (tag === 'data') {
      data = bytes.subarray(at + 8, at + 8 + size);
    }
    at += 8 + size + (size & 1);
  }
  const wanted = pcm16 ? format && format.code === 1 && format.bits === 16 : format && format.code === 3 && format.bits === 32;
  if (!data || !wanted) {
    throw new Error(`${file}: expected ${pcm16 ? '16-bit integer' : '32-bit float'} samples`);
  }
  const bytes32 = data.buffer.slice(data.byteOffset, data.byteOffset + data.length);
  const samples = pcm16 ? new Int16Array(bytes32) : new Float32Array(bytes32);
  const frames = samples.length / format.channels;
  const channels = [];
  for (let c = 0; c < format.channels; ++c) {
    const channel = pcm16 ? new Int16Array(frames) : new Float32Array(frames);
    for (let f = 0; f < frames; ++f) {
      channel[f] = samples[f * format.channels + c];
    }
    channels.push(channel);
  }
  return { rate: format.rate, channels };
}

function writePcm16Wav(file, rate, channels) {
  const frames = channels[0].length;
  const bytes = Buffer.alloc(44 + frames * channels.length * 2);
  bytes.write('RIFF', 0, 'latin1');
  bytes.writeUInt32LE(36 + frames * channels.length * 2, 4);
  bytes.write('WAVEfmt ', 8, 'latin1');
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(channels.length, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * channels.length * 2, 28);
  bytes.writeUInt16LE(channels.length * 2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36, 'latin1');
  bytes.writeUInt32LE(frames * channels.length * 2, 40);
  let at = 44;
  for (let f = 0; f < frames; ++f) {
    for (const channel of channels) {
      bytes.writeInt16LE(channel[f], at);
      at += 2;
    }
  }
  fs.writeFileSync(file, bytes);
}

// The fixture: 3 s of 16-bit stereo at 44.1 kHz, tone bursts and noise with
// stretches of digital silence between them (where only the unit's tiny
// alternating offset moves the filter), from a fixed seed.
function makeFixture(file) {
  const rate = 44100;
  const frames = 3 * rate;
  let seed = 12345;
  const random = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 4294967296 - 0.5;
  };
  const left = new Int16Array(frames);
  const right = new Int16Array(frames);
  for (let f = 0; f < frames; ++f) {
    const t = f / rate;
    const burst = Math.floor(t * 4) % 2 === 0;
    const tone = Math.sin(2 * Math.PI * 220 * t) * 0.4 + Math.sin(2 * Math.PI * 5100 * t) * 0.2;
    left[f] = burst ? Math.round((tone + random() * 0.3) * 32767) : 0;
    right[f] = burst ? Math.round((tone * 0.5 + random() * 0.5) * 32767) : 0;
  }
  writePcm16Wav(file, rate, [left, right]);
}

// ---- The stepped-cutoff measure (tests/support/zipper_recipe.h) ----

const ZIPPER = { sineHz: 200, amplitude: 0.5, seconds: 10, lowHz: 400, highHz: 8000, toggleMs: 20, first: 1, last: 9 };

function fftInPlace(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  const cos = new Float64Array(n / 2);
  const sin = new Float64Array(n / 2);
  for (let k = 0; k < n / 2; ++k) {
    cos[k] = Math.cos((-2 * Math.PI * k) / n);
    sin[k] = Math.sin((-2 * Math.PI * k) / n);
  }
  for (let length = 2; length <= n; length <<= 1) {
    const stride = n / length;
    for (let i = 0; i < n; i += length) {
      for (let j = 0; j < length / 2; ++j) {
        const a = i + j;
        const b = a + length / 2;
        const wr = cos[j * stride];
        const wi = sin[j * stride];
        const vr = re[b] * wr - im[b] * wi;
        const vi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - vr;
        im[b] = im[a] - vi;
        re[a] += vr;
        im[a] += vi;
      }
    }
  }
}

function energyAbove2kHz(signal, rate) {
  const first = ZIPPER.first * rate;
  const count = (ZIPPER.last - ZIPPER.first) * rate;
  let n = 1;
  while (n < count) {
    n <<= 1;
  }
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  for (let i = 0; i < count; ++i) {
    re[i] = signal[first + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (count - 1)));
  }
  fftInPlace(re, im);
  let above = 0;
  let total = 0;
  for (let k = 0; k <= n / 2; ++k) {
    const e = (re[k] * re[k] + im[k] * im[k]) * (k === 0 || k === n / 2 ? 0.5 : 1);
    total += e;
    if ((k * rate) / n > 2000) {
      above += e;
    }
  }
  return 10 * Math.log10(above / total);
}

// ---- Checks ----

const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) {
    failures.push(what);
  }
}

// The first sample whose bits differ, or -1; and how many differ.
function compareBits(a, b) {
  const x = new Uint32Array(a.buffer, a.byteOffset, a.length);
  const y = new Uint32Array(b.buffer, b.byteOffset, b.length);
  let first = -1;
  let count = 0;
  for (let i = 0; i < Math.min(x.length, y.length); ++i) {
    if (x[i] !== y[i]) {
      count += 1;
      if (first < 0) {
        first = i;
      }
    }
  }
  return { first, count, lengths: a.length === b.length };
}

function expectSameSamples(label, page, tool) {
  check(page.length === tool.length, `${label}: ${page.length} channels against ${tool.length}`);
  for (let c = 0; c < Math.min(page.length, tool.length); ++c) {
    const { first, count, lengths } = compareBits(page[c], tool[c]);
    check(lengths && count === 0,
      `${label}, channel ${c}: ${page[c].length} samples, ${count} differ in any bit` +
      (first >= 0 ? ` (first at ${first}: ${page[c][first]} vs ${tool[c][first]})` : ''));
  }
}

// Channels from the page as base64 of their float bytes, back to arrays.
function decodeChannels(encoded) {
  return encoded.map((text) => {
    const bytes = Buffer.from(text, 'base64');
    return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  });
}

// In the page: an AudioBuffer's channels as base64.
const ENCODE = `(buffer) => {
  const out = [];
  for (let c = 0; c < buffer.numberOfChannels; ++c) {
    const bytes = new Uint8Array(buffer.getChannelData(c).slice().buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    out.push(btoa(text));
  }
  return out;
}`;

function tool(o, args) {
  return execFileSync(o.tool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

async function setNumber(page, id, value) {
  await page.fill(`#${id}`, String(value));
  await page.dispatchEvent(`#${id}`, 'change');
}

async function main() {
  const o = options();
  // A fresh folder each run: zolv-host replaces no file it did not make.
  fs.rmSync(o.work, { recursive: true, force: true });
  fs.mkdirSync(o.work, { recursive: true });
  const server = await serve(path.resolve(o.site));
  const address = `http://127.0.0.1:${server.address().port}/`;
  const browser = await playwright.chromium.launch({
    executablePath: o.chromium,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 960, height: 1000 } });
    const errors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') {
        errors.push(message.text());
      }
    });
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(address);
    await page.evaluate(() => window.zolvAudition.ready);
    await page.waitForTimeout(200);
    check(errors.length === 0, `the page loads without a console error${errors.length ? `: ${errors.join('; ')}` : ''}`);

    // The test signal, and its render at the defaults, against zolv-host demo.
    const demoDir = path.join(o.work, 'demo');
    fs.rmSync(demoDir, { recursive: true, force: true });
    tool(o, ['demo', '--out', demoDir]);
    const demoIn = readWav(path.join(demoDir, 'input.wav'));
    const demoOut = readWav(path.join(demoDir, 'output.wav'));
    await page.click('#demo');
    const pageDemo = decodeChannels(await page.evaluate(`(${ENCODE})(window.zolvAudition.source())`));
    expectSameSamples('the test signal against zolv-host demo\'s input.wav', pageDemo, demoIn.channels);
    const started = Date.now();
    const pageDemoOut = decodeChannels(await page.evaluate(
      `window.zolvAudition.render(window.zolvAudition.source()).then(${ENCODE})`));
    const renderMs = Date.now() - started;
    expectSameSamples('the test signal rendered offline at the defaults against zolv-host demo\'s output.wav',
      pageDemoOut, demoOut.channels);
    console.log(`     (5 s of stereo rendered offline in ${renderMs} ms)`);

    // The Gentle preset at 48 kHz designs with a tangent that the browser's C
    // library rounds one ulp away from glibc's on x86_64: the samples differ
    // in the last bits, far below hearing.
    const presetsAtStart = await page.$$eval('#preset option', (list) => list.map((option) => option.textContent));
    await page.selectOption('#preset', String(presetsAtStart.indexOf('Gentle') - 1));
    const [gentleCutoff, gentleResonance] = await page.evaluate(() => window.zolvAudition.values());
    const gentleOut = path.join(o.work, 'demo-gentle.wav');
    tool(o, ['process', path.join(demoDir, 'input.wav'), gentleOut, '--set',
      `cutoff=${gentleCutoff},resonance=${gentleResonance}`, '--bits', 'float', '-q']);
    const pageGentle = decodeChannels(await page.evaluate(
      `window.zolvAudition.render(window.zolvAudition.source()).then(${ENCODE})`));
    const toolGentle = readWav(gentleOut).channels;
    let differing = 0;
    let errorEnergy = 0;
    let energy = 0;
    for (let c = 0; c < toolGentle.length; ++c) {
      differing += compareBits(pageGentle[c], toolGentle[c]).count;
      for (let i = 0; i < toolGentle[c].length; ++i) {
        errorEnergy += (pageGentle[c][i] - toolGentle[c][i]) ** 2;
        energy += toolGentle[c][i] ** 2;
      }
    }
    const errorDb = errorEnergy > 0 ? 10 * Math.log10(errorEnergy / energy) : -Infinity;
    check(errorDb < -120, `the test signal at the Gentle preset (${gentleCutoff} Hz at 48 kHz): ${differing} of ` +
      `${2 * toolGentle[0].length} samples differ from zolv-host's, the difference ${errorDb.toFixed(1)} dB below the signal`);

    // A 16-bit file picked through the page's file control, at a preset chosen
    // in the page's preset list, against zolv-host process with the same values.
    const fixture = path.join(o.work, 'fixture.wav');
    makeFixture(fixture);
    await page.setInputFiles('#file', fixture);
    await page.waitForFunction(() => document.getElementById('source-info').textContent.startsWith('fixture.wav:'));
    const presets = await page.$$eval('#preset option', (list) => list.map((option) => option.textContent));
    const telephone = presets.indexOf('Telephone');
    check(telephone > 0 && presets.length === 5, `the preset list holds the plug-ins' four presets: ${presets.slice(1).join(', ')}`);
    await page.selectOption('#preset', String(telephone - 1));
    const [cutoff, resonance] = await page.evaluate(() => window.zolvAudition.values());
    check(cutoff === 3400 && Math.fround(resonance) === Math.fround(1.5),
      `the Telephone preset sets the controls: ${cutoff} Hz, resonance ${resonance}`);
    const fixtureOut = path.join(o.work, 'fixture-zolv-host.wav');
    tool(o, ['process', fixture, fixtureOut, '--set', `cutoff=${cutoff},resonance=${resonance}`, '--bits', 'float', '-q']);
    const pageFixtureOut = decodeChannels(await page.evaluate(
      `window.zolvAudition.render(window.zolvAudition.source()).then(${ENCODE})`));
    expectSameSamples('the fixture file rendered offline at the Telephone preset against zolv-host process',
      pageFixtureOut, readWav(fixtureOut).channels);

    // "Download filtered WAV": the float file is that render; the 16-bit one
    // is it rounded with a dither of at most one step either way.
    const downloaded = async (format) => {
      await page.selectOption('#format', format);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
      const file = path.join(o.work, `download-${format}.wav`);
      await download.saveAs(file);
      return { file, name: download.suggestedFilename() };
    };
    const floatFile = await downloaded('float32');
    expectSameSamples(`the downloaded float WAV (${floatFile.name}) against the render`,
      readWav(floatFile.file).channels, pageFixtureOut);
    const pcmFile = await downloaded('pcm16');
    const pcm = readWav(pcmFile.file, { pcm16: true });
    let worstStep = 0;
    let dithered = 0;
    for (let c = 0; c < pcm.channels.length; ++c) {
      for (let i = 0; i < pcm.channels[c].length; ++i) {
        const exact = pageFixtureOut[c][i] * 32767;
        worstStep = Math.max(worstStep, Math.abs(pcm.channels[c][i] - exact));
        dithered += pcm.channels[c][i] !== Math.round(exact) ? 1 : 0;
      }
    }
    check(pcm.rate === 44100 && pcm.channels.length === 2 && pcm.channels[0].length === pageFixtureOut[0].length &&
      worstStep < 1.5 && dithered > 0,
      `the downloaded 16-bit WAV (${pcmFile.name}): ${pcm.rate} Hz, ${pcm.channels.length} channels, every sample ` +
      `within ${worstStep.toFixed(2)} steps of the render, ${dithered} moved by the dither`);
    await page.selectOption('#format', 'pcm16');

    // The bypass switch: the render is the input as it is.
    await page.check('#bypass');
    const bypassed = decodeChannels(await page.evaluate(
      `window.zolvAudition.render(window.zolvAudition.source()).then(${ENCODE})`));
    const fixtureIn = decodeChannels(await page.evaluate(`(${ENCODE})(window.zolvAudition.source())`));
    expectSameSamples('the fixture file rendered with Bypass checked against the input', bypassed, fixtureIn);
    await page.uncheck('#bypass');

    // The stepped-cutoff recipe, the toggles typed into the page's cutoff field.
    const zipperRate = 48000;
    await page.evaluate(({ z, rate }) => {
      const frames = z.seconds * rate;
      const buffer = new AudioBuffer({ numberOfChannels: 1, length: frames, sampleRate: rate });
      const data = buffer.getChannelData(0);
      for (let i = 0; i < frames; ++i) {
        data[i] = z.amplitude * Math.sin((2 * Math.PI * z.sineHz * i) / rate);
      }
      window.zolvAudition.useSource(buffer, 'the stepped-cutoff recipe');
    }, { z: ZIPPER, rate: zipperRate });
    const runRecipe = async (toggle) => {
      await setNumber(page, 'resonance', 1);
      await setNumber(page, 'cutoff', ZIPPER.lowHz);
      const encoded = await page.evaluate(`window.zolvAudition.render(window.zolvAudition.source(), {
        follow: true, every: ${ZIPPER.toggleMs / 1000},
        onPause: (k) => {
          if (${toggle}) {
            const field = document.getElementById('cutoff');
            field.value = String(k % 2 === 0 ? ${ZIPPER.lowHz} : ${ZIPPER.highHz});
            field.dispatchEvent(new Event('change'));
          }
        },
      }).then(${ENCODE})`);
      return decodeChannels(encoded)[0];
    };
    const glided = energyAbove2kHz(await runRecipe(true), zipperRate);
    const steady = energyAbove2kHz(await runRecipe(false), zipperRate);
    console.log(`     (energy above 2 kHz at ${zipperRate} Hz: toggled through the page ${glided.toFixed(1)} dB, ` +
      `steady ${steady.toFixed(1)} dB)`);
    check(glided <= -63.7, `a cutoff toggled through the page's control glides: ${glided.toFixed(1)} dB above 2 kHz, at most -63.7`);
    check(glided > steady + 20, `and the toggles reached the unit: steady ${steady.toFixed(1)} dB`);

    // The response points against zolv-host response at the same settings.
    await page.click('#demo');
    for (const [c, q] of [[1000, 5], [150, 4], [30000, 1]]) {
      await setNumber(page, 'cutoff', c);
      await setNumber(page, 'resonance', q);
      const points = await page.evaluate(() => window.zolvAudition.response());
      const csv = path.join(o.work, `response-${c}-${q}.csv`);
      const shown = Math.min(c, 22000);
      tool(o, ['response', '--rate', String(points.rate), '--curve', `cutoff=${shown},resonance=${q}`, '--csv', csv]);
      const rows = fs.readFileSync(csv, 'utf8').trim().split('\n').slice(1).map((line) => line.split(',').map(Number));
      let worstHz = 0;
      let worstAmplitude = 0;
      let worstDb = 0;
      for (let i = 0; i < Math.min(rows.length, points.hz.length); ++i) {
        worstHz = Math.max(worstHz, Math.abs(rows[i][0] - points.hz[i]));
        const a = Math.pow(10, rows[i][1] / 20);
        const b = Math.pow(10, points.db[i] / 20);
        worstAmplitude = Math.max(worstAmplitude, Math.abs(a - b));
        if (rows[i][1] > -60) {
          worstDb = Math.max(worstDb, Math.abs(rows[i][1] - points.db[i]));
        }
      }
      check(rows.length === points.hz.length && worstHz <= 5e-5 && worstAmplitude <= 1e-6 && worstDb <= 1e-6,
        `response at cutoff ${c} Hz, resonance ${q}: ${points.hz.length} points (zolv-host ${rows.length}), ` +
        `frequencies within ${worstHz.toExponential(1)} Hz, amplitude within ${worstAmplitude.toExponential(1)}, ` +
        `${worstDb.toExponential(1)} dB down to -60 dB`);
    }

    // Playing: the live context runs the worklet (a headless browser has a
    // silent output device) until Stop.
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('play').textContent === 'Stop');
    await page.waitForTimeout(300);
    const live = await page.evaluate(() => window.zolvAudition.liveState());
    await page.click('#play');
    check(live.state === 'running' && live.playing && (await page.textContent('#play')) === 'Play',
      `Play runs the sound through the worklet live (context ${live.state}, at ${live.rate} Hz) and Stop ends it`);

    // Keyboard: the cutoff slider moves with the arrow keys.
    await setNumber(page, 'cutoff', 1000);
    await page.focus('#cutoff-slider');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    const [moved] = await page.evaluate(() => window.zolvAudition.values());
    const label = await page.textContent('#cutoff-value');
    check(moved > 1000 && /Hz$/.test(label), `the arrow keys move the cutoff slider: 1000 Hz to ${label}`);

    // A narrow window: nothing wider than the window.
    await page.setViewportSize({ width: 360, height: 900 });
    await page.waitForTimeout(100);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `a 360-pixel window needs no sideways scrolling (${overflow} pixels too wide)`);

    // The screenshot, with the test signal at the Telephone preset.
    await page.setViewportSize({ width: 960, height: 1000 });
    await page.selectOption('#preset', String(telephone - 1));
    await page.waitForTimeout(200);
    const plot = await page.evaluate(() => {
      const canvas = document.getElementById('plot');
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      const colours = new Set();
      let response = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
        // The response line's blue.
        if (pixels[i + 2] > 150 && pixels[i] < 80) {
          response += 1;
        }
      }
      return { width: canvas.width, height: canvas.height, colours: colours.size, response };
    });
    check(plot.width > 0 && plot.colours > 20 && plot.response > plot.width,
      `the plot is drawn: ${plot.width}x${plot.height} pixels, ${plot.colours} colours, ${plot.response} on the response line`);
    if (o.screenshot) {
      await page.screenshot({ path: o.screenshot, fullPage: true });
      console.log(`     (screenshot: ${o.screenshot})`);
    }
    check(errors.length === 0, `no console error in the whole run${errors.length ? `: ${errors.join('; ')}` : ''}`);
  } finally {
    await browser.close();
    server.close();
  }
  if (failures.length > 0) {
    console.log(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log('all checks passed');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
