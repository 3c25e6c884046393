// The local identity provider. Besides the provider's routes it serves /me (the account's
// claims for a valid access token) and /__control (request counts, issued tokens, token endpoint mode, access
// token lifetime) for tests.
import crypto from 'node:crypto';
import { exportJWK, generateKeyPair, jwtVerify } from 'jose';

import { ACCOUNTS, findAccountRecord, profileClaims } from './accounts.mjs';
import { handleInteraction } from './interactions.mjs';
import { createProvider } from './provider.mjs';
import { listen, parseOptions, readJsonBody, RequestCounter, requestPath, sendJson } from '../lib/http.mjs';

const options = parseOptions(process.argv.slice(2), ['port', 'scheme', 'api-resource', 'access-token-ttl']);
const port = Number(options.port ?? 0);
if (!options['api-resource'] || !port) {
  console.error('idp: --port and --api-resource are required');
  process.exit(2);
}

const state = {
  accessTokenTtl: Number(options['access-token-ttl'] ?? 300),
  tokenMode: 'ok', // "ok" or "unavailable" (503 from /token)
  grants: {},      // grant_type -> { success, error }
  issuedTokens: [], // every access, refresh and ID token the token endpoint handed out
};
// Interaction and resume paths carry a fresh id per sign-in; count them under one key each.
const counter = new RequestCounter((path) => path.replace(/^\/(interaction|auth)\/[^/]+$/, '/$1/{uid}'));

// A fresh signing key per run: nothing signed by an earlier stack verifies against this one.
const { privateKey, publicKey } = await generateKeyPair('RS256', { extractable: true });
const signingJwk = { ...(await exportJWK(privateKey)), kid: crypto.randomUUID(), alg: 'RS256', use: 'sig' };

const issuer = `${options.scheme ?? 'http'}://127.0.0.1:${port}`;
const apiResource = options['api-resource'];
const provider = createProvider({
  issuer, apiResource, signingJwk, accessTokenTtl: () => state.accessTokenTtl,
});
const countGrant = (outcome) => (ctx) => {
  const type = ctx.oidc?.params?.grant_type ?? 'unknown';
  state.grants[type] ??= { success: 0, error: 0 };
  state.grants[type][outcome] += 1;
};
provider.on('grant.success', countGrant('success'));
provider.on('grant.success', (ctx) => {
  for (const key of ['access_token', 'refresh_token', 'id_token']) {
    if (typeof ctx.body?.[key] === 'string') state.issuedTokens.push(ctx.body[key]);
  }
});
provider.on('grant.error', countGrant('error'));
const providerHandler = provider.callback();

async function userInfo(req, res) {
  const header = req.headers.authorization ?? '';
  const token = header.match(/^Bearer\s+(\S+)$/i)?.[1];
  const refuse = (description) => sendJson(res, 401, { error: 'invalid_token', error_description: description }, {
    'www-authenticate': `Bearer error="invalid_token", error_description="${description}"`,
  });
  if (!token) return refuse('no access token');
  try {
    const { payload } = await jwtVerify(token, publicKey, { issuer, audience: apiResource, typ: 'at+jwt' });
    const account = findAccountRecord(payload.sub);
    if (!account) return refuse('unknown account');
    return sendJson(res, 200, { ...profileClaims(account), amr: payload.amr ?? [] });
  } catch (error) {
    return refuse(error.code ?? 'invalid token');
  }
}

async function control(req, res, path) {
  if (path === '/__control/state' && req.method === 'GET') {
    return sendJson(res, 200, {
      counts: counter.snapshot(),
      grants: state.grants,
      issuedTokens: state.issuedTokens,
      tokenMode: state.tokenMode,
      accessTokenTtl: state.accessTokenTtl,
      accounts: Object.keys(ACCOUNTS),
    });
  }
  if (path === '/__control/mode' && req.method === 'POST') {
    const body = await readJsonBody(req);
    if (body.token !== undefined) {
      if (!['ok', 'unavailable'].includes(body.token)) return sendJson(res, 400, { error: 'token mode must be ok or unavailable' });
      state.tokenMode = body.token;
    }
    if (body.accessTokenTtl !== undefined) {
      if (!Number.isInteger(body.accessTokenTtl) || body.accessTokenTtl < 1) return sendJson(res, 400, { error: 'accessTokenTtl must be a positive integer' });
      state.accessTokenTtl = body.accessTokenTtl;
    }
    return sendJson(res, 200, { tokenMode: state.tokenMode, accessTokenTtl: state.accessTokenTtl });
  }
  if (path === '/__control/reset' && req.method === 'POST') {
    counter.reset();
    state.grants = {};
    state.issuedTokens = [];
    state.tokenMode = 'ok';
    return sendJson(res, 200, {});
  }
  return sendJson(res, 404, { error: 'unknown control endpoint' });
}

listen(async (req, res) => {
  const path = requestPath(req);
  if (path.startsWith('/__control/')) return control(req, res, path);
  counter.record(req);
  if (path === '/me' && req.method === 'GET') return userInfo(req, res);
  const interaction = path.match(/^\/interaction\/([A-Za-z0-9_-]+)$/);
  if (interaction) return handleInteraction(provider, req, res, interaction[1]);
  if (path === '/token' && state.tokenMode === 'unavailable') {
    return sendJson(res, 503, { error: 'temporarily_unavailable', error_description: 'token endpoint switched off by a test' });
  }
  return providerHandler(req, res);
}, port, 'idp');
