// What every SDK scenario shares: `vorn mcp` spawned by the official SDK's
// stdio transport, every message it sends recorded as it came off the pipe,
// tool results unpacked, and the checks that hold for any session.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export { assert };

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the GoogleTest fixture sets it)`);
  return v;
}

export const vornExe = required('VORN_EXE');
export const home = required('VORN_HOME');
/// The saved test host, its secret's value and a folder on it that its user may write.
export const host = process.env.VORN_TEST_HOST ?? '';
export const secret = process.env.VORN_TEST_SECRET ?? '';
export const remoteDir = process.env.VORN_TEST_REMOTE_DIR ?? '';

// The SDK's 60 s default is below the tools' 90,000 ms maxima.
export const requestOptions = { timeout: 150_000 };

export const daemonPidPath = join(home, 'run', 'daemon.pid');
export function daemonPid() {
  return existsSync(daemonPidPath) ? Number(readFileSync(daemonPidPath, 'utf8').trim()) : null;
}

/// The command line against the same home, with this process's whole environment
/// and `extraEnv`; its standard output.
export function vorn(args, extraEnv = {}) {
  return execFileSync(vornExe, ['--home', home, ...args], {
    env: { ...process.env, ...extraEnv },
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
}

/// Polls `probe` until it returns a truthy value; generous, so a loaded machine
/// only makes it slower.
export async function eventually(what, probe, limitMs = 120_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export class Session {
  constructor() {
    this.stdout = ''; // every byte the server wrote on standard output
    this.errors = []; // transport and protocol errors (a line that is not JSON-RPC lands here)
    this.stderr = '';
    this.closedByServer = false;
  }

  /// Spawns `vorn mcp` the way an MCP client configuration does: the SDK's
  /// short default environment plus the data home.
  async connect(env = {}) {
    this.transport = new StdioClientTransport({
      command: vornExe,
      args: ['mcp'],
      env: { VORN_HOME: home, ...env },
      stderr: 'pipe',
    });
    this.transport.stderr.on('data', (d) => {
      this.stderr += d.toString();
    });
    // Keep the lines as they came off the pipe: the SDK's schemas rebuild
    // every message, so key orders are seen only here.
    const start = this.transport.start.bind(this.transport);
    this.transport.start = async () => {
      await start();
      this.transport._process.stdout.on('data', (d) => {
        this.stdout += d.toString();
      });
    };
    this.client = new Client({ name: 'vorn-sdk-tests', version: '1.0.0' }, { capabilities: {} });
    this.client.onerror = (e) => this.errors.push(e);
    this.client.onclose = () => {
      this.closedByServer = true;
    };
    await this.client.connect(this.transport, requestOptions);
    this.child = this.transport._process;
    return this;
  }

  /// A tool call's result: the structured content, isError, and the text
  /// checked to say the same as the structured content.
  async call(name, args) {
    const params = args === undefined ? { name } : { name, arguments: args };
    const r = await this.client.callTool(params, undefined, requestOptions);
    assert.deepEqual(Object.keys(r), ['content', 'structuredContent', 'isError'], `${name} result keys`);
    assert.equal(r.content.length, 1);
    assert.equal(r.content[0].type, 'text');
    assert.deepStrictEqual(JSON.parse(r.content[0].text), r.structuredContent, `${name} text and structure`);
    assert.equal(typeof r.isError, 'boolean');
    return { value: r.structuredContent, isError: r.isError, text: r.content[0].text };
  }

  /// A call that must fail inside the tool result with this code and message.
  async refused(name, args, code, message) {
    const r = await this.call(name, args);
    const what = `${name} ${JSON.stringify(args)}: ${r.text}`;
    assert.equal(r.isError, true, what);
    assert.deepEqual(Object.keys(r.value), ['error'], what);
    assert.equal(r.value.error.code, code, what);
    if (message instanceof RegExp) {
      assert.match(r.value.error.message, message, what);
    } else {
      assert.equal(r.value.error.message, message, what);
    }
    return r.value.error;
  }

  /// Ends the session as the SDK does (end of input, then signals after 2 s
  /// each) and checks that the server ended by itself: its pipes closed and it
  /// exited with 0 before the SDK's first 2 s grace ran out.
  async close() {
    const child = this.child;
    await this.client.close();
    assert.equal(this.closedByServer, true,
      'vorn mcp did not close its pipes after end of input (something it started holds them)');
    assert.equal(child.signalCode, null, 'vorn mcp was killed');
    assert.equal(child.exitCode, 0, `vorn mcp exit status; stderr: ${this.stderr}`);
    this.checkWire();
  }

  /// The server's messages so far, parsed in the order of their keys on the wire.
  get messages() {
    const lines = this.stdout.split('\n');
    lines.pop(); // what follows the last line feed
    return lines.map((l) => JSON.parse(l));
  }

  /// Every line on standard output was one JSON-RPC message that the SDK took.
  checkWire() {
    assert.deepEqual(this.errors.map(String), [], 'transport or protocol errors');
    assert.ok(this.stdout === '' || this.stdout.endsWith('\n'), 'output ends inside a line');
    for (const line of this.stdout.split('\n').slice(0, -1)) {
      let m;
      assert.doesNotThrow(() => { m = JSON.parse(line); }, `not JSON: ${line}`);
      assert.equal(m.jsonrpc, '2.0', line);
      assert.ok('id' in m && ('result' in m || 'error' in m), `not an answer: ${line}`);
    }
  }
}

const sleeps = [];
/// A remote command that runs until something ends it, for a scenario that needs one
/// still running when it acts (a short sleep can end first on a loaded machine):
/// `sleep` weeks long, of a number of seconds that no other test, nor another test
/// run beside this one, uses. The test host is this machine: those still running
/// when the scenario ends are killed then.
export function endlessSleep() {
  sleeps.push(`sleep ${2000000 + (process.pid % 100000) * 10 + sleeps.length}`);
  return sleeps[sleeps.length - 1];
}

/// Runs a scenario; the exit status is what the GoogleTest fixture reads.
export async function scenario(body) {
  let code = 0;
  try {
    await body();
  } catch (e) {
    console.error(e?.stack ?? String(e));
    code = 1;
  }
  for (const command of sleeps) spawnSync('pkill', ['-f', `^${command}$`]);
  process.exit(code);
}
