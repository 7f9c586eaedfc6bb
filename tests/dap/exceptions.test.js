// Exception stops over DAP: the raised and uncaught filters, exception
// options, SystemExit, exceptionInfo, one stop per unhandled exception.
'use strict';
const assert = require('node:assert');
const { test } = require('node:test');
const h = require('./helpers');

const PROGRAM = [
  'import sys',                          // 1
  'class AppError(Exception):',          // 2
  '    pass',                            // 3
  '',                                    // 4
  'def risky(kind):',                    // 5
  "    if kind == 'handled':",           // 6
  "        raise KeyError('inner')",     // 7
  "    if kind == 'app':",               // 8
  "        raise AppError('app failed')", // 9
  "    return {}['missing']",            // 10
  '',                                    // 11
  'def main():',                         // 12
  '    try:',                            // 13
  "        risky('handled')",            // 14
  '    except KeyError:',                // 15
  '        pass',                        // 16
  '    try:',                            // 17
  "        risky('app')",                // 18
  '    except AppError:',                // 19
  '        pass',                        // 20
  "    risky('unhandled')",              // 21
  '',                                    // 22
  'main()',                              // 23
  '',
].join('\n');

// Runs the program with the given exception settings; returns the stops
// as [frame name, line, description] and the exit code.
async function run(t, settings, program) {
  const ws = h.workspace({ 'prog.py': program || PROGRAM });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest({ program: ws.paths['prog.py'] });
  await initialized;
  if (settings) await dc.setExceptionBreakpointsRequest(settings);
  const exited = dc.waitForEvent('exited');
  const stops = [];
  let next = Promise.race([dc.waitForEvent('stopped'), dc.waitForEvent('terminated')]);
  await dc.configurationDoneRequest();
  for (let guard = 0; guard < 20; guard++) {
    const event = await next;
    if (event.event === 'terminated') break;
    assert.strictEqual(event.body.reason, 'exception');
    const top = await h.topFrame(dc);
    const info = await dc.exceptionInfoRequest({ threadId: 1 });
    stops.push([top.name, top.line, event.body.description, info.body.breakMode]);
    if (stops.length === 1) t.firstInfo = info.body;
    next = Promise.race([dc.waitForEvent('stopped'), dc.waitForEvent('terminated')]);
    await dc.continueRequest({ threadId: 1 });
  }
  return { stops, exitCode: (await exited).body.exitCode, dc };
}

test('uncaught (the default) stops once, where the unhandled exception is raised', async (t) => {
  const { stops, exitCode } = await run(t, null);
  assert.deepStrictEqual(stops, [['risky', 10, "KeyError: 'missing'", 'unhandled']]);
  assert.strictEqual(exitCode, 1);
  const info = t.firstInfo;
  assert.strictEqual(info.exceptionId, 'KeyError');
  assert.strictEqual(info.details.typeName, 'KeyError');
  assert.match(info.details.stackTrace, /line 21, in main[\s\S]*line 10, in risky[\s\S]*KeyError: 'missing'/);
});

test('raised stops at every raise; with uncaught too the unhandled one stops again', async (t) => {
  await t.test('raised', async (t2) => {
    const { stops } = await run(t2, { filters: ['raised'] });
    assert.deepStrictEqual(stops.map((s) => s.slice(0, 2).concat([s[3]])),
      [['risky', 7, 'always'], ['risky', 9, 'always'], ['risky', 10, 'always']]);
    assert.deepStrictEqual(stops.map((s) => s[2]),
      ["KeyError: 'inner'", 'AppError: app failed', "KeyError: 'missing'"]);
  });
  await t.test('raised and uncaught', async (t2) => {
    const { stops } = await run(t2, { filters: ['raised', 'uncaught'] });
    assert.deepStrictEqual(stops.map((s) => [s[0], s[1], s[3]]),
      [['risky', 7, 'always'], ['risky', 9, 'always'], ['risky', 10, 'always'],
        ['risky', 10, 'unhandled']]);
  });
  await t.test('none', async (t2) => {
    const { stops, exitCode } = await run(t2, { filters: [] });
    assert.deepStrictEqual([stops, exitCode], [[], 1]);
  });
});

test('exception options: always for a class, never for another', async (t) => {
  await t.test('always AppError', async (t2) => {
    const { stops } = await run(t2, { filters: ['uncaught'], exceptionOptions: [
      { path: [{ names: ['Python Exceptions'] }, { names: ['__main__.AppError'] }], breakMode: 'always' }] });
    assert.deepStrictEqual(stops.map((s) => [s[0], s[1], s[3]]),
      [['risky', 9, 'always'], ['risky', 10, 'unhandled']]);
  });
  await t.test('never KeyError', async (t2) => {
    const { stops, exitCode } = await run(t2, { filters: ['raised'], exceptionOptions: [
      { path: [{ names: ['Python Exceptions'] }, { names: ['KeyError'] }], breakMode: 'never' }] });
    assert.deepStrictEqual(stops.map((s) => [s[0], s[1]]), [['risky', 9]]);
    assert.strictEqual(exitCode, 1);
  });
});

test('SystemExit with code 0 or None never stops; another code is uncaught', async (t) => {
  const exiting = (code) => [
    'import sys',
    'def leave():',
    `    sys.exit(${code})`,
    'leave()',
    '',
  ].join('\n');
  for (const [code, status] of [['0', 0], ['', 0], ['None', 0]]) {
    const { stops, exitCode } = await run(t, { filters: ['raised', 'uncaught'] }, exiting(code));
    assert.deepStrictEqual([stops, exitCode], [[], status], `sys.exit(${code})`);
  }
  const { stops, exitCode } = await run(t, { filters: ['uncaught'] }, exiting('3'));
  assert.deepStrictEqual(stops.map((s) => [s[0], s[1], s[2]]), [['leave', 3, 'SystemExit: 3']]);
  assert.strictEqual(exitCode, 3);
});

test('an unhandled exception while tracing is off stops after the fact, from its traceback', async (t) => {
  // No breakpoint and only the uncaught filter: the program runs untraced.
  const program = [
    'def inner(values):',        // 1
    '    local = len(values)',   // 2
    '    return values[local]',  // 3
    'def outer():',              // 4
    '    return inner([1, 2])',  // 5
    'outer()',                   // 6
    '',
  ].join('\n');
  const ws = h.workspace({ 'prog.py': program });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  const output = h.collect(dc, 'output');
  const { event } = await h.launchTo(dc, ws.paths['prog.py'], null, {}, 'exception');
  assert.strictEqual(event.body.description, 'IndexError: list index out of range');
  const st = await dc.stackTraceRequest({ threadId: 1 });
  assert.deepStrictEqual(st.body.stackFrames.map((f) => [f.name, f.line]),
    [['inner', 3], ['outer', 5], ['<module>', 6]]);
  const vars = await h.locals(dc, st.body.stackFrames[0].id);
  assert.strictEqual(vars.local.value, '2');
  const exited = dc.waitForEvent('exited');
  const terminated = dc.waitForEvent('terminated');
  await dc.continueRequest({ threadId: 1 });
  assert.strictEqual((await exited).body.exitCode, 1);
  await terminated;
  const err = output.filter((e) => e.body.category === 'stderr').map((e) => e.body.output).join('');
  assert.match(err, /Traceback \(most recent call last\):\n  File ".*prog\.py", line 6, in <module>/);
  assert.match(err, /IndexError: list index out of range\n$/);
});

test('with justMyCode, a raise inside the library stops where it reaches the program', async (t) => {
  const program = [
    'import json',                 // 1
    'def parse():',                // 2
    '    try:',                    // 3
    "        json.loads('x y')",   // 4
    '    except ValueError:',      // 5
    '        return None',         // 6
    'parse()',                     // 7
    '',
  ].join('\n');
  const { stops, exitCode } = await run(t, { filters: ['raised'] }, program);
  assert.deepStrictEqual(stops.map((s) => [s[0], s[1], s[3]]), [['parse', 4, 'always']]);
  assert.match(stops[0][2], /^ValueError: No JSON object could be decoded/);
  assert.strictEqual(exitCode, 0);
});
