// Inspection over DAP: threads, scopes, variables of every kind with
// paging, safe reprs, evaluate, setVariable, setExpression, completions,
// source, loadedSources and modules.
'use strict';
const assert = require('node:assert');
const { test } = require('node:test');
const h = require('./helpers');

const PROGRAM = [
  'import threading, time',                       // 1
  'class Slotted(object):',                       // 2
  "    __slots__ = ('a', 'b')",                   // 3
  '    def __init__(self):',                      // 4
  '        self.a = 1',                           // 5
  'class Old:',                                   // 6
  '    def __init__(self):',                      // 7
  '        self.z = [1, 2]',                      // 8
  'class BadRepr(object):',                       // 9
  '    def __repr__(self):',                      // 10
  "        raise ValueError('no repr for you')",  // 11
  'class Obj(object):',                           // 12
  '    def __init__(self):',                      // 13
  "        self.name = 'obj'",                    // 14
  "        self.items = {'k': (1, 2)}",           // 15
  'stop = threading.Event()',                     // 16
  'worker = threading.Thread(target=stop.wait, name="worker")', // 17
  'worker.start()',                               // 18
  'def inspect_me():',                            // 19
  '    big = range(1000000)',                     // 20
  "    text = 'x' * 5000",                        // 21
  "    d = {'one': 1, 2: 'two', (3, 4): [5]}",    // 22
  '    s = set([7])',                             // 23
  '    slotted = Slotted()',                      // 24
  '    old = Old()',                              // 25
  '    bad = BadRepr()',                          // 26
  '    obj = Obj()',                              // 27
  '    n = 5',                                    // 28
  '    return n',                                 // 29
  'result = inspect_me()',                        // 30
  'stop.set()',                                   // 31
  "print 'result', result",                       // 32
  '',
].join('\n');

async function stopped(t, extraFiles) {
  const files = Object.assign({ 'prog.py': PROGRAM }, extraFiles || {});
  const ws = h.workspace(files);
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  await h.launchTo(dc, ws.paths['prog.py'], [{ line: 29 }], {}, 'breakpoint');
  const top = await h.topFrame(dc);
  const vars = await h.locals(dc, top.id);
  return { ws, dc, top, vars };
}

test('threads: the traced thread and the others, said to be running', async (t) => {
  const { dc } = await stopped(t);
  const r = await dc.threadsRequest();
  assert.strictEqual(r.body.threads[0].id, 1);
  assert.strictEqual(r.body.threads[0].name, 'MainThread');
  assert.ok(r.body.threads.some((th) => th.name === 'worker (running)'), JSON.stringify(r.body));
  const other = r.body.threads.find((th) => th.name === 'worker (running)');
  await h.expectError(dc.stackTraceRequest({ threadId: other.id }), /running/);
});

test('scopes and variables of lists, dicts, sets, slots, old-style and other instances', async (t) => {
  const { dc, top, vars } = await stopped(t);
  const scopes = await dc.scopesRequest({ frameId: top.id });
  assert.deepStrictEqual(scopes.body.scopes.map((s) => s.name), ['Locals', 'Globals']);
  const globals = await h.vars(dc, scopes.body.scopes[1].variablesReference);
  assert.ok(globals.Slotted && globals.inspect_me && !globals.__builtins__);
  assert.deepStrictEqual(Object.keys(vars).sort(),
    ['bad', 'big', 'd', 'n', 'obj', 'old', 's', 'slotted', 'text'].sort());
  assert.strictEqual(vars.n.value, '5');
  assert.strictEqual(vars.n.type, 'int');
  assert.strictEqual(vars.bad.value, '<repr failed: ValueError: no repr for you>');
  assert.ok(vars.text.value.length < 400 && vars.text.value.endsWith('...'), vars.text.value);
  const d = await h.vars(dc, vars.d.variablesReference);
  assert.deepStrictEqual(Object.keys(d).sort(), ["'one'", '(3, 4)', '2'].sort());
  assert.strictEqual(d["'one'"].value, '1');
  assert.strictEqual(d['(3, 4)'].evaluateName, 'd[(3, 4)]');
  const s = await h.vars(dc, vars.s.variablesReference);
  assert.deepStrictEqual(Object.values(s).map((v) => v.value), ['7']);
  const slotted = await h.vars(dc, vars.slotted.variablesReference);
  assert.strictEqual(slotted.a.value, '1');
  assert.match(slotted.b.value, /AttributeError/);
  const old = await h.vars(dc, vars.old.variablesReference);
  assert.strictEqual(old.z.value, '[1, 2]');
  const z = await h.vars(dc, old.z.variablesReference);
  assert.deepStrictEqual([z['0'].value, z['1'].value, z['1'].evaluateName], ['1', '2', 'old.z[1]']);
  const obj = await h.vars(dc, vars.obj.variablesReference);
  assert.deepStrictEqual([obj.name.value, obj.items.value], ["'obj'", "{'k': (1, 2)}"]);
  assert.strictEqual(vars.old.type, 'Old');
});

test('a million-item list opens and pages at once', async (t) => {
  const { dc, vars } = await stopped(t);
  assert.strictEqual(vars.big.indexedVariables, 1000000);
  assert.match(vars.big.value, /^\[0, 1, 2, .*\.\.\.\]$/);
  const started = Date.now();
  const last = await h.vars(dc, vars.big.variablesReference,
    { filter: 'indexed', start: 999998, count: 2 });
  const first = await h.vars(dc, vars.big.variablesReference, { filter: 'indexed', start: 0, count: 100 });
  const elapsed = Date.now() - started;
  assert.deepStrictEqual(Object.keys(last), ['999998', '999999']);
  assert.strictEqual(last['999999'].value, '999999');
  assert.strictEqual(Object.keys(first).length, 100);
  const named = await h.vars(dc, vars.big.variablesReference, { filter: 'named' });
  assert.deepStrictEqual(named, {});
  assert.ok(elapsed < 2000, `paging took ${elapsed} ms`);
});

test('evaluate for hover, watch and repl; errors; statements write locals back', async (t) => {
  const { ws, dc, top } = await stopped(t);
  const output = h.collect(dc, 'output');
  const hover = await dc.evaluateRequest({ expression: 'n * 2', frameId: top.id, context: 'hover' });
  assert.deepStrictEqual([hover.body.result, hover.body.type], ['10', 'int']);
  const watch = await dc.evaluateRequest({ expression: 'obj', frameId: top.id, context: 'watch' });
  assert.ok(watch.body.variablesReference > 0);
  const items = await h.vars(dc, watch.body.variablesReference);
  assert.strictEqual(items.name.value, "'obj'");
  await h.expectError(dc.evaluateRequest({ expression: 'missing_name', frameId: top.id, context: 'watch' }),
    /NameError: name 'missing_name' is not defined/);
  await h.expectError(dc.evaluateRequest({ expression: 'n +', frameId: top.id, context: 'hover' }),
    /SyntaxError/);
  await h.expectError(dc.evaluateRequest({ expression: 'n = 1', frameId: top.id, context: 'hover' }),
    /SyntaxError/);
  const stmt = await dc.evaluateRequest({ expression: "n = 42\nprint 'set', n", frameId: top.id,
    context: 'repl' });
  assert.strictEqual(stmt.body.result, '');
  assert.deepStrictEqual(output.map((e) => [e.body.category, e.body.output]), [['stdout', 'set 42\n']]);
  const value = await dc.evaluateRequest({ expression: 'n', frameId: top.id, context: 'repl' });
  assert.strictEqual(value.body.result, '42');
  // The written-back local is what the function returns.
  await dc.setFunctionBreakpointsRequest({ breakpoints: [] });
  const terminated = dc.waitForEvent('terminated');
  const ended = new Promise((resolve) => {
    dc.on('output', (e) => { if (/result 42/.test(e.body.output)) resolve(); });
  });
  await dc.setBreakpointsRequest({ source: { path: ws.paths['prog.py'] }, breakpoints: [] });
  await dc.continueRequest({ threadId: 1 });
  await ended;
  await terminated;
});

test('setVariable and setExpression change the program', async (t) => {
  const { ws, dc, top, vars } = await stopped(t);
  const scopes = await dc.scopesRequest({ frameId: top.id });
  const set = await dc.setVariableRequest({ variablesReference: scopes.body.scopes[0].variablesReference,
    name: 'n', value: 'n + 2' });
  assert.deepStrictEqual([set.body.value, set.body.type], ['7', 'int']);
  const item = await dc.setVariableRequest({ variablesReference: vars.d.variablesReference,
    name: "'one'", value: '"uno"' });
  assert.strictEqual(item.body.value, "'uno'");
  const attr = await dc.setVariableRequest({ variablesReference: vars.obj.variablesReference,
    name: 'name', value: "'renamed'" });
  assert.strictEqual(attr.body.value, "'renamed'");
  const expr = await dc.customRequest('setExpression', { expression: 'old.z[0]', value: '100', frameId: top.id });
  assert.strictEqual(expr.body.value, '100');
  const check = await dc.evaluateRequest({ expression: "(n, d['one'], obj.name, old.z)",
    frameId: top.id, context: 'watch' });
  assert.strictEqual(check.body.result, "(7, 'uno', 'renamed', [100, 2])");
  await h.expectError(dc.setVariableRequest({ variablesReference: vars.d.variablesReference,
    name: 'nope', value: '1' }), /No key nope/);
  await h.expectError(dc.setVariableRequest({ variablesReference: 999999, name: 'n', value: '1' }),
    /Unknown variables reference/);
  const ended = new Promise((resolve) => {
    dc.on('output', (e) => { if (/result 7/.test(e.body.output)) resolve(); });
  });
  await dc.setBreakpointsRequest({ source: { path: ws.paths['prog.py'] }, breakpoints: [] });
  await dc.continueRequest({ threadId: 1 });
  await ended;
});

test('completions of names and attributes in the repl', async (t) => {
  const { dc, top } = await stopped(t);
  const names = await dc.completionsRequest({ text: 'sl', column: 3, frameId: top.id });
  assert.ok(names.body.targets.some((c) => c.label === 'slotted'), JSON.stringify(names.body));
  const attrs = await dc.completionsRequest({ text: 'x = obj.na', column: 11, frameId: top.id });
  assert.deepStrictEqual(attrs.body.targets.map((c) => c.label), ['name']);
  assert.deepStrictEqual([attrs.body.targets[0].start, attrs.body.targets[0].length], [9, 2]);
  const builtins = await dc.completionsRequest({ text: 'len', column: 4, frameId: top.id });
  assert.ok(builtins.body.targets.some((c) => c.label === 'len'));
});

test('source of code without a file; loadedSources and modules', async (t) => {
  const generated = [
    "SRC = 'def generated():\\n    value = 6 * 7\\n    return value\\n'",
    "exec compile(SRC, '<generated>', 'exec')",
    '',
  ].join('\n');
  const program = PROGRAM.replace('import threading, time', 'import threading, time\n' + generated)
    .replace("print 'result', result", "print 'result', result, generated()");
  const ws = h.workspace({ 'prog.py': program });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  // "print ..., generated()" is now line 35.
  await h.launchTo(dc, ws.paths['prog.py'], [{ line: 35 }], {}, 'breakpoint');
  const next = dc.waitForEvent('stopped');
  await dc.stepInRequest({ threadId: 1 });
  await next;
  const top = await h.topFrame(dc);
  assert.deepStrictEqual([top.name, top.line], ['generated', 2]);
  assert.ok(top.source.sourceReference > 0);
  assert.strictEqual(top.source.path, undefined);
  const src = await dc.sourceRequest({ sourceReference: top.source.sourceReference });
  const lines = src.body.content.split('\n');
  // One comment line per line of code, the constant folded by the compiler.
  assert.match(lines[0], /<generated> has no source/);
  assert.strictEqual(lines[1], '# LOAD_CONST STORE_FAST');
  assert.strictEqual(lines[2], '# LOAD_FAST RETURN_VALUE');
  const file = await dc.sourceRequest({ source: { path: ws.paths['prog.py'] }, sourceReference: 0 });
  assert.strictEqual(file.body.content, program);
  const loaded = await dc.customRequest('loadedSources', {});
  assert.ok(loaded.body.sources.some((s) => s.path === ws.paths['prog.py']));
  assert.ok(loaded.body.sources.some((s) => /threading\.py$/.test(s.path)));
  const modules = await dc.customRequest('modules', { startModule: 0, moduleCount: 5 });
  assert.strictEqual(modules.body.modules.length, 5);
  assert.ok(modules.body.totalModules > 5);
  const all = await dc.customRequest('modules', {});
  assert.ok(all.body.modules.some((m) => m.name === 'threading'));
  await h.expectError(dc.sourceRequest({ sourceReference: 12345 }), /Unknown source reference/);
});

test('module events: new modules as they load, and a reload', async (t) => {
  const program = [
    'import helper',            // 1
    'reload(helper)',           // 2
    'x = helper.value',         // 3
    '',
  ].join('\n');
  const ws = h.workspace({ 'prog.py': program, 'helper.py': 'value = 3\n' });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  const modules = h.collect(dc, 'module');
  const sources = h.collect(dc, 'loadedSource');
  // A breakpoint keeps tracing on, so that the tracer sees the reload run.
  await h.launchTo(dc, ws.paths['prog.py'], [{ line: 3 }], {}, 'breakpoint');
  const helper = modules.filter((e) => e.body.module.name === 'helper').map((e) => e.body.reason);
  assert.deepStrictEqual(helper, ['new', 'changed']);
  assert.ok(sources.some((e) => e.body.source.path === ws.paths['helper.py']));
});
