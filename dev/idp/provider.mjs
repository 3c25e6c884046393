// Configuration of the OpenID Connect provider: one public native client (the launcher), PKCE,
// rotating refresh tokens, revocation, and JWT access tokens for exactly one resource, the game
// API base URL.
import crypto from 'node:crypto';
import Provider, { errors } from 'oidc-provider';

import { findAccountRecord, profileClaims } from './accounts.mjs';

export const CLIENT_ID = 'talvex-launcher';
export const SCOPES = ['openid', 'offline_access', 'profile', 'email', 'groups'];

// settings: { issuer, apiResource, signingJwk, accessTokenTtl() }
export function createProvider(settings) {
  const configuration = {
    clients: [{
      client_id: CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: ['http://127.0.0.1/callback'],
    }],
    jwks: { keys: [settings.signingJwk] },
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    scopes: SCOPES,
    claims: {
      openid: ['sub', 'amr'],
      profile: ['name', 'preferred_username'],
      email: ['email', 'email_verified'],
      groups: ['groups'],
    },
    // The launcher reads the profile from the ID token itself.
    conformIdTokenClaims: false,
    async findAccount(_ctx, id) {
      const account = findAccountRecord(id);
      if (!account) return undefined;
      return { accountId: account.sub, claims: async () => profileClaims(account) };
    },
    async extraTokenClaims(_ctx, token) {
      const account = findAccountRecord(token.accountId);
      if (!account || token.kind !== 'AccessToken') return undefined;
      return { ...profileClaims(account), amr: token.amr ?? account.amr };
    },
    interactions: { url: (_ctx, interaction) => `/interaction/${interaction.uid}` },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      // /me is served by the stack itself: the built-in one refuses audience-bound tokens.
      userinfo: { enabled: false },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => settings.apiResource,
        useGrantedResource: () => true,
        getResourceServerInfo(_ctx, resource) {
          if (resource !== settings.apiResource) throw new errors.InvalidTarget();
          return {
            scope: SCOPES.join(' '),
            audience: settings.apiResource,
            accessTokenFormat: 'jwt',
            accessTokenTTL: settings.accessTokenTtl(),
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    pkce: { required: () => true },
    rotateRefreshToken: true,
    ttl: {
      AccessToken: () => settings.accessTokenTtl(),
      AuthorizationCode: 60,
      IdToken: 3600,
      RefreshToken: 14 * 24 * 3600,
      Grant: 14 * 24 * 3600,
      Session: 14 * 24 * 3600,
      Interaction: 600,
    },
    routes: {
      authorization: '/auth',
      token: '/token',
      revocation: '/token/revocation',
      jwks: '/jwks',
    },
    renderError(ctx, out) {
      ctx.type = 'application/json';
      ctx.body = out;
    },
  };
  return new Provider(settings.issuer, configuration);
}
