// Requests sent while the program runs: pause of a busy loop (traced or
// not) and of a program blocked in a sleep, breakpoints set while tracing
// is off or while the program sleeps.
'use strict';
const assert = require('node:assert');
const { test } = require('node:test');
const h = require('./helpers');

const BUSY = [
  'import time',                    // 1
  'done = False',                   // 2
  'count = 0',                      // 3
  'def tick():',                    // 4
  '    global count',               // 5
  '    count += 1',                 // 6
  "print 'started'",                // 7
  'while not done:',                // 8
  '    tick()',                     // 9
  "print 'loop ended'",             // 10
  '',
].join('\n');

const SLEEPER = [
  'import time',                    // 1
  'def marker(n):',                 // 2
  '    return n + 1',               // 3
  "print 'sleeping'",               // 4
  'started = time.time()',          // 5
  'time.sleep(SECONDS)',            // 6
  'slept = time.time() - started',  // 7
  'marker(1)',                      // 8
  "print 'woke', slept >= SECONDS", // 9
  '',
].join('\n');

async function launched(t, text, bps) {
  const ws = h.workspace({ 'prog.py': text });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  const started = h.outputMatching(dc, /started|sleeping/);
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest({ program: ws.paths['prog.py'] });
  await initialized;
  if (bps) await dc.setBreakpointsRequest({ source: { path: ws.paths['prog.py'] }, breakpoints: bps });
  await dc.configurationDoneRequest();
  await started;
  return { ws, dc, prog: ws.paths['prog.py'] };
}

async function pause(dc) {
  const stopped = dc.waitForEvent('stopped');
  const sent = Date.now();
  await dc.pauseRequest({ threadId: 1 });
  const event = await stopped;
  return { event, ms: Date.now() - sent };
}

async function endLoop(dc) {
  const top = await h.topFrame(dc);
  await dc.evaluateRequest({ expression: "globals()['done'] = True", frameId: top.id,
    context: 'repl' });
  const out = h.outputMatching(dc, /loop ended/);
  const terminated = dc.waitForEvent('terminated');
  await dc.continueRequest({ threadId: 1 });
  await out;
  await terminated;
}

test('pause stops a busy loop running untraced, and it runs on after', async (t) => {
  const { dc } = await launched(t, BUSY);
  const { event, ms } = await pause(dc);
  assert.strictEqual(event.body.reason, 'pause');
  t.diagnostic(`pause of an untraced loop: ${ms} ms`);
  const st = await dc.stackTraceRequest({ threadId: 1 });
  const where = st.body.stackFrames.map((f) => [f.name, f.line]);
  // Every place the loop can be: 'started' is printed by line 7, whose
  // last instruction may not have finished yet; a tick() just called has
  // run none of its body and stands at its def line (4), as at a call.
  const places = [
    [['<module>', 7]], [['<module>', 8]], [['<module>', 9]],
    [['tick', 4], ['<module>', 9]], [['tick', 6], ['<module>', 9]],
  ];
  assert.ok(places.some((p) => JSON.stringify(p) === JSON.stringify(where)), JSON.stringify(where));
  // Stepping from a pause works as from any stop.
  const stepped = dc.waitForEvent('stopped');
  await dc.nextRequest({ threadId: 1 });
  assert.strictEqual((await stepped).body.reason, 'step');
  await endLoop(dc);
});

test('pause stops a traced loop (a breakpoint elsewhere)', async (t) => {
  const { dc } = await launched(t, BUSY, [{ line: 10 }]);
  const { event } = await pause(dc);
  assert.strictEqual(event.body.reason, 'pause');
  const top = await h.topFrame(dc);
  await dc.evaluateRequest({ expression: "globals()['done'] = True", frameId: top.id,
    context: 'repl' });
  const hit = dc.waitForEvent('stopped');
  await dc.continueRequest({ threadId: 1 });
  assert.strictEqual((await hit).body.reason, 'breakpoint');
  assert.strictEqual((await h.topFrame(dc)).line, 10);
});

test('a breakpoint set while the program runs untraced is hit at once', async (t) => {
  const { dc, prog } = await launched(t, BUSY);
  const hit = dc.waitForEvent('stopped');
  const sent = Date.now();
  const r = await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [{ line: 6 }] });
  assert.strictEqual(r.body.breakpoints[0].verified, true);
  const event = await hit;
  t.diagnostic(`breakpoint set while running: hit after ${Date.now() - sent} ms`);
  assert.strictEqual(event.body.reason, 'breakpoint');
  assert.deepStrictEqual(event.body.hitBreakpointIds, [r.body.breakpoints[0].id]);
  assert.strictEqual((await h.topFrame(dc)).name, 'tick');
  await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [] });
  await endLoop(dc);
});

test('pause of a program blocked in a sleep stops at once; the sleep is kept whole', async (t) => {
  const { dc } = await launched(t, SLEEPER.replace(/SECONDS/g, '1.5'));
  await h.sleep(100);
  const { event, ms } = await pause(dc);
  assert.strictEqual(event.body.reason, 'pause');
  t.diagnostic(`pause of a sleeping program: ${ms} ms`);
  assert.ok(ms < 1000, `pause took ${ms} ms`);
  const st = await dc.stackTraceRequest({ threadId: 1 });
  assert.deepStrictEqual(st.body.stackFrames.map((f) => [f.name, f.line]), [['<module>', 6]]);
  const vars = await h.locals(dc, st.body.stackFrames[0].id);
  assert.ok(vars.started);
  const value = await dc.evaluateRequest({ expression: 'started > 0', frameId: st.body.stackFrames[0].id,
    context: 'watch' });
  assert.strictEqual(value.body.result, 'True');
  const out = h.outputMatching(dc, /woke/);
  await dc.continueRequest({ threadId: 1 });
  assert.strictEqual(await out, 'woke True\n');
});

test('next from a pause in a sleep stops on the next line once the sleep ends', async (t) => {
  const { dc } = await launched(t, SLEEPER.replace(/SECONDS/g, '1'));
  await h.sleep(100);
  const { event } = await pause(dc);
  assert.strictEqual(event.body.reason, 'pause');
  const stepped = dc.waitForEvent('stopped');
  await dc.nextRequest({ threadId: 1 });
  assert.strictEqual((await stepped).body.reason, 'step');
  const top = await h.topFrame(dc);
  assert.deepStrictEqual([top.name, top.line], ['<module>', 7]);
});

test('a breakpoint set while the program sleeps is hit after the sleep', async (t) => {
  const { dc, prog } = await launched(t, SLEEPER.replace(/SECONDS/g, '1'));
  const hit = dc.waitForEvent('stopped');
  const sent = Date.now();
  const r = await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [{ line: 3 }] });
  assert.ok(Date.now() - sent < 1000, 'the response does not wait for the sleep');
  assert.strictEqual(r.body.breakpoints[0].verified, true);
  const event = await hit;
  assert.strictEqual(event.body.reason, 'breakpoint');
  const top = await h.topFrame(dc);
  assert.deepStrictEqual([top.name, top.line], ['marker', 3]);
});

test('a thread that imports while tracing is on does not take tracing from the traced thread', async (t) => {
  const program = [
    'import threading, time',               // 1
    'def worker():',                        // 2
    '    time.sleep(0.2)',                  // 3
    '    import json, xml.dom.minidom',     // 4
    '    for i in range(3):',               // 5
    '        x = i * 2',                    // 6
    "    print 'worker done'",              // 7
    'thread = threading.Thread(target=worker)', // 8
    'thread.start()',                       // 9
    'def main():',                          // 10
    '    for i in range(40):',              // 11
    '        time.sleep(0.02)',             // 12
    '    return i',                         // 13
    'main()',                               // 14
    'thread.join()',                        // 15
    '',
  ].join('\n');
  const ws = h.workspace({ 'prog.py': program });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  const output = h.collect(dc, 'output');
  const { event } = await h.launchTo(dc, ws.paths['prog.py'], [{ line: 6 }, { line: 13 }, { line: 15 }], {},
    'breakpoint');
  const stops = await h.stopsUntilEnd(dc, event, async (top) => [top.name, top.line]);
  // Only the traced (main) thread stops: the worker's breakpoint never does;
  // the traced thread keeps all of its tracing, down to its module frame.
  assert.deepStrictEqual(stops, [['main', 13], ['<module>', 15]]);
  assert.ok(output.some((e) => /worker done/.test(e.body.output)));
});
