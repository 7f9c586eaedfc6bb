// Shared set-up of the DAP suites: the adapter under test, fresh temp
// directories with programs, free ports, and small waiting helpers.
'use strict';
const assert = require('node:assert');
const cp = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const ROOT = path.resolve(__dirname, '..', '..');
const MAIN = path.join(ROOT, 'debugger', 'stepdap', '__main__.py');

function python() {
  if (process.env.STEPDAP_PYTHON) return process.env.STEPDAP_PYTHON;
  return cp.execFileSync(path.join(ROOT, 'tools', 'python27'), ['--which']).toString().trim();
}

const PYTHON = python();

function adapterEnv(extra) {
  const env = Object.assign({}, process.env, {
    STEPCORE_MODULE_DIR: process.env.STEPCORE_MODULE_DIR || path.join(ROOT, 'build', 'lib'),
    PYTHONDONTWRITEBYTECODE: '1',
  }, extra || {});
  // The sanitizer build's runtime goes into the debugged interpreter only.
  if (process.env.STEPDAP_LD_PRELOAD) env.LD_PRELOAD = process.env.STEPDAP_LD_PRELOAD;
  return env;
}

// A temp directory holding the given files ({name: text}); dedent-free:
// texts are written as given.
function workspace(files) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'stepdap-test-')));
  const paths = {};
  for (const [name, text] of Object.entries(files || {})) {
    const full = path.join(dir, name);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, text);
    paths[name] = full;
  }
  return { dir, paths, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// A client on a fresh adapter process (launch mode).
async function launchClient() {
  const dc = new DebugClient(PYTHON, MAIN, 'stepdap', { env: adapterEnv() });
  dc.defaultTimeout = 10000;
  await dc.start();
  return dc;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// Starts `python -m stepdap --listen PORT [...] program args` and resolves
// when the port accepts connections.
async function startListening(program, options) {
  options = options || {};
  const port = await freePort();
  const args = [MAIN, '--listen', String(port)].concat(options.wait ? ['--wait-for-client'] : [])
    .concat([program]).concat(options.args || []);
  const child = cp.spawn(PYTHON, args, { env: adapterEnv(), cwd: path.dirname(program) });
  const { stdout, stderr, exited } = watch(child);
  await stderr.waitFor(/listening on/);
  return { child, port, exited, output: () => stdout.text, errors: () => stderr.text };
}

// Accumulates a child's output; waitFor(pattern) resolves once the
// stream has matched (the child announces it is ready this way, since a
// probing connection would count as a client).
function watch(child) {
  const make = (stream) => {
    const state = { text: '', waiters: [] };
    stream.on('data', (d) => {
      state.text += d;
      state.waiters = state.waiters.filter(([re, resolve]) => {
        if (re.test(state.text)) { resolve(); return false; }
        return true;
      });
    });
    state.waitFor = (re) => new Promise((resolve, reject) => {
      if (re.test(state.text)) return resolve();
      state.waiters.push([re, resolve]);
      setTimeout(() => reject(new Error(`no ${re} in ${JSON.stringify(state.text)}`)), 10000);
    });
    return state;
  };
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { stdout: make(child.stdout), stderr: make(child.stderr), exited };
}

// A client connected to a listening program.
async function attachClient(port) {
  const dc = new DebugClient(PYTHON, MAIN, 'stepdap');
  dc.defaultTimeout = 10000;
  await dc.start(port);
  return dc;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves with the text of the first output event matching re from now
// on; rejects after timeout ms, saying what output came instead.
function outputMatching(dc, re, timeout) {
  return new Promise((resolve, reject) => {
    const seen = [];
    const timer = setTimeout(() => reject(new Error(`no output matching ${re}; got ${JSON.stringify(seen)}`)),
      timeout || dc.defaultTimeout);
    dc.on('output', (e) => {
      seen.push(e.body.output);
      if (re.test(e.body.output)) {
        clearTimeout(timer);
        resolve(e.body.output);
      }
    });
  });
}

// Collects every event of the given type from now on.
function collect(dc, type) {
  const events = [];
  dc.on(type, (e) => events.push(e));
  return events;
}

async function topFrame(dc) {
  const st = await dc.stackTraceRequest({ threadId: 1 });
  return st.body.stackFrames[0];
}

// Names and values of a variables reference, as a plain object.
async function vars(dc, ref, extra) {
  const r = await dc.variablesRequest(Object.assign({ variablesReference: ref }, extra || {}));
  const out = {};
  for (const v of r.body.variables) out[v.name] = v;
  return out;
}

async function locals(dc, frameId) {
  const scopes = await dc.scopesRequest({ frameId });
  return vars(dc, scopes.body.scopes[0].variablesReference);
}

// Launches program (stopping at breakpoints given as {line, ...} specs),
// and waits for the first stop.
async function launchTo(dc, program, bps, launchArgs, stoppedReason) {
  const stopped = dc.waitForEvent('stopped');
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest(Object.assign({ program }, launchArgs || {}));
  await initialized;
  let response = null;
  if (bps) {
    response = await dc.setBreakpointsRequest({ source: { path: program }, breakpoints: bps });
  }
  await dc.configurationDoneRequest();
  const event = await stopped;
  if (stoppedReason) assert.strictEqual(event.body.reason, stoppedReason);
  return { event, response };
}

async function expectError(promise, pattern) {
  await assert.rejects(promise, (err) => {
    assert.match(err.message, pattern);
    return true;
  });
}

module.exports = {
  ROOT, MAIN, PYTHON, adapterEnv, workspace, launchClient, freePort, startListening,
  attachClient, sleep, outputMatching, collect, watch, topFrame, vars, locals, launchTo, expectError,
};

// From a stop, records onStop(top frame, its locals) and continues, until
// the program ends; returns the records.  With hitIdsOnly false any stop
// reason is accepted.
async function stopsUntilEnd(dc, firstEvent, onStop, anyReason) {
  const records = [];
  let event = firstEvent;
  for (let guard = 0; guard < 100; guard++) {
    if (!anyReason) assert.strictEqual(event.body.reason, 'breakpoint');
    const top = await topFrame(dc);
    const vars = await locals(dc, top.id);
    records.push(await onStop(top, vars, event));
    const next = Promise.race([dc.waitForEvent('stopped'), dc.waitForEvent('terminated')]);
    await dc.continueRequest({ threadId: 1 });
    event = await next;
    if (event.event === 'terminated') return records;
  }
  throw new Error('too many stops');
}
module.exports.stopsUntilEnd = stopsUntilEnd;
