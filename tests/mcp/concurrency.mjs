// 32 calls in flight, the 33rd refused as a protocol error; once the 32 are
// answered the next call is accepted at once, though the loop was waiting for
// its line while they finished.
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  assert, endlessSleep, eventually, host, requestOptions, scenario, Session, vorn,
} from './sdk_client.mjs';

await scenario(async () => {
  const s = await new Session().connect();
  await s.call('vorn_exec', { id: 'slow', host, command: endlessSleep() });
  await eventually('slow running', async () =>
    (await s.call('vorn_operation', { action: 'status', id: 'slow' })).value.state === 'running');

  const waits = Array.from({ length: 32 }, () =>
    s.call('vorn_operation', { action: 'wait', id: 'slow', timeout_ms: 90000 }));
  const refused = await s.client
    .callTool({ name: 'vorn_operation', arguments: { action: 'status', id: 'slow' } }, undefined, requestOptions)
    .then(() => null, (e) => e);
  assert.ok(refused instanceof McpError, `the 33rd call was not refused: ${refused}`);
  assert.equal(refused.code, -32000);
  assert.match(refused.message, /MCP concurrency limit reached; request was not dispatched/);

  // The command line reaches the same daemon; the waits end with the cancel.
  vorn(['op', 'cancel', 'slow']);
  const answers = await Promise.all(waits);
  for (const a of answers) {
    assert.equal(a.value.state, 'cancelled', a.text);
    assert.equal(a.isError, true, a.text);
  }
  const ids = s.messages.filter((m) => m.result?.structuredContent?.state === 'cancelled').map((m) => m.id);
  assert.equal(new Set(ids).size, 32);

  const next = await s.call('vorn_operation', { action: 'status', id: 'slow' });
  assert.equal(next.value.state, 'cancelled', next.text);
  await s.close();
});
