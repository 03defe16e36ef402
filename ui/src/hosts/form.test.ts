import { describe, expect, it } from 'vitest';
import { defaultForm, formFromHost, formPort, hostFromForm, testParamsFromForm, testResultText } from './form';
import type { Host } from '../lib/hosts';

const saved: Host = { id: 'h1', name: 'gpu', hostname: 'gpu.lan', port: 2222, username: 'ann', authMethod: 'password', keyPath: '', password: 's3cret' };

describe('host form', () => {
  it('an empty name stores the hostname; an empty or 0 port stores 22', () => {
    for (const port of ['', 0, null, '0', ' ']) {
      const host = hostFromForm({ ...defaultForm(), hostname: 'box', username: 'root', port }, undefined, () => 'new-id');
      expect(host).toMatchObject({ id: 'new-id', name: 'box', port: 22, authMethod: 'key' });
    }
    expect(formPort('2200')).toBe(2200);
  });

  it('editing keeps the id; the saved password never reaches the form and an empty field keeps it', () => {
    const form = formFromHost(saved);
    expect(form.password).toBe('');
    expect(form.port).toBe(2222);
    const kept = hostFromForm({ ...form, name: 'renamed' }, saved, () => 'unused');
    expect(kept).toEqual({ ...saved, name: 'renamed' });
    const changed = hostFromForm({ ...form, password: 'new' }, saved, () => 'unused');
    expect(changed.password).toBe('new');
  });

  it('a test sends the form as it stands, with agent and 22 as its defaults', () => {
    expect(testParamsFromForm({ ...defaultForm(), hostname: 'h', username: 'u', authMethod: '', port: '' }, undefined)).toEqual({
      hostname: 'h',
      port: 22,
      username: 'u',
      authMethod: 'agent',
      keyPath: '',
      password: '',
    });
    expect(testParamsFromForm(formFromHost(saved), saved).password).toBe('s3cret');
  });

  it('test result lines', () => {
    expect(testResultText({ ok: true, message: 'Connection successful' })).toBe('Connection successful');
    expect(testResultText({ ok: false, error: 'Connection test failed' })).toBe('Error: Connection test failed');
  });
});
