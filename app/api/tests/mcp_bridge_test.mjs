// End to end with a real MCP client: the headless app serves the API, its
// orchestrator_setup writes .mcp.json, and the SDK's own client starts the
// bridge exactly as that file says and speaks MCP to it over stdio.
//
//   node mcp_bridge_test.mjs --bin-dir BUILD/bin --bridge-dir BUILD/share/quorl/mcp-bridge
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { startHeadlessApp, waitFor } from './headless_app.mjs';

const arg = (name) => process.argv[process.argv.indexOf(name) + 1];
const binDir = path.resolve(arg('--bin-dir'));
const bridgeDir = path.resolve(arg('--bridge-dir'));
const require = createRequire(path.join(bridgeDir, 'package.json'));
const { Client } = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/index.js')));
const { StdioClientTransport } = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/stdio.js')));

const app = await startHeadlessApp(binDir, 'qmcp-');
const { home, env, call } = app;
let client;
try {
  const ws = 'ws-mcp';
  // Sessions as the front end makes them: created, then attached by a view.
  const session = async (workspaceId) => {
    const id = (await call('session_create', { workspaceId })).id;
    await call('session_attach', { sessionId: id, onOutput: 'view' });
    return id;
  };
  const self = await session(ws);
  const other = await session(ws);
  const stranger = await session('elsewhere');
  const project = fs.mkdtempSync(path.join(home, 'project-'));
  await call('orchestrator_setup', { cwd: project, workspaceId: ws, sessionId: self });
  const mcp = JSON.parse(fs.readFileSync(path.join(project, '.mcp.json'), 'utf8'));
  const server = mcp.mcpServers.quorl;
  assert.equal(server.command, 'node');
  assert.equal(server.args.length, 7);

  const transport = new StdioClientTransport({ command: server.command, args: server.args, env, stderr: 'inherit' });
  client = new Client({ name: 'quorl-e2e', version: '1.0.0' });
  await client.connect(transport);

  const tools = (await client.listTools()).tools.map((t) => t.name).sort();
  assert.deepEqual(tools, ['list_sessions', 'read_terminal', 'write_terminal']);

  const listed = JSON.parse((await client.callTool({ name: 'list_sessions', arguments: {} })).content[0].text);
  assert.deepEqual(listed.map((s) => s.id), [other], 'only the other session of the workspace');

  const written = await client.callTool({
    name: 'write_terminal',
    arguments: { session_id: other, text: 'echo agent-ok > ~/out\n' },
  });
  assert.equal(written.isError, undefined, JSON.stringify(written));
  const out = path.join(home, 'out');
  await waitFor(() => fs.existsSync(out) && fs.readFileSync(out, 'utf8') === 'agent-ok\n', '~/out');

  await client.callTool({ name: 'write_terminal', arguments: { session_id: other, text: 'cat ~/out\n' } });
  await waitFor(async () => {
    const r = await client.callTool({ name: 'read_terminal', arguments: { session_id: other } });
    return !r.isError && r.content[0].text.split('agent-ok').length >= 3;  // the echo line, the typed cat, its output
  }, 'read_terminal to show agent-ok');

  const selfWrite = await client.callTool({ name: 'write_terminal', arguments: { session_id: self.toUpperCase(), text: 'x' } });
  assert.equal(selfWrite.isError, true);
  const foreign = await client.callTool({ name: 'read_terminal', arguments: { session_id: stranger } });
  assert.equal(foreign.isError, true);
  assert.match(foreign.content[0].text, /^403 Session not in this workspace/);
  console.log('mcp bridge e2e: ok');
} finally {
  if (client) await client.close().catch(() => {});
  await app.close();
}
