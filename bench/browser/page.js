// Reference calls for tolvane-bench-browser: one page holds two sessions (caller and callee), each
// with its own signalling WebSocket and RTCPeerConnection, and speaks the signalling protocol the
// way the desktop client does: Call fetches the ICE servers and prepares the connection, then sends
// call.start; the callee answers 100 ms after call.incoming (like the bot) with the same steps and
// call.answer; call.accepted makes the caller send the offer; descriptions and candidates travel in
// `signal`; each side sends call.connected when its ICE connection is connected, and a side counts
// as connected when the server's call.connected arrives (the client's connected phase).
//
// How the figures are taken, and how that differs from the bot:
// - Call steps are performance.now() times on the page's main thread. The bot time-stamps the
//   controller's phase changes with CLOCK_MONOTONIC as its change notification reports them.
// - First decoded audio is the delivery time of the first frame to the receiving track, as the
//   receiver's synchronization sources report it (polled every 2 ms, the time taken from the
//   report). The bot takes the time its appsink receives its first decoded buffer.
// - Mouth-to-ear: an AudioWorklet writes 20 ms 1 kHz bursts into each sender's track
//   (MediaStreamAudioDestinationNode) and finds burst onsets in each received track
//   (MediaStreamAudioSourceNode), both counted in frames of one AudioContext. So the delay runs from
//   the frame entering the capture track to the frame reaching WebAudio, including the browser's
//   hand-over buffers on both ends but no device. The bot counts from the buffer leaving its test
//   source to the moment its appsink renders it. The browser's send track has no echo cancellation
//   or noise suppression in its path; the bot's has webrtcdsp.
'use strict';

const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const answerAfterMs = 100;
const gapMs = 500;
const shortCallMs = 800;
const skipClicksMs = 5000; // clicks heard while the jitter buffer settles are left out, as for the bot

let failure = null;
let finished = false;

function state(text) {
  document.getElementById('state').textContent = text;
  fetch('/log', { method: 'POST', body: text }).catch(() => {});
}

function fail(error) {
  if (!failure)
    failure = error instanceof Error ? error : new Error(String(error));
}

async function waitFor(condition, limitMs, what) {
  const deadline = now() + limitMs;
  while (!condition()) {
    if (failure)
      throw failure;
    if (now() > deadline)
      throw new Error('timed out waiting for ' + what);
    await sleep(2);
  }
}

class BenchAudio {
  async init() {
    this.context = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
    await this.context.audioWorklet.addModule('/worklet.js');
    this.node = new AudioWorkletNode(this.context, 'bench-audio', {
      numberOfInputs: 2,
      numberOfOutputs: 2,
      outputChannelCount: [1, 1],
      channelCount: 1,
      channelCountMode: 'explicit',
    });
    this.destinations = [0, 1].map((output) => {
      const destination = this.context.createMediaStreamDestination();
      this.node.connect(destination, output);
      return destination;
    });
    // Keeps the node pulled by the device clock as well.
    const silent = this.context.createGain();
    silent.gain.value = 0;
    this.node.connect(silent, 0);
    silent.connect(this.context.destination);
    this.sources = [null, null];
    this.elements = [null, null];
    await this.context.resume();
    if (this.context.state !== 'running')
      throw new Error('the AudioContext does not run (' + this.context.state + ')');
  }

  sendStream(index) {
    return this.destinations[index].stream;
  }

  listen(input, stream) {
    // Chrome feeds a remote track into WebAudio only while a media element plays it.
    if (this.elements[input])
      this.elements[input].srcObject = null;
    const element = new Audio();
    element.muted = true;
    element.srcObject = stream;
    element.play().catch(() => {});
    this.elements[input] = element;
    if (this.sources[input])
      this.sources[input].disconnect();
    this.sources[input] = this.context.createMediaStreamSource(stream);
    this.sources[input].connect(this.node, 0, input);
  }

  signal(kind, intervalMs) {
    this.node.port.postMessage({ kind, intervalMs });
  }

  nowMs() {
    return this.context.currentTime * 1000;
  }

  collect() {
    return new Promise((resolve) => {
      this.node.port.onmessage = (event) => resolve(event.data);
      this.node.port.postMessage({ collect: true });
    });
  }
}

class Session {
  constructor(name, token, audio, index) {
    this.name = name;
    this.token = token;
    this.audio = audio;
    this.index = index; // its send output and its receive input in BenchAudio
    this.queue = Promise.resolve();
    this.user = null;
    this.contacts = [];
    this.pc = null;
    this.callId = null;
    this.record = null;
    this.onIncoming = null;
  }

  async open(url) {
    this.ws = new WebSocket(url, ['tolvane.v1', 'bearer.' + this.token]);
    this.ws.onmessage = (event) => {
      // One message at a time, in order, as the client's controller handles them.
      this.queue = this.queue.then(() => this.handle(JSON.parse(event.data))).catch(fail);
    };
    this.ws.onclose = (event) => {
      if (!finished)
        fail(new Error(this.name + ': signalling socket closed (' + event.code + ')'));
    };
    await waitFor(() => this.user, 10000, this.name + ' session.ready');
  }

  send(message) {
    this.ws.send(JSON.stringify(message));
  }

  mark(step) {
    if (this.record && this.record[this.name + step] === undefined)
      this.record[this.name + step] = now();
  }

  // The client's audio preparation: ICE servers from the server, then a connection with the track.
  async prepare() {
    const reply = await fetch('/api/config/ice', { headers: { Authorization: 'Bearer ' + this.token } });
    if (!reply.ok)
      throw new Error(this.name + ': ICE servers refused (' + reply.status + ')');
    const { iceServers } = await reply.json();
    const pc = new RTCPeerConnection({ iceServers });
    this.pc = pc;
    this.connectedSent = false;
    const stream = this.audio.sendStream(this.index);
    for (const track of stream.getAudioTracks())
      pc.addTrack(track, stream);
    pc.onicecandidate = (event) => {
      if (pc === this.pc && event.candidate && event.candidate.candidate && this.callId) {
        const c = event.candidate;
        this.send({ type: 'signal', callId: this.callId,
                    candidate: { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex } });
      }
    };
    pc.oniceconnectionstatechange = () => {
      if (pc !== this.pc)
        return;
      const s = pc.iceConnectionState;
      if ((s === 'connected' || s === 'completed') && !this.connectedSent) {
        this.connectedSent = true;
        this.mark('Ice');
        this.send({ type: 'call.connected', callId: this.callId });
      } else if (s === 'failed') {
        fail(new Error(this.name + ': ICE failed'));
      }
    };
    pc.ontrack = (event) => this.audio.listen(this.index, event.streams[0] || new MediaStream([event.track]));
    this._watchFirstAudio(pc);
  }

  _watchFirstAudio(pc) {
    const record = this.record;
    const poll = () => {
      if (pc !== this.pc || record !== this.record)
        return;
      const receiver = pc.getReceivers()[0];
      const sources = receiver ? receiver.getSynchronizationSources() : [];
      if (sources.length) {
        // The source's time is when its frame reached the track, on the time origin's scale.
        const delivered = sources[0].timestamp - performance.timeOrigin;
        const t = now();
        const plausible = delivered <= t && delivered > t - 1000;
        record[this.name + 'Audio'] = plausible ? delivered : t;
        if (!plausible)
          record.audioTimeFromPoll = true;
        return;
      }
      setTimeout(poll, 2);
    };
    poll();
  }

  close() {
    if (this.pc)
      this.pc.close();
    this.pc = null;
    this.callId = null;
  }

  async handle(m) {
    if (m.callId && this.callId && m.callId !== this.callId && m.type !== 'call.incoming')
      return;
    switch (m.type) {
    case 'session.ready':
      this.user = m.user;
      this.contacts = m.contacts;
      break;
    case 'presence.changed':
      for (const c of this.contacts)
        if (c.id === m.userId)
          c.presence = m.presence;
      break;
    case 'call.outgoing':
      this.callId = m.callId;
      break;
    case 'call.incoming':
      if (this.callId)
        break;
      this.callId = m.callId;
      this.mark('Ringing');
      if (this.onIncoming)
        this.onIncoming().catch(fail);
      break;
    case 'call.accepted': {
      const offer = await this.pc.createOffer();
      await this.pc.setLocalDescription(offer);
      this.send({ type: 'signal', callId: this.callId, description: { type: offer.type, sdp: offer.sdp } });
      break;
    }
    case 'signal':
      if (!this.pc)
        break;
      if (m.description && m.description.type === 'offer') {
        await this.pc.setRemoteDescription(m.description);
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        this.send({ type: 'signal', callId: this.callId, description: { type: answer.type, sdp: answer.sdp } });
      } else if (m.description && m.description.type === 'answer') {
        await this.pc.setRemoteDescription(m.description);
      }
      if (m.candidate)
        await this.pc.addIceCandidate(m.candidate);
      break;
    case 'call.connected':
      this.mark('Connected');
      if (this.record && this.record.audioConnected === undefined)
        this.record.audioConnected = this.audio.nowMs();
      break;
    case 'call.ended':
    case 'call.cancelled':
    case 'call.declined':
    case 'call.timeout':
    case 'call.failed':
      this.close();
      break;
    case 'error':
      throw new Error(this.name + ': server refused: ' + m.code + ' ' + m.message);
    }
  }
}

// Mean time a frame spent in each receiver's jitter buffer so far, in milliseconds.
async function jitterBufferMs(session) {
  let delay = 0, emitted = 0;
  (await session.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      delay += s.jitterBufferDelay || 0;
      emitted += s.jitterBufferEmittedCount || 0;
    }
  });
  return emitted ? delay / emitted * 1000 : null;
}

async function call(caller, callee, durationMs, onEnding) {
  const record = {};
  caller.record = callee.record = record;
  callee.onIncoming = async () => {
    await sleep(answerAfterMs);
    record.pressAnswer = now();
    await callee.prepare();
    callee.send({ type: 'call.answer', callId: callee.callId });
  };
  record.press = now();
  await caller.prepare();
  caller.send({ type: 'call.start', calleeId: callee.user.id });
  await waitFor(() => record.callerConnected !== undefined && record.calleeConnected !== undefined, 30000,
                'both sides connected');
  await sleep(durationMs);
  await waitFor(() => record.callerAudio !== undefined && record.calleeAudio !== undefined, 5000,
                'audio on both sides');
  if (onEnding)
    await onEnding(record);
  caller.send({ type: 'call.end', callId: caller.callId });
  caller.close();
  await waitFor(() => !callee.callId, 10000, 'the end of the call at the callee');
  return record;
}

async function main() {
  const config = await (await fetch('/config')).json();
  const audio = new BenchAudio();
  await audio.init();
  const caller = new Session('caller', config.callerToken, audio, 0);
  const callee = new Session('callee', config.calleeToken, audio, 1);
  await callee.open(config.socketUrl);
  await caller.open(config.socketUrl);
  await waitFor(() => caller.contacts.some((c) => c.id === callee.user.id && c.presence === 'online'), 10000,
                'the callee online');
  const report = { userAgent: navigator.userAgent, calls: [],
                   audio: { sampleRate: audio.context.sampleRate, baseLatencyMs: audio.context.baseLatency * 1000,
                            outputLatencyMs: audio.context.outputLatency * 1000 } };
  audio.signal('tone');
  for (let i = 0; i < config.calls; ++i) {
    state('call ' + (i + 1) + ' of ' + config.calls);
    report.calls.push(await call(caller, callee, shortCallMs));
    await sleep(gapMs);
  }
  if (config.clickSeconds > 0) {
    state('clicks for ' + config.clickSeconds + ' s');
    audio.signal('clicks', config.clickIntervalMs);
    const record = await call(caller, callee, config.clickSeconds * 1000, async (r) => {
      r.jitterBufferMs = { caller: await jitterBufferMs(caller), callee: await jitterBufferMs(callee) };
    });
    const { sent, heard, rate } = await audio.collect();
    const ms = (frames) => frames.map((f) => f * 1000 / rate);
    // Output 0 is the caller's voice, input 1 what the callee hears, and the other way round.
    report.clicks = { from: record.audioConnected + skipClicksMs, intervalMs: config.clickIntervalMs,
                      jitterBufferMs: record.jitterBufferMs,
                      aToB: { sent: ms(sent[0]), heard: ms(heard[1]) },
                      bToA: { sent: ms(sent[1]), heard: ms(heard[0]) } };
  }
  return report;
}

(async () => {
  let report;
  try {
    report = await main();
    report.ok = true;
  } catch (error) {
    report = { ok: false, error: String(failure || error) };
  }
  finished = true;
  state(report.ok ? 'done' : 'failed: ' + report.error);
  await fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                           body: JSON.stringify(report) });
})();
