// Run control over DAP: next, stepIn, stepOut through generators,
// recursion and returns; justMyCode; entry stops.
'use strict';
const assert = require('node:assert');
const { test } = require('node:test');
const h = require('./helpers');

const PROGRAM = [
  'def gen(n):',                 // 1
  '    for i in range(n):',      // 2
  '        yield i * 10',        // 3
  '',                            // 4
  'def fact(n):',                // 5
  '    if n <= 1:',              // 6
  '        return 1',            // 7
  '    return n * fact(n - 1)',  // 8
  '',                            // 9
  'def main():',                 // 10
  '    total = 0',               // 11
  '    for v in gen(2):',        // 12
  '        total += v',          // 13
  '    f = fact(3)',             // 14
  '    import json',             // 15
  '    s = json.dumps([f])',     // 16
  '    return total + f',        // 17
  '',                            // 18
  'result = main()',             // 19
  'print result',                // 20
  '',
].join('\n');

async function start(t, bps, launchArgs) {
  const ws = h.workspace({ 'prog.py': PROGRAM });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  const { event } = await h.launchTo(dc, ws.paths['prog.py'], bps, launchArgs);
  // The breakpoint is removed so that the steps below stop for stepping only.
  await dc.setBreakpointsRequest({ source: { path: ws.paths['prog.py'] }, breakpoints: [] });
  return { ws, dc, event };
}

// Sends a step request and returns [frame name, line] of the next stop
// (or 'end' when the program terminates instead).
async function step(dc, command) {
  const next = Promise.race([dc.waitForEvent('stopped'), dc.waitForEvent('terminated')]);
  await dc[command + 'Request']({ threadId: 1 });
  const event = await next;
  if (event.event === 'terminated') return 'end';
  assert.strictEqual(event.body.reason, 'step');
  const top = await h.topFrame(dc);
  return [top.name, top.line];
}

test('next steps over calls and a generator loop, then returns to the caller', async (t) => {
  const { dc } = await start(t, [{ line: 13 }]);
  const seen = [];
  for (let i = 0; i < 11; i++) {
    const where = await step(dc, 'next');
    seen.push(where);
    if (where === 'end') break;
  }
  assert.deepStrictEqual(seen, [
    ['main', 12], ['main', 13], ['main', 12], ['main', 14], ['main', 15], ['main', 16],
    ['main', 17], ['<module>', 19], ['<module>', 20], 'end']);
});

test('stepIn enters a generator at each resume and leaves it at each yield', async (t) => {
  const { dc } = await start(t, [{ line: 12 }]);
  const seen = [];
  for (let i = 0; i < 6; i++) seen.push(await step(dc, 'stepIn'));
  // The first resume starts at the loop; a yield shows the consumer's line;
  // the next resume goes on after the yield, back to the loop head.
  assert.deepStrictEqual(seen, [
    ['gen', 2], ['gen', 3], ['main', 12], ['main', 13], ['main', 12], ['gen', 2]]);
});

test('stepIn and stepOut through recursion show each level and return values', async (t) => {
  const { dc } = await start(t, [{ line: 14 }]);
  assert.deepStrictEqual(await step(dc, 'stepIn'), ['fact', 6]);
  assert.deepStrictEqual(await step(dc, 'next'), ['fact', 8]);
  assert.deepStrictEqual(await step(dc, 'stepIn'), ['fact', 6]);
  let st = await dc.stackTraceRequest({ threadId: 1 });
  assert.deepStrictEqual(st.body.stackFrames.map((f) => [f.name, f.line]),
    [['fact', 6], ['fact', 8], ['main', 14], ['<module>', 19]]);
  const inner = await h.locals(dc, st.body.stackFrames[0].id);
  assert.strictEqual(inner.n.value, '2');
  // Out of fact(2): shown in fact(3) at the call, with fact(2)'s value.
  assert.deepStrictEqual(await step(dc, 'stepOut'), ['fact', 8]);
  st = await dc.stackTraceRequest({ threadId: 1 });
  let vars = await h.locals(dc, st.body.stackFrames[0].id);
  assert.strictEqual(vars.n.value, '3');
  assert.strictEqual(vars['(return) fact'].value, '2');
  assert.deepStrictEqual(await step(dc, 'stepOut'), ['main', 14]);
  vars = await h.locals(dc, (await h.topFrame(dc)).id);
  assert.strictEqual(vars['(return) fact'].value, '6');
  assert.deepStrictEqual(await step(dc, 'next'), ['main', 15]);
  vars = await h.locals(dc, (await h.topFrame(dc)).id);
  assert.strictEqual(vars.f.value, '6');
  assert.strictEqual(vars['(return) fact'], undefined);   // only at the stop after the return
});

test('return values: after a next off the end, at a yield, a None; none for a frame an exception left', async (t) => {
  const program = [
    'def nothing():',            // 1
    '    x = 1',                 // 2
    'def boom():',               // 3
    '    raise ValueError(7)',   // 4
    'def squares():',            // 5
    '    yield 4',               // 6
    'def main():',               // 7
    '    nothing()',             // 8
    '    try:',                  // 9
    '        boom()',            // 10
    '    except ValueError:',    // 11
    '        pass',              // 12
    '    for v in squares():',   // 13
    '        pass',              // 14
    "    return 'done'",         // 15
    'main()',                    // 16
    '',
  ].join('\n');
  const ws = h.workspace({ 'prog.py': program });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  dc.setMaxListeners(64);   // each step waits for 'terminated' too
  await h.launchTo(dc, ws.paths['prog.py'], [{ line: 8 }], {}, 'breakpoint');
  await dc.setBreakpointsRequest({ source: { path: ws.paths['prog.py'] }, breakpoints: [] });
  // [step, where, the '(return) ...' entries of the top frame's locals] at each stop.
  const seen = [];
  for (const command of ['stepIn', 'next', 'next', 'next', 'stepIn', 'next', 'next', 'next',
    'stepIn', 'next', 'next', 'next', 'next', 'next']) {
    const where = await step(dc, command);
    const vars = await h.locals(dc, (await h.topFrame(dc)).id);
    const returns = Object.keys(vars).filter((k) => k.startsWith('(return)'))
      .map((k) => [k, vars[k].value]);
    seen.push([command, where, returns]);
  }
  assert.deepStrictEqual(seen, [
    ['stepIn', ['nothing', 2], []],
    ['next', ['main', 8], [['(return) nothing', 'None']]],
    ['next', ['main', 9], []],
    ['next', ['main', 10], []],
    ['stepIn', ['boom', 4], []],
    ['next', ['main', 11], []],                // boom was left by its exception: no value
    ['next', ['main', 12], []],
    ['next', ['main', 13], []],
    ['stepIn', ['squares', 6], []],
    ['next', ['main', 13], [['(return) squares', '4']]],   // the value yielded
    ['next', ['main', 14], []],
    ['next', ['main', 13], []],
    ['next', ['main', 15], []],
    ['next', ['<module>', 16], [['(return) main', "'done'"]]],
  ]);
});

test('justMyCode steps over the standard library; without it stepIn enters it', async (t) => {
  await t.test('justMyCode (default)', async (t2) => {
    const { dc } = await start(t2, [{ line: 16 }]);
    assert.deepStrictEqual(await step(dc, 'stepIn'), ['main', 17]);
  });
  await t.test('justMyCode false', async (t2) => {
    const { dc } = await start(t2, [{ line: 16 }], { justMyCode: false });
    const where = await step(dc, 'stepIn');
    assert.strictEqual(where[0], 'dumps');
    const top = await h.topFrame(dc);
    assert.match(top.source.path, /json[\\/]__init__\.py$/);
  });
});

test('stopOnEntry stops at the first line; stepOut from the module runs to the end', async (t) => {
  const ws = h.workspace({ 'prog.py': PROGRAM });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  const output = h.collect(dc, 'output');
  const { event } = await h.launchTo(dc, ws.paths['prog.py'], null, { stopOnEntry: true }, 'entry');
  assert.strictEqual(event.body.threadId, 1);
  assert.deepStrictEqual([(await h.topFrame(dc)).line], [1]);
  const exited = dc.waitForEvent('exited');
  assert.strictEqual(await step(dc, 'stepOut'), 'end');
  assert.strictEqual((await exited).body.exitCode, 0);
  assert.strictEqual(output.filter((e) => e.body.category === 'stdout').map((e) => e.body.output)
    .join(''), '16\n');
});
