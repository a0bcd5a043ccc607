// The connection form's values and the record that a save sends. Whatever the form does not show
// goes back exactly as it was loaded, so saving never clears TLS options, certificates or the
// source that ties a record to a gateway route.
import { Protocol, type Connection, type Record } from '../../lib/types';

export type ProtocolChoice = 'TCP' | 'UDP';

export interface FormValues {
  name: string;
  protocol: ProtocolChoice;
  remoteAddress: string;
  /** undefined while the field has never been touched when adding; null as loaded. */
  localAddress: string | null | undefined;
  halvenUrl: string | null;
  autostart: boolean;
  tags: string[];
}

export function emptyForm(): FormValues {
  return {
    name: '',
    protocol: 'TCP',
    remoteAddress: '',
    localAddress: undefined,
    halvenUrl: '',
    autostart: false,
    tags: [],
  };
}

/** The form's values after loading `record`; only `tags` is taken when it has no connection. */
export function formFromRecord(current: FormValues, record: Record): FormValues {
  const values = { ...current, tags: [...(record.tags ?? [])] };
  const conn = record.conn;
  if (!conn) return values;
  return {
    ...values,
    name: conn.name ?? '',
    remoteAddress: conn.remoteAddr,
    localAddress: conn.listenAddr,
    halvenUrl: conn.halvenUrl,
    autostart: conn.autostart === true,
    protocol: conn.protocol === Protocol.UDP ? 'UDP' : 'TCP',
  };
}

function connectionFrom(values: FormValues, base: Partial<Connection>): Partial<Connection> {
  const conn: Partial<Connection> = {
    ...base,
    name: values.name,
    remoteAddr: values.remoteAddress,
    halvenUrl: values.halvenUrl,
    autostart: values.autostart,
    protocol: values.protocol === 'UDP' ? Protocol.UDP : Protocol.TCP,
  };
  if (values.localAddress === undefined) delete conn.listenAddr;
  else conn.listenAddr = values.localAddress;
  return conn;
}

/**
 * The record to save. When adding: the form's values alone, without id or source. When editing:
 * the loaded record (if one arrived) with the route's id, the selected tags and the shown fields
 * of its connection replaced.
 */
export function recordToSave(values: FormValues, edit: { id: string; loaded: Record | null } | null): Partial<Record> {
  if (edit === null) return { tags: [...values.tags], conn: connectionFrom(values, {}) as Connection };
  const loaded = edit.loaded;
  return {
    ...(loaded ?? {}),
    id: edit.id,
    tags: [...values.tags],
    conn: connectionFrom(values, loaded?.conn ?? {}) as Connection,
  };
}
