// The audition page: loads the effect's WebAssembly module, plays a sound
// through it in an AudioWorklet, draws the design's magnitude response over
// the sound's spectrum and renders the filtered sound offline for download.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const WORKLET = 'audition-worklet.js';
  const PROCESSOR = 'zolv-lowpass';
  // The grid of zolv-host response: log-spaced from 10 Hz to half the rate,
  // this many points per decade, with the cutoff added.
  const GRID_LOW_HZ = 10;
  const GRID_PER_DECADE = 100;
  const PLOT_TOP_DB = 24;
  const PLOT_BOTTOM_DB = -84;
  const SPECTRUM_SIZE = 4096;
  const SPECTRUM_SEGMENTS = 256;

  const page = {
    module: null, // the compiled WebAssembly module, shared with every worklet
    wasm: null, // an instance of it on this thread: descriptions, presets, response, test signal
    parameters: [], // {name, label, min, max, defaultValue, logarithmic}
    presets: [], // {label, comment, values}
    values: [], // the controls' current values
    bypass: false,
    source: null, // {buffer, name, note}
    spectrum: null, // the source's average spectrum: {rate, db: Float32Array}
    live: null, // {context, node, sourceNode, analyser}
    following: new Set(), // worklet nodes that follow the controls
    response: null, // {rate, hz, db}
  };

  // ---- The module ----

  function text(pointer) {
    const bytes = new Uint8Array(page.wasm.memory.buffer, pointer);
    let end = 0;
    while (bytes[end] !== 0) {
      ++end;
    }
    return new TextDecoder().decode(bytes.subarray(0, end));
  }

  // What the module asks of its host: word of a grown memory (every view is
  // made afresh after each call here) and an exit, reached only when it aborts.
  function moduleImports() {
    return {
      env: { emscripten_notify_memory_growth: () => {} },
      wasi_snapshot_preview1: {
        proc_exit: (code) => {
          throw new Error(`the effect's module stopped (${code})`);
        },
      },
    };
  }

  async function loadModule() {
    const response = await fetch('zolv_audition.wasm');
    if (!response.ok) {
      throw new Error(`zolv_audition.wasm: ${response.status} ${response.statusText}`);
    }
    page.module = await WebAssembly.compile(await response.arrayBuffer());
    page.wasm = (await WebAssembly.instantiate(page.module, moduleImports())).exports;
    page.wasm._initialize();
    const w = page.wasm;
    for (let i = 0; i < w.getParameterCount(); ++i) {
      const label = text(w.getParameterLabel(i));
      const min = w.getParameterMin(i);
      page.parameters.push({
        name: text(w.getParameterName(i)),
        label,
        min,
        max: w.getParameterMax(i),
        defaultValue: w.getParameterDefault(i),
        logarithmic: label.toLowerCase() === 'hz' && min > 0,
      });
    }
    for (let p = 0; p < w.getPresetCount(); ++p) {
      page.presets.push({
        label: text(w.getPresetLabel(p)),
        comment: text(w.getPresetComment(p)),
        values: page.parameters.map((_, i) => w.getPresetValue(p, i)),
      });
    }
    page.values = page.parameters.map((p) => p.defaultValue);
  }

  // ---- Values, positions and texts ----

  const fround = Math.fround;

  function clampValue(index, value) {
    const p = page.parameters[index];
    return Math.min(p.max, Math.max(p.min, fround(value)));
  }
  function positionOf(index, value) {
    const p = page.parameters[index];
    return p.logarithmic ? Math.log(value / p.min) / Math.log(p.max / p.min) : (value - p.min) / (p.max - p.min);
  }
  function valueAt(index, position) {
    const p = page.parameters[index];
    const t = Math.min(1, Math.max(0, position));
    return clampValue(index, p.logarithmic ? p.min * Math.exp(t * Math.log(p.max / p.min)) : p.min + t * (p.max - p.min));
  }
  function unitText(index) {
    const label = page.parameters[index].label;
    return label.toLowerCase() === 'hz' ? 'Hz' : label;
  }
  function valueText(index, value) {
    const unit = unitText(index);
    return value.toFixed(2) + (unit ? ` ${unit}` : '');
  }

  // ---- Controls ----

  const controls = [
    { slider: 'cutoff-slider', number: 'cutoff', output: 'cutoff-value', param: 'cutoff' },
    { slider: 'resonance-slider', number: 'resonance', output: 'resonance-value', param: 'resonance' },
  ];

  function showValue(index) {
    const c = controls[index];
    const value = page.values[index];
    $(c.slider).value = String(Math.round(positionOf(index, value) * 1000));
    $(c.slider).setAttribute('aria-valuetext', valueText(index, value));
    $(c.number).value = String(value);
    $(c.output).textContent = valueText(index, value);
  }

  function eachNode(apply) {
    if (page.live) {
      apply(page.live.node);
    }
    for (const node of page.following) {
      apply(node);
    }
  }

  function setValue(index, value, { fromPreset = false } = {}) {
    if (!Number.isFinite(value)) {
      showValue(index);
      return;
    }
    page.values[index] = clampValue(index, value);
    showValue(index);
    eachNode((node) => {
      node.parameters.get(controls[index].param).value = page.values[index];
    });
    if (!fromPreset) {
      $('preset').value = '';
      $('preset-comment').textContent = '';
    }
    drawLater();
  }

  function setBypass(on) {
    page.bypass = on;
    $('bypass').checked = on;
    eachNode((node) => {
      node.parameters.get('bypass').value = on ? 1 : 0;
    });
  }

  function applyPreset(p) {
    const preset = page.presets[p];
    preset.values.forEach((value, i) => setValue(i, value, { fromPreset: true }));
    $('preset').value = String(p);
    $('preset-comment').textContent = preset.comment;
  }

  function bindControls() {
    controls.forEach((c, index) => {
      const p = page.parameters[index];
      $(c.number).min = String(p.min);
      $(c.number).max = String(p.max);
      const unit = unitText(index);
      if (unit) {
        $(c.number).setAttribute('aria-label', `${p.name} in ${unit === 'Hz' ? 'hertz' : unit}`);
      }
      $(c.slider).addEventListener('input', () => setValue(index, valueAt(index, Number($(c.slider).value) / 1000)));
      $(c.number).addEventListener('change', () => setValue(index, Number($(c.number).value)));
      showValue(index);
    });
    page.presets.forEach((preset, p) => {
      const option = document.createElement('option');
      option.value = String(p);
      option.textContent = preset.label;
      $('preset').appendChild(option);
    });
    $('preset').addEventListener('change', () => {
      if ($('preset').value !== '') {
        applyPreset(Number($('preset').value));
      }
    });
    $('bypass').addEventListener('change', () => setBypass($('bypass').checked));
    $('loop').addEventListener('change', updateLoop);
    $('loop-start').addEventListener('change', updateLoop);
    $('loop-end').addEventListener('change', updateLoop);
    $('play').addEventListener('click', () => (page.live && page.live.sourceNode ? stop() : play()));
    $('download').addEventListener('click', download);
    $('demo').addEventListener('click', () => useSource(demoSignal(), 'Test signal', 'zolv-host demo\'s noise and sweep'));
    $('file').addEventListener('change', () => {
      if ($('file').files.length > 0) {
        loadFile($('file').files[0]);
      }
    });
    const drop = $('drop');
    drop.addEventListener('dragover', (event) => {
      event.preventDefault();
      drop.classList.add('over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', (event) => {
      event.preventDefault();
      drop.classList.remove('over');
      if (event.dataTransfer.files.length > 0) {
        loadFile(event.dataTransfer.files[0]);
      }
    });
    $('glide-ms').textContent = `${Math.round(page.wasm.getGlideSeconds() * 1000)} ms`;
    $('fade-ms').textContent = `${Math.round(page.wasm.getFadeSeconds() * 1000)} ms`;
  }

  // ---- Sounds ----

  function demoSignal() {
    const w = page.wasm;
    const frames = w.getDemoFrames();
    const rate = w.getDemoRate();
    const left = w.allocate(frames * 4);
    const right = w.allocate(frames * 4);
    w.makeDemoSignal(left, right);
    const buffer = new AudioBuffer({ numberOfChannels: 2, length: frames, sampleRate: rate });
    buffer.copyToChannel(new Float32Array(w.memory.buffer, left, frames), 0);
    buffer.copyToChannel(new Float32Array(w.memory.buffer, right, frames), 1);
    w.release(left);
    w.release(right);
    return buffer;
  }

  // A WAV file's samples as they are, scaled as libsndfile (and so zolv-host)
  // reads them: integers divided by 2^(bits-1), 8-bit ones offset from 128.
  // Null for anything else, which the browser decodes.
  function readWav(bytes) {
    const view = new DataView(bytes);
    const tag = (at) => String.fromCharCode(...new Uint8Array(bytes, at, 4));
    if (bytes.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') {
      return null;
    }
    let format = null;
    let data = null;
    for (let at = 12; at + 8 <= bytes.byteLength;) {
      const size = view.getUint32(at + 4, true);
      if (tag(at) === 'fmt ' && size >= 16 && at + 24 <= bytes.byteLength) {
        format = {
          code: view.getUint16(at + 8, true),
          channels: view.getUint16(at + 10, true),
          rate: view.getUint32(at + 12, true),
          bits: view.getUint16(at + 22, true),
        };
        if (format.code === 0xfffe && size >= 40) {
          format.code = view.getUint16(at + 32, true);
        }
      } else if (tag(at) === 'data') {
        data = { at: at + 8, size: Math.min(size, bytes.byteLength - at - 8) };
      }
      at += 8 + size + (size & 1);
    }
    if (!format || !data || format.channels < 1 || format.rate < 8000 || format.rate > 768000) {
      return null;
    }
    const { code, bits, channels } = format;
    const width = bits / 8;
    const readers = {
      '1/8': (at) => (view.getUint8(at) - 128) / 128,
      '1/16': (at) => view.getInt16(at, true) / 32768,
      '1/24': (at) => ((view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16))) / 8388608,
      '1/32': (at) => view.getInt32(at, true) / 2147483648,
      '3/32': (at) => view.getFloat32(at, true),
      '3/64': (at) => view.getFloat64(at, true),
    };
    const read = readers[`${code}/${bits}`];
    if (!read) {
      return null;
    }
    const frames = Math.floor(data.size / (width * channels));
    if (frames === 0) {
      return null;
    }
    const buffer = new AudioBuffer({ numberOfChannels: channels, length: frames, sampleRate: format.rate });
    for (let c = 0; c < channels; ++c) {
      const samples = new Float32Array(frames);
      for (let f = 0, at = data.at + c * width; f < frames; ++f, at += width * channels) {
        samples[f] = read(at);
      }
      buffer.copyToChannel(samples, c);
    }
    return buffer;
  }

  async function loadFile(file) {
    $('source-info').textContent = `Reading ${file.name}…`;
    try {
      const bytes = await file.arrayBuffer();
      const wav = readWav(bytes);
      if (wav) {
        useSource(wav, file.name, '');
        return;
      }
      const rate = 48000;
      const buffer = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
      useSource(buffer, file.name, `decoded at ${rate} Hz`);
    } catch (error) {
      $('source-info').textContent = `Cannot read ${file.name}: ${error.message || error}. ` +
        'Try a WAV, FLAC, Ogg or MP3 file.';
    }
  }

  function useSource(buffer, name, note) {
    stop();
    page.source = { buffer, name, note };
    const channels = buffer.numberOfChannels;
    const layout = channels === 1 ? 'mono' : channels === 2 ? 'stereo' : `${channels} channels, mixed to stereo`;
    $('source-info').textContent = `${name}: ${buffer.duration.toFixed(2)} s, ${buffer.sampleRate} Hz, ${layout}` +
      (note ? ` (${note})` : '');
    $('loop-start').max = String(buffer.duration);
    $('loop-end').max = String(buffer.duration);
    $('loop-start').value = '0';
    $('loop-end').value = buffer.duration.toFixed(2);
    $('play').disabled = false;
    $('download').disabled = false;
    page.spectrum = averageSpectrum(buffer);
    drawLater();
  }

  // ---- Spectra ----

  function fft(re, im) {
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
    for (let length = 2; length <= n; length <<= 1) {
      const angle = (-2 * Math.PI) / length;
      for (let i = 0; i < n; i += length) {
        for (let k = 0; k < length / 2; ++k) {
          const wr = Math.cos(angle * k);
          const wi = Math.sin(angle * k);
          const a = i + k;
          const b = a + length / 2;
          const tr = re[b] * wr - im[b] * wi;
          const ti = re[b] * wi + im[b] * wr;
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
  }

  // The power spectrum of the sound (channels mixed) averaged over up to
  // SPECTRUM_SEGMENTS Hann-windowed segments spread over its length, in dB
  // relative to a full-scale sine.
  function averageSpectrum(buffer) {
    const n = SPECTRUM_SIZE;
    const channels = [];
    for (let c = 0; c < buffer.numberOfChannels; ++c) {
      channels.push(buffer.getChannelData(c));
    }
    const power = new Float64Array(n / 2 + 1);
    // Half-overlapping segments over the whole sound, or as many as the
    // bound allows, evenly spread.
    const overlapping = Math.floor(Math.max(0, buffer.length - n) / (n / 2)) + 1;
    const segments = Math.max(1, Math.min(SPECTRUM_SEGMENTS, overlapping));
    const stride = segments > 1 ? Math.floor((buffer.length - n) / (segments - 1)) : 0;
    const re = new Float64Array(n);
    const im = new Float64Array(n);
    let windowSum = 0;
    for (let i = 0; i < n; ++i) {
      windowSum += 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n);
    }
    for (let s = 0; s < segments; ++s) {
      const start = s * stride;
      for (let i = 0; i < n; ++i) {
        let x = 0;
        for (const data of channels) {
          x += start + i < data.length ? data[start + i] : 0;
        }
        re[i] = (x / channels.length) * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n));
        im[i] = 0;
      }
      fft(re, im);
      for (let k = 0; k <= n / 2; ++k) {
        power[k] += re[k] * re[k] + im[k] * im[k];
      }
    }
    const db = new Float32Array(n / 2 + 1);
    for (let k = 0; k <= n / 2; ++k) {
      const amplitude = (2 * Math.sqrt(power[k] / segments)) / windowSum;
      db[k] = amplitude > 0 ? 20 * Math.log10(amplitude) : -400;
    }
    return { rate: buffer.sampleRate, db };
  }

  // ---- Response ----

  function designedCutoff(cutoff, rate) {
    const half = rate / 2;
    return cutoff > half ? fround(half - 10) : cutoff;
  }

  function responseGrid(rate, cutoff) {
    const top = rate / 2;
    const steps = Math.max(1, Math.ceil(Math.log10(top / GRID_LOW_HZ) * GRID_PER_DECADE));
    const grid = [];
    for (let i = 0; i <= steps; ++i) {
      grid.push(i === steps ? top : GRID_LOW_HZ * Math.pow(top / GRID_LOW_HZ, i / steps));
    }
    const designed = designedCutoff(cutoff, rate);
    if (designed >= GRID_LOW_HZ && designed <= top) {
      grid.push(designed);
    }
    grid.sort((a, b) => a - b);
    return grid.filter((hz, i) => i === 0 || hz !== grid[i - 1]);
  }

  // The response at the controls' values and the sound's rate. Measured, it
  // is zolv-host response's figures: the unit's impulse response and a
  // Fourier sum, which at a low cutoff and high resonance takes a while; so
  // while a control moves the plot shows the design's own formula (within
  // a few hundredths of a dB of it) and the measurement follows once the
  // control rests.
  const MEASURE_AFTER_MS = 150;
  let measureTimer = 0;

  function computeResponse(measured) {
    const rate = page.source ? page.source.buffer.sampleRate : page.wasm.getDemoRate();
    const [cutoff, resonance] = page.values;
    const current = page.response;
    if (current && current.rate === rate && current.cutoff === cutoff && current.resonance === resonance &&
        (current.measured || !measured)) {
      return;
    }
    const hz = responseGrid(rate, cutoff);
    const w = page.wasm;
    const input = w.allocate(hz.length * 8);
    const output = w.allocate(hz.length * 8);
    new Float64Array(w.memory.buffer, input, hz.length).set(hz);
    const respond = measured ? w.measureResponse : w.computeDesignResponse;
    const ok = respond(rate, cutoff, resonance, input, hz.length, output);
    const db = Array.from(new Float64Array(w.memory.buffer, output, hz.length));
    w.release(input);
    w.release(output);
    page.response = ok ? { rate, cutoff, resonance, hz, db, measured } : null;
    if (!measured) {
      clearTimeout(measureTimer);
      measureTimer = setTimeout(() => {
        computeResponse(true);
        drawLater();
      }, MEASURE_AFTER_MS);
    }
  }

  // ---- Drawing ----

  let drawPending = false;
  function drawLater() {
    if (!drawPending) {
      drawPending = true;
      requestAnimationFrame(() => {
        drawPending = false;
        draw();
      });
    }
  }

  function draw() {
    computeResponse(false);
    const canvas = $('plot');
    const scale = window.devicePixelRatio || 1;
    const width = Math.max(200, canvas.clientWidth);
    const height = Math.max(160, Math.round(Math.min(360, width * 0.5)));
    if (canvas.width !== Math.round(width * scale) || canvas.height !== Math.round(height * scale)) {
      canvas.width = Math.round(width * scale);
      canvas.height = Math.round(height * scale);
      canvas.style.height = `${height}px`;
    }
    const g = canvas.getContext('2d');
    g.setTransform(scale, 0, 0, scale, 0, 0);
    const style = getComputedStyle(document.documentElement);
    const colour = (name) => style.getPropertyValue(name).trim();
    g.fillStyle = colour('--plot-background');
    g.fillRect(0, 0, width, height);
    const left = 44;
    const right = width - 10;
    const top = 10;
    const bottom = height - 26;
    const rate = page.response ? page.response.rate : 48000;
    const highHz = rate / 2;
    const x = (hz) => left + ((right - left) * Math.log(hz / GRID_LOW_HZ)) / Math.log(highHz / GRID_LOW_HZ);
    const y = (db) => top + ((bottom - top) * (PLOT_TOP_DB - db)) / (PLOT_TOP_DB - PLOT_BOTTOM_DB);

    g.font = '11px system-ui, sans-serif';
    g.lineWidth = 1;
    g.strokeStyle = colour('--plot-grid');
    g.fillStyle = colour('--plot-text');
    g.textAlign = 'center';
    for (const hz of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
      if (hz < highHz) {
        g.beginPath();
        g.moveTo(x(hz), top);
        g.lineTo(x(hz), bottom);
        g.stroke();
        g.fillText(hz >= 1000 ? `${hz / 1000}k` : String(hz), x(hz), bottom + 14);
      }
    }
    g.textAlign = 'right';
    for (let db = PLOT_TOP_DB; db >= PLOT_BOTTOM_DB; db -= 12) {
      g.beginPath();
      g.moveTo(left, y(db));
      g.lineTo(right, y(db));
      g.stroke();
      g.fillText(`${db}`, left - 4, y(db) + 4);
    }
    g.textAlign = 'left';
    g.fillText('dB', 4, top + 8);
    g.textAlign = 'right';
    g.fillText('Hz', right, height - 2);

    g.save();
    g.beginPath();
    g.rect(left, top, right - left, bottom - top);
    g.clip();
    const spectrum = liveSpectrum() || page.spectrum;
    if (spectrum) {
      g.fillStyle = colour('--plot-spectrum');
      g.beginPath();
      g.moveTo(left, bottom);
      const bins = spectrum.db.length - 1;
      for (let k = 1; k <= bins; ++k) {
        const hz = (k * spectrum.rate) / 2 / bins;
        if (hz >= GRID_LOW_HZ && hz <= highHz) {
          g.lineTo(x(hz), y(Math.max(PLOT_BOTTOM_DB - 1, spectrum.db[k])));
        }
      }
      g.lineTo(right, bottom);
      g.closePath();
      g.fill();
    }
    if (page.response) {
      const { hz, db, cutoff } = page.response;
      g.strokeStyle = colour('--plot-cutoff');
      g.setLineDash([4, 4]);
      g.beginPath();
      g.moveTo(x(designedCutoff(cutoff, rate)), top);
      g.lineTo(x(designedCutoff(cutoff, rate)), bottom);
      g.stroke();
      g.setLineDash([]);
      g.strokeStyle = colour(page.bypass ? '--plot-bypassed' : '--plot-response');
      g.lineWidth = 2;
      g.beginPath();
      hz.forEach((f, i) => {
        const py = y(Math.max(PLOT_BOTTOM_DB - 1, db[i]));
        if (i === 0) {
          g.moveTo(x(f), py);
        } else {
          g.lineTo(x(f), py);
        }
      });
      g.stroke();
    }
    g.restore();
    const [cutoff, resonance] = page.values;
    $('plot').setAttribute('aria-label', `Magnitude response at a cutoff of ${valueText(0, cutoff)} and a resonance ` +
      `of ${valueText(1, resonance)}, at ${rate} Hz, over the sound's spectrum`);
  }

  function liveSpectrum() {
    const live = page.live;
    if (!live || !live.sourceNode) {
      return null;
    }
    const data = new Float32Array(live.analyser.frequencyBinCount);
    live.analyser.getFloatFrequencyData(data);
    // The analyser's dB are of the windowed bins; shift them to a sine's level.
    const db = new Float32Array(data.length + 1);
    db.set(data.map((v) => v + 6), 0);
    db[data.length] = db[data.length - 1];
    return { rate: live.context.sampleRate, db };
  }

  // ---- Playing ----

  function makeNode(context, channels) {
    return new AudioWorkletNode(context, PROCESSOR, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [channels],
      channelCount: channels,
      channelCountMode: 'explicit',
      channelInterpretation: 'speakers',
      parameterData: { cutoff: page.values[0], resonance: page.values[1], bypass: page.bypass ? 1 : 0 },
      processorOptions: { module: page.module, channels },
    });
  }

  function watchNode(node) {
    node.port.onmessage = (event) => {
      if (event.data && event.data.error) {
        console.error(`ZOLV Lowpass: ${event.data.error}`);
        $('source-info').textContent = `The effect cannot play this: ${event.data.error}.`;
      }
    };
  }

  async function play() {
    if (!page.source) {
      return;
    }
    if (!page.live) {
      const context = new AudioContext({ latencyHint: 'interactive' });
      await context.audioWorklet.addModule(WORKLET);
      const node = makeNode(context, 2);
      watchNode(node);
      const analyser = new AnalyserNode(context, { fftSize: SPECTRUM_SIZE, smoothingTimeConstant: 0.8 });
      node.connect(context.destination);
      page.live = { context, node, analyser, sourceNode: null };
    }
    const live = page.live;
    await live.context.resume();
    const sourceNode = new AudioBufferSourceNode(live.context, { buffer: page.source.buffer });
    sourceNode.connect(live.node);
    sourceNode.connect(live.analyser);
    live.sourceNode = sourceNode;
    updateLoop();
    const from = sourceNode.loop ? sourceNode.loopStart : 0;
    sourceNode.onended = () => {
      if (live.sourceNode === sourceNode) {
        live.sourceNode = null;
        $('play').textContent = 'Play';
        drawLater();
      }
    };
    sourceNode.start(0, from);
    $('play').textContent = 'Stop';
    animate();
  }

  function stop() {
    if (page.live && page.live.sourceNode) {
      const sourceNode = page.live.sourceNode;
      page.live.sourceNode = null;
      sourceNode.stop();
      sourceNode.disconnect();
    }
    $('play').textContent = 'Play';
  }

  function updateLoop() {
    const duration = page.source ? page.source.buffer.duration : 0;
    let start = Math.min(duration, Math.max(0, Number($('loop-start').value) || 0));
    let end = Math.min(duration, Math.max(0, Number($('loop-end').value) || duration));
    if (end <= start) {
      end = duration;
      start = Math.min(start, duration);
    }
    if (page.live && page.live.sourceNode) {
      const sourceNode = page.live.sourceNode;
      sourceNode.loop = $('loop').checked;
      sourceNode.loopStart = start;
      sourceNode.loopEnd = end;
    }
  }

  function animate() {
    if (page.live && page.live.sourceNode) {
      draw();
      requestAnimationFrame(animate);
    }
  }

  // ---- Offline rendering ----

  // The whole sound through a fresh unit at the sound's own rate, with the
  // controls as they are. With `follow`, the render's node also follows the
  // controls while it runs; `every` seconds the render pauses and `onPause`
  // is awaited with the pause's number, so that controls can move in time.
  async function render(buffer, { follow = false, every = 0, onPause = null } = {}) {
    const channels = Math.min(2, buffer.numberOfChannels);
    const context = new OfflineAudioContext(channels, buffer.length, buffer.sampleRate);
    await context.audioWorklet.addModule(WORKLET);
    const node = makeNode(context, channels);
    watchNode(node);
    const sourceNode = new AudioBufferSourceNode(context, { buffer });
    sourceNode.connect(node).connect(context.destination);
    sourceNode.start(0);
    if (every > 0 && onPause) {
      for (let k = 1; k * every < buffer.duration; ++k) {
        context.suspend(k * every).then(async () => {
          await onPause(k);
          context.resume();
        });
      }
    }
    if (follow) {
      page.following.add(node);
    }
    try {
      return await context.startRendering();
    } finally {
      page.following.delete(node);
    }
  }

  function wavFile(rendered, format) {
    const channels = rendered.numberOfChannels;
    const frames = rendered.length;
    const float = format === 'float32';
    const bytesPerSample = float ? 4 : 2;
    const dataBytes = frames * channels * bytesPerSample;
    const bytes = new ArrayBuffer(44 + dataBytes);
    const view = new DataView(bytes);
    const tag = (at, s) => [...s].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
    tag(0, 'RIFF');
    view.setUint32(4, 36 + dataBytes, true);
    tag(8, 'WAVE');
    tag(12, 'fmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, float ? 3 : 1, true);
    view.setUint16(22, channels, true);
    view.setUint32(24, rendered.sampleRate, true);
    view.setUint32(28, rendered.sampleRate * channels * bytesPerSample, true);
    view.setUint16(32, channels * bytesPerSample, true);
    view.setUint16(34, bytesPerSample * 8, true);
    tag(36, 'data');
    view.setUint32(40, dataBytes, true);
    const data = [];
    for (let c = 0; c < channels; ++c) {
      data.push(rendered.getChannelData(c));
    }
    let at = 44;
    for (let f = 0; f < frames; ++f) {
      for (let c = 0; c < channels; ++c) {
        const x = data[c][f];
        if (float) {
          view.setFloat32(at, x, true);
        } else {
          // Triangular dither of one step peak to peak each side, then
          // rounding and clipping to 16 bits.
          const dithered = x * 32767 + (Math.random() - Math.random());
          view.setInt16(at, Math.max(-32768, Math.min(32767, Math.round(dithered))), true);
        }
        at += bytesPerSample;
      }
    }
    return new Blob([bytes], { type: 'audio/wav' });
  }

  async function download() {
    if (!page.source) {
      return;
    }
    $('download').disabled = true;
    $('download-info').textContent = 'Rendering…';
    try {
      const rendered = await render(page.source.buffer);
      const blob = wavFile(rendered, $('format').value);
      const link = document.createElement('a');
      const stem = page.source.name.replace(/\.[^.]*$/, '').replace(/[^\w.-]+/g, '_') || 'sound';
      link.download = `${stem}-zolv-lowpass.wav`;
      link.href = URL.createObjectURL(blob);
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      $('download-info').textContent = `${link.download}: ${rendered.duration.toFixed(2)} s at ` +
        `${valueText(0, page.values[0])}, resonance ${valueText(1, page.values[1])}` +
        (page.bypass ? ', bypassed' : '') + '.';
    } catch (error) {
      $('download-info').textContent = `The render failed: ${error.message || error}`;
    } finally {
      $('download').disabled = false;
    }
  }

  // ---- Start ----

  // What the page's tests drive; nothing on the page needs it.
  window.zolvAudition = {
    ready: null,
    render,
    demoSignal,
    useSource: (buffer, name) => useSource(buffer, name, ''),
    source: () => (page.source ? page.source.buffer : null),
    response: () => {
      computeResponse(true);
      return page.response;
    },
    values: () => page.values.slice(),
    liveState: () => ({
      state: page.live ? page.live.context.state : 'none',
      rate: page.live ? page.live.context.sampleRate : 0,
      playing: Boolean(page.live && page.live.sourceNode),
    }),
  };

  window.zolvAudition.ready = (async () => {
    try {
      if (typeof AudioWorkletNode === 'undefined') {
        throw new Error('this browser has no AudioWorklet, which the page needs');
      }
      await loadModule();
      bindControls();
      window.addEventListener('resize', drawLater);
      draw();
    } catch (error) {
      $('source-info').textContent = `The page cannot start: ${error.message || error}.`;
      throw error;
    }
  })();
})();
