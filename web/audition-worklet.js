// The effect on the audio thread: one unit of the WebAssembly module per
// node, fed the node's input one render quantum at a time. Cutoff, resonance
// and bypass are the node's k-rate AudioParams, read once per quantum and
// handed to the module, which glides and crossfades as the plug-ins do.
'use strict';

class ZolvLowpassProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    // The module clamps to the effect's own ranges; the page gives the
    // starting values (parameterData) from the effect's table.
    return [
      { name: 'cutoff', defaultValue: 0, automationRate: 'k-rate' },
      { name: 'resonance', defaultValue: 0, automationRate: 'k-rate' },
      { name: 'bypass', defaultValue: 0, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
    ];
  }

  constructor(options) {
    super();
    const { module, channels } = options.processorOptions;
    this.channels = channels;
    // A fresh instance per node: the unit's process-wide state (the
    // alternating offsets) starts as in a freshly loaded library, as it does
    // for each run of zolv-host.
    // Its unit allocates only here, so the memory never grows under the
    // views below; an abort stops the node.
    this.wasm = new WebAssembly.Instance(module, {
      env: { emscripten_notify_memory_growth: () => {} },
      wasi_snapshot_preview1: {
        proc_exit: (code) => {
          throw new Error(`the effect's module stopped (${code})`);
        },
      },
    }).exports;
    this.wasm._initialize();
    this.unit = this.wasm.createAudition(sampleRate, channels);
    this.failed = this.unit === 0;
    if (this.failed) {
      this.port.postMessage({ error: `the effect cannot run at ${sampleRate} Hz with ${channels} channels` });
      return;
    }
    this.maxFrames = this.wasm.getMaxFrames();
    const memory = this.wasm.memory.buffer;
    this.inputs = [];
    this.outputs = [];
    for (let c = 0; c < channels; ++c) {
      this.inputs.push(new Float32Array(memory, this.wasm.getInputBuffer(this.unit, c), this.maxFrames));
      this.outputs.push(new Float32Array(memory, this.wasm.getOutputBuffer(this.unit, c), this.maxFrames));
    }
    this.port.onmessage = (event) => {
      if (event.data === 'gliding?') {
        this.port.postMessage({ gliding: this.wasm.isGliding(this.unit) === 1 });
      }
    };
  }

  process(inputs, outputs, parameters) {
    const output = outputs[0];
    if (this.failed) {
      return false;
    }
    this.wasm.setAuditionParameter(this.unit, 0, parameters.cutoff[0]);
    this.wasm.setAuditionParameter(this.unit, 1, parameters.resonance[0]);
    this.wasm.setAuditionBypassed(this.unit, parameters.bypass[0] >= 0.5 ? 1 : 0);
    const input = inputs[0];
    const frames = output[0].length;
    for (let c = 0; c < this.channels; ++c) {
      // No input connected (or a mono source on a stereo node): silence, or
      // the first channel again.
      const source = input.length === 0 ? null : input[Math.min(c, input.length - 1)];
      if (source === null) {
        this.inputs[c].fill(0, 0, frames);
      } else {
        this.inputs[c].set(source);
      }
    }
    this.wasm.processAudition(this.unit, frames);
    for (let c = 0; c < output.length; ++c) {
      output[c].set(this.outputs[Math.min(c, this.channels - 1)].subarray(0, frames));
    }
    return true;
  }
}

registerProcessor('zolv-lowpass', ZolvLowpassProcessor);
