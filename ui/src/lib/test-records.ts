import type { Connection, Record } from './types';

/** A connection's optional members as the API process answers them when they are absent. */
export const absentMembers = {
  name: null,
  protocol: null,
  listenAddr: null,
  halvenUrl: null,
  clientCert: null,
  clientCertFromStore: null,
  autostart: null,
  tlsOptions: null,
} satisfies Omit<Connection, 'remoteAddr'>;

/** A record as the API process lists it, for tests: `conn` names the members that are set. */
export function storedRecord(id: string | null, conn: Partial<Connection> = {}, tags: string[] = []): Record {
  return { id, tags, source: null, conn: { ...absentMembers, protocol: 1, remoteAddr: 'gw.example:443', ...conn } };
}
