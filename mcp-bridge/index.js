#!/usr/bin/env node
// The agent bridge: a stdio MCP server that lets a coding agent running in
// one Quorl terminal see and drive the other terminals of its workspace
// through the app's localhost API.
//
//   node index.js --port-file <data dir>/orchestrator.port
//                 [--workspace <id>] [--self-session <id>]
//
// The port file is read on every call, so a restarted app is found again.
// The agent's own session is never listed and never written to.
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

export function parseArgs(argv) {
  const opts = { portFile: undefined, workspace: undefined, selfSession: undefined };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    const value = argv[i + 1];
    if (key === '--port-file' || key === '--workspace' || key === '--self-session') {
      if (value === undefined) throw new Error(`${key} needs a value`);
      if (key === '--port-file') opts.portFile = value;
      else if (key === '--workspace') opts.workspace = value;
      else opts.selfSession = value;
      i++;
    } else {
      throw new Error(`unknown argument: ${key}`);
    }
  }
  if (!opts.portFile) throw new Error('--port-file is required');
  return opts;
}

// Session ids compared in one form: 32 lower-case hex digits.
export function sessionKey(id) {
  return String(id).toLowerCase().replace(/^urn:uuid:/, '').replace(/[{}-]/g, '');
}

// The app's version: the build writes version.json beside this script from
// the project version.
function appVersion() {
  return JSON.parse(readFileSync(new URL('./version.json', import.meta.url), 'utf8')).version;
}

async function readPort(portFile) {
  let text;
  try {
    text = await readFile(portFile, 'utf8');
  } catch (e) {
    throw new Error(`Quorl is not running (cannot read ${portFile}: ${e.code ?? e.message})`);
  }
  const port = Number(text.trim());
  if (!/^\d{1,5}$/.test(text.trim()) || port < 1 || port > 65535) {
    throw new Error(`Quorl's port file ${portFile} holds no port`);
  }
  return port;
}

function makeApi(opts) {
  return async function call(method, path, body) {
    const port = await readPort(opts.portFile);
    const url = new URL(`http://127.0.0.1:${port}${path}`);
    if (opts.workspace !== undefined) url.searchParams.set('workspace', opts.workspace);
    let res;
    try {
      res = await fetch(url, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      throw new Error(`Quorl is not answering on port ${port}: ${e.cause?.code ?? e.message}`);
    }
    const text = await res.text();
    if (!res.ok) throw new Error(`${res.status} ${text}`);
    return text;
  };
}

const TOOLS = [
  {
    name: 'list_sessions',
    description: 'List the other terminal sessions of this workspace with their status (idle, busy or waiting).',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'read_terminal',
    description: 'Read the recent output of a terminal session (its last 32 KB).',
    inputSchema: {
      type: 'object',
      properties: { session_id: { type: 'string', description: 'The session id from list_sessions' } },
      required: ['session_id'],
    },
  },
  {
    name: 'write_terminal',
    description: 'Type text into a terminal session; end it with \\n to run a command.',
    inputSchema: {
      type: 'object',
      properties: {
        session_id: { type: 'string', description: 'The session id from list_sessions' },
        text: { type: 'string', description: 'The text to type' },
      },
      required: ['session_id', 'text'],
    },
  },
];

export function createServer(opts) {
  const api = makeApi(opts);
  const self = opts.selfSession === undefined ? undefined : sessionKey(opts.selfSession);
  const server = new Server({ name: 'quorl', version: appVersion() }, { capabilities: { tools: {} } });

  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));

  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args = {} } = request.params;
    const text = (t) => ({ content: [{ type: 'text', text: t }] });
    try {
      const id = typeof args.session_id === 'string' ? args.session_id : undefined;
      switch (name) {
        case 'list_sessions': {
          const sessions = JSON.parse(await api('GET', '/orchestrator/sessions'));
          return text(JSON.stringify(sessions.filter((s) => sessionKey(s.id) !== self), null, 2));
        }
        case 'read_terminal': {
          if (!id) throw new Error('session_id is required');
          const read = JSON.parse(await api('GET', `/orchestrator/read/${encodeURIComponent(id)}`));
          return text(read.content);
        }
        case 'write_terminal': {
          if (!id) throw new Error('session_id is required');
          if (typeof args.text !== 'string') throw new Error('text is required');
          if (self !== undefined && sessionKey(id) === self) {
            throw new Error('Refusing to write into the orchestrator\'s own session');
          }
          await api('POST', `/orchestrator/write/${encodeURIComponent(id)}`, { text: args.text });
          return text('ok');
        }
        default:
          throw new Error(`Unknown tool: ${name}`);
      }
    } catch (e) {
      return { content: [{ type: 'text', text: e.message }], isError: true };
    }
  });
  return server;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`quorl mcp-bridge: ${e.message}\n`);
    process.exit(2);
  }
  await createServer(opts).connect(new StdioServerTransport());
}

main();
