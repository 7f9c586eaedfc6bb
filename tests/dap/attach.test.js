// Attach mode: --listen with and without --wait-for-client, the listen()
// API, path mappings, one client at a time, disconnect and re-attach, a
// client that vanishes.
'use strict';
const assert = require('node:assert');
const net = require('node:net');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./helpers');

const LOOPING = [
  'import sys, time',                       // 1
  'def work(i):',                           // 2
  '    return i * 2',                       // 3
  'total = 0',                              // 4
  'deadline = time.time() + 20',            // 5
  'for i in range(1000000):',               // 6
  '    total += work(i)',                   // 7
  '    time.sleep(0.01)',                   // 8
  "    if i == 30 or time.time() > deadline or (globals().get('quit')):", // 9
  '        break',                          // 10
  "print 'finished', total > 0",            // 11
  'sys.stdout.flush()',                     // 12
  '',
].join('\n');

async function attach(dc, extra) {
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.attachRequest(Object.assign({ connect: { host: '127.0.0.1' } }, extra || {}));
  await initialized;
}

test('attach to a program started with --listen --wait-for-client', async (t) => {
  const ws = h.workspace({ 'prog.py': LOOPING });
  const prog = ws.paths['prog.py'];
  const server = await h.startListening(prog, { wait: true });
  const dc = await h.attachClient(server.port);
  t.after(async () => { dc.stopAdapter(); server.child.kill('SIGKILL'); ws.cleanup(); });
  await attach(dc);
  const r = await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [{ line: 3 }] });
  assert.strictEqual(r.body.breakpoints[0].verified, true);
  const hit = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  assert.strictEqual((await hit).body.reason, 'breakpoint');
  const st = await dc.stackTraceRequest({ threadId: 1 });
  assert.deepStrictEqual(st.body.stackFrames.map((f) => [f.name, f.line, f.source.path]),
    [['work', 3, prog], ['<module>', 7, prog]]);
  const vars = await h.locals(dc, st.body.stackFrames[0].id);
  assert.strictEqual(vars.i.value, '0');
  // Disconnecting leaves the program running to its end, untraced.
  await dc.disconnectRequest({});
  dc.stopAdapter();
  assert.strictEqual(await server.exited, 0);
  assert.match(server.output(), /finished True/);
});

test('path mappings translate file names both ways', async (t) => {
  const ws = h.workspace({ 'prog.py': LOOPING });
  const prog = ws.paths['prog.py'];
  const server = await h.startListening(prog, { wait: true });
  const dc = await h.attachClient(server.port);
  t.after(async () => { dc.stopAdapter(); server.child.kill('SIGKILL'); ws.cleanup(); });
  const local = '/editor/side/project';
  await attach(dc, { pathMappings: [{ localRoot: local, remoteRoot: ws.dir }] });
  const r = await dc.setBreakpointsRequest({ source: { path: path.join(local, 'prog.py') },
    breakpoints: [{ line: 3 }] });
  assert.strictEqual(r.body.breakpoints[0].verified, true);
  const hit = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  await hit;
  const top = await h.topFrame(dc);
  assert.strictEqual(top.source.path, path.join(local, 'prog.py'));
});

test('attach to a running program, detach, and attach again', async (t) => {
  // The program runs until told to quit (or 20 s pass): its usual end after
  // 31 rounds can come between two attaches on a loaded machine.
  const ws = h.workspace({ 'prog.py': LOOPING.replace('i == 30', 'i == 100000') });
  const prog = ws.paths['prog.py'];
  const server = await h.startListening(prog);
  t.after(() => { server.child.kill('SIGKILL'); ws.cleanup(); });
  for (let round = 0; round < 2; round++) {
    const dc = await h.attachClient(server.port);
    await attach(dc);
    await dc.configurationDoneRequest();
    // The program is running: a breakpoint set now is hit.
    const hit = dc.waitForEvent('stopped');
    await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [{ line: 3 }] });
    assert.strictEqual((await hit).body.reason, 'breakpoint');
    assert.strictEqual((await h.topFrame(dc)).name, 'work');
    await dc.disconnectRequest({});
    dc.stopAdapter();
  }
  const dc = await h.attachClient(server.port);
  await attach(dc);
  await dc.configurationDoneRequest();
  const { event } = await (async () => {
    const stopped = dc.waitForEvent('stopped');
    await dc.pauseRequest({ threadId: 1 });
    return { event: await stopped };
  })();
  assert.strictEqual(event.body.reason, 'pause');
  const top = await h.topFrame(dc);
  await dc.evaluateRequest({ expression: "globals()['quit'] = True", frameId: top.id, context: 'repl' });
  // A client that vanishes leaves the attached program running.
  dc.stopAdapter();
  assert.strictEqual(await server.exited, 0);
  assert.match(server.output(), /finished True/);
});

test('a second client is refused while one is attached', async (t) => {
  const ws = h.workspace({ 'prog.py': LOOPING });
  const prog = ws.paths['prog.py'];
  const server = await h.startListening(prog, { wait: true });
  const first = await h.attachClient(server.port);
  t.after(async () => { first.stopAdapter(); server.child.kill('SIGKILL'); ws.cleanup(); });
  await attach(first);
  const second = await h.attachClient(server.port);
  await h.expectError(second.initializeRequest(), /Another client is already attached/);
  second.stopAdapter();
  // The first session goes on.
  const r = await first.threadsRequest();
  assert.strictEqual(r.body.threads[0].id, 1);
});

test('stepdap.listen() and wait_for_client() inside a program', async (t) => {
  const port = await h.freePort();
  const program = [
    'import sys',                                              // 1
    `sys.path.insert(0, ${JSON.stringify(path.join(h.ROOT, 'debugger'))})`, // 2
    'import stepdap',                                          // 3
    `address = stepdap.listen(${port}); sys.stderr.write('ready\\n')`, // 4
    'stepdap.wait_for_client()',                               // 5
    'def compute(x):',                                         // 6
    '    y = x + 1',                                           // 7
    '    return y',                                            // 8
    'print compute(41)',                                       // 9
    '',
  ].join('\n');
  const ws = h.workspace({ 'prog.py': program });
  const prog = ws.paths['prog.py'];
  const cp = require('node:child_process');
  const child = cp.spawn(h.PYTHON, [prog], { env: h.adapterEnv() });
  const { stdout, stderr, exited } = h.watch(child);
  t.after(() => { child.kill('SIGKILL'); ws.cleanup(); });
  await stderr.waitFor(/ready/);
  const dc = await h.attachClient(port);
  await attach(dc);
  await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [{ line: 7 }] });
  const hit = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  assert.strictEqual((await hit).body.reason, 'breakpoint');
  const st = await dc.stackTraceRequest({ threadId: 1 });
  assert.deepStrictEqual(st.body.stackFrames.map((f) => [f.name, f.line]),
    [['compute', 7], ['<module>', 9]]);
  const step = dc.waitForEvent('stopped');
  await dc.nextRequest({ threadId: 1 });
  await step;
  const vars = await h.locals(dc, (await h.topFrame(dc)).id);
  assert.strictEqual(vars.y.value, '42');
  await dc.continueRequest({ threadId: 1 });
  assert.strictEqual(await exited, 0);
  assert.strictEqual(stdout.text, '42\n');
  dc.stopAdapter();
});

test('listen() from a thread that is not the main thread', async (t) => {
  const port = await h.freePort();
  const program = [
    'import sys, threading, time',                             // 1
    `sys.path.insert(0, ${JSON.stringify(path.join(h.ROOT, 'debugger'))})`, // 2
    'import stepdap',                                          // 3
    'def step(i):',                                            // 4
    '    return i + 1',                                        // 5
    'def worker():',                                           // 6
    `    stepdap.listen(${port}); sys.stderr.write('ready\\n')`, // 7
    '    i = 0',                                               // 8
    '    deadline = time.time() + 20',                         // 9
    "    while time.time() < deadline and not globals().get('quit'):", // 10
    '        i = step(i)',                                     // 11
    '        time.sleep(0.01)',                                // 12
    "    print 'worker done'",                                 // 13
    'thread = threading.Thread(target=worker)',                // 14
    'thread.start()',                                          // 15
    'thread.join()',                                           // 16
    '',
  ].join('\n');
  const ws = h.workspace({ 'prog.py': program });
  const prog = ws.paths['prog.py'];
  const cp = require('node:child_process');
  const child = cp.spawn(h.PYTHON, [prog], { env: h.adapterEnv() });
  const { stdout, stderr, exited } = h.watch(child);
  t.after(() => { child.kill('SIGKILL'); ws.cleanup(); });
  await stderr.waitFor(/ready/);
  const dc = await h.attachClient(port);
  await attach(dc);
  await dc.configurationDoneRequest();
  // Served by the traced thread's idle callback: within a few seconds.
  const hit = dc.waitForEvent('stopped');
  const sent = Date.now();
  await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [{ line: 5 }] });
  assert.strictEqual((await hit).body.reason, 'breakpoint');
  t.diagnostic(`breakpoint in a non-main thread hit after ${Date.now() - sent} ms`);
  const st = await dc.stackTraceRequest({ threadId: 1 });
  assert.deepStrictEqual(st.body.stackFrames.slice(0, 2).map((f) => [f.name, f.line]),
    [['step', 5], ['worker', 11]]);
  await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [] });
  await dc.evaluateRequest({ expression: "globals()['quit'] = True", frameId: st.body.stackFrames[0].id,
    context: 'repl' });
  await dc.continueRequest({ threadId: 1 });
  await stdout.waitFor(/worker done/);
  dc.stopAdapter();
  assert.strictEqual(await exited, 0);
});
