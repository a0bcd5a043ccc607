import { describe, expect, it } from 'vitest';
import type { Record } from '../../lib/types';
import { emptyForm, formFromRecord, recordToSave } from './form-record';

const stored = (over: Partial<Record['conn']> = {}, record: Partial<Record> = {}): Record => ({
  id: 'r1',
  tags: ['a'],
  source: 'portal-route-7',
  conn: {
    name: 'db',
    protocol: 2,
    remoteAddr: 'db.internal:5432',
    listenAddr: ':5432',
    halvenUrl: 'https://gw.example/db.internal:5432',
    clientCert: { cert: [1, 2], key: null, info: null },
    clientCertFromStore: { issuerFilter: 'CN=x', subjectFilter: null },
    autostart: null,
    tlsOptions: { caCert: [3] },
    ...over,
  },
  ...record,
});

describe('the record a save sends', () => {
  it('when adding leaves out an untouched local address and sends an empty gateway URL', () => {
    const values = { ...emptyForm(), name: ' ssh ', remoteAddress: 'box:22', tags: ['x'] };
    expect(recordToSave(values, null)).toEqual({
      tags: ['x'],
      conn: { name: ' ssh ', remoteAddr: 'box:22', halvenUrl: '', autostart: false, protocol: 1 },
    });
  });

  it('when adding sends an emptied local address as the empty text', () => {
    const values = { ...emptyForm(), localAddress: '', protocol: 'UDP' as const, autostart: true };
    expect(recordToSave(values, null).conn).toMatchObject({ listenAddr: '', protocol: 2, autostart: true });
  });

  it('when editing carries back the source, the gateway URL, TLS options and certificates', () => {
    const record = stored();
    const values = { ...formFromRecord(emptyForm(), record), name: 'renamed', tags: ['b'] };
    expect(recordToSave(values, { id: 'r1', loaded: record })).toEqual({
      ...record,
      tags: ['b'],
      conn: { ...record.conn, name: 'renamed', autostart: false },
    });
  });

  it('when editing a record without a connection builds one from the form alone', () => {
    const record = stored(undefined, { conn: null, tags: ['t'] });
    const values = { ...formFromRecord(emptyForm(), record), name: 'n', remoteAddress: 'h:1' };
    expect(values.tags).toEqual(['t']);
    expect(recordToSave(values, { id: 'r1', loaded: record })).toEqual({
      id: 'r1',
      tags: ['t'],
      source: 'portal-route-7',
      conn: { name: 'n', remoteAddr: 'h:1', halvenUrl: '', autostart: false, protocol: 1 },
    });
  });

  it('when editing after a failed load sends the route id with what the form holds', () => {
    const values = { ...emptyForm(), name: 'n', remoteAddress: 'h:1' };
    expect(recordToSave(values, { id: 'create', loaded: null })).toMatchObject({ id: 'create', tags: [] });
  });
});

describe('loading a record into the form', () => {
  it.each<[unknown, 'TCP' | 'UDP']>([
    [2, 'UDP'],
    [1, 'TCP'],
    [0, 'TCP'],
    [null, 'TCP'],
  ])('shows protocol %j as %s', (protocol, shown) => {
    expect(formFromRecord(emptyForm(), stored({ protocol: protocol as number })).protocol).toBe(shown);
  });

  it('shows a missing name as empty and autostart on only when it is true', () => {
    const values = formFromRecord(emptyForm(), stored({ name: null, autostart: true }));
    expect(values.name).toBe('');
    expect(values.autostart).toBe(true);
  });
});
