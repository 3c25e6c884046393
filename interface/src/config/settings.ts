// Build-time settings, injected by vite.config.ts from the CMake-generated settings file.
export interface BuildSettings {
  VERSION: string;
  CDN_URL: string;
  OIDC_ISSUER_URL: string;
  ACCOUNT_PORTAL_URL: string;
  API_URL: string;
  API_LIVE_URL: string;
  API_TEST_URL: string;
  CMS_URL: string;
  SITE_URL: string;
}

declare const __TALVEX_SETTINGS__: BuildSettings;

export const buildSettings: BuildSettings = Object.freeze({ ...__TALVEX_SETTINGS__ });

/** Version reported when the shell cannot tell its own. */
export const BUILT_IN_LAUNCHER_VERSION = buildSettings.VERSION || '0.16.5';

/** Fixed links of the interface. */
export const COMMUNITY_INVITE_URL = 'https://discord.gg/talvex';
export const WIKI_URL = 'https://wiki.talvex.com';
/** Public site used when neither the site nor the account page is configured. */
export const BUILT_IN_SITE_URL = 'https://talvex.com';
/** Social handles named by the (currently hidden) social tooltips. */
export const SOCIAL_HANDLES = Object.freeze({ x: '@talvexgame', instagram: '@talvexgame', facebook: 'talvexgame' });

/** Host of the identity provider, used in the sign-in texts. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url.replace(/^[a-z]+:\/\//i, '').replace(/\/.*$/, '');
  }
}
