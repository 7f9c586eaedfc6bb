// Bad input: malformed frames, unknown commands, requests out of order or
// without their arguments, breakpoints in missing files, expressions that
// do not compile.  Each gets an error response and the session goes on;
// a launch client that vanishes ends the program.
'use strict';
const assert = require('node:assert');
const { test } = require('node:test');
const h = require('./helpers');

const PROGRAM = [
  'def f(a):',            // 1
  '    b = a + 1',        // 2
  '    return b',         // 3
  'x = f(1)',             // 4
  "print 'value', x",     // 5
  '',
].join('\n');

// Every message the adapter sends, in order (responses to raw frames
// included, which the client would otherwise drop).
function record(dc) {
  const messages = [];
  const dispatch = dc.dispatch.bind(dc);
  dc.dispatch = (body) => { messages.push(JSON.parse(body)); dispatch(body); };
  return messages;
}

function raw(dc, text) {
  dc.outputStream.write(text);
}

function frame(object) {
  const body = JSON.stringify(object);
  return `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

async function responseTo(messages, seq) {
  for (let i = 0; i < 200; i++) {
    const found = messages.find((m) => m.type === 'response' && m.request_seq === seq);
    if (found) return found;
    await h.sleep(10);
  }
  throw new Error(`no response to ${seq}: ${JSON.stringify(messages)}`);
}

async function errorsAfter(messages, count) {
  for (let i = 0; i < 200; i++) {
    const errors = messages.filter((m) => m.type === 'response' && m.success === false);
    if (errors.length >= count) return errors;
    await h.sleep(10);
  }
  throw new Error(`fewer than ${count} errors: ${JSON.stringify(messages)}`);
}

test('malformed frames and requests get error responses; the session goes on', async (t) => {
  const ws = h.workspace({ 'prog.py': PROGRAM });
  const dc = await h.launchClient();
  t.after(async () => { await dc.stop(); ws.cleanup(); });
  const messages = record(dc);
  // Before initialize.
  raw(dc, frame({ seq: 900, type: 'request', command: 'threads' }));
  const early = await responseTo(messages, 900);
  assert.strictEqual(early.success, false);
  assert.match(early.message, /before 'initialize'/);
  await dc.initializeRequest();
  // Malformed header, a body that is not JSON, JSON that is not a request.
  raw(dc, 'Content-Length: abc\r\n\r\n');
  raw(dc, 'Content-Length: 24\r\n\r\n{"seq": 901, "type": xx}');
  raw(dc, frame([1, 2, 3]));
  raw(dc, frame({ seq: 902, type: 'request' }));
  raw(dc, frame({ seq: 903, type: 'request', command: 'evaluate', arguments: 'oops' }));
  raw(dc, 'garbage without any header at all\r\n\r\n');
  const errors = await errorsAfter(messages, 7);
  const texts = errors.slice(1).map((m) => m.message);
  assert.match(texts[0], /Malformed Content-Length 'abc'/);
  assert.match(texts[1], /Malformed message body/);
  assert.strictEqual(errors[2].request_seq, 901);
  assert.match(texts[2], /not a JSON object/);
  assert.match(texts[3], /no 'command'/);
  assert.match(texts[4], /'arguments' is not an object/);
  assert.match(texts[5], /Malformed/);
  // Unknown commands and missing arguments.
  await h.expectError(dc.customRequest('fooBar', {}), /Unknown request 'fooBar'/);
  await h.expectError(dc.setBreakpointsRequest({}), /Missing argument 'source'/);
  await h.expectError(dc.setBreakpointsRequest({ source: { path: ws.dir + '/missing.py' },
    breakpoints: [{ line: 1 }] }), /No such file: .*missing\.py/);
  await h.expectError(dc.launchRequest({}), /Missing argument 'program'/);
  await h.expectError(dc.launchRequest({ program: ws.dir + '/nothere.py' }), /Program not found/);
  await h.expectError(dc.stackTraceRequest({ threadId: 1 }), /needs a stopped program/);
  await h.expectError(dc.setExceptionBreakpointsRequest({ filters: ['sometimes'] }),
    /Unknown exception filter/);
  // The session still works: run to a breakpoint and evaluate.
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest({ program: ws.paths['prog.py'] });
  await initialized;
  await dc.setBreakpointsRequest({ source: { path: ws.paths['prog.py'] }, breakpoints: [{ line: 3 }] });
  const stopped = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  await stopped;
  const top = await h.topFrame(dc);
  await h.expectError(dc.evaluateRequest({ expression: 'b +* 2', frameId: top.id, context: 'watch' }),
    /SyntaxError/);
  await h.expectError(dc.evaluateRequest({ frameId: top.id }), /Missing argument 'expression'/);
  await h.expectError(dc.scopesRequest({}), /Missing argument 'frameId'/);
  await h.expectError(dc.scopesRequest({ frameId: 424242 }), /Unknown frame id/);
  await h.expectError(dc.variablesRequest({}), /Missing argument 'variablesReference'/);
  raw(dc, 'Content-Length: 5\r\n\r\n{bad}');
  await errorsAfter(messages, 20);
  const value = await dc.evaluateRequest({ expression: 'b', frameId: top.id, context: 'watch' });
  assert.strictEqual(value.body.result, '2');
  const output = new Promise((resolve) => {
    dc.on('output', (e) => { if (/value 2/.test(e.body.output)) resolve(); });
  });
  await dc.continueRequest({ threadId: 1 });
  await output;
});

test('a launch client that vanishes ends the program', async (t) => {
  const ws = h.workspace({ 'prog.py': PROGRAM });
  const dc = await h.launchClient();
  t.after(() => ws.cleanup());
  await h.launchTo(dc, ws.paths['prog.py'], [{ line: 2 }], {}, 'breakpoint');
  const adapter = dc._adapterProcess;
  const exited = new Promise((resolve) => adapter.on('exit', (code) => resolve(code)));
  adapter.stdin.end();
  const code = await exited;
  assert.notStrictEqual(code, null, 'the adapter exited by itself');
});

test('terminate ends a launched program that is running', async (t) => {
  const ws = h.workspace({ 'prog.py': 'import time\nprint "up"\nwhile True:\n    time.sleep(0.05)\n' });
  const dc = await h.launchClient();
  t.after(() => ws.cleanup());
  const up = new Promise((resolve) => dc.on('output', (e) => { if (/up/.test(e.body.output)) resolve(); }));
  await dc.initializeRequest();
  const initialized = dc.waitForEvent('initialized');
  await dc.launchRequest({ program: ws.paths['prog.py'] });
  await initialized;
  await dc.configurationDoneRequest();
  await up;
  const adapter = dc._adapterProcess;
  const exited = new Promise((resolve) => adapter.on('exit', (code) => resolve(code)));
  const terminated = dc.waitForEvent('terminated');
  await dc.terminateRequest({});
  await terminated;
  assert.notStrictEqual(await exited, null);
});
