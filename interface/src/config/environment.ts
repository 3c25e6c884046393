import type { BuildSettings } from './settings';
import { stripTrailingSlashes } from '../lib/text';

export type Channel = 'live' | 'test';
export const CHANNELS: readonly Channel[] = ['live', 'test'];

export function isChannel(value: unknown): value is Channel {
  return value === 'live' || value === 'test';
}

export interface EnvironmentConfig {
  channel: Channel;
  realm: Channel;
  cdnDomain: string;
  manifestUrl: string;
  apiUrl: string;
  apiResourceUrl: string;
  oidcIssuerUrl: string;
  accountPortalUrl: string;
  cmsUrl: string;
  launchArgs: string[];
}


/** The API URL without its trailing "/" and without a final realm segment. */
export function apiResourceFrom(apiUrl: string): string {
  return stripTrailingSlashes(apiUrl).replace(/\/realms\/(live|test)$/, '');
}

export function buildEnvironmentConfig(channel: Channel, settings: BuildSettings): EnvironmentConfig {
  const cdnDomain = stripTrailingSlashes(settings.CDN_URL);
  const apiUrl = channel === 'live' ? settings.API_LIVE_URL || settings.API_URL : settings.API_TEST_URL;
  return {
    channel,
    realm: channel,
    cdnDomain,
    manifestUrl: `${cdnDomain}/${channel}/manifest.json`,
    apiUrl,
    apiResourceUrl: apiResourceFrom(apiUrl),
    oidcIssuerUrl: stripTrailingSlashes(settings.OIDC_ISSUER_URL),
    accountPortalUrl: settings.ACCOUNT_PORTAL_URL,
    cmsUrl: settings.CMS_URL,
    launchArgs: ['--api', apiUrl],
  };
}
