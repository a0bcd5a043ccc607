// Turning a gateway's routes into connection records and keeping the stored route records in
// step with them. A record that came from a route is known by its source, "portal-route-" and
// the route's id; nothing else in the interface writes such a source.

import * as commandLayer from '../../lib/commands';
import type { Connection, PortalRoute, Record, Selector } from '../../lib/types';
import { deepDefaults, deepEqual } from './deep';

export const ROUTE_SOURCE_PREFIX = 'portal-route-';

export type { PortalRoute };

/** A record as the sync builds it: the members a route gives, before any merge. */
export type RouteRecord = Omit<Partial<Record>, 'conn'> & { conn?: Partial<Connection> | null };

export interface RouteDefaults {
  tags: string[];
}

/** The commands the sync needs, in the shape of the page's command layer. */
export interface SyncCommands {
  listRecords(selector: Selector): Promise<Record[]>;
  deleteRecords(selector: Selector): Promise<unknown>;
  upsertRecord(record: Record): Promise<unknown>;
}

// A leading "udp+" is dropped; otherwise the first "tcp+", wherever it stands.
const SCHEME_PREFIX = /^(udp[+])|(tcp[+])(.*?)$/;

/** One route as a record; throws when the route's address is not an absolute URL. */
export function routeToRecord(
  defaults: RouteDefaults,
  route: Pick<PortalRoute, 'id' | 'name' | 'type' | 'from'>,
): RouteRecord {
  const address = route.from.replace(SCHEME_PREFIX, (...groups) => groups[3] ?? '');
  const url = new URL(address);
  const conn: Partial<Connection> = {
    name: route.name,
    protocol: route.type === 'udp' ? 2 : 1,
  };
  if (url.pathname === '/') {
    conn.remoteAddr = url.host;
  } else {
    conn.remoteAddr = url.pathname.slice(1);
    conn.halvenUrl = url.href;
  }
  return deepDefaults({ source: ROUTE_SOURCE_PREFIX + route.id, conn } as RouteRecord, defaults);
}

/** Later entries with the same key replace earlier ones but keep the first one's place. */
function byKey<T>(entries: Iterable<[string, T]>): Map<string, T> {
  const map = new Map<string, T>();
  for (const [key, value] of entries) map.set(key, value);
  return map;
}

const ALL: Selector = { all: true, ids: [], tags: [] };

/**
 * Deletes the stored route records whose route is gone, saves new and changed ones, and
 * answers every stored record afterwards. Each call is awaited before the next one starts, and
 * all routes are converted before anything is changed.
 */
export async function syncRoutes(
  defaults: RouteDefaults,
  routes: readonly Pick<PortalRoute, 'id' | 'name' | 'type' | 'from'>[],
  commands: SyncCommands = commandLayer,
): Promise<Record[]> {
  const records = await commands.listRecords({ ...ALL, ids: [], tags: [] });
  const stored = byKey(
    (records ?? [])
      .filter((r) => typeof r.source === 'string' && r.source.startsWith(ROUTE_SOURCE_PREFIX))
      .map((r): [string, Record] => [r.source as string, r]),
  );
  const built = byKey(
    routes
      .filter((route) => route.type === 'tcp' || route.type === 'udp')
      .map((route) => routeToRecord(defaults, route))
      .map((r): [string, RouteRecord] => [r.source as string, r]),
  );

  for (const [source, record] of stored) {
    if (!built.has(source)) {
      await commands.deleteRecords({ ids: [record.id as string], all: false, tags: [] });
    }
  }
  for (const [source, record] of built) {
    const previous = stored.get(source);
    if (previous === undefined) {
      await commands.upsertRecord(record as Record);
      continue;
    }
    const merged = deepDefaults(record, previous);
    if (!deepEqual(merged, previous)) await commands.upsertRecord(merged as Record);
  }
  return await commands.listRecords({ ...ALL, ids: [], tags: [] });
}
