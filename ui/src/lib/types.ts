// JSON forms of the halven.cli messages as the core writes them for the page. Every member is
// always present; absent optional values arrive as null.

export enum Protocol {
  UNKNOWN = 0,
  TCP = 1,
  UDP = 2,
}

export interface CertificateName {
  country: string[];
  organization: string[];
  organizationalUnit: string[];
  locality: string[];
  province: string[];
  streetAddress: string[];
  postalCode: string[];
  serialNumber: string;
  commonName: string;
}

export interface KeyUsage {
  digitalSignature: boolean;
  contentCommitment: boolean;
  keyEncipherment: boolean;
  dataEncipherment: boolean;
  keyAgreement: boolean;
  certSign: boolean;
  crlSign: boolean;
  encipherOnly: boolean;
  decipherOnly: boolean;
  serverAuth: boolean;
  clientAuth: boolean;
}

export interface CertificateInfo {
  version: number;
  serial: string;
  issuer: CertificateName | null;
  subject: CertificateName | null;
  notBefore: string | null;
  notAfter: string | null;
  keyUsage: KeyUsage | null;
  dnsNames: string[];
  emailAddresses: string[];
  ipAddresses: string[];
  uris: string[];
  permittedDnsDomainsCritical: boolean;
  permittedDnsDomains: string[];
  excludedDnsDomains: string[];
  permittedIpRanges: string[];
  excludedIpRanges: string[];
  permittedEmailAddresses: string[];
  excludedEmailAddresses: string[];
  permittedUriDomains: string[];
  excludedUriDomains: string[];
  error: string | null;
}

export interface Certificate {
  cert: number[];
  key: number[] | null;
  info: CertificateInfo | null;
}

export interface ClientCertFromStore {
  issuerFilter: string | null;
  subjectFilter: string | null;
}

export type TlsOptions = { disableTlsVerification: boolean } | { caCert: number[] };

export interface Connection {
  name: string | null;
  protocol: number | null;
  remoteAddr: string;
  listenAddr: string | null;
  halvenUrl: string | null;
  clientCert: Certificate | null;
  clientCertFromStore: ClientCertFromStore | null;
  autostart: boolean | null;
  tlsOptions: TlsOptions | null;
}

export interface Record {
  id: string | null;
  tags: string[];
  conn: Connection | null;
  source: string | null;
}

export interface Selector {
  all: boolean;
  ids: string[];
  tags: string[];
}

export interface ExportRequest {
  format: number;
  removeTags: boolean;
  selector: Selector;
}

export interface UpdateRequest {
  connected: boolean;
  connectionIds: string[];
}

export interface ListenerStatus {
  listening: boolean;
  listen_addr: string | null;
  last_error: string | null;
}

export interface ListenerStatusResponse {
  listeners: { [connectionId: string]: ListenerStatus };
}

export interface PortalRoute {
  id: string;
  name: string;
  type: string;
  from: string;
  description: string;
  connectCommand: string | null;
  logoUrl: string;
}

/** The request of `fetch_routes`; its members are built by the gateway loading screen. */
export type FetchRoutesRequest = { [key: string]: unknown };

export interface ConnectionStatusUpdate {
  id: string;
  peerAddr: string | null;
  status: number;
  lastError: string | null;
  authUrl: string | null;
  ts: string | null;
}
