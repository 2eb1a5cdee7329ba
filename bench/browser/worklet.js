// Audio of the reference calls, run on the audio thread. Outputs 0 and 1 feed the send tracks of the
// caller and the callee; inputs 0 and 1 take what each of them receives. Sending and hearing are
// both counted in frames of this one AudioContext, so a click's delay needs no clock conversion.
'use strict';

const burstFrames = Math.round(sampleRate * 0.02); // 20 ms bursts of 1 kHz, like the bot's clicks
const threshold = 3000 / 32768; // the bot's click detector: level and quiet gap before an onset
const quietFrames = Math.round(sampleRate * 0.06);
const toneHz = [440, 880];

class BenchAudio extends AudioWorkletProcessor {
  constructor() {
    super();
    this.kind = 'tone';
    this.periodFrames = sampleRate / 4;
    this.start = 0;
    this.sent = [[], []];
    this.heard = [[], []];
    this.quiet = [0, 0];
    this.port.onmessage = (event) => {
      const m = event.data;
      if (m.kind) {
        this.kind = m.kind;
        this.periodFrames = Math.round(sampleRate * (m.intervalMs || 250) / 1000);
        this.start = currentFrame + 128;
        this.sent = [[], []];
        this.heard = [[], []];
      }
      if (m.collect)
        this.port.postMessage({ sent: this.sent, heard: this.heard, rate: sampleRate });
    };
  }

  process(inputs, outputs) {
    for (let o = 0; o < 2; ++o) {
      const out = outputs[o][0];
      for (let i = 0; i < out.length; ++i) {
        const frame = currentFrame + i;
        if (this.kind === 'tone') {
          out[i] = 0.3 * Math.sin(2 * Math.PI * toneHz[o] * frame / sampleRate);
        } else if (this.kind === 'clicks' && frame >= this.start) {
          const at = (frame - this.start) % this.periodFrames;
          if (at === 0)
            this.sent[o].push(frame);
          out[i] = at < burstFrames ? 0.5 * Math.sin(2 * Math.PI * 1000 * at / sampleRate) : 0;
        } else {
          out[i] = 0;
        }
      }
    }
    for (let k = 0; k < 2; ++k) {
      const channel = inputs[k] && inputs[k][0];
      if (!channel)
        continue;
      for (let i = 0; i < channel.length; ++i) {
        if (Math.abs(channel[i]) >= threshold) {
          if (this.quiet[k] >= quietFrames && this.kind === 'clicks')
            this.heard[k].push(currentFrame + i);
          this.quiet[k] = 0;
        } else {
          ++this.quiet[k];
        }
      }
    }
    return true;
  }
}

registerProcessor('bench-audio', BenchAudio);
