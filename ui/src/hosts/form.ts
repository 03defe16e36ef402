// The host manager's form and the rules that turn it into a host or a test.
import type { Host } from '../lib/hosts';

export interface HostForm {
  name: string;
  hostname: string;
  port: number | string | null;
  username: string;
  authMethod: string;
  keyPath: string;
  password: string;
}

export function defaultForm(): HostForm {
  return { name: '', hostname: '', port: 22, username: '', authMethod: 'key', keyPath: '', password: '' };
}

/**
 * The form of a host being edited. The saved password is never put back into
 * the page's fields: an empty password field means "keep the saved one".
 */
export function formFromHost(host: Host): HostForm {
  return {
    name: host.name ?? '',
    hostname: host.hostname ?? '',
    port: host.port ?? 22,
    username: host.username ?? '',
    authMethod: host.authMethod ?? 'key',
    keyPath: host.keyPath ?? '',
    password: '',
  };
}

/** Empty, 0 or unreadable: 22. */
export function formPort(port: HostForm['port']): number {
  const n = typeof port === 'number' ? port : Number(String(port ?? '').trim() || 0);
  return Number.isFinite(n) && n !== 0 ? n : 22;
}

export function formComplete(form: HostForm): boolean {
  return form.hostname !== '' && form.username !== '';
}

function password(form: HostForm, editing: Host | undefined): string {
  return form.password !== '' ? form.password : (editing?.password ?? '');
}

/** The host the primary button saves: the edited host's id, else a new one. */
export function hostFromForm(form: HostForm, editing: Host | undefined, newId: () => string): Host {
  return {
    id: editing?.id ?? newId(),
    name: form.name || form.hostname || '',
    hostname: form.hostname,
    port: formPort(form.port),
    username: form.username,
    authMethod: form.authMethod || 'key',
    keyPath: form.keyPath,
    password: password(form, editing),
  };
}

/** The arguments of host_test for the form as it stands. */
export function testParamsFromForm(form: HostForm, editing: Host | undefined) {
  return {
    hostname: form.hostname,
    port: formPort(form.port),
    username: form.username,
    authMethod: form.authMethod || 'agent',
    keyPath: form.keyPath,
    password: password(form, editing),
  };
}

/** The result line's text for a test outcome. */
export function testResultText(outcome: { ok: true; message: string } | { ok: false; error: unknown }): string {
  return outcome.ok ? outcome.message : `Error: ${typeof outcome.error === 'string' ? outcome.error : String(outcome.error)}`;
}
