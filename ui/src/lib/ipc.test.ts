import './testing/fake-bridge.js';
import { beforeEach, describe, expect, it } from 'vitest';
import * as ipc from './ipc';
import contract from './command-contract.json';
import { ANY_CHANNEL, compareCall, ipcCases } from './testing/ipc-cases';

const fake = window.__quorlFake;

interface ContractArg {
  key: string;
  type: string;
  required: boolean;
}

const commands = contract.commands as { name: string; caller: string; status: string; args: ContractArg[] }[];
const camel = (name: string) => name.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

beforeEach(() => fake.reset());

describe('wrappers', () => {
  it.each(ipcCases.map((row) => [row.name, row] as const))('%s', async (_name, row) => {
    fake.respond(row.cmd, () => null);
    await row.call(ipc);
    expect(fake.calls).toHaveLength(1);
    expect(compareCall(fake.calls[0], row)).toEqual([]);
  });

  it('pass rejections through unchanged', async () => {
    const text = 'Session not found: 7f0c1d2e-0000-4000-8000-000000000000';
    fake.respond('session_kill', () => {
      throw text;
    });
    await expect(ipc.sessionKill('7f0c1d2e')).rejects.toBe(text);
    await expect(ipc.sessionList()).rejects.toBe('Command session_list not found');
  });

  it('resolve with the native value as it is', async () => {
    const sessions = [{ id: 'a', name: 'one', status: 'running', tags: [] }];
    fake.respond('session_list', () => sessions);
    await expect(ipc.sessionList()).resolves.toEqual(sessions);
    fake.respond('fs_read_file', () => [0, 1, 255]);
    await expect(ipc.fsReadFile({ path: '/x' })).resolves.toEqual([0, 1, 255]);
  });
});

describe('command contract', () => {
  it('lists fifty distinct commands with names of 7 to 27 bytes', () => {
    const names = commands.map((c) => c.name);
    expect(new Set(names).size).toBe(50);
    for (const name of names) {
      expect(name.length).toBeGreaterThanOrEqual(7);
      expect(name.length).toBeLessThanOrEqual(27);
      expect([8, 23]).not.toContain(name.length);
    }
    expect(commands.filter((c) => c.caller !== 'none')).toHaveLength(40);
  });

  it('marks each command implemented (a native row) or planned', () => {
    for (const command of commands) {
      expect(Object.keys(contract.statuses), command.name).toContain(command.status);
    }
  });

  it('has exactly one wrapper per command the page calls through ipc', () => {
    const wrappers = Object.entries(ipc)
      .filter(([, value]) => typeof value === 'function')
      .map(([name]) => name)
      .sort();
    const expected = commands.filter((c) => c.caller === 'ipc').map((c) => camel(c.name)).sort();
    expect(wrappers).toEqual(expected);
  });

  it('is what the wrappers send: known keys, required keys present, values of the right type', () => {
    for (const command of commands.filter((c) => c.caller === 'ipc')) {
      const rows = ipcCases.filter((row) => row.cmd === command.name);
      expect(rows.length, command.name).toBeGreaterThan(0);
      for (const row of rows) {
        const known = new Map(command.args.map((a) => [a.key, a]));
        for (const [key, value] of Object.entries(row.args)) {
          const arg = known.get(key);
          expect(arg, `${row.name}: ${key}`).toBeDefined();
          if (value === null) continue;
          switch (arg!.type) {
            case 'string':
              expect(typeof value, `${row.name}: ${key}`).toBe('string');
              break;
            case 'u16':
              expect(Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 65535).toBe(true);
              break;
            case 'u64':
              expect(Number.isInteger(value) && (value as number) >= 0).toBe(true);
              break;
            case 'bool':
              expect(typeof value).toBe('boolean');
              break;
            case 'bytes':
              expect((value as number[]).every((b) => Number.isInteger(b) && b >= 0 && b <= 255)).toBe(true);
              break;
            case 'channel':
              expect(value).toBe(ANY_CHANNEL);
              break;
            case 'array':
              expect(Array.isArray(value)).toBe(true);
              break;
            case 'object':
              expect(typeof value === 'object' && !Array.isArray(value)).toBe(true);
              break;
            default:
              throw new Error(`unknown type ${arg!.type}`);
          }
        }
        for (const arg of command.args.filter((a) => a.required)) {
          expect(Object.keys(row.args), `${row.name} lacks ${arg.key}`).toContain(arg.key);
        }
      }
    }
  });
});
