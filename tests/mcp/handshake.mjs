// initialize, ping and tools/list through the SDK: the version it asks for, the
// server it meets, and the catalogue as sent, key order included.
import { readFileSync } from 'node:fs';

import { assert, scenario, Session } from './sdk_client.mjs';

const fixture = readFileSync(new URL('./fixtures/tools_list.json', import.meta.url), 'utf8').trimEnd();

await scenario(async () => {
  const s = await new Session().connect();

  // The SDK asks for 2025-11-25 and accepts the answer; the answer's keys as sent.
  const init = s.messages[0];
  assert.equal(JSON.stringify(init),
    '{"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},' +
    '"serverInfo":{"name":"vorn","version":"0.3.2"}},"jsonrpc":"2.0","id":0}');
  assert.deepEqual(s.client.getServerVersion(), { name: 'vorn', version: '0.3.2' });
  assert.deepEqual(s.client.getServerCapabilities(), { tools: {} });
  assert.equal(s.client.getInstructions(), undefined);

  // The SDK's initialized notification got no answer; ping does.
  assert.deepEqual(await s.client.ping(), {});
  assert.equal(JSON.stringify(s.messages.at(-1)), '{"result":{},"jsonrpc":"2.0","id":1}');

  const listed = await s.client.listTools(undefined, { timeout: 150_000 });
  assert.deepEqual(listed.tools.map((t) => t.name),
    ['vorn_hosts', 'vorn_exec', 'vorn_operation', 'vorn_session', 'vorn_file']);
  // What the SDK made of it, and the bytes behind it.
  assert.deepStrictEqual(listed, JSON.parse(fixture));
  const raw = s.messages.at(-1);
  assert.equal(JSON.stringify(raw.result), fixture);
  assert.deepEqual(Object.keys(raw), ['result', 'jsonrpc', 'id']);
  // Each schema is closed and lists what it requires; JSON Schema draft 4 allows no
  // empty list there, so a tool that requires nothing has none.
  for (const t of listed.tools) {
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    if (t.name === 'vorn_hosts') assert.equal(t.inputSchema.required, undefined);
    else assert.ok(t.inputSchema.required.length > 0, t.name);
  }
  assert.deepEqual(listed.tools[0].annotations, { readOnlyHint: true });

  // A second listing is the same.
  assert.deepStrictEqual(await s.client.listTools(), listed);
  await s.close();
});
