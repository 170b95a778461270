// Calls that fail come back as tool results with isError and an error of
// code, message and (when there is one) hint; the SDK sees no protocol error.
import { existsSync } from 'node:fs';

import { assert, host, remoteDir, scenario, Session } from './sdk_client.mjs';

const wait = { action: 'wait', id: 'x' };
const cases = [
  ['vorn_nope', {}, 'unknown tool'],
  ['VORN_EXEC', { host, command: 'true' }, 'unknown tool'],
  ['vorn_exec', { host, command: 'true', bogus: 1 }, "unknown argument 'bogus'"],
  // Names are checked before values.
  ['vorn_file', { action: 'read', host: 5, backup: true }, "unknown argument 'backup'"],
  ['vorn_file', { action: 'write', host, path: '/x', content_b64: '' }, "unknown argument 'content_b64'"],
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
  ['vorn_operation', { id: 'x' }, "missing string 'action'"],
  ['vorn_operation', { action: 1 }, "missing string 'action'"],
  ['vorn_file', { action: 'list', host, path: '/' }, 'unsupported action'],
  ['vorn_operation', { action: 'list', id: 'x' }, "'id' does not apply to action 'list'"],
  ['vorn_session', { action: 'read', id: 'x', text: 'y' }, "'text' does not apply to action 'read'"],
  ['vorn_file', { action: 'write', host, path: `${remoteDir}/w` }, 'write requires content'],
  ['vorn_file', { action: 'read', host }, /^invalid vorn_file arguments: .*path/],
  ['vorn_exec', { host }, /command/],
  ['vorn_hosts', { all: true }, 'vorn_hosts takes no arguments'],
];

await scenario(async () => {
  const s = await new Session().connect();
  for (const [tool, args, message] of cases) {
    const e = await s.refused(tool, args, 'USAGE', message);
    assert.deepEqual(Object.keys(e), ['code', 'message'], `${tool}: made here, without a hint`);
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

  // Failures of the engine and the host store keep their own code, message and hint.
  const unknownHost = await s.call('vorn_exec', { host: 'nosuchhost', command: 'true' });
  assert.equal(unknownHost.isError, true, unknownHost.text);
  assert.deepEqual(Object.keys(unknownHost.value.error), ['code', 'message', 'hint'], unknownHost.text);
  assert.equal(unknownHost.value.error.code, 'NOT_FOUND');
  assert.equal(unknownHost.value.error.message, "unknown host alias 'nosuchhost'");
  assert.match(unknownHost.value.error.hint, /vorn host list/);
  await s.refused('vorn_operation', { action: 'status', id: 'nosuch' }, 'NOT_FOUND', "operation 'nosuch' not found");

  // Calls without a tool name.
  for (const p of [{}, { name: 5 }]) {
    const bad = await s.client.request({ method: 'tools/call', params: p },
      (await import('@modelcontextprotocol/sdk/types.js')).CallToolResultSchema, { timeout: 150_000 });
    assert.deepEqual(bad.structuredContent, { error: { code: 'USAGE', message: 'tool name is required' } });
  }
  await s.close();
});
