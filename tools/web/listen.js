// The panel's listening: an AudioWorklet processor that plays the samples the page hands it
// (16-bit, one channel or an interleaved stereo pair, at the context's 16000 Hz) behind a jitter
// buffer of about 100 ms, and reports what it received.
const START_FRAMES = 1600;  // 100 ms buffered before playing starts, and again after a dry spell
const MOST_FRAMES = 4800;   // more than 300 ms buffered: the oldest are dropped down to 100 ms
const REPORTED = 4096;      // the first samples received, sent back for checking

class ListenProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = new Int16Array(16000 * 2 * 2);
    this.read = 0;
    this.write = 0;
    this.channels = 1;
    this.playing = false;
    this.received = 0;
    this.first = [];
    this.port.onmessage = (event) => this.take(event.data);
  }

  take({ channels, samples }) {
    if (channels !== this.channels) {
      this.channels = channels;
      this.read = this.write = 0;
      this.playing = false;
    }
    for (let i = 0; i < samples.length; i++) this.ring[(this.write + i) % this.ring.length] = samples[i];
    this.write += samples.length;
    if ((this.write - this.read) / channels > MOST_FRAMES) this.read = this.write - START_FRAMES * channels;
    this.received += samples.length;
    if (this.first.length < REPORTED) for (let i = 0; i < samples.length && this.first.length < REPORTED; i++) this.first.push(samples[i]);
    this.port.postMessage({ received: this.received, channels, first: this.first.length >= REPORTED ? this.first : null });
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const frames = out[0].length;
    const buffered = (this.write - this.read) / this.channels;
    if (!this.playing && buffered >= START_FRAMES) this.playing = true;
    if (this.playing && buffered < frames) this.playing = false;
    for (let f = 0; f < frames; f++) {
      for (let ch = 0; ch < out.length; ch++) {
        const from = this.read + (this.channels === 2 ? Math.min(ch, 1) : 0);
        out[ch][f] = this.playing ? this.ring[from % this.ring.length] / 32768 : 0;
      }
      if (this.playing) this.read += this.channels;
    }
    return true;
  }
}

registerProcessor("listen-processor", ListenProcessor);
