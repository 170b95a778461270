// Calls that fail come back as tool results with isError and an error of
// code, message and (when there is one) hint; the SDK sees no protocol error.
import { existsSync } from 'node:fs';

import { assert, host, remoteDir, scenario, Session } from './sdk_client.mjs';

const wait = { action: 'wait', id: 'x' };
const tools = 'the tools are vorn_hosts, vorn_exec, vorn_operation, vorn_session, vorn_file';
const execArgs = /^vorn_exec takes id, host, command, .*; required: host, command$/;
const fileArgs = /^vorn_file takes action, host, path, .*; required: action, host, path$/;
const operationActions = 'action is one of status, wait, read, cancel, list';
// Tool, arguments, message, and the hint naming what the call may use (none for a
// value of the wrong type or range).
const cases = [
  ['vorn_nope', {}, 'unknown tool', tools],
  ['VORN_EXEC', { host, command: 'true' }, 'unknown tool', tools],
  ['vorn_exec', { host, command: 'true', bogus: 1 }, "unknown argument 'bogus'", execArgs],
  // Names are checked before values.
  ['vorn_file', { action: 'read', host: 5, backup: true }, "unknown argument 'backup'", fileArgs],
  ['vorn_file', { action: 'write', host, path: '/x', content_b64: '' }, "unknown argument 'content_b64'", fileArgs],
  ['vorn_operation', { action: 'read', id: 'x', limit: 3 }, "'limit' is outside its supported range"],
  ['vorn_operation', { ...wait, timeout_ms: 90001 }, "'timeout_ms' is outside its supported range"],
  ['vorn_session', { action: 'read', id: 'x', timeout_ms: 90001 }, "'timeout_ms' is outside its supported range"],
  ['vorn_exec', { host, command: 'true', timeout_ms: 0 }, "'timeout_ms' is outside its supported range"],
  ['vorn_operation', { ...wait, timeout_ms: -5 }, "invalid type for 'timeout_ms'"],
  ['vorn_operation', { ...wait, timeout_ms: '1000' }, "invalid type for 'timeout_ms'"],
  ['vorn_operation', { ...wait, timeout_ms: 1000.5 }, "invalid type for 'timeout_ms'"],
  // null has no type an argument accepts.
  ['vorn_operation', { action: 'read', id: 'x', host: null }, "invalid type for 'host'"],
  ['vorn_exec', { host, command: 'true', sudo: 'yes' }, "invalid type for 'sudo'"],
  ['vorn_operation', { id: 'x' }, "missing string 'action'", operationActions],
  ['vorn_operation', { action: 1 }, "missing string 'action'", operationActions],
  ['vorn_file', { action: 'list', host, path: '/' }, 'unsupported action',
    'action is one of read, stat, ls, write, edit'],
  ['vorn_operation', { action: 'list', id: 'x' }, "'id' does not apply to action 'list'",
    "action 'list' takes no other argument"],
  ['vorn_session', { action: 'read', id: 'x', text: 'y' }, "'text' does not apply to action 'read'",
    "action 'read' takes id, timeout_ms, agent"],
  ['vorn_file', { action: 'write', host, path: `${remoteDir}/w` }, 'write requires content',
    "action 'write' takes host, path, sudo, content, mkdirs, expect_sha256"],
  ['vorn_file', { action: 'read', host }, /^invalid vorn_file arguments: .*path/,
    "action 'read' takes host, path, sudo, offset, limit"],
  ['vorn_exec', { host }, /command/, execArgs],
  ['vorn_hosts', { all: true }, 'vorn_hosts takes no arguments'],
];

await scenario(async () => {
  const s = await new Session().connect();
  for (const [tool, args, message, hint] of cases) {
    const e = await s.refused(tool, args, 'USAGE', message);
    if (hint === undefined) {
      assert.deepEqual(Object.keys(e), ['code', 'message'], `${tool}: no hint`);
    } else if (hint instanceof RegExp) {
      assert.match(e.hint, hint, tool);
    } else {
      assert.equal(e.hint, hint, tool);
    }
  }
  // Arguments that are not an object.
  const params = { name: 'vorn_file', arguments: null };
  const r = await s.client.callTool(params, undefined, { timeout: 150_000 });
  assert.equal(r.isError, true);
  assert.deepEqual(r.structuredContent, { error: { code: 'USAGE', message: 'arguments must be an object' } });

  // Refusals of the host store and the engine, which run nothing.
  const marker = `${remoteDir}/touched`;
  await s.refused('vorn_exec', { host: `x;touch ${marker}`, command: 'true' }, 'USAGE', /^invalid host name/);
  await s.refused('vorn_exec', { host: `$(touch ${marker})`, command: 'true' }, 'USAGE', /^invalid host name/);
  await s.refused('vorn_exec', { host, command: `touch ${marker}`, env: [['A B', '1']] },
    'USAGE', /^invalid environment variable name 'A B'/);
  await s.refused('vorn_exec', { host, command: `touch ${marker}`, env: [['A']] }, 'USAGE',
    'invalid length 1, expected a tuple of size 2');
  await s.refused('vorn_exec', { id: '../escape', host, command: `touch ${marker}` }, 'USAGE', /id/);
  assert.equal(existsSync(marker), false, 'a refused call ran something');

  // Failures of the engine and the host store keep their own code and message.
  const unknownHost = await s.call('vorn_exec', { host: 'nosuchhost', command: 'true' });
  assert.equal(unknownHost.isError, true, unknownHost.text);
  assert.deepEqual(Object.keys(unknownHost.value.error), ['code', 'message', 'hint'], unknownHost.text);
  assert.equal(unknownHost.value.error.code, 'NOT_FOUND');
  assert.equal(unknownHost.value.error.message, "unknown host alias 'nosuchhost'");
  // The hint names the tool that lists saved hosts, not the command line's listing.
  assert.match(unknownHost.value.error.hint, /^call vorn_hosts to see saved hosts; /);
  assert.doesNotMatch(unknownHost.value.error.hint, /vorn host list/);
  await s.refused('vorn_operation', { action: 'status', id: 'nosuch' }, 'NOT_FOUND', "operation 'nosuch' not found");

  // Calls without a tool name.
  for (const p of [{}, { name: 5 }]) {
    const bad = await s.client.request({ method: 'tools/call', params: p },
      (await import('@modelcontextprotocol/sdk/types.js')).CallToolResultSchema, { timeout: 150_000 });
    assert.deepEqual(bad.structuredContent, { error: { code: 'USAGE', message: 'tool name is required' } });
  }
  await s.close();
});
