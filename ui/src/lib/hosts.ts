// A saved SSH host as the front end reads it, and the connection keys every
// command that reaches a host takes from it.
import type { HostParams } from './types';

export interface Host {
  id: string;
  name: string;
  hostname: string;
  port: number;
  username: string;
  authMethod: string;
  keyPath?: string;
  password?: string;
  [key: string]: unknown;
}

/** The connection keys of a saved host, the optional ones left out when unset. */
export function hostParams(host: Host): Required<Pick<HostParams, 'hostId' | 'hostname' | 'port' | 'username' | 'authMethod'>> & HostParams {
  const params: HostParams & { hostId: string; hostname: string; port: number; username: string; authMethod: string } = {
    hostId: host.id,
    hostname: host.hostname,
    port: host.port,
    username: host.username,
    authMethod: host.authMethod,
  };
  if (host.keyPath != null) params.keyPath = host.keyPath;
  if (host.password != null) params.password = host.password;
  return params;
}
