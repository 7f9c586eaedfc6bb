// Breakpoints over DAP: lines with code, moved lines, conditions, hit
// conditions, logpoints, files loaded later, function breakpoints.
'use strict';
const assert = require('node:assert');
const { test } = require('node:test');
const h = require('./helpers');

const PROGRAM = [
  'import sys',                          // 1
  'def helper(x):',                      // 2
  '    y = x * 2',                       // 3
  '',                                    // 4
  '    return y',                        // 5
  '',                                    // 6
  'def work(n):',                        // 7
  '    total = 0',                       // 8
  '    for i in range(n):',              // 9
  '        total += helper(i)',          // 10
  '    return total',                    // 11
  '',                                    // 12
  'import later',                        // 13
  'result = work(5)',                    // 14
  'later.run(3)',                        // 15
  "print 'result', result",              // 16
  '',
].join('\n');

const LATER = [
  'def run(n):',                         // 1
  '    acc = []',                        // 2
  '    for k in range(n):',              // 3
  '        acc.append(k)',               // 4
  '    return acc',                      // 5
  '',
].join('\n');

async function session(t, files) {
  const ws = h.workspace(files || { 'prog.py': PROGRAM, 'later.py': LATER });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  return { ws, dc };
}

test('a breakpoint is hit, with the hit id, and the stack shows the lines that ran', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const { event, response } = await h.launchTo(dc, prog, [{ line: 3 }], {}, 'breakpoint');
  const bp = response.body.breakpoints[0];
  assert.deepStrictEqual([bp.verified, bp.line, bp.source.path], [true, 3, prog]);
  assert.deepStrictEqual(event.body.hitBreakpointIds, [bp.id]);
  const st = await dc.stackTraceRequest({ threadId: 1 });
  assert.deepStrictEqual(st.body.stackFrames.map((f) => [f.name, f.line]),
    [['helper', 3], ['work', 10], ['<module>', 14]]);
  assert.strictEqual(st.body.totalFrames, 3);
  const paged = await dc.stackTraceRequest({ threadId: 1, startFrame: 1, levels: 1 });
  assert.deepStrictEqual(paged.body.stackFrames.map((f) => f.name), ['work']);
  assert.strictEqual(paged.body.totalFrames, 3);
  const vars = await h.locals(dc, st.body.stackFrames[0].id);
  assert.strictEqual(vars.x.value, '0');
});

test('a line without code moves to the next line with code and says so', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const { response } = await h.launchTo(dc, prog, [{ line: 4 }, { line: 12 }, { line: 40 }], {},
    'breakpoint');
  const [moved, moved2, nowhere] = response.body.breakpoints;
  assert.deepStrictEqual([moved.verified, moved.line], [true, 5]);
  assert.match(moved.message, /Moved from line 4 to line 5/);
  assert.deepStrictEqual([moved2.verified, moved2.line], [true, 13]);
  assert.strictEqual(nowhere.verified, false);
  assert.match(nowhere.message, /No code at or after line 40/);
  const top = await h.topFrame(dc);
  assert.strictEqual(top.line, 13);
});

test('conditions and hit conditions decide the stops', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const { event } = await h.launchTo(dc, prog, [
    { line: 3, condition: 'x == 3' },
    { line: 10, hitCondition: '>= 4' },
  ], {}, 'breakpoint');
  // Line 10 runs for i = 0..4 (hits 1..5); helper's line 3 follows each.
  const stops = await h.stopsUntilEnd(dc, event, async (top, vars) =>
    [top.line, top.line === 3 ? vars.x.value : vars.i.value]);
  assert.deepStrictEqual(stops, [[10, '3'], [3, '3'], [10, '4']]);
});

test('hit conditions: == N, % N and a plain N', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const { event } = await h.launchTo(dc, prog, [
    { line: 3, hitCondition: '% 2' },
    { line: 10, hitCondition: '3' },
  ], {}, 'breakpoint');
  const stops = await h.stopsUntilEnd(dc, event, async (top, vars) =>
    [top.line, top.line === 3 ? vars.x.value : vars.i.value]);
  // Line 10: only its 3rd hit (i = 2); line 3: its 2nd and 4th hits (x = 1, 3).
  assert.deepStrictEqual(stops, [[3, '1'], [10, '2'], [3, '3']]);
});

test('a condition that raises stops and says why; a bad hit condition is refused', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const output = h.collect(dc, 'output');
  const { event, response } = await h.launchTo(dc, prog, [
    { line: 3, condition: 'no_such_name > 1' },
    { line: 8, hitCondition: 'sometimes' },
    { line: 11, condition: 'total >' },
  ], {}, 'breakpoint');
  const [raising, badHit, badSyntax] = response.body.breakpoints;
  assert.strictEqual(raising.verified, true);
  assert.strictEqual(badHit.verified, false);
  assert.match(badHit.message, /Invalid hit condition/);
  assert.strictEqual(badSyntax.verified, false);
  assert.match(badSyntax.message, /Invalid condition/);
  assert.deepStrictEqual(event.body.hitBreakpointIds, [raising.id]);
  assert.strictEqual((await h.topFrame(dc)).line, 3);
  assert.ok(output.some((e) => /no_such_name/.test(e.body.output) && /NameError/.test(e.body.output)),
    JSON.stringify(output));
});

test('logpoints print their interpolated message and never stop', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const output = h.collect(dc, 'output');
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest({ program: prog });
  await initialized;
  await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [
    { line: 3, logMessage: 'x={x} y={x * 2} {{braces}} {1/0}' }] });
  const stopped = h.collect(dc, 'stopped');
  await dc.configurationDoneRequest();
  await dc.waitForEvent('terminated');
  const logs = output.filter((e) => e.body.category === 'console').map((e) => e.body.output);
  assert.deepStrictEqual(logs, [0, 1, 2, 3, 4].map((x) =>
    `x=${x} y=${x * 2} {braces} <ZeroDivisionError: integer division or modulo by zero>\n`));
  assert.strictEqual(stopped.length, 0);
  const out = output.filter((e) => e.body.category === 'stdout').map((e) => e.body.output).join('');
  assert.strictEqual(out, 'result 20\n');
});

test('a breakpoint in a module not loaded yet is unverified until it loads', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const later = ws.paths['later.py'];
  const changed = h.collect(dc, 'breakpoint');
  const loaded = h.collect(dc, 'loadedSource');
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest({ program: prog, stopOnEntry: true });
  await initialized;
  const r = await dc.setBreakpointsRequest({ source: { path: later }, breakpoints: [{ line: 4 }] });
  const bp = r.body.breakpoints[0];
  assert.strictEqual(bp.verified, false);
  assert.strictEqual(bp.line, 4);
  const entry = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  assert.strictEqual((await entry).body.reason, 'entry');
  assert.strictEqual((await h.topFrame(dc)).line, 1);
  const hit = dc.waitForEvent('stopped');
  await dc.continueRequest({ threadId: 1 });
  const event = await hit;
  assert.strictEqual(event.body.reason, 'breakpoint');
  assert.deepStrictEqual(event.body.hitBreakpointIds, [bp.id]);
  const top = await h.topFrame(dc);
  assert.deepStrictEqual([top.name, top.line, top.source.path], ['run', 4, later]);
  const verified = changed.filter((e) => e.body.breakpoint.id === bp.id);
  assert.strictEqual(verified.length, 1);
  assert.strictEqual(verified[0].body.breakpoint.verified, true);
  assert.ok(loaded.some((e) => e.body.source.path === later));
});

test('breakpoints set while stopped, and removed, take effect', async (t) => {
  const { ws, dc } = await session(t);
  const prog = ws.paths['prog.py'];
  const later = ws.paths['later.py'];
  const { event } = await h.launchTo(dc, prog, [{ line: 10 }], {}, 'breakpoint');
  // later is loaded now: its breakpoint is verified at once; line 10 (a
  // loop body) is replaced by line 11 and stops no more.
  const r = await dc.setBreakpointsRequest({ source: { path: later }, breakpoints: [{ line: 2 }] });
  assert.strictEqual(r.body.breakpoints[0].verified, true);
  await dc.setBreakpointsRequest({ source: { path: prog }, breakpoints: [{ line: 11 }] });
  const stops = await h.stopsUntilEnd(dc, event, async (top) => [top.name, top.line], true);
  assert.deepStrictEqual(stops, [['work', 10], ['work', 11], ['run', 2]]);
});

test('function breakpoints by module.func, Class.method and a plain name', async (t) => {
  const { ws, dc } = await session(t, {
    'prog.py': [
      'import shapes',                        // 1
      'class Counter(object):',               // 2
      '    def bump(self):',                  // 3
      '        """Adds one."""',              // 4
      '        self.n = getattr(self, "n", 0) + 1', // 5
      '        return self.n',                // 6
      'def loop():',                          // 7
      '    for i in range(3):',               // 8
      '        pass',                         // 9
      'c = Counter()',                        // 10
      'c.bump(); c.bump()',                   // 11
      'loop()',                               // 12
      'shapes.area(2)',                       // 13
      '',
    ].join('\n'),
    'shapes.py': 'def area(r):\n    return 3 * r * r\n',
  });
  const prog = ws.paths['prog.py'];
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest({ program: prog });
  await initialized;
  const r = await dc.setFunctionBreakpointsRequest({ breakpoints: [
    { name: 'Counter.bump' }, { name: 'loop' }, { name: 'shapes.area' }, { name: 'nothing.here' }] });
  const [bump, loop, area, missing] = r.body.breakpoints;
  assert.deepStrictEqual([bump.verified, bump.line, loop.verified, loop.line], [true, 5, true, 8]);
  assert.deepStrictEqual([area.verified, area.line], [false, 2]);
  assert.deepStrictEqual([missing.verified, /not found/.test(missing.message)], [false, true]);
  const first = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  const stops = await h.stopsUntilEnd(dc, await first, async (top) => [top.name, top.line], true);
  // Entry only: the loop's line 8 runs three times but stops once.
  assert.deepStrictEqual(stops, [['bump', 5], ['bump', 5], ['loop', 8], ['area', 2]]);
});
